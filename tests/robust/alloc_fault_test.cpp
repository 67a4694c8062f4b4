// Every HostAlloc of a decode through ZelMain failing in turn: the first,
// the second, ... until a decode makes no more allocations than the one that
// would fail. Each time MsgOpen answers a composed ErrNoMemory (the output
// buffer and the decoder are its two allocations) or a data message answers
// a composed ErrDecode (the decoder's ErrNoMemory from a code table, mapped
// by the data driver); the blocks delivered until then are the start of the
// image, and every later chunk of the stream is refused with nothing more
// delivered (a failed allocation, unlike corrupt data, leaves the decoder
// able to go on: the filter holds the failure); MsgClose leaves nothing
// allocated; and the same instance, closed and
// opened again, decodes the image completely.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "deflate_fields.h"
#include "filter_record.h"
#include "host_testing.h"
#include "test_host.h"

using namespace zelhost;
using zeltest::Bytes;

namespace {

struct Image {
    const char* name;
    uint32_t width, height, samples, bits, predictor;
    int level, strategy;  // level -1: stored, fixed and dynamic blocks in one stream
};

const Image images[] = {
    {"stored", 300, 250, 1, 8, 1, 0, Z_DEFAULT_STRATEGY},       // two stored blocks
    {"fixed", 120, 80, 3, 8, 2, 6, Z_FIXED},
    {"dynamic", 60, 50, 4, 16, 2, 9, Z_DEFAULT_STRATEGY},
    {"mixed", 200, 60, 3, 8, 1, -1, Z_DEFAULT_STRATEGY},
    {"huffman_only", 90, 90, 1, 16, 2, 6, Z_HUFFMAN_ONLY},
};

// Test names and messages show the stream's name.
void PrintTo(const Image& im, std::ostream* os) { *os << im.name; }

struct Prepared {
    Bytes stream;
    Bytes expected;  // what outputLink must receive, all blocks joined
};

Prepared prepare(const Image& im) {
    Prepared p;
    const Bytes raster = zeltest::imageData(im.width, im.height, im.samples, im.bits, im.width);
    Bytes stored = raster;
    if (im.predictor == 2) zeltest::applyHorizontalDifferencing(stored, im.width, im.samples, im.bits);
    p.stream = im.level < 0 ? zelfields::mixedStream(stored) : zeltest::zlibCompress(stored, im.level, 15, im.strategy);
    p.expected = reduceRaster(raster, im.bits, im.samples);
    return p;
}

bool isPrefix(const Bytes& a, const Bytes& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

class AllocationFaults : public ::testing::TestWithParam<Image> {};

TEST_P(AllocationFaults, EachAllocationFailingInTurn) {
    const Image& im = GetParam();
    const Prepared p = prepare(im);
    std::mt19937 rng(im.width);
    // The same chunks every time, so that the allocations come in the same order.
    const std::vector<size_t> chunks = randomChunks(p.stream.size(), rng);
    constexpr uint16_t id = 23;
    auto instance = makeInstance({.filterId = id});
    const int64_t live = HostTestLiveBlocks();

    int64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        sendImageTags(*instance, im.width, im.bits, im.samples, im.predictor);
        instance->blocks.clear();
        const int64_t before = HostTestAllocCount();
        HostTestFailAllocation(n);
        const int32_t opened = open(*instance);
        int32_t failed = 0;
        if (opened == 0) {
            size_t at = 0;
            size_t blocksAtFailure = 0;
            for (size_t chunk : chunks) {
                const size_t count = std::min(chunk, p.stream.size() - at);
                const int32_t r = sendData(*instance, p.stream.data() + at, count);
                at += count;
                if (failed != 0) {
                    // The stream failed: every later chunk of it is refused
                    // and nothing more is delivered, although the allocation
                    // would now succeed.
                    EXPECT_EQ(r, composed(ErrDecode, id)) << "a chunk after the failure";
                    EXPECT_EQ(instance->blocks.size(), blocksAtFailure) << "a block after the failure";
                } else if (r < 0) {
                    failed = r;
                    blocksAtFailure = instance->blocks.size();
                }
            }
        }
        const bool reached = HostTestAllocCount() - before >= n;
        HostTestFailAllocation(0);
        if (n <= 2) {
            EXPECT_EQ(opened, composed(ErrNoMemory, id)) << "MsgOpen makes the first two allocations";
            EXPECT_EQ(privateArea(*instance)->outBuffer, nullptr);
            EXPECT_EQ(privateArea(*instance)->decoder, nullptr);
            EXPECT_EQ(HostTestLiveBlocks(), live);
        } else {
            EXPECT_EQ(opened, 0);
            EXPECT_EQ(failed, reached ? composed(ErrDecode, id) : 0);
            EXPECT_TRUE(isPrefix(joinBlocks(*instance), p.expected)) << "blocks before the failure";
        }
        EXPECT_EQ(close(*instance), 0);
        EXPECT_EQ(HostTestLiveBlocks(), live) << "left allocated after MsgClose";
        if (!reached) {
            // No allocation failed: this was a complete decode.
            EXPECT_EQ(joinBlocks(*instance), p.expected);
            break;
        }
        // Closed and opened again (the tags again, since a Predictor tag is
        // what clears a carry left inside a row), the instance decodes it all.
        sendImageTags(*instance, im.width, im.bits, im.samples, im.predictor);
        instance->blocks.clear();
        ASSERT_EQ(open(*instance), 0);
        ASSERT_EQ(feedStream(*instance, p.stream, chunks), 0);
        EXPECT_EQ(joinBlocks(*instance), p.expected);
        EXPECT_EQ(close(*instance), 0);
        EXPECT_EQ(HostTestLiveBlocks(), live);
        if (HasFailure()) break;
    }
    EXPECT_GT(n, 2) << "a decode allocates at least the buffer and the decoder";
    RecordProperty("allocations", int(n - 1));
    EXPECT_TRUE(hostBytesIntact(*instance));
}

INSTANTIATE_TEST_SUITE_P(Streams, AllocationFaults, ::testing::ValuesIn(images),
                         [](const ::testing::TestParamInfo<Image>& info) { return std::string(info.param.name); });

}  // namespace
