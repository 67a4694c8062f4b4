// Huffman code tables: entering lengths, building the lookup, decoding one
// symbol. docs/decoder.md ("Code tables") describes the layout. Every table
// is laid out one way, whatever its code: a main table indexed by the next
// fastBits stream bits, filled by doubling from the length counts, and a
// sub-table for each main slot that longer codes share, reached through a
// link. A code that does not use its whole code space (an incomplete code)
// has the slots after its last code filled as the design's node tree would
// decode them: the last code's symbol where the tree repeats it, an empty
// entry elsewhere. Over-subscribed sets are refused before anything is laid
// out. The build is constexpr: the fixed code's tables are made by it at
// compile time.

#include "huff_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bit_reader.h"
#include "deflate_tables.h"
#include "zelflate/zelflate.h"

namespace {

constexpr uint32_t alphabetFastBits(uint8_t alphabet) {
    return alphabet == AlphabetLiteral ? LiteralFastBits : alphabet == AlphabetDistance ? DistanceFastBits
                                                                                       : PlainFastBits;
}

constexpr uint8_t reversedByte(uint32_t b) {
    uint32_t r = 0;
    for (uint32_t k = 0; k < 8; ++k) r |= ((b >> k) & 1u) << (7 - k);
    return uint8_t(r);
}
struct ByteReversals {
    uint8_t of[256];
};
constexpr ByteReversals makeByteReversals() {
    ByteReversals t{};
    for (uint32_t b = 0; b < 256; ++b) t.of[b] = reversedByte(b);
    return t;
}
constexpr ByteReversals byteReversals = makeByteReversals();

// The low `count` bits of value in reverse order (count <= 16), by bytes:
// a code written most significant bit first becomes the index its bits form
// in stream order, and back.
constexpr uint32_t reverseBits(uint32_t value, uint32_t count) {
    const uint32_t r16 = (uint32_t(byteReversals.of[value & 0xFFu]) << 8) | byteReversals.of[(value >> 8) & 0xFFu];
    return r16 >> (16 - count);
}

// Puts the entries into canonical order: by length, then by symbol, given
// the number of entries of each length. A counting pass by length keeps
// arrival order, which for the decoder's adds is ascending symbol order
// already (`ascending`); otherwise each length's entries are sorted by
// symbol. The pairs are distinct, so the order is unique.
constexpr void sortCanonical(CodeEntry* entries, int32_t count, const uint32_t* lengthCount, bool ascending) {
    constexpr int32_t ScratchEntries = 320;
    const auto byLengthThenSymbol = [](const CodeEntry& a, const CodeEntry& b) {
        return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
    };
    if (count > ScratchEntries) {
        std::sort(entries, entries + count, byLengthThenSymbol);
        return;
    }
    CodeEntry scratch[ScratchEntries];
    int32_t start[MaxCodeLength + 2] = {};
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) start[len + 1] = start[len] + int32_t(lengthCount[len]);
    int32_t fill[MaxCodeLength + 1] = {};
    for (uint32_t len = 0; len <= MaxCodeLength; ++len) fill[len] = start[len];
    for (int32_t i = 0; i < count; ++i) scratch[fill[entries[i].length]++] = entries[i];
    if (!ascending) {
        for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
            std::sort(scratch + start[len], scratch + start[len + 1],
                      [](const CodeEntry& a, const CodeEntry& b) { return a.symbol < b.symbol; });
        }
    }
    std::copy_n(scratch, count, entries);
}

// Where a lookup is laid out: its main table's width and its room.
struct Room {
    uint32_t* out;
    uint32_t entries;  // the room's size
    uint32_t bits;     // the main table's width
    uint32_t used;     // entries laid out so far, the main table first
};

