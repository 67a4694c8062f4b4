// Bad input reaches the host as a clear status. Two tables:
//
//  - every decoder error, on a stream built for it: the decoder's own result
//    (stepping it directly) and what the host gets through ZelMain, which is
//    always the composed ErrDecode;
//  - hostile message sequences (truncated and corrupt streams, streams that
//    never end, gigantic and zero tag values, garbage, messages out of order,
//    failing links and allocations, odd message codes, null records), with the
//    status that every message of a sequence gives.
//
// After every sequence the instance is closed, nothing is left allocated and
// the host's bytes of the record are untouched. With ZEL_HOSTILE_TABLE=1 in
// the environment both tables are printed as Markdown.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "deflate_fields.h"
#include "host_testing.h"
#include "inflate_codes.h"
#include "inflate_state.h"
#include "test_host.h"

using namespace zelhost;
using namespace zelfields;
using zeltest::Bytes;

namespace {

// Composed statuses carry this id, so an expectation built with it also proves that the error came
// through the instance under test. Steps with a null record expect 0 in its place.
constexpr uint16_t Id = 41;

// The variable only has to be present: a value of 0 or an empty one turns printing on as well.
bool printing() { return std::getenv("ZEL_HOSTILE_TABLE") != nullptr; }

// ---------------------------------------------------------------------------
// Streams.

Bytes wrap(BitWriter w) { return zeltest::zlibWrap(w.finish()); }

// The two header bytes go in front of `rest` unchecked. To swap the header of a complete stream,
// pass it from its third byte on, as the callers do with `S.begin() + 2`.
Bytes withHeader(uint8_t cmf, uint8_t flg, const Bytes& rest) {
    Bytes b(rest.size() + 2);
    b[0] = cmf;
    b[1] = flg;
    std::copy(rest.begin(), rest.end(), b.begin() + 2);
    return b;
}

// A count past the end gives all the bytes, so a caller may ask for more than there is.
Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(std::min(n, b.size()))); }

// The first argument is taken by value and grown, so the caller's own buffer keeps its contents.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes garbage(size_t n, uint32_t seed) { return zeltest::randomData(n, seed); }

// A fixed block: literal 'q' then `rest` written by the caller.
template <typename F>
Bytes fixedBlock(F rest) {
    // The block is marked final, and no end-of-block symbol is written unless `rest` adds one. The
    // leading literal gives the stream exactly one byte of history: a match at distance 1 would be
    // valid here, one at distance 2 reaches before the start.
    BitWriter w;
    blockHeader(w, true, 1);
    fixedLiteral(w, 'q');
    rest(w);
    return wrap(w);
}

// A dynamic block with these codes, then `rest` written with them.
template <typename F>
Bytes dynamicBlock(const std::vector<int>& lit, const std::vector<int>& dist, F rest) {
    // The header and the symbols are built from the same two length vectors, so what `rest` writes
    // agrees with the codes the header declares. A test gets its error either from lengths that
    // are bad in themselves or from bits `rest` writes outside the codes.
    BitWriter w;
    dynamicCodes(w, true, lit, dist);
    rest(w, Code(lit), Code(dist));
    return wrap(w);
}

// Literal/length lengths: 0..255 of 9 bits, 256 and 257 of 2 bits (complete).
std::vector<int> literalsAndOneLength() {
    // The sum shows the code is complete: 256 codes of 9 bits take 256/512, one half, and two
    // codes of 2 bits take the other half. Symbol 256 ends the block and 257 is a match of length
    // 3, so a match can be written without extra length bits.
    std::vector<int> lit(258, 9);
    lit[256] = 2;
    lit[257] = 2;
    return lit;
}

// The image most sequences decode: 8-bit gray, 200 x 100.
struct Gray {
    // The raster is 200 x 100 = 20000 bytes. It must stay declared before the stream, since
    // members are initialised in the order of declaration and the stream compresses the raster.
    static constexpr uint32_t width = 200, height = 100;
    Bytes raster = zeltest::imageData(width, height, 1, 8, 5);
    Bytes stream = zeltest::zlibCompress(raster, 6);
};
const Gray& gray() {
    // Built at the first call and kept until the program ends, so references to its raster and
    // stream stay valid for every sequence.
    static const Gray g;
    return g;
}

// ---------------------------------------------------------------------------
// Every decoder error.

struct DecoderCase {
    // The name goes into the printed table and the number is what the test compares, so the two
    // have to be changed together.
    const char* error;    // the decoder's result, by name
    int32_t result;
    const char* stream;   // what the stream holds
    Bytes bytes;
};

