// Every allocation of a decode failing in turn: the step answers ErrNoMemory,
// a later step goes on once memory is back, and nothing is leaked.

#include <gtest/gtest.h>
#include <zlib.h>

#include "decode_driver.h"
#include "host_testing.h"
#include "zelflate/zelflate.h"

namespace zeltest {
namespace {

TEST(InflateMemory, EachAllocationFailingInTurn) {
    // Stored, fixed and dynamic blocks in one stream.
    Bytes data = randomData(3000, 1);
    const Bytes text = textData(20000, 2);
    data.insert(data.end(), text.begin(), text.end());
    Bytes stream = zlibCompress(data, 6);
    const Bytes fixedStream = zlibCompress(textData(3000, 3), 6, 15, Z_FIXED);
    for (const Bytes* s : std::vector<const Bytes*>{&stream, &fixedStream}) {
        Bytes expected;
        ASSERT_TRUE(zlibDecompress(*s, &expected));
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            const int64_t live = HostTestLiveBlocks();
            InflateState* state = nullptr;
            HostTestFailAllocation(n);
            if (decoderCreate(nullptr, 0, &state) != 0) {
                EXPECT_EQ(n, 1);
                HostTestFailAllocation(0);
                EXPECT_EQ(HostTestLiveBlocks(), live);
                continue;
            }
            // Drive by hand: on ErrNoMemory, step again (the failure was once).
            Bytes out;
            uint8_t buffer[8192];
            state->inNext = s->data();
            state->inAvail = int32_t(s->size());
            state->outNext = buffer;
            state->outAvail = sizeof buffer;
            bool failed = false;
            int32_t r;
            for (;;) {
                r = inflateStep(state);
                if (r == ErrNoMemory) {
                    failed = true;
                    continue;
                }
                if (r == InfOutputFull || r == InfStreamEnd) {
                    out.insert(out.end(), buffer, state->outNext);
                    state->outNext = buffer;
                    state->outAvail = sizeof buffer;
                }
                if (r != InfOutputFull) break;
            }
            EXPECT_EQ(r, InfStreamEnd);
            EXPECT_TRUE(out == expected);
            decoderRelease(&state);
            HostTestFailAllocation(0);
            EXPECT_EQ(HostTestLiveBlocks(), live);
            if (!failed) break;  // the n-th allocation was never reached
        }
    }
}

// Closed in the middle of a dynamic block: the tables go with the record.
TEST(InflateMemory, ReleaseMidBlockFreesTables) {
    const int64_t live = HostTestLiveBlocks();
    const Bytes stream = zlibCompress(textData(100000, 4), 9);
    InflateState* state = nullptr;
    ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
    uint8_t buffer[100];
    state->outNext = buffer;
    state->outAvail = sizeof buffer;
    state->inNext = stream.data();
    state->inAvail = 500;
    EXPECT_EQ(inflateStep(state), InfOutputFull);
    EXPECT_NE(state->literalTable, nullptr);
    EXPECT_GT(HostTestLiveBlocks(), live + 1);
    decoderRelease(&state);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(HostTestLiveBlocks(), live);
    decoderRelease(&state);  // a second release does nothing
}

}  // namespace
}  // namespace zeltest
