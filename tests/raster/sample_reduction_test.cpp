// The in-place reductions against a plain copy into a second buffer, for
// every length around the word and vector steps (up to the 128 bytes of the
// widest) and a full block.

#include <gtest/gtest.h>

#include <vector>

#include "guard_page.h"
#include "sample_reduction.h"
#include "test_support.h"

namespace {

using zeltest::Bytes;

Bytes reference16To8(const Bytes& in) {
    Bytes out;
    for (size_t i = 1; i < in.size(); i += 2) out.push_back(in[i]);
    return out;
}

Bytes reference4To3(const Bytes& in) {
    Bytes out;
    for (size_t i = 0; i < in.size(); ++i)
        if (i % 4 != 3) out.push_back(in[i]);
    return out;
}

std::vector<int32_t> lengths() {
    std::vector<int32_t> v;
    for (int32_t n = 0; n <= 300; ++n) v.push_back(n);
    for (int32_t n : {8190, 8191, 8192}) v.push_back(n);
    return v;
}

TEST(SampleReduction, MatchesPlainCopies) {
    for (const int32_t n : lengths()) {
        SCOPED_TRACE(n);
        const Bytes data = zeltest::randomData(size_t(n), uint32_t(n) + 1);
        // A guard past the data shows that nothing beyond it is written.
        Bytes buffer = data;
        buffer.resize(size_t(n) + 16, 0xA5);

        const Bytes want16 = reference16To8(data);
        Bytes b16 = buffer;
        ASSERT_EQ(reduce16To8(b16.data(), n), int32_t(want16.size()));
        EXPECT_TRUE(std::equal(want16.begin(), want16.end(), b16.begin()));
        EXPECT_TRUE(std::all_of(b16.begin() + n, b16.end(), [](uint8_t b) { return b == 0xA5; }));

        const Bytes want4 = reference4To3(data);
        Bytes b4 = buffer;
        ASSERT_EQ(reduce4To3(b4.data(), n), int32_t(want4.size()));
        EXPECT_TRUE(std::equal(want4.begin(), want4.end(), b4.begin()));
        EXPECT_TRUE(std::all_of(b4.begin() + n, b4.end(), [](uint8_t b) { return b == 0xA5; }));
    }
}

// The reductions read nothing past the length: the bytes end where a page
// without access begins, so a read of one byte more faults.
TEST(SampleReduction, ReadsNothingPastTheLength) {
    zeltest::GuardPage guard;
    ASSERT_TRUE(zeltest::guardPageMake(guard, 8192));
    for (const int32_t n : lengths()) {
        SCOPED_TRACE(n);
        const Bytes data = zeltest::randomData(size_t(n), uint32_t(n) + 7);
        uint8_t* at = const_cast<uint8_t*>(zeltest::guardPagePlace(guard, data.data(), data.size()));
        const Bytes want16 = reference16To8(data);
        ASSERT_EQ(reduce16To8(at, n), int32_t(want16.size()));
        EXPECT_TRUE(std::equal(want16.begin(), want16.end(), at));
        at = const_cast<uint8_t*>(zeltest::guardPagePlace(guard, data.data(), data.size()));
        const Bytes want4 = reference4To3(data);
        ASSERT_EQ(reduce4To3(at, n), int32_t(want4.size()));
        EXPECT_TRUE(std::equal(want4.begin(), want4.end(), at));
    }
    zeltest::guardPageRelease(guard);
}

}  // namespace
