// The multi-level node tree of a Huffman code, laid out as the original
// design of the code tables describes it (a root sub-table as wide as the
// shortest code, a sub-table for each run of codes that share a prefix, as
// wide as the shortest code of the run, the last entry also written into the
// next free slot of every level its walk leaves), and its walk. The decoder
// keeps one direct lookup instead; the tests and the huff_table fuzz target
// check that the lookup decodes every bit sequence exactly as this tree does,
// incomplete codes included.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace zeltest {

// One slot of the tree.
//   interior node: base = first node of the sub-table below (>= 2), bits = its width
//   leaf:          base = 0, bits = full code length, symbol
//   empty slot:    base = 0, bits = -1
//   root node:     the last node; base = 0, bits = width of the root sub-table (at index 0)
struct TreeNode {
    uint32_t base = 0;
    int32_t bits = -1;
    bool swapped = false;
    uint32_t symbol = 0;
};

struct CodeTree {
    std::vector<TreeNode> nodes;  // the sub-tables, then the root node
    uint32_t root = 0;            // the number of sub-table nodes, the root node's index
    bool built = false;           // false for lengths that over-subscribe the code space
};

namespace codetree {

struct Entry {
    uint32_t symbol, length, code;  // code: canonical, bit-reversed (first stream bit = bit 0)
};

inline uint32_t reversed(uint32_t value, uint32_t count) {
    uint32_t r = 0;
    for (uint32_t k = 0; k < count; ++k) r |= ((value >> k) & 1u) << (count - 1 - k);
    return r;
}

struct Cursor {
    const std::vector<Entry>& entries;
    int32_t at = 0;
    int32_t end = 0;
    std::vector<TreeNode>* nodes = nullptr;
    uint32_t nextFree = 0;
    bool sharesNext(uint32_t mask) const {
        return (entries[size_t(at) + 1].code & mask) == (entries[size_t(at)].code & mask);
    }
};

inline uint64_t countNodes(Cursor& c, uint32_t prevDepth, uint32_t depth, uint32_t parentMask, uint32_t parentPrefix) {
    uint64_t n = uint64_t(1) << (depth - prevDepth);
    const uint32_t mask = (1u << depth) - 1u;
    while (c.at < c.end - 1) {
        const Entry& e = c.entries[size_t(c.at)];
        if ((e.code & parentMask) != parentPrefix) break;
        if (c.sharesNext(mask)) {
            n += countNodes(c, depth, e.length, mask, e.code & mask);
        } else {
            ++c.at;
        }
    }
    return n;
}

inline void fill(Cursor& c, uint32_t prevDepth, uint32_t depth, uint32_t parentMask, uint32_t parentPrefix) {
    std::vector<TreeNode>& nodes = *c.nodes;
    const uint32_t width = depth - prevDepth;
    const uint32_t size = 1u << width;
    const uint32_t first = c.nextFree;
    c.nextFree += size;
    uint32_t slot = first;
    const uint32_t mask = (1u << depth) - 1u;
    bool leftForOtherPrefix = false;
    while (c.at < c.end - 1) {
        const Entry& e = c.entries[size_t(c.at)];
        if ((e.code & parentMask) != parentPrefix) {
            leftForOtherPrefix = true;
            break;
        }
        if (c.sharesNext(mask)) {
            nodes[slot].base = c.nextFree;
            nodes[slot].bits = int32_t(e.length - depth);
            fill(c, depth, e.length, mask, e.code & mask);
        } else {
            nodes[slot].symbol = e.symbol;
            nodes[slot].bits = int32_t(e.length);
            ++c.at;
        }
        ++slot;
    }
    if (!leftForOtherPrefix && c.end > 0 && slot < first + size) {
        nodes[slot].symbol = c.entries[size_t(c.end) - 1].symbol;
        nodes[slot].bits = int32_t(c.entries[size_t(c.end) - 1].length);
    }
    for (uint32_t k = 0; k < size; ++k) {
        if (nodes[first + k].swapped) continue;
        const uint32_t r = reversed(k, width);
        if (r != k) {
            std::swap(nodes[first + k], nodes[first + r]);
            nodes[first + k].swapped = true;
            nodes[first + r].swapped = true;
        }
    }
}

}  // namespace codetree

// The tree of the (symbol, length) pairs (lengths 1 to 15, each symbol once).
inline CodeTree buildCodeTree(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    using codetree::Entry;
    std::vector<Entry> entries;
    for (const auto& [symbol, length] : pairs) entries.push_back({symbol, length, 0});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.length != b.length ? a.length < b.length : a.symbol < b.symbol;
    });
    CodeTree tree;
    int64_t left = 1;
    uint32_t count[16] = {};
    for (const Entry& e : entries) ++count[e.length];
    for (uint32_t len = 1; len <= 15; ++len) {
        left = left * 2 - int64_t(count[len]);
        if (left < 0) return tree;
    }
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (uint32_t len = 1; len <= 15; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (Entry& e : entries) e.code = codetree::reversed(next[e.length]++, e.length);
    const uint32_t rootWidth = entries.empty() ? 0 : entries[0].length;
    codetree::Cursor counting{entries, 0, int32_t(entries.size())};
    tree.root = uint32_t(codetree::countNodes(counting, 0, rootWidth, 0, 0));
    tree.nodes.assign(tree.root + 1, TreeNode{});
    codetree::Cursor filling{entries, 0, int32_t(entries.size()), &tree.nodes};
    codetree::fill(filling, 0, rootWidth, 0, 0);
    tree.nodes[tree.root].base = 0;
    tree.nodes[tree.root].bits = int32_t(rootWidth);
    tree.built = true;
    return tree;
}

// What the walk gives with the first `have` bits of `bits` (stream order,
// first bit at bit 0): a leaf (symbol and the length it consumes), an empty
// slot (an error), or "more": the walk needs `need` bits it does not have.
struct TreeWalk {
    enum Kind { Leaf, Empty, More } kind = More;
    uint32_t symbol = 0;
    uint32_t length = 0;  // a leaf's code length; for Empty, the bits the walk used to find it
    uint32_t need = 0;    // for More
};

inline TreeWalk walkCodeTree(const CodeTree& tree, uint32_t bits, uint32_t have) {
    uint32_t node = tree.root;
    uint32_t width = uint32_t(tree.nodes[node].bits);
    uint32_t need = width;
    uint32_t peek = bits;
    while (need <= have) {
        node = tree.nodes[node].base + (peek & ((1u << width) - 1u));
        const TreeNode& n = tree.nodes[node];
        if (n.base != 0) {
            peek >>= width;
            width = uint32_t(n.bits);
            need += width;
            continue;
        }
        if (n.bits < 0) return {TreeWalk::Empty, 0, need, 0};
        if (uint32_t(n.bits) <= have) return {TreeWalk::Leaf, n.symbol, uint32_t(n.bits), 0};
        return {TreeWalk::More, 0, 0, uint32_t(n.bits)};
    }
    return {TreeWalk::More, 0, 0, need};
}

}  // namespace zeltest
