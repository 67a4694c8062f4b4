// Hand-built streams for what zlib never writes, and the decoder's errors.
// Each row builds its stream with the bit writer, field by field.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "decode_driver.h"
#include "host_testing.h"
#include "zelflate/zelflate.h"

namespace zeltest {
namespace {


std::vector<uint32_t> fixedLiteralLengths() {
    std::vector<uint32_t> l(288);
    for (uint32_t s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
}

// A code-length symbol with its extra-bit value (for 16, 17, 18).
struct CL {
    uint32_t symbol;
    uint32_t extra = 0;
};

// Writes blocks of a stream. The code-length code used for dynamic headers
// is complete: the first 13 symbols of the transmission order have length 4,
// the last 6 length 5.
struct StreamWriter {
    BitWriter w;
    std::vector<uint32_t> lit, dist, litCode, distCode;
    bool fixed = false;

    void fixedBlock(bool final) {
        w.bits(final, 1);
        w.bits(1, 2);
        fixed = true;
        lit = fixedLiteralLengths();
        litCode = canonicalCodes(lit);
    }
    void storedBlock(bool final, const Bytes& data, int nlenFlip = 0) {
        w.bits(final, 1);
        w.bits(0, 2);
        w.alignToByte();
        w.bits(uint32_t(data.size()), 16);
        w.bits((~uint32_t(data.size()) & 0xFFFFu) ^ uint32_t(nlenFlip), 16);
        for (uint8_t b : data) w.byte(b);
    }
    // A dynamic header from code-length symbols; the lengths are expanded as
    // one sequence over both sections. The code-length code is the complete
    // one above unless `codeLengths` gives its 19 lengths by symbol.
    void dynamicBlock(bool final, uint32_t hlit, uint32_t hdist, const std::vector<CL>& symbols,
                      std::vector<uint32_t> codeLengths = {}) {
        static const uint32_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<uint32_t> clLengths(19);
        for (int i = 0; i < 19; ++i) clLengths[order[i]] = i < 13 ? 4 : 5;
        if (!codeLengths.empty()) clLengths = codeLengths;
        const auto clCodes = canonicalCodes(clLengths);
        w.bits(final, 1);
        w.bits(2, 2);
        w.bits(hlit, 5);
        w.bits(hdist, 5);
        w.bits(15, 4);
        for (int i = 0; i < 19; ++i) w.bits(clLengths[order[i]], 3);
        std::vector<uint32_t> all;
        for (const CL& c : symbols) {
            w.huffman(clCodes[c.symbol], int(clLengths[c.symbol]));
            if (c.symbol < 16) all.push_back(c.symbol);
            if (c.symbol == 16) {
                w.bits(c.extra, 2);
                all.insert(all.end(), 3 + c.extra, all.empty() ? 0 : all.back());
            }
            if (c.symbol == 17) w.bits(c.extra, 3), all.insert(all.end(), 3 + c.extra, 0);
            if (c.symbol == 18) w.bits(c.extra, 7), all.insert(all.end(), 11 + c.extra, 0);
        }
        all.resize(std::max<size_t>(all.size(), 257 + hlit + 1 + hdist));
        lit.assign(all.begin(), all.begin() + 257 + hlit);
        dist.assign(all.begin() + 257 + hlit, all.begin() + 257 + hlit + 1 + hdist);
        litCode = canonicalCodes(lit);
        distCode = canonicalCodes(dist);
        fixed = false;
    }
    void literal(uint32_t symbol) { w.huffman(litCode[symbol], int(lit[symbol])); }
    void endOfBlock() { literal(256); }
    // A length symbol with extra bits, then a distance code with extra bits.
    void match(uint32_t lengthSymbol, uint32_t lengthExtraBits, uint32_t lengthExtra, uint32_t distanceCode,
               uint32_t distExtraBits, uint32_t distExtra) {
        literal(lengthSymbol);
        w.bits(lengthExtra, int(lengthExtraBits));
        if (fixed) {
            w.huffman(distanceCode, 5);
        } else {
            w.huffman(distCode[distanceCode], int(dist[distanceCode]));
        }
        w.bits(distExtra, int(distExtraBits));
    }
    Bytes stream() { return zlibWrap(w.finish()); }
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The stream followed by bytes that are not read before it ends or fails.
Bytes withPadding(Bytes stream) {
    stream.insert(stream.end(), 600, 0);
    return stream;
}

struct StreamCase {
    std::string name;
    std::function<Bytes()> build;
    int32_t status;
    std::string output;  // expected output when status is InfStreamEnd
    bool zlibAgrees;     // zlib gives the same verdict (incomplete codes: zlib refuses)
};

// 288 literal/length lengths of 9 (incomplete) and 32 distance lengths of 5.
std::vector<CL> allLengthsHeader() {
    std::vector<CL> cl = {{9}};
    for (int i = 0; i < 47; ++i) cl.push_back({16, 3});
    cl.push_back({16, 2});
    cl.push_back({5});
    for (int i = 0; i < 5; ++i) cl.push_back({16, 3});
    cl.push_back({5});
    return cl;
}

std::vector<StreamCase> cases() {
    std::vector<StreamCase> v;
    auto raw = [](Bytes b) { return [b] { return b; }; };
    v.push_back({"empty final fixed block", raw({0x78, 0x9C, 0x03, 0x00}), InfStreamEnd, "", true});
    v.push_back({"header CINFO 15 accepted", raw({0xF8, 0x00, 0x03, 0x00}), InfStreamEnd, "", false});
    v.push_back({"header check fails", raw({0x78, 0x9D, 0x03, 0x00}), InfBadHeader, "", true});
    v.push_back({"method 7", raw({0x77, 0x09, 0x03, 0x00}), InfBadMethod, "", true});
    v.push_back({"preset dictionary", raw({0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}), InfPresetDictionary, "", true});
    v.push_back({"block type 3", [] {
                     StreamWriter s;
                     s.w.bits(1, 1);
                     s.w.bits(3, 2);
                     return s.stream();
                 },
                 InfBadBlockType, "", true});
    v.push_back({"stored block of length 0, then a fixed block", [] {
                     StreamWriter s;
                     s.storedBlock(false, {});
                     s.fixedBlock(true);
                     s.literal('z');
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "z", true});
    v.push_back({"stored length check fails", [] {
                     StreamWriter s;
                     s.storedBlock(true, bytesOf("abc"), 1);
                     return s.stream();
                 },
                 InfBadStoredLength, "", true});
    v.push_back({"matches reach back into a stored block between Huffman blocks", [] {
                     StreamWriter s;
                     s.fixedBlock(false);
                     s.literal('x');
                     s.endOfBlock();
                     s.storedBlock(false, bytesOf("stored!"));
                     s.fixedBlock(true);
                     s.match(258, 0, 0, 5, 1, 1);  // length 4, distance 8: "xsto"
                     s.match(257, 0, 0, 3, 0, 0);  // length 3, distance 4
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "xstored!xstoxst", true});
    v.push_back({"distance 1 length 258, distance 3 length 10", [] {
                     StreamWriter s;
                     s.fixedBlock(true);
                     s.literal('q');
                     s.match(285, 0, 0, 0, 0, 0);
                     s.literal('a');
                     s.literal('b');
                     s.literal('c');
                     s.match(264, 0, 0, 2, 0, 0);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, std::string(259, 'q') + "abcabcabcabca", true});
    v.push_back({"length symbol 284 with all extra bits is 258", [] {
                     StreamWriter s;
                     s.fixedBlock(true);
                     s.literal('r');
                     s.match(284, 5, 31, 0, 0, 0);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, std::string(258 + 1, 'r'), false});  // zlib refuses 284+31
    v.push_back({"fixed literal/length symbol 286", [] {
                     StreamWriter s;
                     s.fixedBlock(true);
                     s.literal('a');
                     s.literal(286);
                     return s.stream();
                 },
                 InfBadData, "", true});
    v.push_back({"fixed literal/length symbol 287", [] {
                     StreamWriter s;
                     s.fixedBlock(true);
                     s.literal(287);
                     return s.stream();
                 },
                 InfBadData, "", true});
    for (uint32_t code : {30u, 31u}) {
        v.push_back({"fixed distance code " + std::to_string(code), [code] {
                         StreamWriter s;
                         s.fixedBlock(true);
                         s.literal('a');
                         s.match(257, 0, 0, code, 0, 0);
                         return s.stream();
                     },
                     InfBadData, "", true});
    }
    v.push_back({"distance before the first byte of the stream", [] {
                     StreamWriter s;
                     s.fixedBlock(true);
                     s.literal('a');
                     s.match(257, 0, 0, 1, 0, 0);  // distance 2 after one byte
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfBadData, "", true});
    v.push_back({"distance before the first byte, not overlapping the match", [] {
                     StreamWriter s;
                     s.fixedBlock(true);
                     s.literal('a');
                     s.match(257, 0, 0, 4, 1, 0);  // length 3, distance 5 after one byte
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfBadData, "", true});
    // Dynamic blocks. Literal/length code: 'a', 256, 257 length 2; 258 and
    // 285 length 3 (complete). HLIT 29.
    auto litSection = [](std::vector<CL> tail) {
        std::vector<CL> v = {{18, 86}, {2}, {18, 127}, {18, 9}, {2}, {2}, {3}, {18, 15}, {3}};
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    v.push_back({"code 16 first among the distance lengths repeats the last literal/length length", [=] {
                     StreamWriter s;
                     s.dynamicBlock(true, 29, 7, litSection({{16, 2}, {16, 0}}));
                     s.literal('a');
                     s.match(257, 0, 0, 0, 0, 0);
                     s.match(258, 0, 0, 1, 0, 0);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "aaaaaaaa", true});
    v.push_back({"a code-16 run crosses into the distance lengths", [] {
                     // 'a', 256, 257 length 2; 284 length 3; a run of six 3s
                     // gives 285 and distance codes 0-4, three more 5-7.
                     StreamWriter s;
                     s.dynamicBlock(true, 29, 7,
                                    {{18, 86}, {2}, {18, 127}, {18, 9}, {2}, {2}, {18, 15}, {3}, {16, 3}, {16, 0}});
                     s.literal('a');
                     s.match(257, 0, 0, 0, 0, 0);  // length 3, distance 1
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "aaaa", true});
    v.push_back({"a zero run crosses into the distance lengths", [] {
                     // 0-253 length 8, 254-257 length 9, 258-285 zero plus one
                     // more zero for distance code 0; codes 1 and 2 length 1.
                     std::vector<CL> cl = {{8}};
                     for (int i = 0; i < 41; ++i) cl.push_back({16, 3});
                     cl.insert(cl.end(), {{16, 1}, {16, 0}, {9}, {16, 0}, {18, 18}, {1}, {1}});
                     StreamWriter s;
                     s.dynamicBlock(true, 29, 2, cl);
                     s.literal('a');
                     s.literal('b');
                     s.literal('c');
                     s.match(257, 0, 0, 2, 0, 0);  // distance 3
                     s.match(257, 0, 0, 1, 0, 0);  // distance 2
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "abcabcbcb", true});
    v.push_back({"a run past the last distance length", [=] {
                     StreamWriter s;
                     s.dynamicBlock(true, 29, 7, litSection({{16, 2}, {16, 1}}));
                     s.literal('a');
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfBadData, "", true});
    // The longest runs of codes 16 and 18, begun at the last of 320 lengths.
    for (const CL last : {CL{16, 3}, CL{18, 127}}) {
        v.push_back({"a code " + std::to_string(last.symbol) + " run begun at the last of 320 lengths", [=] {
                         std::vector<CL> cl = allLengthsHeader();
                         cl.back() = last;
                         StreamWriter s;
                         s.dynamicBlock(true, 31, 31, cl);
                         s.literal('h');
                         s.endOfBlock();
                         return s.stream();
                     },
                     InfBadData, "", false});  // zlib refuses 288 lengths before it reads them
    }
    v.push_back({"code 16 with no length before it", [] {
                     // Read as three zeros, the rest would make a valid block: 'a' and 256 length 1.
                     StreamWriter s;
                     s.dynamicBlock(true, 0, 0, {{16, 0}, {18, 83}, {1}, {18, 127}, {18, 9}, {1}, {0}});
                     s.literal('a');
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfBadData, "", true});
    v.push_back({"a single distance code of length 1", [] {
                     // 'a' and 256 and 257 length 2 plus 258 length 2; distance code 0 length 1.
                     StreamWriter s;
                     s.dynamicBlock(true, 2, 0, {{18, 86}, {2}, {18, 127}, {18, 9}, {2}, {2}, {2}, {1}});
                     s.literal('a');
                     s.match(258, 0, 0, 0, 0, 0);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "aaaaa", true});
    v.push_back({"HLIT 31, HDIST 31, symbols 286 and 287 have lengths", [] {
                     const std::vector<CL> cl = allLengthsHeader();
                     StreamWriter s;
                     s.dynamicBlock(true, 31, 31, cl);
                     s.literal('h');
                     s.match(257, 0, 0, 0, 0, 0);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "hhhh", false});
    v.push_back({"dynamic literal/length symbol 287", [] {
                     const std::vector<CL> cl = allLengthsHeader();
                     StreamWriter s;
                     s.dynamicBlock(true, 31, 31, cl);
                     s.literal(287);
                     return s.stream();
                 },
                 InfBadData, "", false});
    v.push_back({"dynamic distance code 31", [] {
                     const std::vector<CL> cl = allLengthsHeader();
                     StreamWriter s;
                     s.dynamicBlock(true, 31, 31, cl);
                     s.literal('h');
                     s.match(257, 0, 0, 31, 0, 0);
                     return s.stream();
                 },
                 InfBadData, "", false});
    v.push_back({"literals only, every distance length zero", [] {
                     StreamWriter s;
                     s.dynamicBlock(true, 0, 0, {{18, 86}, {2}, {18, 127}, {18, 9}, {1}, {0}});
                     s.literal('a');
                     s.literal('a');
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "aa", false});
    v.push_back({"a match in a block without distance codes", [] {
                     // 'a' and 256 length 2, 257 length 1; one distance length, 0.
                     StreamWriter s;
                     s.dynamicBlock(true, 1, 0, {{18, 86}, {2}, {18, 127}, {18, 9}, {2}, {1}, {0}});
                     s.literal('a');
                     s.match(257, 0, 0, 0, 0, 0);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfBadData, "", true});
    // An incomplete literal/length code with long codes: 'a' 1 bit, 256 2
    // bits, 'b' and 'c' 12 bits (110000000000, 110000000001); 111111111111
    // is one of the unused codes that decode as errors.
    const std::vector<CL> longCode = {{18, 86}, {1}, {12}, {12}, {18, 127}, {18, 7}, {2}, {0}};
    v.push_back({"long codes of an incomplete code", [=] {
                     StreamWriter s;
                     s.dynamicBlock(true, 0, 0, longCode);
                     s.literal('a');
                     s.literal('b');
                     s.literal('c');
                     s.literal('a');
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "abca", false});
    v.push_back({"an unused long code of an incomplete code", [=] {
                     StreamWriter s;
                     s.dynamicBlock(true, 0, 0, longCode);
                     s.literal('a');
                     s.literal('b');
                     s.w.huffman(0xFFF, 12);
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfBadData, "", true});
    // An incomplete literal/length code whose lookup would not fit the table
    // block's room with a 12-bit main table: 288 codes of 13 bits take a
    // sub-table of two entries under each of 144 prefixes, 4,384 entries
    // against a room of 4,382 (what the worst complete code needs). It is
    // laid out with an 11-bit main table instead.
    v.push_back({"an incomplete literal/length code too large for a 12-bit main table", [=] {
                     std::vector<CL> cl = allLengthsHeader();
                     cl[0] = {13};
                     StreamWriter s;
                     s.dynamicBlock(true, 31, 31, cl);
                     s.literal('a');
                     s.literal(200);
                     s.literal('a');
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "a\xC8" "a", false});
    // Code 16 right after a zero run repeats 0, the run's length. Repeating
    // the length before the run (2) would over-subscribe the code.
    for (const CL run : {CL{17, 0}, CL{18, 0}}) {
        const int zeros = run.symbol == 17 ? 3 : 11;
        v.push_back({"code 16 after a code " + std::to_string(run.symbol) + " repeats 0", [=] {
                         // 'a' and 256 length 2, 257 length 1; two distance codes of 1.
                         std::vector<CL> cl = {{18, 86}, {2}, run, {16, 0}, {18, 127}};
                         const int rest = 256 - (98 + zeros + 3 + 138);  // zeros up to 255
                         cl.push_back(rest >= 11 ? CL{18, uint32_t(rest - 11)} : CL{17, uint32_t(rest - 3)});
                         cl.insert(cl.end(), {{2}, {1}, {1}, {1}});
                         StreamWriter s;
                         s.dynamicBlock(true, 1, 1, cl);
                         s.literal('a');
                         s.match(257, 0, 0, 0, 0, 0);  // length 3, distance 1
                         s.endOfBlock();
                         return s.stream();
                     },
                     InfStreamEnd, "aaaa", true});
    }
    v.push_back({"an empty literal/length code (every length zero)", [] {
                     // 257 zero lengths, one distance length; the stream's
                     // first literal has no code to be decoded with.
                     StreamWriter s;
                     s.dynamicBlock(true, 0, 0, {{18, 127}, {18, 108}, {1}});
                     s.w.bits(0, 16);
                     return s.stream();
                 },
                 InfBadData, "", true});
    v.push_back({"HLIT 31: symbols 286 and 287 take code space", [] {
                     // 286 and 287 get the shortest codes (00, 01), so every
                     // other code depends on their lengths being in the table:
                     // 0-255 length 10, 256 length 3, 257-285 length 8.
                     std::vector<CL> cl = {{10}};
                     for (int i = 0; i < 42; ++i) cl.push_back({16, 3});
                     cl.insert(cl.end(), {{16, 0}, {3}, {8}, {16, 3}, {16, 3}, {16, 3}, {16, 3}, {16, 1}, {2}, {2}, {1}});
                     StreamWriter s;
                     s.dynamicBlock(true, 31, 0, cl);
                     s.literal('h');
                     s.literal('i');
                     s.match(257, 0, 0, 0, 0, 0);  // length 3, distance 1
                     s.endOfBlock();
                     return s.stream();
                 },
                 InfStreamEnd, "hiiii", false});  // zlib refuses more than 286 lengths
    // An incomplete code-length code: 18 is 00, 1 is 010; 1xx is no code
    // (011, next to the last code, decodes as its symbol). The literal/length
    // lengths give 'B' and 256 one bit each, and the one distance length is
    // the unused 111: refused where it is read, by the fast code-length loop
    // (padded input) as by the states (byte by byte). Read as a zero length
    // that takes no bits, the same bits would go on to decode as the end of
    // the block (1), and the stream would end.
    v.push_back({"an unused code of an incomplete code-length code", [] {
                     std::vector<uint32_t> cl(19, 0);
                     cl[18] = 2;
                     cl[1] = 3;
                     StreamWriter s;
                     s.dynamicBlock(true, 0, 0, {{18, 55}, {1}, {18, 127}, {18, 40}, {1}}, cl);
                     s.w.huffman(0x7, 3);
                     return s.stream();
                 },
                 InfBadData, "", true});
    v.push_back({"code-length code all zero", [] {
                     StreamWriter s;
                     s.w.bits(1, 1);
                     s.w.bits(2, 2);
                     s.w.bits(0, 14);
                     s.w.bits(0, 12);
                     return s.stream();
                 },
                 InfBadData, "", true});
    return v;
}

TEST(InflateStreams, HandBuiltStreams) {
    for (const StreamCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes stream = c.build();
        // Whole, padded so that the fast loops take every symbol (they need
        // input to spare), and one byte at a time, where only the states run.
        const Bytes padded = withPadding(stream);
        for (uint32_t chunk : {65535u, 1u}) {
            const Decoded d = decodeStream(chunk == 1 ? stream : padded, fixedSize(chunk), fixedSize(chunk == 1 ? 1 : 8192));
            EXPECT_EQ(d.status, c.status) << "chunk " << chunk;
            if (c.status == InfStreamEnd) {
                EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.output);
            }
        }
        if (c.zlibAgrees) {
            Bytes oracle;
            // zlib checks the header itself and the body raw: these streams
            // carry no real checksum.
            const uint32_t cmf = stream[0], flg = stream[1];
            const bool headerOk = (cmf * 256 + flg) % 31 == 0 && (cmf & 15) == 8 && !(flg & 0x20);
            const bool ok = headerOk && zlibInflateRaw(stream.data() + 2, stream.size() - 2, &oracle);
            EXPECT_EQ(ok, c.status == InfStreamEnd) << "zlib's verdict differs";
            if (ok) {
                EXPECT_EQ(std::string(oracle.begin(), oracle.end()), c.output);
            }
        }
    }
}

// Errors stay: once a step has failed, every later step answers the same
// error and touches neither the input nor the output, even when it is given
// fresh input that would decode (a stored block), until decoderReset; after
// the reset the same record decodes a stream again. Every error case, fed
// whole (padded, so that the fast loops meet the fault) and byte by byte.
TEST(InflateStreams, ErrorsAreSticky) {
    StreamWriter good;
    good.storedBlock(true, bytesOf("fresh"));
    const Bytes fresh = good.stream();
    const Bytes stored(fresh.begin() + 2, fresh.end());  // the block alone, as the bytes after a fault
    for (const StreamCase& c : cases()) {
        if (c.status >= 0) continue;
        for (const bool whole : {true, false}) {
            SCOPED_TRACE(c.name + (whole ? ", whole" : ", byte by byte"));
            const Bytes stream = whole ? withPadding(c.build()) : c.build();
            InflateState* state = nullptr;
            ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
            const Decoded d = decodeWith(state, stream, fixedSize(whole ? 65535 : 1), fixedSize(whole ? 8192 : 1));
            ASSERT_EQ(d.status, c.status);
            uint8_t out[64];
            for (int again = 0; again < 3; ++again) {
                state->inNext = stored.data();
                state->inAvail = int32_t(stored.size());
                state->outNext = out;
                state->outAvail = int32_t(sizeof out);
                EXPECT_EQ(inflateStep(state), c.status);
                EXPECT_EQ(state->inNext, stored.data());
                EXPECT_EQ(state->inAvail, int32_t(stored.size()));
                EXPECT_EQ(state->outNext, out);
                EXPECT_EQ(state->outAvail, int32_t(sizeof out));
            }
            decoderReset(state);
            const Decoded next = decodeWith(state, fresh, fixedSize(whole ? 65535 : 1), fixedSize(8192));
            EXPECT_EQ(next.status, InfStreamEnd);
            EXPECT_EQ(std::string(next.out.begin(), next.out.end()), "fresh");
            decoderRelease(&state);
        }
    }
}

// A stored block longer than the history, copied to the output in one piece
// (a large output region), then a match that reaches 32768 bytes back into
// it: the window must hold the block's last 32 KiB. Against zlib, whole and
// one byte at a time.
TEST(InflateStreams, MatchIntoTheEndOfALongStoredBlock) {
    const Bytes data = randomData(40000, 11);
    StreamWriter s;
    s.storedBlock(false, data);
    s.fixedBlock(true);
    s.match(285, 0, 0, 29, 13, 32768 - 24577);  // length 258, distance 32768
    s.literal('!');
    s.endOfBlock();
    const Bytes stream = s.stream();
    Bytes expected = data;
    for (size_t i = 0; i < 258; ++i) expected.push_back(expected[expected.size() - 32768]);
    expected.push_back('!');
    Bytes oracle;
    ASSERT_TRUE(zlibInflateRaw(stream.data() + 2, stream.size() - 2, &oracle));
    ASSERT_EQ(oracle, expected);
    const Decoded whole = decodeStream(withPadding(stream), fixedSize(65535), fixedSize(1u << 20));
    EXPECT_EQ(whole.status, InfStreamEnd);
    EXPECT_EQ(whole.out, expected);
    const Decoded bytewise = decodeStream(stream, fixedSize(1), fixedSize(8192));
    EXPECT_EQ(bytewise.status, InfStreamEnd);
    EXPECT_EQ(bytewise.out, expected);
}

// Stored bytes read ahead with NLEN go back to the input and come out first;
// a copy that uses up its input and its output region at the same byte
// reports the full output, so that the caller hands over the buffer first.
TEST(InflateStreams, StoredBlockHandsBackReadAheadBytes) {
    StreamWriter s;
    const Bytes data = bytesOf("0123456789");
    s.storedBlock(true, data);
    const Bytes stream = s.stream();
    const size_t copied = 2 + 5 + 4;  // the zlib header, the block's header with LEN and NLEN, 4 bytes
    for (const size_t input : {stream.size(), copied}) {
        SCOPED_TRACE(input == copied ? "input ends with the output" : "whole stream");
        InflateState* state = nullptr;
        ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
        uint8_t out[4];
        state->outNext = out;
        state->outAvail = 4;
        state->inNext = stream.data();
        state->inAvail = int32_t(input);
        EXPECT_EQ(inflateStep(state), InfOutputFull);
        EXPECT_EQ(std::string(out, out + 4), "0123");
        EXPECT_EQ(state->bitCount, 0);
        EXPECT_EQ(state->inNext, stream.data() + copied);
        EXPECT_EQ(state->inAvail, int32_t(input - copied));
        EXPECT_EQ(state->outAvail, 0);
        decoderRelease(&state);
    }
}

// Output space already used up when a Huffman block begins: the first
// literal's flush returns at once, and the byte goes out first next time.
TEST(InflateStreams, HuffmanBlockStartingWithNoOutputSpace) {
    StreamWriter s;
    s.storedBlock(false, bytesOf("abcd"));
    s.fixedBlock(true);
    s.literal('e');
    s.endOfBlock();
    const Bytes stream = s.stream();
    const Decoded d = decodeStream(stream, fixedSize(65535), fixedSize(4));
    EXPECT_EQ(d.status, InfStreamEnd);
    EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "abcde");
}

// A distance may not reach into the previous stream after a reset.
TEST(InflateStreams, NoDistanceReachesAnEarlierStream) {
    InflateState* state = nullptr;
    ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
    const Bytes first = zlibCompress(textData(5000, 3));
    EXPECT_EQ(decodeWith(state, first, fixedSize(65535), fixedSize(8192)).status, InfStreamEnd);
    decoderReset(state);
    StreamWriter s;
    s.fixedBlock(true);
    s.literal('a');
    s.match(257, 0, 0, 4, 1, 0);  // distance 5 after one byte of this stream
    s.endOfBlock();
    const Bytes second = s.stream();
    EXPECT_EQ(decodeWith(state, withPadding(second), fixedSize(65535), fixedSize(8192)).status, InfBadData);
    // The same one byte at a time, through the states alone.
    decoderRelease(&state);
    ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
    EXPECT_EQ(decodeWith(state, first, fixedSize(65535), fixedSize(8192)).status, InfStreamEnd);
    decoderReset(state);
    EXPECT_EQ(decodeWith(state, second, fixedSize(1), fixedSize(1)).status, InfBadData);
    decoderRelease(&state);
}

// A dynamic block with incomplete literal/length and distance codes (two
// codes of 15 bits beside codes of 1 and 2 bits): their lookups lie in the
// table block, the block's one allocation. With each allocation failing in
// turn, the step answers ErrNoMemory when it is the block's, and the next
// step reads the header on from the same place. Whole and one byte at a time.
TEST(InflateStreams, TableBlockFailingForMemoryIsMadeAgain) {
    // 'a' length 1, 256 length 2, 257 and 258 length 15; distance code 0
    // length 1, codes 1 and 2 length 15.
    StreamWriter w;
    w.dynamicBlock(true, 2, 2, {{18, 86}, {1}, {18, 127}, {18, 9}, {2}, {15}, {15}, {1}, {15}, {15}});
    w.literal('a');
    w.match(257, 0, 0, 0, 0, 0);  // length 3, distance 1
    w.endOfBlock();
    const Bytes stream = w.stream();
    for (const uint32_t chunk : {65535u, 1u}) {
        const Bytes input = chunk == 1 ? stream : withPadding(stream);
        int failures = 0;
        for (int64_t n = 1; n <= 4; ++n) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", allocation " + std::to_string(n) + " failing");
            InflateState* state = nullptr;
            ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
            HostTestFailAllocation(n);
            uint8_t out[16];
            state->outNext = out;
            state->outAvail = int32_t(sizeof out);
            size_t pos = 0;
            bool failed = false;
            int32_t r = 0;
            for (int steps = 0; steps < 100000; ++steps) {
                if (state->inAvail == 0 && pos < input.size()) {
                    const size_t take = std::min<size_t>(chunk, input.size() - pos);
                    state->inNext = input.data() + pos;
                    state->inAvail = int32_t(take);
                    pos += take;
                }
                r = inflateStep(state);
                if (r == ErrNoMemory) {
                    failed = true;
                    continue;
                }
                if (r != InfNeedInput || pos == input.size()) break;
            }
            HostTestFailAllocation(0);
            EXPECT_EQ(r, InfStreamEnd);
            EXPECT_EQ(std::string(out, state->outNext), "aaaa");
            failures += failed ? 1 : 0;
            decoderRelease(&state);
        }
        EXPECT_EQ(failures, 1);  // the table block; the builds allocate nothing
    }
}

// An incomplete code's lookup lies in the block's table room as any other
// does: while such a block is decoded, the one table block is all that is
// allocated beyond the record (a large incomplete literal/length code, 288
// lengths of 9 bits, and one with codes longer than its main table).
TEST(InflateStreams, IncompleteCodesAllocateOnlyTheTableBlock) {
    const std::vector<CL> longCode = {{18, 86}, {1}, {12}, {12}, {18, 127}, {18, 7}, {2}, {0}};
    struct Case {
        const char* name;
        uint32_t hlit, hdist;
        std::vector<CL> lengths;
        std::vector<uint32_t> literals;
    };
    const std::vector<Case> cases = {
        {"288 lengths of 9 bits", 31, 31, allLengthsHeader(), {'h', 'i', 200, 'h'}},
        {"codes longer than the lookup", 0, 0, longCode, {'a', 'b', 'c', 'a'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        w.dynamicBlock(true, c.hlit, c.hdist, c.lengths);
        for (const uint32_t l : c.literals) w.literal(l);
        w.endOfBlock();
        const Bytes stream = w.stream();
        const int64_t before = HostTestLiveBlocks();
        InflateState* state = nullptr;
        ASSERT_EQ(decoderCreate(nullptr, 0, &state), 0);
        const int64_t record = HostTestLiveBlocks();
        uint8_t out[1];
        std::string got;
        state->inNext = stream.data();
        state->inAvail = int32_t(stream.size());
        int32_t r = 0;
        do {
            state->outNext = out;
            state->outAvail = 1;
            r = inflateStep(state);
            got.append(reinterpret_cast<const char*>(out), size_t(state->outNext - out));
            EXPECT_LE(HostTestLiveBlocks(), record + 1);
        } while (r == InfOutputFull);
        EXPECT_EQ(r, InfStreamEnd);
        EXPECT_EQ(got.size(), c.literals.size());
        for (size_t i = 0; i < got.size() && i < c.literals.size(); ++i) EXPECT_EQ(uint8_t(got[i]), c.literals[i]);
        decoderRelease(&state);
        EXPECT_EQ(HostTestLiveBlocks(), before);
    }
}

}  // namespace
}  // namespace zeltest
