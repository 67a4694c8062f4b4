// The decoder's records and the operations that create, reset and release
// them. All memory comes from HostAlloc, zero-filled, and goes back through
// HostFree; a zero-filled InflateState is the start state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "budgets.h"
#include "inflate_codes.h"

// One (symbol, length) pair of a code, kept in canonical order.
struct CodeEntry {
    uint32_t symbol;
    uint32_t code;   // set by the build: the canonical code, bit-reversed (first stream bit = bit 0)
    uint8_t length;  // 1..15
};

// One Huffman code of one block. Its lookup is laid out in a room that
// comes with the record: the TableBlock of a dynamic block, the record's own
// allocation (huffTableCreate), or, for the fixed code, constants built at
// compile time. The layout of the lookup is in docs/decoder.md ("Code
// tables") and deflate_tables.h.
struct HuffTable {
    int32_t count;       // entries in use
    uint32_t capacity;   // entries allocated
    CodeEntry* entries;  // in arrival order until built, then in canonical order
    // The built lookup: a main table of 2^fastBits packed entries indexed by
    // the next stream bits, then the sub-tables its links lead to. Null
    // until the table is built.
    const uint32_t* fast;
    // Where the build lays the lookup out, and the entries it has there.
    // Null in a constant table, which is built already.
    uint32_t* lookup;
    uint32_t lookupRoom;
    uint8_t fastBits;
    uint8_t alphabet;  // what the symbols mean for the packed entries (deflate_tables.h)
    uint8_t ownBlock;  // 1: the record heads an allocation of its own (huffTableCreate), given back with it
};

// The lookups' widths and rooms: budgets.h.

// A dynamic header's code lengths, both sections in one sequence: room for
// the lengths of both alphabets and the longest run begun at the last one,
// entered in 16-byte stores.
inline constexpr uint32_t HeaderLengthRoom = LiteralSymbols + DistanceSymbols - 1 + (LongestLengthRun + 15) / 16 * 16;

// The distance lookup's room, which the dynamic header uses first. The rule:
//   1. While the header is read (states 7 to 15), `header` is in use: the
//      code-length code's lookup, which state 7 lays out and states 8 to 15
//      read, and the lengths they enter. The literal/length table is built
//      from header.lengths into a room of its own.
//   2. At the end of the sequence the distance table is built: it takes its
//      entries from header.lengths, and only then lays out its lookup over
//      the whole room (distanceFast).
//   3. From then on, until the block ends, only distanceFast is read; the
//      code-length table still points into the room but is not read again.
union DistanceRoom {
    struct {
        uint32_t codeLengthFast[CodeLengthFastRoom];
        uint8_t lengths[HeaderLengthRoom];
    } header;
    uint32_t distanceFast[DistanceFastRoom];
};
static_assert(sizeof(DistanceRoom) == sizeof(uint32_t) * DistanceFastRoom,
              "the header's lookup and lengths take no memory beyond the distance lookup's room");

// The three tables of a dynamic block in one HostAlloc: the records, their
// entries and their lookups.
struct TableBlock {
    HuffTable literal;
    HuffTable distance;
    HuffTable codeLength;
    uint32_t literalFast[LiteralFastRoom];
    DistanceRoom distanceRoom;
    CodeEntry literalEntries[LiteralSymbols];
    CodeEntry distanceEntries[DistanceSymbols];
    CodeEntry codeLengthEntries[CodeLengthSymbols];
};

// The dynamic header's lengths (DistanceRoom, rule 1).
inline uint8_t* headerLengths(TableBlock* block) { return block->distanceRoom.header.lengths; }

// Window geometry (WindowHistory, WindowCapacity, WindowSlack): budgets.h.

