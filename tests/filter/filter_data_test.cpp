// Data messages through ZelMain: block sizes and reductions, the ends of
// streams, downstream failures, the predictor end to end, and whole images
// compressed with zlib and fed in random chunks.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "guard_page.h"
#include "host_testing.h"
#include "test_host.h"

using namespace zelhost;
using zeltest::Bytes;

namespace {

// The blocks of one stream: all but the last full, and together the data.
void expectBlocks(const Instance& instance, size_t first, const Bytes& expected, size_t full) {
    ASSERT_GT(instance.blocks.size(), first) << "no block for the stream";
    for (size_t i = first; i + 1 < instance.blocks.size(); ++i) {
        EXPECT_EQ(instance.blocks[i].size(), full) << "block " << i;
    }
    EXPECT_LE(instance.blocks.back().size(), full);
    EXPECT_EQ(joinBlocks(instance, first), expected);
}

Bytes concatenated(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<size_t> blockSizes(const Instance& instance) {
    std::vector<size_t> sizes;
    for (const Bytes& b : instance.blocks) sizes.push_back(b.size());
    return sizes;
}

TEST(DataDriver, BlockSizesFollowTheReductions) {
    const struct {
        uint32_t bits, samples;
        size_t decoded;
        std::vector<size_t> sizes;
    } cases[] = {
        {8, 1, 20000, {8192, 8192, 3616}},
        {8, 3, 20001, {8192, 8192, 3617}},
        {16, 1, 10000, {4096, 904}},
        {8, 4, 20000, {6144, 6144, 2712}},
        {16, 4, 20000, {3072, 3072, 1356}},
        // Not whole pixels at the end: the samples that are there, compacted.
        {8, 4, 8192 + 4 * 5 + 1, {6144, 16}},
        {8, 4, 8192 + 4 * 5 + 2, {6144, 17}},
        {8, 4, 8192 + 4 * 5 + 3, {6144, 18}},
        {16, 4, 8 * 5 + 2, {16}},
        {16, 4, 8 * 5 + 6, {18}},
        {16, 4, 8 * 5 + 7, {18}},  // the odd byte is half a sample
        {16, 1, 8193, {4096, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.samples << " samples, " << c.decoded << " bytes");
        auto instance = makeInstance();
        sendImageTags(*instance, 100, c.bits, c.samples, 1);
        ASSERT_EQ(open(*instance), 0);
        const Bytes data = zeltest::randomData(c.decoded, static_cast<uint32_t>(c.decoded));
        ASSERT_EQ(feedStream(*instance, zeltest::zlibCompress(data)), 0);
        EXPECT_EQ(blockSizes(*instance), c.sizes);
        EXPECT_EQ(joinBlocks(*instance), reduceRaster(data, c.bits, c.samples));
        for (uint64_t address : instance->blockAddresses) {
            EXPECT_EQ(address, instance->blockAddresses[0]);  // always the one output buffer
        }
        close(*instance);
    }
}

// Each chunk of a MsgData ends where a page without access begins: the
// filter reads none of the bytes past a chunk (the decoder's fast loops and
// the trailer included), whole or in chunks of 1, 7 and random sizes.
TEST(DataDriver, NoReadPastAChunksEnd) {
    zeltest::GuardPage guard;
    ASSERT_TRUE(zeltest::guardPageMake(guard, 65535));
    Bytes raster = zeltest::imageData(301, 90, 3, 8, 12);
    Bytes stored = raster;
    zeltest::applyHorizontalDifferencing(stored, 301, 3, 8);
    std::mt19937 rng(12);
    for (const int level : {0, 1, 6, 9}) {
        const Bytes stream = zeltest::zlibCompress(stored, level);
        for (const int chunking : {0, 1, 7, -1}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", chunks " << chunking);
            const std::vector<size_t> chunks = chunking == 0   ? std::vector<size_t>(stream.size() / 65535 + 1, 65535)
                                               : chunking > 0  ? std::vector<size_t>(stream.size(), size_t(chunking))
                                                               : randomChunks(stream.size(), rng);
            auto instance = makeInstance();
            sendImageTags(*instance, 301, 8, 3, 2);
            ASSERT_EQ(open(*instance), 0);
            size_t at = 0;
            for (size_t chunk : chunks) {
                const size_t n = std::min(chunk, stream.size() - at);
                if (n == 0) break;
                ASSERT_EQ(sendData(*instance, zeltest::guardPagePlace(guard, stream.data() + at, n), n), 0);
                at += n;
            }
            ASSERT_EQ(at, stream.size());
            EXPECT_EQ(send(*instance, MsgData, 0, 0), 0);
            EXPECT_TRUE(joinBlocks(*instance) == raster);
            close(*instance);
        }
    }
    zeltest::guardPageRelease(guard);
}

TEST(DataDriver, OneByteMessagesGiveTheSameBlocks) {
    const Bytes data = zeltest::textData(30000, 5);
    const Bytes stream = zeltest::zlibCompress(data, 9);
    std::vector<std::vector<Bytes>> results;
    for (size_t chunk : {size_t{1}, size_t{3}, stream.size()}) {
        auto instance = makeInstance();
        sendImageTags(*instance, 1000, 8, 1, 1);
        ASSERT_EQ(open(*instance), 0);
        ASSERT_EQ(feedStream(*instance, stream, chunk), 0);
        results.push_back(instance->blocks);
        close(*instance);
    }
    EXPECT_EQ(results[0], results[2]);
    EXPECT_EQ(results[1], results[2]);
    ASSERT_EQ(results[2].size(), 4u);
    EXPECT_EQ(results[2][3].size(), 30000u - 3 * 8192);
}

TEST(DataDriver, AnEmptyStreamSendsAnEmptyBlock) {
    auto instance = makeInstance();
    sendImageTags(*instance, 4, 8, 3, 2);
    ASSERT_EQ(open(*instance), 0);
    ASSERT_EQ(feedStream(*instance, zeltest::zlibCompress({})), 0);
    ASSERT_EQ(instance->blocks.size(), 1u);
    EXPECT_TRUE(instance->blocks[0].empty());
    close(*instance);
}

TEST(DataDriver, AfterTheEndUpToFourBytesAreAccepted) {
    auto instance = makeInstance({.filterId = 12});
    instance->defaultResult = 8;
    sendImageTags(*instance, 50, 8, 1, 1);
    ASSERT_EQ(open(*instance), 8);
    const Bytes first = zeltest::textData(9000, 1), second = zeltest::textData(5000, 2);
    Bytes stream = zeltest::zlibCompress(first);
    const Bytes trailer(stream.end() - 4, stream.end());
    stream.resize(stream.size() - 4);

    EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), 8);
    EXPECT_EQ(joinBlocks(*instance), first);
    EXPECT_EQ(sendData(*instance, trailer.data(), 2), 8);      // the trailer, in pieces
    EXPECT_EQ(sendData(*instance, trailer.data() + 2, 2), 8);
    EXPECT_EQ(sendData(*instance, trailer.data(), 4), 8);
    const uint8_t five[5] = {0x78, 0x9C, 1, 2, 3};
    const size_t forwarded = instance->forwarded.size();
    EXPECT_EQ(sendData(*instance, five, 5), composed(ErrDecode, 12));
    EXPECT_EQ(instance->forwarded.size(), forwarded);

