// Many instances at once: 16 threads, each with its own instance, filterId,
// image and tags, decode strips concurrently through ZelMain, opening and
// closing their instances several times, and every output is the expected
// raster. Instances share nothing but the module handle. Run under
// ThreadSanitizer by scripts/tsan.sh.

#include <gtest/gtest.h>
#include <zlib.h>

#include <latch>
#include <random>
#include <thread>

#include "deflate_fields.h"
#include "host_testing.h"
#include "test_host.h"

using namespace zelhost;
using zeltest::Bytes;

namespace {

struct Job {
    uint32_t width, height, samples, bits, predictor, strips;
    int level, strategy;
};

// 16 different images and settings: both sample widths, 1, 3 and 4 samples,
// with and without the predictor, every kind of block.
const Job jobs[16] = {
    {200, 120, 1, 8, 1, 3, 6, Z_DEFAULT_STRATEGY},  {150, 90, 3, 8, 2, 2, 9, Z_DEFAULT_STRATEGY},
    {97, 80, 4, 8, 2, 4, 1, Z_DEFAULT_STRATEGY},    {64, 100, 1, 16, 2, 5, 6, Z_FILTERED},
    {120, 60, 3, 16, 1, 2, 6, Z_FIXED},             {33, 200, 4, 16, 2, 8, 9, Z_RLE},
    {512, 40, 1, 8, 2, 1, 0, Z_DEFAULT_STRATEGY},   {300, 30, 3, 8, 1, 3, 6, Z_HUFFMAN_ONLY},
    {17, 300, 3, 8, 2, 10, -1, Z_DEFAULT_STRATEGY}, {256, 64, 4, 8, 1, 2, 9, Z_DEFAULT_STRATEGY},
    {81, 81, 1, 16, 1, 3, 1, Z_FIXED},              {45, 150, 3, 16, 2, 6, -1, Z_DEFAULT_STRATEGY},
    {1000, 12, 1, 8, 2, 2, 6, Z_DEFAULT_STRATEGY},  {128, 128, 4, 16, 2, 4, 6, Z_DEFAULT_STRATEGY},
    {77, 66, 3, 8, 2, 3, 3, Z_RLE},                 {240, 50, 1, 8, 1, 5, 0, Z_DEFAULT_STRATEGY},
};

constexpr int Rounds = 3;  // open, decode every strip, close, this many times

struct Strips {
    Bytes expected;
    std::vector<Bytes> streams;  // one zlib stream per strip of whole rows
};

Strips makeStrips(const Job& job, uint32_t seed) {
    Strips s;
    const Bytes raster = zeltest::imageData(job.width, job.height, job.samples, job.bits, seed);
    s.expected = reduceRaster(raster, job.bits, job.samples);
    Bytes stored = raster;
    if (job.predictor == 2) zeltest::applyHorizontalDifferencing(stored, job.width, job.samples, job.bits);
    const size_t row = size_t(job.width) * job.samples * (job.bits / 8);
    const uint32_t rowsPerStrip = (job.height + job.strips - 1) / job.strips;
    for (uint32_t y = 0; y < job.height; y += rowsPerStrip) {
        const uint32_t rows = std::min(rowsPerStrip, job.height - y);
        const Bytes strip(stored.begin() + long(y * row), stored.begin() + long((y + rows) * row));
        s.streams.push_back(job.level < 0 ? zelfields::mixedStream(strip)
                                          : zeltest::zlibCompress(strip, job.level, 15, job.strategy));
    }
    return s;
}

struct Outcome {
    bool decoded = false;  // every round's output was the expected raster
    void* module = nullptr;
    std::string failure;
};

void runJob(size_t index, std::latch& start, Outcome& outcome) {
    const Job& job = jobs[index];
    const Strips strips = makeStrips(job, uint32_t(index + 1));
    const uint16_t id = uint16_t(100 + index);
    auto instance = makeInstance({.filterId = id});
    std::mt19937 rng{uint32_t(index)};
    start.arrive_and_wait();

    send(*instance, MsgGetModule, 0, reinterpret_cast<uintptr_t>(&outcome.module));
    bool all = true;
    for (int round = 0; round < Rounds && all; ++round) {
        sendImageTags(*instance, job.width, job.bits, job.samples, job.predictor);
        instance->blocks.clear();
        if (open(*instance) != 0) {
            outcome.failure = "open failed";
            return;
        }
        for (const Bytes& stream : strips.streams) {
            const int32_t r = feedStream(*instance, stream, randomChunks(stream.size(), rng));
            if (r != 0) {
                outcome.failure = "strip failed with " + std::to_string(r);
                return;
            }
        }
        if (close(*instance) != 0) {
            outcome.failure = "close failed";
            return;
        }
        all = joinBlocks(*instance) == strips.expected;
        if (!all) outcome.failure = "round " + std::to_string(round) + ": output differs";
    }
    outcome.decoded = all && hostBytesIntact(*instance);
}

TEST(ManyInstances, SixteenThreadsDecodeAtOnce) {
    filterEntry();  // load the library before the threads start
    const int64_t live = HostTestLiveBlocks();
    std::latch start(16);
    Outcome outcomes[16];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 16; ++i) threads.emplace_back(runJob, i, std::ref(start), std::ref(outcomes[i]));
    for (std::thread& t : threads) t.join();

    void* module = nullptr;
    send(*makeInstance(), MsgGetModule, 0, reinterpret_cast<uintptr_t>(&module));
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(outcomes[i].decoded) << "thread " << i << ": " << outcomes[i].failure;
        EXPECT_EQ(outcomes[i].module, module) << "thread " << i;
    }
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(HostTestLiveBlocks(), live);
}

}  // namespace
