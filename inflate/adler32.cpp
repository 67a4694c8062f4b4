// Adler-32 over the decoded bytes.
//
// s1 is 1 plus the sum of the bytes, s2 the sum of the successive s1 values,
// both modulo 65521. Over a run of n bytes b0 ... b(n-1):
//   s1' = s1 + sum b(i)
//   s2' = s2 + n * s1 + sum (n - i) * b(i)
// The vector forms take 32 bytes a step: the byte sum with a SAD, the
// weighted sum with multiply-adds by the weights 32 ... 1, and the growth of
// s2 from the earlier steps' bytes by keeping the sum of the running byte
// sums (each step's bytes count 32 times in every later step). The modulo is
// taken once per MaxChunks steps, before any lane can overflow. The AVX2 and
// AVX-512 forms also take the last bytes of a fold, fewer than a step, in one
// more vector step (adlerAvx2Last, adlerAvx512Last): the scalar loop, about
// a byte a cycle, took as long for a fold's last 50 bytes as the AVX-512
// loop for the 2 KiB before them.

#include "adler32.h"

#include <cstring>

#include "kernel_forms.h"
#include "zelflate/zelflate.h"

#if defined(ZEL_X86_FORMS)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t AdlerBase = 65521;
// The most bytes before s2 can overflow 32 bits in the scalar loop.
constexpr size_t ScalarMax = 5552;
// 32-byte steps between reductions in the vector forms. The lanes, not the
// scalar limit, bound the period (foldSums adds them in 64 bits): after n
// steps a byte-sum lane holds at most 4080 n and a prefix-sum lane at most
// 2040 n^2, below 2^32 for n = 1024 (32 KiB); a weighted-sum lane gains at
// most 32640 a step.
constexpr size_t MaxChunks = 1024;

void adlerScalar(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n, uint8_t* dst = nullptr) {
    if (dst != nullptr && n > 0) std::memcpy(dst, p, n);
    while (n > 0) {
        size_t run = n < ScalarMax ? n : ScalarMax;
        n -= run;
        for (; run >= 8; run -= 8, p += 8) {
            s1 += p[0]; s2 += s1;
            s1 += p[1]; s2 += s1;
            s1 += p[2]; s2 += s1;
            s1 += p[3]; s2 += s1;
            s1 += p[4]; s2 += s1;
            s1 += p[5]; s2 += s1;
            s1 += p[6]; s2 += s1;
            s1 += p[7]; s2 += s1;
        }
        for (; run > 0; --run) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= AdlerBase;
        s2 %= AdlerBase;
    }
}

// Adds one reduction period's vector sums into s1 and s2 (both reduced on
// entry): `chunks` steps of 32 bytes, byteSum = sum of the bytes, prefixSum =
// sum over the steps of the byte sum before each, weighted = sum of the
// in-step weighted bytes.
inline void foldSums(uint32_t& s1, uint32_t& s2, size_t chunks, uint64_t byteSum, uint64_t prefixSum,
                     uint64_t weighted) {
    const uint64_t newS2 = uint64_t(s2) + uint64_t(s1) * 32 * chunks + prefixSum * 32 + weighted;
    s1 = uint32_t((s1 + byteSum) % AdlerBase);
    s2 = uint32_t(newS2 % AdlerBase);
}

// Adds a last run of r bytes (0 < r < 64) into s1 and s2 (reduced on entry):
// byteSum = sum of the bytes, weighted = sum of each byte times the number of
// bytes from it to the run's end (r for the first, 1 for the last).
inline void foldLast(uint32_t& s1, uint32_t& s2, size_t r, uint64_t byteSum, uint64_t weighted) {
    const uint64_t newS2 = uint64_t(s2) + uint64_t(s1) * r + weighted;
    s1 = uint32_t((s1 + byteSum) % AdlerBase);
    s2 = uint32_t(newS2 % AdlerBase);
}

#if defined(ZEL_X86_FORMS)

// The sum of a register's 32-bit lanes, in 64 bits: the even and the odd
// lanes widened and added, then the halves, in registers (a store and a
// reload of every lane took most of a short fold's time).
inline uint64_t sumLanes(__m128i v) {
    const __m128i two = _mm_add_epi64(_mm_and_si128(v, _mm_set1_epi64x(0xFFFFFFFF)), _mm_srli_epi64(v, 32));
    return uint64_t(_mm_cvtsi128_si64(two)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(two, two)));
}

