// The strips of a page through one instance, one of them damaged: cut,
// flipped, running on past the strip without an end, refused downstream,
// closed from the output link, or failing an allocation. Whatever the damage
// and however the host recovers (the zero-count message, or MsgOpen), every
// strip after it decodes exactly, and a stream that did not end is reported
// at the zero-count message that ends it, after every byte it decoded.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "host_testing.h"
#include "test_host.h"

namespace {

using namespace zelhost;
using zeltest::Bytes;

constexpr uint16_t Id = 23;

// A page cut into strips of whole rows, each strip one zlib stream.
struct Page {
    std::string name;
    uint32_t width, bits, samples, predictor;
    std::vector<Bytes> stored;    // each strip's bytes as compressed (differenced with Predictor 2)
    std::vector<Bytes> streams;   // each strip's zlib stream
    std::vector<Bytes> expected;  // what the filter must deliver for it
};

Page makePage(std::string name, uint32_t width, uint32_t height, uint32_t samples, uint32_t bits,
              uint32_t predictor, uint32_t rowsPerStrip, uint32_t seed) {
    Page page{std::move(name), width, bits, samples, predictor, {}, {}, {}};
    const Bytes raster = zeltest::imageData(width, height, samples, bits, seed);
    const size_t rowBytes = size_t(width) * samples * bits / 8;
    for (uint32_t row = 0; row < height; row += rowsPerStrip) {
        const size_t rows = std::min(rowsPerStrip, height - row);
        const auto first = raster.begin() + long(row * rowBytes);
        const Bytes strip(first, first + long(rows * rowBytes));
        Bytes stored = strip;
        if (predictor == 2) zeltest::applyHorizontalDifferencing(stored, width, samples, bits);
        page.streams.push_back(zeltest::zlibCompress(stored, 1 + int(page.streams.size() % 9)));
        page.stored.push_back(stored);
        page.expected.push_back(reduceRaster(strip, bits, samples));
    }
    return page;
}

// A zlib stream of `data` made with sync flushes only: it never has a final
// block, so it does not end, and no trailer follows.
Bytes withoutEnd(const Bytes& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 6), Z_OK);
    Bytes out(deflateBound(&z, uLong(data.size())) + 64);
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

enum class Damage { CutInHeader, Cut, Flip, Long, Refused, ClosedFromOutput, FailedAllocation };
enum class Recovery { ZeroCount, Open };

const char* damageName(Damage d) {
    switch (d) {
        case Damage::CutInHeader: return "cut after one byte";
        case Damage::Cut: return "cut";
        case Damage::Flip: return "a byte flipped";
        case Damage::Long: return "runs on past the strip, no end";
        case Damage::Refused: return "a block refused downstream";
        case Damage::ClosedFromOutput: return "MsgClose from the output link";
        default: return "an allocation fails";
    }
}

std::vector<size_t> chunking(int kind, size_t total, std::mt19937& rng) {
    if (kind == 0) return std::vector<size_t>(total, 1);
    if (kind == 1) return std::vector<size_t>((total + 6) / 7, 7);
    return randomChunks(total, rng);
}

// Sends `bytes` in the chunks given; the statuses of the messages.
std::vector<int32_t> sendChunks(Instance& instance, const Bytes& bytes, const std::vector<size_t>& chunks) {
    std::vector<int32_t> statuses;
    size_t at = 0;
    for (size_t chunk : chunks) {
        const size_t count = std::min(chunk, bytes.size() - at);
        if (count == 0) break;
        statuses.push_back(sendData(instance, bytes.data() + at, count));
        at += count;
    }
    return statuses;
}

struct Outcome {
    int32_t zeroCount = 0;  // what the zero-count message after the damaged strip answered
    bool dataFailed = false;
};

