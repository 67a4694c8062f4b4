// The decoder's records and the operations that create, reset and release
// them. All memory comes from HostAlloc, zero-filled, and goes back through
// HostFree; a zero-filled InflateState is the start state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inflate_codes.h"

// One (symbol, length) pair of a code, kept in canonical order.
struct CodeEntry {
    uint32_t symbol;
    uint32_t code;   // set by the build: the canonical code, bit-reversed (first stream bit = bit 0)
    uint8_t length;  // 1..15
};

// One slot of the multi-level lookup.
//   interior node: base = first node of the sub-table below (>= 2), bits = its width (1..14)
//   leaf:          base = 0, bits = full code length (1..15), symbol
//   empty slot:    base = 0, bits = -1
//   root node:     the last node; base = 0, bits = width of the root sub-table (at index 0)
struct LookupNode {
    uint16_t base;
    int8_t bits;
    uint8_t swapped;  // set on both nodes of a pair the permutation exchanged
    uint32_t symbol;
};

// One Huffman code of one block.
struct HuffTable {
    int32_t count;       // entries in use
    uint32_t capacity;   // entries allocated
    CodeEntry* entries;  // in arrival order until built, then sorted by length, then symbol
    LookupNode* nodes;   // null until built; then root + 1 nodes
    uint16_t root;       // number of sub-table nodes = index of the root node
    // Direct lookup of the next fastBits stream bits, built beside the nodes
    // (null when the table has no entries or is not built). Each entry is a
    // packed entry (deflate_tables.h).
    uint32_t* fast;
    uint8_t fastBits;
    uint8_t alphabet;  // what the symbols mean for the packed entries (deflate_tables.h)
};

// Window geometry: 32 KiB of history plus room for the longest match.
inline constexpr uint16_t WindowHistory = 32768;
inline constexpr uint16_t WindowCapacity = 33026;  // 32768 + 258

struct InflateState {
    int32_t mode;             // current state (inflate_codes.h)
    uint8_t blockType;        // BTYPE of the current block: 0 stored, 1 fixed, 2 dynamic
    int32_t matchCode;        // length symbol or distance code whose extra bits are pending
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
    uint8_t window[WindowCapacity];
    int32_t codeLengthCount;  // HCLEN + 4
    int32_t codeLengthIndex;
    HuffTable* codeLengthTable;
    int32_t literalCount;     // HLIT + 257
    int32_t literalIndex;
    HuffTable* literalTable;
    uint8_t previousLength;   // last literal/length code length (repeated by code 16)
    int32_t distanceCount;    // HDIST + 1
    int32_t distanceIndex;
    HuffTable* distanceTable;
    uint8_t previousDistanceLength;
    uint8_t repeatBits;       // 3 (code 17) or 7 (code 18) for a literal/length zero run
    uint8_t repeatBase;       // 3 or 11
    // Bytes the current stream has produced, capped at WindowHistory: a
    // distance may not reach further back than this. Cleared by decoderReset.
    uint32_t historyCount;
};

// A new zero-filled record whose output region is (out, size). 0 or ErrNoMemory.
int32_t decoderCreate(uint8_t* out, int32_t size, InflateState** created);

// Prepares the record for the next stream after InfStreamEnd.
int32_t decoderReset(InflateState* state);

// After InfStreamEnd: the whole bytes still buffered behind the final
// block's last bit (the rest of its partly used byte dropped), in stream
// order, the start of what follows the Deflate data. Returns how many (0..4).
int32_t decoderTrailingBytes(const InflateState* state, uint8_t bytes[4]);

// Releases the tables still attached and the record; sets *field to null.
int32_t decoderRelease(InflateState** field);

// A new empty table with room for `capacity` entries. 0 or ErrNoMemory.
int32_t huffTableCreate(uint32_t capacity, HuffTable** created);

// Frees the table in *field with its arrays; sets *field to null.
int32_t huffTableFree(HuffTable** field);

// The step of the decoder (inflate_step.cpp).
int32_t inflateStep(InflateState* state);
