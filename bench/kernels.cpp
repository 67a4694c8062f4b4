/*
 * Times small buffer-processing routines one by one and reports each as a median throughput.
 * runKernels builds the list of kernels the build supports and gives each its own KernelState,
 * which setUp fills once and runOnce then works on again and again. Each kernel is first warmed up
 * and calibrated, which fixes how many calls make up one round. The timed rounds follow, and their
 * samples are reduced to a median at the end. Calibration has to come before the rounds, because
 * they reuse its call counts.
 */
#include "kernels.h"
#include "sample_reduction.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "report.h"

#if ZEL_BENCH_HAVE_PREDICTOR
#include "predictor.h"
#endif
#if ZEL_BENCH_HAVE_DECODER
#include "adler32.h"
#endif

namespace zelbench {

namespace {

constexpr int32_t BufferBytes = 8192;
// 1000 pixels a row: every layout's row (at most 8000 bytes) fits one
// buffer, and rows end at varying places inside buffers, so the carry is
// exercised as in a real image.
constexpr int32_t KernelImageWidth = 1000;

// Keeps the compiler from dropping or merging calls on the buffer.
inline void touch(uint8_t* p) { asm volatile("" : : "r"(p) : "memory"); }

enum class KernelKind { Predictor, Reduce16, Reduce4, Adler32 };

struct Kernel {
    std::string name;
    KernelKind kind;
    int32_t bits = 8;
    int32_t samples = 1;
};

struct KernelState {
    alignas(64) uint8_t buffer[BufferBytes];
#if ZEL_BENCH_HAVE_PREDICTOR
    PredictorLayout layout{};
    // Lives across calls, so a row cut by the end of the buffer continues in the next call. At
    // 16-bit x4 a row is 8000 bytes, so the first call ends 192 bytes into the second row.
    PredictorCarry carry{};
#endif
    // An Adler-32 sum starts from 1, not 0.
    uint32_t adler = 1;
};

// Only the predictor can return a nonzero status; the other kernels leave it at 0. The buffer is
// not refilled between calls, so a call works on whatever the one before it left there.
int32_t runOnce(const Kernel& k, KernelState& s) {
    int32_t status = 0;
    switch (k.kind) {
        case KernelKind::Predictor:
#if ZEL_BENCH_HAVE_PREDICTOR
            status = undoPredictor(s.buffer, BufferBytes, &s.layout, &s.carry);
#endif
            break;
        case KernelKind::Reduce16: reduce16To8(s.buffer, BufferBytes); break;
        case KernelKind::Reduce4: reduce4To3(s.buffer, BufferBytes); break;
        case KernelKind::Adler32:
#if ZEL_BENCH_HAVE_DECODER
            adler32Update(&s.adler, s.buffer, BufferBytes);
#endif
            break;
    }
    touch(s.buffer);
    return status;
}

// The seed is fixed per kernel, so each run of the program starts a kernel on the same
// pseudo-random bytes.
void setUp(const Kernel& k, KernelState& s, uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : s.buffer) b = uint8_t(rng());
#if ZEL_BENCH_HAVE_PREDICTOR
    s.layout = PredictorLayout{KernelImageWidth, k.samples, k.bits};
    s.carry = PredictorCarry{};
#else
    (void)k;
#endif
}

}  // namespace

std::vector<KernelResult> runKernels(int repetitions, double roundSeconds) {
    std::vector<Kernel> kernels;
#if ZEL_BENCH_HAVE_PREDICTOR
    for (int32_t bits : {8, 16})
        for (int32_t samples : {1, 3, 4})
            kernels.push_back({"predictor " + std::to_string(bits) + "-bit x" + std::to_string(samples),
                               KernelKind::Predictor, bits, samples});
#endif
    kernels.push_back({"reduce 16->8 bits", KernelKind::Reduce16, 16, 1});
    kernels.push_back({"reduce 4->3 samples", KernelKind::Reduce4, 8, 4});
#if ZEL_BENCH_HAVE_DECODER
    kernels.push_back({"adler-32", KernelKind::Adler32, 8, 1});
#endif

    std::vector<KernelState> states(kernels.size());
    std::vector<int64_t> calls(kernels.size(), 1);
    std::vector<KernelResult> results(kernels.size());
    for (size_t i = 0; i < kernels.size(); ++i) {
        setUp(kernels[i], states[i], uint32_t(i + 1));
        // Eight untimed calls warm up the caches. The lowest status is kept, so a single negative
        // result among them marks the kernel as failed.
        for (int c = 0; c < 8; ++c) results[i].status = std::min(results[i].status, runOnce(kernels[i], states[i]));
        // Calibrate: enough calls for one round to take roundSeconds.
        for (;;) {
            const double t = secondsNow();
            for (int64_t c = 0; c < calls[i]; ++c) runOnce(kernels[i], states[i]);
            const double elapsed = secondsNow() - t;
            // A quarter of the round is long enough to extrapolate from. The cap of 2^30 calls
            // ends the loop even if the elapsed time stays tiny.
            if (elapsed >= roundSeconds / 4 || calls[i] > (int64_t(1) << 30)) {
                // Scales the count to the full round: 1024 calls in 0.008 s with a 0.02 s round
                // give 1024 * 0.02 / 0.008 = 2560 calls. The 1e-9 floor avoids dividing by zero,
                // and at least one call is kept.
                calls[i] = std::max<int64_t>(1, int64_t(double(calls[i]) * roundSeconds / std::max(elapsed, 1e-9)));
                break;
            }
            calls[i] *= 4;
        }
    }
    for (int r = 0; r < repetitions; ++r) {
        for (size_t j = 0; j < kernels.size(); ++j) {
            // Each round starts one kernel later than the last, so no kernel is tied to one
            // position in the round.
            const size_t i = (j + size_t(r)) % kernels.size();
            const double t = secondsNow();
            for (int64_t c = 0; c < calls[i]; ++c) runOnce(kernels[i], states[i]);
            const double elapsed = secondsNow() - t;
            // 2560 calls of 8192 bytes in 0.02 s are about 1.05 GB/s.
            results[i].samples.push_back(double(calls[i]) * BufferBytes / elapsed / 1e9);
        }
    }
    for (size_t i = 0; i < kernels.size(); ++i) {
        results[i].name = kernels[i].name;
        results[i].gbps = median(results[i].samples);
    }
    return results;
}

}  // namespace zelbench