    // A zero-count message starts the next stream; it is forwarded as is.
    EXPECT_EQ(send(*instance, MsgData, 0, 0xDEAD), 8);
    EXPECT_EQ(instance->forwarded.back(), (Call{MsgData, 0, 0xDEAD}));
    const size_t before = instance->blocks.size();
    ASSERT_EQ(feedStream(*instance, zeltest::zlibCompress(second), 100), 0);
    EXPECT_EQ(joinBlocks(*instance, before), second);
    close(*instance);
}

TEST(DataDriver, DataMessagesAreForwardedWithTheirWparam) {
    auto instance = makeInstance();
    instance->defaultResult = 21;
    sendImageTags(*instance, 50, 8, 1, 1);
    ASSERT_EQ(open(*instance), 21);
    const Bytes data = zeltest::textData(3000, 3);
    const Bytes stream = zeltest::zlibCompress(data);
    // Only the low 16 bits of wparam are the count; the rest travels on.
    const uint64_t wparam = 0x1234567800000000ull | stream.size();
    const uint64_t lparam = reinterpret_cast<uintptr_t>(stream.data());
    EXPECT_EQ(send(*instance, MsgData, wparam, lparam), 21);
    EXPECT_EQ(instance->forwarded.back(), (Call{MsgData, wparam, lparam}));
    EXPECT_EQ(joinBlocks(*instance), data);
    close(*instance);
}

