// Bytes placed so that they end where a page without access begins: a read
// of even one byte past them faults, where a test's ordinary buffers (and
// AddressSanitizer's redzones around them) would let it pass unseen.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeltest {

struct GuardPage {
    uint8_t* base = nullptr;  // the mapping: `room` usable bytes, then the page without access
    size_t room = 0;
    size_t mapped = 0;
};

// Maps room for at least `bytes` bytes before a page without access. False
// when the system gives no such mapping.
bool guardPageMake(GuardPage& guard, size_t bytes);
void guardPageRelease(GuardPage& guard);

// Copies `count` bytes (at most the room) to end at the page without access;
// returns where they now begin.
const uint8_t* guardPagePlace(GuardPage& guard, const uint8_t* bytes, size_t count);

}  // namespace zeltest
