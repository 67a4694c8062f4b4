// Building Deflate streams field by field, on top of zeltest::BitWriter: the
// fixed code, matches, dynamic block headers with any code-length code and
// any sequence of code-length symbols, complete codes of any size, and zlib
// streams whose blocks change kind. Used by the robust tests and by the fuzz
// seed generator.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "test_support.h"

namespace zelfields {

using zeltest::BitWriter;
using zeltest::Bytes;

// Canonical codes (most significant bit first) of a set of lengths.
inline std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths) {
    return zeltest::canonicalCodes(std::vector<uint32_t>(lengths.begin(), lengths.end()));
}

// A code given by its lengths; put() writes a symbol's code.
struct Code {
    std::vector<int> lengths;
    std::vector<uint32_t> codes;
    explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(canonicalCodes(lengths)) {}
    void put(BitWriter& w, int symbol) const { w.huffman(codes[size_t(symbol)], lengths[size_t(symbol)]); }
};

// Lengths of a complete code of n >= 2 symbols: L bits for the last ones,
// L - 1 for the first 2^L - n, where 2^L is the smallest power of 2 >= n.
inline std::vector<int> completeLengths(int n) {
    int bits = 1;
    while ((1 << bits) < n) ++bits;
    std::vector<int> lengths(size_t(n), bits);
    for (int s = 0; s < (1 << bits) - n; ++s) lengths[size_t(s)] = bits - 1;
    return lengths;
}

// A block header: BFINAL, BTYPE.
inline void blockHeader(BitWriter& w, bool final, uint32_t type) {
    w.bits(final ? 1 : 0, 1);
    w.bits(type, 2);
}

// A stored block with its bytes; `nlen` replaces the one's complement of LEN when set.
inline void storedBlock(BitWriter& w, bool final, const Bytes& data, int nlen = -1) {
    blockHeader(w, final, 0);
    w.alignToByte();
    const uint32_t len = uint32_t(data.size());
    const uint32_t n = nlen >= 0 ? uint32_t(nlen) : (~len & 0xFFFFu);
    w.byte(uint8_t(len)), w.byte(uint8_t(len >> 8)), w.byte(uint8_t(n)), w.byte(uint8_t(n >> 8));
    for (uint8_t b : data) w.byte(b);
}

// A symbol of the fixed literal/length code.
inline void fixedLiteral(BitWriter& w, int symbol) {
    if (symbol < 144) w.huffman(0x30u + uint32_t(symbol), 8);
    else if (symbol < 256) w.huffman(0x190u + uint32_t(symbol - 144), 9);
    else if (symbol < 280) w.huffman(uint32_t(symbol - 256), 7);
    else w.huffman(0xC0u + uint32_t(symbol - 280), 8);
}

// A match in a fixed block: length symbol and extra bits, distance code and extra bits.
inline void fixedMatch(BitWriter& w, int lengthSymbol, uint32_t lengthExtra, int lengthExtraBits, int distanceCode,
                       uint32_t distanceExtra, int distanceExtraBits) {
    fixedLiteral(w, lengthSymbol);
    if (lengthExtraBits) w.bits(lengthExtra, lengthExtraBits);
    w.huffman(uint32_t(distanceCode), 5);
    if (distanceExtraBits) w.bits(distanceExtra, distanceExtraBits);
}

inline constexpr int codeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A code-length symbol with the value of its extra bits (repeat codes only).
using LengthSymbol = std::pair<int, uint32_t>;

// A dynamic block header: the code-length code (lengths by symbol 0..18) and
// the sequence of code-length symbols, as they stand (nothing is checked).
inline void dynamicHeader(BitWriter& w, bool final, int hlit, int hdist, const std::vector<int>& clLengths,
                          const std::vector<LengthSymbol>& sequence) {
    blockHeader(w, final, 2);
    w.bits(uint32_t(hlit - 257), 5);
    w.bits(uint32_t(hdist - 1), 5);
    int hclen = 19;
    while (hclen > 4 && clLengths[size_t(codeLengthOrder[hclen - 1])] == 0) --hclen;
    w.bits(uint32_t(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) w.bits(uint32_t(clLengths[size_t(codeLengthOrder[i])]), 3);
    const Code cl(clLengths);
    for (const auto& [symbol, extra] : sequence) {
        cl.put(w, symbol);
        if (symbol == 16) w.bits(extra, 2);
        if (symbol == 17) w.bits(extra, 3);
        if (symbol == 18) w.bits(extra, 7);
    }
}

// A code-length code giving symbols 0..15 four bits each and no repeat codes.
inline std::vector<int> plainCodeLengthCode() {
    std::vector<int> cl(19, 0);
    for (int s = 0; s < 16; ++s) cl[size_t(s)] = 4;
    return cl;
}

// A code-length code with the repeat codes: 13 symbols of 4 bits (0..9 and
// 16..18) and 6 of 5 bits (10..15).
inline std::vector<int> repeatCodeLengthCode() {
    std::vector<int> cl(19, 5);
    for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18}) cl[size_t(s)] = 4;
    return cl;
}

// The header of a dynamic block with these codes, each length written by itself.
inline void dynamicCodes(BitWriter& w, bool final, const std::vector<int>& lit, const std::vector<int>& dist) {
    std::vector<LengthSymbol> seq;
    for (int l : lit) seq.push_back({l, 0});
    for (int l : dist) seq.push_back({l, 0});
    dynamicHeader(w, final, int(lit.size()), int(dist.size()), plainCodeLengthCode(), seq);
}

// zlib's stream of `data` in three parts: stored, fixed-code and dynamic-code blocks.
inline Bytes mixedStream(const Bytes& data) {
    z_stream zs{};
    deflateInit2(&zs, 0, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(data.size() * 2 + 1024);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const size_t third = data.size() / 3;
    const struct {
        int level, strategy;
    } parts[3] = {{0, Z_DEFAULT_STRATEGY}, {6, Z_FIXED}, {9, Z_DEFAULT_STRATEGY}};
    for (int i = 0; i < 3; ++i) {
        deflateParams(&zs, parts[i].level, parts[i].strategy);
        const size_t from = third * size_t(i);
        const size_t to = i == 2 ? data.size() : third * size_t(i + 1);
        zs.next_in = const_cast<Bytef*>(data.data() + from);
        zs.avail_in = uInt(to - from);
        deflate(&zs, i == 2 ? Z_FINISH : Z_FULL_FLUSH);
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace zelfields
