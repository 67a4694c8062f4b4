// Both reductions move bytes only towards the start of the buffer, so they
// run front to back in place: every load of a step comes before its store,
// and a store never reaches bytes a later step still has to load.

#include "sample_reduction.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int32_t reduce16To8(uint8_t* bytes, int32_t length) {
    const int32_t n = length / 2;
    int32_t i = 0;
#if defined(__SSE2__)
    // 32 bytes in, their 16 high bytes out.
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i)), 8);
        const __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i + 16)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i) bytes[i] = bytes[2 * i + 1];
    return n;
}

int32_t reduce4To3(uint8_t* bytes, int32_t length) {
    const int32_t pixels = length / 4;
    const int32_t rest = length % 4;  // 0 ... 3 samples, all among the three kept
    int32_t p = 0;
    // Two pixels (8 bytes) at a time into 6 bytes; the 8-byte store's last
    // two bytes land below the next load (3p + 8 <= 4p + 8) and are
    // overwritten by the next step. The last one or two pixels go byte by
    // byte, so nothing is written past the reduced length.
    for (; p + 2 < pixels; p += 2) {
        uint64_t v;
        std::memcpy(&v, bytes + 4 * p, 8);
        const uint64_t packed = (v & 0xFFFFFFu) | ((v >> 8) & 0xFFFFFF000000u);
        std::memcpy(bytes + 3 * p, &packed, 8);
    }
    for (; p < pixels; ++p) {
        bytes[3 * p] = bytes[4 * p];
        bytes[3 * p + 1] = bytes[4 * p + 1];
        bytes[3 * p + 2] = bytes[4 * p + 2];
    }
    for (int32_t k = 0; k < rest; ++k) bytes[3 * pixels + k] = bytes[4 * pixels + k];
    return 3 * pixels + rest;
}
