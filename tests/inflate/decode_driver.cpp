/*
 * Runs the inflate decoder over a complete stream in pieces, gathering the output for tests to
 * compare. The caller's size functions pick each input chunk and output buffer; the loop steps the
 * decoder, swaps whichever side ran out, and stops on any other result or once the input is spent.
 * One entry point uses the caller's state, the other creates and releases its own.
 */
#include "decode_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

namespace zeltest {

Decoded decodeWith(InflateState* state, const Bytes& stream, const SizeFn& chunkSize, const SizeFn& outSize,
                   GuardPage* guard) {
    Decoded result;
    size_t pos = 0;
    Bytes buffer;
    auto freshOutput = [&] {
        // A record that keeps the output checksum folds what it still holds
        // of the region before it gets another one.
        decoderFoldOutput(state);
        buffer.assign(std::max<uint32_t>(1, outSize()), 0xEE);
        state->outNext = buffer.data();
        state->outAvail = int32_t(buffer.size());
    };
    // Must run before freshOutput, which overwrites the buffer and resets outNext.
    auto collect = [&] { result.out.insert(result.out.end(), buffer.data(), state->outNext); };
    freshOutput();
    state->inAvail = 0;
    for (;;) {
        if (state->inAvail == 0) {
            // A drawn size of 0 becomes 1 so the loop advances; with 2 bytes left, a draw of 5
            // gives 2. Once the stream is spent n is 0, and the step can still deliver pending
            // output.
            size_t n = std::min<size_t>(std::max<uint32_t>(1, chunkSize()), stream.size() - pos);
            if (guard != nullptr) n = std::min(n, guard->room);
            state->inNext = guard != nullptr ? guardPagePlace(*guard, stream.data() + pos, n) : stream.data() + pos;
            state->inAvail = int32_t(n);
            pos += n;
        }
        const int32_t r = inflateStep(state);
        if (r == InfOutputFull) {
            EXPECT_EQ(state->outAvail, 0);
            collect();
            freshOutput();
            continue;
        }
        if (r == InfNeedInput) {
            EXPECT_EQ(state->inAvail, 0);
            // The output buffer stays in place, partly filled, across input chunks.
            if (pos < stream.size()) continue;
        }
        collect();
        decoderFoldOutput(state);
        result.status = r;
        return result;
    }
}

Decoded decodeStream(const Bytes& stream, const SizeFn& chunkSize, const SizeFn& outSize, GuardPage* guard) {
    InflateState* state = nullptr;
    Decoded result;
    if (decoderCreate(nullptr, 0, &state) != 0) {
        result.status = -4500;
        return result;
    }
    result = decodeWith(state, stream, chunkSize, outSize, guard);
    decoderRelease(&state);
    return result;
}

SizeFn randomSize(uint32_t seed, uint32_t low, uint32_t high) {
    // Shared, so copies of the returned function continue one sequence.
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, low, high]() -> uint32_t {
        // Mostly small or mid sizes, sometimes the extremes.
        const uint32_t pick = (*rng)() % 8;
        if (pick == 0) return low;
        if (pick == 1) return high;
        return low + (*rng)() % (high - low + 1);
    };
}

}  // namespace zeltest
