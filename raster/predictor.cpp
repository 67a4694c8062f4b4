// Undoing TIFF horizontal differencing (Predictor 2) in the output buffer.
//
// Within a row, every sample after the row's first pixel was stored as its
// difference from the same sample of the pixel before it. Restoring a row is a
// running sum with a stride of S samples: in increasing order of j, sample j
// += restored sample j - S for j >= S; samples 0 ... S - 1, the row's first
// pixel, are stored as is. The recurrence does not care where a pixel begins,
// so a segment of a row that starts inside a pixel is restored by the same
// loop, only with its lanes rotated.
//
// Buffer ends fall anywhere in a row, so a carry links one buffer to the
// next:
//
//   rowOffset    bytes of the current row restored in earlier buffers
//   pixelOffset  samples of that row's incomplete last pixel
//   lastPixel    the last four restored samples before the buffer, most
//                recent first (8-bit samples zero-extended)
//
// Invariants after every successful call:
//   0 <= rowOffset < row size, and rowOffset is a whole number of samples
//   whenever the decoded stream held whole samples;
//   pixelOffset == rowOffset % S (8 bits) or (rowOffset % 2S) / 2 (16 bits);
//   rowOffset == 0  =>  pixelOffset == 0 and lastPixel all 0;
//   lastPixel[j], for j < rowOffset / B, is the restored sample j + 1
//   positions before the row's restored end; so the sample S positions
//   before sample k < S of the next buffer is lastPixel[S - 1 - k].
//
// A row may be longer than a buffer and a stream may end inside a row: the
// carry then simply continues the row in the next buffer, whichever stream it
// belongs to. A failing call changes neither the buffer nor the carry.
//
// Speed: this runs over every 8192-byte buffer. The layout (bits, samples) and
// the form (kernelForm, kernel_forms.h) are chosen once per call; each
// layout's running sum is, by form, an AVX-512 loop over 64 bytes at a time
// (AVX-512 BW and VBMI; its last step, of fewer bytes, loaded under a mask and
// stored in pieces), an AVX2 loop over 32, an SSE2 loop over 16 (12 for three
// samples per pixel), each of the last two handing what is left to the next
// narrower one, or the portable one: a scalar loop, one whole pixel at a time,
// which also takes the last bytes of the SSE2 loop.

#include "predictor.h"

#include "zelflate/zelflate.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel_forms.h"

#if defined(ZEL_X86_FORMS)
#include <immintrin.h>
#endif

