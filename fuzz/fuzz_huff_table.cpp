// The code tables on any set of lengths, added in any order, built, and
// decoded from any bits.
//
// Input:
//   byte 0  flags
//     bits 0-1  symbol range: 0-511, 0-31, 0-65535, any 32-bit value
//     bits 2-3  the table's alphabet (0 plain symbols, 1 literal/length, 2 distance, 3 code lengths)
//     bit 4     one allocation of the build fails (which one: byte 1), then the table is built again
//     bit 5     lengths run 0-16 instead of 0-15 (16 must be refused)
//     bit 6     the table's capacity is byte 1 instead of the number of adds
//     bit 7     the lengths form a complete code, grown by splitting leaves of a tree
//   byte 1  auxiliary value (failing allocation, capacity)
//   bytes 2-3  number of adds (modulo 512)
//   then per add: a 16-bit field (symbol, or the leaf to split), a length byte
//   then a byte of input chunk size, and the bits to decode.
//
// Checks: each add is refused exactly when its length is above 15 or the
// table is full, and a length of 0 enters nothing; the build refuses an
// over-subscribed set and accepts every other; every entry of the lookup, in
// the main table and in the sub-tables, says what the walk through the
// design's node tree (tests/support/code_tree.h) says for the bits that
// reach it, whatever the bits after them, and no link leads outside the
// lookup; every decode agrees with a bit-by-bit canonical decoder: a valid
// code gives its symbol and consumes its length, a prefix of a code needs
// more input, and bits that begin no code give InfBadData, need more input
// or, in an incomplete code, one of the table's own entries at its own
// length; nothing is left allocated after the table is freed.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "code_tree.h"
#include "deflate_tables.h"
#include "fuzz_input.h"
#include "host_testing.h"
#include "huff_table.h"
#include "inflate_codes.h"
#include "inflate_state.h"
#include "zelflate/zelflate.h"

using zelfuzz::FuzzInput;

namespace {

struct Pair {
    uint32_t symbol;
    uint32_t length;
};

// Canonical codes of the entered pairs, most significant bit first, keyed by (length, code).
struct Reference {
    std::map<uint64_t, uint32_t> codes;  // (length << 32 | code) -> symbol
    std::set<uint64_t> prefixes;         // (length << 32 | prefix) of every code, the code included
    int64_t kraft = 0;                   // sum of 2^(15 - length)
    static uint64_t key(uint32_t length, uint32_t code) { return (uint64_t(length) << 32) | code; }
};

Reference reference(std::vector<Pair> pairs) {
    Reference ref;
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
    });
    uint32_t code = 0;
    uint32_t length = pairs.empty() ? 0 : pairs[0].length;
    code = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        ref.kraft += int64_t(1) << (15 - p.length);
        if (i > 0) {
            ++code;
            code <<= (p.length - length);
            length = p.length;
        }
        if (ref.kraft > (int64_t(1) << 15)) continue;  // over-subscribed: no codes
        ref.codes[Reference::key(p.length, code)] = p.symbol;
        for (uint32_t l = 1; l <= p.length; ++l) ref.prefixes.insert(Reference::key(l, code >> (p.length - l)));
    }
    return ref;
}

// The reference decode at bit `pos` of `bits` (0/1 per bit, stream order).
struct RefResult {
    enum Kind { Match, NeedMore, Invalid } kind;
    uint32_t symbol = 0;
    uint32_t length = 0;
};

RefResult referenceDecode(const Reference& ref, const std::vector<uint8_t>& bits, size_t pos) {
    if (ref.codes.empty()) return {RefResult::Invalid};
    uint32_t code = 0;
    for (uint32_t l = 1; l <= 15; ++l) {
        if (pos + l > bits.size()) return {RefResult::NeedMore};
        code = (code << 1) | bits[pos + l - 1];
        const auto it = ref.codes.find(Reference::key(l, code));
        if (it != ref.codes.end()) return {RefResult::Match, it->second, l};
        if (ref.prefixes.count(Reference::key(l, code)) == 0) return {RefResult::Invalid};
    }
    return {RefResult::Invalid};
}

