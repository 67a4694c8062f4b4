// The filter shell through ZelMain: every message, the intercepted tags, the
// announcements, open and close, the module handle and its strings, error
// composition.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter_record.h"
#include "host_testing.h"
#include "library_loader.h"
#include "test_host.h"

using namespace zelhost;

namespace {

// An empty list fails the test without stopping it, because EXPECT carries on. The ternary then
// returns a zero Call, since back() on an empty vector is undefined behaviour.
Call lastForwarded(const Instance& instance) {
    EXPECT_FALSE(instance.forwarded.empty());
    return instance.forwarded.empty() ? Call{0, 0, 0} : instance.forwarded.back();
}

// The host's list must stay empty after both calls, so the filter answers 96 by itself. The second
// call puts 0xABCD in the upper half, which must not turn the query into some other message.
TEST(FilterShell, QueryPrivateSizeIsAnsweredWithoutTheHost) {
    auto instance = makeInstance();
    EXPECT_EQ(send(*instance, MsgQueryPrivateSize), 96);
    EXPECT_EQ(send(*instance, 0xABCD0000u | MsgQueryPrivateSize), 96);  // only the low 16 bits count
    EXPECT_TRUE(instance->forwarded.empty());
}

// The second column is what the host must see. The last row sends 0x00050000 | 1539 and expects
// plain 1539, so the upper half is dropped before forwarding as well as ignored when the message
// is chosen. The 4321 shows that the host's result comes back unaltered.
TEST(FilterShell, OtherMessagesAreForwardedUnchanged) {
    auto instance = makeInstance();
    instance->defaultResult = 4321;
    const struct {
        uint32_t message;
        uint32_t forwarded;
    } cases[] = {{0, 0}, {1, 1}, {MsgDeclareTag, MsgDeclareTag}, {MsgTag | MsgRewrittenFlag, MsgTag | MsgRewrittenFlag},
                 {1539, 1539}, {0xFFFF, 0xFFFF}, {0x00050000u | 1539, 1539}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Both parameters use their full 64 bits and differ in each byte, so a truncation to 32
        // bits or a swap of the two would show.
        const uint64_t w = 0x1122334455667788ull, l = 0x8877665544332211ull;
        EXPECT_EQ(send(*instance, c.message, w, l), 4321);
        EXPECT_EQ(lastForwarded(*instance), (Call{c.forwarded, w, l}));
    }
    // One entry for each row: no message is forwarded twice or swallowed.
    EXPECT_EQ(instance->forwarded.size(), std::size(cases));
    EXPECT_TRUE(instance->announced.empty() && instance->echoed.empty() && instance->blocks.empty());
    EXPECT_TRUE(hostBytesIntact(*instance));
}

// Recording and rewriting look at different widths. The field takes the low 32 bits of the value,
// while the rewrite to 8 or 3 needs the whole 64-bit value to match. So 16 is stored as 16 and
// forwarded as 8, but high | 16 is stored as 16 and forwarded as it came. The field keeps what the
// host sent, not the rewritten value.
TEST(FilterShell, InterceptedTagsAreRecordedAndRewritten) {
    const uint64_t high = 0x0000000100000000ull;  // bits above the stored 32
    const struct {
        uint32_t tag;
        uint64_t value;
        uint64_t forwarded;
        int32_t FilterPrivate::*field;  // null: nothing recorded
        int32_t stored;
    } cases[] = {
        {ZelTagImageWidth, 640, 640, &FilterPrivate::imageWidth, 640},
        {ZelTagImageWidth, high | 640, high | 640, &FilterPrivate::imageWidth, 640},
        {ZelTagBitsPerSample, 16, 8, &FilterPrivate::bitsPerSample, 16},
        {ZelTagBitsPerSample, 8, 8, &FilterPrivate::bitsPerSample, 8},
        {ZelTagBitsPerSample, 12, 12, &FilterPrivate::bitsPerSample, 12},
        {ZelTagBitsPerSample, high | 16, high | 16, &FilterPrivate::bitsPerSample, 16},
        {ZelTagSamplesPerPixel, 4, 3, &FilterPrivate::samplesPerPixel, 4},
        {ZelTagSamplesPerPixel, 3, 3, &FilterPrivate::samplesPerPixel, 3},
        {ZelTagSamplesPerPixel, 1, 1, &FilterPrivate::samplesPerPixel, 1},
        {ZelTagSamplesPerPixel, high | 4, high | 4, &FilterPrivate::samplesPerPixel, 4},
        {ZelTagPredictor, 2, 2, &FilterPrivate::predictor, 2},
        {ZelTagPredictor, 1, 1, &FilterPrivate::predictor, 1},
        {273, 4, 4, nullptr, 0},   // StripOffsets passes untouched
        {257, 16, 16, nullptr, 0}, // ImageLength too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " value " << c.value);
        // A new instance for each row, so a field stored by an earlier row can't satisfy this one.
        auto instance = makeInstance();
        instance->defaultResult = 55;
        const uint64_t wparam = 0xBEEF000000000000ull | c.tag;  // the tag is the low 16 bits
        EXPECT_EQ(send(*instance, MsgTag, wparam, c.value), 55);
        EXPECT_EQ(lastForwarded(*instance), (Call{MsgTag, wparam, c.forwarded}));
        if (c.field != nullptr) {
            EXPECT_EQ(privateArea(*instance)->*(c.field), c.stored);
        }
        EXPECT_TRUE(instance->echoed.empty());
        EXPECT_TRUE(hostBytesIntact(*instance));
    }
}

// The echo link gets the message as it was sent, with value 8. The host then gets it with
// MsgRewrittenFlag set and value 1. Without an echo link the forwarding is the same, and in both
// cases the result is the host's 9, not the link's -77.
TEST(FilterShell, CompressionIsEchoedThenRewrittenAsNone) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo);
        auto instance = makeInstance({.echoLink = echo});
        instance->defaultResult = 9;
        instance->echoResult = -77;  // ignored
        const uint64_t wparam = 0x00FF0000ull | ZelTagCompression;
        EXPECT_EQ(send(*instance, MsgTag, wparam, 8), 9);
        if (echo) {
            ASSERT_EQ(instance->echoed.size(), 1u);
            EXPECT_EQ(instance->echoed[0], (Call{MsgTag, wparam, 8}));
        } else {
            EXPECT_TRUE(instance->echoed.empty());
        }
        // Exactly one entry: the rewritten message replaces the original and doesn't follow it.
        ASSERT_EQ(instance->forwarded.size(), 1u);
        EXPECT_EQ(instance->forwarded[0], (Call{MsgTag | MsgRewrittenFlag, wparam, 1}));
    }
}