namespace {

// A sample of B bytes, low byte first.
template <int B>
inline uint32_t loadSample(const uint8_t* p) {
    if constexpr (B == 1) {
        return p[0];
    } else {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
    }
}

template <int B>
inline void storeSample(uint8_t* p, uint32_t value) {
    p[0] = uint8_t(value);
    if constexpr (B == 2) p[1] = uint8_t(value >> 8);
}

// Running sum with stride S over the `count` bytes at p, one pixel at a time:
// each sample += the sample S positions before it. The S samples before p are
// already restored. A trailing part of a sample is left as stored.
template <int B, int S>
inline void strideSumScalar(uint8_t* p, size_t count) {
    constexpr size_t P = size_t(B) * S;
    uint32_t prev[S];
    for (int s = 0; s < S; ++s) prev[s] = loadSample<B>(p - P + size_t(s) * B);
    size_t i = 0;
    for (; i + P <= count; i += P) {
        for (int s = 0; s < S; ++s) {
            prev[s] += loadSample<B>(p + i + size_t(s) * B);
            storeSample<B>(p + i + size_t(s) * B, prev[s]);
        }
    }
    for (int s = 0; s < S && i + B <= count; ++s, i += B) {
        prev[s] += loadSample<B>(p + i);
        storeSample<B>(p + i, prev[s]);
    }
}

#if defined(ZEL_X86_FORMS)

// The SSE2 form works on lanes of the sample's width. Every step covers a
// whole number of pixels: 16 bytes, or 12 when a pixel is 3 or 6 bytes.
//
//   v      = the step's stored samples, summed with stride S inside the vector
//   result = v + carry, where carry holds the previous restored pixel in
//            every pixel position
//   carry' = carry + (v's last pixel in every pixel position)
//
// so the only dependency from one step to the next is a single add.

template <int B>
inline __m128i addLanes(__m128i a, __m128i b) {
    if constexpr (B == 1) {
        return _mm_add_epi8(a, b);
    } else {
        return _mm_add_epi16(a, b);
    }
}

// Each lane += the lanes P, 2P, ... bytes before it within the first Span
// bytes: a byte shift of P, then 2P, 4P, ... while the shift is below Span
// (12 for pixels of 3 and 6 bytes, whose steps are 12 bytes, else 16).
template <int B, int P, int Span, int K = P>
inline __m128i chainSums(__m128i v) {
    if constexpr (K < Span) {
        return chainSums<B, P, Span, 2 * K>(addLanes<B>(v, _mm_slli_si128(v, K)));
    } else {
        return v;
    }
}

template <int B, int S>
inline __m128i strideSumInVector(__m128i v) {
    constexpr int P = B * S;
    return chainSums<B, P, (P == 3 || P == 6) ? 12 : 16>(v);
}

// The last pixel of a step, repeated in every pixel position of the step.
template <int B, int S>
inline __m128i lastPixelEverywhere(__m128i v) {
    constexpr int P = B * S;
    if constexpr (P == 1) {
        const __m128i x = _mm_shufflehi_epi16(_mm_unpackhi_epi8(v, v), 0xFF);
        return _mm_shuffle_epi32(x, 0xFF);
    } else if constexpr (P == 2) {
        return _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);
    } else if constexpr (P == 3) {
        __m128i x = _mm_srli_si128(_mm_slli_si128(v, 4), 13);  // bytes 9 ... 11 to 0 ... 2
        x = _mm_or_si128(x, _mm_slli_si128(x, 3));
        return _mm_or_si128(x, _mm_slli_si128(x, 6));
    } else if constexpr (P == 4) {
        return _mm_shuffle_epi32(v, 0xFF);
    } else if constexpr (P == 6) {
        const __m128i x = _mm_srli_si128(_mm_slli_si128(v, 4), 10);  // bytes 6 ... 11 to 0 ... 5
        return _mm_or_si128(x, _mm_slli_si128(x, 6));
    } else {
        static_assert(P == 8);
        return _mm_shuffle_epi32(v, 0xEE);
    }
}

// The pixel just before p, repeated in every pixel position of a step.
template <int B, int S>
inline __m128i previousPixelEverywhere(const uint8_t* p) {
    constexpr int P = B * S;
    if constexpr (P == 1) {
        return _mm_set1_epi8(char(p[-1]));
    } else if constexpr (P == 2) {
        return _mm_set1_epi16(short(loadSample<2>(p - 2)));
    } else if constexpr (P == 4) {
        uint32_t x;
        std::memcpy(&x, p - 4, 4);
        return _mm_set1_epi32(int(x));
    } else if constexpr (P == 8) {
        uint64_t x;
        std::memcpy(&x, p - 8, 8);
        return _mm_set1_epi64x(static_cast<long long>(x));
    } else {
        static_assert(P == 3 || P == 6);
        uint64_t x = 0;
        for (int i = 0; i < P; ++i) x |= uint64_t(p[i - P]) << (8 * i);
        const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(x));
        if constexpr (P == 3) {
            const __m128i y = _mm_or_si128(v, _mm_slli_si128(v, 3));
            return _mm_or_si128(y, _mm_slli_si128(y, 6));
        } else {
            return _mm_or_si128(v, _mm_slli_si128(v, 6));
        }
    }
}

#endif  // ZEL_X86_FORMS

// Running sum with stride S over the `count` bytes at p; the S samples before
// p are already restored. A trailing part of a sample is left as stored.
template <int B, int S>
inline void strideSum(uint8_t* p, size_t count) {
#if defined(ZEL_X86_FORMS)
    constexpr size_t P = size_t(B) * S;
    constexpr size_t step = (P == 3 || P == 6) ? 12 : 16;
    if (count >= 16) {
        __m128i carry = previousPixelEverywhere<B, S>(p);
        do {
            const __m128i v = strideSumInVector<B, S>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            const __m128i result = addLanes<B>(v, carry);
            if constexpr (step == 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), result);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p), result);
                const uint32_t high = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(result, 8)));
                std::memcpy(p + 8, &high, 4);
            }
            carry = addLanes<B>(carry, lastPixelEverywhere<B, S>(v));
            p += step;
            count -= step;
        } while (count >= 16);
    }
#endif
    strideSumScalar<B, S>(p, count);
}

#if defined(ZEL_X86_FORMS)

