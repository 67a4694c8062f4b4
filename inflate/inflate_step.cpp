// The decoder's step: the state loop, the zlib header, block headers, stored
// blocks, the fixed code and the end of a block.

#include "bit_reader.h"
#include "deflate_tables.h"
#include "huff_table.h"
#include "inflate_internal.h"
#include "zelflate/zelflate.h"

namespace {

int32_t zlibHeader(InflateState* s) {
    if (!haveBits(s, 16)) return InfNeedInput;
    const uint32_t cmf = peekBits(s, 8);
    const uint32_t flg = (s->bitBuffer >> 8) & 0xFFu;
    if ((cmf * 256 + flg) % 31 != 0) return InfBadHeader;
    if ((cmf & 15u) != 8) return InfBadMethod;
    if (flg & 0x20u) return InfPresetDictionary;
    dropBits(s, 16);
    s->mode = ModeBlockHeader;
    return 0;
}

int32_t blockHeader(InflateState* s) {
    if (!haveBits(s, 3)) return InfNeedInput;
    const uint32_t v = peekBits(s, 3);
    if (v & 1u) s->finalBlock = 1;
    s->blockType = uint8_t(v >> 1);
    dropBits(s, 3);
    switch (s->blockType) {
        case 0: {
            dropBits(s, s->bitCount % 8u);
            // LEN and NLEN at once when the buffered bytes and the input hold
            // both (a stream of small stored blocks spends most of its time
            // here); otherwise, or when they disagree, states 4 and 5 take
            // them and report the error.
            const uint32_t buffered = s->bitCount / 8u;
            if (uint32_t(s->inAvail) >= 4 - buffered) {
                uint32_t v = s->bitBuffer;  // the bits above bitCount are zero
                for (uint32_t k = buffered; k < 4; ++k) v |= uint32_t(s->inNext[k - buffered]) << (8 * k);
                if ((v >> 16) == (~v & 0xFFFFu)) {
                    s->inNext += 4 - buffered;
                    s->inAvail -= int32_t(4 - buffered);
                    s->bitBuffer = 0;
                    s->bitCount = 0;
                    s->storedRemaining = uint16_t(v);
                    s->mode = ModeStoredCopy;
                    return 0;
                }
            }
            s->mode = ModeStoredLength;
            return 0;
        }
        case 1:
            // The fixed code's tables are constants, laid out at compile time.
            s->literalCode = fixedLiteralCode();
            s->distanceCode = fixedDistanceCode();
            s->mode = ModeLiteral;
            return 0;
        case 2:
            s->mode = ModeDynamicSizes;
            return 0;
        default:
            return InfBadBlockType;
    }
}

int32_t storedCopy(InflateState* s) {
    if (s->bitCount != 0) {
        // Whole bytes read ahead while LEN and NLEN were taken go back to the input.
        const uint32_t back = s->bitCount / 8u;
        s->inNext -= back;
        s->inAvail += int32_t(back);
        s->bitBuffer = 0;
        s->bitCount = 0;
    }
    for (;;) {
        uint32_t n = s->storedRemaining;
        if (uint32_t(s->inAvail) < n) n = uint32_t(s->inAvail);
        if (uint32_t(s->outAvail) < n) n = uint32_t(s->outAvail);
        if (n > 0) {  // the input region may be empty (a null pointer with no bytes)
            moveToOutput(s, s->inNext, n);
            windowAppendMoved(s, s->inNext, n);
        }
        s->outNext += n;
        s->inNext += n;
        s->outAvail -= int32_t(n);
        s->inAvail -= int32_t(n);
        s->storedRemaining = uint16_t(s->storedRemaining - n);
        if (s->storedRemaining == 0) {
            s->mode = ModeBlockEnd;
            return 0;
        }
        if (s->outAvail == 0) return InfOutputFull;
        if (s->inAvail == 0) return InfNeedInput;
    }
}

int32_t runStates(InflateState* s) {
    for (;;) {
        int32_t r = 0;
        uint32_t value = 0;
        switch (s->mode) {
            case ModeStart:
                decoderStartStream(s);
                s->mode = ModeZlibHeader;
                break;
            case ModeZlibHeader:
                r = zlibHeader(s);
                break;
            case ModeBlockHeader:
                r = blockHeader(s);
                break;
            case ModeStoredLength:
                if (!takeBits(s, 16, &value)) return InfNeedInput;
                s->storedRemaining = uint16_t(value);
                s->mode = ModeStoredCheck;
                break;
            case ModeStoredCheck:
                if (!haveBits(s, 16)) return InfNeedInput;
                if (peekBits(s, 16) != (~uint32_t(s->storedRemaining) & 0xFFFFu)) return InfBadStoredLength;
                dropBits(s, 16);
                s->mode = ModeStoredCopy;
                break;
            case ModeStoredCopy:
                r = storedCopy(s);
                break;
            case ModeDynamicSizes:
            case ModeCodeLengthLengths:
            case ModeLiteralLengths:
            case ModeLiteralRepeat:
            case ModeLiteralZeros:
            case ModeDistanceLengths:
            case ModeDistanceRepeat:
            case ModeDistanceZeros3:
            case ModeDistanceZeros7:
                r = runDynamicHeader(s);
                break;
            case ModeLiteral:
            case ModeLengthExtra:
            case ModeDistance:
            case ModeDistanceExtra:
            case ModeCopy:
            case ModeFlush:
            case ModeBlockFlush:
                r = runBlockData(s);
                break;
            case ModeBlockEnd:
                decoderReleaseTables(s);
                s->literalCode = nullptr;
                s->distanceCode = nullptr;
                if (s->finalBlock == 1) return InfStreamEnd;
                s->mode = ModeBlockHeader;
                break;
            default:
                return InfBadData;  // not a state of the machine
        }
        if (r != 0) return r;
    }
}

}  // namespace

int32_t inflateStep(InflateState* s) {
    // A stream that failed stays failed: the states may have consumed the
    // bits of the fault, or moved on before they saw it, so they must not run
    // again. The mode is left where the fault was found.
    if (s->streamError != 0) return s->streamError;
    const int32_t r = runStates(s);
    if (r < 0 && r != ErrNoMemory) s->streamError = r;
    return r;
}
