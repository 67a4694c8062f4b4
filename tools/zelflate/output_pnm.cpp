// netpbm output: PGM (P5) for gray, PPM (P6) for RGB and palette pages,
// PAM (P7) for any of them with extra samples. Samples of fewer than 8 bits
// are unpacked to one byte each with the matching maxval; palette indices
// are looked up in the colour map; min-is-white pages are inverted; signed
// samples are shifted to unsigned ones (signedShifted).

#include <cstdio>

#include "output.h"

namespace {

const char* tupleType(const DecodedImage& image, uint32_t depth) {
    const bool colour = image.photometric == 2 || image.photometric == 3;
    if (colour && depth == 3) return "RGB";
    if (colour && depth == 4) return "RGB_ALPHA";
    if (!colour && depth == 1) return image.bitsPerSample == 1 ? "BLACKANDWHITE" : "GRAYSCALE";
    if (!colour && depth == 2) return image.bitsPerSample == 1 ? "BLACKANDWHITE_ALPHA" : "GRAYSCALE_ALPHA";
    return nullptr;
}

// One row of the output: a byte per sample.
void convertRow(const DecodedImage& image, const uint8_t* row, std::vector<uint8_t>& out) {
    const uint32_t bits = image.bitsPerSample;
    const uint32_t maxval = (1u << bits) - 1;
    out.clear();
    if (image.photometric == 3) {
        const size_t entries = size_t{1} << bits;
        for (uint64_t x = 0; x < image.width; x++) {
            const uint32_t index = packedSample(row, x, bits);
            out.push_back(static_cast<uint8_t>(image.colormap[index] >> 8));
            out.push_back(static_cast<uint8_t>(image.colormap[entries + index] >> 8));
            out.push_back(static_cast<uint8_t>(image.colormap[2 * entries + index] >> 8));
        }
        return;
    }
    const uint64_t count = uint64_t{image.width} * image.samplesPerPixel;
    const bool invert = image.photometric == 0;
    const uint32_t shift = signedShifted(image) ? 1u << (bits - 1) : 0;
    for (uint64_t i = 0; i < count; i++) {
        uint32_t value = packedSample(row, i, bits) ^ shift;
        // Only the gray sample of a min-is-white pixel is inverted, not its alpha.
        if (invert && i % image.samplesPerPixel == 0) {
            value = maxval - value;
        }
        out.push_back(static_cast<uint8_t>(value));
    }
}

}  // namespace

int32_t pnmBegin(FILE* stream, OutputKind kind, const DecodedImage& image) {
    const uint32_t depth = image.photometric == 3 ? 3 : image.samplesPerPixel;
    const uint32_t maxval = image.photometric == 3 ? 255 : (1u << image.bitsPerSample) - 1;
    if (kind == OutputPam) {
        std::fprintf(stream, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\n", image.width, image.length, depth, maxval);
        if (const char* type = tupleType(image, depth)) {
            std::fprintf(stream, "TUPLTYPE %s\n", type);
        }
        std::fprintf(stream, "ENDHDR\n");
    } else {
        std::fprintf(stream, "%s\n%u %u\n%u\n", kind == OutputPgm ? "P5" : "P6", image.width, image.length, maxval);
    }
    return std::ferror(stream) ? -1 : 0;
}

int32_t pnmRows(FILE* stream, const DecodedImage& image, const uint8_t* rows, uint32_t count,
                std::vector<uint8_t>& scratch) {
    // 8-bit samples of the colour models written as they are go out whole.
    const bool asIs = image.bitsPerSample == 8 && image.photometric != 3 && image.photometric != 0 &&
                      !signedShifted(image);
    if (asIs) {
        const uint64_t bytes = uint64_t{count} * image.rowBytes;
        return std::fwrite(rows, 1, bytes, stream) == bytes ? 0 : -1;
    }
    for (uint32_t y = 0; y < count; y++) {
        convertRow(image, rows + uint64_t{y} * image.rowBytes, scratch);
        if (std::fwrite(scratch.data(), 1, scratch.size(), stream) != scratch.size()) {
            return -1;
        }
    }
    return 0;
}