TEST(DataDriver, WithoutAnOutputLinkBlocksAreDropped) {
    auto instance = makeInstance({.outputLink = false});
    sendImageTags(*instance, 64, 16, 4, 2);
    ASSERT_EQ(open(*instance), 0);
    const Bytes raster = zeltest::imageData(64, 100, 4, 16, 9);
    Bytes stored = raster;
    zeltest::applyHorizontalDifferencing(stored, 64, 4, 16);
    EXPECT_EQ(feedStream(*instance, zeltest::zlibCompress(stored), 777), 0);
    EXPECT_TRUE(instance->blocks.empty());
    close(*instance);
}

TEST(DataDriver, CorruptDataFailsAndCloseReleasesEverything) {
    auto instance = makeInstance({.filterId = 5});
    const int64_t baseline = HostTestLiveBlocks();
    sendImageTags(*instance, 64, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    // Half of a stream with dynamic codes leaves the decoder holding tables.
    const Bytes stream = zeltest::zlibCompress(zeltest::textData(50000, 4));
    ASSERT_GE(sendData(*instance, stream.data(), stream.size() / 2), 0);
    EXPECT_EQ(close(*instance), 0);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);

    // A broken stream: a block type of 3 after a good header.
    ASSERT_EQ(open(*instance), 0);
    const uint8_t bad[] = {0x78, 0x9C, 0x07, 0x00};
    EXPECT_EQ(sendData(*instance, bad, sizeof bad), composed(ErrDecode, 5));
    EXPECT_EQ(close(*instance), 0);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);

    // Running out of memory inside the decoder is reported as bad data.
    ASSERT_EQ(open(*instance), 0);
    HostTestFailAllocationsFrom(1);
    const int32_t result = sendData(*instance, stream.data(), stream.size());
    HostTestFailAllocationsFrom(0);
    EXPECT_EQ(result, composed(ErrDecode, 5));
    EXPECT_EQ(close(*instance), 0);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);
}

TEST(DataDriver, OpeningAgainMidStreamStartsAfresh) {
    auto instance = makeInstance();
    const int64_t baseline = HostTestLiveBlocks();
    sendImageTags(*instance, 64, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    const Bytes data = zeltest::textData(40000, 8);
    const Bytes stream = zeltest::zlibCompress(data);
    ASSERT_GE(sendData(*instance, stream.data(), stream.size() / 2), 0);
    ASSERT_EQ(open(*instance), 0);
    EXPECT_EQ(HostTestLiveBlocks(), baseline + 2);
    const size_t before = instance->blocks.size();
    ASSERT_EQ(feedStream(*instance, stream, 4096), 0);
    EXPECT_EQ(joinBlocks(*instance, before), data);
    close(*instance);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);
}

TEST(DataDriver, DownstreamFailuresAreReturned) {
    const Bytes data = zeltest::textData(20000, 6);  // blocks 0, 1 full; block 2 final
    const Bytes stream = zeltest::zlibCompress(data);
    // Statuses as the host sees them, instance 40 (0x28): a result in
    // -32768 ... -1 is composed, anything else passes as it is, negative.
    const struct {
        int64_t failAt;
        int32_t status;
        uint32_t expected;
    } cases[] = {
        {2, -7, 0xFFF90028u},        // on the final block
        {2, -1, 0xEE980028u},        // a downstream -1 reads as ErrBitsPerSample
        {2, -32768, 0x80000028u},
        {2, -32769, 0xFFFF7FFFu},    // -32769 unchanged
        {2, -40000, 0xFFFF63C0u},    // -40000 unchanged
        {2, -65536, 0xFFFF0000u},
        {2, -65537, 0xFFFEFFFFu},
        {2, static_cast<int32_t>(0x80010005u), 0x80010005u},  // already composed
        {0, -9, 0xFFF70028u},        // on a full block
        {1, -65536, 0xFFFF0000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.failAt << " status " << c.status);
        auto instance = makeInstance({.filterId = 40});
        sendImageTags(*instance, 64, 8, 1, 1);
        ASSERT_EQ(open(*instance), 0);
        instance->outputFailAt = c.failAt;
        instance->outputFailStatus = c.status;
        const size_t forwarded = instance->forwarded.size();
        EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), static_cast<int32_t>(c.expected));
        EXPECT_EQ(instance->forwarded.size(), forwarded);
        EXPECT_EQ(instance->blocks.size(), static_cast<size_t>(c.failAt + 1));
        const uint8_t five[5] = {};
        if (c.failAt == 2) {
            // The stream has ended all the same and the decoder is ready for the next.
            EXPECT_EQ(sendData(*instance, five, 5), static_cast<int32_t>(0xEDA20028u));
            EXPECT_EQ(send(*instance, MsgData, 0, 0), 0);
            const size_t before = instance->blocks.size();
            ASSERT_EQ(feedStream(*instance, stream, 1000), 0);
            EXPECT_EQ(joinBlocks(*instance, before), data);
        } else {
            // A refused full block fails the stream: nothing more is delivered,
            // whatever comes, until the instance is opened again.
            const size_t blocks = instance->blocks.size();
            EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), static_cast<int32_t>(0xEDA20028u));
            EXPECT_EQ(sendData(*instance, five, 4), static_cast<int32_t>(0xEDA20028u));
            EXPECT_EQ(send(*instance, MsgData, 0, 0), static_cast<int32_t>(0xEDA20028u));
            EXPECT_EQ(feedStream(*instance, stream, 1000), static_cast<int32_t>(0xEDA20028u));
            EXPECT_EQ(instance->blocks.size(), blocks);
            ASSERT_EQ(open(*instance), 0);
            ASSERT_EQ(feedStream(*instance, stream, 1000), 0);
            EXPECT_EQ(joinBlocks(*instance, blocks), data);
        }
        close(*instance);
    }
}

