// Writes the seed corpora of the fuzz targets, run by the build:
//   make_seeds <dir>  ->  <dir>/inflate, <dir>/zelmain, <dir>/huff_table
// Each directory is emptied first. The seeds are small: zlib streams of
// varied data and settings, hand-built streams that reach each decoder state
// and error, message sequences for ZelMain, and sets of code lengths.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "deflate_fields.h"
#include "test_support.h"
#include "zelflate/zelflate.h"
#include "zelmain_ops.h"

using zeltest::BitWriter;
using zeltest::Bytes;
namespace fs = std::filesystem;

namespace {

struct Corpus {
    fs::path dir;
    int number = 0;
    void write(const std::string& name, const Bytes& bytes) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%03d-", number++);
        std::ofstream out(dir / (prefix + name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    }
};

// ---------------------------------------------------------------------------
// Deflate streams built field by field.

using namespace zelfields;

Bytes wrap(const BitWriter& w0) {
    BitWriter w = w0;
    return zeltest::zlibWrap(w.finish());
}

// A complete dynamic block with the given codes: literals "dyn", a match
// (length symbol 258 = length 4, distance code 2 = distance 3), end of block.
void dynamicBlock(BitWriter& w, bool final, const std::vector<int>& lit, const std::vector<int>& dist) {
    dynamicCodes(w, final, lit, dist);
    const Code litCode(lit);
    const Code distCode(dist);
    for (int c : {'d', 'y', 'n'}) litCode.put(w, c);
    if (lit.size() > 258 && litCode.lengths[258] != 0 && dist.size() > 2 && distCode.lengths[2] != 0) {
        litCode.put(w, 258);
        distCode.put(w, 2);
    }
    litCode.put(w, 256);
}

Bytes prefixed(uint8_t flags, uint8_t seed, const Bytes& stream) {
    // Built by push_back and resize: GCC 12 at -O3 reports a false
    // array-bounds error for an insert after a two-byte initializer list.
    Bytes b;
    b.reserve(stream.size() + 2);
    b.push_back(flags);
    b.push_back(seed);
    b.resize(stream.size() + 2);
    std::copy(stream.begin(), stream.end(), b.begin() + 2);
    return b;
}

void inflateSeeds(Corpus& c) {
    // The same stream under a few settings of the harness.
    const std::pair<uint8_t, uint8_t> settings[] = {{0x00, 0}, {0x15, 7}, {0x2E, 3}, {0x53, 11}, {0x39, 29}};
    size_t which = 0;
    auto add = [&](const std::string& name, const Bytes& stream, int variants = 2) {
        for (int v = 0; v < variants; ++v) {
            const auto& s = settings[(which + size_t(v)) % (sizeof settings / sizeof settings[0])];
            c.write(name + "-" + std::to_string(v), prefixed(s.first, s.second, stream));
        }
        ++which;
    };

    // zlib's streams.
    const Bytes text = zeltest::textData(6000, 1);
    const Bytes binary = zeltest::binaryData(5000, 2);
    Bytes image = zeltest::imageData(64, 24, 3, 8, 3);
    zeltest::applyHorizontalDifferencing(image, 64, 3, 8);
    const Bytes random = zeltest::randomData(1500, 4);
    const Bytes repetitive = zeltest::repetitiveData(9000, 5);
    add("zlib-empty", zeltest::zlibCompress(Bytes{}, 6));
    add("zlib-one", zeltest::zlibCompress(Bytes{'a'}, 6));
    for (int level : {0, 1, 6, 9}) add("zlib-text-l" + std::to_string(level), zeltest::zlibCompress(text, level));
    add("zlib-binary", zeltest::zlibCompress(binary, 9));
    add("zlib-image", zeltest::zlibCompress(image, 6));
    add("zlib-random", zeltest::zlibCompress(random, 6));
    add("zlib-repetitive-rle", zeltest::zlibCompress(repetitive, 6, 15, Z_RLE));
    add("zlib-text-fixed", zeltest::zlibCompress(text, 6, 15, Z_FIXED));
    add("zlib-text-huffman", zeltest::zlibCompress(text, 6, 15, Z_HUFFMAN_ONLY));
    add("zlib-text-wb9", zeltest::zlibCompress(text, 9, 9));
    add("zlib-long-matches", zeltest::zlibCompress(Bytes(40000, 'z'), 9));
    add("zlib-mixed-blocks", mixedStream(zeltest::textData(12000, 6)), 3);
    const Bytes whole = zeltest::zlibCompress(text, 6);
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(9), whole.size() / 2, whole.size() - 5}) {
        add("zlib-truncated-" + std::to_string(cut), Bytes(whole.begin(), whole.begin() + long(cut)), 1);
    }
    Bytes cinfo15 = zeltest::zlibCompress(text, 6);
    cinfo15[0] = 0xF8;
    cinfo15[1] = 0x00;
    add("header-cinfo15", cinfo15);
    for (const auto& h : std::vector<Bytes>{{0x78, 0x9D}, {0x77, 0x09}, {0x78, 0xBB}, {0x78}}) {
        Bytes s = h;
        s.insert(s.end(), {0x03, 0x00});
        add("header-bad", s, 1);
    }