std::vector<DecoderCase> decoderCases() {
    std::vector<DecoderCase> v;
    // Each bad header breaks one rule only. 0x789D is 30877 = 31 * 996 + 1, so the check fails.
    // 0x7709 is 30473 = 31 * 983 and 0x78BB is 30907 = 31 * 997: both pass the check, which leaves
    // the method and the dictionary bit as the sole reasons to refuse them.
    v.push_back({"InfBadHeader", InfBadHeader, "header 78 9D: CMF*256+FLG not a multiple of 31", {0x78, 0x9D, 3, 0}});
    v.push_back({"InfBadMethod", InfBadMethod, "header 77 09: CM 7", {0x77, 0x09, 3, 0}});
    v.push_back({"InfPresetDictionary", InfPresetDictionary, "header 78 BB: FDICT set", {0x78, 0xBB, 3, 0}});
    {
        BitWriter w;
        blockHeader(w, true, 3);
        v.push_back({"InfBadBlockType", InfBadBlockType, "BTYPE 3", wrap(w)});
    }
    {
        BitWriter w;
        // LEN is 5, whose one's complement is 0xFFFA, so 0x1234 cannot match it.
        storedBlock(w, true, Bytes{'h', 'e', 'l', 'l', 'o'}, 0x1234);
        v.push_back({"InfBadStoredLength", InfBadStoredLength, "stored block, NLEN not the complement of LEN", wrap(w)});
    }
    // The fixed code has bit patterns for symbols 286 and 287 and for distance codes 30 and 31,
    // although Deflate gives them no meaning. The decoder can therefore read these symbols without
    // trouble and has to refuse them by value.
    v.push_back({"InfBadData", InfBadData, "fixed block, literal/length symbol 286",
                 fixedBlock([](BitWriter& w) { fixedLiteral(w, 286); })});
    v.push_back({"InfBadData", InfBadData, "fixed block, distance code 30",
                 fixedBlock([](BitWriter& w) { fixedMatch(w, 257, 0, 0, 30, 0, 0); })});
    // Distance code 1 stands for distance 2 and has no extra bits, while only the literal 'q' has
    // been produced.
    v.push_back({"InfBadData", InfBadData, "distance 2 after one byte of the stream",
                 fixedBlock([](BitWriter& w) { fixedMatch(w, 257, 0, 0, 1, 0, 0); })});
    // 257 codes of 8 bits need 257/256 of the code space, one code too many. The block carries no
    // symbols, as the lengths alone must be refused.
    v.push_back({"InfBadData", InfBadData, "dynamic block, 257 literal/length lengths of 8 (over-subscribed)",
                 dynamicBlock(std::vector<int>(257, 8), {1}, [](BitWriter&, const Code&, const Code&) {})});
    {
        // With every length 0 the header writer shrinks HCLEN to its minimum of 4 lengths. The 16
        // zero bits after it give the decoder something to look up in the empty code.
        BitWriter w;
        dynamicHeader(w, true, 257, 1, std::vector<int>(19, 0), {});
        w.bits(0, 16);
        v.push_back({"InfBadData", InfBadData, "dynamic block, code-length code lengths all 0", wrap(w)});
    }
    {
        BitWriter w;
        // Symbol 16 repeats the previous length, and here it is the first symbol of the sequence,
        // so there is none to repeat.
        dynamicHeader(w, true, 257, 2, repeatCodeLengthCode(), {{16, 0}});
        v.push_back({"InfBadData", InfBadData, "dynamic block, code 16 before any length", wrap(w)});
    }
    {
        BitWriter w;
        // Two runs of 138 zero lengths: 276, past the 257 + 2 lengths of the block.
        dynamicHeader(w, true, 257, 2, repeatCodeLengthCode(), {{18, 127}, {18, 127}});
        // Symbol 18 stands for 11 zeros plus its 7 extra bits, so the extra value 127 gives 138.
        v.push_back({"InfBadData", InfBadData, "dynamic block, a repeat run past the last distance length", wrap(w)});
    }
    {
        // The 26 letters and symbol 256 take 27 of the 32 codes of 5 bits. Canonical codes run
        // from 0 to 26, so the pattern 31 written after the 'a' belongs to no symbol.
        std::vector<int> lit(257, 0);
        for (int s = 'a'; s <= 'z'; ++s) lit[size_t(s)] = 5;
        lit[256] = 5;
        v.push_back({"InfBadData", InfBadData, "dynamic block, a code its incomplete literal/length code does not have",
                     dynamicBlock(lit, {1}, [](BitWriter& w, const Code& l, const Code&) {
                         l.put(w, 'a');
                         w.huffman(31, 5);
                     })});
    }
    // The only distance length is 0, which leaves no distance code at all. The match of symbol 257
    // needs one, and the 16 zero bits are there for the decoder to read in its place.
    v.push_back({"InfBadData", InfBadData, "dynamic block without distance codes, then a match",
                 dynamicBlock(literalsAndOneLength(), {0}, [](BitWriter& w, const Code& l, const Code&) {
                     l.put(w, 'a');
                     l.put(w, 257);
                     w.bits(0, 16);
                 })});
    return v;
}

// The decoder's first result that is not a request for input or output.
int32_t decoderResult(const Bytes& stream) {
    // The whole stream is handed over at once and the same output buffer is offered again whenever
    // it fills, since only the result matters here. InfOutputFull alone keeps the loop going; a
    // request for more input would end it too and then fail the comparison in the test.
    InflateState* state = nullptr;
    EXPECT_EQ(decoderCreate(nullptr, 0, &state), 0);
    uint8_t out[8192];
    state->inNext = stream.data();
    state->inAvail = int32_t(stream.size());
    int32_t r;
    do {
        state->outNext = out;
        state->outAvail = sizeof out;
        r = inflateStep(state);
    } while (r == InfOutputFull);
    decoderRelease(&state);
    return r;
}

