// zel_mem_peak: the memory one instance of the filter holds at its peak while
// it decodes, counted at HostAlloc and HostFree. The program supplies those
// services itself (its definitions take the place of the host library's for
// the decoder linked into it), allocates what MsgOpen allocates (the
// 8192-byte output buffer and the decoder record), and steps the decoder
// over every stream of the benchmark's corpus as the data driver does
// (each strip of an entry in strips a stream of its own).
//
//   zel_mem_peak [--filter TEXT] [--sample-bytes N] [--cache DIR]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corpus.h"
#include "inflate_codes.h"
#include "inflate_state.h"
#include "zelflate/host_services.h"

namespace {

struct Counter {
    int64_t live = 0;
    int64_t peak = 0;
    int64_t blocks = 0;
    int64_t allocations = 0;
};
Counter counter;

// Each block carries its size in front of it.
constexpr size_t Header = 16;

}  // namespace

extern "C" void* HostAlloc(uint32_t size, int32_t zeroFill) {
    auto* raw = static_cast<uint8_t*>(zeroFill ? std::calloc(1, size + Header) : std::malloc(size + Header));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    counter.live += size;
    ++counter.blocks;
    ++counter.allocations;
    if (counter.live > counter.peak) counter.peak = counter.live;
    return raw + Header;
}

extern "C" void HostFree(void* block) {
    if (block == nullptr) return;
    uint8_t* raw = static_cast<uint8_t*>(block) - Header;
    uint32_t size = 0;
    std::memcpy(&size, raw, sizeof size);
    counter.live -= size;
    --counter.blocks;
    std::free(raw);
}

extern "C" int32_t HostDefaultProc(void*, uint32_t, uint64_t, uint64_t) { return 0; }

int main(int argc, char** argv) {
    zelbench::CorpusOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--filter" && i + 1 < argc) {
            options.filter = argv[++i];
        } else if (a == "--sample-bytes" && i + 1 < argc) {
            options.sampleBytes = size_t(std::atoll(argv[++i]));
        } else if (a == "--cache" && i + 1 < argc) {
            options.cacheDir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zel_mem_peak [--filter TEXT] [--sample-bytes N] [--cache DIR]\n");
            return 2;
        }
    }
    const zelbench::Corpus corpus = zelbench::buildCorpus(options, false);
    // What MsgOpen allocates: the output buffer, then the decoder.
    auto* buffer = static_cast<uint8_t*>(HostAlloc(8192, 0));
    InflateState* state = nullptr;
    if (buffer == nullptr || decoderCreate(buffer, 8192, &state) != 0) return 1;
    const int64_t open = counter.live;
    int64_t worst = 0;
    std::string worstName;
    size_t failures = 0;
    for (const zelbench::CorpusEntry& e : corpus.entries) {
        const int64_t before = counter.peak;
        counter.peak = counter.live;
        size_t produced = 0;
        size_t ended = 0;
        const auto strips = zelbench::stripsOf(e);
        for (const auto& [offset, length] : strips) {
            bool done = false;
            for (size_t pos = 0; pos < length && !done;) {
                const size_t n = std::min<size_t>(65535, length - pos);
                state->inNext = e.stream.data() + offset + pos;
                state->inAvail = int32_t(n);
                pos += n;
                for (;;) {
                    const int32_t r = inflateStep(state);
                    if (r == InfOutputFull || r == InfStreamEnd) {
                        produced += size_t(state->outNext - buffer);
                        state->outNext = buffer;
                        state->outAvail = 8192;
                    }
                    if (r == InfOutputFull) continue;
                    if (r == InfStreamEnd) done = true;
                    if (r < 0) failures++;
                    break;
                }
            }
            decoderReset(state);
            ended += done ? 1 : 0;
        }
        if (ended != strips.size() || produced != e.decoded->size()) ++failures;
        if (counter.peak > worst) {
            worst = counter.peak;
            worstName = e.name;
        }
        if (before > counter.peak) counter.peak = before;
    }
    decoderRelease(&state);
    HostFree(buffer);
    std::printf("instance after MsgOpen: %lld bytes (output buffer 8192, decoder record %zu)\n",
                static_cast<long long>(open), sizeof(InflateState));
    std::printf("peak while decoding: %lld bytes (tables %lld at most), on %s; %zu streams, %zu failed\n",
                static_cast<long long>(worst), static_cast<long long>(worst - open), worstName.c_str(),
                corpus.entries.size(), failures);
    std::printf("blocks left after close: %lld\n", static_cast<long long>(counter.blocks));
    return failures == 0 && counter.blocks == 0 && worst <= 65536 ? 0 : 1;
}
