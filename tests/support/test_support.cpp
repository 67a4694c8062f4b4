/*
 * Makes reproducible sample bytes, compresses them with zlib, and decodes Deflate data with zlib
 * so that tests have an independent reference. Both public decoders run the same inflate loop and
 * differ in the windowBits they pass. Each generator seeds its own random engine, so equal
 * arguments give equal bytes and calls share no state. Hand-built streams take another path:
 * canonicalCodes turns lengths into codes, BitWriter packs codes and plain fields into bytes, and
 * zlibWrap puts a header and checksum around the result. BitWriter::finish has to be called last,
 * because a partly filled byte is not in the output before it.
 */
#include "test_support.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zeltest {

// Declared early for the two wrappers below. A positive windowBits expects the zlib header and
// trailer, a negative one raw Deflate data.
bool zlibInflate(const uint8_t* data, size_t size, int windowBits, Bytes* out);

Bytes zlibCompress(const Bytes& data, int level, int windowBits, int strategy, int memLevel) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound needs the state deflateInit2 has set up. With this much room one Z_FINISH call
    // can end the stream, so the code below treats any result but Z_STREAM_END as an error.
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        // z_stream has no destructor, so its memory is released by hand before the throw.
        deflateEnd(&zs);
        throw std::runtime_error("deflate did not finish");
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

bool zlibDecompress(const Bytes& stream, Bytes* out) {
    // A 15-bit window is the largest, so streams made with smaller windows decode too. inflate
    // also checks the Adler-32 trailer here.
    return zlibInflate(stream.data(), stream.size(), 15, out);
}

bool zlibInflateRaw(const uint8_t* data, size_t size, Bytes* out) { return zlibInflate(data, size, -15, out); }

bool zlibInflate(const uint8_t* data, size_t size, int windowBits, Bytes* out) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) {
        return false;
    }
    out->clear();
    uint8_t buffer[8192];
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    // Each pass delivers at most one buffer: 20000 decoded bytes arrive as 8192, 8192 and 3616.
    // Truncated input ends in Z_BUF_ERROR once no progress is possible, which leaves the loop and
    // returns false, with the bytes decoded so far still in out.
    while (rc == Z_OK) {
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), buffer, buffer + (sizeof buffer - zs.avail_out));
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            break;
        }
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

Bytes textData(size_t n, uint32_t seed) {
    static const char* words[] = {"the",    "filter", "decodes", "strips", "of",     "deflate", "data",
                                  "while",  "host",   "drives",  "it",     "through", "messages", "and",
                                  "window", "match",  "literal", "code",   "table",  "a",       "row"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + std::strlen(w));
        const uint32_t r = rng() % 16;
        out.push_back(r == 0 ? '\n' : (r == 1 ? ',' : ' '));
    }
    // The last word may run past n, so the surplus is cut off.
    out.resize(n);
    return out;
}

Bytes binaryData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    uint32_t address = 0x400000;
    while (out.size() < n) {
        const uint32_t kind = rng() % 4;
        if (kind == 0) {  // an instruction-like record with a growing address
            // The address carries over from record to record, so its low byte changes often and
            // its upper bytes mostly repeat, which gives near matches.
            address += (rng() % 64);
            const uint8_t rec[] = {0x48, 0x8b, uint8_t(rng() % 8), uint8_t(address), uint8_t(address >> 8),
                                   uint8_t(address >> 16), 0x00, 0x00};
            out.insert(out.end(), rec, rec + sizeof rec);
        } else if (kind == 1) {  // zero padding
            // The count may be 0. Such a turn adds nothing and the outer loop draws again.
            out.insert(out.end(), rng() % 24, 0);
        } else if (kind == 2) {  // a small integer table
            for (int i = 0; i < 8; ++i) {
                const uint32_t v = rng() % 300;
                out.push_back(uint8_t(v));
                out.push_back(uint8_t(v >> 8));
            }
        } else {  // noise
            for (uint32_t i = rng() % 16; i > 0; --i) out.push_back(uint8_t(rng()));
        }
    }
    out.resize(n);
    return out;
}

Bytes randomData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

Bytes repetitiveData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const uint32_t period = 1 + rng() % 7;
        const uint32_t runs = 10 + rng() % 400;
        uint8_t pattern[8];
        for (uint32_t i = 0; i < period; ++i) pattern[i] = uint8_t(rng() % 4 + 'a');
        // The period is 1 to 7, so it fits pattern. The size test stops the run at exactly n, and
        // no final resize is needed.
        for (uint32_t i = 0; i < runs * period && out.size() < n; ++i) out.push_back(pattern[i % period]);
    }
    return out;
}

