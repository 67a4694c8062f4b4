// Tests of undoPredictor: hand-worked buffers with their exact carries, the
// failures, and a differential test against a whole-image reference loop with
// the image cut into buffers at random points.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "predictor.h"
#include "test_support.h"
#include "zelflate/zelflate.h"

namespace {

using zeltest::Bytes;

// Mirrors the fields of PredictorCarry in a type that gtest can compare and print, so one
// EXPECT_EQ checks the whole carry and a failure shows every field.
struct Carry {
    // Counts bytes, not samples or pixels, and goes back to 0 when a buffer ends exactly at a row
    // end.
    int32_t rowOffset = 0;
    // Counts samples within the pixel: after 10 bytes of a row with four 16-bit samples it is 1,
    // since 10 % 8 leaves 2 bytes, one sample.
    int32_t pixelOffset = 0;
    // Newest sample first, so the next sample adds lastPixel[samples - 1]. With three samples and
    // {102, 23, 52, 101}, a stored 1 becomes 1 + 52 = 53.
    std::array<uint16_t, 4> lastPixel = {0, 0, 0, 0};
    bool operator==(const Carry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Carry& c) {
    return os << "{rowOffset " << c.rowOffset << ", pixelOffset " << c.pixelOffset << ", lastPixel (" << c.lastPixel[0]
              << ", " << c.lastPixel[1] << ", " << c.lastPixel[2] << ", " << c.lastPixel[3] << ")}";
}

// The carry at the start of an image, and also the one expected after a buffer that ends exactly
// at a row end.
const Carry kClear{};

// The layout and the carry of one image being restored.
struct Restorer {
    PredictorLayout layout;
    PredictorCarry carry;
};

Restorer makeRestorer(int32_t bits, int32_t samples, int32_t width) {
    Restorer r;
    // The layout's fields go width, samples, bits, the reverse of this function's parameters;
    // swapping two of them would still compile.
    r.layout = {width, samples, bits};
    std::memset(&r.carry, 0, sizeof r.carry);
    return r;
}

Carry carryOf(const Restorer& r) {
    Carry c;
    c.rowOffset = r.carry.rowOffset;
    c.pixelOffset = r.carry.pixelOffset;
    for (int j = 0; j < 4; ++j) c.lastPixel[j] = r.carry.lastPixel[j];
    return c;
}

// Lets a case begin inside a row, or with an offset that is out of range, without an earlier call
// to produce that state.
void setCarry(Restorer& r, const Carry& c) {
    r.carry.rowOffset = c.rowOffset;
    r.carry.pixelOffset = c.pixelOffset;
    for (int j = 0; j < 4; ++j) r.carry.lastPixel[j] = c.lastPixel[j];
}

// The buffer is restored in place and the carry is updated through its pointer, so successive
// calls on one Restorer continue the same image. The length is narrowed to 32 bits and must fit
// there.
int32_t restore(Restorer& r, uint8_t* bytes, size_t n) {
    return undoPredictor(bytes, int32_t(n), &r.layout, &r.carry);
}

int32_t restore(Restorer& r, Bytes& bytes) { return restore(r, bytes.data(), bytes.size()); }

// ---------------------------------------------------------------------------
// Hand-worked buffers: each step is one call, with the stored bytes, the
// bytes it must leave, its status and the carry after it.

struct Step {
    Bytes stored;
    Bytes restored;
    Carry after;
    // Stays 0 unless a step names an error; a failing step lists its stored bytes again as
    // restored, with the carry of the step before.
    int32_t status = 0;
};

struct Worked {
    const char* name;
    int32_t bits, samples, width;
    Carry before;
    std::vector<Step> steps;
};

class WorkedBuffers : public ::testing::TestWithParam<Worked> {};

// One Restorer serves all steps, so the carry left by one buffer is the input of the next. The
// checks are EXPECT, so a wrong step does not stop the run, but its carry can make later steps
// fail too.
TEST_P(WorkedBuffers, RestoreAndCarry) {
    const Worked& w = GetParam();
    Restorer priv = makeRestorer(w.bits, w.samples, w.width);
    setCarry(priv, w.before);
    for (size_t i = 0; i < w.steps.size(); ++i) {
        const Step& step = w.steps[i];
        SCOPED_TRACE("buffer " + std::to_string(i));
        // The call overwrites its buffer and the parameter is const, so each step works on a copy.
        Bytes buffer = step.stored;
        EXPECT_EQ(restore(priv, buffer), step.status);
        EXPECT_EQ(buffer, step.restored);
        EXPECT_EQ(carryOf(priv), step.after);
    }
}

// In the first case rows are 3 bytes long: 10, 1, 1 becomes 10, 11, 12, then 20, 1, 1 becomes 20,
// 21, 22, and 30 begins a third row, leaving rowOffset 1 and 30 as the newest sample. The second
// buffer goes on with 1 + 30 = 31 and 1 + 31 = 32, which ends that row, and its 10 is again kept
// as stored. Samples of 16 bits are listed low byte first, so 0, 1 is 256.
const Worked kWorked[] = {
    {"OneSampleContinuedAtPixelBoundary", 8, 1, 3, kClear,
     {{{10, 1, 1, 20, 1, 1, 30}, {10, 11, 12, 20, 21, 22, 30}, {1, 0, {30, 22, 21, 20}}},
      {{1, 1, 10, 1, 1}, {31, 32, 10, 11, 12}, kClear}}},
    {"ThreeSamplesContinuedInsideAPixel", 8, 3, 4, kClear,
     {{{100, 50, 20, 1, 2, 3, 1}, {100, 50, 20, 101, 52, 23, 102}, {7, 1, {102, 23, 52, 101}}},
      {{1, 1, 2, 2, 2, 9, 9, 9, 1, 1, 1, 1}, {53, 24, 104, 55, 26, 9, 9, 9, 10, 10, 10, 11}, {7, 1, {11, 10, 10, 10}}}}},
    {"ContinuedInsideTheRowsLastPixel", 8, 3, 3, kClear,
     {{{100, 50, 20, 1, 2, 3, 1}, {100, 50, 20, 101, 52, 23, 102}, {7, 1, {102, 23, 52, 101}}},
      {{1, 1, 9, 9, 9, 1, 1, 1}, {53, 24, 9, 9, 9, 10, 10, 10}, {6, 0, {10, 10, 10, 9}}}}},
    {"ContinuedInsideTheRowsFirstPixel", 8, 3, 3, kClear,
     {{{1, 2, 3, 1, 1, 1, 1, 1, 1, 100, 50}, {1, 2, 3, 2, 3, 4, 3, 4, 5, 100, 50}, {2, 2, {50, 100, 5, 4}}},
      {{20, 1, 2, 3, 1, 1, 1}, {20, 101, 52, 23, 102, 53, 24}, kClear}}},
    {"SixteenBitContinued", 16, 1, 3, {2, 0, {255, 0, 0, 0}},
     {{{1, 0, 1, 0, 5, 0, 1, 0, 1, 0}, {0, 1, 1, 1, 5, 0, 6, 0, 7, 0}, kClear}}},
    {"EightBitSumWraps", 8, 1, 2, kClear, {{{250, 10}, {250, 4}, kClear}}},
    {"SixteenBitSumCarriesIntoHighByte", 16, 1, 2, kClear, {{{255, 0, 1, 0}, {255, 0, 0, 1}, kClear}}},
    {"BufferEndsAtRowEnd", 8, 3, 2, kClear,
     {{{1, 2, 3, 1, 1, 1}, {1, 2, 3, 2, 3, 4}, kClear}, {{5, 6, 7, 1, 1, 1}, {5, 6, 7, 6, 7, 8}, kClear}}},
    {"StartedRowOfOneByte", 8, 3, 2, kClear,
     {{{1, 2, 3, 1, 1, 1, 9}, {1, 2, 3, 2, 3, 4, 9}, {1, 1, {9, 4, 3, 2}}}}},
    {"StartedRowOfTwoBytes", 8, 3, 2, kClear,
     {{{1, 2, 3, 1, 1, 1, 9, 8}, {1, 2, 3, 2, 3, 4, 9, 8}, {2, 2, {8, 9, 4, 3}}}}},
    {"FinalBufferOfTwoBytes", 8, 3, 3, kClear, {{{100, 50}, {100, 50}, {2, 2, {50, 100, 0, 0}}}}},
    // Rows longer than a buffer: the carry continues a row over any number of buffers.
    {"RowOverThreeBuffers", 8, 1, 5, kClear,
     {{{1, 1}, {1, 2}, {2, 0, {2, 1, 0, 0}}},
      {{1}, {3}, {3, 0, {3, 2, 1, 0}}},
      {{1, 1, 7}, {4, 5, 7}, {1, 0, {7, 5, 4, 0}}}}},
    {"OneByteBuffers", 8, 3, 2, kClear,
     {{{10}, {10}, {1, 1, {10, 0, 0, 0}}},
      {{20}, {20}, {2, 2, {20, 10, 0, 0}}},
      {{30}, {30}, {3, 0, {30, 20, 10, 0}}},
      {{1}, {11}, {4, 1, {11, 30, 20, 10}}},
      {{2}, {22}, {5, 2, {22, 11, 30, 20}}},
      {{3}, {33}, kClear}}},
    {"EmptyBufferInsideARow", 8, 3, 4, {5, 2, {1, 2, 3, 4}}, {{{}, {}, {5, 2, {1, 2, 3, 4}}}}},
    {"SixteenBitContinuedInsideTheFirstPixel", 16, 3, 2, kClear,
     {{{1, 0, 2, 0}, {1, 0, 2, 0}, {4, 2, {2, 1, 0, 0}}},
      {{3, 0, 1, 0, 1, 0, 1, 0}, {3, 0, 2, 0, 3, 0, 4, 0}, kClear}}},
    {"SixteenBitFourSamplesOverBuffers", 16, 4, 3, kClear,
     {{{1, 0, 2, 0, 3, 0, 4, 0, 0xFF, 0}, {1, 0, 2, 0, 3, 0, 4, 0, 0, 1}, {10, 1, {256, 4, 3, 2}}},
      {{1, 0, 1, 0, 1, 0, 1, 1}, {3, 0, 4, 0, 5, 0, 1, 2}, {18, 1, {513, 5, 4, 3}}},
      {{1, 0, 1, 0, 1, 0, 7, 0, 8, 0, 9, 0}, {4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0}, {6, 3, {9, 8, 7, 6}}}}},
    // A stream of 16-bit samples of an odd length: the half sample stays as
    // stored, and the row cannot be continued after it.
    {"SixteenBitHalfSample", 16, 1, 4, kClear,
     {{{1, 0, 1, 0, 7}, {1, 0, 2, 0, 7}, {5, 0, {2, 1, 0, 0}}},
      {{1, 0, 1, 0}, {1, 0, 1, 0}, {5, 0, {2, 1, 0, 0}}, ErrDecode}}},
};

// gtest requires the names to be unique and made of letters, digits and underscores, which holds
// for the name of any row added to the table.
INSTANTIATE_TEST_SUITE_P(Predictor, WorkedBuffers, ::testing::ValuesIn(kWorked),
                         [](const ::testing::TestParamInfo<Worked>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Results other than a restored buffer: the status is exact, and the buffer
// and the carry are left as they were.

struct Untouched {
    const char* name;
    int32_t bits, samples, width;
    Carry before;
    // Length of the random buffer; 0 shows which checks still apply when there is nothing to
    // restore.
    size_t bytes;
    int32_t status;
};

// Its offset is not 0, so an empty buffer passed with it is not at a row start, and the layout is
// then checked even though no bytes came.
const Carry kInsideRow{2, 2, {7, 8, 0, 0}};

// The empty cases fix the order of the checks: a bad bit depth is reported even for no bytes,
// while bad samples or a bad width give 0 at a row start and an error inside a row. Row sizes must
// fit in int32_t: 2^28 pixels of 8 bytes make 2^31, one too many, and 715827883 pixels of 3 bytes
// make 2^31 + 1. A carry offset must be less than the row size, so 12 fails for a row of 12 bytes,
// and must be even for 16-bit samples.
const Untouched kUntouched[] = {
    {"TwelveBits", 12, 1, 4, kClear, 64, ErrBitsPerSample},
    {"TwelveBitsEmpty", 12, 1, 4, kClear, 0, ErrBitsPerSample},
    {"ZeroBits", 0, 1, 4, kClear, 64, ErrBitsPerSample},
    {"ThirtyTwoBits", 32, 3, 4, kInsideRow, 64, ErrBitsPerSample},
    {"TwoSamples", 8, 2, 4, kClear, 64, ErrSamplesPerPixel},
    {"TwoSamplesEmpty", 8, 2, 4, kClear, 0, 0},
    {"TwoSamplesEmptyInsideRow", 16, 2, 4, kInsideRow, 0, ErrSamplesPerPixel},
    {"ZeroSamples", 8, 0, 4, kClear, 64, ErrSamplesPerPixel},
    {"FiveSamples", 16, 5, 4, kClear, 64, ErrSamplesPerPixel},
    {"NegativeSamples", 8, -1, 4, kClear, 64, ErrSamplesPerPixel},
    {"WidthZero", 8, 3, 0, kClear, 64, ErrDecode},
    {"WidthZeroEmpty", 8, 3, 0, kClear, 0, 0},
    {"WidthZeroEmptyInsideRow", 8, 3, 0, kInsideRow, 0, ErrDecode},
    {"WidthNegative", 16, 1, -7, kClear, 64, ErrDecode},
    {"WidthMostNegative", 8, 4, INT32_MIN, kClear, 64, ErrDecode},
    {"RowOfTwoToThe31Bytes", 16, 4, 1 << 28, kClear, 64, ErrDecode},
    {"RowJustOver32Bits", 8, 3, 715827883, kClear, 64, ErrDecode},
    {"RowOfHugeWidth", 16, 3, INT32_MAX, kInsideRow, 64, ErrDecode},
    {"CarryPastTheRowEnd", 8, 3, 4, {12, 0, {1, 2, 3, 4}}, 64, ErrDecode},
    {"CarryNegative", 8, 1, 4, {-1, 0, {1, 2, 3, 4}}, 64, ErrDecode},
    {"CarryInsideASixteenBitSample", 16, 3, 4, {3, 1, {1, 2, 3, 4}}, 64, ErrDecode},
};

class UntouchedBuffers : public ::testing::TestWithParam<Untouched> {};

TEST_P(UntouchedBuffers, StatusAndNothingChanged) {
    const Untouched& u = GetParam();
    Restorer priv = makeRestorer(u.bits, u.samples, u.width);
    setCarry(priv, u.before);
    // Random bytes rather than zeros, because adding zeros would leave the buffer equal and hide a
    // write.
    const Bytes original = zeltest::randomData(u.bytes, 17);
    Bytes buffer = original;
    EXPECT_EQ(restore(priv, buffer), u.status);
    EXPECT_EQ(buffer, original);
    EXPECT_EQ(carryOf(priv), u.before);
}

INSTANTIATE_TEST_SUITE_P(Predictor, UntouchedBuffers, ::testing::ValuesIn(kUntouched),
                         [](const ::testing::TestParamInfo<Untouched>& info) { return std::string(info.param.name); });

// The largest row size that fits: a row begun in one buffer goes on in the carry.
TEST(Predictor, RowOfTheLargestSize) {
    // One byte per pixel makes the row INT32_MAX bytes long. Setting the carry by hand below
    // reaches its end without a buffer of that size.
    Restorer priv = makeRestorer(8, 1, INT32_MAX);
    Bytes buffer = {5, 1, 1, 1};
    ASSERT_EQ(restore(priv, buffer), 0);
    EXPECT_EQ(buffer, (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(carryOf(priv), (Carry{4, 0, {8, 7, 6, 5}}));
    // Two bytes are left in the row and the newest sample is still 8, so the next buffer gives 1 +
    // 8 = 9 and 1 + 9 = 10, and its third byte begins a new row.
    priv.carry.rowOffset = INT32_MAX - 2;
    buffer = {1, 1, 9};
    ASSERT_EQ(restore(priv, buffer), 0);
    EXPECT_EQ(buffer, (Bytes{9, 10, 9}));
    // The last slot is 0 and not the earlier 8: once a row has ended within the buffer, slots are
    // filled from that buffer alone, and it held three samples.
    EXPECT_EQ(carryOf(priv), (Carry{1, 0, {9, 10, 9, 0}}));
}

// ---------------------------------------------------------------------------
// Differential: an image restored buffer by buffer, cut anywhere, equals the
// image restored in one piece by a plain loop.

struct Layout {
    int32_t bits, samples;
};

// Restores a whole image with the plain definition: within each row, sample j
// += restored sample j - samples, for j >= samples. A final row may be cut short.
Bytes restoreWhole(Bytes image, uint32_t width, const Layout& layout) {
    const size_t bytesPerSample = size_t(layout.bits) / 8;
    // The product is formed in size_t, since width is widened first.
    const size_t rowBytes = size_t(width) * layout.samples * bytesPerSample;
    for (size_t row = 0; row < image.size(); row += rowBytes) {
        uint8_t* r = image.data() + row;
        // Counts whole samples only, so an odd byte at the end of a short 16-bit row stays as
        // stored.
        const size_t rowSamples = std::min(rowBytes, image.size() - row) / bytesPerSample;
        // Starting at the second pixel keeps the first as stored, and going upwards means the
        // sample to the left is already restored when it is added. A row shorter than one pixel is
        // left alone.
        for (size_t j = layout.samples; j < rowSamples; ++j) {
            if (bytesPerSample == 1) {
                r[j] = uint8_t(r[j] + r[j - layout.samples]);
            } else {
                const size_t a = 2 * j, b = 2 * (j - layout.samples);
                // Samples are put together low byte first whatever the host's byte order, and the
                // sum is kept modulo 65536: 255 + 1 gives 256, written as 0, 1.
                const uint16_t sum = uint16_t((r[a] | r[a + 1] << 8) + (r[b] | r[b + 1] << 8));
                r[a] = uint8_t(sum);
                r[a + 1] = uint8_t(sum >> 8);
            }
        }
    }
    return image;
}

// Buffer sizes the data message driver produces: the image is split into
// streams at random points, each delivered in 8192-byte blocks and a final
// partial block (empty when the stream is a multiple of 8192 bytes).
std::vector<size_t> driverCuts(size_t total, size_t granule, std::mt19937& rng) {
    std::vector<size_t> sizes;
    size_t pos = 0;
    while (pos < total) {
        // Rounding down to the granule keeps cuts between samples, because a row cannot be
        // continued after half a 16-bit sample. A length of 0 is allowed and yields one empty
        // buffer.
        size_t stream = std::uniform_int_distribution<size_t>(0, 40000)(rng) / granule * granule;
        // Exact multiples of 8192 would hardly come up by chance; 16384 gives the buffers 8192,
        // 8192, 0.
        if (rng() % 8 == 0) stream = 8192 * (1 + rng() % 3);
        stream = std::min(stream, total - pos);
        for (size_t left = stream;; left -= 8192) {
            sizes.push_back(std::min<size_t>(left, 8192));
            // Leaving before the subtraction keeps the unsigned count from wrapping below zero. A
            // stream of 20000 bytes gives 8192, 8192, 3616.
            if (left < 8192) break;
        }
        pos += stream;
    }
    return sizes;
}

// Buffer sizes from 0 to 8192 of every kind: shorter than a pixel, a few
// pixels, anything.
std::vector<size_t> randomCuts(size_t total, size_t granule, std::mt19937& rng) {
    std::vector<size_t> sizes;
    for (size_t pos = 0; pos < total;) {
        size_t n;
        // A quarter of the draws are below 10 and another quarter below 100, so that many cuts
        // fall inside a pixel or a few pixels apart; even draws over the full range would seldom
        // do that.
        switch (rng() % 4) {
            case 0: n = rng() % 10; break;
            case 1: n = rng() % 100; break;
            default: n = rng() % 8193; break;
        }
        // Can be 0, which adds an empty buffer and leaves pos where it is. The limit makes the
        // sizes add up to exactly total.
        n = std::min(n / granule * granule, total - pos);
        sizes.push_back(n);
        pos += n;
    }
    return sizes;
}

class Differential : public ::testing::TestWithParam<Layout> {};

TEST_P(Differential, CutAnywhereEqualsWholeImage) {
    const Layout layout = GetParam();
    const size_t bytesPerSample = size_t(layout.bits) / 8;
    const size_t pixelBytes = bytesPerSample * layout.samples;
    // Row sizes from one pixel to several buffers, odd ones included.
    const uint32_t widths[] = {1, 2, 5, 37, 683, 2731, uint32_t(8193 / pixelBytes), uint32_t(30011 / pixelBytes)};
    // The seed depends only on the layout, 83 for 8 bits and 3 samples, so a failing trial comes
    // back on the next run with the same standard library.
    std::mt19937 rng(uint32_t(layout.bits * 10 + layout.samples));
    for (const uint32_t width : widths) {
        const size_t rowBytes = width * pixelBytes;
        // About 120000 bytes per image, but at least three rows, so that long rows also cross from
        // one to the next.
        const size_t rows = std::max<size_t>(3, 120000 / rowBytes);
        for (int trial = 0; trial < 6; ++trial) {
            SCOPED_TRACE("width " + std::to_string(width) + " trial " + std::to_string(trial));
            // The stored image: any bytes at all, plus, in some trials, a final incomplete row.
            const size_t extra = trial % 2 ? (rng() % rowBytes) / bytesPerSample * bytesPerSample : 0;
            const Bytes stored = zeltest::randomData(rows * rowBytes + extra, rng());
            const Bytes expected = restoreWhole(stored, width, layout);
            // Trial 0 has whole rows only. Differencing the reference result must give the stored
            // bytes back, which ties the reference loop to a separately written helper before it
            // is used to judge undoPredictor.
            if (trial == 0) {
                Bytes again = expected;
                zeltest::applyHorizontalDifferencing(again, width, layout.samples, layout.bits);
                ASSERT_EQ(again, stored) << "the reference loop must undo the test helper's differencing";
            }
            // The first three trials use the driver's block pattern and the last three arbitrary
            // sizes; both groups include images with and without a short final row.
            const std::vector<size_t> sizes = trial < 3 ? driverCuts(stored.size(), bytesPerSample, rng)
                                                        : randomCuts(stored.size(), bytesPerSample, rng);
            Restorer priv = makeRestorer(layout.bits, layout.samples, int32_t(width));
            Bytes image = stored;
            size_t pos = 0;
            for (const size_t n : sizes) {
                // Stops at the first failure, since later buffers depend on the carry this call
                // leaves.
                ASSERT_EQ(restore(priv, image.data() + pos, n), 0) << "at " << pos << " + " << n;
                pos += n;
                // The carry describes the image up to pos.
                const size_t inRow = pos % rowBytes;
                ASSERT_EQ(size_t(priv.carry.rowOffset), inRow) << "at " << pos;
                // Expected sample index within the pixel: for three 16-bit samples, 10 bytes into
                // the row give (10 % 6) / 2 = 2.
                const size_t pixelOffset =
                    bytesPerSample == 1 ? inRow % layout.samples : (inRow % (2 * layout.samples)) / 2;
                ASSERT_EQ(size_t(priv.carry.pixelOffset), pixelOffset) << "at " << pos;
                // At a row end the lastPixel slots must be zero as well, which the loop below
                // would not notice because it then has no samples to compare.
                if (inRow == 0) {
                    ASSERT_EQ(carryOf(priv), kClear) << "at " << pos;
                }
                // Only slots holding samples of the current row are compared. Just after a row
                // start the others may hold samples of the row before, and these take no part in
                // the restoring.
                for (size_t j = 0; j < 4 && j < inRow / bytesPerSample; ++j) {
                    // Steps back j + 1 samples from the cut. The loop's limit keeps this inside
                    // the current row, so the offset cannot fall below zero.
                    const uint8_t* s = expected.data() + pos - (j + 1) * bytesPerSample;
                    const uint16_t want = uint16_t(bytesPerSample == 1 ? s[0] : s[0] | s[1] << 8);
                    ASSERT_EQ(priv.carry.lastPixel[j], want) << "at " << pos << " lastPixel " << j;
                }
            }
            ASSERT_EQ(pos, stored.size());
            ASSERT_EQ(image, expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Predictor, Differential,
                         ::testing::Values(Layout{8, 1}, Layout{8, 3}, Layout{8, 4}, Layout{16, 1}, Layout{16, 3},
                                           Layout{16, 4}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::to_string(info.param.bits) + "Bits" + std::to_string(info.param.samples) +
                                    "Samples";
                         });

}  // namespace
