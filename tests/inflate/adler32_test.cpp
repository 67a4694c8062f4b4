// The Adler-32 of decoded bytes against zlib's, over lengths around the
// vector widths and the reduction periods, bytes that push every sum to its
// largest, and data folded in pieces of any size, in every form (a form this
// processor or build lacks is reported as skipped).

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "adler32.h"
#include "form_skips.h"
#include "guard_page.h"
#include "test_support.h"

namespace zeltest {
namespace {

uint32_t zlibAdler(const Bytes& data) {
    return uint32_t(adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size())));
}

uint32_t ours(const uint8_t* data, size_t length, int32_t form) {
    uint32_t adler = Adler32Initial;
    EXPECT_EQ(adler32UpdateForm(&adler, data, length, form), 0);
    return adler;
}

TEST(Adler32, TheFastestFormIsTheDefault) {
    const Bytes data = randomData(100000, 3);
    uint32_t adler = Adler32Initial;
    EXPECT_EQ(adler32Update(&adler, data.data(), data.size()), 0);
    EXPECT_EQ(adler, zlibAdler(data));
    uint32_t untouched = 77;
    // A form wider than the one taken would not run here: refused.
    EXPECT_LT(adler32UpdateForm(&untouched, data.data(), data.size(), kernelForm(KernelAdler32) + 1), 0);
    EXPECT_LT(adler32UpdateForm(&untouched, data.data(), data.size(), FormAvx512 + 1), 0);
    EXPECT_LT(adler32UpdateForm(&untouched, data.data(), data.size(), FormPortable - 1), 0);
    EXPECT_EQ(untouched, 77u);
}

// Each test runs in one form, the parameter (every form; in a copy of the
// decoder kept to one form, that one); one this processor cannot run is
// skipped with the reason.
class Adler32Form : public testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        const std::string why = formNotRun(KernelAdler32, GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

INSTANTIATE_TEST_SUITE_P(Adler32, Adler32Form, testing::ValuesIn(testedForms(KernelAdler32)),
                         [](const testing::TestParamInfo<int32_t>& info) { return FormOptionNames[info.param]; });

TEST_P(Adler32Form, MatchesZlibWhole) {
    const size_t lengths[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, 95, 127, 128, 5535, 5536, 5537,
                              5551, 5552, 5553, 8192, 11104, 65536, 100003, 1 << 20};
    const int32_t form = GetParam();
    for (size_t n : lengths) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        const Bytes random = randomData(n, uint32_t(n));
        EXPECT_EQ(ours(random.data(), n, form), zlibAdler(random));
        const Bytes full(n, 0xFF);  // the largest sums
        EXPECT_EQ(ours(full.data(), n, form), zlibAdler(full));
    }
}

TEST_P(Adler32Form, PiecesOfAnySizeGiveTheSameChecksum) {
    const int32_t form = GetParam();
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        const Bytes data = trial % 2 ? randomData(200000, uint32_t(trial)) : Bytes(200000, uint8_t(0xFF - trial));
        uint32_t adler = Adler32Initial;
        size_t at = 0;
        while (at < data.size()) {
            const size_t piece = std::min(data.size() - at, size_t(rng() % (trial < 10 ? 100 : 20000)));
            adler32UpdateForm(&adler, data.data() + at, piece, form);
            at += piece;
        }
        EXPECT_EQ(adler, zlibAdler(data)) << "trial " << trial;
    }
    // A misaligned start: the vector loads take any address.
    const Bytes data = randomData(10000, 9);
    for (size_t offset = 1; offset < 40; ++offset) {
        const Bytes tail(data.begin() + long(offset), data.end());
        EXPECT_EQ(ours(data.data() + offset, data.size() - offset, form), zlibAdler(tail));
    }
}

// The copying form: the bytes arrive unchanged, nothing around them is
// touched, and the checksum is the one the plain form gives, for every form,
// length and alignment of either side.
TEST_P(Adler32Form, CopyingGivesTheBytesAndTheChecksum) {
    const size_t lengths[] = {0, 1, 31, 63, 64, 127, 128, 129, 255, 256, 257, 1023, 8192, 65536, 70001};
    const int32_t form = GetParam();
    for (size_t n : lengths) {
        for (size_t offset : {size_t(0), size_t(5)}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, offset " << offset);
            const Bytes data = n % 2 ? randomData(n + 8, uint32_t(n)) : Bytes(n + 8, 0xFF);
            Bytes dst(n + 16, 0xA5);
            uint32_t adler = Adler32Initial;
            ASSERT_EQ(adler32CopyForm(&adler, dst.data() + offset, data.data() + 3, n, form), 0);
            EXPECT_EQ(adler, zlibAdler(Bytes(data.begin() + 3, data.begin() + 3 + long(n))));
            EXPECT_TRUE(std::equal(data.begin() + 3, data.begin() + 3 + long(n), dst.begin() + long(offset)));
            for (size_t i = 0; i < dst.size(); ++i) {
                if (i < offset || i >= offset + n) {
                    ASSERT_EQ(dst[i], 0xA5) << "byte " << i;
                }
            }
        }
    }
}

// The last bytes of a fold are taken in one more vector step: nothing past
// the bytes is read, nor written by the copy. The bytes end where a page
// without access begins, so a read of one byte more faults.
TEST_P(Adler32Form, ReadsNothingPastTheBytes) {
    const int32_t form = GetParam();
    GuardPage guard;
    ASSERT_TRUE(guardPageMake(guard, 4096));
    for (size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        const Bytes data = n % 3 ? randomData(n, uint32_t(n)) : Bytes(n, 0xFF);
        const uint8_t* at = guardPagePlace(guard, data.data(), n);
        EXPECT_EQ(ours(at, n, form), zlibAdler(data));
        Bytes dst(n + 64, 0xA5);
        uint32_t adler = Adler32Initial;
        ASSERT_EQ(adler32CopyForm(&adler, dst.data() + 32, at, n, form), 0);
        EXPECT_EQ(adler, zlibAdler(data));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.begin() + 32));
        EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + 32, [](uint8_t b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(dst.begin() + 32 + long(n), dst.end(), [](uint8_t b) { return b == 0xA5; }));
    }
    guardPageRelease(guard);
}

TEST(Adler32, CopyingRefusesAFormOutsideTheForms) {
    uint32_t untouched = 77;
    uint8_t byte = 0;
    const uint8_t one = 1;
    EXPECT_LT(adler32CopyForm(&untouched, &byte, &one, 1, FormAvx512 + 1), 0);
    EXPECT_LT(adler32CopyForm(&untouched, &byte, &one, 1, FormPortable - 1), 0);
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace zeltest