Bytes imageData(uint32_t width, uint32_t height, uint32_t samples, uint32_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t bytesPerSample = bits / 8;
    Bytes out(size_t(width) * height * samples * bytesPerSample);
    size_t pos = 0;
    const uint32_t maxValue = bits == 16 ? 65535 : 255;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t s = 0; s < samples; ++s) {
                double v = (double(x) / (width ? width : 1) * (s + 1) + double(y) / (height ? height : 1)) * 0.5;
                v += 0.15 * std::sin(x * 0.07 * (s + 1)) * std::cos(y * 0.05);
                if (((x / 16) + (y / 16)) % 5 == 0) v = 1.0 - v;  // some detail
                // For higher samples v can pass 1 (up to about 2.5 for the fourth), so fmod folds
                // it back below 1 before scaling.
                uint32_t value = uint32_t(std::fmod(std::fabs(v), 1.0) * maxValue);
                value += rng() % 5;  // a little noise
                // The noise adds up to 4, so 253 could become 257 in 8 bits. It is clamped, since
                // wrapping would turn a bright sample dark.
                if (value > maxValue) value = maxValue;
                if (bytesPerSample == 1) {
                    out[pos++] = uint8_t(value);
                } else {
                    out[pos++] = uint8_t(value);
                    out[pos++] = uint8_t(value >> 8);
                }
            }
        }
    }
    return out;
}

void applyHorizontalDifferencing(Bytes& raster, uint32_t width, uint32_t samples, uint32_t bits) {
    const size_t bytesPerSample = bits / 8;
    const size_t rowBytes = size_t(width) * samples * bytesPerSample;
    // A row of no bytes would keep the loop below from advancing.
    if (rowBytes == 0) return;
    for (size_t row = 0; row + rowBytes <= raster.size(); row += rowBytes) {
        uint8_t* r = raster.data() + row;
        const size_t count = size_t(width) * samples;
        // Goes from right to left so that the sample subtracted is still the original one. The
        // first pixel stays as it is. With one 8-bit sample per pixel, 10, 12, 11 becomes 10, 2,
        // 255.
        for (size_t k = count; k-- > samples;) {
            if (bytesPerSample == 1) {
                r[k] = uint8_t(r[k] - r[k - samples]);
            } else {
                // The two bytes are joined first, because the difference must borrow across them.
                const uint16_t a = uint16_t(r[2 * k] | (r[2 * k + 1] << 8));
                const uint16_t b = uint16_t(r[2 * (k - samples)] | (r[2 * (k - samples) + 1] << 8));
                const uint16_t d = uint16_t(a - b);
                r[2 * k] = uint8_t(d);
                r[2 * k + 1] = uint8_t(d >> 8);
            }
        }
    }
}

void BitWriter::bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bitBuffer |= ((value >> i) & 1u) << bitCount;
        if (++bitCount == 8) {
            bytes.push_back(uint8_t(bitBuffer));
            bitBuffer = 0;
            bitCount = 0;
        }
    }
}

void BitWriter::huffman(uint32_t code, int length) {
    // Sends the code's top bit first, one bit at a time, while bits fills each byte from the
    // bottom. Code 110 of length 3 therefore lands as 0x03 in an empty byte.
    for (int i = length - 1; i >= 0; --i) bits((code >> i) & 1u, 1);
}

void BitWriter::alignToByte() {
    if (bitCount != 0) bits(0, 8 - bitCount);
}

void BitWriter::byte(uint8_t value) { bits(value, 8); }

Bytes BitWriter::finish() {
    alignToByte();
    return bytes;
}

std::vector<uint32_t> canonicalCodes(const std::vector<uint32_t>& lengths) {
    uint32_t count[16] = {}, next[16] = {};
    // Lengths index a table of 16, so they must lie in 0 to 15.
    for (uint32_t l : lengths) ++count[l];
    // Symbols without a code must not move the first code of length 1.
    count[0] = 0;
    uint32_t code = 0;
    // The first code of each length follows the last one of the length before, with a bit
    // appended. Lengths 2, 1, 3, 3 give first codes 0, 2 and 6, so the symbols get 10, 0, 110 and
    // 111.
    for (int b = 1; b < 16; ++b) next[b] = code = (code + count[b - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

Bytes zlibWrap(const Bytes& deflate, bool withTrailer) {
    Bytes out;
    out.reserve(deflate.size() + 6);
    out.push_back(0x78);
    out.push_back(0x9C);
    out.insert(out.end(), deflate.begin(), deflate.end());
    if (withTrailer) {
        // The Adler-32 of what the data decodes to, where zlib can decode it.
        Bytes decoded;
        // Stays 0 if decoding fails, even when some bytes came out. Valid data that decodes to
        // nothing gives 1 instead.
        uint32_t adler = 0;
        if (zlibInflateRaw(deflate.data(), deflate.size(), &decoded)) {
            adler = uint32_t(adler32(1, decoded.data(), uInt(decoded.size())));
        }
        // The zlib trailer is stored most significant byte first, unlike Deflate's own fields.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(adler >> shift));
    }
    return out;
}

}  // namespace zeltest
