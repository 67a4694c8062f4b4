// Literals, matches and the history window (states 17 to 23).
//
// Decoded bytes go into a circular window of WindowCapacity (33026) bytes
// and are moved ("flushed") to the caller's output from there. Invariants:
//   1. windowRead, windowWrite < windowSize.
//   2. The windowPending bytes from windowRead forward to windowWrite are the
//      decoded bytes not yet moved out; none is overwritten before it is moved.
//   3. After a literal windowPending <= flushLimit (32768), so a match starts
//      with fewer than 32768 pending and ends with at most 33025: a match's
//      writes stop short of windowRead.
//   4. The 32768 positions before windowWrite hold the stream's last output,
//      as far as historyCount says the stream has produced; a distance beyond
//      historyCount is refused, so no byte of an earlier stream is ever read.

#include <cstring>

#include "bit_reader.h"
#include "huff_table.h"
#include "inflate_internal.h"

namespace {

constexpr uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t distanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                       33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool flushDue(const InflateState* s) {
    return int32_t(s->windowPending) >= s->outAvail || s->windowPending >= s->flushLimit;
}

uint32_t reverse5(uint32_t v) {
    return ((v & 1u) << 4) | ((v & 2u) << 2) | (v & 4u) | ((v & 8u) >> 2) | ((v & 16u) >> 4);
}

constexpr uint32_t FastInputMargin = 8;  // bytes a refill of the fast loop reads
void fastLoop(InflateState* s);

// State 17: literals in a tight loop until a flush is due or another symbol comes.
int32_t literalState(InflateState* s) {
    const HuffTable* table = s->literalTable;
    for (;;) {
        if (s->inAvail >= int32_t(FastInputMargin)) {
            fastLoop(s);
            if (s->mode != ModeLiteral) return 0;
        }
        uint32_t symbol = 0;
        uint32_t length = 0;
        const int32_t r = peekSymbol(table, s, &symbol, &length);
        if (r != 0) return r;
        if (symbol < 256) {
            dropBits(s, length);
            s->window[s->windowWrite] = uint8_t(symbol);
            if (++s->windowWrite == s->windowSize) s->windowWrite = 0;
            ++s->windowPending;
            addHistory(s, 1);
            if (flushDue(s)) {
                s->mode = ModeFlush;
                return 0;
            }
            continue;
        }
        if (symbol == 256) {
            dropBits(s, length);
            s->mode = ModeBlockFlush;
            return 0;
        }
        if (symbol > 285) return InfBadData;  // bits left in place: stays in error
        dropBits(s, length);
        const uint32_t i = symbol - 257;
        if (lengthExtra[i] == 0) {
            s->matchLength = lengthBase[i];
            s->mode = ModeDistance;
        } else {
            s->matchCode = int32_t(symbol);
            s->mode = ModeLengthExtra;
        }
        return 0;
    }
}

int32_t distanceState(InflateState* s) {
    uint32_t code = 0;
    if (s->blockType == 2) {
        uint32_t length = 0;
        const int32_t r = peekSymbol(s->distanceTable, s, &code, &length);
        if (r != 0) return r;
        if (code > 29) return InfBadData;
        dropBits(s, length);
    } else {
        if (!haveBits(s, 5)) return InfNeedInput;
        code = reverse5(peekBits(s, 5));
        if (code > 29) return InfBadData;
        dropBits(s, 5);
    }
    if (distanceExtra[code] == 0) {
        s->matchDistance = distanceBase[code];
        s->mode = ModeCopy;
    } else {
        s->matchCode = int32_t(code);
        s->mode = ModeDistanceExtra;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The fast loop of state 17.
//
// While at least 8 input bytes remain for a refill, the window has room past
// windowWrite for a whole match plus word-copy slack, and no flush is due,
// symbols are decoded with a 64-bit bit buffer held in locals. Each symbol
// is decoded and acted on exactly as states 17 to 21 do, and the loop stops
// where those states would change course: a flush due (mode 22), the end of
// the block (mode 23), or anything it leaves to them (mode 17 with the
// symbol unconsumed; mode 21 for a distance that reaches too far). At its
// exit it hands back the whole bytes of its bit buffer to the input, so the
// record holds at most 32 buffered bits again, with nothing read past what
// it used but those bits.

constexpr uint32_t CopySlack = 32;        // bytes a word copy may write past a match
constexpr uint32_t FastWindowEnd = WindowCapacity - 258 - CopySlack;
constexpr uint32_t FastPendingLimit = WindowCapacity - 258 - CopySlack;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian hosts only (x86-64, AArch64)
}

// Copies len bytes from dst - distance to dst, forward, in 8-byte words;
// may write up to 7 bytes past dst + len. distance >= 8.
inline void copyWords(uint8_t* dst, const uint8_t* src, uint32_t len) {
    uint8_t* end = dst + len;
    do {
        uint64_t v;
        std::memcpy(&v, src, 8);
        std::memcpy(dst, &v, 8);
        src += 8;
        dst += 8;
    } while (dst < end);
}

struct FastLocals {
    uint64_t bits;
    uint32_t count;
    const uint8_t* in;
    const uint8_t* inEnd;
    const uint8_t* inStart;
};

// Walks the nodes with the local bits for a code the direct lookup did not
// resolve. True with symbol and length; false for an empty slot.
inline bool walkNodes(const HuffTable* t, uint64_t bits, uint32_t* symbol, uint32_t* length) {
    const LookupNode* nodes = t->nodes;
    uint32_t node = t->root;
    uint32_t width = uint32_t(nodes[node].bits);
    for (;;) {
        node = nodes[node].base + uint32_t(bits & ((1u << width) - 1u));
        const LookupNode& n = nodes[node];
        if (n.base != 0) {
            bits >>= width;
            width = uint32_t(n.bits);
            continue;
        }
        if (n.bits < 0) return false;
        *symbol = n.symbol;
        *length = uint32_t(n.bits);
        return true;
    }
}

inline bool fastDecode(const HuffTable* t, uint64_t bits, uint32_t* symbol, uint32_t* length) {
    const uint32_t entry = t->fast[bits & ((1u << t->fastBits) - 1u)];
    if (entry != 0) {
        *symbol = entry & 0xFFFFu;
        *length = entry >> 16;
        return true;
    }
    return walkNodes(t, bits, symbol, length);
}

// Runs the fast loop; the mode it leaves says where the state machine goes on.
void fastLoop(InflateState* s) {
    const HuffTable* lit = s->literalTable;
    const HuffTable* dist = s->blockType == 2 ? s->distanceTable : nullptr;
    if (lit->fast == nullptr || (dist != nullptr && dist->fast == nullptr)) return;
    uint8_t* const window = s->window;
    uint32_t w = s->windowWrite;
    uint32_t pending = s->windowPending;
    uint32_t history = s->historyCount;
    const uint32_t flushAt = uint32_t(s->outAvail) < s->flushLimit ? uint32_t(s->outAvail) : s->flushLimit;
    FastLocals b{s->bitBuffer, s->bitCount, s->inNext, s->inNext + s->inAvail, s->inNext};
    int32_t mode = ModeLiteral;

    while (pending < flushAt && pending <= FastPendingLimit && w <= FastWindowEnd) {
        if (b.count < 48) {
            if (uint32_t(b.inEnd - b.in) < FastInputMargin) break;
            b.bits |= load64(b.in) << b.count;
            b.in += (63 - b.count) >> 3;
            b.count |= 56;
        }
        uint32_t symbol, length;
        if (!fastDecode(lit, b.bits, &symbol, &length)) break;  // empty slot: state 17 reports it
        if (symbol < 256) {
            b.bits >>= length;
            b.count -= length;
            window[w++] = uint8_t(symbol);
            ++pending;
            if (history < WindowHistory) ++history;
            continue;
        }
        if (symbol == 256) {
            b.bits >>= length;
            b.count -= length;
            mode = ModeBlockFlush;
            break;
        }
        if (symbol > 285) break;  // state 17 reports it
        // A length, its extra bits, a distance code and its extra bits: at
        // most 15 + 5 + 15 + 13 = 48 bits, all buffered.
        const uint32_t li = symbol - 257;
        uint64_t bits = b.bits >> length;
        uint32_t used = length;
        const uint32_t le = lengthExtra[li];
        const uint32_t matchLength = lengthBase[li] + uint32_t(bits & ((1u << le) - 1u));
        bits >>= le;
        used += le;
        uint32_t code, codeLength;
        if (dist != nullptr) {
            if (!fastDecode(dist, bits, &code, &codeLength)) break;  // state 19 reports it
        } else {
            code = reverse5(uint32_t(bits & 31u));
            codeLength = 5;
        }
        if (code > 29) break;  // states 17/19 report it
        bits >>= codeLength;
        used += codeLength;
        const uint32_t de = distanceExtra[code];
        const uint32_t distance = distanceBase[code] + uint32_t(bits & ((1u << de) - 1u));
        used += de;
        b.bits >>= used;
        b.count -= used;
        if (distance > history) {
            s->matchLength = uint16_t(matchLength);
            s->matchDistance = uint16_t(distance);
            mode = ModeCopy;  // state 21 refuses it
            break;
        }
        uint8_t* dst = window + w;
        if (distance <= w) {
            const uint8_t* src = dst - distance;
            if (distance >= 8) {
                copyWords(dst, src, matchLength);
            } else if (distance == 1) {
                std::memset(dst, src[0], matchLength);
            } else {
                for (uint32_t k = 0; k < matchLength; ++k) dst[k] = src[k];
            }
            w += matchLength;
            pending += matchLength;
            history = history + matchLength < WindowHistory ? history + matchLength : WindowHistory;
        } else {
            // The source wraps around the window's end.
            s->windowWrite = uint16_t(w);
            s->windowPending = uint16_t(pending);
            s->historyCount = history;
            s->matchLength = uint16_t(matchLength);
            s->matchDistance = uint16_t(distance);
            copyMatch(s);
            w = s->windowWrite;
            pending = s->windowPending;
            history = s->historyCount;
        }
    }
    if (mode == ModeLiteral && pending >= flushAt) mode = ModeFlush;

    // Hand back the whole bytes still buffered, as far as they came from this region.
    uint32_t back = b.count / 8u;
    const uint32_t read = uint32_t(b.in - b.inStart);
    if (back > read) back = read;
    b.in -= back;
    b.count -= 8u * back;
    s->bitBuffer = uint32_t(b.bits & ((uint64_t(1) << b.count) - 1u));
    s->bitCount = uint8_t(b.count);
    s->inAvail -= int32_t(b.in - s->inNext);
    s->inNext = b.in;
    s->windowWrite = uint16_t(w);
    s->windowPending = uint16_t(pending);
    s->historyCount = history;
    s->mode = mode;
}

}  // namespace

int32_t copyMatch(InflateState* s) {
    const uint32_t d = s->matchDistance;
    const uint32_t len = s->matchLength;
    uint32_t w = s->windowWrite;
    const uint32_t size = s->windowSize;
    uint8_t* window = s->window;
    if (d >= len && w + len <= size && d <= w) {
        std::memcpy(window + w, window + w - d, len);
        w += len;
        if (w == size) w = 0;
    } else {
        const uint32_t s0 = d > w ? w + size - d : w - d;
        uint32_t mark;
        if (d <= len) {
            mark = w;
        } else {
            mark = d - len > w ? w + size - (d - len) : w - (d - len);
        }
        uint32_t src = s0;
        for (uint32_t k = 0; k < len; ++k) {
            window[w] = window[src];
            if (++w == size) w = 0;
            if (++src == size) src = 0;
            if (src == mark) src = s0;
        }
    }
    s->windowWrite = uint16_t(w);
    s->windowPending = uint16_t(s->windowPending + len);
    addHistory(s, len);
    s->mode = flushDue(s) ? ModeFlush : ModeLiteral;
    return 0;
}

int32_t flushWindow(InflateState* s) {
    const uint32_t size = s->windowSize;
    if (s->windowPending > 0 && s->windowWrite <= s->windowRead) {
        uint32_t n = size - s->windowRead;
        if (n > uint32_t(s->outAvail)) n = uint32_t(s->outAvail);
        std::memcpy(s->outNext, s->window + s->windowRead, n);
        s->outNext += n;
        s->outAvail -= int32_t(n);
        s->windowRead = uint16_t(s->windowRead + n == size ? 0 : s->windowRead + n);
        s->windowPending = uint16_t(s->windowPending - n);
        if (s->outAvail == 0) return 1;
    }
    uint32_t n = uint32_t(s->windowWrite) - s->windowRead;
    if (s->windowPending == 0) n = 0;
    if (n > uint32_t(s->outAvail)) n = uint32_t(s->outAvail);
    std::memcpy(s->outNext, s->window + s->windowRead, n);
    s->outNext += n;
    s->outAvail -= int32_t(n);
    s->windowRead = uint16_t(s->windowRead + n == size ? 0 : s->windowRead + n);
    s->windowPending = uint16_t(s->windowPending - n);
    return s->outAvail == 0 ? 1 : 0;
}

void windowAppendMoved(InflateState* s, const uint8_t* data, uint32_t count) {
    const uint32_t size = s->windowSize;
    addHistory(s, count);
    if (count > WindowHistory) {  // only the last 32768 bytes can be referred to
        data += count - WindowHistory;
        count = WindowHistory;
    }
    uint32_t w = s->windowWrite;
    while (count > 0) {
        uint32_t n = size - w;
        if (n > count) n = count;
        std::memcpy(s->window + w, data, n);
        data += n;
        count -= n;
        w += n;
        if (w == size) w = 0;
    }
    s->windowWrite = uint16_t(w);
    s->windowRead = uint16_t(w);
}

int32_t runBlockData(InflateState* s) {
    for (;;) {
        int32_t r = 0;
        switch (s->mode) {
            case ModeLiteral:
                r = literalState(s);
                break;
            case ModeLengthExtra: {
                const uint32_t i = uint32_t(s->matchCode) - 257;
                uint32_t extra = 0;
                if (!takeBits(s, lengthExtra[i], &extra)) return InfNeedInput;
                s->matchLength = uint16_t(lengthBase[i] + extra);
                s->mode = ModeDistance;
                break;
            }
            case ModeDistance:
                r = distanceState(s);
                break;
            case ModeDistanceExtra: {
                const uint32_t code = uint32_t(s->matchCode);
                uint32_t extra = 0;
                if (!takeBits(s, distanceExtra[code], &extra)) return InfNeedInput;
                s->matchDistance = uint16_t(distanceBase[code] + extra);
                s->mode = ModeCopy;
                break;
            }
            case ModeCopy:
                // A distance before the stream's first byte: refused, and the
                // state stays here so that every later step fails the same way.
                if (s->matchDistance > s->historyCount) return InfBadData;
                r = copyMatch(s);
                break;
            case ModeFlush:
                while (flushDue(s)) {
                    if (flushWindow(s)) return InfOutputFull;
                }
                s->mode = ModeLiteral;
                break;
            case ModeBlockFlush:
                while (s->windowPending != 0) {
                    if (flushWindow(s)) return InfOutputFull;
                }
                s->mode = ModeBlockEnd;
                return 0;
            default:
                return 0;
        }
        if (r != 0) return r;
    }
}
