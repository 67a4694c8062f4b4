// The decoder against zlib, on any input.
//
// Input: a flags byte, a seed byte, then the bytes given to the decoder as a
// zlib stream.
//   flags bits 0-1  input chunk sizes of the split decode: 1, 1-16, 1-600, 1-65535
//   flags bits 2-3  output sizes of the split decode: 1, 1-64, 1-9000, 8192
//   flags bit 4     one allocation of the split decode fails (which one: the seed byte)
//   flags bit 5     after the stream has ended, decode it again with the reset decoder
//   flags bit 6     the whole decode gets one large output region instead of 8192 bytes
//
// The stream is decoded twice: whole (one input region) and split (chunks and
// output sizes drawn from the seed). Each input chunk and each output region
// is its own exact heap block, so that any access outside them is caught.
// Checks:
//   - every step keeps the decoder's invariants and returns a known result;
//   - whole and split decodes give the same result, and their outputs agree
//     (one a prefix of the other while bytes may wait in the window; equal
//     when the stream ends); a failing allocation only delays the split decode;
//   - against zlib (the header checked here, the Deflate data inflated raw, so
//     that the Adler-32 trailer is not involved): when zlib inflates the data
//     completely, the output is identical; when zlib needs more input, so do
//     we; when zlib fails, our output agrees with zlib's as far as both go,
//     and the failures that our decoder must share with zlib (block type,
//     stored lengths, undefined symbols, distances too far back) give the
//     matching error. Our decoder accepts what zlib refuses in some cases
//     (incomplete codes, 287 literal/length or 32 distance lengths, a missing
//     end-of-block code): there it may go on where zlib stops. Two failures
//     of a dynamic header come earlier than zlib's: an empty code-length code
//     (zlib reads a zero length from every bit until it has them all) and
//     over-subscribed literal/length lengths (we build that table before the
//     distance lengths, zlib after them). Three more may come before zlib's
//     on a stream that ends in the extra bits zlib reads first: a code 16
//     with no length before it, a repeat run past the last length, and a
//     distance before the stream's first byte. Where zlib needs more input
//     but our decoder refused the stream at one of these, zlib is given the
//     stream followed by zero bytes: it must then fail for the same reason,
//     within the bits of that one symbol and its extra bits of where our
//     decoder stopped, and with the same output;
//   - a reset decoder decodes the same stream to the same result;
//   - nothing is left allocated after the decoder is released.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "host_testing.h"
#include "inflate_codes.h"
#include "inflate_state.h"
#include "zelflate/zelflate.h"

using zelfuzz::SmallRng;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t OutputCap = size_t(1) << 20;  // decoding stops once this much is out

struct Decoded {
    int32_t status = 0;  // InfStreamEnd, InfNeedInput (input used up) or an error
    bool capped = false; // stopped at OutputCap
    Bytes out;
    int64_t noMemory = 0;  // ErrNoMemory results, each followed by another step
    // A failure inside a dynamic header that zlib reaches only later: a
    // code-length code with no lengths at all (zlib reads a zero length from
    // every bit), or literal/length lengths that over-subscribe their code
    // (we build that table as soon as its lengths are in, zlib after the
    // distance lengths).
    bool earlyHeaderFailure = false;
    int32_t mode = 0;  // the decoder's state at the end
    uint64_t bitsUsed = 0;  // bits of the input consumed at the end, the zlib header's included
};

struct Sizes {
    SmallRng rng;
    uint32_t chunkLow, chunkHigh, outLow, outHigh;
    uint32_t chunk() { return rng.range(chunkLow, chunkHigh); }
    uint32_t output() { return rng.range(outLow, outHigh); }
};

bool knownError(int32_t r) {
    return r == InfBadHeader || r == InfBadMethod || r == InfPresetDictionary || r == InfBadBlockType ||
           r == InfBadStoredLength || r == InfBadData;
}

void checkInvariants(const InflateState* s) {
    FUZZ_CHECK(s->bitCount <= 32, "bitCount %u", unsigned(s->bitCount));
    FUZZ_CHECK(s->inAvail >= 0 && s->outAvail >= 0, "inAvail %d outAvail %d", s->inAvail, s->outAvail);
    if (s->mode != ModeStart && s->mode != ModeZlibHeader) {
        FUZZ_CHECK(s->windowSize == WindowCapacity, "windowSize %u", unsigned(s->windowSize));
        FUZZ_CHECK(s->windowRead < s->windowSize && s->windowWrite < s->windowSize, "window positions %u %u",
                   unsigned(s->windowRead), unsigned(s->windowWrite));
        FUZZ_CHECK(s->windowPending < s->windowSize, "windowPending %u", unsigned(s->windowPending));
    }
}

