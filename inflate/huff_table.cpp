// Huffman code tables.
//
// A table keeps its (symbol, length) entries; the build sorts them into
// canonical order (by length, then by symbol, which is also the order of
// their codes) and, once built, they stay in that order. The build assigns
// the codes (RFC 1951 3.2.2) and lays out a multi-level lookup in `nodes`:
//
//   - a sub-table of width w is 2^w consecutive nodes, indexed by the next w
//     stream bits (first bit = index bit 0);
//   - the root sub-table is at index 0 and is as wide as the shortest code;
//     below it, each run of codes that share a prefix gets a sub-table as wide
//     as the shortest code of the run, reserved depth first;
//   - the last node, at index `root`, describes the root sub-table (base 0,
//     bits = its width); decoding starts there as from an interior node.
//
// For a set of lengths that does not over-subscribe the code space (Kraft sum
// at most 1, checked before anything is laid out) the sub-tables hold at most
// 65534 nodes. Over-subscribed sets are refused with InfBadData; incomplete
// sets are accepted: the last entry is also written into the next free slot
// of each level the fill leaves by reaching it (so some unused codes next to
// it decode as that entry), and the other unused slots stay empty (bits -1)
// and decode as errors.
//
// Beside the nodes the build makes `fast`: for each value of the next
// fastBits stream bits, the leaf the walk through the nodes reaches when it
// needs no more than those bits, as a packed entry (deflate_tables.h; 0 when
// the walk needs more bits or ends on an empty slot). It gives the same
// symbol and length as the walk whenever length <= the bits buffered.

#include "huff_table.h"

#include <algorithm>
#include <cstring>

#include "bit_reader.h"
#include "deflate_tables.h"
#include "inflate_internal.h"
#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

namespace {

constexpr uint32_t MaxCodeLength = 15;
constexpr uint32_t MaxFastBits = 11;
constexpr uint32_t MaxNodes = 65534;

// The low `count` bits of value in reverse order (count <= 16).
uint32_t reverseBits(uint32_t value, uint32_t count) {
    if (count == 0) return 0;
    value = ((value & 0x5555u) << 1) | ((value >> 1) & 0x5555u);
    value = ((value & 0x3333u) << 2) | ((value >> 2) & 0x3333u);
    value = ((value & 0x0F0Fu) << 4) | ((value >> 4) & 0x0F0Fu);
    value = ((value & 0x00FFu) << 8) | ((value >> 8) & 0x00FFu);
    return value >> (16 - count);
}

// Puts the entries into canonical order: by length, then by symbol. A
// counting pass by length keeps arrival order, which for the decoder's
// adds is ascending symbol order already; a bucket that arrived otherwise
// is sorted by symbol. The pairs are distinct, so the order is unique.
void sortCanonical(CodeEntry* entries, int32_t count) {
    constexpr int32_t ScratchEntries = 320;
    if (count > ScratchEntries) {
        std::sort(entries, entries + count, [](const CodeEntry& a, const CodeEntry& b) {
            return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
        });
        return;
    }
    CodeEntry scratch[ScratchEntries];
    int32_t start[MaxCodeLength + 2] = {};
    for (int32_t i = 0; i < count; ++i) ++start[entries[i].length + 1];
    for (uint32_t len = 1; len <= MaxCodeLength + 1; ++len) start[len] += start[len - 1];
    int32_t fill[MaxCodeLength + 1];
    for (uint32_t len = 0; len <= MaxCodeLength; ++len) fill[len] = start[len];
    bool ordered = true;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t len = entries[i].length;
        const int32_t at = fill[len]++;
        if (at > start[len] && scratch[at - 1].symbol > entries[i].symbol) ordered = false;
        scratch[at] = entries[i];
    }
    if (!ordered) {
        for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
            std::sort(scratch + start[len], scratch + start[len + 1],
                      [](const CodeEntry& a, const CodeEntry& b) { return a.symbol < b.symbol; });
        }
    }
    std::memcpy(entries, scratch, sizeof(CodeEntry) * size_t(count));
}

struct BuildCursor {
    const CodeEntry* entries;
    int32_t cursor;
    int32_t end;
    LookupNode* nodes;
    uint32_t nodeCount;  // nodes available below the root node
    uint32_t nextFree;
};

// True when the entry after the cursor shares the cursor entry's first `depth` bits.
bool nextSharesPrefix(const BuildCursor& c, uint32_t mask) {
    return (c.entries[c.cursor + 1].code & mask) == (c.entries[c.cursor].code & mask);
}

// Nodes of one sub-table and of all sub-tables below it; moves the cursor
// past the entries they cover. Returns 0 for a layout that cannot be built.
uint32_t countSubtableNodes(BuildCursor& c, uint32_t prevDepth, uint32_t depth, uint32_t parentMask,
                            uint32_t parentPrefix) {
    uint32_t n = 1u << (depth - prevDepth);
    const uint32_t mask = (1u << depth) - 1u;
    while (c.cursor < c.end - 1) {
        const CodeEntry& e = c.entries[c.cursor];
        if ((e.code & parentMask) != parentPrefix) break;
        if (nextSharesPrefix(c, mask)) {
            if (e.length <= depth) return 0;  // a code that is a prefix of another
            const uint32_t below = countSubtableNodes(c, depth, e.length, mask, e.code & mask);
            if (below == 0) return 0;
            n += below;
            if (n > MaxNodes) return 0;
        } else {
            ++c.cursor;
        }
    }
    return n;
}

