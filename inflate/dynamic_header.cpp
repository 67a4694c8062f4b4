// The header of a block with dynamic Huffman codes (states 3, 7 to 15).
//
// The literal/length lengths and the distance lengths are read as one
// sequence, as RFC 1951 3.2.7 has it: a repeat run may go on from the
// literal/length section into the distance section, and the distance
// section's previous length starts as the last literal/length length. Each
// section keeps its own table, index and previous length; a run that passes
// literalCount enters its further lengths at the start of the distance
// section. A run past the last distance length, and a code 16 with no length
// before it in the block, fail with InfBadData.

#include <cstring>

#include "bit_reader.h"
#include "deflate_tables.h"
#include "huff_table.h"
#include "inflate_internal.h"
#include "zelflate/zelflate.h"

namespace {

constexpr uint8_t codeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// How many of a run of `count` lengths that starts at literalIndex still
// fall into the literal/length section; the rest go to the distance section.
inline int32_t runIntoLiterals(int32_t literalCount, int32_t literalIndex, int32_t count) {
    const int32_t room = literalCount - literalIndex;
    return room <= 0 ? 0 : (count < room ? count : room);
}

// Enters `count` copies of `length` at the current position of the sequence,
// literal/length section first, then distance section. A zero run only
// moves the positions.
void enterRun(InflateState* s, uint32_t length, uint32_t count) {
    if (length == 0) {
        const int32_t toLiterals = runIntoLiterals(s->literalCount, s->literalIndex, int32_t(count));
        s->literalIndex += toLiterals;
        s->distanceIndex += int32_t(count) - toLiterals;
        return;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (s->literalIndex < s->literalCount) {
            huffTableAdd(s->literalTable, uint32_t(s->literalIndex), length);
            ++s->literalIndex;
        } else {
            huffTableAdd(s->distanceTable, uint32_t(s->distanceIndex), length);
            ++s->distanceIndex;
        }
    }
}

int32_t dynamicSizes(InflateState* s) {
    if (!haveBits(s, 14)) return InfNeedInput;
    const uint32_t v = peekBits(s, 14);
    const int32_t literalCount = int32_t(v & 31u) + 257;
    const int32_t distanceCount = int32_t((v >> 5) & 31u) + 1;
    const int32_t codeLengthCount = int32_t((v >> 10) & 15u) + 4;
    // The three tables come in one block; a failed attempt attaches nothing.
    huffTableFree(&s->literalTable);
    huffTableFree(&s->codeLengthTable);
    huffTableFree(&s->distanceTable);
    tableBlockFree(s);
    const int32_t r = tableBlockCreate(s, uint32_t(literalCount), uint32_t(distanceCount), uint32_t(codeLengthCount));
    if (r < 0) return r;
    dropBits(s, 14);
    s->literalCount = literalCount;
    s->distanceCount = distanceCount;
    s->codeLengthCount = codeLengthCount;
    s->codeLengthIndex = 0;
    s->literalIndex = 0;
    s->distanceIndex = 0;
    s->mode = ModeCodeLengthLengths;
    return 0;
}

int32_t codeLengthLengths(InflateState* s) {
    while (s->codeLengthIndex < s->codeLengthCount) {
        uint32_t length = 0;
        if (!takeBits(s, 3, &length)) return InfNeedInput;
        huffTableAdd(s->codeLengthTable, codeLengthOrder[s->codeLengthIndex], length);
        ++s->codeLengthIndex;
    }
    const int32_t r = huffTableBuild(s->codeLengthTable);
    if (r < 0) return r;
    s->mode = ModeLiteralLengths;
    return 0;
}

// States 8 to 15 in one loop while at least 16 input bytes remain: each
// code-length symbol and its extra bits are taken from a 64-bit buffer held
// in locals and acted on as those states do, until the section ends (the
// state machine then builds its table), the input runs low, or a symbol
// comes that the states must report. The positions, the previous lengths
// and the two tables' entry counts are held in locals too (entries are
// written as huffTableAdd would), and go back to the record at the end with
// the whole bytes left in the buffer, so the record holds at most 32 bits
// again.
void fastLengths(InflateState* s, bool literalSection) {
    const HuffTable* table = s->codeLengthTable;
    if (table->fast == nullptr || s->literalTable == nullptr || s->distanceTable == nullptr) return;
    const uint32_t* fast = table->fast;
    const uint64_t mask = (uint64_t(1) << table->fastBits) - 1u;
    uint64_t bits = s->bitBuffer;
    uint32_t count = s->bitCount;
    const uint8_t* in = s->inNext;
    const uint8_t* const inStart = in;
    const uint8_t* const inLast = in + s->inAvail - 8;

    HuffTable* const literals = s->literalTable;
    HuffTable* const distances = s->distanceTable;
    CodeEntry* const literalEntries = literals->entries;
    CodeEntry* const distanceEntries = distances->entries;
    int32_t literalEntered = literals->count;
    int32_t distanceEntered = distances->count;
    const uint32_t literalRoom = literals->capacity;
    const uint32_t distanceRoom = distances->capacity;
    int32_t literalIndex = s->literalIndex;
    int32_t distanceIndex = s->distanceIndex;
    const int32_t literalCount = s->literalCount;
    const int32_t distanceCount = s->distanceCount;
    uint8_t previousLength = s->previousLength;
    uint8_t previousDistanceLength = s->previousDistanceLength;

    // Enters one length at the current position of the sequence (as
    // enterRun does): literal/length section first, then distance section;
    // a length of 0 only moves the position, and a table that is full drops it.
    auto enter = [&](uint32_t length) __attribute__((always_inline)) {
        if (literalIndex < literalCount) {
            if (length != 0 && uint32_t(literalEntered) < literalRoom) {
                literalEntries[literalEntered++] = CodeEntry{uint32_t(literalIndex), 0, uint8_t(length)};
            }
            ++literalIndex;
        } else {
            if (length != 0 && uint32_t(distanceEntered) < distanceRoom) {
                distanceEntries[distanceEntered++] = CodeEntry{uint32_t(distanceIndex), 0, uint8_t(length)};
            }
            ++distanceIndex;
        }
    };
    for (;;) {
        if (literalSection ? literalIndex >= literalCount : distanceIndex >= distanceCount) break;
        // Refill without a branch: whole bytes up to 56 or more bits (the
        // bits above count hold the same bytes or zeros, so the OR keeps them).
        if (in > inLast) break;
        uint64_t word;
        std::memcpy(&word, in, 8);
        bits |= word << count;
        in += (63 - count) >> 3;
        count |= 56;
        const uint32_t e = fast[bits & mask];
        const uint32_t length = e & 63u;
        if (e == 0 || length > count) break;  // an empty slot: the state reports it
        const uint32_t symbol = e >> 16;
        if (symbol == 16 && literalSection && literalIndex == 0) break;  // nothing to repeat
        bits >>= length;
        count -= length;
        if (symbol < 16) {
            enter(symbol);
            if (literalSection) {
                previousLength = uint8_t(symbol);
            } else {
                previousDistanceLength = uint8_t(symbol);
            }
            continue;
        }
        const uint32_t extraBits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        const uint32_t extra = uint32_t(bits & ((1u << extraBits) - 1u));
        bits >>= extraBits;
        count -= extraBits;
        if (symbol == 16) {
            const uint32_t repeated = literalSection ? previousLength : previousDistanceLength;
            for (uint32_t k = 0; k < 3 + extra; ++k) enter(repeated);
            continue;
        }
        // A zero run only moves the positions.
        const int32_t run = int32_t((symbol == 17 ? 3 : 11) + extra);
        const int32_t toLiterals = runIntoLiterals(literalCount, literalIndex, run);
        literalIndex += toLiterals;
        distanceIndex += run - toLiterals;
        if (literalSection) {
            previousLength = 0;
        } else {
            previousDistanceLength = 0;
        }
    }
    literals->count = literalEntered;
    distances->count = distanceEntered;
    s->literalIndex = literalIndex;
    s->distanceIndex = distanceIndex;
    s->previousLength = previousLength;
    s->previousDistanceLength = previousDistanceLength;
    handBackBits(s, bits, count, in, inStart);
}

// States 8 and 12: one code-length symbol for the section being read.
int32_t lengthSymbol(InflateState* s, bool literalSection) {
    uint32_t symbol = 0;
    uint32_t length = 0;
    const int32_t r = peekSymbol(s->codeLengthTable, s, &symbol, &length);
    if (r != 0) return r;
    if (symbol == 16 && literalSection && s->literalIndex == 0) {
        return InfBadData;  // nothing to repeat; left unconsumed, so it fails again
    }
    dropBits(s, length);
    if (symbol < 16) {
        enterRun(s, symbol, 1);
        if (literalSection) {
            s->previousLength = uint8_t(symbol);
        } else {
            s->previousDistanceLength = uint8_t(symbol);
        }
        return 0;
    }
    if (symbol == 16) {
        s->mode = literalSection ? ModeLiteralRepeat : ModeDistanceRepeat;
    } else if (symbol == 17) {
        s->repeatBits = 3;
        s->repeatBase = 3;
        s->mode = literalSection ? ModeLiteralZeros : ModeDistanceZeros3;
    } else {
        s->repeatBits = 7;
        s->repeatBase = 11;
        s->mode = literalSection ? ModeLiteralZeros : ModeDistanceZeros7;
    }
    return 0;
}

// The end of the literal/length section: its table is built and the
// distance section begins with the last literal/length length as its
// previous length.
int32_t finishLiteralSection(InflateState* s) {
    const int32_t r = huffTableBuild(s->literalTable);
    if (r < 0) return r;
    s->previousDistanceLength = s->previousLength;
    s->mode = ModeDistanceLengths;
    return 0;
}

int32_t finishDistanceSection(InflateState* s) {
    const int32_t r = huffTableBuild(s->distanceTable);
    if (r < 0) return r;
    s->literalCode = s->literalTable;
    s->distanceCode = s->distanceTable;
    s->mode = ModeLiteral;
    if (s->distanceIndex > s->distanceCount) return InfBadData;
    return 0;
}

}  // namespace