// Reserves a sub-table of `width` bits and links main slot `slot` to it.
// False when the room (or a link's reach) runs out.
constexpr bool reserveSubTable(Room& room, uint32_t slot, uint32_t width) {
    const uint32_t start = room.used;
    if (start > 0xFFFFu || (1u << width) > room.entries - start) return false;
    room.used += 1u << width;
    room.out[slot] = linkEntry(width, start);
    return true;
}

// Lays out the codes of the sorted entries: the main table by doubling (the
// entries of length L are written once into the first 2^L slots, then the
// table is copied onto its upper half at every further length), then, for
// codes longer than the main table, one sub-table per main slot they share,
// as wide as those codes need. The canonical code counts up (and doubles at
// each longer length); each entry's slot is its reversal, which it keeps as
// its `code`. False when a sub-table would not fit the room.
constexpr bool layOutCodes(CodeEntry* entries, int32_t count, const uint32_t* lengthCount, uint32_t longest,
                           uint8_t alphabet, Room& room) {
    const uint32_t tableBits = room.bits;
    uint32_t remaining[MaxCodeLength + 1] = {};
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) remaining[len] = lengthCount[len];
    int32_t i = 0;
    uint32_t code = 0;
    uint32_t len = entries[0].length;
    if (len <= tableBits) {
        uint32_t filled = 1u << len;  // the part of the main table laid out so far
        for (;;) {
            // The entries of this length, as many as it counts.
            for (uint32_t n = lengthCount[len]; n > 0; --n, ++i, ++code) {
                const uint32_t slot = reverseBits(code, len);
                room.out[slot] = fastEntry(alphabet, entries[i].symbol, len, uint32_t(i));
                entries[i].code = slot;
            }
            if (len == tableBits) break;
            std::copy_n(room.out, filled, room.out + filled);
            filled <<= 1;
            code <<= 1;
            ++len;
        }
    }
    uint32_t prefix = ~0u, subStart = 0, subBits = 0;
    const uint32_t mainMask = (1u << tableBits) - 1u;
    for (; i < count; ++i, ++code) {
        code <<= entries[i].length - len;
        len = entries[i].length;
        const uint32_t r = reverseBits(code, len);
        if ((r & mainMask) != prefix) {
            // A new sub-table: wide enough for the codes that share this
            // prefix (the code space below it is used up at that width, or
            // the longest code is reached: the last one of an incomplete code).
            prefix = r & mainMask;
            subBits = len - tableBits;
            uint32_t used = remaining[len];
            while (used < (1u << subBits) && tableBits + subBits < longest) {
                ++subBits;
                used = (used << 1) + remaining[tableBits + subBits];
            }
            subStart = room.used;
            if (!reserveSubTable(room, prefix, subBits)) return false;
        }
        entries[i].code = r;
        const uint32_t entry = fastEntry(alphabet, entries[i].symbol, len, uint32_t(i));
        for (uint32_t k = r >> tableBits; k < (1u << subBits); k += 1u << (len - tableBits)) room.out[subStart + k] = entry;
        --remaining[len];
    }
    return true;
}

// The slots after the last code of an incomplete code, as the design's node
// tree decodes them. The tree's sub-tables along the last code's path reach
// depths D1 < ... < Dm (D1 the shortest length; each next one the length of
// the first code that shares the last code's prefix there; the last code is
// alone under its prefix at Dm). In the sub-table of depth Dm, the last code
// also takes the rest of its own prefix's slot, and the slots after it are
// empty; in each sub-table above, the slot right after the last code's
// prefix repeats the last code (with its full length), and the slots after
// that are empty. An empty slot of the sub-table of depth Dj gives an error
// once Dj bits are buffered; its entry says so with a length of Dj.
struct UnusedFill {
    Room& room;
    uint32_t lastPrefix;   // the last code's main-table prefix (most significant bit first)
    bool lastHasSub;       // the last code is longer than the main table (its prefix has a sub-table)
    uint32_t extraPrefix;  // the prefix of the one sub-table this fill makes, or ~0u