struct InflateState {
    int32_t mode;             // current state (inflate_codes.h)
    uint8_t blockType;        // BTYPE of the current block: 0 stored, 1 fixed, 2 dynamic
    uint32_t matchEntry;      // the length or distance entry whose extra bits states 18 and 20 take
    uint16_t matchLength;     // 3..258
    uint16_t matchDistance;   // 1..32768
    uint16_t flushLimit;      // 32768: pending bytes that force a flush
    uint16_t storedRemaining; // bytes of the stored block not yet copied
    int32_t finalBlock;       // 1 once a BFINAL block header has been read
    uint32_t bitBuffer;       // bit accumulator; bit 0 is the next stream bit
    uint8_t bitCount;         // valid bits in bitBuffer, 0..32
    uint8_t* outNext;         // next byte of the output region
    int32_t outAvail;         // free bytes left there
    const uint8_t* inNext;    // next unread input byte
    int32_t inAvail;          // input bytes left
    uint16_t windowRead;      // oldest decoded byte not yet moved to the output
    uint16_t windowPending;   // decoded bytes not yet moved to the output
    uint16_t windowSize;      // 33026 while a stream runs
    uint16_t windowWrite;     // where the next decoded byte goes
    // The window, and room behind it where the fast loop's last match of a
    // pass may run on before its bytes are moved to the window's start.
    uint8_t window[WindowCapacity + WindowSlack];
    int32_t codeLengthCount;  // HCLEN + 4
    int32_t codeLengthIndex;
    HuffTable* codeLengthTable;
    int32_t literalCount;     // HLIT + 257
    int32_t distanceCount;    // HDIST + 1
    // Lengths read of the header's one sequence, literal/length lengths
    // then distance lengths (headerLengths); a run may take it past
    // literalCount + distanceCount.
    int32_t lengthIndex;
    uint8_t runSymbol;        // 16, 17 or 18: the repeat code whose extra bits states 9, 10, 13-15 take
    HuffTable* literalTable;
    HuffTable* distanceTable;
    // Bytes the current stream has produced, capped at WindowHistory: a
    // distance may not reach further back than this. Cleared by decoderReset.
    uint32_t historyCount;
    // The codes the states 17 to 21 decode with: the block's own tables, or
    // the constant fixed ones; null outside a Huffman-coded block.
    const HuffTable* literalCode;
    const HuffTable* distanceCode;
    // The one allocation of a dynamic block's three tables (owning).
    TableBlock* tableBlock;
    // With checksumOutput set (by the owner, once), the Adler-32 of the
    // stream's output: every byte moved to the output is in outputAdler but
    // the last outputUnfolded before outNext. A large move folds its bytes as
    // it copies them (one pass for the copy and the checksum); the bytes of
    // small moves wait for the next large one or for decoderFoldOutput.
    // Reset at a stream's start.
    uint32_t outputAdler;
    uint32_t outputUnfolded;
    uint8_t checksumOutput;
    // The error a step returned for the stream, 0 while it decodes: every
    // later step answers it again, and touches neither input nor output,
    // until decoderReset. A failed allocation (ErrNoMemory) is not kept: it
    // says nothing about the stream, and the step may be made again.
    int32_t streamError;
};

// A new zero-filled record whose output region is (out, size). 0 or ErrNoMemory.
int32_t decoderCreate(uint8_t* out, int32_t size, InflateState** created);

// Folds the output bytes not yet in outputAdler into it (records with
// checksumOutput). The owner calls it before it reads the checksum and
// before it gives the record another output region.
void decoderFoldOutput(InflateState* state);

// Whether the record is inside a stream: a step has taken it past its start
// since it was created or last reset, so a stream has begun and not ended.
inline bool decoderMidStream(const InflateState* state) { return state->mode != ModeStart; }

// For a stream given up before its end: moves the decoded bytes the window
// still holds for the output into the output region, as far as it has room.
// InfOutputFull when the region is full (bytes may still be held: call again
// with a fresh region), 0 when every decoded byte is out.
int32_t decoderDrain(InflateState* state);

// Prepares the record for the next stream, after InfStreamEnd or an error:
// the tables of an unfinished block are released, the error is cleared, the
// stream's fields start again (decoderStartStream) and the mode is state 0.
int32_t decoderReset(InflateState* state);

// Puts back every field a stream starts from: the bit buffer, the window's
// positions and its history, finalBlock, the flush limit and the window's
// size, the output checksum. The one reset of a stream's fields: state 0
// runs it (a zero-filled record starts there) and so does decoderReset.
void decoderStartStream(InflateState* state);

// After InfStreamEnd: the whole bytes still buffered behind the final
// block's last bit (the rest of its partly used byte dropped), in stream
// order, the start of what follows the Deflate data. Returns how many (0..4).
int32_t decoderTrailingBytes(const InflateState* state, uint8_t bytes[4]);

// Releases the tables still attached and the record; sets *field to null.
int32_t decoderRelease(InflateState** field);

// A new empty table with room for `capacity` entries (at most
// MaxTableEntries) and for the lookup of any code of that many symbols, in
// one allocation. 0 or ErrNoMemory.
int32_t huffTableCreate(uint32_t capacity, HuffTable** created);

// Frees the table in *field with its arrays; sets *field to null. A table
// inside a TableBlock (which tableBlockFree gives back) and a constant table
// free nothing.
int32_t huffTableFree(HuffTable** field);

// One block for the three tables of a dynamic block, attached to the
// literalTable, distanceTable and codeLengthTable fields and to tableBlock.
// 0 or ErrNoMemory (nothing attached).
int32_t tableBlockCreate(InflateState* state, uint32_t literals, uint32_t distances, uint32_t codeLengths);

// Frees the three tables and then the block.
void tableBlockFree(InflateState* state);

// Releases whatever tables the record still holds (a block's own, or its
// TableBlock), in the order literal/length, code-length, distance, block;
// the fields become null. Nothing to do is one test.
void decoderReleaseTables(InflateState* state);

// The step of the decoder (inflate_step.cpp).
int32_t inflateStep(InflateState* state);