TEST(Hostile, EveryDecoderErrorReachesTheHostAsErrDecode) {
    if (printing()) {
        std::printf("\n| Decoder result | Stream | Status returned by MsgData |\n|---|---|---|\n");
    }
    for (const DecoderCase& c : decoderCases()) {
        SCOPED_TRACE(c.stream);
        EXPECT_EQ(decoderResult(c.bytes), c.result);
        // The zlib stream is really bad: zlib refuses it too.
        Bytes out;
        EXPECT_FALSE(zeltest::zlibDecompress(c.bytes, &out));

        auto instance = makeInstance({.filterId = Id});
        // Counted after the instance is made, so that whatever the host allocates for the instance
        // itself is not taken for a leak.
        const int64_t live = HostTestLiveBlocks();
        ASSERT_EQ(open(*instance), 0);
        EXPECT_EQ(sendData(*instance, c.bytes.data(), c.bytes.size()), composed(ErrDecode, Id));
        // The single forwarded message is MsgOpen. This has to be checked before the close,
        // because MsgClose is forwarded as well.
        EXPECT_TRUE(instance->forwarded.size() == 1) << "an error is not forwarded";
        EXPECT_EQ(close(*instance), 0);
        EXPECT_EQ(HostTestLiveBlocks(), live);
        if (printing()) std::printf("| `%s` (%d) | %s | `ErrDecode` |\n", c.error, c.result, c.stream);
    }
}

// ---------------------------------------------------------------------------
// Hostile message sequences.

struct Expect {
    // The same expectation is used twice: expected() turns it into the number a message must
    // answer, and statusText() into the text of the table. Composed values still lack the filter
    // id, which is added only when the step runs.
    enum Kind { Forwarded, Composed, Raw } kind;
    int32_t value;  // Forwarded: 0 (what the default procedure answers); Composed: the error; Raw: the status
};
Expect ok() { return {Expect::Forwarded, 0}; }
Expect error(int32_t e) { return {Expect::Composed, e}; }
Expect raw(int32_t v) { return {Expect::Raw, v}; }

// FailAlloc and OutputFail send no message. They arm a fault in the test host for the steps that
// follow, so they have no status to check.
enum class Msg { Open, Close, Data, Zero, Tag, Prepare, Other, NullRecord, FailAlloc, OutputFail };

// One step may stand for many messages, and `expect` then holds for each of them. The default
// chunk, 65535, is the largest count that fits the low 16 bits of wparam.
struct Step {
    Msg msg;
    std::string label;  // how the step reads in the table
    Expect expect = ok();
    Bytes data;                 // Data, Other: the bytes (Data: sent in `chunk`-byte messages)
    size_t chunk = 65535;
    uint32_t code = 0;          // Tag: the tag; Other, NullRecord: the message code; FailAlloc: n
    uint64_t value = 0;         // Tag: the value; Other, NullRecord: wparam; OutputFail: the status
};

Step step(Msg msg, std::string label, Expect e = ok()) {
    Step s;
    s.msg = msg;
    s.label = std::move(label);
    s.expect = e;
    return s;
}

Step openStep(Expect e = ok()) { return step(Msg::Open, "`MsgOpen`", e); }
Step closeStep(Expect e = ok()) { return step(Msg::Close, "`MsgClose`", e); }
Step zeroStep(Expect e = ok()) { return step(Msg::Zero, "`MsgData` count 0", e); }
Step prepareStep() { return step(Msg::Prepare, "`MsgPrepare`"); }
// Data longer than `chunk` is cut into several messages, the last one shorter, and all must answer
// `e`. Empty data sends nothing at all; a message with count 0 takes zeroStep().
Step dataStep(const std::string& what, Bytes data, Expect e = ok(), size_t chunk = 65535) {
    Step s = step(Msg::Data, "`MsgData` " + what, e);
    s.data = std::move(data);
    s.chunk = chunk;
    return s;
}
Step tagStep(const std::string& label, uint32_t tag, uint64_t value) {
    Step s = step(Msg::Tag, label, ok());
    s.code = tag;
    s.value = value;
    return s;
}
// runSteps() combines the size of `data` with `wparam` by a bitwise or, so the low bits that hold
// the size have to be 0 in `wparam`.
Step otherStep(const std::string& label, uint32_t message, uint64_t wparam, Bytes data, Expect e) {
    Step s = step(Msg::Other, label, e);
    s.code = message;
    s.value = wparam;
    s.data = std::move(data);
    return s;
}
Step nullStep(const std::string& label, uint32_t message, uint64_t wparam, Expect e) {
    Step s = step(Msg::NullRecord, label, e);
    s.code = message;
    s.value = wparam;
    return s;
}
// Allocations are counted from the moment this step runs, not from the start of the sequence: 1
// before MsgOpen hits the first allocation of the open, 1 after it the first one made while
// decoding.
Step failAllocStep(uint32_t n) {
    Step s = step(Msg::FailAlloc, "allocation " + std::to_string(n) + " from here fails");
    s.code = n;
    return s;
}
// The status passes through uint32_t so that it is not sign-extended into the 64-bit field. For
// example -3 is kept as 0xFFFFFFFD, and runSteps() narrows it back to -3.
Step outputFailStep(const std::string& label, int32_t status) {
    Step s = step(Msg::OutputFail, label);
    s.value = uint64_t(uint32_t(status));
    return s;
}