// With AVX2 every layout is restored 32 bytes a step:
//
//   v       = the step's stored samples, summed with stride S inside each
//             16-byte half (word shifts and byte shuffles work within halves;
//             see chainSums256)
//   v      += in the upper half, the lower half's last sum of each chain
//   result  = v + carry, where carry holds, for every byte, the last
//             restored sample of its chain before the step
//   carry'  = result's last sample of each chain, put in place for the next
//             step: v's chain ends (a shuffle of its upper half) plus the
//             carry turned by one in-half shuffle to the chains 32 bytes on
//             (no turn when 32 bytes are whole pixels: the chains are then
//             the same), so that one step waits on the next only for an add
//
// A chain is the samples of one lane of the pixel: bytes a multiple of P
// apart. Which byte ends a chain depends on the phase of the pixels in the
// step, which is why the carry is shuffled rather than broadcast.
struct WideMasks {
    alignas(32) uint8_t cross[32];  // upper half: the lower half's chain ends; lower: zero
    alignas(32) uint8_t first[32];  // from the P bytes before the step, in both halves
    alignas(32) uint8_t next[32];   // from the upper half's chain ends, in both halves
    alignas(32) uint8_t turn[32];   // the carry's chains 32 bytes on, within each half
};

constexpr WideMasks makeWideMasks(int P) {
    WideMasks m{};
    for (int i = 0; i < 16; ++i) {
        m.cross[i] = 0x80;
        m.cross[16 + i] = uint8_t(16 - P + i % P);
        m.first[i] = uint8_t(i % P);
        m.first[16 + i] = uint8_t((16 + i) % P);
        m.next[i] = uint8_t(16 - P + i % P);
        m.next[16 + i] = uint8_t(16 - P + (16 + i) % P);
        m.turn[i] = m.turn[16 + i] = uint8_t((i + 32) % P);
    }
    return m;
}

template <int P>
constexpr WideMasks wideMasks = makeWideMasks(P);

template <int B>
[[gnu::target("avx2")]] inline __m256i addLanes256(__m256i a, __m256i b) {
    if constexpr (B == 1) {
        return _mm256_add_epi8(a, b);
    } else {
        return _mm256_add_epi16(a, b);
    }
}

// The last byte at or below `last` of the chain of byte i.
constexpr uint8_t chainEnd(int P, int i, int last) { return uint8_t(last - ((last - i % P) % P + P) % P); }

// The wide forms sum each chain within a 16-byte half or lane in two parts:
// within each 8-byte word by word shifts of P, 2P, 4P bytes (while below 8),
// then the upper word takes the lower word's chain ends by one byte shuffle
// within the half; for a pixel of 8 bytes the second part alone, as a byte
// shift. The result is that of byte shifts of P, 2P, ... below 16, with one
// byte shuffle where those took up to four: x86 cores run word shifts on
// other units (or on more of them) than byte shuffles, which the rest of a
// step keeps busy.
struct WordEndMasks {
    alignas(64) uint8_t upper[64];  // upper word: the lower word's chain ends; lower word: zero
};

constexpr WordEndMasks makeWordEndMasks(int P) {
    WordEndMasks m{};
    for (int i = 0; i < 64; ++i) m.upper[i] = i % 16 < 8 ? 0x80 : chainEnd(P, i % 16, 7);
    return m;
}

template <int P>
constexpr WordEndMasks wordEndMasks = makeWordEndMasks(P);

template <int B, int P, int K = P>
[[gnu::target("avx2")]] inline __m256i chainSums256(__m256i v, __m256i upper) {
    if constexpr (P == 8) {
        return addLanes256<B>(v, _mm256_slli_si256(v, 8));
    } else if constexpr (K < 8) {
        return chainSums256<B, P, 2 * K>(addLanes256<B>(v, _mm256_slli_epi64(v, 8 * K)), upper);
    } else {
        return addLanes256<B>(v, _mm256_shuffle_epi8(v, upper));
    }
}

