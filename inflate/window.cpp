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

// State 17: literals in a tight loop until a flush is due or another symbol comes.
int32_t literalState(InflateState* s) {
    const HuffTable* table = s->literalTable;
    for (;;) {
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
