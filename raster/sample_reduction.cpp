// Both reductions move bytes only towards the start of the buffer, so they
// run front to back in place: every load of a step comes before its store,
// and a store never reaches bytes a later step still has to load.
//
// Their forms (kernelForm, kernel_forms.h): 16 to 8 bits has an SSE2 loop,
// an AVX2 one and an AVX-512 one (BW and VBMI), 4 to 3 samples an AVX2 one
// and an AVX-512 one; each hands what is left to the next narrower loop and
// finally to the portable one.

#include "sample_reduction.h"

#include <cstring>

#include "kernel_forms.h"

#if defined(ZEL_X86_FORMS)
#include <immintrin.h>
#endif

namespace {

#if defined(ZEL_X86_FORMS)
// 128 bytes in, their 64 high bytes out, by one two-source byte permute.
// Reads only whole steps, so it never reads past the length. Returns the
// output bytes done.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] int32_t reduce16To8Wide512(uint8_t* bytes, int32_t n) {
    alignas(64) static constexpr uint8_t highBytes[64] = {
        1,   3,   5,   7,   9,   11,  13,  15,  17,  19,  21,  23,  25,  27,  29,  31,   //
        33,  35,  37,  39,  41,  43,  45,  47,  49,  51,  53,  55,  57,  59,  61,  63,   //
        65,  67,  69,  71,  73,  75,  77,  79,  81,  83,  85,  87,  89,  91,  93,  95,   //
        97,  99,  101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123, 125, 127};
    const __m512i index = _mm512_load_si512(highBytes);
    int32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i a = _mm512_loadu_si512(bytes + 2 * i);
        const __m512i b = _mm512_loadu_si512(bytes + 2 * i + 64);
        _mm512_storeu_si512(bytes + i, _mm512_permutex2var_epi8(a, index, b));
    }
    return i;
}

// 64 bytes in, their 32 high bytes out: shifted down, packed within each
// 16-byte half, the halves' 8-byte groups put in order.
[[gnu::target("avx2")]] int32_t reduce16To8Wide(uint8_t* bytes, int32_t n, int32_t i) {
    for (; i + 32 <= n; i += 32) {
        const __m256i a = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i)), 8);
        const __m256i b =
            _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i + 32)), 8);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + i), packed);
    }
    return i;
}

// 32 bytes in, their 16 high bytes out.
int32_t reduce16To8Sse2(uint8_t* bytes, int32_t n, int32_t i) {
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i)), 8);
        const __m128i b = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i + 16)), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(a, b));
    }
    return i;
}

// Sixteen pixels (64 bytes) a step into 48 by one byte permute; the 64-byte
// store's last 16 bytes land below the next load (3p + 64 <= 4p + 64) and
// are overwritten by the next step. Stops six pixels early, so those bytes
// always lie inside the reduced length. Returns the pixels done.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] int32_t reduce4To3Wide512(uint8_t* bytes, int32_t pixels) {
    alignas(64) static constexpr uint8_t firstThree[64] = {
        0,  1,  2,  4,  5,  6,  8,  9,  10, 12, 13, 14, 16, 17, 18, 20,  //
        21, 22, 24, 25, 26, 28, 29, 30, 32, 33, 34, 36, 37, 38, 40, 41,  //
        42, 44, 45, 46, 48, 49, 50, 52, 53, 54, 56, 57, 58, 60, 61, 62,  //
        0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    const __m512i index = _mm512_load_si512(firstThree);
    int32_t p = 0;
    for (; p + 16 + 6 <= pixels; p += 16) {
        const __m512i v = _mm512_loadu_si512(bytes + 4 * p);
        _mm512_storeu_si512(bytes + 3 * p, _mm512_maskz_permutexvar_epi8(~__mmask64(0), index, v));
    }
    return p;
}

// Eight pixels (32 bytes) a step into 24: each half's four pixels packed to
// its first 12 bytes by a byte shuffle, the two halves joined by a dword
// permutation; the 32-byte store's last 8 bytes land below the next load
// (3p + 32 <= 4p + 32) and are overwritten by the next step. Stops three
// pixels early, so those bytes always lie inside the reduced length.
// Returns the pixels done.
[[gnu::target("avx2")]] int32_t reduce4To3Wide(uint8_t* bytes, int32_t pixels, int32_t p) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                          0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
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
    const int32_t form = kernelForm(KernelReduction);
    if (form >= ReductionAvx512Vbmi) i = reduce16To8Wide512(bytes, n);
    if (form >= ReductionAvx2) i = reduce16To8Wide(bytes, n, i);
    if (form >= ReductionSse2) i = reduce16To8Sse2(bytes, n, i);
#endif
    for (; i < n; ++i) bytes[i] = bytes[2 * i + 1];
    return n;
}

int32_t reduce4To3(uint8_t* bytes, int32_t length) {
    const int32_t pixels = length / 4;
    const int32_t rest = length % 4;  // 0 ... 3 samples, all among the three kept
    int32_t p = 0;
#if defined(ZEL_X86_FORMS)
    const int32_t form = kernelForm(KernelReduction);
    if (form >= ReductionAvx512Vbmi) p = reduce4To3Wide512(bytes, pixels);
    if (form >= ReductionAvx2) p = reduce4To3Wide(bytes, pixels, p);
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