// 16-bit gray in 8-byte chunks, the first block refused once: no block is
// restored or reduced twice, and none is delivered after the failure.
TEST(DataDriver, ARefusedBlockIsNeverDeliveredAgain) {
    Bytes raster(10000);
    for (size_t i = 0; i < raster.size(); i += 2) {
        const uint16_t v = uint16_t(7 * (i / 2 + 1));
        raster[i] = uint8_t(v), raster[i + 1] = uint8_t(v >> 8);
    }
    Bytes stored = raster;
    zeltest::applyHorizontalDifferencing(stored, 5000, 1, 16);
    const Bytes stream = zeltest::zlibCompress(stored);
    auto instance = makeInstance({.filterId = 3});
    sendImageTags(*instance, 5000, 16, 1, 2);
    ASSERT_EQ(open(*instance), 0);
    instance->outputFailAt = 0;
    instance->outputFailStatus = -9;
    std::vector<int32_t> results;
    for (size_t at = 0; at < stream.size(); at += 8) {
        results.push_back(sendData(*instance, stream.data() + at, std::min<size_t>(8, stream.size() - at)));
    }
    const auto failed = std::find(results.begin(), results.end(), static_cast<int32_t>(0xFFF70003u));
    ASSERT_NE(failed, results.end());
    for (auto r = failed + 1; r != results.end(); ++r) EXPECT_EQ(*r, static_cast<int32_t>(0xEDA20003u));
    ASSERT_EQ(instance->blocks.size(), 1u);  // the refused block, restored once
    const Bytes reduced = reduceRaster(raster, 16, 1);
    EXPECT_EQ(instance->blocks[0], Bytes(reduced.begin(), reduced.begin() + 4096));
    close(*instance);
}

