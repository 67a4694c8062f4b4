// Huffman code tables: entering lengths, building the lookup, decoding one
// symbol. docs/decoder.md ("Code tables") describes the layout; in short:
// a complete code (every code space used) is laid out as a direct lookup
// only: a main table indexed by the next fastBits stream bits, filled by
// doubling from the length counts, and sub-tables for the longer codes,
// reached through link entries. An incomplete code (and a table whose
// symbols do not fit the packed entries) is laid out as the multi-level node
// tree below, whose walk gives the unused codes next to the last entry that
// entry's symbol; its direct lookup is then filled from the nodes, and codes
// longer than it decode through them. Over-subscribed sets are refused with
// InfBadData before anything is laid out.

#include "huff_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bit_reader.h"
#include "deflate_tables.h"
#include "inflate_internal.h"
#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

namespace {

constexpr uint32_t MaxNodes = 65534;

uint32_t alphabetFastBits(uint8_t alphabet) {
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

// The low `count` bits of value in reverse order (count <= 16), by bytes.
inline uint32_t reverseBits(uint32_t value, uint32_t count) {
    const uint32_t r16 = (uint32_t(byteReversals.of[value & 0xFFu]) << 8) | byteReversals.of[(value >> 8) & 0xFFu];
    return r16 >> (16 - count);
}

// Puts the entries into canonical order: by length, then by symbol, given
// the number of entries of each length. A counting pass by length keeps
// arrival order, which for the decoder's adds is ascending symbol order
// already (`ascending`); otherwise each length's entries are sorted by
// symbol. The pairs are distinct, so the order is unique.
void sortCanonical(CodeEntry* entries, int32_t count, const uint32_t* lengthCount, bool ascending) {
    constexpr int32_t ScratchEntries = 320;
    if (count > ScratchEntries) {
        std::sort(entries, entries + count, [](const CodeEntry& a, const CodeEntry& b) {
            return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
        });
        return;
    }
    CodeEntry scratch[ScratchEntries];
    int32_t start[MaxCodeLength + 2];
    start[0] = 0;
    start[1] = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) start[len + 1] = start[len] + int32_t(lengthCount[len]);
    int32_t fill[MaxCodeLength + 1];
    for (uint32_t len = 0; len <= MaxCodeLength; ++len) fill[len] = start[len];
    for (int32_t i = 0; i < count; ++i) scratch[fill[entries[i].length]++] = entries[i];
    if (!ascending) {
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
void fillFast(HuffTable* t, uint32_t base, uint32_t width, uint32_t depth, uint32_t prefix) {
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
        for (uint32_t k = 0; k < (1u << (fastBits - total)); ++k) t->fastStorage[path | (k << total)] = entry;
    }
}

// Lays out a complete code as a direct lookup: the main table by doubling,
// then one sub-table per main slot that longer codes share, as wide as the
// codes that share it need. `out` null: only counts the entries. Returns the
// entries used, or 0 when they would exceed `room`.
uint32_t fillDirect(CodeEntry* entries, int32_t count, const uint32_t* lengthCount, uint32_t tableBits,
                    uint8_t alphabet, uint32_t* out, uint32_t room) {
    const uint32_t mainSize = 1u << tableBits;
    if (mainSize > room) return 0;
    uint32_t remaining[MaxCodeLength + 2] = {};
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) remaining[len] = lengthCount[len];
    int32_t i = 0;
    // The canonical code counts up (and doubles at each longer length); each
    // entry's slot is its reversal, which no later entry waits for.
    uint32_t code = 0;
    uint32_t len = entries[0].length;
    if (len <= tableBits) {
        uint32_t filled = 1u << len;  // the part of the main table laid out so far
        for (;;) {
            for (; i < count && entries[i].length == len; ++i, ++code) {
                if (out != nullptr) {
                    const uint32_t slot = reverseBits(code, len);
                    out[slot] = fastEntry(alphabet, entries[i].symbol, len);
                    entries[i].code = slot;
                }
            }
            if (len == tableBits) break;
            if (out != nullptr) std::memcpy(out + filled, out, filled * sizeof(uint32_t));
            filled <<= 1;
            code <<= 1;
            ++len;
        }
    }
    uint32_t next = mainSize;
    uint32_t prefix = ~0u, subStart = 0, subBits = 0;
    const uint32_t mainMask = mainSize - 1u;
    for (; i < count; ++i, ++code) {
        code <<= entries[i].length - len;
        len = entries[i].length;
        const uint32_t r = reverseBits(code, len);
        if ((r & mainMask) != prefix) {
            // A new sub-table: wide enough for the codes that share this prefix.
            prefix = r & mainMask;
            subBits = len - tableBits;
            uint32_t used = remaining[len];
            while (used < (1u << subBits) && tableBits + subBits < MaxCodeLength) {
                ++subBits;
                used = (used << 1) + remaining[tableBits + subBits];
            }
            subStart = next;
            next += 1u << subBits;
            if (next > room || subStart > 0xFFFFu) return 0;
            if (out != nullptr) out[prefix] = linkEntry(subBits, subStart);
        }
        if (out != nullptr) {
            entries[i].code = r;
            const uint32_t entry = fastEntry(alphabet, entries[i].symbol, len);
            for (uint32_t k = r >> tableBits; k < (1u << subBits); k += 1u << (len - tableBits)) out[subStart + k] = entry;
        }
        --remaining[len];
    }
    return next;
}

// Puts two literals into the main-table slots whose bits hold two literal
// codes in a row: for each pair of literal codes whose lengths add up to at
// most the main table's width, every slot that begins with the first code
// followed by the second. The entries are sorted and their codes assigned.
void addLiteralPairs(const CodeEntry* entries, int32_t count, uint32_t tableBits, uint32_t* out) {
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

// Assigns the canonical codes (RFC 1951 3.2.2), bit-reversed, to the sorted entries.
void assignCodes(CodeEntry* entries, int32_t count) {
    uint32_t lengthCount[MaxCodeLength + 1] = {};
    for (int32_t i = 0; i < count; ++i) ++lengthCount[entries[i].length];
    uint32_t next[MaxCodeLength + 1] = {};
    uint32_t code = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
        code = (code + lengthCount[len - 1]) << 1;
        next[len] = code;
    }
    for (int32_t i = 0; i < count; ++i) {
        CodeEntry& e = entries[i];
        e.code = reverseBits(next[e.length]++, e.length);
    }
}

// The nodes the tree of the entries (sorted) takes below its root node; 0
// for a layout that cannot be built. Assigns the codes.
uint32_t countNodes(HuffTable* table) {
    const int32_t count = table->count;
    assignCodes(table->entries, count);
    const uint32_t rootWidth = count > 0 ? table->entries[0].length : 0;
    BuildCursor c{table->entries, 0, count, nullptr, 0, 0};
    return countSubtableNodes(c, 0, rootWidth, 0, 0);
}

// Lays out the node tree of the entries (sorted): in `room` (`roomSlots`
// lookup slots of the table's block) when it fits there, else in a block of
// its own. 0, ErrNoMemory, or InfBadData for a layout that cannot be built.
int32_t buildNodes(HuffTable* table, uint32_t* room = nullptr, uint32_t roomSlots = 0) {
    const int32_t count = table->count;
    const uint32_t nodeCount = countNodes(table);
    if (nodeCount == 0) return InfBadData;
    const uint32_t rootWidth = count > 0 ? table->entries[0].length : 0;
    const size_t bytes = sizeof(LookupNode) * (nodeCount + 1);
    if (room != nullptr && bytes <= sizeof(uint32_t) * roomSlots) {
        // The slots become nodes (LookupNode is 4-byte aligned, as they are).
        static_assert(alignof(LookupNode) <= alignof(uint32_t));
        auto* nodes = reinterpret_cast<LookupNode*>(room);
        for (uint32_t i = 0; i <= nodeCount; ++i) new (nodes + i) LookupNode{};
        table->nodes = std::launder(nodes);
        table->nodesInRoom = 1;
    } else {
        table->nodes = static_cast<LookupNode*>(HostAlloc(uint32_t(bytes), 1));
        if (table->nodes == nullptr) return ErrNoMemory;
        table->nodesInRoom = 0;
    }
    BuildCursor c{table->entries, 0, count, table->nodes, nodeCount, 0};
    if (!fillSubtable(c, 0, rootWidth, 0, 0)) {
        if (!table->nodesInRoom) HostFree(table->nodes);
        table->nodes = nullptr;
        table->nodesInRoom = 0;
        return InfBadData;
    }
    table->root = uint16_t(nodeCount);
    table->nodes[nodeCount].base = 0;
    table->nodes[nodeCount].bits = int8_t(rootWidth);
    return 0;
}

// Where the build writes a lookup of `entries` entries: the table's block,
// or a block of its own. Null when there is no memory.
uint32_t* lookupStorage(HuffTable* table, uint32_t entries) {
    if (table->fastCapacity != 0) return entries <= table->fastCapacity ? table->fastStorage : nullptr;
    table->fastStorage = static_cast<uint32_t*>(HostAlloc(uint32_t(sizeof(uint32_t)) * entries, 1));
    return table->fastStorage;
}

}  // namespace