// ImageWidth, BitsPerSample, SamplesPerPixel, Predictor, then Compression 8.
std::vector<Step> tags(uint64_t width, uint64_t bits, uint64_t samples, uint64_t predictor) {
    // Values above 0xFFFF are shown in hexadecimal, so 20000 stays decimal and 2^30 reads
    // 0x40000000.
    auto text = [](uint64_t v) {
        char b[32];
        std::snprintf(b, sizeof b, v > 0xFFFF ? "0x%llX" : "%llu", static_cast<unsigned long long>(v));
        return std::string(b);
    };
    // The Compression tag has an empty label, which keeps it out of the table's tag column; it is
    // the same in every row and the text above the table mentions it.
    return {tagStep(text(width), ZelTagImageWidth, width), tagStep(text(bits), ZelTagBitsPerSample, bits),
            tagStep(text(samples), ZelTagSamplesPerPixel, samples), tagStep(text(predictor), ZelTagPredictor, predictor),
            tagStep("", ZelTagCompression, 8)};
}

// Exact: the output is `output`; Prefix: it is a prefix of it; CutThenWhole:
// a prefix of it (a cut stream's full blocks), then all of it.
enum class Output { Unchecked, Exact, Prefix, CutThenWhole, None };

// Each sequence runs on an instance of its own. With the default check only the statuses, the
// block sizes and the clean-up are verified, not the bytes delivered. CutThenWhole reads `output`
// too, as the complete image.
struct Sequence {
    std::string name;
    std::vector<Step> steps;
    Output check = Output::Unchecked;
    Bytes output;  // Exact, Prefix: the blocks joined
};

Sequence seq(std::string name, std::vector<std::vector<Step>> parts, Output check = Output::Unchecked,
             Bytes output = {}) {
    Sequence s{std::move(name), {}, check, std::move(output)};
    // Taking lists of steps lets a caller put the result of tags() in front of the messages
    // written out by hand.
    for (auto& p : parts) s.steps.insert(s.steps.end(), p.begin(), p.end());
    return s;
}

// An error without an entry in the table of names is printed as its number, for example "-3
// composed". Raw statuses below 65536 in magnitude are printed in decimal, such as -40000, and
// larger ones, such as statuses composed downstream, in hexadecimal.
std::string statusText(const Expect& e) {
    static const struct {
        int32_t code;
        const char* name;
    } names[] = {{ErrNoMemory, "ErrNoMemory"},
                 {ErrDecode, "ErrDecode"},
                 {ErrSamplesPerPixel, "ErrSamplesPerPixel"},
                 {ErrBitsPerSample, "ErrBitsPerSample"}};
    switch (e.kind) {
        case Expect::Forwarded: return "0";
        case Expect::Composed:
            for (const auto& n : names) {
                if (n.code == e.value) return std::string("`") + n.name + "`";
            }
            return std::to_string(e.value) + " composed";
        default: {
            char b[32];
            std::snprintf(b, sizeof b, e.value > -65536 && e.value < 65536 ? "%d" : "0x%08X", e.value);
            return b;
        }
    }
}