// Feeds strip `k` with its damage, then recovers as a host does: with the
// zero-count message (and MsgOpen when the stream failed or the instance was
// closed), or with MsgOpen alone.
Outcome damagedStrip(Instance& instance, const Page& page, size_t k, Damage damage, Recovery recovery, int chunks,
                     std::mt19937& rng) {
    Bytes bytes = page.streams[k];
    switch (damage) {
        case Damage::CutInHeader: bytes.resize(1); break;
        // The stream's last code ends in the byte before the trailer: any
        // shorter prefix does not end.
        case Damage::Cut: bytes.resize(1 + rng() % (bytes.size() - 5)); break;
        case Damage::Flip: bytes[2 + rng() % (bytes.size() - 6)] ^= uint8_t(1u << (rng() % 8)); break;
        case Damage::Long: {
            Bytes more = page.stored[k];
            const Bytes extra = zeltest::randomData(9000, uint32_t(k));
            more.insert(more.end(), extra.begin(), extra.end());
            bytes = withoutEnd(more);
            break;
        }
        case Damage::Refused:
            instance.outputFailAt = int64_t(instance.blocks.size());
            instance.outputFailStatus = -5;
            break;
        case Damage::ClosedFromOutput: {
            auto armed = std::make_shared<bool>(true);
            instance.onOutput = [armed](Instance& self) {
                if (*armed) {
                    *armed = false;
                    EXPECT_EQ(close(self), 0);
                }
            };
            break;
        }
        case Damage::FailedAllocation: HostTestFailAllocation(1); break;
    }
    Outcome outcome;
    for (int32_t s : sendChunks(instance, bytes, chunking(chunks, bytes.size(), rng))) {
        if (s < 0) outcome.dataFailed = true;
    }
    HostTestFailAllocation(0);
    instance.outputFailAt = -1;
    instance.onOutput = nullptr;
    if (recovery == Recovery::Open) {
        EXPECT_EQ(open(instance), 0);
        return outcome;
    }
    const size_t blocks = instance.blocks.size();
    outcome.zeroCount = send(instance, MsgData, 0, 0);
    // What a cut stream decoded comes with it: full blocks, then at most one
    // shorter one.
    if (instance.blocks.size() > blocks) {
        EXPECT_NE(outcome.zeroCount, 0);
        for (size_t b = blocks; b + 1 < instance.blocks.size(); ++b) {
            EXPECT_EQ(instance.blocks[b].size(), fullBlockSize(page.bits, page.samples));
        }
    }
    if (outcome.dataFailed || damage == Damage::ClosedFromOutput) {
        EXPECT_EQ(open(instance), 0);
    }
    return outcome;
}

// What the zero-count message after the damaged strip may answer, and
// whether a data message of the strip must have failed.
void checkOutcome(const Outcome& o, Damage damage) {
    switch (damage) {
        case Damage::CutInHeader:
        case Damage::Cut:
        case Damage::Long:
            // Taken as good data until the stream is found short.
            EXPECT_FALSE(o.dataFailed);
            EXPECT_EQ(o.zeroCount, composed(ErrDecode, Id));
            break;
        case Damage::Refused:
        case Damage::FailedAllocation:
            EXPECT_TRUE(o.dataFailed);
            EXPECT_EQ(o.zeroCount, composed(ErrDecode, Id));
            break;
        case Damage::ClosedFromOutput: EXPECT_EQ(o.zeroCount, 0); break;
        case Damage::Flip: EXPECT_TRUE(o.zeroCount == 0 || o.zeroCount == composed(ErrDecode, Id)); break;
    }
}