void releaseLookup(HuffTable* table) {
    if (table->storage == TableConstant) return;
    if (table->nodes != nullptr) {
        if (!table->nodesInRoom) HostFree(table->nodes);
        table->nodes = nullptr;
        table->nodesInRoom = 0;
    }
    if (table->fastCapacity == 0 && table->fastStorage != nullptr) {
        HostFree(table->fastStorage);
        table->fastStorage = nullptr;
    }
    table->fast = nullptr;
    table->root = 0;
    table->fastBits = 0;
    table->direct = 0;
}

int32_t huffTableBuild(HuffTable* table) {
    if (table->storage == TableConstant) return 0;
    // A table may be built again after a failed build: start over.
    releaseLookup(table);

    const int32_t count = table->count;
    uint32_t lengthCount[MaxCodeLength + 1] = {};
    bool symbolsFit = true;
    bool ascending = true;
    for (int32_t i = 0; i < count; ++i) {
        ++lengthCount[table->entries[i].length];
        symbolsFit = symbolsFit && table->entries[i].symbol <= 0xFFFFu;
        ascending = ascending && (i == 0 || table->entries[i].symbol > table->entries[i - 1].symbol);
    }
    // Refuse an over-subscribed set before anything is laid out.
    int64_t left = 1;
    uint32_t longest = 0;
    for (uint32_t len = 1; len <= MaxCodeLength; ++len) {
        left = left * 2 - int64_t(lengthCount[len]);
        if (left < 0) return InfBadData;
        if (lengthCount[len] != 0) longest = len;
    }
    const bool complete = count > 0 && left == 0;

    // The entries in canonical order; the codes are assigned as the lookup
    // (or the nodes) are laid out.
    sortCanonical(table->entries, count, lengthCount, ascending);
    // An empty table, or symbols too large for the packed entries: nodes
    // only (in a block, in its lookup room, which is then unused).
    if (count == 0 || !symbolsFit) {
        return table->fastCapacity != 0 ? buildNodes(table, table->fastStorage, table->fastCapacity) : buildNodes(table);
    }

    const uint32_t wanted = alphabetFastBits(table->alphabet);
    const uint32_t fastBits = longest < wanted ? longest : wanted;
    if (complete) {
        // A table in a block fills its room at once (and falls back to the
        // nodes if the room runs out); a table of its own counts first.
        uint32_t size = table->fastCapacity;
        if (size == 0) size = fillDirect(table->entries, count, lengthCount, fastBits, table->alphabet, nullptr, ~0u);
        uint32_t* out = size != 0 ? lookupStorage(table, size) : nullptr;
        if (size != 0 && out == nullptr) return ErrNoMemory;
        if (out != nullptr && fillDirect(table->entries, count, lengthCount, fastBits, table->alphabet, out, size) != 0) {
            if (table->alphabet == AlphabetLiteral) addLiteralPairs(table->entries, count, fastBits, out);
            table->fast = out;
            table->fastBits = uint8_t(fastBits);
            table->direct = 1;
            return 0;
        }
    }
    // Incomplete: the nodes, and the direct lookup filled from them (slots
    // the build filled with copies of the last entry decode as the walk does).
    // In a block, the nodes lie in the lookup's room behind the direct
    // lookup, which is narrowed (to no fewer than 7 bits) until they fit, so
    // that an incomplete code allocates nothing either.
    uint32_t bits = fastBits;
    int32_t r = 0;
    if (table->fastCapacity != 0) {
        const uint32_t nodeSlots = uint32_t((sizeof(LookupNode) * (countNodes(table) + 1) + 3) / 4);
        while (bits > PlainFastBits && (1u << bits) + nodeSlots > table->fastCapacity) --bits;
        const uint32_t used = 1u << bits;
        r = used < table->fastCapacity ? buildNodes(table, table->fastStorage + used, table->fastCapacity - used)
                                       : buildNodes(table);
    } else {
        r = buildNodes(table);
    }
    if (r < 0) return r;
    uint32_t* out = lookupStorage(table, 1u << bits);
    if (out == nullptr) return ErrNoMemory;
    std::memset(out, 0, sizeof(uint32_t) << bits);
    table->fastBits = uint8_t(bits);
    const uint32_t rootWidth = table->entries[0].length;
    if (rootWidth <= bits) fillFast(table, 0, rootWidth, 0, 0);
    table->fast = out;
    return 0;
}