// Predictor 2 through whole streams: each stream's bytes as stored and the
// bytes that must come out. Streams may end inside a row; the next stream
// continues it.
TEST(DataDriver, PredictorExamplesEndToEnd) {
    const struct {
        const char* name;
        uint32_t width, bits, samples;
        std::vector<Bytes> stored, expected;
    } cases[] = {
        {"one sample, rows across streams", 3, 8, 1,
         {{10, 1, 1, 20, 1, 1, 30}, {1, 1, 10, 1, 1}},
         {{10, 11, 12, 20, 21, 22, 30}, {31, 32, 10, 11, 12}}},
        {"three samples, continued inside a pixel", 4, 8, 3,
         {{5, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 100, 50, 20, 1, 2, 3, 1}, {1, 1, 2, 2, 2, 9, 9, 9, 1, 1, 1, 1}},
         {{5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 100, 50, 20, 101, 52, 23, 102},
          {53, 24, 104, 55, 26, 9, 9, 9, 10, 10, 10, 11}}},
        {"continued inside the row's last pixel", 3, 8, 3,
         {{5, 5, 5, 1, 1, 1, 1, 1, 1, 100, 50, 20, 1, 2, 3, 1}, {1, 1, 9, 9, 9, 1, 1, 1}},
         {{5, 5, 5, 6, 6, 6, 7, 7, 7, 100, 50, 20, 101, 52, 23, 102}, {53, 24, 9, 9, 9, 10, 10, 10}}},
        {"continued inside the row's first pixel", 3, 8, 3,
         {{5, 5, 5, 1, 1, 1, 1, 1, 1, 100, 50}, {20, 1, 2, 3, 1, 1, 1}},
         {{5, 5, 5, 6, 6, 6, 7, 7, 7, 100, 50}, {20, 101, 52, 23, 102, 53, 24}}},
        // 16 bits leave as their high byte: 255 + 1 = 256 shows as 1.
        {"16 bits continued", 3, 16, 1, {{255, 0}, {1, 0, 1, 0}}, {{0}, {1, 1}}},
        {"8-bit sums wrap", 2, 8, 1, {{250, 10}}, {{250, 4}}},
        {"16-bit sums carry into the high byte", 2, 16, 1, {{255, 0, 1, 0}}, {{0, 1}}},
        {"four samples, the fourth dropped", 2, 8, 4, {{1, 2, 3, 4, 1, 1, 1, 1}}, {{1, 2, 3, 2, 3, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = makeInstance();
        sendImageTags(*instance, c.width, c.bits, c.samples, 2);
        ASSERT_EQ(open(*instance), 0);
        for (size_t s = 0; s < c.stored.size(); ++s) {
            const size_t before = instance->blocks.size();
            ASSERT_EQ(feedStream(*instance, zeltest::zlibCompress(c.stored[s]), 1), 0);
            EXPECT_EQ(joinBlocks(*instance, before), c.expected[s]) << "stream " << s;
        }
        close(*instance);
    }
}

TEST(DataDriver, PredictorTagBetweenStreamsStartsARow) {
    auto instance = makeInstance();
    sendImageTags(*instance, 3, 8, 1, 2);
    ASSERT_EQ(open(*instance), 0);
    ASSERT_EQ(feedStream(*instance, zeltest::zlibCompress({10, 1, 1, 20})), 0);
    sendTag(*instance, ZelTagPredictor, 2);
    ASSERT_EQ(feedStream(*instance, zeltest::zlibCompress({1, 1})), 0);
    ASSERT_EQ(instance->blocks.size(), 2u);
    EXPECT_EQ(instance->blocks[1], (Bytes{1, 2}));
    close(*instance);
}

TEST(DataDriver, PredictorErrorsStopTheData) {
    const struct {
        uint32_t width, bits, samples, predictor;
        int32_t error;  // 0: the data passes
    } cases[] = {
        {4, 12, 1, 2, ErrBitsPerSample},
        {4, 8, 2, 2, ErrSamplesPerPixel},
        {4, 8, 0, 2, ErrSamplesPerPixel},
        {0, 8, 3, 2, ErrDecode},
        {0, 16, 1, 2, ErrDecode},
        {4, 12, 2, 1, 0},
        {0, 8, 3, 1, 0},
    };
    // The error on a full block, and on the final block of a short stream.
    const Bytes data = zeltest::randomData(10000, 3);
    for (const size_t length : {size_t{10000}, size_t{1000}}) {
        const Bytes part(data.begin(), data.begin() + long(length));
        const Bytes stream = zeltest::zlibCompress(part);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << length << " bytes: " << c.width << " " << c.bits << " " << c.samples
                                            << " " << c.predictor);
            auto instance = makeInstance({.filterId = 11});
            sendImageTags(*instance, c.width, c.bits, c.samples, c.predictor);
            ASSERT_EQ(open(*instance), 0);
            const int32_t result = sendData(*instance, stream.data(), stream.size());
            if (c.error != 0) {
                EXPECT_EQ(result, composed(c.error, 11));
                // The stream has failed: later data is refused, nothing is delivered.
                const uint8_t four[4] = {};
                EXPECT_EQ(sendData(*instance, four, 4), composed(ErrDecode, 11));
                EXPECT_EQ(send(*instance, MsgData, 0, 0), composed(ErrDecode, 11));
                EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), composed(ErrDecode, 11));
                EXPECT_TRUE(instance->blocks.empty());
            } else {
                EXPECT_GE(result, 0);
                EXPECT_EQ(joinBlocks(*instance), part);
            }
            close(*instance);
        }
    }
}