// SSE2: the bytes widened to 16 bits and multiplied by their weights.
// With dst, every 32 bytes read are also stored there: the copy and the
// checksum in one pass (the same in the wider forms).
void adlerSse2(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t chunks, uint8_t* dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (chunks > 0) {
        const size_t n = chunks < MaxChunks ? chunks : MaxChunks;
        chunks -= n;
        __m128i vs1 = zero, vps = zero, vs2a = zero, vs2b = zero;
        for (size_t i = 0; i < n; ++i, p += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            if (dst != nullptr) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
                dst += 32;
            }
            vps = _mm_add_epi32(vps, vs1);
            vs1 = _mm_add_epi32(vs1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
            vs2a = _mm_add_epi32(vs2a, _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), w0));
            vs2b = _mm_add_epi32(vs2b, _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), w1));
            vs2a = _mm_add_epi32(vs2a, _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), w2));
            vs2b = _mm_add_epi32(vs2b, _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), w3));
        }
        foldSums(s1, s2, n, sumLanes(vs1), sumLanes(vps), sumLanes(vs2a) + sumLanes(vs2b));
    }
}

[[gnu::target("avx2")]] inline uint64_t sumLanes256(__m256i v) {
    const __m256i four = _mm256_add_epi64(_mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF)), _mm256_srli_epi64(v, 32));
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(four), _mm256_extracti128_si256(four, 1));
    return uint64_t(_mm_cvtsi128_si64(two)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(two, two)));
}

// AVX2: 32 bytes in one register, weighted by an unsigned-by-signed
// multiply-add of byte pairs, then of 16-bit pairs.
[[gnu::target("avx2")]] void adlerAvx2(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t chunks, uint8_t* dst) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    while (chunks > 0) {
        const size_t n = chunks < MaxChunks ? chunks : MaxChunks;
        chunks -= n;
        __m256i vs1 = zero, vps = zero, vs2 = zero;
        size_t i = 0;
        // Two steps at a time with separate weighted sums, for two chains.
        __m256i vs2b = zero;
        for (; i + 2 <= n; i += 2, p += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            if (dst != nullptr) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), b);
                dst += 64;
            }
            const __m256i sa = _mm256_sad_epu8(a, zero);
            // Step a adds vs1 to the prefix sum, step b adds vs1 + sa.
            vps = _mm256_add_epi32(vps, _mm256_add_epi32(_mm256_slli_epi32(vs1, 1), sa));
            vs1 = _mm256_add_epi32(vs1, _mm256_add_epi32(sa, _mm256_sad_epu8(b, zero)));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights), ones));
            vs2b = _mm256_add_epi32(vs2b, _mm256_madd_epi16(_mm256_maddubs_epi16(b, weights), ones));
        }
        for (; i < n; ++i, p += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            if (dst != nullptr) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a);
                dst += 32;
            }
            vps = _mm256_add_epi32(vps, vs1);
            vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(a, zero));
            vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weights), ones));
        }
        foldSums(s1, s2, n, sumLanes256(vs1), sumLanes256(vps), sumLanes256(vs2) + sumLanes256(vs2b));
    }
}

// The last r bytes of a fold (0 < r < 32) that has at least 32: the 32 bytes
// ending with them loaded, the ones before them masked off, so that the r
// bytes sit where the weights are r ... 1. The copy stores all 32: the bytes
// before the r were stored by the fold already, with the same values.
[[gnu::target("avx2")]] void adlerAvx2Last(uint32_t& s1, uint32_t& s2, const uint8_t* end, size_t r, uint8_t* dstEnd) {
    alignas(32) static constexpr uint8_t lastBytes[64] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     //
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     //
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i whole = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32));
    if (dstEnd != nullptr) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dstEnd - 32), whole);
    const __m256i v = _mm256_and_si256(whole, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lastBytes + r)));
    const __m256i weighted = _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), _mm256_set1_epi16(1));
    foldLast(s1, s2, r, sumLanes256(_mm256_sad_epu8(v, _mm256_setzero_si256())), sumLanes256(weighted));
}

