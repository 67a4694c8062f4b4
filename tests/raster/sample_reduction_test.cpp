// The in-place reductions against a plain copy into a second buffer, for
// every length around the word and vector steps and a full block.

#include <gtest/gtest.h>

#include <vector>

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
    for (int32_t n = 0; n <= 80; ++n) v.push_back(n);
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

}  // namespace
