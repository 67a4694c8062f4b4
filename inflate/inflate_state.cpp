// Creating, resetting and releasing the decoder's records.

#include "inflate_state.h"

#include <new>

#include "adler32.h"
#include "deflate_tables.h"
#include "huff_table.h"

#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

// Asks for zero-filled memory, which leaves mode at ModeStart (0), so only the output region needs
// setting here. On ErrNoMemory *created stays null.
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

// decoderReleaseTables leaves literalCode and distanceCode alone, so they are cleared here rather
// than outlive the tables. The output region is kept, but buffered bits are discarded: read
// decoderTrailingBytes first if they matter.
int32_t decoderReset(InflateState* state) {
    decoderReleaseTables(state);
    state->literalCode = nullptr;
    state->distanceCode = nullptr;
    state->streamError = 0;
    decoderStartStream(state);
    state->mode = ModeStart;
    return 0;
}

// Touches neither mode, the tables nor the output region. Emptying bitBuffer and bitCount together
// keeps the rule peekEntry relies on, that bits above bitCount are zero.
void decoderStartStream(InflateState* state) {
    state->finalBlock = 0;
    state->bitBuffer = 0;
    state->bitCount = 0;
    state->windowRead = 0;
    state->windowPending = 0;
    state->windowWrite = 0;
    state->historyCount = 0;
    state->flushLimit = FlushLimit;
    state->windowSize = WindowCapacity;
    state->outputAdler = Adler32Initial;
    state->outputUnfolded = 0;
}

// Copies out the whole bytes still buffered, in stream order, and returns their number; the state
// is unchanged. bitCount must be below 40, since bytes holds four.
int32_t decoderTrailingBytes(const InflateState* state, uint8_t bytes[4]) {
    // With 19 bits buffered, drop is 3 and whole is 2: the low 3 bits are the rest of a byte
    // already begun, and bytes[0] takes the 8 bits above them.
    const uint32_t drop = state->bitCount % 8u;
    const int32_t whole = int32_t(state->bitCount / 8u);
    const uint64_t bits = uint64_t(state->bitBuffer) >> drop;
    for (int32_t i = 0; i < whole; ++i) {
        bytes[i] = uint8_t(bits >> (8 * i));
    }
    return whole;
}

// The tables go before the record, which holds the only pointers used to free them. Clearing the
// field makes a second call do nothing.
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
    if (capacity > MaxTableEntries) return ErrNoMemory;
    // The record, its entries and the room of any code's lookup, in one
    // zero-filled allocation.
    const uint32_t room = lookupBoundAnyAlphabet(capacity);
    // Rounded up to a multiple of uint32_t's alignment so the entries start aligned; the assertion
    // below lets the lookup follow them without padding.
    constexpr size_t RecordBytes = (sizeof(HuffTable) + alignof(uint32_t) - 1) / alignof(uint32_t) * alignof(uint32_t);
    static_assert(alignof(CodeEntry) == alignof(uint32_t) && sizeof(CodeEntry) % alignof(uint32_t) == 0);
    const size_t bytes = RecordBytes + sizeof(CodeEntry) * capacity + sizeof(uint32_t) * room;
    auto* block = static_cast<uint8_t*>(HostAlloc(uint32_t(bytes), 1));
    if (block == nullptr) {
        return ErrNoMemory;
    }
    auto* table = new (block) HuffTable{};
    table->capacity = capacity;
    auto* entries = reinterpret_cast<CodeEntry*>(block + RecordBytes);
    for (uint32_t i = 0; i < capacity; ++i) new (entries + i) CodeEntry{};
    table->entries = entries;
    table->lookup = reinterpret_cast<uint32_t*>(block + RecordBytes + sizeof(CodeEntry) * capacity);
    table->lookupRoom = room;
    // The record lies at the start of the allocation, so huffTableFree can pass the table's own
    // address to HostFree.
    table->ownBlock = 1;
    *created = table;
    return 0;
}

int32_t huffTableFree(HuffTable** field) {
    HuffTable* table = *field;
    if (table == nullptr) {
        return 0;
    }
    *field = nullptr;
    // A table in a TableBlock goes with the block, a constant one nowhere.
    if (table->ownBlock) {
        HostFree(table);
    }
    return 0;
}

namespace {

// The block arrives unfilled, so the whole record is reset before its fields are set. ownBlock is
// not set, which keeps huffTableFree from freeing memory inside the block.
void initInBlock(HuffTable* t, CodeEntry* entries, uint32_t capacity, uint32_t* lookup, uint32_t room, uint8_t alphabet) {
    *t = HuffTable{};
    t->capacity = capacity;
    t->entries = entries;
    t->lookup = lookup;
    t->lookupRoom = room;
    t->alphabet = alphabet;
}

}  // namespace

// Overwrites the state's table pointers, so earlier tables must be released first. On failure the
// state is unchanged.
int32_t tableBlockCreate(InflateState* state, uint32_t literals, uint32_t distances, uint32_t codeLengths) {
    // Not zero-filled: the records are set here, and every entry and lookup
    // slot is written before it is read (adds, then the build).
    auto* block = static_cast<TableBlock*>(HostAlloc(sizeof(TableBlock), 0));
    if (block == nullptr) {
        return ErrNoMemory;
    }
    // Caps a capacity at the entries the block has: a want of 40 against a have of 19 gives 19.
    const auto room = [](uint32_t want, uint32_t have) { return want < have ? want : have; };
    initInBlock(&block->literal, block->literalEntries, room(literals, LiteralSymbols), block->literalFast,
                LiteralFastRoom, AlphabetLiteral);
    initInBlock(&block->distance, block->distanceEntries, room(distances, DistanceSymbols),
                block->distanceRoom.distanceFast, DistanceFastRoom, AlphabetDistance);
    initInBlock(&block->codeLength, block->codeLengthEntries, room(codeLengths, CodeLengthSymbols),
                block->distanceRoom.header.codeLengthFast, CodeLengthFastRoom, AlphabetCodeLength);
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
    // Only fields that point into this block are cleared; a separately allocated table stays. This
    // comes before HostFree because huffTableFree reads ownBlock from the record.
    if (state->literalTable == &block->literal) huffTableFree(&state->literalTable);
    if (state->distanceTable == &block->distance) huffTableFree(&state->distanceTable);
    if (state->codeLengthTable == &block->codeLength) huffTableFree(&state->codeLengthTable);
    HostFree(block);
    state->tableBlock = nullptr;
}

// Frees separately allocated tables and clears all three fields while the block is still readable,
// then frees the block. Repeated calls do nothing.
void decoderReleaseTables(InflateState* state) {
    if (state->tableBlock == nullptr && state->literalTable == nullptr && state->codeLengthTable == nullptr &&
        state->distanceTable == nullptr) {
        return;
    }
    huffTableFree(&state->literalTable);
    huffTableFree(&state->codeLengthTable);
    huffTableFree(&state->distanceTable);
    tableBlockFree(state);
}
