// Reading a fuzz input as a sequence of fields, and the check that stops a
// run. The same harness code runs under libFuzzer and under the replay main
// (replay_main.cpp); a failed check prints its message and aborts in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                 \
    do {                                                                           \
        if (!(condition)) {                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, \
                         #condition);                                              \
            std::fprintf(stderr, __VA_ARGS__);                                     \
            std::fprintf(stderr, "\n");                                            \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace zelfuzz {

// Fields taken from the front of the input; past its end every field reads 0.
struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    FuzzInput(const uint8_t* d, size_t n) : data(d), size(n) {}

    bool empty() const { return pos >= size; }
    size_t remaining() const { return pos < size ? size - pos : 0; }

    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() {
        const uint16_t lo = byte();
        return uint16_t(lo | (uint16_t(byte()) << 8));
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | (uint32_t(u16()) << 16);
    }
    uint64_t u64() {
        const uint64_t lo = u32();
        return lo | (uint64_t(u32()) << 32);
    }
    // Up to n bytes in place; *got says how many there were.
    const uint8_t* take(size_t n, size_t* got) {
        const size_t k = n < remaining() ? n : remaining();
        const uint8_t* p = data + pos;
        pos += k;
        *got = k;
        return p;
    }
};

// A small generator for sizes and garbage, seeded from the input (splitmix64).
struct SmallRng {
    uint64_t state;
    explicit SmallRng(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A value in [low, high].
    uint32_t range(uint32_t low, uint32_t high) { return low + uint32_t(next() % (uint64_t(high) - low + 1)); }
};

}  // namespace zelfuzz