void writeLeaf(LookupNode& node, const CodeEntry& e) {
    node.symbol = e.symbol;
    node.bits = int8_t(e.length);
}

// Reserves one sub-table, fills it in code order, then permutes it into
// stream-bit order. False when the layout would leave the node array.
bool fillSubtable(BuildCursor& c, uint32_t prevDepth, uint32_t depth, uint32_t parentMask, uint32_t parentPrefix) {
    const uint32_t width = depth - prevDepth;
    const uint32_t size = 1u << width;
    const uint32_t first = c.nextFree;
    if (first + size > c.nodeCount) return false;
    c.nextFree += size;
    for (uint32_t k = 0; k < size; ++k) c.nodes[first + k].bits = -1;

    uint32_t slot = first;
    const uint32_t mask = (1u << depth) - 1u;
    bool leftForOtherPrefix = false;
    while (c.cursor < c.end - 1) {
        const CodeEntry& e = c.entries[c.cursor];
        if ((e.code & parentMask) != parentPrefix) {
            leftForOtherPrefix = true;
            break;
        }
        if (slot >= first + size) return false;
        if (nextSharesPrefix(c, mask)) {
            if (e.length <= depth || c.nextFree > 0xFFFFu) return false;
            c.nodes[slot].base = uint16_t(c.nextFree);
            c.nodes[slot].bits = int8_t(e.length - depth);
            if (!fillSubtable(c, depth, e.length, mask, e.code & mask)) return false;
        } else {
            writeLeaf(c.nodes[slot], e);
            ++c.cursor;
        }
        ++slot;
    }
    // The last entry goes into the next free slot of every level the loop
    // leaves by reaching it; in a complete code no such slot is free.
    if (!leftForOtherPrefix && c.end > 0 && slot < first + size) {
        writeLeaf(c.nodes[slot], c.entries[c.end - 1]);
    }
    for (uint32_t k = 0; k < size; ++k) {
        if (c.nodes[first + k].swapped) continue;
        const uint32_t r = reverseBits(k, width);
        if (r != k) {
            LookupNode t = c.nodes[first + k];
            c.nodes[first + k] = c.nodes[first + r];
            c.nodes[first + r] = t;
            c.nodes[first + k].swapped = 1;
            c.nodes[first + r].swapped = 1;
        }
    }
    return true;
}

// Fills the direct lookup from one sub-table whose slots are reached after
// `depth` bits forming `prefix`.
void fillFast(const HuffTable* t, uint32_t base, uint32_t width, uint32_t depth, uint32_t prefix) {
    const uint32_t fastBits = t->fastBits;
    for (uint32_t j = 0; j < (1u << width); ++j) {
        const LookupNode& node = t->nodes[base + j];
        const uint32_t path = prefix | (j << depth);
        const uint32_t total = depth + width;
        if (node.base != 0) {
            if (total + uint32_t(node.bits) <= fastBits) fillFast(t, node.base, uint32_t(node.bits), total, path);
            continue;
        }
        if (node.bits < 0 || uint32_t(node.bits) > fastBits) continue;
        const uint32_t entry = fastEntry(t->alphabet, node.symbol, uint32_t(node.bits));
        for (uint32_t k = 0; k < (1u << (fastBits - total)); ++k) t->fast[path | (k << total)] = entry;
    }
}

}  // namespace

void releaseLookup(HuffTable* table) {
    if (table->nodes != nullptr) {
        HostFree(table->nodes);
        table->nodes = nullptr;
    }
    if (table->fast != nullptr) {
        HostFree(table->fast);
        table->fast = nullptr;
    }
    table->root = 0;
    table->fastBits = 0;
}

int32_t huffTableAdd(HuffTable* table, uint32_t symbol, uint32_t length) {
    if (table == nullptr) return ErrTable;
    if (length == 0) return 0;
    if (length > MaxCodeLength) return ErrTable;
    if (uint32_t(table->count) >= table->capacity) return ErrTable;
    // Entries are appended in arrival order; the build puts them into
    // canonical order once, instead of an insertion per add.
    CodeEntry& e = table->entries[table->count++];
    e.symbol = symbol;
    e.code = 0;
    e.length = uint8_t(length);
    return 0;
}