int32_t huffTableBuildNodes(HuffTable* table) {
    if (table->storage == TableConstant || table->nodes != nullptr) return 0;
    return buildNodes(table);
}

namespace {

// The entry of a complete code (direct lookup, with its sub-tables); refills
// and looks again when the code needs more. Nothing is consumed.
int32_t peekDirect(const HuffTable* table, InflateState* state, uint32_t* entry) {
    const uint32_t mask = (1u << table->fastBits) - 1u;
    for (;;) {
        uint32_t e = table->fast[state->bitBuffer & mask];
        if (entryIsLink(e)) {
            e = table->fast[linkStart(e) + ((state->bitBuffer >> table->fastBits) & ((1u << linkWidth(e)) - 1u))];
        }
        if (entryCodeLength(e) <= state->bitCount) {
            *entry = e;
            return 0;
        }
        const uint32_t before = state->bitCount;
        refillBits(state);
        if (state->bitCount == before) return InfNeedInput;
    }
}

// The symbol and code length of an incomplete code (or one whose symbols do
// not fit the entries): the walk through the nodes with the bits buffered,
// after the direct lookup of a code-length code; refills and walks again
// when the code needs more. Nothing is consumed.
int32_t peekNodes(const HuffTable* table, InflateState* state, uint32_t* symbol, uint32_t* length) {
    const LookupNode* nodes = table->nodes;
    if (nodes == nullptr) return InfBadData;
    if (table->fast != nullptr && table->alphabet == AlphabetPlain) {
        const uint32_t entry = table->fast[state->bitBuffer & ((1u << table->fastBits) - 1u)];
        if (entry != 0 && entryCodeLength(entry) <= state->bitCount) {
            *symbol = entryValue(entry);
            *length = entryCodeLength(entry);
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

}  // namespace

int32_t peekEntry(const HuffTable* table, InflateState* state, uint32_t* entry) {
    if (table->direct) return peekDirect(table, state, entry);
    uint32_t symbol = 0, length = 0;
    const int32_t r = peekNodes(table, state, &symbol, &length);
    if (r == 0) *entry = fastEntry(table->alphabet, symbol, length);
    return r;
}

int32_t peekSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol, uint32_t* length) {
    if (!table->direct) return peekNodes(table, state, symbol, length);
    uint32_t e = 0;
    const int32_t r = peekDirect(table, state, &e);
    if (r != 0) return r;
    *symbol = entrySymbol(table->alphabet, e);
    *length = entryCodeLength(e);
    return 0;
}

int32_t decodeSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol) {
    uint32_t length = 0;
    const int32_t r = peekSymbol(table, state, symbol, &length);
    if (r == 0) dropBits(state, length);
    return r;
}

namespace {

struct FixedLookups {
    uint32_t literal[1u << FixedLiteralBits];
    uint32_t distance[1u << FixedDistanceBits];
};

// The fixed code's lookups, laid out at compile time: every literal/length
// code is at most FixedLiteralBits (9) long, so a main table of that width
// holds the whole code; the distance codes are five bits, all of the same
// length.
constexpr FixedLookups makeFixedLookups() {
    FixedLookups t{};
    uint32_t lengthCount[10] = {};
    uint32_t lengths[288] = {};
    for (uint32_t s = 0; s < 288; ++s) {
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        ++lengthCount[lengths[s]];
    }
    uint32_t next[10] = {};
    uint32_t code = 0;
    for (uint32_t len = 1; len <= 9; ++len) {
        code = (code + lengthCount[len - 1]) << 1;
        next[len] = code;
    }
    for (uint32_t s = 0; s < 288; ++s) {
        const uint32_t len = lengths[s];
        const uint32_t c = next[len]++;
        uint32_t r = 0;
        for (uint32_t b = 0; b < len; ++b) r |= ((c >> b) & 1u) << (len - 1 - b);
        for (uint32_t k = r; k < (1u << FixedLiteralBits); k += 1u << len) t.literal[k] = fastEntry(AlphabetLiteral, s, len);
    }
    for (uint32_t v = 0; v < 32; ++v) {
        const uint32_t c = ((v & 1u) << 4) | ((v & 2u) << 2) | (v & 4u) | ((v & 8u) >> 2) | ((v & 16u) >> 4);
        t.distance[v] = fastEntry(AlphabetDistance, c, 5);
    }
    return t;
}

constexpr FixedLookups fixedLookups = makeFixedLookups();

constexpr HuffTable constantTable(const uint32_t* fast, uint32_t symbols, uint8_t bits, uint8_t alphabet) {
    HuffTable t{};
    t.count = int32_t(symbols);
    t.capacity = symbols;
    t.fast = fast;
    t.fastBits = bits;
    t.alphabet = alphabet;
    t.storage = TableConstant;
    t.direct = 1;
    return t;
}

constexpr HuffTable fixedLiteral = constantTable(fixedLookups.literal, 288, FixedLiteralBits, AlphabetLiteral);
constexpr HuffTable fixedDistance = constantTable(fixedLookups.distance, 32, FixedDistanceBits, AlphabetDistance);

}  // namespace

const HuffTable* fixedLiteralCode() { return &fixedLiteral; }
const HuffTable* fixedDistanceCode() { return &fixedDistance; }