// Steps `s` over `input`, in chunks and output regions of the sizes drawn.
// On ErrNoMemory the step is made again (a failing allocation fails once).
Decoded decode(InflateState* s, const uint8_t* input, size_t size, Sizes& sizes, size_t cap) {
    Decoded d;
    size_t pos = 0;
    std::unique_ptr<uint8_t[]> chunk;
    std::unique_ptr<uint8_t[]> out;
    auto freshOutput = [&] {
        const uint32_t n = std::max<uint32_t>(1, sizes.output());
        out.reset(new uint8_t[n]);
        s->outNext = out.get();
        s->outAvail = int32_t(n);
    };
    uint8_t* outStart = nullptr;
    auto collect = [&] { d.out.insert(d.out.end(), outStart, s->outNext); };
    freshOutput();
    outStart = out.get();
    s->inNext = nullptr;
    s->inAvail = 0;
    for (;;) {
        if (s->inAvail == 0 && pos < size) {
            const size_t n = std::min<size_t>(std::max<uint32_t>(1, sizes.chunk()), size - pos);
            chunk.reset(new uint8_t[n]);
            std::memcpy(chunk.get(), input + pos, n);
            s->inNext = chunk.get();
            s->inAvail = int32_t(n);
            pos += n;
        }
        const uint8_t* inBefore = s->inNext;
        const int32_t r = inflateStep(s);
        checkInvariants(s);
        if (r == ErrNoMemory) {
            ++d.noMemory;
            FUZZ_CHECK(d.noMemory < 1000, "ErrNoMemory again and again");
            continue;
        }
        if (r == InfOutputFull) {
            FUZZ_CHECK(s->outAvail == 0, "InfOutputFull with %d bytes free", s->outAvail);
            collect();
            if (d.out.size() >= cap) {
                d.capped = true;
                d.status = r;
                return d;
            }
            freshOutput();
            outStart = out.get();
            continue;
        }
        if (r == InfNeedInput) {
            FUZZ_CHECK(s->inAvail == 0, "InfNeedInput with %d bytes left", s->inAvail);
            if (pos < size) continue;
            collect();
            d.status = r;
            return d;
        }
        collect();
        d.status = r;
        d.mode = s->mode;
        d.bitsUsed = uint64_t(pos - size_t(s->inAvail)) * 8 - s->bitCount;
        d.earlyHeaderFailure = r == InfBadData && s->mode == ModeLiteralLengths &&
                               ((s->codeLengthTable != nullptr && s->codeLengthTable->count == 0) ||
                                s->lengthIndex >= s->literalCount);
        if (r == InfStreamEnd) {
            FUZZ_CHECK(s->mode == ModeBlockEnd, "stream end in mode %d", s->mode);
            // A further step without a reset answers the same and touches nothing.
            const uint8_t* in = s->inNext;
            const uint8_t* o = s->outNext;
            FUZZ_CHECK(inflateStep(s) == InfStreamEnd && s->inNext == in && s->outNext == o,
                       "a step after the stream end moved");
            return d;
        }
        FUZZ_CHECK(r < 0 && knownError(r), "step result %d (input moved by %td)", r, s->inNext - inBefore);
        return d;
    }
}

// zlib's raw inflate of the Deflate data (no header, no trailer).
struct ZlibResult {
    enum Kind { End, Truncated, Error, Capped } kind = Error;
    Bytes out;
    std::string message;
    uint64_t bitsUsed = 0;  // at an error: the bits of the Deflate data zlib had consumed
};

ZlibResult zlibRaw(const uint8_t* data, size_t size, size_t cap) {
    ZlibResult z;
    z_stream zs{};
    FUZZ_CHECK(inflateInit2(&zs, -15) == Z_OK, "inflateInit2");
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(size);
    uint8_t buffer[65536];
    for (;;) {
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        z.out.insert(z.out.end(), buffer, zs.next_out);
        if (rc == Z_STREAM_END) {
            z.kind = ZlibResult::End;
            break;
        }
        if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT) {
            z.kind = ZlibResult::Error;
            z.message = zs.msg != nullptr ? zs.msg : "";
            // data_type: the bits zlib holds unused, plus flags from 64 up.
            z.bitsUsed = uint64_t(size - zs.avail_in) * 8 - uint64_t(zs.data_type & 63);
            break;
        }
        if (z.out.size() >= cap) {
            z.kind = ZlibResult::Capped;
            break;
        }
        if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && zs.avail_out != 0)) {
            z.kind = ZlibResult::Truncated;
            break;
        }
    }
    inflateEnd(&zs);
    return z;
}

