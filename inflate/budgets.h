// The sizes the decoder's tables and window are built from, and the budgets
// the fast loop keeps between them. Every claim the fast loop and the table
// build rely on is a static_assert here, or, for the constants that describe
// the loop's code as it is written out (PassLiteralEntries, LiteralsPerEntry,
// PassRefills, CopySlack), at that code in window.cpp; the dependent sizes
// are derived: a changed constant that breaks a claim fails the build.
// docs/decoder.md ("Budgets") goes through them.
#pragma once

#include <algorithm>
#include <cstdint>

#include "deflate_tables.h"

// ---- Code tables -----------------------------------------------------------

// Main-table widths (index bits) of the direct lookups: literal/length,
// distance, and the code-length code. A table is as narrow as its longest
// code when that is shorter, so no main table is wider than these.
inline constexpr uint32_t LiteralFastBits = 12;
inline constexpr uint32_t DistanceFastBits = 8;
inline constexpr uint32_t PlainFastBits = 7;
// The fixed code's main tables: its longest literal/length code, and its
// distance codes' length.
constexpr uint32_t longestFixedLiteralLength() {
    uint32_t longest = 0;
    for (uint32_t s = 0; s < LiteralSymbols; ++s) longest = std::max(longest, fixedLiteralLength(s));
    return longest;
}
inline constexpr uint32_t FixedLiteralBits = longestFixedLiteralLength();
inline constexpr uint32_t FixedDistanceBits = FixedDistanceLength;

// The largest lookup (main table plus sub-tables) of a complete code, by
// the main table's width: the figures zlib's "enough" program gives for
// these alphabets, a longest code of 15 and each width, for 288
// literal/length symbols and 32 distance symbols. (The lookup depends only
// on how many codes there are of each length; huff_table_test.cpp works
// every figure out again, and lays out a code that needs the whole room.)
inline constexpr uint32_t LiteralEnough[MaxCodeLength + 1] = {
    0, 16642, 8470, 4378, 2340, 1332, 854, 662, 662, 854, 1334, 2342, 4382, 8474, 16660, 32768};
inline constexpr uint32_t DistanceEnough[MaxCodeLength + 1] = {
    0, 16402, 8214, 4122, 2082, 1074, 594, 402, 402, 594, 1074, 2082, 4122, 8214, 16404, 32768};

// The rooms of a dynamic block's lookups: the largest lookup of a complete
// code of each main-table width, and the code-length code's main table,
// which holds all its codes. An incomplete code (no writer makes one but a
// single one-bit distance code) may need more: the build checks every
// sub-table against its room and refuses a code that would not fit.
inline constexpr uint32_t LiteralFastRoom = LiteralEnough[LiteralFastBits];
inline constexpr uint32_t DistanceFastRoom = DistanceEnough[DistanceFastBits];
inline constexpr uint32_t CodeLengthFastRoom = 1u << PlainFastBits;

// A bound on the lookup of any code of `symbols` symbols (complete or
// incomplete) with a main table of `bits` bits, for a table whose room is
// made to measure (huffTableCreate). A sub-table of width w that a code fills
// holds at least w + 1 codes (lengths of one more bit each, the last twice),
// and 2^w / (w + 1) grows with w, so the filled ones hold at most
// 2^W / (W + 1) entries a symbol, W = 15 - bits the widest; an incomplete
// code adds its last sub-table and one for the unused codes after it
// (docs/decoder.md, "Code tables"), each at most 2^W.
constexpr uint32_t lookupBound(uint32_t symbols, uint32_t bits) {
    const uint32_t widest = 1u << (MaxCodeLength - bits);
    return (1u << bits) + uint32_t(uint64_t(symbols) * widest / (MaxCodeLength - bits + 1)) + 2 * widest;
}
// The same for a table whose alphabet is not known yet: the largest over the
// main-table widths.
constexpr uint32_t lookupBoundAnyAlphabet(uint32_t symbols) {
    return std::max({lookupBound(symbols, LiteralFastBits), lookupBound(symbols, DistanceFastBits),
                     lookupBound(symbols, PlainFastBits)});
}

static_assert(lookupBoundAnyAlphabet(MaxTableEntries) <= 0x10000u,
              "every sub-table of a table made to measure begins within a link's bits 16-31");
static_assert(LiteralFastRoom >= (1u << LiteralFastBits) && DistanceFastRoom >= (1u << DistanceFastBits),
              "a room holds at least its main table");
static_assert(PlainFastBits >= MaxCodeLengthCode, "the code-length code's main table holds every code");
static_assert(LiteralFastRoom <= 0x10000u && DistanceFastRoom <= 0x10000u,
              "a sub-table's first entry fits a link's bits 16-31");
static_assert(MaxCodeLength - PlainFastBits <= EntryLengthMask, "a sub-table's width fits a link's bits 8-11");
static_assert(FixedLiteralBits <= LiteralFastBits && FixedDistanceBits <= DistanceFastBits,
              "the fixed code's main tables are no wider than the fast loop's budget assumes");

// ---- The window ------------------------------------------------------------

// 32 KiB of history plus room for the longest match.
inline constexpr uint16_t WindowHistory = MaxDistance;
inline constexpr uint16_t WindowCapacity = WindowHistory + MaxMatchLength;
// The pending count that forces a flush (the record's flushLimit): a match
// begun below it ends within the window.
inline constexpr uint16_t FlushLimit = WindowHistory;