    // The sub-table of main-table prefix p, which the fill writes into at
    // `depth` bits: the last code's, the one made earlier, or a new one as
    // wide as depth needs. False when the room runs out.
    constexpr bool subTableOf(uint32_t p, uint32_t depth, uint32_t* start, uint32_t* width) {
        const uint32_t slot = reverseBits(p, room.bits);
        if (!((lastHasSub && p == lastPrefix) || p == extraPrefix)) {
            if (!reserveSubTable(room, slot, depth - room.bits)) return false;
            extraPrefix = p;
        }
        *start = linkStart(room.out[slot]);
        *width = linkWidth(room.out[slot]);
        return true;
    }

    // Writes `entry` for every code that begins with one of the prefixes
    // [a, b) of `depth` bits (most significant bit first).
    constexpr bool range(uint32_t depth, uint32_t a, uint32_t b, uint32_t entry) {
        const uint32_t bits = room.bits;
        if (depth <= bits) {
            for (uint32_t p = a << (bits - depth); p < b << (bits - depth); ++p) room.out[reverseBits(p, bits)] = entry;
            return true;
        }
        const uint32_t below = depth - bits;  // the prefix's bits past the main table
        for (uint32_t s = a; s < b;) {
            const uint32_t p = s >> below;
            const uint32_t next = std::min(b, (p + 1) << below);
            if (s == p << below && next == (p + 1) << below) {
                room.out[reverseBits(p, bits)] = entry;  // the whole main slot: no sub-table needed
            } else {
                uint32_t start = 0, width = 0;
                if (!subTableOf(p, depth, &start, &width) || width < below) return false;
                for (uint32_t k = s - (p << below); k < next - (p << below); ++k) {
                    for (uint32_t x = 0; x < (1u << (width - below)); ++x) {
                        room.out[start + reverseBits((k << (width - below)) | x, width)] = entry;
                    }
                }
            }
            s = next;
        }
        return true;
    }
};

constexpr bool layOutUnused(const CodeEntry* entries, int32_t count, uint8_t alphabet, Room& room) {
    const CodeEntry& last = entries[count - 1];
    const uint32_t lastLength = last.length;
    const uint32_t c = reverseBits(last.code, lastLength);  // the last code, most significant bit first
    const uint32_t lastEntry = fastEntry(alphabet, last.symbol, lastLength, uint32_t(count - 1));
    // The depths of the sub-tables along the last code's path.
    uint32_t depth[MaxCodeLength + 1] = {};
    uint32_t levels = 0;
    uint32_t d = entries[0].length;
    for (;;) {
        depth[levels++] = d;
        const uint32_t t = c >> (lastLength - d);
        auto shares = [&](int32_t i) {
            return entries[i].length >= d && (reverseBits(entries[i].code, entries[i].length) >> (entries[i].length - d)) == t;
        };
        if (count < 2 || !shares(count - 2)) break;
        int32_t first = count - 2;
        while (first > 0 && shares(first - 1)) --first;
        d = entries[first].length;
    }
    const bool lastHasSub = lastLength > room.bits;
    UnusedFill fill{room, lastHasSub ? c >> (lastLength - room.bits) : 0u, lastHasSub, ~0u};
    // In code order: the deepest sub-table's slots first.
    for (uint32_t j = levels; j-- > 0;) {
        const uint32_t at = depth[j];
        const uint32_t above = j > 0 ? depth[j - 1] : 0;
        const uint32_t t = c >> (lastLength - at);
        const uint32_t end = ((c >> (lastLength - above)) + 1) << (at - above);  // past the sub-table's slots
        if (j + 1 == levels) {
            if (at < lastLength && !fill.range(lastLength, c + 1, (t + 1) << (lastLength - at), lastEntry)) return false;
            if (!fill.range(at, t + 1, end, emptyEntry(at))) return false;
        } else if (t + 1 < end) {
            if (!fill.range(at, t + 1, t + 2, lastEntry) || !fill.range(at, t + 2, end, emptyEntry(at))) return false;
        }
    }
    return true;
}

