// Creating, resetting and releasing the decoder's records.

#include "inflate_state.h"

#include "deflate_tables.h"
#include "huff_table.h"

#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

// Manages the memory behind a decoder: its state record, the Huffman tables that are allocated
// singly, and the block that holds a dynamic header's three tables together. Creation relies on
// zero-filled memory for the fields it does not set, so a new record starts in ModeStart with no
// tables. Reset and release both go through decoderReleaseTables, which handles either kind of
// table by its storage mark. The release functions that take a pointer's address clear it, so
// repeating the call does nothing.
int32_t decoderCreate(uint8_t* out, int32_t size, InflateState** created) {
    *created = nullptr;
    auto* state = static_cast<InflateState*>(HostAlloc(sizeof(InflateState), 1));
    if (state == nullptr) {
        return ErrNoMemory;
    }
    state->outNext = out;
    state->outAvail = size;
    *created = state;
    return 0;
}

// Keeps the output region and the record itself, so the same allocation can decode another stream.
int32_t decoderReset(InflateState* state) {
    decoderReleaseTables(state);
    // decoderReleaseTables does not touch these two pointers, so they are cleared here rather than
    // left on released tables.
    state->literalCode = nullptr;
    state->distanceCode = nullptr;
    state->streamError = 0;
    state->mode = ModeStart;
    state->finalBlock = 0;
    state->bitBuffer = 0;
    state->bitCount = 0;
    state->windowRead = 0;
    state->windowPending = 0;
    state->windowWrite = 0;
    state->historyCount = 0;
    return 0;
}

int32_t decoderTrailingBytes(const InflateState* state, uint8_t bytes[4]) {
    // Bits are consumed from the low end, so the remainder above whole bytes is the unread tail of
    // a partly used byte. With bitCount 19, drop is 3 and two whole bytes follow. The array holds
    // four, so bitCount must stay below 40.
    const uint32_t drop = state->bitCount % 8u;
    const int32_t whole = int32_t(state->bitCount / 8u);
    const uint64_t bits = uint64_t(state->bitBuffer) >> drop;
    for (int32_t i = 0; i < whole; ++i) {
        bytes[i] = uint8_t(bits >> (8 * i));
    }
    return whole;
}

int32_t decoderRelease(InflateState** field) {
    InflateState* state = *field;
    if (state == nullptr) {
        return 0;
    }
    decoderReleaseTables(state);
    HostFree(state);
    *field = nullptr;
    return 0;
}

int32_t huffTableCreate(uint32_t capacity, HuffTable** created) {
    *created = nullptr;
    auto* table = static_cast<HuffTable*>(HostAlloc(sizeof(HuffTable), 1));
    if (table == nullptr) {
        return ErrNoMemory;
    }
    table->capacity = capacity;
    // A capacity of 0 still allocates one entry, but the recorded capacity stays 0 and
    // huffTableAdd refuses every nonzero length.
    table->entries = static_cast<CodeEntry*>(HostAlloc(uint32_t(sizeof(CodeEntry)) * (capacity ? capacity : 1), 1));
    if (table->entries == nullptr) {
        HostFree(table);
        return ErrNoMemory;
    }
    *created = table;
    return 0;
}

int32_t huffTableFree(HuffTable** field) {
    HuffTable* table = *field;
    if (table == nullptr) {
        return 0;
    }
    *field = nullptr;
    // A constant table is only detached from the caller's pointer; its memory is not freed.
    if (table->storage == TableConstant) {
        return 0;
    }
    releaseLookup(table);
    if (table->storage == TableInBlock) {
        return 0;  // the rest goes with its TableBlock
    }
    if (table->entries != nullptr) {
        HostFree(table->entries);
        table->entries = nullptr;
    }
    HostFree(table);
    return 0;
}

namespace {

void initInBlock(HuffTable* t, CodeEntry* entries, uint32_t capacity, uint32_t* fast, uint32_t room, uint8_t alphabet) {
    t->capacity = capacity;
    t->entries = entries;
    t->fastStorage = fast;
    t->fastCapacity = room;
    t->alphabet = alphabet;
    t->storage = TableInBlock;
}

}  // namespace

int32_t tableBlockCreate(InflateState* state, uint32_t literals, uint32_t distances, uint32_t codeLengths) {
    // Not zero-filled: the records are set here, and every entry and lookup
    // slot is written before it is read (adds, then the build).
    auto* block = static_cast<TableBlock*>(HostAlloc(sizeof(TableBlock), 0));
    if (block == nullptr) {
        return ErrNoMemory;
    }
    block->literal = HuffTable{};
    block->distance = HuffTable{};
    block->codeLength = HuffTable{};
    // Clamps each capacity to its array in the block: 300 literals become 288, while 286 stays
    // 286.
    const auto room = [](uint32_t want, uint32_t have) { return want < have ? want : have; };
    initInBlock(&block->literal, block->literalEntries, room(literals, 288), block->literalFast, LiteralFastRoom,
                AlphabetLiteral);
    initInBlock(&block->distance, block->distanceEntries, room(distances, 32), block->distanceFast, DistanceFastRoom,
                AlphabetDistance);
    // Shares distanceFast with the distance table, so the distance lookup may be built only after
    // the last code-length symbol is decoded.
    initInBlock(&block->codeLength, block->codeLengthEntries, room(codeLengths, 19), block->distanceFast,
                CodeLengthFastRoom, AlphabetPlain);
    state->tableBlock = block;
    state->literalTable = &block->literal;
    state->distanceTable = &block->distance;
    state->codeLengthTable = &block->codeLength;
    return 0;
}

void tableBlockFree(InflateState* state) {
    TableBlock* block = state->tableBlock;
    if (block == nullptr) {
        return;
    }
    // Pointers to tables outside the block are left alone.
    if (state->literalTable == &block->literal) huffTableFree(&state->literalTable);
    if (state->distanceTable == &block->distance) huffTableFree(&state->distanceTable);
    if (state->codeLengthTable == &block->codeLength) huffTableFree(&state->codeLengthTable);
    releaseLookup(&block->literal);
    releaseLookup(&block->distance);
    releaseLookup(&block->codeLength);
    HostFree(block);
    state->tableBlock = nullptr;
}

void decoderReleaseTables(InflateState* state) {
    if (state->tableBlock == nullptr && state->literalTable == nullptr && state->codeLengthTable == nullptr &&
        state->distanceTable == nullptr) {
        return;
    }
    // The block must go last, because huffTableFree reads the storage mark from records inside it.
    huffTableFree(&state->literalTable);
    huffTableFree(&state->codeLengthTable);
    huffTableFree(&state->distanceTable);
    tableBlockFree(state);
}
