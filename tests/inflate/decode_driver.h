// Drives the decoder over a whole stream with chosen input chunk and output
// buffer sizes, as the filter's data driver does.
#pragma once

#include <cstdint>
#include <functional>

#include "guard_page.h"
#include "inflate_state.h"
#include "test_support.h"

namespace zeltest {

struct Decoded {
    int32_t status = 0;  // InfStreamEnd, InfNeedInput (input used up first) or an error
    Bytes out;
};

// Sizes are asked for each new input chunk and each new output buffer.
using SizeFn = std::function<uint32_t()>;

// With `guard`, each chunk is first copied to end where its page without
// access begins, so that a read past a chunk faults.
Decoded decodeWith(InflateState* state, const Bytes& stream, const SizeFn& chunkSize, const SizeFn& outSize,
                   GuardPage* guard = nullptr);

// A fresh decoder; released before returning.
Decoded decodeStream(const Bytes& stream, const SizeFn& chunkSize, const SizeFn& outSize,
                     GuardPage* guard = nullptr);

inline SizeFn fixedSize(uint32_t n) {
    return [n] { return n; };
}
SizeFn randomSize(uint32_t seed, uint32_t low, uint32_t high);

}  // namespace zeltest