// Puts two literals into the main-table slots whose bits hold two literal
// codes in a row: for each pair of literal codes whose lengths add up to at
// most the main table's width, every slot that begins with the first code
// followed by the second. The entries are sorted and their codes assigned.
constexpr void addLiteralPairs(const CodeEntry* entries, int32_t count, uint32_t tableBits, uint32_t* out) {
    // The literals short enough to begin a pair; the entries come by length.
    uint32_t shortest = 0;
    for (int32_t i = 0; i < count && shortest == 0; ++i)
        if (entries[i].symbol < 256) shortest = entries[i].length;
    if (shortest == 0 || 2 * shortest > tableBits) return;
    for (int32_t i = 0; i < count && entries[i].length + shortest <= tableBits; ++i) {
        const CodeEntry& a = entries[i];
        if (a.symbol >= 256) continue;
        for (int32_t j = 0; j < count && a.length + entries[j].length <= tableBits; ++j) {
            const CodeEntry& b = entries[j];
            if (b.symbol >= 256) continue;
            const uint32_t both = a.length + b.length;
            const uint32_t entry = pairEntry(a.symbol, a.length, b.symbol, b.length);
            for (uint32_t k = a.code | (b.code << a.length); k < (1u << tableBits); k += 1u << both) out[k] = entry;
        }
    }
}

// The layout of sorted entries (canonical order) with their length counts:
// refuses an over-subscribed set and lays out the lookup in `out` (`room`
// entries). 0 with the main table's width in *bits, or InfBadData (also for
// a code whose lookup fits the room at no width).
constexpr int32_t layOutSorted(CodeEntry* entries, int32_t count, const uint32_t* lengthCount, uint8_t alphabet,
                               uint32_t* out, uint32_t room, uint8_t* bits) {
    // Code space left, in units of the longest code's.
    int64_t left = 1;
    uint32_t longest = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
        left = left * 2 - int64_t(lengthCount[len]);
        if (left < 0) return InfBadData;
        if (lengthCount[len] != 0) longest = len;
    }
    if (count == 0) {
        if (room == 0) return InfBadData;
        out[0] = emptyEntry(0);  // no code at all: an error before any bit
        *bits = 0;
        return 0;
    }
    const bool complete = left == 0;
    // The main table as wide as the alphabet's, or the longest code when
    // that is shorter. A complete code always fits its room there; an
    // incomplete one that does not (a hand-made code of many long codes)
    // takes a narrower main table, which needs fewer entries.
    const uint32_t wanted = alphabetFastBits(alphabet);
    for (uint32_t tableBits = longest < wanted ? longest : wanted; tableBits > 0; --tableBits) {
        Room r{out, room, tableBits, 1u << tableBits};
        if (r.used <= room && layOutCodes(entries, count, lengthCount, longest, alphabet, r) &&
            (complete || layOutUnused(entries, count, alphabet, r))) {
            if (alphabet == AlphabetLiteral) addLiteralPairs(entries, count, tableBits, out);
            *bits = uint8_t(tableBits);
            return 0;
        }
        if (complete) break;
    }
    return InfBadData;
}

// The build of entries in any order: counts the lengths, puts the entries
// into canonical order and lays them out.
constexpr int32_t layOutCode(CodeEntry* entries, int32_t count, uint8_t alphabet, uint32_t* out, uint32_t room,
                             uint8_t* bits) {
    uint32_t lengthCount[MaxCodeLength + 1] = {};
    bool ascending = true;
    for (int32_t i = 0; i < count; ++i) {
        ++lengthCount[entries[i].length];
        ascending = ascending && (i == 0 || entries[i].symbol > entries[i - 1].symbol);
    }
    sortCanonical(entries, count, lengthCount, ascending);
    return layOutSorted(entries, count, lengthCount, alphabet, out, room, bits);
}