int32_t huffTableBuild(HuffTable* table) {
    // A table may be built again after a failed build: start over.
    releaseLookup(table);

    const int32_t count = table->count;
    sortCanonical(table->entries, count);
    const uint32_t longest = count > 0 ? table->entries[count - 1].length : 0;
    auto* counter = static_cast<uint32_t*>(HostAlloc(uint32_t(sizeof(uint32_t)) * (longest + 1), 1));
    if (counter == nullptr) return ErrNoMemory;
    auto* next = static_cast<uint32_t*>(HostAlloc(uint32_t(sizeof(uint32_t)) * (longest + 1), 1));
    if (next == nullptr) {
        HostFree(counter);
        return ErrNoMemory;
    }
    for (int32_t i = 0; i < count; ++i) ++counter[table->entries[i].length];

    // Refuse an over-subscribed set before anything is laid out.
    int64_t left = 1;
    for (uint32_t len = 1; len <= longest; ++len) {
        left = left * 2 - int64_t(counter[len]);
        if (left < 0) {
            HostFree(counter);
            HostFree(next);
            return InfBadData;
        }
    }

    uint32_t code = 0;
    for (uint32_t len = 1; len <= longest; ++len) {
        code = (code + counter[len - 1]) << 1;
        next[len] = code;
    }
    HostFree(counter);
    for (int32_t i = 0; i < count; ++i) {
        CodeEntry& e = table->entries[i];
        e.code = reverseBits(next[e.length]++, e.length);
    }
    HostFree(next);

    const uint32_t rootWidth = count > 0 ? table->entries[0].length : 0;
    BuildCursor c{table->entries, 0, count, nullptr, 0, 0};
    const uint32_t nodeCount = countSubtableNodes(c, 0, rootWidth, 0, 0);
    if (nodeCount == 0) return InfBadData;

    table->nodes = static_cast<LookupNode*>(HostAlloc(uint32_t(sizeof(LookupNode)) * (nodeCount + 1), 1));
    if (table->nodes == nullptr) return ErrNoMemory;
    c = BuildCursor{table->entries, 0, count, table->nodes, nodeCount, 0};
    if (!fillSubtable(c, 0, rootWidth, 0, 0)) {
        HostFree(table->nodes);
        table->nodes = nullptr;
        return InfBadData;
    }
    table->root = uint16_t(nodeCount);
    table->nodes[nodeCount].base = 0;
    table->nodes[nodeCount].bits = int8_t(rootWidth);

    // The direct lookup holds plain symbols in 16 bits: a table with a wider
    // symbol (no decoder's alphabet has one) decodes through the nodes only.
    bool symbolsFit = true;
    for (int32_t i = 0; i < count; ++i) symbolsFit = symbolsFit && table->entries[i].symbol <= 0xFFFFu;
    if (count > 0 && symbolsFit) {
        const uint32_t fastBits = longest < MaxFastBits ? longest : MaxFastBits;
        table->fast = static_cast<uint32_t*>(HostAlloc(uint32_t(sizeof(uint32_t)) << fastBits, 1));
        if (table->fast == nullptr) return ErrNoMemory;
        table->fastBits = uint8_t(fastBits);
        if (left == 0) {
            // A complete code: each short code owns exactly the slots whose
            // low bits are its code, as the walk through the nodes finds.
            for (int32_t i = 0; i < count && table->entries[i].length <= fastBits; ++i) {
                const CodeEntry& e = table->entries[i];
                const uint32_t entry = fastEntry(table->alphabet, e.symbol, e.length);
                for (uint32_t k = e.code; k < (1u << fastBits); k += 1u << e.length) table->fast[k] = entry;
            }
        } else if (rootWidth <= fastBits) {
            // Incomplete: slots the build filled with copies of the last
            // entry decode as the walk does, so take them from the nodes.
            fillFast(table, 0, rootWidth, 0, 0);
        }
    }
    return 0;
}

// The walk through the nodes with the bits buffered; refills and walks again
// when the code needs more. Nothing is consumed.
int32_t peekSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol, uint32_t* length) {
    const LookupNode* nodes = table->nodes;
    if (nodes == nullptr) return InfBadData;
    if (table->fast != nullptr && table->alphabet == AlphabetPlain) {
        const uint32_t entry = table->fast[state->bitBuffer & ((1u << table->fastBits) - 1u)];
        const uint32_t bits = entry & 63u;
        if (entry != 0 && bits <= state->bitCount) {
            *symbol = entry >> 16;
            *length = bits;
            return 0;
        }
    }
    for (;;) {
        uint32_t node = table->root;
        uint32_t width = uint32_t(nodes[node].bits);
        uint32_t need = width;
        uint32_t peek = state->bitBuffer;
        const uint32_t have = state->bitCount;
        while (need <= have) {
            node = nodes[node].base + (peek & ((1u << width) - 1u));
            const LookupNode& n = nodes[node];
            if (n.base != 0) {
                peek >>= width;
                width = uint32_t(n.bits);
                need += width;
                continue;
            }
            if (n.bits < 0) return InfBadData;
            if (uint32_t(n.bits) <= have) {
                *symbol = n.symbol;
                *length = uint32_t(n.bits);
                return 0;
            }
            need = uint32_t(n.bits);
            break;
        }
        refillBits(state);
        if (state->bitCount < need) return InfNeedInput;
    }
}

int32_t decodeSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol) {
    uint32_t length = 0;
    const int32_t r = peekSymbol(table, state, symbol, &length);
    if (r == 0) dropBits(state, length);
    return r;
}