// Every interior node of the reference tree leads to a sub-table inside it.
void checkLayout(const zeltest::CodeTree& t) {
    FUZZ_CHECK(t.built, "reference tree not built");
    const uint32_t root = t.root;
    FUZZ_CHECK(t.nodes[root].base == 0 && t.nodes[root].bits >= 0 && t.nodes[root].bits <= 15, "root node %u/%d",
               unsigned(t.nodes[root].base), int(t.nodes[root].bits));
    FUZZ_CHECK((1u << t.nodes[root].bits) <= root, "root sub-table of %d bits in %u nodes", int(t.nodes[root].bits),
               root);
    for (uint32_t i = 0; i < root; ++i) {
        const zeltest::TreeNode& n = t.nodes[i];
        if (n.base != 0) {
            FUZZ_CHECK(n.base >= 2 && n.bits >= 1 && n.bits <= 14, "interior node %u: base %u bits %d", i,
                       unsigned(n.base), int(n.bits));
            FUZZ_CHECK(uint64_t(n.base) + (uint64_t(1) << n.bits) <= root, "node %u leads past the nodes", i);
        } else {
            FUZZ_CHECK(n.bits == -1 || (n.bits >= 1 && n.bits <= 15), "leaf %u with %d bits", i, int(n.bits));
        }
    }
}

// One entry of the lookup, reached by the low `reach` bits of `bits`, against
// the walk through the tree with those bits and two fillings of the bits
// after them (zeros and ones): an empty entry where the walk meets an empty
// slot after the entry's length in bits, a pair where the walk gives two
// literals within the main table, otherwise the walk's symbol and length.
void checkEntry(const HuffTable* t, const zeltest::CodeTree& tree, uint32_t entry, uint32_t bits, uint32_t reach,
                const char* where) {
    FUZZ_CHECK(!entryIsLink(entry), "%s %u: a link where a leaf belongs (%08x)", where, bits, entry);
    for (const uint32_t after : {0u, 0x7FFFu}) {
        const uint32_t v = (bits | (after << reach)) & 0x7FFFu;
        const zeltest::TreeWalk w = zeltest::walkCodeTree(tree, v, 15);
        if (entryIsEmpty(entry)) {
            FUZZ_CHECK(w.kind == zeltest::TreeWalk::Empty && w.length == entryCodeLength(entry),
                       "%s %u: empty after %u bits, the walk gives kind %d after %u", where, v, entryCodeLength(entry),
                       int(w.kind), w.length);
            continue;
        }
        FUZZ_CHECK(w.kind == zeltest::TreeWalk::Leaf, "%s %u: entry %08x, the walk gives kind %d", where, v, entry,
                   int(w.kind));
        if (entryIsPair(entry)) {
            // Two literals: the walk gives the first, and from the bits after
            // it the second, both within the main table's bits.
            const zeltest::TreeWalk second = zeltest::walkCodeTree(tree, v >> w.length, 15 - w.length);
            FUZZ_CHECK(t->alphabet == AlphabetLiteral && w.symbol < 256 && w.length < t->fastBits &&
                           second.kind == zeltest::TreeWalk::Leaf && second.symbol < 256 &&
                           w.length + second.length <= t->fastBits &&
                           entry == pairEntry(w.symbol, w.length, second.symbol, second.length),
                       "%s %u: pair entry %08x, the walks give %u/%u and %u/%u", where, v, entry, w.symbol, w.length,
                       second.symbol, second.length);
            continue;
        }
        FUZZ_CHECK(tableSymbol(t, entry) == w.symbol && entryCodeLength(entry) == w.length,
                   "%s %u: entry %08x gives %u/%u, the walk %u/%u", where, v, entry, tableSymbol(t, entry),
                   entryCodeLength(entry), w.symbol, w.length);
    }
}

// Every main-table entry and every sub-table entry a link leads to.
void checkLookup(const HuffTable* t, const zeltest::CodeTree& tree) {
    FUZZ_CHECK(t->fast != nullptr && t->fastBits <= 15, "lookup %p of %u bits", static_cast<const void*>(t->fast),
               unsigned(t->fastBits));
    const uint32_t bits = t->fastBits;
    for (uint32_t i = 0; i < (1u << bits); ++i) {
        const uint32_t entry = t->fast[i];
        if (!entryIsLink(entry)) {
            checkEntry(t, tree, entry, i, bits, "main");
            continue;
        }
        const uint32_t subBits = linkWidth(entry);
        FUZZ_CHECK(subBits >= 1 && bits + subBits <= 15, "link %u: %u further bits", i, subBits);
        FUZZ_CHECK(linkStart(entry) >= (1u << bits) && linkStart(entry) + (1u << subBits) <= t->lookupRoom,
                   "link %u leads to %u, past the room of %u", i, linkStart(entry), t->lookupRoom);
        for (uint32_t j = 0; j < (1u << subBits); ++j) {
            checkEntry(t, tree, t->fast[linkStart(entry) + j], i | (j << bits), bits + subBits, "sub-table");
        }
    }
}