    // Stored blocks: an empty one, one across chunks, a bad NLEN, an endless run.
    {
        BitWriter w;
        w.bits(0, 1), w.bits(0, 2), w.alignToByte();
        w.byte(0), w.byte(0), w.byte(0xFF), w.byte(0xFF);
        w.bits(1, 1), w.bits(0, 2), w.alignToByte();
        const char* hello = "hello, stored";
        w.byte(13), w.byte(0), w.byte(uint8_t(~13)), w.byte(0xFF);
        for (const char* p = hello; *p; ++p) w.byte(uint8_t(*p));
        add("stored", wrap(w));
    }
    {
        BitWriter w;
        w.bits(1, 1), w.bits(0, 2), w.alignToByte();
        w.byte(5), w.byte(0), w.byte(0xFA), w.byte(0xFE);  // NLEN off by one bit
        add("stored-bad-nlen", wrap(w));
    }
    {
        BitWriter w;
        for (int k = 0; k < 20; ++k) {
            w.bits(0, 1), w.bits(0, 2), w.alignToByte();
            w.byte(100), w.byte(0), w.byte(uint8_t(~100)), w.byte(0xFF);
            for (int i = 0; i < 100; ++i) w.byte(uint8_t(i * k));
        }
        add("stored-never-final", zeltest::zlibWrap(w.finish(), false));
    }
    // Fixed blocks: literals and overlapping matches, the longest lengths, a
    // stored block then a match into it, the bad symbols and a distance too far.
    {
        BitWriter w;
        w.bits(1, 1), w.bits(1, 2);
        for (int ch : {'a', 'b', 'c'}) fixedLiteral(w, ch);
        fixedMatch(w, 264, 0, 0, 2, 0, 0);  // length 10, distance 3
        fixedMatch(w, 285, 0, 0, 0, 0, 0);  // length 258, distance 1
        fixedMatch(w, 284, 31, 5, 4, 1, 1); // length 258, distance 6
        fixedLiteral(w, 256);
        add("fixed-matches", wrap(w), 3);
    }
    {
        BitWriter w;
        w.bits(0, 1), w.bits(0, 2), w.alignToByte();
        w.byte(4), w.byte(0), w.byte(0xFB), w.byte(0xFF);
        for (int ch : {'w', 'x', 'y', 'z'}) w.byte(uint8_t(ch));
        w.bits(1, 1), w.bits(1, 2);
        fixedMatch(w, 258, 0, 0, 3, 0, 0);  // length 4, distance 4: the stored bytes
        fixedLiteral(w, 256);
        add("stored-then-fixed", wrap(w));
    }
    for (int bad : {286, 287}) {
        BitWriter w;
        w.bits(1, 1), w.bits(1, 2);
        fixedLiteral(w, 'q');
        fixedLiteral(w, bad);
        add("fixed-symbol-" + std::to_string(bad), wrap(w), 1);
    }
    for (int code : {30, 31}) {
        BitWriter w;
        w.bits(1, 1), w.bits(1, 2);
        fixedLiteral(w, 'q');
        fixedMatch(w, 257, 0, 0, code, 0, 0);
        add("fixed-distance-" + std::to_string(code), wrap(w), 1);
    }
    {
        BitWriter w;
        w.bits(1, 1), w.bits(1, 2);
        fixedLiteral(w, 'q');
        fixedMatch(w, 257, 0, 0, 1, 0, 0);  // distance 2 after one byte
        fixedLiteral(w, 256);
        add("fixed-too-far", wrap(w), 1);
    }
    {
        BitWriter w;
        w.bits(1, 1), w.bits(3, 2);
        add("block-type-3", wrap(w), 1);
    }
    // Dynamic blocks.
    {
        std::vector<int> lit(257, 0);
        for (int s = 0; s < 256; ++s) lit[size_t(s)] = 9;
        lit[256] = 1;
        std::vector<int> dist = {1, 1};
        BitWriter w;
        dynamicBlock(w, true, lit, dist);
        add("dynamic-simple", wrap(w), 3);
    }
    {
        BitWriter w;
        dynamicBlock(w, false, completeLengths(288), completeLengths(32));
        dynamicBlock(w, true, completeLengths(286), completeLengths(30));
        add("dynamic-hlit31-hdist31", wrap(w), 3);
    }
    {
        // Literals only: every distance length 0.
        std::vector<int> lit(257, 0);
        for (int s = 0; s < 256; ++s) lit[size_t(s)] = 9;
        lit[256] = 1;
        BitWriter w;
        dynamicBlock(w, true, lit, {0});
        add("dynamic-no-distances", wrap(w), 2);
    }
    {
        // Incomplete literal code (zlib refuses it, the decoder takes it).
        std::vector<int> lit(257, 0);
        for (int s = 'a'; s <= 'z'; ++s) lit[size_t(s)] = 5;
        lit[256] = 5;
        BitWriter w;
        dynamicBlock(w, true, lit, {1});
        add("dynamic-incomplete", wrap(w), 2);
    }
    {
        // Over-subscribed literal code.
        std::vector<int> lit(257, 8);
        BitWriter w;
        dynamicBlock(w, true, lit, {1});
        add("dynamic-oversubscribed", wrap(w), 1);
    }
    {
        // Repeat codes; a run past the last distance length; a run that goes on
        // from the literal/length lengths into the distance lengths; a code 16
        // with no length before it.
        const std::vector<int> cl = repeatCodeLengthCode();
        BitWriter w;
        dynamicHeader(w, true, 257, 2, cl,
                      {{18, 86},    // 97 zeros: 0..96
                       {3, 0},      // 97: length 3
                       {16, 1},     // 98..101: length 3
                       {3, 0},      // 102
                       {18, 127},   // 138 zeros: 103..240
                       {18, 4},     // 15 zeros: 241..255
                       {2, 0},      // 256: length 2, the code is complete
                       {1, 0},      // distance 0
                       {16, 0}});   // 3 more: past the end of the distance lengths
        add("dynamic-repeat-past-end", wrap(w), 2);

        std::vector<int> lit(258, 0);
        for (int s = 97; s <= 100; ++s) lit[size_t(s)] = 3;
        lit[256] = 2;
        lit[257] = 2;
        BitWriter v;
        dynamicHeader(v, true, 258, 4, cl,
                      {{18, 86}, {3, 0}, {16, 0}, {18, 127}, {18, 6}, {2, 0},
                       {16, 0},            // 257 and the first two distance lengths: 2
                       {2, 0}, {2, 0}});   // the other two distance lengths
        const Code litCode(lit);
        const Code distCode({2, 2, 2, 2});
        litCode.put(v, 'a');
        litCode.put(v, 'b');
        litCode.put(v, 257);  // length 3
        distCode.put(v, 1);   // distance 2
        litCode.put(v, 256);
        add("dynamic-repeat-crossing", wrap(v), 3);

        BitWriter u;
        dynamicHeader(u, true, 257, 2, cl, {{16, 0}});
        add("dynamic-repeat-first", wrap(u), 1);
    }
    {
        // A code-length code with every length 0.
        BitWriter w;
        dynamicHeader(w, true, 257, 1, std::vector<int>(19, 0), {});
        w.bits(0, 8);
        add("dynamic-empty-code-length-code", wrap(w), 1);
    }
}