// The stream's Adler-32 trailer: a mismatch is reported on the message that
// brings its fourth byte, after the stream's blocks went out; fewer than
// four bytes before the zero-count message are accepted unchecked.
TEST(DataDriver, TheTrailerIsChecked) {
    const Bytes data = zeltest::textData(20000, 21);
    const Bytes good = zeltest::zlibCompress(data);
    Bytes badTrailer = good;
    badTrailer.back() ^= 0x01;
    // A stored stream with one data bit flipped still decodes: only the
    // checksum tells.
    Bytes badData = zeltest::zlibCompress(data, 0);
    badData[5000] ^= 0x10;
    Bytes decodedBad = data;
    decodedBad[5000 - 2 - 5] ^= 0x10;  // behind the zlib header and the stored block's header

    const struct {
        const char* name;
        const Bytes* stream;
        const Bytes* output;
        bool matches;
    } streams[] = {{"intact", &good, &data, true}, {"wrong trailer", &badTrailer, &data, false},
                   {"flipped data bit", &badData, &decodedBad, false}};
    for (const auto& st : streams) {
        // held: trailer bytes sent after the rest, one message each; chunk:
        // the size of the messages before them.
        for (const size_t held : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
            for (const size_t chunk : {size_t{65535}, size_t{1}}) {
                SCOPED_TRACE(testing::Message() << st.name << ", " << held << " held back, chunks of " << chunk);
                auto instance = makeInstance({.filterId = 9});
                sendImageTags(*instance, 100, 8, 1, 1);
                ASSERT_EQ(open(*instance), 0);
                const Bytes& s = *st.stream;
                const size_t body = s.size() - held;
                std::vector<int32_t> results;
                for (size_t at = 0; at < body; at += chunk) {
                    results.push_back(sendData(*instance, s.data() + at, std::min(chunk, body - at)));
                }
                for (size_t at = body; at < s.size(); ++at) results.push_back(sendData(*instance, s.data() + at, 1));
                EXPECT_EQ(joinBlocks(*instance), *st.output);  // delivered before the trailer was read
                for (size_t i = 0; i + 1 < results.size(); ++i) ASSERT_EQ(results[i], 0) << "message " << i;
                EXPECT_EQ(results.back(), st.matches ? 0 : static_cast<int32_t>(0xEDA20009u));
                // Bytes of a fifth message are still refused, and the next stream decodes.
                const uint8_t five[5] = {};
                EXPECT_EQ(sendData(*instance, five, 5), static_cast<int32_t>(0xEDA20009u));
                EXPECT_EQ(send(*instance, MsgData, 0, 0), 0);
                const size_t before = instance->blocks.size();
                ASSERT_EQ(feedStream(*instance, good, 4096), 0);
                EXPECT_EQ(joinBlocks(*instance, before), data);
                close(*instance);
            }
        }
    }
    // A trailer cut short by the zero-count message is not checked.
    for (const Bytes* s : {static_cast<const Bytes*>(&good), static_cast<const Bytes*>(&badTrailer)}) {
        auto instance = makeInstance();
        sendImageTags(*instance, 100, 8, 1, 1);
        ASSERT_EQ(open(*instance), 0);
        EXPECT_EQ(sendData(*instance, s->data(), s->size() - 2), 0);
        EXPECT_EQ(sendData(*instance, s->data() + s->size() - 2, 1), 0);
        EXPECT_EQ(send(*instance, MsgData, 0, 0), 0);
        EXPECT_EQ(feedStream(*instance, good, 65535), 0);
        EXPECT_EQ(joinBlocks(*instance), concatenated(data, data));
        close(*instance);
    }
}