// The carry is filled with nonzero values first, so the zeros checked afterwards can only come
// from the tag. The same message must still record the predictor.
TEST(FilterShell, PredictorTagClearsTheCarry) {
    auto instance = makeInstance();
    FilterPrivate* priv = privateArea(*instance);
    priv->carry.rowOffset = 5;
    priv->carry.pixelOffset = 2;
    for (uint16_t& s : priv->carry.lastPixel) s = 0x1234;
    sendTag(*instance, ZelTagPredictor, 2);
    EXPECT_EQ(priv->carry.rowOffset, 0);
    EXPECT_EQ(priv->carry.pixelOffset, 0);
    for (uint16_t s : priv->carry.lastPixel) EXPECT_EQ(s, 0);
    EXPECT_EQ(priv->predictor, 2);
}

// With no record there is no private area to store a value in, yet 16 still becomes 8 and 4 still
// becomes 3 on the way to the host.
TEST(FilterShell, NullRecordTagsAreRewrittenAndForwarded) {
    auto instance = makeInstance();  // installs the hook
    // This list belongs to no instance, so it is emptied here to make the count of three below
    // hold whatever ran before.
    nullRecordForwarded().clear();
    EXPECT_EQ(filterEntry()(nullptr, MsgTag, ZelTagBitsPerSample, 16), 0);
    EXPECT_EQ(filterEntry()(nullptr, MsgTag, ZelTagSamplesPerPixel, 4), 0);
    EXPECT_EQ(filterEntry()(nullptr, MsgTag, ZelTagPredictor, 2), 0);
    ASSERT_EQ(nullRecordForwarded().size(), 3u);
    EXPECT_EQ(nullRecordForwarded()[0], (Call{MsgTag, ZelTagBitsPerSample, 8}));
    EXPECT_EQ(nullRecordForwarded()[1], (Call{MsgTag, ZelTagSamplesPerPixel, 3}));
    EXPECT_EQ(nullRecordForwarded()[2], (Call{MsgTag, ZelTagPredictor, 2}));
}