// ---------------------------------------------------------------------------
// Message sequences for ZelMain.

using zelops::OpWriter;

void zelmainSeeds(Corpus& c) {
    using namespace zelops;
    struct Image {
        uint32_t width, height, samples, bits, predictor;
    };
    // Every predictor layout, over more than one output buffer.
    const Image images[] = {{40, 30, 1, 8, 1},   {300, 40, 3, 8, 2},  {60, 40, 4, 16, 2}, {97, 30, 4, 8, 2},
                            {500, 10, 1, 16, 2}, {50, 60, 3, 16, 2},  {301, 30, 1, 8, 2}, {20, 40, 1, 16, 1}};
    int n = 0;
    for (const Image& im : images) {
        Bytes raster = zeltest::imageData(im.width, im.height, im.samples, im.bits, uint32_t(n + 1));
        if (im.predictor == 2) zeltest::applyHorizontalDifferencing(raster, im.width, im.samples, im.bits);
        const Bytes stream = zeltest::zlibCompress(raster, n % 2 ? 9 : 1);
        OpWriter w;
        w.imageTags(im.width, im.bits, im.samples, im.predictor);
        w.op(OpPrepare);
        w.op(OpOpen);
        w.data(stream.data(), stream.size(), size_t(97 + 400 * n));
        w.op(OpZero);
        w.data(stream.data(), stream.size());  // a second strip
        w.op(OpZero);
        w.op(OpClose);
        c.write("image-" + std::to_string(n++), w.bytes);
    }
    const Bytes stream = zeltest::zlibCompress(zeltest::imageData(64, 64, 3, 8, 9), 6);
    {
        // Two instances decoding interleaved, with different tags and ids.
        OpWriter w;
        w.imageTags(64, 8, 3, 1, 0);
        w.imageTags(64, 16, 4, 2, 1);
        w.op(OpFilterId, 1);
        w.u16(0x1234);
        w.op(OpOpen, 0);
        w.op(OpOpen, 1);
        for (size_t at = 0; at < stream.size(); at += 1000) {
            const size_t k = std::min<size_t>(1000, stream.size() - at);
            w.data(stream.data() + at, k, 65535, 0);
            w.data(stream.data() + at, k, 65535, 1);
        }
        w.op(OpClose, 1);
        w.op(OpClose, 0);
        c.write("two-instances", w.bytes);
    }
    {
        // Hostile order: data before open, close twice, data after close, garbage.
        OpWriter w;
        w.data(stream.data(), 10);
        w.op(OpClose);
        w.op(OpOpen);
        w.op(OpOpen);
        w.op(OpGarbage);
        w.u16(0);
        w.u32(12345);
        w.op(OpRepeat);
        w.u16(0);
        w.u8(0x78);
        w.op(OpClose);
        w.op(OpClose);
        w.data(stream.data(), 10);
        w.op(OpZero, 0, HighWparamBit);
        c.write("hostile-order", w.bytes);
    }
    {
        // Known strips after damage of every kind, recovered by the zero
        // count or by MsgOpen: each whole strip after it must be exact.
        const struct {
            uint32_t width, bits, samples, predictor;
        } layouts[] = {{97, 8, 3, 2}, {61, 16, 4, 2}, {300, 8, 1, 1}, {40, 8, 4, 2}};
        uint8_t which = 0;
        for (const auto& l : layouts) {
            OpWriter w;
            w.imageTags(l.width, l.bits, l.samples, l.predictor);
            w.op(OpOpen);
            w.strip(which++ % 5, ChunksRandom);
            w.strip(3, Chunks7, 0x80 | 50);  // cut
            w.strip(2, Chunks1000);
            w.data(stream.data(), stream.size() / 3);  // another stream, cut
            w.op(OpZero);
            w.strip(1, Chunks64);
            w.op(OpGarbage);
            w.u16(3000);
            w.u32(77);
            w.op(OpZero);
            w.op(OpOpen);
            w.strip(4, ChunksWhole);
            w.op(OpFailAlloc);
            w.u8(1);
            w.strip(3, Chunks1000);
            w.op(OpOpen);
            w.strip(2, Chunks7);
            w.op(OpOutputFail);
            w.u8(0);
            w.u8(FailSmall);
            w.strip(3, ChunksRandom);
            w.op(OpOpen);
            w.strip(3, Chunks1);
            w.data(stream.data(), stream.size() / 2);
            w.op(OpClose);
            w.op(OpOpen);
            w.strip(0, Chunks1);
            // A cut strip whose last, shorter block the output link refuses.
            w.op(OpOutputFail);
            w.u8(1);
            w.u8(which % 2 ? FailMinusOne : FailComposed);
            w.strip(3, Chunks1000, 0x80 | 40);
            w.strip(2, Chunks7);
            w.op(OpClose);
            c.write("damage-and-recovery-" + std::to_string(which), w.bytes);
        }
    }
    {
        // After the end of a stream: 4 bytes accepted, 5 refused, zero count, next.
        const Bytes small = zeltest::zlibCompress(zeltest::textData(100, 3), 6);
        OpWriter w;
        w.op(OpOpen);
        w.data(small.data(), small.size());
        w.data(small.data(), 4);
        w.data(small.data(), 5);
        w.op(OpZero);
        w.data(small.data(), small.size());
        w.op(OpClose);
        c.write("after-stream-end", w.bytes);
    }
    {
        // Allocation failures at open and during data, downstream failures.
        OpWriter w;
        w.imageTags(64, 8, 3, 2);
        for (uint8_t k : {1, 2, 3, 5, 9}) {
            w.op(OpFailAlloc);
            w.u8(k);
            w.op(OpOpen);
            w.data(stream.data(), stream.size(), 3000);
            w.op(OpZero);
        }
        w.op(OpFailAlloc);
        w.u8(0);
        for (uint8_t sel = 0; sel < OutputFailSelCount; ++sel) {
            w.op(OpOpen);
            w.op(OpOutputFail);
            w.u8(sel);
            w.u8(sel);
            w.data(stream.data(), stream.size());
            w.op(OpZero);
        }
        w.op(OpClose);
        c.write("failures", w.bytes);
    }
    {
        // Gigantic and zero tag values with the predictor, other messages,
        // links switched off, high bits on codes, null records.
        OpWriter w;
        w.tag(TagWidth, 0);
        w.tag(TagPredictor, 2);
        w.tag(TagBits, 8);
        w.tag(TagSamples, 1);
        w.op(OpOpen);
        w.data(stream.data(), stream.size());
        w.op(OpZero);
        w.tag(TagWidth, 0xFFFFFFFFull);
        w.tag(TagSamples, 0);
        w.data(stream.data(), stream.size());
        w.op(OpZero);
        w.tag(TagBits, (uint64_t(1) << 32) | 16);
        w.tag(TagSamples, 4);
        w.tag(TagWidth, 1u << 30);
        w.data(stream.data(), stream.size());
        w.op(OpZero);
        w.tag(TagBits, 12);
        w.data(stream.data(), stream.size());
        w.anyTag(ZelTagCompression, 8);
        w.anyTag(273, 12345);
        w.op(OpLinks);
        w.u8(0);
        w.op(OpPrepare);
        w.op(OpGetModule);
        w.op(OpQuerySize, 0, HighMessageBit);
        w.op(OpOther);
        w.u16(0x0700);
        w.u64(1);
        w.u64(2);
        w.op(OpDefaultResult);
        w.u8(3);
        for (uint8_t sel = 0; sel < NullSelCount; ++sel) {
            w.op(OpNullRecord);
            w.u8(sel);
            w.u16(259);
            w.u8(ValueByte);
            w.u8(8);
        }
        w.op(OpData, 0, HighMessageBit | HighWparamBit);
        w.u16(3);
        w.u8(1), w.u8(2), w.u8(3);
        w.op(OpClose);
        c.write("hostile-tags", w.bytes);
    }
}