// One bit per nonzero length among eight (lengths are at most 15, so adding
// 0x7F sets bit 7 of a byte exactly when it is not zero, without a carry
// into the next), gathered into bits 0-7 by one multiplication.
inline uint32_t nonzeroBits(uint64_t eight) {
    const uint64_t high = (eight + 0x7F7F7F7F7F7F7F7Fu) & 0x8080808080808080u;
    return uint32_t((high * 0x0002040810204081u) >> 56);
}

// Calls visit(position, length) for the nonzero lengths at positions first
// to end - 1, in order, at most `limit` of them; returns how many. Up to 64
// lengths at a time become a mask of the nonzero ones, and each set bit one
// visit, so zeros cost nothing and the visits take one loop.
template <typename Visit>
inline int32_t forNonzero(const uint8_t* lengths, int32_t first, int32_t end, int32_t limit, Visit visit) {
    int32_t n = 0;
    int32_t i = first;
    while (i + 8 <= end && n < limit) {
        const int32_t groups = (end - i) / 8 < 8 ? (end - i) / 8 : 8;
        uint64_t nonzero = 0;
        for (int32_t g = 0; g < groups; ++g) {
            uint64_t eight = 0;
            std::memcpy(&eight, lengths + i + 8 * g, 8);
            nonzero |= uint64_t(nonzeroBits(eight)) << (8 * g);
        }
        // Counted as they are visited, up to the limit (a run past the end
        // of the lengths): a population count would be a library call in a
        // build for every x86-64 processor.
        for (; nonzero != 0 && n < limit; nonzero &= nonzero - 1, ++n) {
            const int32_t at = i + std::countr_zero(nonzero);
            visit(at, uint32_t(lengths[at]));
        }
        i += 8 * groups;
    }
    for (; i < end && n < limit; ++i) {
        if (lengths[i] != 0) {
            visit(i, uint32_t(lengths[i]));
            ++n;
        }
    }
    return n;
}

}  // namespace

int32_t huffTableBuild(HuffTable* table) {
    if (table->lookup == nullptr) return 0;  // a constant table
    // A table may be built again after a failed build: it starts over.
    table->fast = nullptr;
    uint8_t bits = 0;
    const int32_t r = layOutCode(table->entries, table->count, table->alphabet, table->lookup, table->lookupRoom, &bits);
    if (r < 0) return r;
    table->fast = table->lookup;
    table->fastBits = bits;
    return 0;
}

int32_t huffTableBuildLengths(HuffTable* table, const uint8_t* lengths, int32_t first, int32_t end) {
    if (table->lookup == nullptr) return 0;  // a constant table
    table->fast = nullptr;
    // The entries go straight into canonical order: the lengths counted,
    // then each symbol placed after the ones of shorter codes and of
    // smaller symbols with a code as long.
    uint32_t lengthCount[MaxCodeLength + 1] = {};
    const int32_t count = forNonzero(lengths, first, end, int32_t(table->capacity),
                                     [&](int32_t, uint32_t length) { ++lengthCount[length]; });
    uint32_t next[MaxCodeLength + 1] = {};
    for (uint32_t len = 1; len < MaxCodeLength; ++len) next[len + 1] = next[len] + lengthCount[len];
    CodeEntry* const entries = table->entries;
    forNonzero(lengths, first, end, count, [&](int32_t at, uint32_t length) {
        entries[next[length]++] = CodeEntry{uint32_t(at - first), 0, uint8_t(length)};
    });
    table->count = count;
    uint8_t bits = 0;
    const int32_t r = layOutSorted(entries, count, lengthCount, table->alphabet, table->lookup, table->lookupRoom, &bits);
    if (r < 0) return r;
    table->fast = table->lookup;
    table->fastBits = bits;
    return 0;
}

