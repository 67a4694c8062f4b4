// Our decoder against zlib on streams zlib writes: every level, strategy and
// window size, over text, binary, image-like and random data, decoded whole
// into 8192-byte buffers and again in random input chunks and output sizes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <iterator>
#include <string>

#include "decode_driver.h"

namespace zeltest {
namespace {

struct Sample {
    std::string name;
    Bytes data;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = [] {
        std::vector<Sample> v;
        v.push_back({"text", textData(200000, 1)});
        v.push_back({"binary", binaryData(150000, 2)});
        Bytes rgb = imageData(517, 96, 3, 8, 3);
        applyHorizontalDifferencing(rgb, 517, 3, 8);
        v.push_back({"rgb8_differenced", rgb});
        Bytes gray16 = imageData(300, 120, 1, 16, 4);
        applyHorizontalDifferencing(gray16, 300, 1, 16);
        v.push_back({"gray16_differenced", gray16});
        v.push_back({"image_plain", imageData(400, 100, 4, 8, 5)});
        v.push_back({"random", randomData(70000, 6)});
        v.push_back({"repetitive", repetitiveData(120000, 7)});
        v.push_back({"empty", Bytes{}});
        return v;
    }();
    return all;
}

struct Setting {
    int level;
    int windowBits;
    int strategy;
};

std::string settingName(const Setting& s) {
    static const char* strategies[] = {"default", "filtered", "huffman", "rle", "fixed"};
    return "level" + std::to_string(s.level) + "_wb" + std::to_string(s.windowBits) + "_" + strategies[s.strategy];
}

std::vector<Setting> settings() {
    std::vector<Setting> v;
    for (int level = 0; level <= 9; ++level) v.push_back({level, 15, Z_DEFAULT_STRATEGY});
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        v.push_back({1, 15, strategy});
        v.push_back({6, 15, strategy});
        v.push_back({9, 15, strategy});
    }
    for (int wb = 9; wb <= 14; ++wb) v.push_back({9, wb, Z_DEFAULT_STRATEGY});
    return v;
}

class ZlibDifferential : public ::testing::TestWithParam<Setting> {};

TEST_P(ZlibDifferential, MatchesZlibWholeAndInRandomPieces) {
    const Setting setting = GetParam();
    uint32_t seed = uint32_t(setting.level * 131 + setting.windowBits * 7 + setting.strategy);
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.name);
        const Bytes stream = zlibCompress(sample.data, setting.level, setting.windowBits, setting.strategy);
        Bytes oracle;
        ASSERT_TRUE(zlibDecompress(stream, &oracle));
        ASSERT_EQ(oracle, sample.data);

        const Decoded whole = decodeStream(stream, fixedSize(65535), fixedSize(8192));
        EXPECT_EQ(whole.status, InfStreamEnd);
        EXPECT_TRUE(whole.out == sample.data) << "whole: " << whole.out.size() << " vs " << sample.data.size();

        seed += 2;
        const Decoded pieces = decodeStream(stream, randomSize(seed, 1, 65535), randomSize(seed + 1, 1, 70000));
        EXPECT_EQ(pieces.status, InfStreamEnd);
        EXPECT_TRUE(pieces.out == sample.data) << "random pieces";

        seed += 2;
        const Decoded small = decodeStream(stream, randomSize(seed, 1, 17), randomSize(seed + 1, 1, 300));
        EXPECT_EQ(small.status, InfStreamEnd);
        EXPECT_TRUE(small.out == sample.data) << "small pieces";
    }
}

INSTANTIATE_TEST_SUITE_P(AllSettings, ZlibDifferential, ::testing::ValuesIn(settings()),
                         [](const auto& info) { return settingName(info.param); });

// One byte of input per call and one byte of output space per buffer: every
// field, code and extra-bit group is cut somewhere.
// Every chunk ends where a page without access begins: a read of one byte
// past a chunk, by the fast loops' refills or a header read, faults. Whole
// streams (one chunk each), and chunks of 1, 7 and random sizes, for every
// strategy and a few levels.
TEST(ZlibDifferential, NoReadPastAChunksEnd) {
    GuardPage guard;
    ASSERT_TRUE(guardPageMake(guard, 1 << 20));
    const SizeFn chunkings[] = {fixedSize(1 << 20), fixedSize(1), fixedSize(7), randomSize(29, 1, 3000)};
    for (const Sample& sample : samples()) {
        for (const Setting setting : {Setting{1, 15, Z_DEFAULT_STRATEGY}, Setting{9, 15, Z_DEFAULT_STRATEGY},
                                      Setting{0, 15, Z_DEFAULT_STRATEGY}, Setting{6, 15, Z_FIXED},
                                      Setting{6, 15, Z_RLE}, Setting{6, 15, Z_HUFFMAN_ONLY}}) {
            const Bytes stream = zlibCompress(sample.data, setting.level, setting.windowBits, setting.strategy);
            for (size_t c = 0; c < std::size(chunkings); ++c) {
                SCOPED_TRACE(sample.name + " " + settingName(setting) + " chunking " + std::to_string(c));
                const Decoded d = decodeStream(stream, chunkings[c], randomSize(31, 1, 20000), &guard);
                EXPECT_EQ(d.status, InfStreamEnd);
                EXPECT_TRUE(d.out == sample.data);
            }
        }
    }
    guardPageRelease(guard);
}

