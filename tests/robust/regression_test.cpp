// Cases found by fuzzing, kept so that they stay fixed. The inputs that
// found them are in fuzz/regressions/<target> and are replayed by CTest too.

#include <gtest/gtest.h>

#include "huff_table.h"
#include "inflate_state.h"
#include "test_support.h"

namespace {

// fuzz_huff_table: a table of plain symbols above 65535 decoded them with
// their upper bits lost (fuzz/regressions/huff_table/wide-symbols-above-16-bits).
// huffTableAdd takes 32-bit symbols, and decodeSymbol gives them back whole.
TEST(Regression, PlainSymbolsAbove16BitsDecodeWhole) {
    HuffTable* table = nullptr;
    ASSERT_EQ(huffTableCreate(2, &table), 0);
    ASSERT_EQ(huffTableAdd(table, 0x20000000u, 1), 0);
    ASSERT_EQ(huffTableAdd(table, 0x20000001u, 1), 0);
    ASSERT_EQ(huffTableBuild(table), 0);
    const uint8_t bits[] = {0x02};  // a 0 bit, then a 1 bit
    InflateState state{};
    state.inNext = bits;
    state.inAvail = 1;
    uint32_t symbol = 0;
    ASSERT_EQ(decodeSymbol(table, &state, &symbol), 0);
    EXPECT_EQ(symbol, 0x20000000u);
    ASSERT_EQ(decodeSymbol(table, &state, &symbol), 0);
    EXPECT_EQ(symbol, 0x20000001u);
    huffTableFree(&table);
}

}  // namespace