// Each entry is a script with the status of every step. Sequences may leave the instance open,
// since the test closes it after the last step. The references to the gray image are good for the
// whole run, because gray() keeps it in a static object.
std::vector<Sequence> sequences() {
    const Gray& g = gray();
    const Bytes& S = g.stream;
    const Bytes& image = g.raster;
    const auto grayTags = [] { return tags(Gray::width, 8, 1, 1); };
    std::vector<Sequence> v;

    // Truncated streams and checksums.
    BitWriter stored;
    storedBlock(stored, true, Bytes(300, 's'));
    const Bytes storedStream = wrap(stored);
    // Closing in the middle of a stream answers 0: the cut is reported only where a count of 0
    // says that the strip has ended, as in the sequences further down.
    v.push_back(seq("stream cut inside the zlib header",
                    {grayTags(), {openStep(), dataStep("(1 byte)", prefix(S, 1)), closeStep()}}, Output::None));
    v.push_back(seq("stream cut inside a block",
                    {grayTags(), {openStep(), dataStep("(half the stream)", prefix(S, S.size() / 2)), closeStep()}},
                    Output::Prefix, image));
    // Five bytes are the 2 of the zlib header, 1 with the block's three header bits padded to a
    // byte, and the 2 of LEN, so the decoder stops waiting for NLEN.
    v.push_back(seq("stored block cut between LEN and NLEN",
                    {grayTags(), {openStep(), dataStep("(5 bytes)", prefix(storedStream, 5)), closeStep()}},
                    Output::None));
    // The count of 0 ends the cut stream with an error; the next one starts afresh.
    v.push_back(seq("stream cut, then the next strip without closing",
                    {grayTags(), {openStep(), dataStep("(1 byte)", prefix(S, 1)), zeroStep(error(ErrDecode)),
                                  dataStep("(next stream)", S), closeStep()}},
                    Output::Exact, image));
    // The first count of 0 reports the cut and ends that stream, so the second one finds nothing
    // unfinished and answers 0.
    v.push_back(seq("stream cut inside a block, then the next strip",
                    {grayTags(), {openStep(), dataStep("(half the stream)", prefix(S, S.size() / 2)),
                                  zeroStep(error(ErrDecode)), zeroStep(), dataStep("(next stream)", S)}},
                    Output::CutThenWhole, image));
    // The data blocks are complete without the 4 checksum bytes, so the whole image must arrive
    // and the message answers 0.
    v.push_back(seq("stream without its Adler-32 trailer",
                    {grayTags(), {openStep(), dataStep("(all but 4 bytes)", prefix(S, S.size() - 4)), closeStep()}},
                    Output::Exact, image));
    Bytes badTrailer = S;
    badTrailer.back() ^= 0xFF;
    // The blocks are delivered before the trailer is read; the next stream decodes normally.
    v.push_back(seq("stream with a wrong Adler-32 trailer",
                    {grayTags(), {openStep(), dataStep("(stream)", badTrailer, error(ErrDecode)), zeroStep(),
                                  dataStep("(stream)", S), closeStep()}},
                    Output::Exact, concat(image, image)));
    // The first message ends halfway through the 4 checksum bytes and has to answer 0, since the
    // mismatch cannot be known yet. The 4 bytes sent after the failure answer 0 as well and
    // deliver nothing.
    v.push_back(seq("wrong Adler-32 trailer completed by a later message",
                    {grayTags(), {openStep(), dataStep("(all but 2 bytes)", prefix(badTrailer, badTrailer.size() - 2)),
                                  dataStep("(last 2 bytes)", Bytes(badTrailer.end() - 2, badTrailer.end()), error(ErrDecode)),
                                  dataStep("(4 bytes)", prefix(S, 4)), closeStep()}},
                    Output::Exact, image));

    // Corrupt headers: every further message fails the same way.
    for (const auto& [name, cmf, flg] : std::vector<std::tuple<const char*, uint8_t, uint8_t>>{
             {"header 78 9D (check bits)", 0x78, 0x9D}, {"header 77 09 (CM 7)", 0x77, 0x09},
             {"header 78 BB (FDICT)", 0x78, 0xBB}}) {
        // Only the header is replaced and the data behind it stays good, so the header alone can
        // cause the failure.
        const Bytes bad = withHeader(cmf, flg, Bytes(S.begin() + 2, S.end()));
        v.push_back(seq(name, {grayTags(), {openStep(), dataStep("(stream)", bad, error(ErrDecode)),
                                            dataStep("(stream again)", bad, error(ErrDecode)), closeStep()}},
                        Output::None));
    }
    // CINFO 15 declares a window of 2^23 bytes, where the zlib format stops at 7. The method is
    // still 8 and 0xF800 is 31 * 2048, so the other header checks hold, and the sequence expects
    // the image to decode in full.
    v.push_back(seq("header F8 00 (CINFO 15)",
                    {grayTags(), {openStep(), dataStep("(stream)", withHeader(0xF8, 0x00, Bytes(S.begin() + 2, S.end()))),
                                  closeStep()}},
                    Output::Exact, image));

    // Streams that never end.
    {
        // Only the two header bytes are put in front and no checksum follows, as no block is
        // final. Each block takes 5 + 65000 bytes, so the stream has 2 + 100 * 65005 = 6500502
        // bytes, which makes 100 messages.
        Bytes endless{0x78, 0x9C};
        BitWriter w;
        const Bytes block = garbage(65000, 3);
        for (int k = 0; k < 100; ++k) storedBlock(w, false, block);
        endless = concat(endless, w.finish());
        Bytes content;
        for (int k = 0; k < 100; ++k) content = concat(content, block);
        v.push_back(seq("non-final stored blocks that never end (6.5 MB)",
                        {grayTags(), {openStep(), dataStep("x 100 (65535 bytes each)", endless), closeStep()}},
                        Output::Prefix, content));
        // A match costs 8 + 5 = 13 bits and yields 258 bytes, so two times 65535 bytes of input
        // hold about 80660 matches, some 20.8 million bytes of output. The expected buffer of 21
        // million is longer on purpose, because the check is only for a prefix.
        BitWriter f;
        blockHeader(f, false, 1);
        fixedLiteral(f, 'x');
        while (f.bytes.size() < 2 * 65535) fixedMatch(f, 285, 0, 0, 0, 0, 0);  // length 258, distance 1
        v.push_back(seq("fixed block of matches that never ends (20 MB)",
                        {grayTags(), {openStep(), dataStep("x 2 (65535 bytes each)", withHeader(0x78, 0x9C, f.bytes)),
                                      closeStep()}},
                        Output::Prefix, Bytes(21 * 1000 * 1000, 'x')));
    }

    // Gigantic and zero tag values.
    const auto diff = [&](uint32_t width) {
        // Differencing the image for the width that the tags announce makes the decoder's
        // prediction restore exactly the original bytes. With a width of 20000 the same bytes
        // count as a single row.
        Bytes d = image;
        zeltest::applyHorizontalDifferencing(d, width, 1, 8);
        return zeltest::zlibCompress(d, 6);
    };
    v.push_back(seq("ImageWidth 0 with the predictor", {tags(0, 8, 1, 2), {openStep(), dataStep("(stream)", S, error(ErrDecode))}}));
    v.push_back(seq("ImageWidth 0xFFFFFFFF with the predictor",
                    {tags(0xFFFFFFFFull, 8, 1, 2), {openStep(), dataStep("(stream)", S, error(ErrDecode))}}));
    // The row would take 3 * 2^30 bytes, more than a signed 32-bit size can hold, so it has to be
    // refused before such a size is used.
    v.push_back(seq("ImageWidth 2^30, 3 samples, with the predictor (row above 2^31 bytes)",
                    {tags(1ull << 30, 8, 3, 2), {openStep(), dataStep("(stream)", S, error(ErrDecode))}}));
    v.push_back(seq("ImageWidth 2^32 + 200 (kept as its low 32 bits)",
                    {tags((1ull << 32) + Gray::width, 8, 1, 2), {openStep(), dataStep("(stream)", diff(Gray::width))}},
                    Output::Exact, image));
    v.push_back(seq("one row of 20000 pixels, longer than a block",
                    {tags(20000, 8, 1, 2), {openStep(), dataStep("(stream)", diff(20000))}}, Output::Exact, image));
    // The sample size matters to the predictor, so 0 and 12 are refused with it. The next sequence
    // sends 12 without the predictor, and there the bytes pass through unchanged.
    for (uint64_t bits : {0ull, 12ull}) {
        v.push_back(seq("BitsPerSample " + std::to_string(bits) + " with the predictor",
                        {tags(Gray::width, bits, 1, 2), {openStep(), dataStep("(stream)", S, error(ErrBitsPerSample))}}));
    }
    v.push_back(seq("BitsPerSample 12 without the predictor",
                    {tags(Gray::width, 12, 1, 1), {openStep(), dataStep("(stream)", S)}}, Output::Exact, image));
    {
        // Samples of 16 bits are reduced to their second byte, so the 20000 bytes come out as the
        // 10000 at odd positions. The width is halved to keep a row at 200 bytes.
        Bytes high;
        for (size_t i = 1; i < image.size(); i += 2) high.push_back(image[i]);
        v.push_back(seq("BitsPerSample 2^32 + 16 (kept as 16, passed on unchanged)",
                        {tags(Gray::width / 2, (1ull << 32) + 16, 1, 1), {openStep(), dataStep("(stream)", S)}},
                        Output::Exact, high));
    }
    for (uint64_t samples : {0ull, 2ull, 0xFFFFFFFFull}) {
        v.push_back(seq("SamplesPerPixel " + std::to_string(samples) + " with the predictor",
                        {tags(Gray::width, 8, samples, 2),
                         {openStep(), dataStep("(stream)", S, error(ErrSamplesPerPixel))}}));
    }
    v.push_back(seq("Predictor 0xFFFFFFFF (no prediction)",
                    {tags(Gray::width, 8, 1, 0xFFFFFFFFull), {openStep(), dataStep("(stream)", S)}}, Output::Exact, image));
    // The zeros refused above are accepted here because Predictor is 0 too, and the other values
    // are only checked when prediction is on.
    v.push_back(seq("every tag 0", {tags(0, 0, 0, 0), {openStep(), dataStep("(stream)", S)}}, Output::Exact, image));
    v.push_back(seq("no tags at all", {{openStep(), dataStep("(stream)", S)}}, Output::Exact, image));

    // Garbage.
    v.push_back(seq("65535-byte chunks of garbage",
                    {grayTags(), {openStep(), dataStep("x 3 (random, 65535 bytes each)", garbage(3 * 65535, 1), error(ErrDecode))}},
                    Output::None));
    v.push_back(seq("a valid header, then 65535-byte chunks of garbage",
                    {grayTags(), {openStep(), dataStep("x 3 (78 9C, then random bytes)",
                                                       withHeader(0x78, 0x9C, garbage(3 * 65535 - 2, 2)), error(ErrDecode))}},
                    Output::None));
    // Two zero bytes pass the multiple-of-31 check, as 0 is a multiple, and fail on method 0. FF
    // FF fails the check itself: 65535 is 31 * 2114 + 1.
    v.push_back(seq("65535 zero bytes", {grayTags(), {openStep(), dataStep("(65535 x 00)", Bytes(65535, 0), error(ErrDecode))}},
                    Output::None));
    v.push_back(seq("65535 bytes of FF", {grayTags(), {openStep(), dataStep("(65535 x FF)", Bytes(65535, 0xFF), error(ErrDecode))}},
                    Output::None));

    // Messages out of order.
    v.push_back(seq("data before open", {grayTags(), {dataStep("(stream)", S, error(ErrDecode))}}, Output::None));
    v.push_back(seq("data after close",
                    {grayTags(), {openStep(), closeStep(), dataStep("(stream)", S, error(ErrDecode))}}, Output::None));
    v.push_back(seq("close before open, close twice", {{closeStep(), openStep(), closeStep(), closeStep()}}));
    // The second open must not lose the buffers of the first; the count of live blocks at the end
    // of the test would show it.
    v.push_back(seq("open twice", {grayTags(), {openStep(), openStep(), dataStep("(stream)", S), closeStep()}},
                    Output::Exact, image));
    v.push_back(seq("count 0 before open", {{zeroStep(), openStep(), dataStep("(stream)", S)}}, Output::Exact, image));
    // Four stray bytes after a complete stream are tolerated, while five more are refused. The
    // count of 0 then answers 0 and makes way for the next stream.
    v.push_back(seq("bytes after the end of a stream",
                    {grayTags(), {openStep(), dataStep("(stream)", S), dataStep("(4 bytes)", prefix(S, 4)),
                                  dataStep("(5 bytes)", prefix(S, 5), error(ErrDecode)), zeroStep(),
                                  dataStep("(stream)", S)}},
                    Output::Exact, concat(image, image)));
    v.push_back(seq("prepare at any time", {{prepareStep(), openStep(), prepareStep(), dataStep("(stream)", S), prepareStep()}},
                    Output::Exact, image));

    // Failing links and allocations.
    v.push_back(seq("outputLink answers -1", {grayTags(), {openStep(), outputFailStep("outputLink fails with -1", -1),
                                                           dataStep("(stream)", S, error(ErrBitsPerSample))}}));
    v.push_back(seq("outputLink answers -3", {grayTags(), {openStep(), outputFailStep("outputLink fails with -3", -3),
                                                           dataStep("(stream)", S, error(-3))}}));
    v.push_back(seq("outputLink answers a status composed downstream",
                    {grayTags(), {openStep(), outputFailStep("outputLink fails with 0xEE6C0009", int32_t(0xEE6C0009u)),
                                  dataStep("(stream)", S, raw(int32_t(0xEE6C0009u)))}}));
    v.push_back(seq("outputLink answers -40000 (below what composes)",
                    {grayTags(), {openStep(), outputFailStep("outputLink fails with -40000", -40000),
                                  dataStep("(stream)", S, raw(-40000))}}));
    // A refused full block fails the stream: nothing more is delivered until
    // the instance is opened again.
    v.push_back(seq("outputLink fails on a full block, then more data",
                    {grayTags(), {openStep(), outputFailStep("outputLink fails with -3", -3),
                                  dataStep("(first half)", prefix(S, S.size() / 2), error(-3)),
                                  dataStep("(second half)", Bytes(S.begin() + S.size() / 2, S.end()), error(ErrDecode)),
                                  zeroStep(error(ErrDecode)), dataStep("(stream)", S, error(ErrDecode)), closeStep(), openStep(),
                                  dataStep("(stream)", S)}},
                    Output::Exact, concat(prefix(image, ZelBlockSize), image)));  // the refused block, then the stream anew
    {
        // The 1000 bytes only reach the link when the stream ends. The expected output holds them
        // twice because the test host records a refused block too.
        const Bytes small = zeltest::zlibCompress(prefix(image, 1000), 6);
        // The stream has ended all the same: the next one follows a count of 0.
        v.push_back(seq("outputLink fails on the last block of a stream",
                        {grayTags(), {openStep(), outputFailStep("outputLink fails with -3", -3),
                                      dataStep("(stream)", small, error(-3)), zeroStep(), dataStep("(stream)", small)}},
                        Output::Exact, concat(prefix(image, 1000), prefix(image, 1000))));
    }
    // MsgOpen makes two allocations. When the second fails the first has to be given back, which
    // the count of live blocks verifies.
    v.push_back(seq("allocation fails in MsgOpen", {grayTags(), {failAllocStep(1), openStep(error(ErrNoMemory))}}));
    v.push_back(seq("second allocation fails in MsgOpen", {grayTags(), {failAllocStep(2), openStep(error(ErrNoMemory))}}));
    // The same fault after MsgOpen shows up as ErrDecode instead of ErrNoMemory. Only that one
    // allocation fails, so closing and opening again is enough to decode the image.
    v.push_back(seq("allocation fails while decoding",
                    {grayTags(), {openStep(), failAllocStep(1), dataStep("(stream)", S, error(ErrDecode)), closeStep(),
                                  openStep(), dataStep("(stream)", S)}},
                    Output::Exact, image));

    // Message codes and counts with upper bits; unknown messages.
    v.push_back(seq("MsgOpen with upper 16 bits set",
                    {grayTags(), {otherStep("message 0xABCD0601", 0xABCD0601u, 0, {}, ok()), dataStep("(stream)", S)}},
                    Output::Exact, image));
    v.push_back(seq("MsgData with upper wparam bits set",
                    {grayTags(), {openStep(), otherStep("`MsgData` wparam 0xFFFF0000 + count", MsgData, 0xFFFF0000ull, S, ok())}},
                    Output::Exact, image));
    v.push_back(seq("MsgData with wparam 0x10000 (count 0)",
                    {grayTags(), {openStep(), dataStep("(stream)", S), otherStep("`MsgData` wparam 0x10000", MsgData, 0x10000, {}, ok()),
                                  dataStep("(stream)", S)}},
                    Output::Exact, concat(image, image)));
    v.push_back(seq("unknown message", {{otherStep("message 0x7777", 0x7777, 1, {}, ok())}}));

    // Null records.
    v.push_back(seq("null record",
                    {{nullStep("`MsgOpen`", MsgOpen, 0, error(ErrNoMemory)), nullStep("`MsgData` count 1", MsgData, 1, error(ErrDecode)),
                      nullStep("`MsgData` count 0", MsgData, 0, error(ErrDecode)), nullStep("`MsgClose`", MsgClose, 0, ok()),
                      nullStep("`MsgTag` Compression 8", MsgTag, ZelTagCompression, ok()),
                      nullStep("`MsgQueryPrivateSize`", MsgQueryPrivateSize, 0, raw(ZelPrivateSize))}}));
    return v;
}