// Two announcements go out, and the vector comparison fixes their order: MsgDeclareTag first, then
// Compression with value 1. MsgPrepare itself follows to the host with its own parameters 5 and 6,
// and the host's 31 is returned even though the link answers -123.
TEST(FilterShell, PrepareAnnouncesUncompressedOutputThenForwards) {
    for (bool user : {true, false}) {
        SCOPED_TRACE(user);
        auto instance = makeInstance({.announceUser = user});
        nullUserAnnounced().clear();
        instance->announceResult = -123;  // ignored
        instance->defaultResult = 31;
        EXPECT_EQ(send(*instance, MsgPrepare, 5, 6), 31);
        const std::vector<Call> expected = {{MsgDeclareTag, 1, 262403}, {MsgTag, ZelTagCompression, 1}};
        // announceLink is called whether or not its user data is set.
        EXPECT_EQ(user ? instance->announced : nullUserAnnounced(), expected);
        ASSERT_EQ(instance->forwarded.size(), 1u);
        EXPECT_EQ(instance->forwarded[0], (Call{MsgPrepare, 5, 6}));
    }
}

TEST(FilterShell, OpenAndCloseOwnTheBufferAndDecoder) {
    auto instance = makeInstance();
    instance->defaultResult = 3;
    // Taken after makeInstance, so the counts below cover only what open and close allocate and
    // release.
    const int64_t baseline = HostTestLiveBlocks();

    // Closing a never-opened instance frees nothing and forwards.
    EXPECT_EQ(close(*instance), 3);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);

    sendImageTags(*instance, 10, 8, 3, 2);
    EXPECT_EQ(open(*instance), 3);
    EXPECT_EQ(HostTestLiveBlocks(), baseline + 2);  // the output buffer and the decoder
    FilterPrivate* priv = privateArea(*instance);
    EXPECT_NE(priv->outBuffer, nullptr);
    EXPECT_NE(priv->decoder, nullptr);
    // Start and end both at the buffer's beginning mean that no output is waiting yet.
    EXPECT_EQ(priv->outStart, priv->outBuffer);
    EXPECT_EQ(priv->outEnd, priv->outBuffer);
    EXPECT_EQ(priv->outCapacity, 8192);
    EXPECT_EQ(priv->imageWidth, 10);  // open leaves the tags alone
    EXPECT_EQ(priv->predictor, 2);

    // Opening again gives back the first buffer and decoder.
    EXPECT_EQ(open(*instance), 3);
    // Still two blocks, not four: a reopen that merely overwrote the pointers would leak the first
    // pair.
    EXPECT_EQ(HostTestLiveBlocks(), baseline + 2);

    EXPECT_EQ(close(*instance), 3);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);
    // The pointers are cleared as well as freed, so the repeated close below has nothing left to
    // free twice.
    EXPECT_EQ(priv->outBuffer, nullptr);
    EXPECT_EQ(priv->decoder, nullptr);
    EXPECT_EQ(close(*instance), 3);  // a second close does nothing more
    EXPECT_EQ(HostTestLiveBlocks(), baseline);

    // One entry for each open and close call above, in call order, including the closes that had
    // nothing to release.
    const std::vector<Call> opens = {{MsgClose, 0, 0}, {MsgOpen, 0, 0}, {MsgOpen, 0, 0}, {MsgClose, 0, 0}, {MsgClose, 0, 0}};
    std::vector<Call> seen;
    for (const Call& c : instance->forwarded) {
        // sendImageTags also reaches the host, so its tag messages, plain or rewritten, are left
        // out of the comparison.
        if (c.message != MsgTag && c.message != (MsgTag | MsgRewrittenFlag)) seen.push_back(c);
    }
    EXPECT_EQ(seen, opens);
    EXPECT_TRUE(hostBytesIntact(*instance));
}