// Every strip of the page through one instance, strip 1 damaged.
void runPage(const Page& page, Damage damage, Recovery recovery, int chunks, std::mt19937& rng) {
    auto instance = makeInstance({.filterId = Id});
    sendImageTags(*instance, page.width, page.bits, page.samples, page.predictor);
    ASSERT_EQ(open(*instance), 0);
    const int64_t live = HostTestLiveBlocks();
    for (size_t k = 0; k < page.streams.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "strip " << k);
        if (k == 1) {
            const Outcome o = damagedStrip(*instance, page, k, damage, recovery, chunks, rng);
            if (recovery == Recovery::ZeroCount) checkOutcome(o, damage);
            continue;
        }
        const size_t before = instance->blocks.size();
        const Bytes& stream = page.streams[k];
        for (int32_t s : sendChunks(*instance, stream, chunking(chunks, stream.size(), rng))) {
            ASSERT_EQ(s, 0);
        }
        ASSERT_EQ(send(*instance, MsgData, 0, 0), 0);
        EXPECT_TRUE(joinBlocks(*instance, before) == page.expected[k])
            << joinBlocks(*instance, before).size() << " bytes, " << page.expected[k].size() << " expected";
    }
    EXPECT_EQ(HostTestLiveBlocks(), live);
    EXPECT_EQ(close(*instance), 0);
}

TEST(StripSequence, DamageStaysInItsStrip) {
    const Page pages[] = {
        // Rows that do not divide a block, so that damage falls inside a row.
        makePage("RGB8, Predictor 2", 97, 160, 3, 8, 2, 40, 1),
        makePage("RGBA16, Predictor 2", 61, 96, 4, 16, 2, 24, 2),
        makePage("gray8, no predictor", 300, 120, 1, 8, 1, 30, 3),
    };
    const Damage damages[] = {Damage::CutInHeader, Damage::Cut,     Damage::Flip,
                              Damage::Long,        Damage::Refused, Damage::ClosedFromOutput,
                              Damage::FailedAllocation};
    std::mt19937 rng(26);
    for (const Page& page : pages) {
        for (const Damage damage : damages) {
            for (const Recovery recovery : {Recovery::ZeroCount, Recovery::Open}) {
                for (int chunks = 0; chunks < 3; ++chunks) {
                    SCOPED_TRACE(testing::Message() << page.name << ", strip 1 " << damageName(damage) << ", "
                                                    << (recovery == Recovery::Open ? "MsgOpen" : "zero count")
                                                    << ", chunks of " << (chunks == 0   ? "1"
                                                                          : chunks == 1 ? "7"
                                                                                        : "random sizes"));
                    runPage(page, damage, recovery, chunks, rng);
                }
            }
        }
    }
}

// A cut stream delivers all it decoded, restored and reduced, answers
// ErrDecode at the zero-count message, and the next stream decodes on the
// same instance with nothing carried over: neither the predictor's place in
// a row nor the checksum.
TEST(StripSequence, ACutStreamIsReportedAndForgotten) {
    const Page page = makePage("RGBA16, Predictor 2", 97, 80, 4, 16, 2, 40, 4);
    auto instance = makeInstance({.filterId = Id});
    sendImageTags(*instance, page.width, page.bits, page.samples, page.predictor);
    ASSERT_EQ(open(*instance), 0);
    // The first strip cut three quarters in: full blocks went out, and the
    // zero count brings the rest of what it decoded.
    const Bytes& whole = page.streams[0];
    ASSERT_EQ(sendData(*instance, whole.data(), whole.size() * 3 / 4), 0);
    const size_t delivered = instance->blocks.size();
    ASSERT_GE(delivered, 1u);
    EXPECT_EQ(send(*instance, MsgData, 0, 0), composed(ErrDecode, Id));
    ASSERT_GT(instance->blocks.size(), delivered);
    const Bytes got = joinBlocks(*instance);
    ASSERT_LT(got.size(), page.expected[0].size());
    // Whole pixels are exact; of a pixel the cut splits, 4 -> 3 keeps what
    // it can.
    const size_t whole3 = got.size() / 3 * 3;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(whole3), page.expected[0].begin()));
    // Nothing more to end: a second zero count is an ordinary one.
    EXPECT_EQ(send(*instance, MsgData, 0, 0), 0);
    // The second strip, with its trailer checked against its own bytes.
    const size_t before = instance->blocks.size();
    ASSERT_EQ(feedStream(*instance, page.streams[1], 100), 0);
    EXPECT_TRUE(joinBlocks(*instance, before) == page.expected[1]);
    EXPECT_EQ(close(*instance), 0);
}