int32_t peekEntry(const HuffTable* table, InflateState* state, uint32_t* entry) {
    const uint32_t* fast = table->fast;
    if (fast == nullptr) return InfBadData;  // a table whose build failed has no codes
    const uint32_t bits = table->fastBits;
    for (;;) {
        uint32_t e = fast[state->bitBuffer & ((1u << bits) - 1u)];
        if (entryIsLink(e)) e = fast[linkStart(e) + ((state->bitBuffer >> bits) & ((1u << linkWidth(e)) - 1u))];
        // The bits above bitCount are zero: an entry whose length is buffered
        // was found by real stream bits alone.
        if (entryCodeLength(e) <= state->bitCount) {
            if (entryIsEmpty(e)) return InfBadData;
            *entry = e;
            return 0;
        }
        const uint32_t before = state->bitCount;
        refillBits(state);
        if (state->bitCount == before) return InfNeedInput;
    }
}

int32_t decodeSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol) {
    uint32_t e = 0;
    const int32_t r = peekEntry(table, state, &e);
    if (r != 0) return r;
    *symbol = tableSymbol(table, e);
    dropBits(state, entryCodeLength(e));
    return 0;
}

namespace {

// The fixed code (RFC 1951 3.2.6), laid out at compile time by the build:
// every literal/length code is at most FixedLiteralBits long, so a main
// table of that width holds the whole code; the distance codes are all
// FixedDistanceBits long.
struct FixedCode {
    CodeEntry literalEntries[LiteralSymbols];
    uint32_t literal[1u << FixedLiteralBits];
    CodeEntry distanceEntries[DistanceSymbols];
    uint32_t distance[1u << FixedDistanceBits];
    uint8_t literalBits;
    uint8_t distanceBits;
    int32_t result;
};

constexpr FixedCode makeFixedCode() {
    FixedCode f{};
    for (uint32_t s = 0; s < LiteralSymbols; ++s) f.literalEntries[s] = CodeEntry{s, 0, uint8_t(fixedLiteralLength(s))};
    for (uint32_t s = 0; s < DistanceSymbols; ++s) f.distanceEntries[s] = CodeEntry{s, 0, uint8_t(FixedDistanceLength)};
    f.result = layOutCode(f.literalEntries, LiteralSymbols, AlphabetLiteral, f.literal, 1u << FixedLiteralBits,
                          &f.literalBits);
    if (f.result == 0) {
        f.result = layOutCode(f.distanceEntries, DistanceSymbols, AlphabetDistance, f.distance, 1u << FixedDistanceBits,
                              &f.distanceBits);
    }
    return f;
}

constexpr FixedCode fixedCode = makeFixedCode();
static_assert(fixedCode.result == 0 && fixedCode.literalBits == FixedLiteralBits &&
                  fixedCode.distanceBits == FixedDistanceBits,
              "the fixed code is laid out in main tables of its longest codes");

constexpr HuffTable constantTable(const CodeEntry* entries, const uint32_t* fast, uint32_t symbols, uint8_t bits,
                                  uint8_t alphabet) {
    HuffTable t{};
    t.count = int32_t(symbols);
    t.capacity = symbols;
    t.entries = const_cast<CodeEntry*>(entries);  // never written: the table is built already
    t.fast = fast;
    t.fastBits = bits;
    t.alphabet = alphabet;
    return t;
}

constexpr HuffTable fixedLiteral =
    constantTable(fixedCode.literalEntries, fixedCode.literal, LiteralSymbols, FixedLiteralBits, AlphabetLiteral);
constexpr HuffTable fixedDistance =
    constantTable(fixedCode.distanceEntries, fixedCode.distance, DistanceSymbols, FixedDistanceBits, AlphabetDistance);

}  // namespace

const HuffTable* fixedLiteralCode() { return &fixedLiteral; }
const HuffTable* fixedDistanceCode() { return &fixedDistance; }
