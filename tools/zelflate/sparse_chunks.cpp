// Sparse strips and tiles: the value they decode to, placed without the
// filter.

#include "sparse_chunks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "page_decode.h"

namespace {

// The nodata value as a number; false when there is none or it is not one.
bool noDataNumber(const PageInfo& info, double& value) {
    if (!info.hasNoData || info.noData.empty()) {
        return false;
    }
    const char* text = info.noData.c_str();
    char* end = nullptr;
    value = std::strtod(text, &end);
    while (end != nullptr && (*end == ' ' || *end == '\t')) {
        end++;
    }
    return end != text && end != nullptr && *end == 0;
}

// The bytes of `value` as one sample of `bits` bits of `format`
// (little-endian), converted as GDAL converts its nodata value into the
// samples it fills a sparse block with: rounded to the nearest integer and
// held to the samples' range for integer samples (NaN as 0); empty for
// samples of another size or kind.
std::vector<uint8_t> sampleBytes(double value, uint32_t bits, uint16_t format) {
    std::vector<uint8_t> bytes(bits / 8);
    if (format == 3 && (bits == 32 || bits == 64)) {
        if (bits == 32) {
            const auto f = static_cast<float>(value);
            std::memcpy(bytes.data(), &f, 4);
        } else {
            std::memcpy(bytes.data(), &value, 8);
        }
        return bytes;
    }
    if ((format != 1 && format != 2) || (bits != 8 && bits != 16 && bits != 32 && bits != 64)) {
        return {};
    }
    // The range's ends as doubles: 2^63 and 2^64 are beyond the integers,
    // held to the largest double below them.
    const double top = std::ldexp(1.0, format == 2 ? static_cast<int>(bits) - 1 : static_cast<int>(bits));
    const double largest = bits == 64 ? std::nextafter(top, 0.0) : top - 1;
    const double smallest = format == 2 ? -top : 0;
    value = std::isnan(value) ? 0 : std::round(value);
    value = value < smallest ? smallest : value > largest ? largest : value;
    const auto n = value < 0 ? static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    }
    return bytes;
}

}  // namespace

std::vector<uint8_t> sparseSample(const PageInfo& info) {
    double value = 0;
    if (!noDataNumber(info, value)) {
        return {};
    }
    std::vector<uint8_t> bytes = sampleBytes(value, info.bitsPerSample, info.sampleFormat);
    if (info.bitsPerSample == 16 && !bytes.empty()) {
        bytes = {bytes[1]};  // the high byte, which the filter keeps
    }
    return bytes;
}

void sparseChunkPut(const PageInfo& info, ChunkTarget& target) {
    const std::vector<uint8_t> sample = sparseSample(info);
    // Blocks of whole samples (of 1, 4 or 8 bytes).
    uint8_t block[8192];
    if (sample.empty()) {
        std::memset(block, 0, sizeof block);
    } else {
        for (size_t i = 0; i < sizeof block; i++) {
            block[i] = sample[i % sample.size()];
        }
    }
    while (target.received < target.expected) {
        const uint64_t left = target.expected - target.received;
        chunkTargetPut(target, block, left < sizeof block ? left : sizeof block);
    }
}

std::string sparseFillText(const PageInfo& info) {
    double value = 0;
    if (sparseSample(info).empty() || !noDataNumber(info, value)) {
        return "zeros";
    }
    std::string text = "the nodata value " + info.noData;
    if (info.sampleFormat == 3) {
        return text;
    }
    // The integer the samples hold, where it is not the text, and the high
    // byte of a 16-bit one.
    const std::vector<uint8_t> bytes = sampleBytes(value, info.bitsPerSample, info.sampleFormat);
    uint64_t n = 0;
    for (size_t i = bytes.size(); i-- > 0;) {
        n = n << 8 | bytes[i];
    }
    const bool negative = info.sampleFormat == 2 && (bytes.back() & 0x80) != 0;
    const std::string held =
        negative ? std::to_string(static_cast<int64_t>(n | ~uint64_t{0} << (8 * bytes.size() - 1)))
                 : std::to_string(n);
    std::string notes;
    if (held != info.noData) {
        notes = "as " + held;
    }
    if (info.bitsPerSample == 16) {
        const int high = info.sampleFormat == 2 ? static_cast<int8_t>(bytes[1]) : bytes[1];
        notes += (notes.empty() ? "" : ", ") + std::string("its high byte ") + std::to_string(high);
    }
    return notes.empty() ? text : text + " (" + notes + ")";
}
