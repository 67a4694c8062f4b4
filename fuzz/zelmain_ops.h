// The message sequences of fuzz_zelmain: how its input reads as calls of
// ZelMain on two instances, and a writer for them (used by the seed corpus
// generator).
//
// Each operation begins with one byte: the operation in its low 5 bits
// (taken modulo OpCount), the instance (0 or 1) in bit 7, and in bits 5 and
// 6 whether the message code and the wparam get random upper bits (the
// filter must look only at their low 16 bits). The fields that follow:
//
//   OpTag           selector byte (TagSel), value selector byte (ValueSel) and the value
//   OpOpen, OpClose, OpPrepare, OpGetModule, OpQuerySize, OpZero   none
//   OpData          16-bit count, then that many bytes of data (fewer if the input ends)
//   OpGarbage       16-bit count (0 means 65535), 32-bit seed: random bytes
//   OpRepeat        16-bit count (0 means 65535), the byte repeated
//   OpOther         16-bit message code (moved off the handled codes), 64-bit wparam and lparam
//   OpFailAlloc     byte n: the n-th allocation from now fails (n mod 24; 0 disarms)
//   OpOutputFail    byte k, selector byte: outputLink answers a failure (OutputFailSel) at
//                   the k-th block from now
//   OpLinks         byte: bit 0 tagEchoLink, bit 1 outputLink, bit 2 announceLink user data set
//   OpFilterId      16-bit filterId
//   OpDefaultResult selector byte: what the host's default procedure answers
//   OpNullRecord    selector byte (NullSel), then that message's fields: a message with a null record
//   OpStrip         stream selector byte, chunking byte (StripChunks), cut byte: one of the
//                   known strips (fuzz_zelmain.cpp), whole or cut (cut byte's bit 7) at a place
//                   the cut byte gives, in chunks, then a zero-count MsgData
//
// Multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <vector>

namespace zelops {

enum Op : uint8_t {
    OpTag,
    OpOpen,
    OpClose,
    OpData,
    OpGarbage,
    OpRepeat,
    OpZero,
    OpPrepare,
    OpGetModule,
    OpQuerySize,
    OpOther,
    OpFailAlloc,
    OpOutputFail,
    OpLinks,
    OpFilterId,
    OpDefaultResult,
    OpNullRecord,
    OpStrip,
    OpCount
};

inline constexpr uint8_t OpMask = 0x1F;
inline constexpr uint8_t HighMessageBit = 0x20;
inline constexpr uint8_t HighWparamBit = 0x40;
inline constexpr uint8_t SecondInstanceBit = 0x80;

// Tags: the five the filter intercepts, then any tag number (16-bit field).
enum TagSel : uint8_t { TagWidth, TagBits, TagCompression, TagSamples, TagPredictor, TagAny, TagSelCount };
// Values: a byte, 16, 32 or 64 bits from the input.
enum ValueSel : uint8_t { ValueByte, Value16, Value32, Value64, ValueSelCount };
// Downstream failures: -1, ErrDecode as is, a small negative, an already composed status, none.
enum OutputFailSel : uint8_t {
    FailMinusOne, FailDecode, FailSmall, FailComposed, FailBelowComposable, FailNone, OutputFailSelCount
};
// Chunk sizes of OpStrip: 1, 7, 64, 1000 or 65535 bytes, or random sizes.
enum StripChunks : uint8_t { Chunks1, Chunks7, Chunks64, Chunks1000, ChunksWhole, ChunksRandom, StripChunksCount };
// Null-record messages.
enum NullSel : uint8_t { NullQuery, NullTag, NullPrepare, NullClose, NullOpen, NullData, NullZero, NullOther, NullSelCount };

struct OpWriter {
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void op(Op o, uint8_t instance = 0, uint8_t flags = 0) {
        u8(uint8_t(o | flags | (instance ? SecondInstanceBit : 0)));
    }
    void tag(TagSel sel, uint64_t value, uint8_t instance = 0) {
        op(OpTag, instance);
        u8(sel);
        u8(Value64);
        u64(value);
    }
    void anyTag(uint16_t number, uint64_t value, uint8_t instance = 0) {
        op(OpTag, instance);
        u8(TagAny);
        u16(number);
        u8(Value64);
        u64(value);
    }
    // Chunks of at most 65535 bytes.
    void data(const uint8_t* p, size_t n, size_t chunk = 65535, uint8_t instance = 0) {
        for (size_t at = 0; at < n; at += chunk) {
            const size_t k = n - at < chunk ? n - at : chunk;
            op(OpData, instance);
            u16(uint16_t(k));
            bytes.insert(bytes.end(), p + at, p + at + k);
        }
    }
    // One of the known strips in the given chunking, whole or cut.
    void strip(uint8_t which, StripChunks chunks, uint8_t cut = 0, uint8_t instance = 0) {
        op(OpStrip, instance);
        u8(which);
        u8(chunks);
        u8(cut);
    }
    void imageTags(uint32_t width, uint32_t bits, uint32_t samples, uint32_t predictor, uint8_t instance = 0) {
        tag(TagWidth, width, instance);
        tag(TagBits, bits, instance);
        tag(TagSamples, samples, instance);
        tag(TagCompression, 8, instance);
        tag(TagPredictor, predictor, instance);
    }
};

}  // namespace zelops