// AVX-512 with VNNI: 64 bytes in one register, weighted by one dot-product
// instruction (bytes by the weights 64 ... 1, four products to a lane), four
// steps at a time with a weighted sum each, so that the dot products do not
// wait for each other. A reduction period holds 1024 steps (64 KiB): a
// byte-sum lane then holds at most 2040 n and a prefix-sum lane 1020 n^2.
constexpr size_t MaxSteps512 = 1024;

[[gnu::target("avx512f")]] inline uint64_t sumLanes512(__m512i v) {
    // As sumLanes, halved three times. The masked forms, as the GCC 12
    // headers' plain ones leave a part of their result undefined, which
    // -Wmaybe-uninitialized reports.
    const __m512i wide = _mm512_add_epi64(_mm512_maskz_mov_epi32(0x5555, v), _mm512_maskz_srli_epi64(0xFF, v, 32));
    const __m256i four = _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(0xF, wide, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xF, wide, 1));
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(four), _mm256_extracti128_si256(four, 1));
    return uint64_t(_mm_cvtsi128_si64(two)) + uint64_t(_mm_extract_epi64(two, 1));
}

// The weights of a 64-byte step, 64 for its first byte down to 1 for its last.
[[gnu::target("avx512f,avx512bw")]] inline __m512i weights512() {
    return _mm512_set_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                           27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
                           50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64);
}

[[gnu::target("avx512f,avx512bw,avx512vnni")]] void adlerAvx512(uint32_t& s1, uint32_t& s2, const uint8_t* p,
                                                                 size_t steps, uint8_t* dst) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i weights = weights512();
    while (steps > 0) {
        const size_t n = steps < MaxSteps512 ? steps : MaxSteps512;
        steps -= n;
        __m512i vs1 = zero, vps = zero, w0 = zero, w1 = zero, w2 = zero, w3 = zero;
        size_t i = 0;
        for (; i + 4 <= n; i += 4, p += 256) {
            const __m512i a = _mm512_loadu_si512(p);
            const __m512i b = _mm512_loadu_si512(p + 64);
            const __m512i c = _mm512_loadu_si512(p + 128);
            const __m512i d = _mm512_loadu_si512(p + 192);
            if (dst != nullptr) {
                _mm512_storeu_si512(dst, a);
                _mm512_storeu_si512(dst + 64, b);
                _mm512_storeu_si512(dst + 128, c);
                _mm512_storeu_si512(dst + 192, d);
                dst += 256;
            }
            const __m512i sa = _mm512_sad_epu8(a, zero);
            const __m512i ab = _mm512_add_epi32(sa, _mm512_sad_epu8(b, zero));
            const __m512i abc = _mm512_add_epi32(ab, _mm512_sad_epu8(c, zero));
            // The four steps add vs1, vs1 + sa, vs1 + sa + sb and
            // vs1 + sa + sb + sc to the prefix sum.
            vps = _mm512_add_epi32(
                vps, _mm512_add_epi32(_mm512_maskz_slli_epi32(0xFFFF, vs1, 2), _mm512_add_epi32(sa, _mm512_add_epi32(ab, abc))));
            vs1 = _mm512_add_epi32(vs1, _mm512_add_epi32(abc, _mm512_sad_epu8(d, zero)));
            w0 = _mm512_dpbusd_epi32(w0, a, weights);
            w1 = _mm512_dpbusd_epi32(w1, b, weights);
            w2 = _mm512_dpbusd_epi32(w2, c, weights);
            w3 = _mm512_dpbusd_epi32(w3, d, weights);
        }
        for (; i < n; ++i, p += 64) {
            const __m512i a = _mm512_loadu_si512(p);
            if (dst != nullptr) {
                _mm512_storeu_si512(dst, a);
                dst += 64;
            }
            vps = _mm512_add_epi32(vps, vs1);
            vs1 = _mm512_add_epi32(vs1, _mm512_sad_epu8(a, zero));
            w0 = _mm512_dpbusd_epi32(w0, a, weights);
        }
        const __m512i weighted = _mm512_add_epi32(_mm512_add_epi32(w0, w1), _mm512_add_epi32(w2, w3));
        // In 32-byte units: n 64-byte steps are 2n, and each step's bytes
        // count 64 times, not 32, in the later steps.
        foldSums(s1, s2, 2 * n, sumLanes512(vs1), 2 * sumLanes512(vps), sumLanes512(weighted));
    }
}