// The output link's refusal of a cut stream's last block is what the zero
// count answers (-1 read as ErrBitsPerSample, as for any block); the next
// stream starts afresh all the same.
TEST(StripSequence, ARefusedLastBlockOfACutStreamIsReported) {
    const Page page = makePage("gray8", 300, 60, 1, 8, 1, 30, 6);
    const struct {
        int32_t link, expected;
    } cases[] = {{-1, composed(ErrBitsPerSample, Id)}, {-5, composed(-5, Id)}, {-40000, -40000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        auto instance = makeInstance({.filterId = Id});
        sendImageTags(*instance, page.width, page.bits, page.samples, page.predictor);
        ASSERT_EQ(open(*instance), 0);
        const Bytes& first = page.streams[0];
        ASSERT_EQ(sendData(*instance, first.data(), first.size() / 2), 0);
        instance->outputFailAt = int64_t(instance->blocks.size());
        instance->outputFailStatus = c.link;
        EXPECT_EQ(send(*instance, MsgData, 0, 0), c.expected);
        instance->outputFailAt = -1;
        const size_t before = instance->blocks.size();
        ASSERT_EQ(feedStream(*instance, page.streams[1], 999), 0);
        EXPECT_TRUE(joinBlocks(*instance, before) == page.expected[1]);
        EXPECT_EQ(close(*instance), 0);
    }
}

// A complete stream that ends inside a row hands the row to the next
// stream, across MsgOpen too; a cut one does not.
TEST(StripSequence, OnlyACompleteStreamContinuesItsRow) {
    const uint32_t width = 50;
    Bytes raster = zeltest::imageData(width, 4, 3, 8, 5);
    Bytes stored = raster;
    zeltest::applyHorizontalDifferencing(stored, width, 3, 8);
    const size_t split = 150 * 3 / 2;  // a row and a half
    const Bytes head(stored.begin(), stored.begin() + long(split));
    const Bytes tail(stored.begin() + long(split), stored.end());
    const Bytes headStream = zeltest::zlibCompress(head), tailStream = zeltest::zlibCompress(tail);
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "MsgOpen between the streams" : "zero count between the streams");
        auto instance = makeInstance({.filterId = Id});
        sendImageTags(*instance, width, 8, 3, 2);
        ASSERT_EQ(open(*instance), 0);
        ASSERT_EQ(feedStream(*instance, headStream, 7), 0);
        if (reopen) {
            ASSERT_EQ(open(*instance), 0);
        }
        ASSERT_EQ(feedStream(*instance, tailStream, 7), 0);
        EXPECT_TRUE(joinBlocks(*instance) == raster);
        EXPECT_EQ(close(*instance), 0);
    }
    // The same first half cut short, then a stream that begins a row.
    const Bytes rowStream = zeltest::zlibCompress(Bytes(stored.begin(), stored.begin() + 150));
    for (const bool reopen : {false, true}) {
        SCOPED_TRACE(reopen ? "recovered with MsgOpen" : "recovered with the zero count");
        auto instance = makeInstance({.filterId = Id});
        sendImageTags(*instance, width, 8, 3, 2);
        ASSERT_EQ(open(*instance), 0);
        ASSERT_EQ(feedStream(*instance, headStream, 7), 0);
        ASSERT_EQ(sendData(*instance, tailStream.data(), tailStream.size() / 2), 0);
        if (reopen) {
            ASSERT_EQ(open(*instance), 0);
        } else {
            EXPECT_EQ(send(*instance, MsgData, 0, 0), composed(ErrDecode, Id));
        }
        const size_t before = instance->blocks.size();
        ASSERT_EQ(feedStream(*instance, rowStream, 7), 0);
        EXPECT_TRUE(joinBlocks(*instance, before) == Bytes(raster.begin(), raster.begin() + 150));
        EXPECT_EQ(close(*instance), 0);
    }
}

}  // namespace
