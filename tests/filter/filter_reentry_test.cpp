// A host that calls ZelMain on an instance from inside one of that
// instance's links: every link (announce during MsgPrepare, tag echo during
// MsgTag Compression, output during a delivery) against every kind of
// message. Nothing may crash or touch freed memory (the ASan build runs
// this too), every byte delivered is the stream's, and nothing is left
// allocated after the final close.
//
// The rules: from the announce and tag-echo links every message is handled
// as from the host's top level. From the output link a MsgClose is deferred
// until the delivery returns (then nothing more is delivered, everything is
// released, and the outer MsgData returns the link's status), MsgOpen and
// MsgData (a zero count too) are refused with ErrDecode and change nothing,
// and every other message is handled as usual.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_testing.h"
#include "test_host.h"

using namespace zelhost;
using zeltest::Bytes;

namespace {

enum class Link { Announce, Echo, Output };
enum class Message { Tag, Prepare, Close, Open, Data, DataZero, QuerySize, Unknown };

const char* linkName(Link l) {
    switch (l) {
        case Link::Announce: return "announce";
        case Link::Echo: return "tag echo";
        case Link::Output: return "output";
    }
    return "?";
}

const char* messageName(Message m) {
    switch (m) {
        case Message::Tag: return "MsgTag";
        case Message::Prepare: return "MsgPrepare";
        case Message::Close: return "MsgClose";
        case Message::Open: return "MsgOpen";
        case Message::Data: return "MsgData";
        case Message::DataZero: return "MsgData count 0";
        case Message::QuerySize: return "MsgQueryPrivateSize";
        case Message::Unknown: return "unknown message";
    }
    return "?";
}

// The host's side of one stream: the next chunk to send. A chunk the filter
// refuses is not taken as sent, as a host would send it again.
struct Feeder {
    Bytes stream;
    size_t at = 0;
    size_t chunk = 4096;
    bool done() const { return at >= stream.size(); }
    int32_t sendNext(Instance& instance) {
        const size_t count = std::min(chunk, stream.size() - at);
        const int32_t r = sendData(instance, stream.data() + at, count);
        if (r >= 0) at += count;
        return r;
    }
};

int32_t sendMessage(Instance& instance, Message m, Feeder& feeder) {
    switch (m) {
        case Message::Tag: return sendTag(instance, ZelTagCompression, 8);
        case Message::Prepare: return send(instance, MsgPrepare);
        case Message::Close: return close(instance);
        case Message::Open: return open(instance);
        case Message::Data: return feeder.sendNext(instance);
        case Message::DataZero: return send(instance, MsgData, 0, 0);
        case Message::QuerySize: return send(instance, MsgQueryPrivateSize);
        case Message::Unknown: return send(instance, 0x7777);
    }
    return 0;
}

// What the nested call answers, and whether it closed the instance.
struct Expected {
    int32_t nested;
    bool closes;
};

Expected expectedFor(Link link, Message m, uint16_t id) {
    const int32_t refused = composed(ErrDecode, id);
    switch (m) {
        case Message::Close: return {0, true};
        case Message::Open: return {link == Link::Output ? refused : 0, false};
        case Message::Data:
        case Message::DataZero: return {link == Link::Output ? refused : 0, false};
        case Message::QuerySize: return {ZelPrivateSize, false};
        default: return {0, false};
    }
}

// A stream, and the chunks the host sends it in.
struct ReentryStream {
    std::string name;
    Bytes data;
    Bytes stream;
    size_t chunk;
};

std::vector<ReentryStream> reentryStreams() {
    std::vector<ReentryStream> v;
    // Several blocks, and one block only (its delivery is the stream's end).
    for (const size_t size : {30000u, 3000u}) {
        const Bytes data = zeltest::textData(size, uint32_t(size));
        v.push_back({std::to_string(size) + " bytes", data, zeltest::zlibCompress(data), 4096});
    }
    // A stored block of exactly one buffer, then a last one: the first chunk
    // ends with the block, so the full buffer goes out as the chunk runs
    // out (the decoder wants input, not output space).
    const Bytes data = zeltest::randomData(8192 + 3000, 30);
    zeltest::BitWriter w;
    for (const bool last : {false, true}) {
        const size_t from = last ? 8192 : 0, to = last ? data.size() : 8192;
        w.bits(last ? 1 : 0, 1);
        w.bits(0, 2);
        w.alignToByte();
        w.bits(uint32_t(to - from), 16);
        w.bits(~uint32_t(to - from) & 0xFFFFu, 16);
        for (size_t i = from; i < to; ++i) w.byte(data[i]);
    }
    v.push_back({"a full buffer at a chunk's end", data, zeltest::zlibWrap(w.finish()), 2 + 5 + 8192});
    return v;
}

TEST(Reentry, EveryLinkAgainstEveryMessage) {
    const Link links[] = {Link::Announce, Link::Echo, Link::Output};
    const Message messages[] = {Message::Tag,  Message::Prepare,  Message::Close,     Message::Open,
                                Message::Data, Message::DataZero, Message::QuerySize, Message::Unknown};
    for (const ReentryStream& s : reentryStreams()) {
        const Bytes& data = s.data;
        const Bytes& stream = s.stream;
        for (const Link link : links) {
            for (const Message m : messages) {
                SCOPED_TRACE(std::string(messageName(m)) + " from the " + linkName(link) + " link, " + s.name);
                const int64_t live = HostTestLiveBlocks();
                auto instance = makeInstance();
                const uint16_t id = instance->record->filterId;
                sendImageTags(*instance, 100, 8, 1, 1);
                ASSERT_EQ(open(*instance), 0);
                Feeder feeder{stream, 0, s.chunk};

                bool fired = false;
                int32_t nested = 0;
                size_t blocksAtCall = 0;
                auto reenter = [&](Instance& self) {
                    if (fired) return;  // once: a nested MsgPrepare or MsgTag calls the link again
                    fired = true;
                    blocksAtCall = self.blocks.size();
                    nested = sendMessage(self, m, feeder);
                };
                int32_t outer = 0;
                switch (link) {
                    case Link::Announce:
                        instance->onAnnounce = reenter;
                        outer = send(*instance, MsgPrepare);
                        break;
                    case Link::Echo:
                        instance->onEcho = reenter;
                        outer = sendTag(*instance, ZelTagCompression, 8);
                        break;
                    case Link::Output:
                        instance->onOutput = reenter;
                        outer = feeder.sendNext(*instance);
                        break;
                }
                ASSERT_TRUE(fired);
                const Expected e = expectedFor(link, m, id);
                EXPECT_EQ(nested, e.nested);
                EXPECT_EQ(outer, 0);
                instance->onAnnounce = instance->onEcho = instance->onOutput = nullptr;

                if (e.closes) {
                    // Closed: released at once (deferred from the output link
                    // only until the delivery returned), no block after the
                    // one in delivery, and no more data taken.
                    EXPECT_EQ(HostTestLiveBlocks(), live);
                    EXPECT_EQ(instance->blocks.size(), link == Link::Output ? blocksAtCall : 0u);
                    if (!feeder.done()) {
                        EXPECT_EQ(feeder.sendNext(*instance), composed(ErrDecode, id));
                    }
                    EXPECT_EQ(joinBlocks(*instance), Bytes(data.begin(), data.begin() + joinBlocks(*instance).size()));
                } else {
                    // The stream goes on as if the nested call had come from
                    // the top level, and every byte of it arrives once.
                    while (!feeder.done()) ASSERT_GE(feeder.sendNext(*instance), 0);
                    EXPECT_EQ(joinBlocks(*instance), data);
                }
                EXPECT_TRUE(hostBytesIntact(*instance));
                EXPECT_EQ(close(*instance), 0);
                EXPECT_EQ(HostTestLiveBlocks(), live);
            }
        }
    }
}

// A close from the output link when the link also fails the block: the
// failure is what the outer MsgData returns, and the instance is released.
TEST(Reentry, CloseFromAFailingOutputLinkReturnsItsStatus) {
    const Bytes data = zeltest::textData(30000, 4);
    const Bytes stream = zeltest::zlibCompress(data);
    const int64_t live = HostTestLiveBlocks();
    auto instance = makeInstance();
    sendImageTags(*instance, 100, 8, 1, 1);
    ASSERT_EQ(open(*instance), 0);
    instance->outputFailAt = 0;
    instance->outputFailStatus = -3;
    instance->onOutput = [](Instance& self) { EXPECT_EQ(close(self), 0); };
    EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), composed(-3, instance->record->filterId));
    EXPECT_EQ(instance->blocks.size(), 1u);
    EXPECT_EQ(HostTestLiveBlocks(), live);
    // Open again from the top level: a normal instance.
    instance->onOutput = nullptr;
    instance->outputFailAt = -1;
    instance->blocks.clear();
    ASSERT_EQ(open(*instance), 0);
    EXPECT_EQ(feedStream(*instance, stream), 0);
    EXPECT_EQ(joinBlocks(*instance), data);
    close(*instance);
    EXPECT_EQ(HostTestLiveBlocks(), live);
}

}  // namespace
