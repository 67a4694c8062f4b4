// The bit reader: bits are taken least significant bit first from a 32-bit
// accumulator that is refilled a whole byte at a time.
//
// A refill starts only when a field needs more bits than are buffered, and
// then moves bytes until at least 25 bits are buffered or the input is used
// up. Bits above bitCount in bitBuffer are always zero.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "inflate_state.h"

// The fast loops load the input eight bytes at a time into the accumulator,
// whose bit 0 must then be the first byte's bit 0.
static_assert(std::endian::native == std::endian::little, "the fast loops read little-endian words");

inline constexpr uint32_t RefillTarget = 25;
static_assert(RefillTarget >= 16 && RefillTarget >= MaxCodeLength, "a refill buffers the longest field or code");
static_assert(RefillTarget - 1 + 8 <= 32, "a byte added below the target fits the accumulator");

// Moves input bytes into the accumulator while fewer than 25 bits are buffered:
// from a 4-byte load when the input holds four, else one byte at a time.
inline void refillBits(InflateState* s) {
    if (s->inAvail >= 4 && s->bitCount < RefillTarget) {
        uint32_t word;
        std::memcpy(&word, s->inNext, 4);
        const uint32_t bytes = (32u - s->bitCount) / 8u;  // 1 to 4: up to 25 or more bits
        const uint64_t taken = uint64_t(word) & ((uint64_t(1) << (8 * bytes)) - 1u);
        s->bitBuffer |= uint32_t(taken << s->bitCount);
        s->bitCount = uint8_t(s->bitCount + 8 * bytes);
        s->inNext += bytes;
        s->inAvail -= int32_t(bytes);
        return;
    }
    while (s->inAvail > 0 && s->bitCount < RefillTarget) {
        s->bitBuffer |= uint32_t(*s->inNext) << s->bitCount;
        s->bitCount = uint8_t(s->bitCount + 8);
        ++s->inNext;
        --s->inAvail;
    }
}

// True when n bits (n <= 16) are buffered, refilling first if they are not.
inline bool haveBits(InflateState* s, uint32_t n) {
    if (s->bitCount >= n) return true;
    refillBits(s);
    return s->bitCount >= n;
}

// The next n buffered bits (n <= 16), not consumed.
inline uint32_t peekBits(const InflateState* s, uint32_t n) { return s->bitBuffer & ((1u << n) - 1u); }

inline void dropBits(InflateState* s, uint32_t n) {
    s->bitBuffer >>= n;
    s->bitCount = uint8_t(s->bitCount - n);
}

// Takes n bits (n <= 16) into *value. False, with nothing consumed, when the
// input runs out first.
inline bool takeBits(InflateState* s, uint32_t n, uint32_t* value) {
    if (!haveBits(s, n)) return false;
    *value = peekBits(s, n);
    dropBits(s, n);
    return true;
}

// The end of a local 64-bit read loop (the fast loops): `bits` holds `count`
// valid bits read from the current input region, which the loop advanced
// from `inStart` to `in`. The whole bytes among them go back to the input
// (no further back than inStart), and the rest becomes the record's
// accumulator again, at most 32 bits with nothing above bitCount.
inline void handBackBits(InflateState* s, uint64_t bits, uint32_t count, const uint8_t* in,
                         const uint8_t* inStart) {
    uint32_t back = count / 8u;
    const uint32_t read = uint32_t(in - inStart);
    if (back > read) back = read;
    in -= back;
    count -= 8u * back;
    s->bitBuffer = uint32_t(bits & ((uint64_t(1) << count) - 1u));
    s->bitCount = uint8_t(count);
    s->inAvail -= int32_t(in - s->inNext);
    s->inNext = in;
}