template <int B, int S>
[[gnu::target("avx2")]] void strideSumWide(uint8_t* p, size_t count) {
    constexpr int P = B * S;
    if (count >= 32) {
        const WideMasks& m = wideMasks<P>;
        const __m256i cross = _mm256_load_si256(reinterpret_cast<const __m256i*>(m.cross));
        const __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i*>(m.next));
        const __m256i turn = _mm256_load_si256(reinterpret_cast<const __m256i*>(m.turn));
        const __m256i upper = _mm256_load_si256(reinterpret_cast<const __m256i*>(wordEndMasks<P>.upper));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - P));
        __m256i carry = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(before),
                                            _mm256_load_si256(reinterpret_cast<const __m256i*>(m.first)));
        do {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            v = chainSums256<B, P>(v, upper);
            v = addLanes256<B>(v, _mm256_shuffle_epi8(_mm256_permute2x128_si256(v, v, 0x08), cross));
            const __m256i result = addLanes256<B>(v, carry);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), result);
            // When 32 bytes are whole pixels, the chains 32 bytes on are the
            // same chains: the carry needs no turn.
            const __m256i ends = _mm256_shuffle_epi8(_mm256_permute2x128_si256(v, v, 0x11), next);
            if constexpr (32 % P == 0) {
                carry = addLanes256<B>(ends, carry);
            } else {
                carry = addLanes256<B>(ends, _mm256_shuffle_epi8(carry, turn));
            }
            p += 32;
            count -= 32;
        } while (count >= 32);
    }
    strideSum<B, S>(p, count);
}

// With AVX-512 (BW and VBMI) 64 bytes a step, four 16-byte lanes:
//
//   v       = the step's stored samples, summed with stride S inside each lane
//             (as in the AVX2 form)
//   v      += the chain ends of the lane before, then of the lane two before
//             (byte permutes), so that each lane holds the sums from the
//             step's start
//   result  = v + carry, carry as in the AVX2 form
//   carry'  = carry + v's chain ends at the step's end, put in place for the
//             next step (when 64 bytes are not whole pixels, the carry is
//             kept in the layout of the loop's start: see Phase512Masks)
//
// The chain of byte i is i mod P; every index below is a byte position.
struct Wide512Masks {
    alignas(64) uint8_t back1[64];  // the end of byte i's chain in the lane before
    alignas(64) uint8_t back2[64];  // ... in the lane two before
};


constexpr Wide512Masks makeWide512Masks(int P) {
    Wide512Masks m{};
    for (int i = 0; i < 64; ++i) {
        const int lane = i / 16;
        m.back1[i] = lane >= 1 ? chainEnd(P, i, 16 * lane - 1) : 0;
        m.back2[i] = lane >= 2 ? chainEnd(P, i, 16 * (lane - 1) - 1) : 0;
    }
    return m;
}

template <int P>
constexpr Wide512Masks wide512Masks = makeWide512Masks(P);

// The carry is kept in the layout of the loop's start (byte i: chain i mod
// P); toStep[0] also takes it from the P bytes before the loop. When 64 bytes
// are whole pixels every step has that layout, and step 0's masks serve them
// all. When they are not (3 and 6 bytes), the chains shift by 64 mod P from
// one step to the next, and a carry kept in each step's layout would wait on
// a permute of itself every step; the start's layout repeats every
// P / gcd(64, P) = 3 steps, so each step permutes the carry into its own
// layout off the dependency chain, and adds its chain ends permuted into the
// start's layout: one step waits on the last only for an add. The loop takes
// the three phases in turn, each with its masks in registers (a phase
// counter and two loads a step cost 5-15%).
constexpr int PhaseSteps = 3;
struct Phase512Masks {
    alignas(64) uint8_t toStep[PhaseSteps][64];  // byte i of step k: chain (64k + i) mod P of the carry
    alignas(64) uint8_t ends[PhaseSteps][64];    // step k's last byte of chain i mod P
};

constexpr Phase512Masks makePhase512Masks(int P) {
    Phase512Masks m{};
    for (int k = 0; k < PhaseSteps; ++k) {
        for (int i = 0; i < 64; ++i) {
            m.toStep[k][i] = uint8_t((64 * k + i) % P);
            // Byte j of step k is on chain (64k + j) mod P: chain i mod P is
            // the bytes j = i - 64k mod P.
            m.ends[k][i] = chainEnd(P, ((i - 64 * k) % P + P) % P, 63);
        }
    }
    return m;
}

template <int P>
constexpr Phase512Masks phase512Masks = makePhase512Masks(P);

template <int B>
[[gnu::target("avx512f,avx512bw")]] inline __m512i addLanes512(__m512i a, __m512i b) {
    if constexpr (B == 1) {
        return _mm512_add_epi8(a, b);
    } else {
        return _mm512_add_epi16(a, b);
    }
}