// Streams whose chunk ends exactly where an 8192-byte buffer fills: the
// full buffer goes out with that chunk.
TEST(DataDriver, ABufferFilledByAChunksLastByteGoesOutWithIt) {
    const Bytes data = zeltest::randomData(ZelBlockSize + 100, 4);
    zeltest::BitWriter w;
    // A stored block of exactly one buffer, then a fixed block of the rest.
    w.bits(0, 1), w.bits(0, 2), w.alignToByte();
    w.bits(ZelBlockSize, 16), w.bits(~uint32_t(ZelBlockSize) & 0xFFFFu, 16);
    for (size_t i = 0; i < size_t(ZelBlockSize); ++i) w.byte(data[i]);
    const size_t firstChunk = 2 + w.bytes.size();
    w.bits(1, 1), w.bits(0, 2), w.alignToByte();
    w.bits(100, 16), w.bits(~uint32_t(100) & 0xFFFFu, 16);
    for (size_t i = ZelBlockSize; i < data.size(); ++i) w.byte(data[i]);
    Bytes deflate = w.finish();
    const Bytes raw(deflate.begin(), deflate.end());
    Bytes stream = {0x78, 0x01};
    stream.insert(stream.end(), raw.begin(), raw.end());
    const uint32_t adler = uint32_t(adler32(1, data.data(), uInt(data.size())));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(uint8_t(adler >> shift));

    auto instance = makeInstance();
    sendImageTags(*instance, 100, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    EXPECT_EQ(sendData(*instance, stream.data(), firstChunk), 0);
    ASSERT_EQ(instance->blocks.size(), 1u);
    EXPECT_EQ(instance->blocks[0].size(), size_t(ZelBlockSize));
    EXPECT_EQ(sendData(*instance, stream.data() + firstChunk, stream.size() - firstChunk), 0);
    EXPECT_EQ(joinBlocks(*instance), data);
    close(*instance);
}

// MsgOpen after a stream's end starts the next stream at once.
TEST(DataDriver, OpeningAgainAfterTheEndNeedsNoZeroCount) {
    const Bytes first = zeltest::textData(3000, 1), second = zeltest::textData(4000, 2);
    auto instance = makeInstance();
    sendImageTags(*instance, 100, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    const Bytes a = zeltest::zlibCompress(first), b = zeltest::zlibCompress(second);
    ASSERT_EQ(sendData(*instance, a.data(), a.size()), 0);
    ASSERT_EQ(open(*instance), 0);
    ASSERT_EQ(sendData(*instance, b.data(), b.size()), 0);
    EXPECT_EQ(joinBlocks(*instance), concatenated(first, second));
    close(*instance);
}

// A wrong trailer on a stream whose last block the output link refused: the
// trailer's ErrDecode is what the message returns.
TEST(DataDriver, AWrongTrailerOutranksARefusedLastBlock) {
    const Bytes data = zeltest::textData(20000, 31);
    Bytes stream = zeltest::zlibCompress(data);
    stream.back() ^= 0x01;
    auto instance = makeInstance({.filterId = 5});
    sendImageTags(*instance, 100, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    instance->outputFailAt = 2;  // the third and last block
    instance->outputFailStatus = -3;
    EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), composed(ErrDecode, 5));
    EXPECT_EQ(instance->blocks.size(), 3u);
    close(*instance);
}

// After the decoder has refused a stream (BTYPE 3), bytes that would be a
// valid stored block are refused too and nothing is delivered, whether the
// bad stream came whole or byte by byte.
TEST(DataDriver, NothingDecodesAfterADecoderError) {
    const Bytes bad = {0x78, 0x9C, 0x07, 0x00, 0x00, 0x00, 0x00};  // BFINAL 1, BTYPE 3
    const Bytes stored = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'h', 'e', 'l', 'l', 'o'};
    for (const size_t chunk : {bad.size(), size_t{1}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        auto instance = makeInstance({.filterId = 3});
        sendImageTags(*instance, 100, 8, 1, 1);
        ASSERT_EQ(open(*instance), 0);
        int32_t first = 0;
        for (size_t at = 0; at < bad.size() && first == 0; at += chunk) {
            first = sendData(*instance, bad.data() + at, std::min(chunk, bad.size() - at));
        }
        EXPECT_EQ(first, composed(ErrDecode, 3));
        EXPECT_EQ(sendData(*instance, stored.data(), stored.size()), composed(ErrDecode, 3));
        for (const uint8_t b : stored) EXPECT_EQ(sendData(*instance, &b, 1), composed(ErrDecode, 3));
        EXPECT_TRUE(instance->blocks.empty());
        close(*instance);
    }
}

// MsgOpen after a stream whose trailer was complete and right starts the
// next stream's trailer afresh: its wrong trailer is refused.
TEST(DataDriver, OpenClearsACompleteTrailer) {
    const Bytes data = zeltest::textData(5000, 32);
    const Bytes good = zeltest::zlibCompress(data);
    Bytes bad = good;
    bad.back() ^= 0x01;
    auto instance = makeInstance({.filterId = 4});
    sendImageTags(*instance, 100, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    ASSERT_EQ(sendData(*instance, good.data(), good.size()), 0);
    ASSERT_EQ(open(*instance), 0);
    EXPECT_EQ(sendData(*instance, bad.data(), bad.size()), composed(ErrDecode, 4));
    EXPECT_EQ(joinBlocks(*instance), concatenated(data, data));
    close(*instance);
}

// Whole images stored with horizontal differencing (or none), cut into
// strips of whole rows, one zlib stream per strip, fed in random chunks.
TEST(DataDriver, WholeImagesMatchTheReducedRaster) {
    const struct {
        uint32_t bits, samples, width, height, rowsPerStrip, predictor;
    } cases[] = {
        {8, 1, 1, 300, 16, 2},     {8, 1, 5, 77, 10, 2},      {8, 1, 300, 40, 7, 2},
        {8, 1, 9000, 9, 2, 2},     // rows longer than a block
        {8, 3, 7, 50, 8, 2},       {8, 3, 1000, 20, 3, 2},    {8, 3, 2731, 8, 3, 2},
        {8, 4, 3, 90, 13, 2},      {8, 4, 2048, 6, 2, 2},     {8, 4, 2500, 7, 3, 2},
        {16, 1, 1, 200, 9, 2},     {16, 1, 333, 30, 4, 2},    {16, 1, 4097, 6, 2, 2},
        {16, 3, 5, 60, 11, 2},     {16, 3, 1366, 7, 3, 2},
        {16, 4, 2, 70, 6, 2},      {16, 4, 1024, 6, 4, 2},    {16, 4, 1500, 7, 2, 2},
        {8, 3, 640, 20, 5, 1},     {16, 4, 300, 10, 3, 1},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.samples << " samples, width " << c.width
                                        << ", predictor " << c.predictor);
        std::mt19937 rng(seed);
        const Bytes raster = zeltest::imageData(c.width, c.height, c.samples, c.bits, seed++);
        Bytes stored = raster;
        if (c.predictor == 2) zeltest::applyHorizontalDifferencing(stored, c.width, c.samples, c.bits);

        auto instance = makeInstance({.filterId = static_cast<uint16_t>(seed)});
        const int64_t baseline = HostTestLiveBlocks();
        sendImageTags(*instance, c.width, c.bits, c.samples, c.predictor);
        ASSERT_EQ(open(*instance), 0);
        const size_t rowBytes = size_t{c.width} * c.samples * (c.bits / 8);
        for (uint32_t row = 0; row < c.height; row += c.rowsPerStrip) {
            const uint32_t rows = std::min(c.rowsPerStrip, c.height - row);
            const Bytes strip(stored.begin() + row * rowBytes, stored.begin() + (row + rows) * rowBytes);
            const Bytes original(raster.begin() + row * rowBytes, raster.begin() + (row + rows) * rowBytes);
            const Bytes stream = zeltest::zlibCompress(strip, static_cast<int>(rng() % 10));
            const size_t before = instance->blocks.size();
            ASSERT_EQ(feedStream(*instance, stream, randomChunks(stream.size(), rng)), 0) << "strip at row " << row;
            expectBlocks(*instance, before, reduceRaster(original, c.bits, c.samples),
                         fullBlockSize(c.bits, c.samples));
        }
        EXPECT_EQ(close(*instance), 0);
        EXPECT_EQ(HostTestLiveBlocks(), baseline);
        EXPECT_TRUE(hostBytesIntact(*instance));
    }
}

}  // namespace