// The number picks which allocation of the open fails. With 2, the output buffer already exists
// when the decoder fails, so open has to release it again to get back to the baseline.
TEST(FilterShell, OpenWithoutMemoryFailsComposedAndLeavesNothing) {
    for (int64_t failing : {1, 2}) {  // the output buffer, then the decoder
        SCOPED_TRACE(failing);
        auto instance = makeInstance({.filterId = 0x2A});
        const int64_t baseline = HostTestLiveBlocks();
        HostTestFailAllocation(failing);
        EXPECT_EQ(open(*instance), composed(ErrNoMemory, 0x2A));
        // Switches the failure off, so that the later open in this same round can succeed.
        HostTestFailAllocation(0);
        EXPECT_EQ(HostTestLiveBlocks(), baseline);
        // The host never hears of an open that failed.
        EXPECT_TRUE(instance->forwarded.empty());
        EXPECT_EQ(privateArea(*instance)->outBuffer, nullptr);
        EXPECT_EQ(privateArea(*instance)->decoder, nullptr);
        // Data on the failed instance is refused, and a later open works.
        const uint8_t bytes[] = {0x78, 0x9C};
        EXPECT_EQ(sendData(*instance, bytes, 2), composed(ErrDecode, 0x2A));
        EXPECT_EQ(open(*instance), 0);
        EXPECT_EQ(close(*instance), 0);
        EXPECT_EQ(HostTestLiveBlocks(), baseline);
    }
}

// The instance already holds a buffer and a decoder when the second open fails. The count must
// fall back to the baseline, so the old pair is gone along with the new buffer, and the instance
// ends up closed rather than in its former state.
TEST(FilterShell, OpenOnAnOpenInstanceFailingKeepsNothing) {
    auto instance = makeInstance();
    const int64_t baseline = HostTestLiveBlocks();
    ASSERT_EQ(open(*instance), 0);
    HostTestFailAllocation(2);
    EXPECT_EQ(open(*instance), composed(ErrNoMemory, 7));
    HostTestFailAllocation(0);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);
    // A close after the failed reopen still succeeds and finds nothing to release.
    EXPECT_EQ(close(*instance), 0);
    EXPECT_EQ(HostTestLiveBlocks(), baseline);
}

// The status fills the upper 16 bits and the filter id the lower 16. Id 18 is 0x0012, which gives
// 0xEDA20012. Id 0xFFFF checks that a full lower half doesn't spill into the status.
TEST(FilterShell, ErrorsAreComposedWithTheFilterId) {
    // 0x789D is 30877, which is 31 * 996 + 1, so the header check fails by one.
    const uint8_t badHeader[] = {0x78, 0x9D, 0x00};  // CMF*256+FLG not a multiple of 31
    const struct {
        uint16_t id;
        uint32_t expected;  // ErrDecode (-4702, 0xEDA2) in the upper half
    } cases[] = {{0, 0xEDA20000u}, {18, 0xEDA20012u}, {0xFFFF, 0xEDA2FFFFu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto instance = makeInstance({.filterId = c.id});
        ASSERT_EQ(open(*instance), 0);
        // Counted after open, which is itself forwarded, so only the failing data message is
        // measured.
        const size_t forwarded = instance->forwarded.size();
        EXPECT_EQ(sendData(*instance, badHeader, sizeof badHeader), static_cast<int32_t>(c.expected));
        EXPECT_EQ(instance->forwarded.size(), forwarded);  // an error is not forwarded
        close(*instance);
    }
}

// Covers both closed states: never opened, and opened then closed. The stream is a valid one, so
// the refusal comes from the instance's state and not from the bytes.
TEST(FilterShell, DataWithoutAnOpenInstanceIsRefused) {
    auto instance = makeInstance({.filterId = 3});
    const int64_t baseline = HostTestLiveBlocks();
    const zeltest::Bytes stream = zeltest::zlibCompress(zeltest::Bytes(100, 1));
    EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), composed(ErrDecode, 3));
    ASSERT_EQ(open(*instance), 0);
    ASSERT_EQ(close(*instance), 0);
    EXPECT_EQ(sendData(*instance, stream.data(), stream.size()), composed(ErrDecode, 3));
    EXPECT_TRUE(instance->blocks.empty());
    EXPECT_EQ(HostTestLiveBlocks(), baseline);
}