// The sums of chainSums256, within each 16-byte lane.
template <int B, int P, int K = P>
[[gnu::target("avx512f,avx512bw")]] inline __m512i chainSums512(__m512i v, __m512i upper) {
    if constexpr (P == 8) {
        return addLanes512<B>(v, _mm512_bslli_epi128(v, 8));
    } else if constexpr (K < 8) {
        return chainSums512<B, P, 2 * K>(addLanes512<B>(v, _mm512_maskz_slli_epi64(0xFF, v, 8 * K)), upper);
    } else {
        return addLanes512<B>(v, _mm512_shuffle_epi8(v, upper));
    }
}

// Stores the first n < 64 bytes of v at p, in pieces of 32, 16, 8, 4, 2 and
// 1 bytes: a masked store would hold up the loads of the next row, which
// fall within its 64 bytes.
[[gnu::target("avx512f,avx512bw")]] inline void storeFirst512(uint8_t* p, __m512i v, size_t n) {
    __m256i h = _mm512_maskz_extracti64x4_epi64(0xF, v, 0);
    if (n & 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), h);
        h = _mm512_maskz_extracti64x4_epi64(0xF, v, 1);
        p += 32;
    }
    __m128i x = _mm256_castsi256_si128(h);
    if (n & 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
        x = _mm256_extracti128_si256(h, 1);
        p += 16;
    }
    uint64_t w = uint64_t(_mm_cvtsi128_si64(x));
    if (n & 8) {
        std::memcpy(p, &w, 8);
        w = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
        p += 8;
    }
    if (n & 4) {
        const uint32_t u = uint32_t(w);
        std::memcpy(p, &u, 4);
        w >>= 32;
        p += 4;
    }
    if (n & 2) {
        const uint16_t u = uint16_t(w);
        std::memcpy(p, &u, 2);
        w >>= 16;
        p += 2;
    }
    if (n & 1) *p = uint8_t(w);
}

// The masks a step of the AVX-512 loop uses.
struct Step512Masks {
    __m512i back1, back2, upper;
    __m512i toStep, ends;  // the step's phase (see Phase512Masks)
};

// One step of strideSumWide512 over the bytes at p (`left` of the segment,
// at least one): false once the segment is done.
template <int B, int P>
[[gnu::target("avx512f,avx512bw,avx512vbmi"), gnu::always_inline]] inline bool step512(uint8_t*& p, size_t& left,
                                                                                        __m512i& carry,
                                                                                        const Step512Masks& m) {
    constexpr __mmask64 allBytes = ~__mmask64(0);
    constexpr __mmask64 lanes123 = ~__mmask64(0xFFFF);
    constexpr __mmask64 lanes23 = ~__mmask64(0xFFFFFFFF);
    const bool whole = left >= 64;
    const __mmask64 bytes = whole ? allBytes : (__mmask64(1) << left) - 1;
    __m512i v = chainSums512<B, P>(whole ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(bytes, p), m.upper);
    v = addLanes512<B>(v, _mm512_maskz_permutexvar_epi8(lanes123, m.back1, v));
    v = addLanes512<B>(v, _mm512_maskz_permutexvar_epi8(lanes23, m.back2, v));
    __m512i result;
    if constexpr (64 % P == 0) {
        result = addLanes512<B>(v, carry);
    } else {
        result = addLanes512<B>(v, _mm512_maskz_permutexvar_epi8(allBytes, m.toStep, carry));
    }
    carry = addLanes512<B>(carry, _mm512_maskz_permutexvar_epi8(allBytes, m.ends, v));
    if (!whole) {
        storeFirst512(p, result, left);
        return false;
    }
    _mm512_storeu_si512(p, result);
    p += 64;
    left -= 64;
    return left != 0;
}

