// Huffman code tables: entering code lengths, building the lookup, decoding.
#pragma once

#include <cstdint>

#include "inflate_state.h"
#include "zelflate/zelflate.h"

// Enters (symbol, length); a length of 0 enters nothing. 0 or ErrTable.
// Entries are appended in arrival order; the build puts them into canonical
// order once, instead of an insertion per add. Inline: the dynamic header
// adds a length per symbol.
inline int32_t huffTableAdd(HuffTable* table, uint32_t symbol, uint32_t length) {
    if (table == nullptr) return ErrTable;
    if (length == 0) return 0;
    if (length > 15) return ErrTable;
    if (uint32_t(table->count) >= table->capacity) return ErrTable;
    CodeEntry& e = table->entries[table->count++];
    e.symbol = symbol;
    e.code = 0;
    e.length = uint8_t(length);
    return 0;
}

// Assigns the codes and builds the lookup. 0, ErrNoMemory, or InfBadData
// for an over-subscribed set of lengths.
int32_t huffTableBuild(HuffTable* table);

// Frees the table's lookup (nodes and direct lookup), leaving its entries.
void releaseLookup(HuffTable* table);

// Decodes one symbol from the state's bit reader: 0 with *symbol,
// InfNeedInput or InfBadData (nothing consumed in both).
int32_t decodeSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol);

// The packed leaf entry (deflate_tables.h) of the next code, not consumed:
// 0 with *entry (its code length buffered), InfNeedInput, or InfBadData for
// a code the table does not have. For the literal/length and distance
// tables, whose symbols the entries hold.
int32_t peekEntry(const HuffTable* table, InflateState* state, uint32_t* entry);

// Lays out the node tree of a built table that has none (a complete code
// decodes without it): for a caller that reads the nodes. 0, ErrNoMemory or
// InfBadData.
int32_t huffTableBuildNodes(HuffTable* table);

// The constant tables of the fixed code (RFC 1951 3.2.6): the literal/length
// code, and the distance code read as five plain bits.
const HuffTable* fixedLiteralCode();
const HuffTable* fixedDistanceCode();