int32_t runDynamicHeader(InflateState* s) {
    for (;;) {
        int32_t r = 0;
        uint32_t value = 0;
        switch (s->mode) {
            case ModeDynamicSizes:
                r = dynamicSizes(s);
                break;
            case ModeCodeLengthLengths:
                r = codeLengthLengths(s);
                break;
            case ModeLiteralLengths:
                if (s->inAvail >= 16) fastLengths(s, true);
                if (s->literalIndex >= s->literalCount) {
                    r = finishLiteralSection(s);
                } else {
                    r = lengthSymbol(s, true);
                }
                break;
            case ModeLiteralRepeat:
                if (!takeBits(s, 2, &value)) return InfNeedInput;
                enterRun(s, s->previousLength, 3 + value);
                s->mode = ModeLiteralLengths;
                break;
            case ModeLiteralZeros:
                if (!takeBits(s, s->repeatBits, &value)) return InfNeedInput;
                enterRun(s, 0, s->repeatBase + value);
                s->previousLength = 0;
                s->mode = ModeLiteralLengths;
                break;
            case ModeDistanceLengths:
                if (s->inAvail >= 16) fastLengths(s, false);
                if (s->distanceIndex >= s->distanceCount) {
                    r = finishDistanceSection(s);
                } else {
                    r = lengthSymbol(s, false);
                }
                break;
            case ModeDistanceRepeat:
                if (!takeBits(s, 2, &value)) return InfNeedInput;
                enterRun(s, s->previousDistanceLength, 3 + value);
                s->mode = ModeDistanceLengths;
                break;
            case ModeDistanceZeros3:
            case ModeDistanceZeros7:
                if (!takeBits(s, s->mode == ModeDistanceZeros3 ? 3 : 7, &value)) return InfNeedInput;
                enterRun(s, 0, (s->mode == ModeDistanceZeros3 ? 3 : 11) + value);
                s->previousDistanceLength = 0;
                s->mode = ModeDistanceLengths;
                break;
            default:
                return 0;
        }
        if (r != 0) return r;
    }
}
