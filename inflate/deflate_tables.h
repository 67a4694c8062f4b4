// The constant tables of the Deflate format (RFC 1951 3.2.5), and the packed
// entries of the code tables' lookups.
#pragma once

#include <cstdint>

// Base length and extra bits of length symbols 257..285.
inline constexpr uint32_t LengthSymbols = 29;
inline constexpr uint16_t lengthBase[LengthSymbols] = {3,  4,  5,  6,  7,  8,  9,   10,  11,  13,
                                                       15, 17, 19, 23, 27, 31, 35,  43,  51,  59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t lengthExtra[LengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distance and extra bits of distance codes 0..29.
inline constexpr uint32_t DistanceCodes = 30;
inline constexpr uint16_t distanceBase[DistanceCodes] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t distanceExtra[DistanceCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The repeat codes among a dynamic header's code lengths (RFC 1951 3.2.7),
// by symbol - 16: code 16 repeats the length before it, 17 and 18 enter
// zeros. Each takes lengthRunExtra bits, and its run is lengthRunBase plus
// their value: 3-6, 3-10 and 11-138 lengths.
inline constexpr uint8_t lengthRunExtra[3] = {2, 3, 7};
inline constexpr uint8_t lengthRunBase[3] = {3, 3, 11};
inline constexpr uint32_t LongestLengthRun = 138;

// The fixed code (RFC 1951 3.2.6): the length of each literal/length
// symbol's code, and the distance codes' length.
constexpr uint32_t fixedLiteralLength(uint32_t symbol) {
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
inline constexpr uint32_t FixedDistanceLength = 5;

// The alphabets' sizes: the most code lengths a dynamic header gives each
// (HLIT, HDIST and HCLEN at their largest). Literal/length symbols 286 and
// 287 and distance codes 30 and 31 may have codes but are not defined.
inline constexpr uint32_t LiteralSymbols = 288;
inline constexpr uint32_t DistanceSymbols = 32;
inline constexpr uint32_t CodeLengthSymbols = 19;

// The format's limits, checked against the tables above.
inline constexpr uint32_t MaxCodeLength = 15;        // the longest Huffman code
inline constexpr uint32_t MaxCodeLengthCode = 7;     // the longest code of the code-length code
inline constexpr uint32_t MaxMatchLength = 258;
inline constexpr uint32_t LongestLengthExtra = 5;    // extra bits of a length symbol
inline constexpr uint32_t LongestDistanceExtra = 13; // extra bits of a distance code
inline constexpr uint32_t MaxDistance = 32768;

constexpr bool tablesWithinLimits() {
    for (uint32_t i = 0; i < LengthSymbols; ++i) {
        if (lengthExtra[i] > LongestLengthExtra) return false;
        if (lengthBase[i] + (1u << lengthExtra[i]) - 1u > MaxMatchLength) return false;
    }
    for (uint32_t i = 0; i < DistanceCodes; ++i) {
        if (distanceExtra[i] > LongestDistanceExtra) return false;
        if (distanceBase[i] + (1u << distanceExtra[i]) - 1u > MaxDistance) return false;
    }
    return true;
}
static_assert(tablesWithinLimits(), "no length or distance goes past the limits");

// What a table's symbols mean, for the packed lookup entries. Each alphabet
// has its defined symbols, which an entry carries (a byte, a base, a
// code-length symbol); any other symbol (literal/length 286 and 287,
// distance 30 and 31, a wider one a caller entered) is marked undefined and
// carries the position of its entry among the table's entries, from which
// decodeSymbol gives it back whole.
enum : uint8_t {
    AlphabetPlain = 0,       // no symbol is defined: every entry carries its position (a table of arbitrary symbols)
    AlphabetLiteral = 1,     // literal/length symbols 0..285
    AlphabetDistance = 2,    // distance codes 0..29
    AlphabetCodeLength = 3,  // the code-length code's symbols 0..18
};

// A packed lookup entry (docs/decoder.md, "Code tables"):
//   leaf:  bits 0-5   bits to drop: the code's length, plus the extra bits of
//                     a length or distance symbol
//          bits 8-11  the code's length (where the extra bits begin)
//          bit 12     a literal (literal/length alphabet)
//          bit 13     the end-of-block symbol
//          bit 14     a symbol the alphabet does not define
//          bits 16-31 the literal byte, the base length/distance, the
//                     code-length symbol, or (undefined) the position of
//                     the symbol's entry among the table's entries
//   empty: bit 14 set, bits 16-31 all ones: bits that begin no code (an
//          incomplete code); bits 0-5 and 8-11 how many of them say so
//   pair:  bits 12 and 15 set: two literals whose codes fit the main table
//          together; bits 0-5 both codes' lengths, bits 8-11 the first's,
//          bits 16-23 the first literal, bits 24-31 the second
//   link:  bit 15 set (and not 12), bits 0-5 zero, bits 8-11 the sub-table's
//          width, bits 16-31 the sub-table's first entry (the sub-table is
//          indexed by the stream bits after the main table's)
// Bits 6 and 7 are zero in every entry: the low byte is the bits to drop, and
// the fast loop tests "drops no bits" by adding 63 to the entry. Only a link,
// and the one empty entry of a table without codes, drop none.
inline constexpr uint32_t FastLiteral = 1u << 12;
inline constexpr uint32_t FastEndOfBlock = 1u << 13;
inline constexpr uint32_t FastInvalid = 1u << 14;
// Bit 15: a second part, a pair's second literal or a link's sub-table;
// which, bit 12 says (entryIsPair, entryIsLink). The fast loop tests it
// bare where bit 12 is known: in an entry that is not a literal it is a
// link.
inline constexpr uint32_t FastSecond = 1u << 15;
// The most entries a table holds (the decoder's alphabets have at most 288
// symbols; budgets.h checks that the lookup of so many stays within a link's
// reach), and the value of an empty entry, which is no entry's position.
inline constexpr uint32_t MaxTableEntries = 2048;
inline constexpr uint32_t EmptyValue = 0xFFFFu;
static_assert(MaxTableEntries <= EmptyValue, "an entry's position fits bits 16-31 and differs from an empty entry's");

// The fields' widths, and what must fit them.
inline constexpr uint32_t EntryDropMask = 63;    // bits 0-5
inline constexpr uint32_t EntryLengthMask = 15;  // bits 8-11, after the shift
static_assert(MaxCodeLength + LongestDistanceExtra <= EntryDropMask, "the longest entry's bits fit bits 0-5");
static_assert(MaxCodeLength <= EntryLengthMask, "a code length and a sub-table's width fit bits 8-11");
static_assert(MaxDistance <= 0xFFFFu, "a distance (base plus extra value) fits bits 16-31");

// Reading an entry: every reader goes through these.
constexpr uint32_t entryDrop(uint32_t e) { return e & EntryDropMask; }
constexpr uint32_t entryCodeLength(uint32_t e) { return (e >> 8) & EntryLengthMask; }
constexpr uint32_t entryExtraBits(uint32_t e) { return entryDrop(e) - entryCodeLength(e); }
constexpr uint32_t entryValue(uint32_t e) { return e >> 16; }  // byte, base, symbol, or an entry's position
constexpr bool entryIsLiteral(uint32_t e) { return (e & FastLiteral) != 0; }
constexpr bool entryIsPair(uint32_t e) { return (e & (FastLiteral | FastSecond)) == (FastLiteral | FastSecond); }
constexpr bool entryIsEndOfBlock(uint32_t e) { return (e & FastEndOfBlock) != 0; }
constexpr bool entryIsInvalid(uint32_t e) { return (e & FastInvalid) != 0; }  // undefined or empty
constexpr bool entryIsEmpty(uint32_t e) { return entryIsInvalid(e) && entryValue(e) == EmptyValue; }
constexpr bool entryIsLink(uint32_t e) { return (e & (FastLiteral | FastSecond)) == FastSecond; }
constexpr uint8_t entryLiteral(uint32_t e) { return uint8_t(e >> 16); }  // a pair's first
constexpr uint8_t pairSecond(uint32_t e) { return uint8_t(e >> 24); }
constexpr uint32_t literalsOf(uint32_t e) { return 1u + ((e >> 15) & 1u); }  // of a literal entry: 1, or 2 for a pair
constexpr uint32_t linkWidth(uint32_t e) { return (e >> 8) & EntryLengthMask; }
constexpr uint32_t linkStart(uint32_t e) { return e >> 16; }

// The entry of `symbol` with a code of `length` bits, whose entry is at
// `position` among the table's entries (canonical order).
constexpr uint32_t fastEntry(uint8_t alphabet, uint32_t symbol, uint32_t length, uint32_t position) {
    const uint32_t plain = length | (length << 8);
    const uint32_t undefined = plain | FastInvalid | (position << 16);
    if (alphabet == AlphabetLiteral) {
        if (symbol < 256) return plain | FastLiteral | (symbol << 16);
        if (symbol == 256) return plain | FastEndOfBlock;
        if (symbol >= 257 + LengthSymbols) return undefined;
        const uint32_t i = symbol - 257;
        return (length + lengthExtra[i]) | (length << 8) | (uint32_t(lengthBase[i]) << 16);
    }
    if (alphabet == AlphabetDistance) {
        if (symbol >= DistanceCodes) return undefined;
        return (length + distanceExtra[symbol]) | (length << 8) | (uint32_t(distanceBase[symbol]) << 16);
    }
    if (alphabet == AlphabetCodeLength && symbol < CodeLengthSymbols) return plain | (symbol << 16);
    return undefined;
}
constexpr uint32_t emptyEntry(uint32_t length) { return length | (length << 8) | FastInvalid | (EmptyValue << 16); }
constexpr uint32_t linkEntry(uint32_t width, uint32_t start) { return FastSecond | (width << 8) | (start << 16); }
constexpr uint32_t pairEntry(uint32_t first, uint32_t firstLength, uint32_t second, uint32_t secondLength) {
    return FastLiteral | FastSecond | (firstLength + secondLength) | (firstLength << 8) | (first << 16) | (second << 24);
}

// The symbol of a leaf entry (not empty), for a caller that wants symbols
// (decodeSymbol): a length's or a distance's from its base and extra bits,
// an undefined one from its entry. In each group of equal extra bits x >= 1
// the bases step by 2^x and the group's first base lies 4 * 2^x above 3
// (lengths) or 2 * 2^x above 1 (distances).
template <typename Entry>
constexpr uint32_t entrySymbol(uint8_t alphabet, uint32_t e, const Entry* entries) {
    if (entryIsInvalid(e)) return entries[entryValue(e)].symbol;
    if (alphabet == AlphabetLiteral) {
        if (entryIsLiteral(e)) return entryLiteral(e);
        if (entryIsEndOfBlock(e)) return 256;
        const uint32_t base = entryValue(e), x = entryExtraBits(e);
        if (base == MaxMatchLength) return 285;
        return 257 + (x == 0 ? base - 3 : 4 * x + ((base - 3) >> x));
    }
    if (alphabet == AlphabetDistance) {
        const uint32_t base = entryValue(e), x = entryExtraBits(e);
        return x == 0 ? base - 1 : 2 * x + ((base - 1) >> x);
    }
    return entryValue(e);
}

struct SymbolOnly {
    uint32_t symbol;
};
constexpr bool entrySymbolsRoundTrip() {
    constexpr SymbolOnly atPosition[1] = {{123456789u}};
    for (uint8_t alphabet = AlphabetPlain; alphabet <= AlphabetCodeLength; ++alphabet) {
        for (uint32_t symbol = 0; symbol < LiteralSymbols; ++symbol) {
            for (uint32_t length = 1; length <= MaxCodeLength; ++length) {
                const uint32_t e = fastEntry(alphabet, symbol, length, 0);
                const uint32_t want = entryIsInvalid(e) ? atPosition[0].symbol : symbol;
                if (entryIsEmpty(e) || entrySymbol(alphabet, e, atPosition) != want) return false;
            }
        }
    }
    return true;
}
static_assert(entrySymbolsRoundTrip(), "entrySymbol inverts fastEntry for every symbol and length");