int32_t expected(const Expect& e, uint16_t filterId) {
    switch (e.kind) {
        case Expect::Forwarded: return 0;
        case Expect::Composed: return composed(e.value, filterId);
        default: return e.value;
    }
}

// Runs the steps; each message's status is checked. Returns the table's
// cells: the tags, and the other messages with their status.
std::pair<std::string, std::string> runSteps(Instance& instance, const std::vector<Step>& steps) {
    std::string tagCell, cell;
    // Gives the messages with a null record a readable address in lparam, so that the null record
    // is the only thing wrong with them.
    uint8_t nullByte = 0x78;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        const int32_t want = expected(s.expect, s.msg == Msg::NullRecord ? 0 : Id);
        std::vector<int32_t> got;
        switch (s.msg) {
            case Msg::Open: got.push_back(open(instance)); break;
            case Msg::Close: got.push_back(close(instance)); break;
            case Msg::Zero: got.push_back(send(instance, MsgData, 0, 0)); break;
            case Msg::Prepare: got.push_back(send(instance, MsgPrepare)); break;
            case Msg::Tag: got.push_back(sendTag(instance, s.code, s.value)); break;
            case Msg::Data:
                for (size_t at = 0; at < s.data.size(); at += s.chunk) {
                    got.push_back(sendData(instance, s.data.data() + at, std::min(s.chunk, s.data.size() - at)));
                }
                break;
            case Msg::Other:
                got.push_back(send(instance, s.code, s.value | s.data.size(),
                                   s.data.empty() ? 0 : reinterpret_cast<uintptr_t>(s.data.data())));
                break;
            case Msg::NullRecord:
                got.push_back(filterEntry()(nullptr, s.code, s.value, reinterpret_cast<uintptr_t>(&nullByte)));
                break;
            case Msg::FailAlloc: HostTestFailAllocation(s.code); break;
            case Msg::OutputFail:
                // Aims at the next block to be delivered, whatever came before. The blocks after
                // it are accepted again without another step.
                instance.outputFailAt = int64_t(instance.blocks.size());
                instance.outputFailStatus = int32_t(uint32_t(s.value));
                break;
        }
        // Every message of a step has to give the same status, so data sent in three chunks is
        // checked three times. Steps that only arm a fault have nothing in `got` and pass through.
        for (int32_t r : got) EXPECT_EQ(r, want);
        if (s.msg == Msg::Tag) {  // forwarded: 0
            if (!s.label.empty()) tagCell += (tagCell.empty() ? "" : ", ") + s.label;
            continue;
        }
        if (!cell.empty()) cell += "; ";
        cell += s.label;
        // The table shows the expected status, once per step however many messages it sent; the
        // comparison above makes it the true one when the test passes.
        if (!got.empty()) cell += " → " + statusText(s.expect);
    }
    return {tagCell.empty() ? "none" : tagCell, cell};
}