// ---------------------------------------------------------------------------
// Code lengths for the code tables.

void huffSeeds(Corpus& c) {
    // flags, aux, count (16 bits), then (16-bit symbol, length) per add, then
    // the chunk byte and the bits.
    auto lengths = [&](const std::string& name, uint8_t flags, uint8_t aux,
                       const std::vector<std::pair<uint16_t, uint8_t>>& adds, const Bytes& bits) {
        Bytes b{flags, aux, uint8_t(adds.size()), uint8_t(adds.size() >> 8)};
        for (const auto& [symbol, length] : adds) {
            b.push_back(uint8_t(symbol));
            b.push_back(uint8_t(symbol >> 8));
            b.push_back(length);
        }
        b.push_back(uint8_t(c.number * 37 + 1));
        b.insert(b.end(), bits.begin(), bits.end());
        c.write(name, b);
    };
    const Bytes bits = zeltest::randomData(64, 7);
    std::vector<std::pair<uint16_t, uint8_t>> fixed;
    for (uint16_t s = 0; s < 288; ++s) fixed.push_back({s, uint8_t(s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8)});
    lengths("fixed-literal", 0x04, 0, fixed, bits);
    lengths("fixed-literal-plain", 0x00, 0, fixed, bits);
    std::vector<std::pair<uint16_t, uint8_t>> distance;
    for (uint16_t s = 0; s < 30; ++s) distance.push_back({s, 5});
    lengths("thirty-of-five", 0x08, 0, distance, bits);
    std::vector<std::pair<uint16_t, uint8_t>> chain;
    for (uint16_t l = 1; l <= 15; ++l) chain.push_back({uint16_t(l - 1), uint8_t(l)});
    chain.push_back({15, 15});
    lengths("chain-1-to-15", 0x00, 0, chain, Bytes(8, 0xFF));
    lengths("single-length-1", 0x08, 0, {{0, 1}}, Bytes{0x02});
    lengths("empty", 0x00, 0, {{0, 0}, {1, 0}}, bits);
    lengths("incomplete-1-3", 0x00, 0, {{0, 1}, {1, 3}}, bits);
    lengths("incomplete-2-3-3", 0x00, 0, {{0, 2}, {1, 3}, {2, 3}}, bits);
    lengths("oversubscribed", 0x00, 0, {{0, 1}, {1, 1}, {2, 1}}, bits);
    lengths("length-16", 0x20, 0, {{0, 16}, {1, 1}, {2, 1}}, bits);
    lengths("full-table", 0x40, 2, {{0, 2}, {1, 2}, {2, 2}, {3, 2}}, bits);
    // Code-length code in the order of the header: 16, 17, 18, 0, 8, ...
    const uint16_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<std::pair<uint16_t, uint8_t>> cl;
    for (int i = 0; i < 19; ++i) cl.push_back({order[i], uint8_t(i < 13 ? 4 : 5)});
    lengths("code-length-order", 0x00, 0, cl, bits);
    lengths("build-fault", 0x10, 2, fixed, bits);
    lengths("wide-symbols", 0x03, 0x55, chain, bits);
    // Complete codes grown by splits.
    for (uint8_t splits : {3, 40, 200}) {
        Bytes b{0x80, splits, splits, 0};
        const Bytes choices = zeltest::randomData(size_t(splits) * 3 + 300, splits);
        b.insert(b.end(), choices.begin(), choices.end());
        c.write("complete-" + std::to_string(splits), b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    Corpus inflate{root / "inflate"}, zelmain{root / "zelmain"}, huff{root / "huff_table"};
    for (Corpus* c : {&inflate, &zelmain, &huff}) {
        fs::remove_all(c->dir);
        fs::create_directories(c->dir);
    }
    inflateSeeds(inflate);
    zelmainSeeds(zelmain);
    huffSeeds(huff);
    return 0;
}