bool isPrefix(const Bytes& a, const Bytes& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The two outputs agree as far as both go.
bool agree(const Bytes& a, const Bytes& b) { return isPrefix(a, b) || isPrefix(b, a); }

void compareDecodes(const Decoded& a, const Decoded& b, const char* what) {
    FUZZ_CHECK(agree(a.out, b.out), "%s: outputs differ (%zu and %zu bytes)", what, a.out.size(), b.out.size());
    if (a.capped || b.capped) return;
    FUZZ_CHECK(a.status == b.status, "%s: results %d and %d", what, a.status, b.status);
    if (a.status == InfStreamEnd) {
        FUZZ_CHECK(a.out.size() == b.out.size(), "%s: %zu and %zu bytes", what, a.out.size(), b.out.size());
    }
}

// The zlib header, tested as the decoder does: 0 when it passes.
int32_t headerResult(const uint8_t* data) {
    const uint32_t cmf = data[0];
    const uint32_t flg = data[1];
    if ((cmf * 256 + flg) % 31 != 0) return InfBadHeader;
    if ((cmf & 15u) != 8) return InfBadMethod;
    if (flg & 0x20u) return InfPresetDictionary;
    return 0;
}

// Our decoder refused the stream where zlib wants more input: allowed when
// the refusal is one that comes before zlib's (a code 16 with nothing to
// repeat, a repeat run past the last length, a distance before the stream's
// start, each known before its extra bits are read) and zlib, given the
// stream with zero bytes after it, fails for that reason at that place: at
// most one code-length symbol and its extra bits (2 + 7 + 7 bits), or one
// distance code and its extra bits (15 + 13), past where ours stopped.
bool refusedBeforeZlib(const Decoded& ours, const uint8_t* stream, size_t size) {
    if (ours.status != InfBadData) return false;
    const char* message = nullptr;
    uint64_t reach = 0;
    switch (ours.mode) {
        case ModeLiteralLengths:
        case ModeLiteralRepeat:
        case ModeLiteralZeros:
        case ModeDistanceLengths:
        case ModeDistanceRepeat:
        case ModeDistanceZeros3:
        case ModeDistanceZeros7:
        case ModeLiteral:  // the distance section ended, its table built: a run went past its end
            message = "invalid bit length repeat";
            reach = 7 + 7;
            break;
        case ModeDistance:
        case ModeDistanceExtra:
        case ModeCopy:
            message = "invalid distance too far back";
            reach = 15 + 13;
            break;
        default:
            return false;
    }
    Bytes padded(stream + 2, stream + size);
    padded.resize(padded.size() + 8, 0);
    const ZlibResult z = zlibRaw(padded.data(), padded.size(), OutputCap);
    const uint64_t stopped = ours.bitsUsed - 16;  // in the Deflate data, as zlib counts
    return z.kind == ZlibResult::Error && z.message == message && z.bitsUsed >= stopped &&
           z.bitsUsed <= stopped + reach && agree(ours.out, z.out);
}

void compareWithZlib(const Decoded& ours, const uint8_t* stream, size_t size) {
    if (size < 2) {
        FUZZ_CHECK(ours.status == InfNeedInput && ours.out.empty(), "short header: result %d", ours.status);
        return;
    }
    const int32_t header = headerResult(stream);
    if (header != 0) {
        FUZZ_CHECK(ours.status == header && ours.out.empty(), "header: result %d, expected %d", ours.status, header);
        return;
    }
    const ZlibResult z = zlibRaw(stream + 2, size - 2, OutputCap);
    // ZEL_FUZZ_TRACE=1: both decoders' results, to see what a corpus reaches.
    static const bool trace = std::getenv("ZEL_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "ours %d in mode %d, %zu bytes; zlib kind %d \"%s\", %zu bytes\n", ours.status, ours.mode,
                     ours.out.size(), int(z.kind), z.message.c_str(), z.out.size());
    }
    FUZZ_CHECK(agree(ours.out, z.out), "output differs from zlib's (%zu and %zu bytes, zlib kind %d %s)",
               ours.out.size(), z.out.size(), int(z.kind), z.message.c_str());
    if (ours.capped || z.kind == ZlibResult::Capped) return;
    switch (z.kind) {
        case ZlibResult::End:
            FUZZ_CHECK(ours.status == InfStreamEnd, "zlib ends the stream, we answer %d", ours.status);
            FUZZ_CHECK(ours.out.size() == z.out.size(), "zlib gives %zu bytes, we %zu", z.out.size(),
                       ours.out.size());
            break;
        case ZlibResult::Truncated:
            FUZZ_CHECK(ours.status == InfNeedInput || ours.earlyHeaderFailure || refusedBeforeZlib(ours, stream, size),
                       "zlib needs more input, we answer %d in mode %d", ours.status, ours.mode);
            break;
        case ZlibResult::Error: {
            // Failures at data that is otherwise valid for both decoders.
            const struct {
                const char* message;
                int32_t result;
            } shared[] = {
                {"invalid block type", InfBadBlockType},
                {"invalid stored block lengths", InfBadStoredLength},
                {"invalid distance too far back", InfBadData},
                {"invalid distance code", InfBadData},
                {"invalid literal/length code", InfBadData},
            };
            for (const auto& e : shared) {
                if (z.message == e.message) {
                    FUZZ_CHECK(ours.status == e.result, "zlib: %s; we answer %d", e.message, ours.status);
                }
            }
            break;
        }
        default:
            break;
    }
}

