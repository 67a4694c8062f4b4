// Pieces of the step shared between the decoder's source files.
#pragma once

#include <cstdint>

#include "inflate_state.h"

// Each runs the states of its group until the mode leaves the group (result 0)
// or the step must return (a step result or an error).
int32_t runDynamicHeader(InflateState* s);  // states 3, 7-15
int32_t runBlockData(InflateState* s);      // states 17-23

// Window output.
int32_t copyMatch(InflateState* s);
// Moves pending bytes to the output; 1 when the output is then full, else 0.
int32_t flushWindow(InflateState* s);
// Enters bytes already written to the output into the history (stored blocks).
void windowAppendMoved(InflateState* s, const uint8_t* data, uint32_t count);

// Moves n decoded bytes from src to the output region (not advanced here),
// folding them into the output checksum when the record keeps one.
void moveToOutput(InflateState* s, const uint8_t* src, uint32_t n);

inline void addHistory(InflateState* s, uint32_t count) {
    const uint32_t h = s->historyCount + count;
    s->historyCount = h < WindowHistory ? h : WindowHistory;
}
