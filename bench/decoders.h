// The decoders the benchmark compares, each driven the way its users drive
// it: input in chunks of up to 65535 bytes, output in 8192-byte blocks
// (libdeflate, which cannot stream, into one buffer for the whole stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corpus.h"
#include "zelflate/zelflate.h"

struct z_stream_s;
struct inflate_state;
struct libdeflate_decompressor;
struct InflateState;

namespace zelbench {

enum class DecoderId {
    OursStep,    // our decoder through inflateStep, as the data driver drives it
    OursFilter,  // our filter end to end through ZelMain, predictor and reductions included
    OtherFilter, // another build of the filter (--compare-filter), loaded with dlopen, driven alike
    SecondFilter,  // a second one (--compare-filter given twice)
    Zlib,        // zlib inflate()
    ZlibRaw,     // zlib inflate() on the raw Deflate data: no header, no Adler-32 (only on request)
    Isal,        // ISA-L isal_inflate()
    Libdeflate,  // libdeflate_zlib_decompress(), whole buffer
};

inline constexpr size_t BlockSize = 8192;
inline constexpr size_t MaxOtherFilters = 2;
inline constexpr size_t ChunkSize = 65535;

// The decoders this build has, in the order of the report; zlib is the
// reference of every ratio.
std::vector<DecoderId> availableDecoders();
const char* decoderName(DecoderId id);
// False for the decoders that run only when --decoders names them.
bool decoderByDefault(DecoderId id);

// Where decoded blocks go. In a checking run every block is compared with
// the expected bytes; in a timed run only the count is kept.
struct Sink {
    const uint8_t* expected = nullptr;
    size_t expectedSize = 0;
    size_t position = 0;
    bool verify = false;
    bool mismatch = false;
};

inline void deliver(Sink& sink, const uint8_t* data, size_t count) {
    if (sink.verify) {
        if (sink.position + count > sink.expectedSize ||
            (count != 0 && std::memcmp(sink.expected + sink.position, data, count) != 0)) {
            sink.mismatch = true;
        }
    }
    sink.position += count;
}

// The host side of one filter instance: a record laid out as the public
// header gives it, with the private area behind it.
inline constexpr size_t PrivateRoom = 128;  // at least the size MsgQueryPrivateSize answers
struct FilterHost {
    alignas(16) uint8_t record[ZelRecordMinSize + PrivateRoom];
    bool open = false;
};

// One instance of every decoder, created once and reused for every stream,
// as a long-running reader would.
struct Decoders {
    z_stream_s* zlib = nullptr;
    z_stream_s* zlibRaw = nullptr;
    inflate_state* isal = nullptr;
    libdeflate_decompressor* libdeflate = nullptr;
    InflateState* ours = nullptr;
    FilterHost* filter = nullptr;
    // The builds given with --compare-filter (OtherFilter, SecondFilter).
    FilterHost* otherFilter[MaxOtherFilters] = {};
    void* otherLibrary[MaxOtherFilters] = {};
    int32_t (*otherMain[MaxOtherFilters])(void*, uint32_t, uint64_t, uint64_t) = {};
    alignas(64) uint8_t block[BlockSize];
    std::vector<uint8_t> whole;  // libdeflate's output
};

// Another build's library (--compare-filter) and the name its column gets;
// false when MaxOtherFilters are set already. Two builds compared with each
// other are best both given here, so that they are loaded and placed alike;
// a library given twice is loaded once, so compare copies of one file.
bool addOtherFilter(const char* path, const char* name);

// 0, or a negative status when a decoder cannot be set up.
int32_t decodersCreate(Decoders& d, size_t largestDecoded);
void decodersRelease(Decoders& d);

// The bytes a decoder hands on for the entry: the inflated stream, or what
// the filter delivers after the predictor and the reductions.
const Bytes& expectedOutput(DecoderId id, const CorpusEntry& entry);

// Decodes the entry's stream once into the sink. 0 on success, a negative
// value when the decoder reports an error or the stream ends early. The
// caller compares sink.position with the expected size.
int32_t decodeEntry(Decoders& d, DecoderId id, const CorpusEntry& entry, Sink& sink);

}  // namespace zelbench
