// Huffman code tables: entering code lengths, building the lookup, decoding.
#pragma once

#include <cstdint>

#include "deflate_tables.h"
#include "inflate_state.h"
#include "zelflate/zelflate.h"

// Enters (symbol, length); a length of 0 enters nothing. 0 or ErrTable.
// Entries are appended in arrival order; the build puts them into canonical
// order once, instead of an insertion per add. Inline: the dynamic header
// adds a length per symbol.
inline int32_t huffTableAdd(HuffTable* table, uint32_t symbol, uint32_t length) {
    if (table == nullptr) return ErrTable;
    if (length == 0) return 0;
    if (length > MaxCodeLength) return ErrTable;
    if (uint32_t(table->count) >= table->capacity) return ErrTable;
    CodeEntry& e = table->entries[table->count++];
    e.symbol = symbol;
    e.code = 0;
    e.length = uint8_t(length);
    return 0;
}

// Assigns the codes and lays out the lookup in the table's room (the one
// layout of docs/decoder.md, "Code tables"). 0, or InfBadData for an
// over-subscribed set of lengths (or an incomplete one whose lookup would
// fit the room with no main-table width; no such code is known). A constant
// table is built already: 0.
int32_t huffTableBuild(HuffTable* table);

// As huffTableAdd for the nonzero lengths at positions first to end - 1, as
// the symbols 0 up, while the table has room (the first `capacity` of
// them), then huffTableBuild: the entries put straight into canonical order,
// without a sort. For the dynamic header, whose lengths come as an array in
// symbol order. 0 or InfBadData.
int32_t huffTableBuildLengths(HuffTable* table, const uint8_t* lengths, int32_t first, int32_t end);

// The packed entry (deflate_tables.h) of the next code, not consumed: 0
// with *entry, whose code length is buffered; InfNeedInput when the code
// needs more bits than the input holds (the bytes taken stay buffered); or
// InfBadData for bits that begin no code of the table. The one lookup of the
// states and the tests; the fast loops read the same entries.
int32_t peekEntry(const HuffTable* table, InflateState* state, uint32_t* entry);

// The symbol of an entry of the table (not an empty one).
inline uint32_t tableSymbol(const HuffTable* table, uint32_t entry) {
    return entrySymbol(table->alphabet, entry, table->entries);
}

// Decodes one symbol from the state's bit reader: 0 with *symbol and its
// code consumed, InfNeedInput or InfBadData (nothing consumed in both).
int32_t decodeSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol);

// The constant tables of the fixed code (RFC 1951 3.2.6), laid out at
// compile time by the same build: the literal/length code, and the distance
// code read as five plain bits.
const HuffTable* fixedLiteralCode();
const HuffTable* fixedDistanceCode();
