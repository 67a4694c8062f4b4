// The benchmark's corpus: real photographs (the PNG files Debian's
// python3-skimage ships) and sample data the benchmark generates itself, each
// sample compressed by the writers that real TIFF files come from: zlib at
// every level, with memLevel 1 and with full flushes, libdeflate, pigz and
// zopfli (the last two through their command-line programs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace zelbench {

using Bytes = std::vector<uint8_t>;

// What a sample holds. The rasters form the raster class; every kind counts
// once in the mixed class. Photo is a real photograph, PhotoLike a rendered
// scene with a photograph's statistics and sensor noise.
enum class SampleKind { Photo, PhotoLike, Synthetic, Text, Binary, Random, Repetitive };

// Raster layout of a sample; plain data uses Plain (one 8-bit sample per "pixel").
enum class Layout { Plain, Gray8, Rgb8, Rgba8, Rgb16 };

enum class Compressor {
    Zlib1, Zlib2, Zlib3, Zlib4, Zlib5, Zlib6, Zlib7, Zlib8, Zlib9,
    ZlibMem1,      // level 6, memLevel 1: many small blocks
    ZlibFlush16K,  // level 6, a full flush after every 16 KiB of input
    ZlibFlush64K,  // level 6, a full flush after every 64 KiB of input
    Libdeflate1, Libdeflate6, Libdeflate12,
    PigzRsyncable, // pigz -6 -R (zlib format)
    Zopfli,        // zopfli --zlib --i5
};

struct RasterTags {
    int32_t imageWidth = 1;
    int32_t bitsPerSample = 8;
    int32_t samplesPerPixel = 1;
    int32_t predictor = 1;  // 1 none, 2 horizontal differencing
};

struct CorpusEntry {
    std::string name;        // e.g. "photo-rgb8-diff/z6"
    std::string group;       // input class of the plot, e.g. "photo+diff", "text"
    std::string writer;      // the writer's class, e.g. "zlib 1-9", "pigz -R"
    SampleKind kind;
    Layout layout;
    Compressor compressor;
    RasterTags tags;
    const Bytes* decoded;    // the bytes the stream inflates to (differenced when predictor 2)
    const Bytes* delivered;  // what the filter hands downstream: restored and reduced
    Bytes stream;            // zlib stream with its Adler-32 trailer
    // A picture in strips: the length of each strip's zlib stream, in order,
    // the streams one after another in `stream` (empty: one stream). Each
    // strip is decoded as a host decodes it: one instance for the picture,
    // the zero-count MsgData between strips.
    std::vector<size_t> strips;
};

// Each strip's zlib stream in `stream`: offset and length (one for an entry
// that is not in strips).
std::vector<std::pair<size_t, size_t>> stripsOf(const CorpusEntry& entry);

// An entry in strips: it forms the strips class and is counted in no other.
bool inStrips(const CorpusEntry& entry);

struct Corpus {
    // Samples own the decoded and delivered bytes the entries point at (a
    // deque, so that the pointers stay valid while samples are added).
    std::deque<Bytes> decodedSamples;
    std::deque<Bytes> deliveredSamples;
    std::vector<CorpusEntry> entries;
    size_t decodedTotal = 0;  // sum of decoded sizes over the entries
};

struct CorpusOptions {
    // Decoded bytes of each generated sample (photographs keep their size).
    size_t sampleBytes = 768 * 1024;
    // Image width in pixels; rows stay at most 8192 bytes so Predictor 2 applies.
    int32_t imageWidth = 1024;
    uint32_t seed = 20240611;
    // Restrict to entries whose name contains this text (empty: all).
    std::string filter;
    // Where the PNG photographs are read from (none found: no photo entries).
    std::string photoDir = "/usr/lib/python3/dist-packages/skimage/data";
    // Where the streams of the slow external writers (zopfli, pigz) are kept
    // between runs, keyed by a hash of the sample (empty: not kept).
    std::string cacheDir;
};

// Builds the corpus; prints progress on stderr when verbose.
Corpus buildCorpus(const CorpusOptions& options, bool verbose);

const char* kindName(SampleKind kind);
const char* layoutName(Layout layout);
const char* compressorName(Compressor compressor);
const char* writerClass(Compressor compressor);
bool isRaster(SampleKind kind);

}  // namespace zelbench