// The running sum over `rows` segments of `count` bytes, `stride` bytes
// apart (the rows of a buffer), the masks loaded once for all of them.
template <int B, int S>
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] void strideSumWide512(uint8_t* start, size_t count, size_t rows = 1,
                                                                     size_t stride = 0) {
    constexpr int P = B * S;
    // Whole samples only: a trailing part of one is left as stored. The last
    // step, of fewer than 64 bytes, loads under a mask and stores in pieces,
    // so the form needs no narrower one for a row's end.
    const size_t whole = count - count % B;
    if (whole == 0) return;
    const Wide512Masks& m = wide512Masks<P>;
    const __m512i back1 = _mm512_load_si512(m.back1);
    const __m512i back2 = _mm512_load_si512(m.back2);
    const __m512i upper = _mm512_load_si512(wordEndMasks<P>.upper);
    // The masked forms throughout: GCC 12 warns on the unmasked ones'
    // undefined source operand.
    // The carry in the loop start's layout (see Phase512Masks); when 64
    // bytes are whole pixels, the chains 64 bytes on are the same chains, and
    // it needs no permute into a step's layout.
    static_assert(64 * PhaseSteps % P == 0, "the chains' layout repeats every PhaseSteps steps");
    const Phase512Masks& q = phase512Masks<P>;
    const Step512Masks phase0 = {back1, back2, upper, _mm512_load_si512(q.toStep[0]), _mm512_load_si512(q.ends[0])};
    const Step512Masks phase1 = {back1, back2, upper, _mm512_load_si512(q.toStep[1]), _mm512_load_si512(q.ends[1])};
    const Step512Masks phase2 = {back1, back2, upper, _mm512_load_si512(q.toStep[2]), _mm512_load_si512(q.ends[2])};
    for (size_t row = 0; row < rows; ++row) {
        uint8_t* p = start + row * stride;
        size_t left = whole;
        const __m512i before = _mm512_maskz_loadu_epi8((__mmask64(1) << P) - 1, p - P);
        __m512i carry = _mm512_maskz_permutexvar_epi8(~__mmask64(0), phase0.toStep, before);
        if constexpr (64 % P == 0) {
            while (step512<B, P>(p, left, carry, phase0)) {
            }
        } else {
            // The three phases in turn, the masks of each in registers.
            while (step512<B, P>(p, left, carry, phase0) && step512<B, P>(p, left, carry, phase1) &&
                   step512<B, P>(p, left, carry, phase2)) {
            }
        }
    }
}
#endif

// The running sum in the given form.
template <int B, int S>
inline void strideSumBest(uint8_t* p, size_t count, int32_t form) {
#if defined(ZEL_X86_FORMS)
    if (form == PredictorAvx512Vbmi) {
        strideSumWide512<B, S>(p, count);
        return;
    }

    if (form == PredictorAvx2) {
        strideSumWide<B, S>(p, count);
        return;
    }
    if (form == PredictorScalar) {
        strideSumScalar<B, S>(p, count);
        return;
    }
#endif
    (void)form;
    strideSum<B, S>(p, count);
}

// The running sum in the given form over `rows` segments `stride` bytes apart.
template <int B, int S>
inline void strideRowsBest(uint8_t* p, size_t count, size_t rows, size_t stride, int32_t form) {
#if defined(ZEL_X86_FORMS)
    if (form == PredictorAvx512Vbmi) {
        strideSumWide512<B, S>(p, count, rows, stride);
        return;
    }
#endif
    for (size_t row = 0; row < rows; ++row) strideSumBest<B, S>(p + row * stride, count, form);
}

// The row routine: restores the `count` bytes at data, a segment of one row
// that begins rowOffset bytes into it (a whole number of samples) and ends at
// or before the row's end; lastPixel describes the restored samples before
// it. The segment's first S samples take their predecessors from lastPixel,
// except those of the row's first pixel, which stay as stored; every later
// sample takes its predecessor from the segment itself. Reads the carry and
// never writes it.
template <int B, int S>
inline void undoRow(const PredictorCarry* carry, uint8_t* data, size_t count, int32_t form) {
    const size_t first = size_t(carry->rowOffset) / B;  // the segment's first sample within its row
    const size_t samples = count / B;
    const size_t lead = samples < size_t(S) ? samples : size_t(S);
    for (size_t k = first < size_t(S) ? size_t(S) - first : 0; k < lead; ++k) {
        storeSample<B>(data + k * B, loadSample<B>(data + k * B) + carry->lastPixel[S - 1 - k]);
    }
    if (samples > size_t(S)) strideSumBest<B, S>(data + size_t(S) * B, (samples - S) * B, form);
}

