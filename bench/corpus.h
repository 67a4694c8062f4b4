// The benchmark's corpus: sample data it generates itself, each sample
// compressed by zlib at levels 1, 6 and 9 and by libdeflate at level 12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zelbench {

using Bytes = std::vector<uint8_t>;

// What a sample holds. The rasters form the raster class; every kind counts
// once in the mixed class.
enum class SampleKind { Photo, Synthetic, Text, Binary, Random, Repetitive };

// Raster layout of a sample; plain data uses Plain (one 8-bit sample per "pixel").
enum class Layout { Plain, Gray8, Rgb8, Rgba8, Rgb16 };

enum class Compressor { Zlib1, Zlib6, Zlib9, Libdeflate12 };

struct RasterTags {
    int32_t imageWidth = 1;
    int32_t bitsPerSample = 8;
    int32_t samplesPerPixel = 1;
    int32_t predictor = 1;  // 1 none, 2 horizontal differencing
};

struct CorpusEntry {
    std::string name;        // e.g. "photo-rgb8-diff/z6"
    std::string group;       // input class of the plot, e.g. "photo+diff", "text"
    SampleKind kind;
    Layout layout;
    Compressor compressor;
    RasterTags tags;
    const Bytes* decoded;    // the bytes the stream inflates to (differenced when predictor 2)
    const Bytes* delivered;  // what the filter hands downstream: restored and reduced
    Bytes stream;            // zlib stream with its Adler-32 trailer
};

struct Corpus {
    // Samples own the decoded and delivered bytes the entries point at (a
    // deque, so that the pointers stay valid while samples are added).
    std::deque<Bytes> decodedSamples;
    std::deque<Bytes> deliveredSamples;
    std::vector<CorpusEntry> entries;
    size_t decodedTotal = 0;  // sum of decoded sizes over the entries
};

struct CorpusOptions {
    // Decoded bytes of each sample before it is compressed four ways.
    size_t sampleBytes = 1536 * 1024;
    // Image width in pixels; rows stay at most 8192 bytes so Predictor 2 applies.
    int32_t imageWidth = 1024;
    uint32_t seed = 20240611;
    // Restrict to entries whose name contains this text (empty: all).
    std::string filter;
};

// Builds the corpus; prints progress on stderr when verbose.
Corpus buildCorpus(const CorpusOptions& options, bool verbose);

const char* kindName(SampleKind kind);
const char* layoutName(Layout layout);
const char* compressorName(Compressor compressor);
bool isRaster(SampleKind kind);

}  // namespace zelbench