// The last r bytes of a fold (0 < r < 64), of any length: loaded and stored
// under a mask (no byte past them is read or written), at the start of the
// register, where the weights are 64 ... 65 - r: each byte is weighted
// 64 - r more than its place in the run gives, which the sum takes back.
[[gnu::target("avx512f,avx512bw,avx512vnni")]] void adlerAvx512Last(uint32_t& s1, uint32_t& s2, const uint8_t* p,
                                                                     size_t r, uint8_t* dst) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i weights = weights512();
    const __mmask64 bytes = (__mmask64(1) << r) - 1;
    const __m512i v = _mm512_maskz_loadu_epi8(bytes, p);
    if (dst != nullptr) _mm512_mask_storeu_epi8(dst, bytes, v);
    const uint64_t byteSum = sumLanes512(_mm512_sad_epu8(v, zero));
    const uint64_t weighted = sumLanes512(_mm512_dpbusd_epi32(zero, v, weights)) - (64 - r) * byteSum;
    foldLast(s1, s2, r, byteSum, weighted);
}

#endif

// Folds shorter than this go to the scalar loop in the AVX-512 form: its
// last step's fixed cost (two sums across the register) is more than the
// loop takes for them.
constexpr size_t LastStepFrom512 = 16;

// The checksum of `length` bytes at data in the given form (checked by the
// caller); with dst, the bytes are also copied there.
void foldForm(uint32_t* adler, const uint8_t* data, size_t length, int32_t form, uint8_t* dst) {
    uint32_t s1 = *adler & 0xFFFFu;
    uint32_t s2 = *adler >> 16;
#if defined(ZEL_X86_FORMS)
    if (form == Adler32Avx512Vnni && length >= LastStepFrom512) {
        const size_t steps = length / 64;
        if (steps > 0) adlerAvx512(s1, s2, data, steps, dst);
        data += steps * 64;
        length -= steps * 64;
        if (dst != nullptr) dst += steps * 64;
        if (length > 0) adlerAvx512Last(s1, s2, data, length, dst);
        *adler = (s2 << 16) | s1;
        return;
    }
    // AVX2 from one step on, as its last step follows; SSE2 from two.
    if (form >= Adler32Sse2 && length >= (form >= Adler32Avx2 ? 32u : 64u)) {
        const size_t chunks = length / 32;
        if (form >= Adler32Avx2) {
            adlerAvx2(s1, s2, data, chunks, dst);
        } else {
            adlerSse2(s1, s2, data, chunks, dst);
        }
        data += chunks * 32;
        length -= chunks * 32;
        if (dst != nullptr) dst += chunks * 32;
        if (form >= Adler32Avx2 && length > 0) {
            adlerAvx2Last(s1, s2, data + length, length, dst != nullptr ? dst + length : nullptr);
            *adler = (s2 << 16) | s1;
            return;
        }
    }
#else
    (void)form;
#endif
    adlerScalar(s1, s2, data, length, dst);
    *adler = (s2 << 16) | s1;
}

}  // namespace

int32_t adler32UpdateForm(uint32_t* adler, const uint8_t* data, size_t length, int32_t form) {
    if (form < FormPortable || form > kernelForm(KernelAdler32)) return ErrDecode;
    foldForm(adler, data, length, form, nullptr);
    return 0;
}

int32_t adler32Update(uint32_t* adler, const uint8_t* data, size_t length) {
    foldForm(adler, data, length, kernelForm(KernelAdler32), nullptr);
    return 0;
}

int32_t adler32CopyForm(uint32_t* adler, uint8_t* dst, const uint8_t* src, size_t length, int32_t form) {
    if (form < FormPortable || form > kernelForm(KernelAdler32)) return ErrDecode;
    foldForm(adler, src, length, form, dst);
    return 0;
}

int32_t adler32Copy(uint32_t* adler, uint8_t* dst, const uint8_t* src, size_t length) {
    foldForm(adler, src, length, kernelForm(KernelAdler32), dst);
    return 0;
}
