// Helpers shared by the tests: zlib as compressor and oracle, sample data,
// and a bit writer for hand-built Deflate streams.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zeltest {

using Bytes = std::vector<uint8_t>;

// Compresses with zlib's deflate (zlib wrapper). windowBits 9..15; strategy
// one of Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED.
Bytes zlibCompress(const Bytes& data, int level = 6, int windowBits = 15, int strategy = 0,
                   int memLevel = 8);

// Decodes a zlib stream with zlib's inflate. Returns false when zlib fails.
bool zlibDecompress(const Bytes& stream, Bytes* out);

// Decodes raw Deflate data with zlib (no header, no checksum).
bool zlibInflateRaw(const uint8_t* data, size_t size, Bytes* out);

// Sample data of n bytes, reproducible from the seed.
Bytes textData(size_t n, uint32_t seed);
Bytes binaryData(size_t n, uint32_t seed);   // structured records, like an executable
Bytes randomData(size_t n, uint32_t seed);
Bytes repetitiveData(size_t n, uint32_t seed);

// A synthetic image: width x height pixels of `samples` samples of `bits`
// (8 or 16; 16-bit samples little-endian), gradients with noise and detail.
Bytes imageData(uint32_t width, uint32_t height, uint32_t samples, uint32_t bits, uint32_t seed);

// Applies TIFF horizontal differencing (Predictor 2) in place, row by row.
void applyHorizontalDifferencing(Bytes& raster, uint32_t width, uint32_t samples, uint32_t bits);

// Writes Deflate fields least significant bit first. Huffman codes are given
// as (code, length) in the RFC's most-significant-bit-first form.
struct BitWriter {
    Bytes bytes;
    uint32_t bitBuffer = 0;
    int bitCount = 0;
    void bits(uint32_t value, int count);        // a plain field
    void huffman(uint32_t code, int length);     // a Huffman code
    void alignToByte();
    void byte(uint8_t value);                    // after alignToByte
    Bytes finish();                              // pads the last byte
};

// Canonical Huffman codes (most significant bit first) of a set of code
// lengths, as RFC 1951 3.2.2 assigns them; lengths of 0 get no code.
std::vector<uint32_t> canonicalCodes(const std::vector<uint32_t>& lengths);

// The zlib header 0x78 0x9C followed by `deflate` and its Adler-32 trailer
// (zero when zlib cannot decode the data).
Bytes zlibWrap(const Bytes& deflate, bool withTrailer = true);

}  // namespace zeltest
