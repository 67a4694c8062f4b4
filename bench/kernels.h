// Per-buffer throughput of the raster stages that follow decoding: the
// predictor for each layout and the two sample reductions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelbench {

struct KernelResult {
    std::string name;    // e.g. "predictor 16-bit x3"
    double gbps = 0.0;   // median, decoded (input) bytes per second / 1e9
    std::vector<double> samples;
    int32_t status = 0;  // negative when the kernel failed on its buffer
};

// Runs every kernel over an 8192-byte buffer, `repetitions` rounds of about
// `roundSeconds` each, kernels interleaved within a round.
std::vector<KernelResult> runKernels(int repetitions, double roundSeconds);

}  // namespace zelbench