TEST(ZlibDifferential, OneBytePerCall) {
    const Bytes data = textData(30000, 11);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        for (int level : {0, 1, 9}) {
            SCOPED_TRACE(settingName({level, 15, strategy}));
            const Bytes stream = zlibCompress(data, level, 15, strategy);
            const Decoded oneIn = decodeStream(stream, fixedSize(1), fixedSize(8192));
            EXPECT_EQ(oneIn.status, InfStreamEnd);
            EXPECT_TRUE(oneIn.out == data);
            const Decoded oneOut = decodeStream(stream, fixedSize(1), fixedSize(1));
            EXPECT_EQ(oneOut.status, InfStreamEnd);
            EXPECT_TRUE(oneOut.out == data);
        }
    }
}

// A record that keeps the output checksum ends each stream with zlib's
// Adler-32 of it, whatever the input chunks and output sizes: the large moves
// fold their bytes as they copy them, the small ones (block ends, one-byte
// buffers) wait for the next large move or for decoderFoldOutput. Stored
// blocks, many small blocks, fixed blocks and matches are all moved.
TEST(ZlibDifferential, TheOutputChecksumIsZlibsAdler) {
    struct Case {
        const char* name;
        Bytes data;
        int level;
        int strategy;
        int memLevel;
    };
    const std::vector<Case> cases = {
        {"stored", randomData(150000, 21), 0, Z_DEFAULT_STRATEGY, 8},
        {"random level 6", randomData(90000, 22), 6, Z_DEFAULT_STRATEGY, 8},
        {"text small blocks", textData(120000, 23), 6, Z_DEFAULT_STRATEGY, 1},
        {"binary fixed", binaryData(80000, 24), 6, Z_FIXED, 8},
        {"repetitive", repetitiveData(300000, 25), 9, Z_DEFAULT_STRATEGY, 8},
        {"empty", Bytes{}, 6, Z_DEFAULT_STRATEGY, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = zlibCompress(c.data, c.level, 15, c.strategy, c.memLevel);
        const uint32_t expected = uint32_t(adler32(adler32(0, nullptr, 0), c.data.data(), uInt(c.data.size())));
        const std::vector<std::pair<SizeFn, SizeFn>> sizes = {
            {fixedSize(65535), fixedSize(8192)},
            {randomSize(31, 1, 70000), randomSize(32, 1, 40000)},
            {fixedSize(1), fixedSize(3000)},
            {fixedSize(4096), fixedSize(1)},
        };
        for (size_t k = 0; k < sizes.size(); ++k) {
            InflateState* state = nullptr;
            ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
            state->checksumOutput = 1;
            const Decoded d = decodeWith(state, stream, sizes[k].first, sizes[k].second);
            EXPECT_EQ(d.status, InfStreamEnd) << "sizes " << k;
            EXPECT_TRUE(d.out == c.data) << "sizes " << k;
            EXPECT_EQ(state->outputAdler, expected) << "sizes " << k;
            decoderRelease(&state);
        }
    }
}

// Output space beyond the window: the flush limit, not the output, decides.
TEST(ZlibDifferential, LargeOutputBuffers) {
    const Bytes data = repetitiveData(400000, 12);
    const Bytes stream = zlibCompress(data, 9);
    const Decoded d = decodeStream(stream, fixedSize(65535), fixedSize(1 << 20));
    EXPECT_EQ(d.status, InfStreamEnd);
    EXPECT_TRUE(d.out == data);
}

// Streams one after another on one decoder, reset in between, as strips are.
TEST(ZlibDifferential, ConsecutiveStreamsOnOneDecoder) {
    InflateState* state = nullptr;
    ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
    for (uint32_t i = 0; i < 6; ++i) {
        const Bytes data = i % 2 ? textData(40000 + i * 1000, i) : binaryData(9000 * (i + 1), i);
        const Bytes stream = zlibCompress(data, int(i + 3));
        const Decoded d = decodeWith(state, stream, randomSize(i, 1, 5000), fixedSize(8192));
        EXPECT_EQ(d.status, InfStreamEnd);
        EXPECT_TRUE(d.out == data);
        // Further steps without a reset keep answering the end of the stream.
        const int32_t outAvail = state->outAvail;
        EXPECT_EQ(inflateStep(state), InfStreamEnd);
        EXPECT_EQ(state->outAvail, outAvail);
        decoderReset(state);
    }
    decoderRelease(&state);
    EXPECT_EQ(state, nullptr);
}

// A stream given up midway, as the data driver gives one up: its input cut
// at a point inside a block (the window holds pending bytes, the bit buffer
// some bits), some of what the window holds drained into a small region (a
// move the checksum has not folded yet), then decoderReset. The next stream
// decodes on the same record as on a new one, with zlib's bytes and zlib's
// Adler-32 of them.
TEST(ZlibDifferential, ResetAfterAStreamGivenUpMidway) {
    const Bytes first = zlibCompress(textData(60000, 41), 6);
    const Bytes data = binaryData(50000, 42);
    const Bytes second = zlibCompress(data, 6);
    const uint32_t expected = uint32_t(adler32(adler32(0, nullptr, 0), data.data(), uInt(data.size())));
    for (const size_t cut : {size_t(3), size_t(40), first.size() / 3, first.size() - 9}) {
        SCOPED_TRACE(cut);
        InflateState* state = nullptr;
        ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
        state->checksumOutput = 1;
        const Bytes prefix(first.begin(), first.begin() + std::ptrdiff_t(cut));
        EXPECT_EQ(decodeWith(state, prefix, fixedSize(65535), fixedSize(20000)).status, InfNeedInput);
        uint8_t drained[100];
        state->outNext = drained;
        state->outAvail = int32_t(sizeof drained);
        decoderDrain(state);
        decoderReset(state);
        const Decoded d = decodeWith(state, second, randomSize(uint32_t(cut), 1, 5000), fixedSize(8192));
        EXPECT_EQ(d.status, InfStreamEnd);
        EXPECT_TRUE(d.out == data);
        EXPECT_EQ(state->outputAdler, expected);
        decoderRelease(&state);
    }
}

// Passes that overshoot their budget just before the window's end: a first
// output region of A bytes ends a pass near A, and a second of B bytes puts
// the next budget's end at A + B, a few bytes either side of the window's
// end (33026), where a pass that runs past the budget also wraps. Against
// zlib, whole and in small input chunks.
TEST(ZlibDifferential, PassesOvershootingTheBudgetAtTheWindowsEnd) {
    const Bytes text = textData(120000, 21);
    const Bytes binary = binaryData(120000, 22);
    const struct {
        const Bytes* data;
        int level;
    } streams[] = {{&text, 1}, {&text, 9}, {&binary, 6}};
    for (const auto& st : streams) {
        const Bytes stream = zlibCompress(*st.data, st.level);
        for (const uint32_t first : {32500u, 32650u, 32700u, 32716u}) {
            for (int k = -3; k <= 8; ++k) {
                const uint32_t second = uint32_t(int(WindowCapacity) - int(first) - k);
                SCOPED_TRACE("level " + std::to_string(st.level) + ", regions " + std::to_string(first) + " and " +
                             std::to_string(second));
                auto regions = [first, second, n = 0]() mutable {
                    ++n;
                    return n == 1 ? first : n == 2 ? second : 8192u;
                };
                for (const bool whole : {true, false}) {
                    const Decoded d = decodeStream(stream, whole ? fixedSize(65535) : randomSize(uint32_t(k + 10), 16, 600),
                                                   regions);
                    EXPECT_EQ(d.status, InfStreamEnd);
                    EXPECT_TRUE(d.out == *st.data) << (whole ? "whole" : "in chunks");
                }
            }
        }
    }
}

}  // namespace
}  // namespace zeltest

namespace zeltest {
namespace {

// Streams whose output ends at, just before or just after a buffer's end:
// the last flush and the end of the stream meet at the buffer boundary.
TEST(ZlibDifferential, OutputEndingAtBufferBoundaries) {
    for (const size_t size : {size_t(8191), size_t(8192), size_t(8193), size_t(16384), size_t(3 * 8192 - 16),
                              size_t(3 * 8192)}) {
        for (int level : {0, 1, 9}) {
            SCOPED_TRACE(std::to_string(size) + " level " + std::to_string(level));
            Bytes data = imageData(uint32_t(size / 4), 1, 4, 8, uint32_t(size));
            data.resize(size, 7);
            const Bytes stream = zlibCompress(data, level);
            for (uint32_t chunk : {1u, 16u, 65535u}) {
                const Decoded d = decodeStream(stream, fixedSize(chunk), fixedSize(8192));
                EXPECT_EQ(d.status, InfStreamEnd);
                EXPECT_TRUE(d.out == data) << "chunk " << chunk;
            }
        }
    }
}

}  // namespace
}  // namespace zeltest