// Records that the current row has rowOffset bytes restored. The buffer's
// samples end at data + end (on the row's sample grid); lastPixel takes the
// last four of them, most recent first. When the buffer holds fewer, the rest
// come from `before` (the previous lastPixel, when the whole buffer continued
// the row) or are 0.
template <int B, int S>
inline void saveCarry(PredictorCarry* carry, const uint8_t* data, size_t end, size_t rowOffset,
                      const uint16_t* before) {
    uint16_t last[4] = {0, 0, 0, 0};
    const size_t inBuffer = end / B;
    for (size_t j = 0; j < 4; ++j) {
        if (j < inBuffer) {
            last[j] = uint16_t(loadSample<B>(data + end - (j + 1) * B));
        } else if (before != nullptr) {
            last[j] = before[j - inBuffer];
        }
    }
    carry->rowOffset = int32_t(rowOffset);
    carry->pixelOffset = int32_t(B == 1 ? rowOffset % S : (rowOffset % (2 * S)) / 2);
    std::memcpy(carry->lastPixel, last, sizeof last);
}

// Restores the n bytes at data for one layout and updates the carry.
template <int B, int S>
int32_t undoLayout(const PredictorLayout* layout, PredictorCarry* carry, uint8_t* data, size_t n, int32_t form) {
    constexpr size_t P = size_t(B) * S;
    // A row must have pixels, and its size and every offset into it must fit
    // the carry's signed 32 bits.
    if (layout->imageWidth <= 0) return ErrDecode;
    const uint64_t rowSize64 = uint64_t(layout->imageWidth) * P;
    if (rowSize64 > uint64_t(INT32_MAX)) return ErrDecode;
    const size_t rowSize = size_t(rowSize64);
    // A carry that no longer fits the row (a tag changed inside a row), or
    // that stops inside a 16-bit sample (a stream of an odd length), cannot be
    // continued.
    const int32_t rowOffset = carry->rowOffset;
    if (rowOffset < 0 || size_t(rowOffset) >= rowSize || rowOffset % B != 0) return ErrDecode;

    size_t used = 0;
    if (rowOffset != 0) {
        const size_t rest = rowSize - size_t(rowOffset);
        if (rest > n) {
            // The row goes on past this buffer: restore what is here, keep the carry.
            undoRow<B, S>(carry, data, n, form);
            uint16_t before[4];
            std::memcpy(before, carry->lastPixel, sizeof before);
            saveCarry<B, S>(carry, data, n - n % B, size_t(rowOffset) + n, before);
            return 0;
        }
        undoRow<B, S>(carry, data, rest, form);
        clearPredictorCarry(carry);
        used = rest;
    }
    // Whole rows: the first pixel of each is stored as is, so a row of one
    // pixel needs nothing.
    if (rowSize > P) {
        const size_t rows = (n - used) / rowSize;
        strideRowsBest<B, S>(data + used + P, rowSize - P, rows, rowSize, form);
        used += rows * rowSize;
    } else {
        used += (n - used) / rowSize * rowSize;
    }
    if (used < n) {
        const size_t e = n - used;
        undoRow<B, S>(carry, data + used, e, form);
        saveCarry<B, S>(carry, data, used + e - e % B, e, nullptr);
    }
    return 0;
}

}  // namespace

int32_t clearPredictorCarry(PredictorCarry* carry) {
    carry->rowOffset = 0;
    carry->pixelOffset = 0;
    std::memset(carry->lastPixel, 0, sizeof carry->lastPixel);
    return 0;
}

int32_t undoPredictor(uint8_t* data, int32_t length, const PredictorLayout* layout, PredictorCarry* carry) {
    const int32_t bits = layout->bitsPerSample;
    if (bits != 8 && bits != 16) return ErrBitsPerSample;
    if (length == 0 && carry->rowOffset == 0) return 0;
    const int32_t samples = layout->samplesPerPixel;
    if (samples != 1 && samples != 3 && samples != 4) return ErrSamplesPerPixel;
    if (length < 0) return ErrDecode;

    const size_t count = size_t(length);
    const int32_t form = kernelForm(KernelPredictor);
    switch (bits * 8 + samples) {
        case 8 * 8 + 1: return undoLayout<1, 1>(layout, carry, data, count, form);
        case 8 * 8 + 3: return undoLayout<1, 3>(layout, carry, data, count, form);
        case 8 * 8 + 4: return undoLayout<1, 4>(layout, carry, data, count, form);
        case 16 * 8 + 1: return undoLayout<2, 1>(layout, carry, data, count, form);
        case 16 * 8 + 3: return undoLayout<2, 3>(layout, carry, data, count, form);
        default: return undoLayout<2, 4>(layout, carry, data, count, form);
    }
}
