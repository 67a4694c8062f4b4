// Results of the decoder's step, its errors, and the states of its machine.
#pragma once

#include <cstdint>

// Step results (positive) and decoder errors (negative). ErrNoMemory (-4500)
// from zelflate.h is the only other negative result a step can give.
enum : int32_t {
    InfNeedInput = 1,   // the input region is used up; call again with more
    InfOutputFull = 2,  // the output region is full; call again with a fresh one
    InfStreamEnd = 3,   // the final block has ended and all its bytes are out

    InfBadHeader = -30,        // CMF*256+FLG is not a multiple of 31
    InfBadMethod = -29,        // CM is not 8 (Deflate)
    InfPresetDictionary = -28, // FDICT set: preset dictionaries are not supported
    InfBadBlockType = -26,     // BTYPE 3
    InfBadStoredLength = -23,  // NLEN is not the one's complement of LEN
    InfBadData = -22,          // a code or symbol that the block cannot hold
};

// The decoder's states, the value of InflateState::mode.
//
//   0 start -> 1 zlib header -> 2 block header --+-- stored:  4 LEN -> 5 NLEN -> 6 copy -------+
//                                ^               +-- fixed:   17 ----------------------------+ |
//                                |               +-- dynamic: 3 sizes -> 7 code-length code  | |
//                                |                     -> 8/9/10 literal/length lengths      | |
//                                |                     -> 12/13/14/15 distance lengths -> 17 | |
//                                |                                                           v v
//                                |     17 literal/length -> 18 length extra -> 19 distance   24 end of block
//                                |       ^  |  \                 -> 20 distance extra -> 21 copy
//                                |       |  |   `-> 23 end-of-block flush -> 24            |
//                                |       +--+------ 22 flush <-----------------------------+
//                                +---------------------------------------- 24 (not final)
//
// 11 and 16 are not assigned. 24 with finalBlock set answers InfStreamEnd until reset.
enum : int32_t {
    ModeStart = 0,             // starts the stream's fields (decoderStartStream)
    ModeZlibHeader = 1,        // 16 bits: CMF, FLG
    ModeBlockHeader = 2,       // 3 bits: BFINAL, BTYPE
    ModeDynamicSizes = 3,      // 14 bits: HLIT, HDIST, HCLEN; creates the three tables
    ModeStoredLength = 4,      // 16 bits: LEN
    ModeStoredCheck = 5,       // 16 bits: NLEN
    ModeStoredCopy = 6,        // the stored bytes, input to output
    ModeCodeLengthLengths = 7, // 3 bits per code-length code length
    ModeLiteralLengths = 8,    // one code-length symbol for the literal/length section
    ModeLiteralRepeat = 9,     // 2 bits: 3-6 copies of the previous length
    ModeLiteralZeros = 10,     // 3 or 7 bits: a run of zero lengths
    ModeDistanceLengths = 12,  // one code-length symbol for the distance section
    ModeDistanceRepeat = 13,   // 2 bits: 3-6 copies of the previous length, in the distance section
    ModeDistanceZeros3 = 14,   // 3 bits: 3-10 zero lengths
    ModeDistanceZeros7 = 15,   // 7 bits: 11-138 zero lengths
    ModeLiteral = 17,          // a literal/length symbol
    ModeLengthExtra = 18,      // 1-5 extra bits of a length
    ModeDistance = 19,         // a distance code (5 plain bits in fixed blocks)
    ModeDistanceExtra = 20,    // 1-13 extra bits of a distance
    ModeCopy = 21,             // copyMatch
    ModeFlush = 22,            // flush while the output space or the limit is reached
    ModeBlockFlush = 23,       // flush everything before the block ends
    ModeBlockEnd = 24,         // release the tables; next block or end of stream
};