TEST(Hostile, SequencesGiveTheirStatus) {
    if (printing()) {
        std::printf("\nStatuses as ZelMain returns them: 0 is the default procedure's answer to a forwarded message;"
                    " an error is composed with the instance's filterId (null record: 0).\n\n"
                    "Tags: ImageWidth, BitsPerSample, SamplesPerPixel, Predictor, sent before the messages with"
                    " Compression 8.\n\n| Case | Tags | Messages and their status |\n|---|---|---|\n");
    }
    for (const Sequence& sq : sequences()) {
        SCOPED_TRACE(sq.name);
        auto instance = makeInstance({.filterId = Id});
        const int64_t live = HostTestLiveBlocks();
        const auto [tagCell, cell] = runSteps(*instance, sq.steps);
        // Clears a fault that the sequence armed but never reached; the setting is not tied to an
        // instance and would otherwise hit a later sequence.
        HostTestFailAllocation(0);
        // Many sequences have closed the instance already, which is fine because a second close
        // answers 0 as well.
        EXPECT_EQ(close(*instance), 0);
        EXPECT_EQ(HostTestLiveBlocks(), live) << "left allocated";
        EXPECT_TRUE(hostBytesIntact(*instance));
        const Bytes out = joinBlocks(*instance);
        switch (sq.check) {
            case Output::Exact: EXPECT_TRUE(out == sq.output) << out.size() << " bytes, " << sq.output.size() << " expected"; break;
            case Output::Prefix:
                EXPECT_TRUE(out.size() <= sq.output.size() && std::equal(out.begin(), out.end(), sq.output.begin()));
                break;
            case Output::CutThenWhole: {
                // Needed before the subtraction, which would wrap around in size_t if less than
                // the whole image had arrived. With 28000 bytes delivered and an image of 20000,
                // `cut` is 8000: those bytes must repeat the image's start, and the remaining
                // 20000 must be all of it.
                ASSERT_GE(out.size(), sq.output.size());
                const size_t cut = out.size() - sq.output.size();
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(cut), sq.output.begin()));
                EXPECT_TRUE(std::equal(out.begin() + long(cut), out.end(), sq.output.begin()));
                break;
            }
            case Output::None: EXPECT_TRUE(out.empty()); break;
            default: break;
        }
        // Holds for every sequence whatever its output check, including those whose bytes are not
        // compared.
        for (const Bytes& b : instance->blocks) EXPECT_LE(b.size(), size_t(ZelBlockSize));
        if (printing()) std::printf("| %s | %s | %s |\n", sq.name.c_str(), tagCell.c_str(), cell.c_str());
    }
}

}  // namespace