// ---- The fast loop (docs/decoder.md, "The fast loop") ----------------------

// Its bit buffer, and what a refill leaves in it: whole bytes up to 56 or
// more buffered bits; the load it makes is 64 bits wide, so the bits above
// the count are real stream bits too (up to bit 63).
inline constexpr uint32_t BufferBits = 64;
inline constexpr uint32_t RefillBits = 56;
inline constexpr uint32_t RefillLoadBytes = BufferBits / 8;
// A refill moves the input on by the whole bytes free below bit 64, (63 -
// count) / 8, and takes count | RefillBits as the new count: the same
// number exactly when RefillBits is 64 less a byte. (The step as one
// function that both fast loops call measured about 0.5% slower in most
// classes, in two runs of scripts/compare-builds.sh: GCC then lays out the
// loops' registers and branches differently.)
static_assert(RefillBits == BufferBits - 8, "a refill adds whole bytes until fewer than 8 bits are free");

// The longest entries: a leaf's code and extra bits. In the main table of
// the literal/length code, a code of at most LiteralFastBits.
inline constexpr uint32_t LongestLengthEntry = MaxCodeLength + LongestLengthExtra;
inline constexpr uint32_t LongestDistanceEntry = MaxCodeLength + LongestDistanceExtra;
inline constexpr uint32_t LongestMainLengthEntry = LiteralFastBits + LongestLengthExtra;

// A pass: up to PassLiteralEntries literal entries from the main table
// (each one or two literals) without a test between them, or a match; when
// the literals end in a length entry, the match in the same pass.
// Refills in a pass: one after literals that end in a length, one at its end.
// These three describe the loop's code as it is written out (window.cpp):
// it does not follow them, so a static_assert at its steps fails the build
// when one of them changes.
inline constexpr uint32_t PassLiteralEntries = 3;
inline constexpr uint32_t LiteralsPerEntry = 2;
inline constexpr uint32_t PassRefills = 2;
inline constexpr uint32_t PassLiteralBytes = PassLiteralEntries * LiteralsPerEntry;

// The bits between refills, for each shape of a pass; each pass starts
// with RefillBits buffered, and a lookup needs its main table's bits.
// Literals only: the entries and the lookup of the next code.
inline constexpr uint32_t LiteralPassBits = PassLiteralEntries * LiteralFastBits + LiteralFastBits;
// Literals that end in a length entry: the entries, and the distance lookup
// made before the refill that follows them.
inline constexpr uint32_t LiteralsToMatchBits =
    (PassLiteralEntries - 1) * LiteralFastBits + LongestMainLengthEntry + DistanceFastBits;
// A match: the longest length and distance entries with their extra bits.
inline constexpr uint32_t MatchBits = LongestLengthEntry + LongestDistanceEntry;
inline constexpr uint32_t MostBitsBetweenRefills = std::max({LiteralPassBits, LiteralsToMatchBits, MatchBits});
static_assert(MostBitsBetweenRefills <= RefillBits, "a pass takes buffered bits only, whatever its shape");
// After a match the next code's lookup reads the rest of the 64 bits the
// refill loaded.
static_assert(MatchBits + LiteralFastBits <= BufferBits, "the lookup after a match reads real stream bits");

// Input the loop needs before a pass, derived: the loop tests the input
// once a pass, and the pass's PassRefills refills each read 8 bytes and
// move on by at most 7, so from a tested position they read within
// PassRefills * 8 bytes.
inline constexpr uint32_t FastInputMargin = PassRefills * RefillLoadBytes;

// The copies go in 16-byte pieces: CopySlack bytes whatever the length (the
// head of copyWide follows it), then a piece a step, so they write up to
// CopySlack bytes past a match; a period repeated in a register or a run of
// one byte, up to a piece less one.
inline constexpr uint32_t CopyPiece = 16;
inline constexpr uint32_t CopySlack = 3 * CopyPiece;

// A pass that starts just before its limit may end past it, derived: by a
// pass's literals less one. The literals that a pass decodes before its
// match are one entry fewer, so a pass's match begins below
// FastPendingLimit.
inline constexpr uint32_t PassOvershoot = PassLiteralBytes - 1;

// The pending count below which a match and its copy slack cannot reach a
// pending byte from behind; passes stop starting PassOvershoot below it.
// The literals a pass then writes end at FastPendingLimit + 1 at most: a
// copy that wrote nothing past its match (a CopySlack of 0) would take them
// past the flush limit.
inline constexpr uint32_t FastPendingLimit = WindowCapacity - MaxMatchLength - CopySlack;
static_assert(FastPendingLimit - PassOvershoot + PassLiteralBytes <= FlushLimit,
              "a pass's literals past the flush point stay within the flush limit");

// Room behind the window where a pass begun before the window's end runs on,
// derived: its literals, a match and its copy slack, rounded up to whole
// pieces (the move of a lap's overrun to the window's start reads pieces).
inline constexpr uint16_t WindowSlack =
    uint16_t((PassLiteralBytes + MaxMatchLength + CopySlack + CopyPiece - 1) / CopyPiece * CopyPiece);