Sizes splitSizes(uint8_t flags, uint8_t seed, size_t size) {
    static const uint32_t chunkHigh[4] = {1, 16, 600, 65535};
    static const uint32_t outLow[4] = {1, 1, 1, 8192};
    static const uint32_t outHigh[4] = {1, 64, 9000, 8192};
    return Sizes{SmallRng(uint64_t(seed) * 0x100000001ull + size), 1, chunkHigh[flags & 3], outLow[(flags >> 2) & 3],
                 outHigh[(flags >> 2) & 3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const uint8_t seed = data[1];
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;
    const int64_t live = HostTestLiveBlocks();

    // Whole: one input region; output regions of 8192 bytes or one large one.
    InflateState* whole = nullptr;
    FUZZ_CHECK(decoderCreate(nullptr, 0, &whole) == 0, "decoderCreate");
    const uint32_t wholeOut = (flags & 0x40) ? uint32_t(OutputCap) : uint32_t(ZelBlockSize);
    Sizes wholeSizes{SmallRng(0), uint32_t(std::max<size_t>(streamSize, 1)), uint32_t(std::max<size_t>(streamSize, 1)),
                     wholeOut, wholeOut};
    const Decoded w = decode(whole, stream, streamSize, wholeSizes, OutputCap);
    FUZZ_CHECK(w.noMemory == 0, "ErrNoMemory without a failing allocation");
    compareWithZlib(w, stream, streamSize);

    // Split: chunks and output sizes from the seed, maybe one failing allocation.
    InflateState* split = nullptr;
    FUZZ_CHECK(decoderCreate(nullptr, 0, &split) == 0, "decoderCreate");
    Sizes sizes = splitSizes(flags, seed, streamSize);
    const size_t splitCap = ((flags >> 2) & 3) == 0 ? size_t(1) << 14 : OutputCap;
    if (flags & 0x10) HostTestFailAllocation(1 + seed % 48);
    const Decoded p = decode(split, stream, streamSize, sizes, splitCap);
    HostTestFailAllocation(0);
    compareDecodes(w, p, "whole and split");
    decoderRelease(&split);
    FUZZ_CHECK(split == nullptr, "decoderRelease left the field set");

    // Again with the reset decoder: the earlier stream leaves no trace.
    if ((flags & 0x20) && w.status == InfStreamEnd) {
        decoderReset(whole);
        Sizes again = splitSizes(uint8_t(flags ^ 0x03), uint8_t(seed + 1), streamSize);
        const Decoded r = decode(whole, stream, streamSize, again, OutputCap);
        compareDecodes(w, r, "first and reset decoder");
    }
    decoderRelease(&whole);
    FUZZ_CHECK(HostTestLiveBlocks() == live, "%lld blocks left allocated",
               static_cast<long long>(HostTestLiveBlocks() - live));
    return 0;
}