namespace {

// Streams that end inside rows, rows longer than a block included: the next
// stream continues the row. Cuts fall on whole units of the reductions
// (samples for 16 bits, pixels for four samples), which the blocks of a
// stream keep in step with the raster.
TEST(DataDriver, StreamsEndingInsideRowsContinueTheRow) {
    const struct {
        uint32_t bits, samples, width, height;
    } cases[] = {
        {8, 1, 9000, 5}, {8, 3, 2900, 4}, {8, 3, 13, 40}, {8, 4, 2100, 4},
        {16, 1, 4100, 4}, {16, 3, 1400, 4}, {16, 4, 1030, 4}, {16, 3, 3, 50},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.samples << " samples, width " << c.width);
        std::mt19937 rng(seed);
        const Bytes raster = zeltest::imageData(c.width, c.height, c.samples, c.bits, seed++);
        Bytes stored = raster;
        zeltest::applyHorizontalDifferencing(stored, c.width, c.samples, c.bits);
        const size_t unit = (c.bits / 8) * (c.samples == 4 ? 4 : 1);

        auto instance = makeInstance();
        sendImageTags(*instance, c.width, c.bits, c.samples, 2);
        ASSERT_EQ(open(*instance), 0);
        for (size_t at = 0; at < stored.size();) {
            const size_t length = std::min(stored.size() - at, unit * (1 + rng() % (20000 / unit)));
            const Bytes stream = zeltest::zlibCompress(Bytes(stored.begin() + at, stored.begin() + at + length));
            const size_t before = instance->blocks.size();
            ASSERT_EQ(feedStream(*instance, stream, randomChunks(stream.size(), rng)), 0) << "stream at " << at;
            expectBlocks(*instance, before,
                         reduceRaster(Bytes(raster.begin() + at, raster.begin() + at + length), c.bits, c.samples),
                         fullBlockSize(c.bits, c.samples));
            at += length;
        }
        close(*instance);
    }
}

}  // namespace
