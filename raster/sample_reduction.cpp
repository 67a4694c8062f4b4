// Both reductions move bytes only towards the start of the buffer, so they
// run front to back in place: every load of a step comes before its store,
// and a store never reaches bytes a later step still has to load.
//
// Their forms (kernelForm, kernel_forms.h): 16 to 8 bits has an SSE2 loop,
// 4 to 3 samples an AVX2 one; each hands what is left to its portable loop.

#include "sample_reduction.h"

#include <cstring>

#include "kernel_forms.h"

#if defined(ZEL_X86_FORMS)
#include <immintrin.h>
#endif

namespace {

#if defined(ZEL_X86_FORMS)
// Eight pixels (32 bytes) a step into 24: each half's four pixels packed to
// its first 12 bytes by a byte shuffle, the two halves joined by a dword
// permutation; the 32-byte store's last 8 bytes land below the next load
// (3p + 32 <= 4p + 32) and are overwritten by the next step. Stops three
// pixels early, so those bytes always lie inside the reduced length.
// Returns the pixels done.
[[gnu::target("avx2")]] int32_t reduce4To3Wide(uint8_t* bytes, int32_t pixels) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    int32_t p = 0;
    for (; p + 8 + 3 <= pixels; p += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 4 * p));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 3 * p), packed);
    }
    return p;
}
#endif

}  // namespace

int32_t reduce16To8(uint8_t* bytes, int32_t length) {
    const int32_t n = length / 2;
    int32_t i = 0;
#if defined(ZEL_X86_FORMS)
    // 32 bytes in, their 16 high bytes out.
    if (kernelForm(KernelReduction) >= ReductionSse2) {
        for (; i + 16 <= n; i += 16) {
            const __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i)), 8);
            const __m128i b =
                _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i + 16)), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(a, b));
        }
    }
#endif
    for (; i < n; ++i) bytes[i] = bytes[2 * i + 1];
    return n;
}

int32_t reduce4To3(uint8_t* bytes, int32_t length) {
    const int32_t pixels = length / 4;
    const int32_t rest = length % 4;  // 0 ... 3 samples, all among the three kept
    int32_t p = 0;
#if defined(ZEL_X86_FORMS)
    if (kernelForm(KernelReduction) >= ReductionAvx2) p = reduce4To3Wide(bytes, pixels);
#endif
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
