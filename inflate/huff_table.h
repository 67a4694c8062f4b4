// Huffman code tables: entering code lengths, building the lookup, decoding.
#pragma once

#include <cstdint>

#include "inflate_state.h"

// Enters (symbol, length); a length of 0 enters nothing. 0 or ErrTable.
int32_t huffTableAdd(HuffTable* table, uint32_t symbol, uint32_t length);

// Assigns the codes and builds the lookup. 0, ErrNoMemory, or InfBadData
// for an over-subscribed set of lengths.
int32_t huffTableBuild(HuffTable* table);

// Frees the table's lookup (nodes and direct lookup), leaving its entries.
void releaseLookup(HuffTable* table);

// Decodes one symbol from the state's bit reader: 0 with *symbol,
// InfNeedInput or InfBadData (nothing consumed in both).
int32_t decodeSymbol(const HuffTable* table, InflateState* state, uint32_t* symbol);
