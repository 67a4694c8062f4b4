// Creating, resetting and releasing the decoder's records.

#include "inflate_state.h"

#include "huff_table.h"

#include "zelflate/host_services.h"
#include "zelflate/zelflate.h"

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

int32_t decoderReset(InflateState* state) {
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
    huffTableFree(&state->literalTable);
    huffTableFree(&state->codeLengthTable);
    huffTableFree(&state->distanceTable);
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
    if (table->entries != nullptr) {
        HostFree(table->entries);
        table->entries = nullptr;
    }
    releaseLookup(table);
    HostFree(table);
    *field = nullptr;
    return 0;
}