// Lengths of a complete code: a tree grown from two leaves by splitting the
// leaf that each field picks, as long as it is shallower than 15.
std::vector<uint32_t> completeLengths(FuzzInput& in, size_t splits) {
    std::vector<uint32_t> depth = {1, 1};
    for (size_t k = 0; k < splits && !in.empty(); ++k) {
        const size_t at = in.u16() % depth.size();
        in.byte();
        if (depth[at] >= 15) continue;
        ++depth[at];
        depth.insert(depth.begin() + long(at) + 1, depth[at]);
    }
    return depth;
}

uint32_t symbolFrom(uint32_t field, uint32_t extra, uint8_t range) {
    switch (range) {
        case 0: return field % 512;
        case 1: return field % 32;
        case 2: return field;
        default: return field | (extra << 16);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t aux = in.byte();
    const size_t adds = in.u16() % 512;
    const uint8_t range = flags & 3;
    const int64_t live = HostTestLiveBlocks();

    // The (symbol, length) pairs in the order they are added.
    std::vector<Pair> pairs;
    if (flags & 0x80) {
        const std::vector<uint32_t> lengths = completeLengths(in, adds);
        // Distinct symbols, spread as the symbol range says, in an order
        // taken from the input.
        const uint32_t stride = range == 1 ? 1u : range == 0 ? 7u : 251u;
        const uint32_t offset = range == 3 ? uint32_t(aux) << 24 : aux;
        for (size_t i = 0; i < lengths.size(); ++i) pairs.push_back({uint32_t(i) * stride + offset, lengths[i]});
        for (size_t i = pairs.size(); i > 1; --i) std::swap(pairs[i - 1], pairs[in.byte() % i]);
    } else {
        for (size_t i = 0; i < adds; ++i) {
            const uint32_t field = in.u16();
            const uint8_t raw = in.byte();
            const uint32_t length = (flags & 0x20) ? raw % 17u : raw % 16u;
            pairs.push_back({symbolFrom(field, uint32_t(raw) * 0x101u, range), length});
        }
    }
    const uint32_t capacity = (flags & 0x40) ? aux : uint32_t(pairs.size());

    HuffTable* table = nullptr;
    FUZZ_CHECK(huffTableCreate(capacity, &table) == 0 && table != nullptr, "huffTableCreate(%u)", capacity);
    const uint8_t alphabet = uint8_t((flags >> 2) & 3);
    table->alphabet = alphabet;
    std::vector<Pair> entered;
    for (const Pair& p : pairs) {
        const int32_t r = huffTableAdd(table, p.symbol, p.length);
        if (p.length == 0) {
            FUZZ_CHECK(r == 0, "length 0 refused: %d", r);
        } else if (p.length > 15 || entered.size() >= capacity) {
            FUZZ_CHECK(r == ErrTable, "add of length %u with %zu of %u entries: %d", p.length, entered.size(), capacity,
                       r);
        } else {
            FUZZ_CHECK(r == 0, "add of length %u refused: %d", p.length, r);
            entered.push_back(p);
        }
    }
    FUZZ_CHECK(table->count == int32_t(entered.size()), "count %d, %zu entered", table->count, entered.size());

    const Reference ref = reference(entered);
    const bool overSubscribed = ref.kraft > (int64_t(1) << 15);
    const bool complete = ref.kraft == (int64_t(1) << 15);

    int32_t built = 0;
    if (flags & 0x10) {
        HostTestFailAllocation(1 + aux % 8);
        built = huffTableBuild(table);
        HostTestFailAllocation(0);
        FUZZ_CHECK(built == 0 || built == ErrNoMemory || (overSubscribed && built == InfBadData),
                   "build with a failing allocation: %d", built);
    }
    if (flags & 0x10 ? built != 0 : true) built = huffTableBuild(table);
    if (overSubscribed) {
        FUZZ_CHECK(built < 0, "an over-subscribed set was built");
        huffTableFree(&table);
        FUZZ_CHECK(HostTestLiveBlocks() == live, "blocks left allocated");
        return 0;
    }
    FUZZ_CHECK(built == 0, "build of %zu entries: %d", entered.size(), built);
    std::vector<std::pair<uint32_t, uint32_t>> pairsEntered;
    for (const Pair& p : entered) pairsEntered.emplace_back(p.symbol, p.length);
    const zeltest::CodeTree tree = zeltest::buildCodeTree(pairsEntered);
    checkLayout(tree);
    checkLookup(table, tree);
    // Made to measure, the table has room for its main table's full width.
    uint32_t longest = 0;
    for (const Pair& p : entered) longest = std::max(longest, p.length);
    const uint32_t width = table->alphabet == AlphabetLiteral ? LiteralFastBits
                           : table->alphabet == AlphabetDistance ? DistanceFastBits
                                                                 : PlainFastBits;
    FUZZ_CHECK(table->fastBits == std::min(longest, width), "main table of %u bits, longest code %u",
               unsigned(table->fastBits), longest);

    // The bits to decode, fed in chunks; the reference reads the same bits.
    const uint8_t chunkByte = in.byte();
    const size_t chunkSize = chunkByte == 0 ? size_t(1) << 20 : 1 + chunkByte % 8;
    size_t got = 0;
    const uint8_t* rest = in.take(size_t(1) << 20, &got);
    std::vector<uint8_t> bits;
    for (size_t i = 0; i < got; ++i) {
        for (int b = 0; b < 8; ++b) bits.push_back(uint8_t((rest[i] >> b) & 1));
    }
    auto state = std::make_unique<InflateState>();
    std::memset(state.get(), 0, sizeof(InflateState));
    std::unique_ptr<uint8_t[]> chunk;
    size_t fed = 0;       // bytes handed over in earlier chunks
    size_t chunkLen = 0;  // bytes of the current chunk
    size_t pos = 0;       // bits consumed, by the reference's count
    auto consumed = [&] {
        return (fed + size_t(state->inNext - chunk.get())) * 8 - state->bitCount;
    };
    if (table->count == 0) {
        uint32_t symbol = 0;
        FUZZ_CHECK(decodeSymbol(table, state.get(), &symbol) == InfBadData, "empty table decoded");
    }
    for (;;) {
        if (state->inAvail == 0 && fed + chunkLen < got) {
            fed += chunkLen;
            chunkLen = std::min(chunkSize, got - fed);
            chunk.reset(new uint8_t[chunkLen]);
            std::memcpy(chunk.get(), rest + fed, chunkLen);
            state->inNext = chunk.get();
            state->inAvail = int32_t(chunkLen);
        }
        uint32_t symbol = 0;
        const int32_t r = decodeSymbol(table, state.get(), &symbol);
        FUZZ_CHECK(state->bitCount <= 32, "bitCount %u", unsigned(state->bitCount));
        const RefResult want = referenceDecode(ref, bits, pos);
        if (r == InfNeedInput) {
            FUZZ_CHECK(state->inAvail == 0, "InfNeedInput with input left");
            FUZZ_CHECK(consumed() == pos, "InfNeedInput consumed bits");
            if (fed + chunkLen < got) continue;
            FUZZ_CHECK(want.kind != RefResult::Match, "code %u/%u at bit %zu: InfNeedInput", want.symbol, want.length,
                       pos);
            break;
        }
        if (r == InfBadData) {
            FUZZ_CHECK(want.kind == RefResult::Invalid, "bit %zu: InfBadData, reference kind %d", pos, int(want.kind));
            FUZZ_CHECK(consumed() == pos, "InfBadData consumed bits");
            break;
        }
        FUZZ_CHECK(r == 0, "decodeSymbol: %d", r);
        const size_t length = consumed() - pos;
        if (want.kind == RefResult::Match) {
            FUZZ_CHECK(symbol == want.symbol && length == want.length, "bit %zu: %u/%zu, reference %u/%u", pos, symbol,
                       length, want.symbol, want.length);
        } else {
            // Only an incomplete code fills slots that begin no code, and only
            // with one of its entries at that entry's length.
            FUZZ_CHECK(!complete && want.kind == RefResult::Invalid, "bit %zu: %u/%zu where no code is (kind %d)", pos,
                       symbol, length, int(want.kind));
            bool own = false;
            for (const Pair& p : entered) own = own || (p.symbol == symbol && p.length == length);
            FUZZ_CHECK(own, "bit %zu: %u/%zu is no entry of the table", pos, symbol, length);
        }
        pos += length;
    }

    huffTableFree(&table);
    FUZZ_CHECK(table == nullptr, "huffTableFree left the field set");
    FUZZ_CHECK(HostTestLiveBlocks() == live, "%lld blocks left allocated",
               static_cast<long long>(HostTestLiveBlocks() - live));
    return 0;
}