TEST(FilterShell, ModuleHandleIsTheLibraryAndCarriesTheStrings) {
    auto first = makeInstance();
    auto second = makeInstance({.filterId = 99});
    // The two handles start out different, 1 and null, so they can compare equal below only if the
    // filter wrote through the pointer passed in the last parameter.
    void* handleA = reinterpret_cast<void*>(uintptr_t{1});
    void* handleB = nullptr;
    EXPECT_EQ(send(*first, MsgGetModule, 0, reinterpret_cast<uintptr_t>(&handleA)), 0);
    EXPECT_EQ(send(*second, 0x70000u | MsgGetModule, 0, reinterpret_cast<uintptr_t>(&handleB)), 0);
    EXPECT_TRUE(first->forwarded.empty() && second->forwarded.empty());
    ASSERT_NE(handleA, nullptr);
    EXPECT_EQ(handleA, handleB);

    // The handle is the loader's handle of this library.
    void* loaded = libraryLoaded(ZEL_FILTER_PATH);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(handleA, loaded);
    // handleA is still used after this, so the library has to stay loaded past this close.
    libraryClose(loaded);
    EXPECT_EQ(librarySymbol(handleA, "ZelMain"), reinterpret_cast<void*>(filterEntry()));

    // String 128 carries the version of zelflate.h, which is the CMake
    // project's (and so the packages') too.
    char text[256];
    const std::string numbers = std::to_string(ZEL_VERSION_MAJOR) + "." + std::to_string(ZEL_VERSION_MINOR) + "." +
                                std::to_string(ZEL_VERSION_PATCH);
    EXPECT_EQ(numbers, ZEL_PROJECT_VERSION);
    const std::string version = "zelflate Version " + numbers;
    EXPECT_EQ(HostLoadString(handleA, ZelStringVersion, text, sizeof text), static_cast<int32_t>(version.size()));
    EXPECT_EQ(std::string(text), version);

    const int32_t described = HostLoadString(handleA, ZelStringDescription, text, sizeof text);
    EXPECT_GT(described, 1);
    EXPECT_EQ(text[0], '|');
    // The returned length is that of the whole string even when the copy is cut, so a match with
    // strlen shows that the text fitted in the buffer.
    EXPECT_EQ(std::strlen(text), static_cast<size_t>(described));

    const int32_t legal = HostLoadString(handleA, ZelStringLegal, text, sizeof text);
    EXPECT_GT(legal, 0);
    EXPECT_NE(std::string(text).find("Copyright"), std::string::npos);

    // An id with no string and a null module both give a negative result, which callers can tell
    // from a length.
    EXPECT_LT(HostLoadString(handleA, 131, text, sizeof text), 0);
    EXPECT_LT(HostLoadString(nullptr, ZelStringVersion, text, sizeof text), 0);

    // A short buffer gets the string cut, NUL-terminated; the length is the whole one.
    char small[9];
    // Nine bytes hold the eight characters of "zelflate" and the NUL, while the result still
    // counts the full version text.
    EXPECT_EQ(HostLoadString(handleA, ZelStringVersion, small, sizeof small), static_cast<int32_t>(version.size()));
    EXPECT_EQ(std::string(small), "zelflate");
}

}  // namespace
