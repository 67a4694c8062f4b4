// The header of a block with dynamic Huffman codes (states 3, 7 to 15);
// docs/decoder.md ("The dynamic header") describes it. The literal/length
// lengths and the distance lengths are read into one array, as the one
// sequence of RFC 1951 3.2.7: a run may go on from the literal/length
// lengths into the distance lengths, and code 16 repeats the length before
// it in the sequence. Each section's table is built from its part of the
// array when the sequence reaches the section's end. A code 16 at the start of the
// sequence, and a run past its end, fail with InfBadData.

#include <cstring>

#include "bit_reader.h"
#include "deflate_tables.h"
#include "huff_table.h"
#include "inflate_internal.h"
#include "zelflate/zelflate.h"

namespace {

constexpr uint8_t codeLengthOrder[CodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                        11, 4, 12, 3, 13, 2, 14, 1, 15};

static_assert(lengthRunBase[2] + (1u << lengthRunExtra[2]) - 1u == LongestLengthRun, "code 18's longest run");

// The run rules, for the states and the fast loop alike: enters the run of
// repeat code `symbol` (16, 17 or 18) with the value of its extra bits at
// `index` and returns the index after it. Code 16 repeats the length before
// `index` (lengthSymbol refuses it at index 0, and fastLengths starts only
// after the first length). The run is stored 16 bytes at a time, most runs
// in one store; the bytes past its end are written again before they are
// read.
inline int32_t enterRun(uint8_t* lengths, int32_t index, uint32_t symbol, uint32_t extra) {
    const uint32_t count = lengthRunBase[symbol - 16] + extra;
    uint8_t fill[16];
    std::memset(fill, symbol == 16 ? lengths[index - 1] : 0, sizeof fill);
    std::memcpy(lengths + index, fill, sizeof fill);
    for (uint32_t k = sizeof fill; k < count; k += sizeof fill) std::memcpy(lengths + index + k, fill, sizeof fill);
    return index + int32_t(count);
}

int32_t dynamicSizes(InflateState* s) {
    if (!haveBits(s, 14)) return InfNeedInput;
    const uint32_t v = peekBits(s, 14);
    const int32_t literalCount = int32_t(v & 31u) + 257;
    const int32_t distanceCount = int32_t((v >> 5) & 31u) + 1;
    const int32_t codeLengthCount = int32_t((v >> 10) & 15u) + 4;
    // The three tables come in one block; a failed attempt attaches nothing.
    decoderReleaseTables(s);
    const int32_t r = tableBlockCreate(s, uint32_t(literalCount), uint32_t(distanceCount), uint32_t(codeLengthCount));
    if (r < 0) return r;
    dropBits(s, 14);
    s->literalCount = literalCount;
    s->distanceCount = distanceCount;
    s->codeLengthCount = codeLengthCount;
    s->codeLengthIndex = 0;
    s->lengthIndex = 0;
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
// in locals and entered as the states enter them, until the sequence reaches
// `sectionEnd` (the state then builds the section's table), the input runs
// low, or a symbol comes that the states must report. It runs once the
// sequence has its first length (state 8 takes the first symbol), so a
// code 16 always has a length to repeat. The index goes back to the record
// at the end with the whole bytes left in the buffer, so the record holds at
// most 32 bits again.
void fastLengths(InflateState* s, int32_t sectionEnd) {
    const HuffTable* table = s->codeLengthTable;
    if (table->fast == nullptr) return;
    const uint32_t* fast = table->fast;
    const uint64_t mask = (uint64_t(1) << table->fastBits) - 1u;
    uint64_t bits = s->bitBuffer;
    uint32_t count = s->bitCount;
    const uint8_t* in = s->inNext;
    const uint8_t* const inStart = in;
    const uint8_t* const inLast = in + s->inAvail - 8;
    uint8_t* const lengths = headerLengths(s->tableBlock);
    int32_t index = s->lengthIndex;
    while (index < sectionEnd) {
        // Refill without a branch: whole bytes up to RefillBits or more (the
        // bits above count hold the same bytes or zeros, so the OR keeps them).
        if (in > inLast) break;
        uint64_t word;
        std::memcpy(&word, in, 8);
        bits |= word << count;
        in += (63 - count) >> 3;
        count |= RefillBits;
        const uint32_t e = fast[bits & mask];
        const uint32_t length = entryDrop(e);
        if (entryIsInvalid(e) || length > count) break;  // bits that begin no code: the state reports them
        const uint32_t symbol = entryValue(e);
        bits >>= length;
        count -= length;
        if (symbol < 16) {
            lengths[index++] = uint8_t(symbol);
            continue;
        }
        const uint32_t extraBits = lengthRunExtra[symbol - 16];
        const uint32_t extra = uint32_t(bits & ((1u << extraBits) - 1u));
        bits >>= extraBits;
        count -= extraBits;
        index = enterRun(lengths, index, symbol, extra);
    }
    s->lengthIndex = index;
    handBackBits(s, bits, count, in, inStart);
}

// States 8 and 12: one code-length symbol. A length is entered at once; a
// repeat code moves to the state of its section that takes its extra bits.
int32_t lengthSymbol(InflateState* s, bool literalSection) {
    uint32_t e = 0;
    const int32_t r = peekEntry(s->codeLengthTable, s, &e);
    if (r != 0) return r;
    // The code-length code's entries carry its symbols, 0 to 18.
    const uint32_t symbol = entryValue(e);
    const uint32_t length = entryCodeLength(e);
    if (symbol == 16 && s->lengthIndex == 0) {
        return InfBadData;  // nothing to repeat; left unconsumed, so it fails again
    }
    dropBits(s, length);
    if (symbol < 16) {
        headerLengths(s->tableBlock)[s->lengthIndex++] = uint8_t(symbol);
        return 0;
    }
    s->runSymbol = uint8_t(symbol);
    if (literalSection) {
        s->mode = symbol == 16 ? ModeLiteralRepeat : ModeLiteralZeros;
    } else {
        s->mode = symbol == 16 ? ModeDistanceRepeat : symbol == 17 ? ModeDistanceZeros3 : ModeDistanceZeros7;
    }
    return 0;
}

// States 9, 10 and 13 to 15: the extra bits of the repeat code, and its run.
int32_t lengthRun(InflateState* s) {
    uint32_t extra = 0;
    if (!takeBits(s, lengthRunExtra[s->runSymbol - 16], &extra)) return InfNeedInput;
    s->lengthIndex = enterRun(headerLengths(s->tableBlock), s->lengthIndex, s->runSymbol, extra);
    const bool literalSection = s->mode == ModeLiteralRepeat || s->mode == ModeLiteralZeros;
    s->mode = literalSection ? ModeLiteralLengths : ModeDistanceLengths;
    return 0;
}

// The sequence has reached the distance lengths: the literal/length table
// is built from the lengths before them.
int32_t finishLiteralSection(InflateState* s) {
    const int32_t r = huffTableBuildLengths(s->literalTable, headerLengths(s->tableBlock), 0, s->literalCount);
    if (r < 0) return r;
    s->mode = ModeDistanceLengths;
    return 0;
}

// The sequence has reached its end: the distance table is built from the
// lengths after the literal/length ones (its entries are taken from them
// before its lookup is laid out over them). A run past the end fails once
// the table is built.
int32_t finishDistanceSection(InflateState* s) {
    const int32_t r =
        huffTableBuildLengths(s->distanceTable, headerLengths(s->tableBlock), s->literalCount, s->lengthIndex);
    if (r < 0) return r;
    s->literalCode = s->literalTable;
    s->distanceCode = s->distanceTable;
    s->mode = ModeLiteral;
    if (s->lengthIndex > s->literalCount + s->distanceCount) return InfBadData;
    return 0;
}

}  // namespace

int32_t runDynamicHeader(InflateState* s) {
    for (;;) {
        int32_t r = 0;
        switch (s->mode) {
            case ModeDynamicSizes:
                r = dynamicSizes(s);
                break;
            case ModeCodeLengthLengths:
                r = codeLengthLengths(s);
                break;
            case ModeLiteralLengths:
                if (s->inAvail >= 16 && s->lengthIndex > 0) fastLengths(s, s->literalCount);
                r = s->lengthIndex >= s->literalCount ? finishLiteralSection(s) : lengthSymbol(s, true);
                break;
            case ModeDistanceLengths: {
                const int32_t end = s->literalCount + s->distanceCount;
                if (s->inAvail >= 16) fastLengths(s, end);
                r = s->lengthIndex >= end ? finishDistanceSection(s) : lengthSymbol(s, false);
                break;
            }
            case ModeLiteralRepeat:
            case ModeLiteralZeros:
            case ModeDistanceRepeat:
            case ModeDistanceZeros3:
            case ModeDistanceZeros7:
                r = lengthRun(s);
                break;
            default:
                return 0;
        }
        if (r != 0) return r;
    }
}
