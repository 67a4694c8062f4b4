// The code tables: the lookup's layout, decoding as the design's node tree
// does, from bits fed in pieces, the refusal of over-subscribed lengths.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "code_tree.h"
#include "deflate_tables.h"
#include "huff_table.h"
#include "test_support.h"
#include "zelflate/zelflate.h"

namespace zeltest {
namespace {

struct Table {
    HuffTable* table = nullptr;
    explicit Table(uint32_t capacity) { EXPECT_EQ(huffTableCreate(capacity, &table), 0); }
    ~Table() { huffTableFree(&table); }
};

// A state whose bit reader reads `bits` (0/1 values in stream order).
struct BitSource {
    InflateState state{};
    Bytes bytes;
    explicit BitSource(const std::vector<int>& bits) {
        BitWriter w;
        for (int b : bits) w.bits(uint32_t(b), 1);
        bytes = w.finish();
        state.inNext = bytes.data();
        state.inAvail = int32_t(bytes.size());
    }
};

void addAll(HuffTable* t, const std::vector<uint32_t>& lengths) {
    for (uint32_t s = 0; s < lengths.size(); ++s) EXPECT_EQ(huffTableAdd(t, s, lengths[s]), 0);
}

std::vector<uint32_t> fixedLengths() {
    std::vector<uint32_t> l(288);
    for (uint32_t s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return l;
}


TEST(HuffTable, FixedLiteralCodeLayout) {
    Table t(288);
    t.table->alphabet = AlphabetLiteral;
    addAll(t.table, fixedLengths());
    ASSERT_EQ(huffTableBuild(t.table), 0);
    // A complete code whose codes all fit the main table: as wide as the
    // longest code, no sub-tables.
    EXPECT_EQ(t.table->fastBits, 9);
    for (uint32_t i = 0; i < 512; ++i) EXPECT_FALSE(entryIsLink(t.table->fast[i]));
    // The design's node tree of the same lengths: root width 7, 392 sub-table
    // nodes: 128 root slots, then 76 two-slot and 28 four-slot sub-tables.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t s = 0; s < 288; ++s) pairs.emplace_back(s, fixedLengths()[s]);
    const CodeTree tree = buildCodeTree(pairs);
    ASSERT_TRUE(tree.built);
    EXPECT_EQ(tree.root, 392u);
    EXPECT_EQ(tree.nodes[392].base, 0u);
    EXPECT_EQ(tree.nodes[392].bits, 7);
    int two = 0, four = 0;
    for (int i = 0; i < 128; ++i) {
        const TreeNode& n = tree.nodes[size_t(i)];
        if (n.base != 0) (n.bits == 1 ? two : four)++;
    }
    EXPECT_EQ(two, 76);
    EXPECT_EQ(four, 28);
    // Every code decodes to its symbol.
    const auto lengths = fixedLengths();
    const auto codes = canonicalCodes(lengths);
    for (uint32_t s = 0; s < 288; ++s) {
        BitWriter w;
        w.huffman(codes[s], int(lengths[s]));
        Bytes b = w.finish();
        InflateState st{};
        st.inNext = b.data();
        st.inAvail = int32_t(b.size());
        uint32_t symbol = 9999;
        ASSERT_EQ(decodeSymbol(t.table, &st, &symbol), 0);
        EXPECT_EQ(symbol, s);
        EXPECT_EQ(uint32_t(st.bitCount) + 8u * uint32_t(st.inAvail), 8u * b.size() - lengths[s]);
    }
}

struct LayoutCase {
    const char* name;
    std::vector<uint32_t> lengths;
    uint16_t root;
    int rootWidth;
};

// The design's node tree of a few codes (the reference the lookup is
// checked against below), and the codes build.
TEST(HuffTable, LayoutSizes) {
    const std::vector<LayoutCase> cases = {
        {"thirty of length 5", std::vector<uint32_t>(30, 5), 32, 5},
        {"single of length 4", {0, 0, 4}, 16, 4},
        {"empty", {0, 0, 0}, 1, 0},
        {"chain 1..15,15", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15}, 30, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t(uint32_t(c.lengths.size()));
        addAll(t.table, c.lengths);
        ASSERT_EQ(huffTableBuild(t.table), 0);
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t s = 0; s < c.lengths.size(); ++s)
            if (c.lengths[s] != 0) pairs.emplace_back(s, c.lengths[s]);
        const CodeTree tree = buildCodeTree(pairs);
        ASSERT_TRUE(tree.built);
        EXPECT_EQ(tree.root, c.root);
        EXPECT_EQ(tree.nodes[c.root].bits, c.rootWidth);
    }
}

// Decoding a bit sequence: the expected result, the symbol, the bits consumed.
struct DecodeCase {
    const char* name;
    std::vector<uint32_t> lengths;
    std::vector<int> bits;
    int32_t result;
    uint32_t symbol;
    uint32_t consumed;
};

TEST(HuffTable, DecodeCases) {
    const std::vector<DecodeCase> cases = {
        {"thirty of length 5: code 29", std::vector<uint32_t>(30, 5), {1, 1, 1, 0, 1}, 0, 29, 5},
        {"thirty of length 5: code 30 is empty", std::vector<uint32_t>(30, 5), {1, 1, 1, 1, 0}, InfBadData, 0, 0},
        {"thirty of length 5: code 31 is empty", std::vector<uint32_t>(30, 5), {1, 1, 1, 1, 1}, InfBadData, 0, 0},
        {"single distance code: 0", {1}, {0}, 0, 0, 1},
        {"single distance code: 1 is empty", {1}, {1}, InfBadData, 0, 0},
        {"empty table, no bits at all", {0, 0}, {}, InfBadData, 0, 0},
        {"incomplete 1,3: leading 1 gives the 3-bit symbol", {1, 3}, {1, 1, 1}, 0, 1, 3},
        {"incomplete 2,3,3: 1,0 gives the last symbol", {2, 3, 3}, {1, 0, 0}, 0, 2, 3},
        {"incomplete 2,3,3: 1,1 is empty", {2, 3, 3}, {1, 1, 0}, InfBadData, 0, 0},
        {"incomplete 1,3: only 2 bits there", {1, 3}, {1, 0}, InfNeedInput, 0, 0},
        {"chain: the 15-bit code", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 15, 15},
        {"chain: 14 of 15 bits", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, InfNeedInput, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t(uint32_t(c.lengths.size()));
        addAll(t.table, c.lengths);
        ASSERT_EQ(huffTableBuild(t.table), 0);
        // The exact number of bits: a writer pads to a byte, so feed the
        // accumulator directly.
        InflateState st{};
        for (size_t i = 0; i < c.bits.size(); ++i) st.bitBuffer |= uint32_t(c.bits[i]) << i;
        st.bitCount = uint8_t(c.bits.size());
        uint32_t symbol = 9999;
        const uint32_t before = st.bitCount;
        EXPECT_EQ(decodeSymbol(t.table, &st, &symbol), c.result);
        if (c.result == 0) {
            EXPECT_EQ(symbol, c.symbol);
            EXPECT_EQ(before - st.bitCount, c.consumed);
        } else {
            EXPECT_EQ(st.bitCount, before);  // nothing consumed
        }
    }
}

// Input split inside codes, down to single bytes: the same symbols.
TEST(HuffTable, SplitInputDecodesTheSameSymbols) {
    std::vector<uint32_t> lengths = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
    Table t(uint32_t(lengths.size()));
    addAll(t.table, lengths);
    ASSERT_EQ(huffTableBuild(t.table), 0);
    const auto codes = canonicalCodes(lengths);
    std::mt19937 rng(5);
    std::vector<uint32_t> symbols(400);
    BitWriter w;
    for (auto& s : symbols) {
        s = rng() % 16;
        w.huffman(codes[s], int(lengths[s]));
    }
    const Bytes bytes = w.finish();
    InflateState st{};
    size_t pos = 0;
    for (uint32_t expected : symbols) {
        uint32_t symbol = 0;
        int32_t r;
        while ((r = decodeSymbol(t.table, &st, &symbol)) == InfNeedInput) {
            ASSERT_LT(pos, bytes.size());
            st.inNext = bytes.data() + pos++;
            st.inAvail = 1;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(symbol, expected);
    }
}

TEST(HuffTable, BuildLeavesCanonicalOrderAndAddsRespectCapacity) {
    // The code-length alphabet's order of arrival.
    const uint32_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const uint32_t lengths[19] = {2, 0, 3, 2, 3, 3, 4, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Table t(8);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(huffTableAdd(t.table, order[i], lengths[i]), 0);
    ASSERT_EQ(t.table->count, 7);
    ASSERT_EQ(huffTableBuild(t.table), 0);
    for (int i = 1; i < t.table->count; ++i) {
        const CodeEntry& a = t.table->entries[i - 1];
        const CodeEntry& b = t.table->entries[i];
        EXPECT_TRUE(a.length < b.length || (a.length == b.length && a.symbol < b.symbol));
    }
    Table full(2);
    EXPECT_EQ(huffTableAdd(full.table, 4, 1), 0);
    EXPECT_EQ(huffTableAdd(full.table, 2, 1), 0);
    EXPECT_EQ(huffTableAdd(full.table, 1, 1), ErrTable);
    EXPECT_EQ(huffTableAdd(full.table, 1, 0), 0);  // a zero length never fails
    EXPECT_EQ(full.table->count, 2);
    ASSERT_EQ(huffTableBuild(full.table), 0);
    EXPECT_EQ(full.table->entries[0].symbol, 2u);
    EXPECT_EQ(huffTableAdd(nullptr, 1, 1), ErrTable);
    EXPECT_EQ(huffTableAdd(full.table, 1, 16), ErrTable);
}

TEST(HuffTable, OverSubscribedLengthsAreRefused) {
    const std::vector<std::vector<uint32_t>> sets = {
        {1, 1, 1},
        {2, 2, 2, 2, 2},
        std::vector<uint32_t>(288, 8),
        std::vector<uint32_t>(40, 5),
    };
    for (const auto& lengths : sets) {
        Table t(uint32_t(lengths.size()));
        addAll(t.table, lengths);
        EXPECT_EQ(huffTableBuild(t.table), InfBadData);
        EXPECT_EQ(t.table->fast, nullptr);
    }
}

// Random length sets, complete or incomplete: every code decodes to its
// symbol, and the build stays within its node array (checked under ASan).
TEST(HuffTable, RandomValidCodesDecode) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        const uint32_t n = 1 + rng() % 288;
        std::vector<uint32_t> lengths(n);
        // Draw lengths and keep only those that still fit the code space.
        uint64_t used = 0;  // in units of 2^-15
        for (auto& l : lengths) {
            const uint32_t want = rng() % 4 == 0 ? 0 : 1 + rng() % 15;
            if (want && used + (1u << (15 - want)) <= (1u << 15)) {
                l = want;
                used += 1u << (15 - want);
            }
        }
        Table t(n);
        // Any order of adds.
        std::vector<uint32_t> order(n);
        for (uint32_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (uint32_t s : order) huffTableAdd(t.table, s, lengths[s]);
        ASSERT_EQ(huffTableBuild(t.table), 0);
        const auto codes = canonicalCodes(lengths);
        for (uint32_t s = 0; s < n; ++s) {
            if (!lengths[s]) continue;
            InflateState st{};
            for (uint32_t i = 0; i < lengths[s]; ++i) st.bitBuffer |= ((codes[s] >> (lengths[s] - 1 - i)) & 1u) << i;
            st.bitCount = uint8_t(lengths[s] + rng() % (25 - lengths[s]));
            uint32_t symbol = 0;
            ASSERT_EQ(decodeSymbol(t.table, &st, &symbol), 0);
            ASSERT_EQ(symbol, s);
        }
    }
}

// Lengths drawn at random: a complete code grown by splitting leaves of a
// tree, or lengths kept while they fit the code space (mostly incomplete).
std::vector<uint32_t> randomLengths(std::mt19937& rng, uint32_t n, bool complete) {
    std::vector<uint32_t> lengths(n, 0);
    if (complete) {
        std::vector<uint32_t> depth = {1, 1};
        while (depth.size() < n) {
            const size_t at = rng() % depth.size();
            if (depth[at] >= 15) continue;
            ++depth[at];
            depth.insert(depth.begin() + long(at) + 1, depth[at]);
        }
        std::shuffle(depth.begin(), depth.end(), rng);
        return depth;
    }
    uint64_t used = 0;  // in units of 2^-15
    const uint32_t longest = 1 + rng() % 15;
    for (auto& l : lengths) {
        const uint32_t want = rng() % 3 == 0 ? 0 : 1 + rng() % longest;
        if (want && used + (1u << (15 - want)) <= (1u << 15)) {
            l = want;
            used += 1u << (15 - want);
        }
    }
    return lengths;
}

// Every table decodes every bit sequence as the design's node tree walks
// it: the same symbol and length, InfBadData where the walk meets an empty
// slot, InfNeedInput where it needs more bits than there are; for complete
// and incomplete codes in every alphabet's main-table width, with 15 bits
// and with fewer buffered.
TEST(HuffTable, LookupDecodesAsTheNodeTree) {
    // Chosen codes first: a code of one bit, then codes of D = fastBits + 2
    // bits and of D + 1 bits, whose node tree repeats the last code in the
    // slot after its prefix at depth D: the next main-table slot, which then
    // takes a sub-table of its own; then the incomplete codes of the cases
    // above, and codes drawn at random.
    std::vector<std::pair<uint8_t, std::vector<uint32_t>>> chosen;
    for (const uint8_t alphabet : {AlphabetPlain, AlphabetLiteral, AlphabetDistance, AlphabetCodeLength}) {
        const uint32_t width = alphabet == AlphabetLiteral    ? LiteralFastBits
                               : alphabet == AlphabetDistance ? DistanceFastBits
                                                              : PlainFastBits;
        const uint32_t d = width + 2;
        chosen.push_back({alphabet, {1, d, d, d, d + 1, d + 1}});
        chosen.push_back({alphabet, {1, 3}});
        chosen.push_back({alphabet, {2, 3, 3}});
        chosen.push_back({alphabet, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}});
        chosen.push_back({alphabet, {0, 0}});
    }
    std::mt19937 rng(2027);
    for (size_t round = 0; round < chosen.size() + 48; ++round) {
        SCOPED_TRACE(round);
        const bool isChosen = round < chosen.size();
        const uint8_t alphabet = isChosen ? chosen[round].first : uint8_t(round % 4);
        const uint32_t n = isChosen ? uint32_t(chosen[round].second.size()) : 1 + rng() % (round % 3 == 0 ? 20u : 288u);
        const std::vector<uint32_t> lengths =
            isChosen ? chosen[round].second : randomLengths(rng, n, n >= 2 && round % 5 == 1);
        Table t(n);
        t.table->alphabet = alphabet;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t s = 0; s < n; ++s) {
            huffTableAdd(t.table, s, lengths[s]);
            if (lengths[s] != 0) pairs.emplace_back(s, lengths[s]);
        }
        ASSERT_EQ(huffTableBuild(t.table), 0);
        // A table made to measure has room for the main table's full width:
        // the alphabet's, or the longest code's when that is shorter.
        const uint32_t longest = *std::max_element(lengths.begin(), lengths.end());
        const uint32_t width = alphabet == AlphabetLiteral    ? LiteralFastBits
                               : alphabet == AlphabetDistance ? DistanceFastBits
                                                              : PlainFastBits;
        EXPECT_EQ(t.table->fastBits, std::min(longest, width));
        const CodeTree tree = buildCodeTree(pairs);
        ASSERT_TRUE(tree.built);
        for (uint32_t v = 0; v < (1u << 15); ++v) {
            for (const uint32_t have : {15u, v % 15u}) {
                InflateState st{};
                st.bitBuffer = v & ((1u << have) - 1u);
                st.bitCount = uint8_t(have);
                uint32_t symbol = 0;
                const int32_t r = decodeSymbol(t.table, &st, &symbol);
                const TreeWalk w = walkCodeTree(tree, v, have);
                if (w.kind == TreeWalk::Leaf) {
                    ASSERT_EQ(r, 0) << "bits " << v << " of " << have;
                    ASSERT_EQ(symbol, w.symbol) << "bits " << v << " of " << have;
                    ASSERT_EQ(have - st.bitCount, w.length) << "bits " << v << " of " << have;
                } else {
                    ASSERT_EQ(r, w.kind == TreeWalk::Empty ? int32_t(InfBadData) : int32_t(InfNeedInput))
                        << "bits " << v << " of " << have;
                    ASSERT_EQ(st.bitCount, have);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zeltest

namespace zeltest {
namespace {

// A table built from an array of lengths (the dynamic header's way) is the
// table the adds of its nonzero lengths build: the same entries in the same
// order, the same lookup; only the first `capacity` nonzero lengths are
// entered, as the adds that a full table refuses.
TEST(HuffTable, BuildFromLengthsIsBuildFromAdds) {
    std::mt19937 rng(31);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const uint8_t alphabet = uint8_t(round % 4);
        const uint32_t n = 1 + rng() % 320;
        std::vector<uint32_t> drawn = randomLengths(rng, n, round % 3 == 0 && n >= 2);
        const int32_t first = int32_t(rng() % 9);
        std::vector<uint8_t> lengths(size_t(first) + n + 16, uint8_t(rng() % 16));  // stale bytes around
        for (uint32_t i = 0; i < n; ++i) lengths[size_t(first) + i] = uint8_t(drawn[i]);
        const uint32_t nonzero = uint32_t(std::count_if(drawn.begin(), drawn.end(), [](uint32_t l) { return l != 0; }));
        const uint32_t capacity = round % 5 == 0 && nonzero > 1 ? nonzero - 1 - rng() % (nonzero - 1) : nonzero;
        Table added(capacity), fromLengths(capacity);
        added.table->alphabet = fromLengths.table->alphabet = alphabet;
        for (uint32_t i = 0; i < n; ++i) huffTableAdd(added.table, i, drawn[i]);
        const int32_t a = huffTableBuild(added.table);
        const int32_t b = huffTableBuildLengths(fromLengths.table, lengths.data(), first, first + int32_t(n));
        ASSERT_EQ(a, b);
        ASSERT_EQ(added.table->count, fromLengths.table->count);
        for (int32_t i = 0; i < added.table->count; ++i) {
            EXPECT_EQ(added.table->entries[i].symbol, fromLengths.table->entries[i].symbol);
            EXPECT_EQ(added.table->entries[i].length, fromLengths.table->entries[i].length);
            EXPECT_EQ(added.table->entries[i].code, fromLengths.table->entries[i].code);
        }
        if (a != 0) continue;
        ASSERT_EQ(added.table->fastBits, fromLengths.table->fastBits);
        for (uint32_t i = 0; i < (1u << added.table->fastBits); ++i) {
            const uint32_t e = added.table->fast[i];
            ASSERT_EQ(e, fromLengths.table->fast[i]);
            if (!entryIsLink(e)) continue;
            for (uint32_t j = 0; j < (1u << linkWidth(e)); ++j)
                ASSERT_EQ(added.table->fast[linkStart(e) + j], fromLengths.table->fast[linkStart(e) + j]);
        }
    }
}

// An incomplete code whose lookup does not fit its room with the alphabet's
// main-table width gets a narrower main table: 288 literal/length codes of 13
// bits need 4,384 entries with 12 bits, more than a dynamic block's room of
// 4,382, and 2,336 with 11. A complete code's room always suffices.
TEST(HuffTable, NarrowerMainTableWhereTheRoomRunsOut) {
    Table t(288);
    t.table->alphabet = AlphabetLiteral;
    t.table->lookupRoom = LiteralFastRoom;
    addAll(t.table, std::vector<uint32_t>(288, 13));
    ASSERT_EQ(huffTableBuild(t.table), 0);
    EXPECT_EQ(t.table->fastBits, 11);
    const auto codes = canonicalCodes(std::vector<uint32_t>(288, 13));
    for (uint32_t s = 0; s < 288; s += 7) {
        InflateState st{};
        for (uint32_t i = 0; i < 13; ++i) st.bitBuffer |= ((codes[s] >> (12 - i)) & 1u) << i;
        st.bitCount = 13;
        uint32_t symbol = 0;
        ASSERT_EQ(decodeSymbol(t.table, &st, &symbol), 0);
        EXPECT_EQ(symbol, s);
        EXPECT_EQ(st.bitCount, 0);
    }
}

// The largest lookup of a complete code of at most `symbols` symbols and
// codes of at most 15 bits, with a main table of `bits` bits (zlib's
// "enough"), and the lengths of a code that needs it. The codes longer than
// the main table fill its free slots in canonical order, and each slot's
// sub-table is as wide as its longest code, so the lookup depends only on
// the number of codes of each length. From the longest codes up, level L
// holds the most sub-table entries that the codes of L bits and longer add
// with `free` code slots of L bits left and `left` symbols; n codes of L
// bits complete the slots of `bits` bits whose last code they hold, each a
// sub-table of 2^(L - bits) entries. The codes of at most `bits` bits take
// the fewest symbols that leave F slots of the main table free: one code per
// bit set in 2^bits - F.
struct WorstCode {
    uint32_t entries = 0;
    std::vector<uint32_t> lengths;  // by symbol
};

WorstCode worstCompleteCode(uint32_t symbols, uint32_t bits) {
    constexpr int64_t None = -1;
    const uint32_t n = symbols + 1;
    // best[L][free * n + left], for L from bits + 1 to 15
    std::vector<std::vector<int64_t>> best(MaxCodeLength + 2, std::vector<int64_t>(n * n, None));
    auto closed = [&](uint32_t level, uint32_t free, uint32_t taken) {
        const uint64_t slot = uint64_t(1) << (level - bits);  // a main slot, in codes of `level` bits
        const uint64_t offset = (slot - free % slot) % slot;  // codes already in the open slot
        return int64_t((offset + taken) / slot * slot);
    };
    for (uint32_t level = MaxCodeLength; level > bits; --level) {
        for (uint32_t left = 0; left <= symbols; ++left) {
            for (uint32_t free = 0; free <= left; ++free) {
                int64_t most = None;
                // The longest codes fill what is free; before them, enough
                // symbols stay for the doubled slots left.
                const uint32_t first = level == MaxCodeLength ? free : (2 * free > left ? 2 * free - left : 0);
                for (uint32_t taken = first; taken <= free; ++taken) {
                    int64_t rest = 0;
                    if (level < MaxCodeLength) rest = best[level + 1][2 * (free - taken) * n + left - taken];
                    if (rest != None) most = std::max(most, closed(level, free, taken) + rest);
                }
                best[level][free * n + left] = most;
            }
        }
    }
    WorstCode worst;
    if (bits >= MaxCodeLength) {
        // No code is longer than the main table: the chain 1..15, 15 fills it.
        worst.entries = 1u << MaxCodeLength;
        for (uint32_t len = 1; len <= MaxCodeLength; ++len) worst.lengths.push_back(len);
        worst.lengths.push_back(MaxCodeLength);
        return worst;
    }
    uint32_t bestFree = 0;
    for (uint32_t free = 1; free <= (1u << bits); ++free) {
        const uint32_t shortCodes = uint32_t(std::popcount((1u << bits) - free));
        if (shortCodes > symbols || 2 * free > symbols - shortCodes) continue;
        const int64_t v = best[bits + 1][2 * free * n + symbols - shortCodes];
        if (v != None && (1u << bits) + uint64_t(v) > worst.entries) {
            worst.entries = uint32_t((1u << bits) + v);
            bestFree = free;
        }
    }
    // The lengths of one such code: the short codes, then level by level the
    // count that gives the figure.
    const uint32_t used = (1u << bits) - bestFree;
    for (uint32_t k = 0; k < bits; ++k)
        if (used & (1u << k)) worst.lengths.push_back(bits - k);
    uint32_t free = 2 * bestFree, left = symbols - uint32_t(worst.lengths.size());
    for (uint32_t level = bits + 1; level <= MaxCodeLength; ++level) {
        const int64_t want = best[level][free * n + left];
        uint32_t taken = free;
        if (level < MaxCodeLength) {
            for (taken = 0; taken <= free; ++taken) {
                if (2 * (free - taken) > left - taken) continue;
                const int64_t rest = best[level + 1][2 * (free - taken) * n + left - taken];
                if (rest != None && closed(level, free, taken) + rest == want) break;
            }
        }
        worst.lengths.insert(worst.lengths.end(), taken, level);
        left -= taken;
        free = 2 * (free - taken);
    }
    worst.lengths.resize(symbols, 0);
    return worst;
}

// The entries a built lookup takes: its main table and the sub-tables its
// links lead to.
uint32_t lookupEntries(const HuffTable* t) {
    uint32_t end = 1u << t->fastBits;
    for (uint32_t i = 0; i < (1u << t->fastBits); ++i) {
        const uint32_t e = t->fast[i];
        if (entryIsLink(e)) end = std::max(end, linkStart(e) + (1u << linkWidth(e)));
    }
    return end;
}

// The rooms of a dynamic block's lookups are the largest lookup of a
// complete code of their width: the figures of budgets.h, worked out again
// for every width (and zlib's own for its alphabets), and a code that needs
// the whole room is laid out in it.
TEST(HuffTable, RoomsHoldTheLargestLookupOfTheirWidth) {
    EXPECT_EQ(worstCompleteCode(286, 9).entries, 852u);  // zlib's ENOUGH_LENS
    EXPECT_EQ(worstCompleteCode(30, 6).entries, 592u);   // zlib's ENOUGH_DISTS
    for (uint32_t bits = 1; bits <= MaxCodeLength; ++bits) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(worstCompleteCode(288, bits).entries, LiteralEnough[bits]);
        EXPECT_EQ(worstCompleteCode(32, bits).entries, DistanceEnough[bits]);
    }
    struct Room {
        uint8_t alphabet;
        uint32_t symbols, bits, room;
    };
    for (const Room r : {Room{AlphabetLiteral, 288, LiteralFastBits, LiteralFastRoom},
                         Room{AlphabetDistance, 32, DistanceFastBits, DistanceFastRoom}}) {
        SCOPED_TRACE(r.symbols);
        const WorstCode worst = worstCompleteCode(r.symbols, r.bits);
        uint32_t space = 0;  // in codes of 15 bits: a complete code fills 2^15
        for (uint32_t len : worst.lengths)
            if (len != 0) space += 1u << (MaxCodeLength - len);
        ASSERT_EQ(space, 1u << MaxCodeLength);
        Table t(r.symbols);
        t.table->alphabet = r.alphabet;
        t.table->lookupRoom = r.room;
        addAll(t.table, worst.lengths);
        ASSERT_EQ(huffTableBuild(t.table), 0);
        EXPECT_EQ(t.table->fastBits, r.bits);
        EXPECT_EQ(lookupEntries(t.table), r.room);
    }
}

// Symbols wider than 16 bits (no alphabet of the decoder has them) decode
// whole: their entries carry the position of their entry.
TEST(HuffTable, WideSymbolsDecodeWhole) {
    Table t(2);
    EXPECT_EQ(huffTableAdd(t.table, 70000, 1), 0);
    EXPECT_EQ(huffTableAdd(t.table, 5, 1), 0);
    ASSERT_EQ(huffTableBuild(t.table), 0);
    for (uint32_t bit : {0u, 1u}) {
        InflateState st{};
        st.bitBuffer = bit;
        st.bitCount = 1;
        uint32_t symbol = 0;
        ASSERT_EQ(decodeSymbol(t.table, &st, &symbol), 0);
        EXPECT_EQ(symbol, bit == 0 ? 5u : 70000u);
    }
}

// The direct layout of complete codes: which codes take a link, how wide
// each sub-table is, and what an entry carries.
struct DirectCase {
    const char* name;
    uint8_t alphabet;
    std::vector<uint32_t> lengths;
    uint32_t fastBits;
    uint32_t links;     // main-table slots that lead to a sub-table
    uint32_t entries;   // main table plus sub-tables
};

TEST(HuffTable, DirectLayoutOfCompleteCodes) {
    std::vector<uint32_t> chain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
    // 256 literals of 8 bits cannot all be 8 bits with the rest: 254 of 8 bits
    // and four of 9 bits, two of them the end-of-block and a length.
    std::vector<uint32_t> literal(258, 8);
    literal[253] = literal[254] = literal[256] = literal[257] = 9;
    const std::vector<DirectCase> cases = {
        // The chain: 7 main bits hold codes 1..7; the 8..15-bit codes share
        // the slot of seven ones, whose sub-table is 8 bits wide.
        {"chain, plain", AlphabetPlain, chain, 7, 1, 128 + 256},
        {"chain, literal/length", AlphabetLiteral, chain, 12, 1, 4096 + 8},
        {"thirty-two of length 5, distance", AlphabetDistance, std::vector<uint32_t>(32, 5), 5, 0, 32},
        {"literals of 8 and 9 bits", AlphabetLiteral, literal, 9, 0, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t(uint32_t(c.lengths.size()));
        t.table->alphabet = c.alphabet;
        addAll(t.table, c.lengths);
        ASSERT_EQ(huffTableBuild(t.table), 0);
        EXPECT_EQ(t.table->fastBits, c.fastBits);
        uint32_t links = 0, end = 1u << c.fastBits;
        for (uint32_t i = 0; i < (1u << c.fastBits); ++i) {
            const uint32_t e = t.table->fast[i];
            EXPECT_NE(e, 0u);
            if ((e & 63u) == 0) {
                EXPECT_TRUE(entryIsLink(e));
                EXPECT_EQ(e & (FastLiteral | FastEndOfBlock | FastInvalid), 0u);
                ++links;
                EXPECT_EQ(e & 63u, 0u);
                end = std::max(end, (e >> 16) + (1u << ((e >> 8) & 15u)));
            }
        }
        EXPECT_EQ(links, c.links);
        EXPECT_EQ(end, c.entries);
        // Every code decodes to its symbol, fed whole and bit by bit.
        const auto codes = canonicalCodes(c.lengths);
        for (uint32_t s = 0; s < c.lengths.size(); ++s) {
            if (c.lengths[s] == 0) continue;
            InflateState st{};
            uint32_t streamBits = 0;  // the code in stream order, first bit at bit 0
            for (uint32_t b = 0; b < c.lengths[s]; ++b) streamBits |= ((codes[s] >> (c.lengths[s] - 1 - b)) & 1u) << b;
            st.bitBuffer = streamBits;
            st.bitCount = uint8_t(c.lengths[s]);
            uint32_t symbol = 9999;
            const uint32_t want = s;
            ASSERT_EQ(decodeSymbol(t.table, &st, &symbol), 0);
            EXPECT_EQ(symbol, want);
            EXPECT_EQ(st.bitCount, 0);
            // One bit short of the code, and no input: nothing consumed.
            st.bitCount = uint8_t(c.lengths[s] - 1);
            st.bitBuffer = streamBits & ((1u << st.bitCount) - 1u);
            EXPECT_EQ(decodeSymbol(t.table, &st, &symbol), InfNeedInput);
            EXPECT_EQ(st.bitCount, c.lengths[s] - 1);
        }
    }
}

// The constant tables of the fixed code decode every code as a table built
// from the fixed lengths does, and give the distance codes as five plain bits.
TEST(HuffTable, ConstantFixedTablesMatchBuiltOnes) {
    Table built(288);
    built.table->alphabet = AlphabetLiteral;
    addAll(built.table, fixedLengths());
    ASSERT_EQ(huffTableBuild(built.table), 0);
    const HuffTable* fixed = fixedLiteralCode();
    EXPECT_EQ(fixed->lookup, nullptr);  // constant
    EXPECT_EQ(huffTableBuild(const_cast<HuffTable*>(fixed)), 0);  // nothing to build
    for (uint32_t v = 0; v < 512; ++v) {
        SCOPED_TRACE(v);
        InflateState a{}, b{};
        a.bitBuffer = b.bitBuffer = v;
        a.bitCount = b.bitCount = 9;
        uint32_t sa = 0, sb = 0;
        ASSERT_EQ(decodeSymbol(fixed, &a, &sa), 0);
        ASSERT_EQ(decodeSymbol(built.table, &b, &sb), 0);
        EXPECT_EQ(sa, sb);
        EXPECT_EQ(a.bitCount, b.bitCount);
    }
    const HuffTable* distance = fixedDistanceCode();
    for (uint32_t v = 0; v < 32; ++v) {
        InflateState st{};
        st.bitBuffer = v;
        st.bitCount = 5;
        uint32_t code = 0;
        ASSERT_EQ(decodeSymbol(distance, &st, &code), 0);
        uint32_t want = 0;
        for (uint32_t b = 0; b < 5; ++b) want |= ((v >> b) & 1u) << (4 - b);  // first bit most significant
        EXPECT_EQ(code, want);
        EXPECT_EQ(st.bitCount, 0);
    }
    HuffTable* field = const_cast<HuffTable*>(fixed);
    EXPECT_EQ(huffTableFree(&field), 0);  // frees nothing, clears the field
    EXPECT_EQ(field, nullptr);
}

// Literal pairs: where two literal codes fit the main table together, the
// slot that begins with both carries both; a decode of one symbol still
// gives the first literal alone and consumes only its code.
TEST(HuffTable, PairsOfShortLiterals) {
    // Literals 0..2 of 2 bits, the end-of-block symbol and a length of 3 bits.
    std::vector<uint32_t> lengths(258, 0);
    lengths[0] = lengths[1] = lengths[2] = 2;
    lengths[256] = lengths[257] = 3;
    Table t(258);
    t.table->alphabet = AlphabetLiteral;
    addAll(t.table, lengths);
    ASSERT_EQ(huffTableBuild(t.table), 0);
    ASSERT_EQ(t.table->fastBits, 3);  // a literal/length table as wide as its longest code
    // Two 2-bit codes need 4 bits: no pair fits 3 bits.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_FALSE(entryIsPair(t.table->fast[i]));

    // A wider table: literals 0..2 of 2 bits, six literals, the end-of-block
    // symbol and a length of 5 bits.
    std::vector<uint32_t> wide(258, 0);
    wide[0] = wide[1] = wide[2] = 2;
    for (uint32_t s = 3; s < 9; ++s) wide[s] = 5;
    wide[256] = wide[257] = 5;
    Table w(258);
    w.table->alphabet = AlphabetLiteral;
    addAll(w.table, wide);
    ASSERT_EQ(huffTableBuild(w.table), 0);
    ASSERT_EQ(w.table->fastBits, 5);
    const auto wideCodes = canonicalCodes(wide);
    auto bitsOf = [&](uint32_t s) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < wide[s]; ++b) v |= ((wideCodes[s] >> (wide[s] - 1 - b)) & 1u) << b;
        return v;
    };
    for (uint32_t a = 0; a < 3; ++a) {
        for (uint32_t b = 0; b < 3; ++b) {
            SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
            const uint32_t index = bitsOf(a) | (bitsOf(b) << 2);
            const uint32_t e = w.table->fast[index];
            EXPECT_TRUE(entryIsPair(e));
            EXPECT_EQ(e & 63u, 4u);
            EXPECT_EQ((e >> 8) & 15u, 2u);
            EXPECT_EQ((e >> 16) & 0xFFu, a);
            EXPECT_EQ(e >> 24, b);
            InflateState st{};
            st.bitBuffer = index;
            st.bitCount = 5;
            uint32_t symbol = 9999;
            ASSERT_EQ(decodeSymbol(w.table, &st, &symbol), 0);
            EXPECT_EQ(symbol, a);
            EXPECT_EQ(st.bitCount, 3);
        }
    }
    // A 2-bit literal followed by a 5-bit code does not fit: a single literal.
    const uint32_t e = w.table->fast[bitsOf(0) | ((bitsOf(3) << 2) & 31u)];
    EXPECT_FALSE(entryIsPair(e));
    EXPECT_EQ(entryDrop(e), 2u);
}

}  // namespace
}  // namespace zeltest
