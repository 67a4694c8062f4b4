/*
 * Builds filter instances in plain memory, drives them through the library's single entry point
 * and records what comes back. The library and its entry are resolved once per process, on first
 * use. makeInstance lays out a record whose link user data, and a pointer hidden in a reserved
 * field, lead back to the owning Instance, so each callback can find where to store its call.
 * Tests then send tags, MsgOpen and data through the send helpers and compare the recorded blocks
 * and calls with values computed here independently of the filter.
 */
#include "test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host_testing.h"
#include "host_record.h"
#include "library_loader.h"

namespace zelhost {

namespace {

using zeltest::GuardBytes;
using zeltest::HostPattern;
using zeltest::InstanceField;

// Reads back the pointer that makeInstance stored in the record's reserved08 field, so
// InstanceField has to be that field's offset.
Instance* instanceOf(const void* record) {
    Instance* instance = nullptr;
    std::memcpy(&instance, static_cast<const uint8_t*>(record) + InstanceField, sizeof instance);
    return instance;
}

// A null record carries no instance pointer, so those messages go to a process-wide list and are
// answered with 0.
int32_t defaultHook(void*, void* record, uint32_t message, uint64_t wparam, uint64_t lparam) {
    if (record == nullptr) {
        nullRecordForwarded().push_back({message, wparam, lparam});
        return 0;
    }
    Instance* instance = instanceOf(record);
    instance->forwarded.push_back({message, wparam, lparam});
    return instance->defaultResult;
}

int32_t announceProc(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    if (user == nullptr) {
        nullUserAnnounced().push_back({message, wparam, lparam});
        return -1;
    }
    auto* instance = static_cast<Instance*>(user);
    instance->announced.push_back({message, wparam, lparam});
    if (instance->onAnnounce) instance->onAnnounce(*instance);
    return instance->announceResult;
}

// Needs non-null user data: unlike announceProc, it has no branch for null.
int32_t echoProc(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    auto* instance = static_cast<Instance*>(user);
    instance->echoed.push_back({message, wparam, lparam});
    if (instance->onEcho) instance->onEcho(*instance);
    return instance->echoResult;
}

int32_t outputProc(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    auto* instance = static_cast<Instance*>(user);
    EXPECT_EQ(message, static_cast<uint32_t>(MsgData));
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(lparam));
    const size_t count = static_cast<size_t>(wparam & 0xFFFF);
    EXPECT_LE(count, static_cast<size_t>(ZelBlockSize));
    // Numbered before the block is stored and before onOutput runs, so calls back into the filter
    // can't shift it. With outputFailAt 2, the third block is refused, yet it is still recorded.
    const int64_t number = static_cast<int64_t>(instance->blocks.size());
    // Copies the bytes, so the recorded block doesn't depend on the filter's buffer after this
    // call returns.
    instance->blocks.emplace_back(bytes, bytes + count);
    instance->blockAddresses.push_back(lparam);
    if (instance->onOutput) instance->onOutput(*instance);
    return number == instance->outputFailAt ? instance->outputFailStatus : 0;
}

}  // namespace

bool operator==(const Call& a, const Call& b) {
    return a.message == b.message && a.wparam == b.wparam && a.lparam == b.lparam;
}

// If loading throws, the static stays uninitialised and the next call tries again.
void* filterLibrary() {
    static void* library = [] {
        std::string error;
        void* handle = libraryOpen(ZEL_FILTER_PATH, error);
        if (handle == nullptr) {
            throw std::runtime_error("cannot load the filter: " + error);
        }
        return handle;
    }();
    return library;
}

ZelMainProc filterEntry() {
    static ZelMainProc entry = [] {
        void* symbol = librarySymbol(filterLibrary(), "ZelMain");
        if (symbol == nullptr) {
            throw std::runtime_error("the filter exports no ZelMain");
        }
        return reinterpret_cast<ZelMainProc>(symbol);
    }();
    return entry;
}

// Shared by all instances and not cleared by makeInstance, so entries from earlier calls remain.
std::vector<Call>& nullRecordForwarded() {
    static std::vector<Call> calls;
    return calls;
}

std::vector<Call>& nullUserAnnounced() {
    static std::vector<Call> calls;
    return calls;
}

std::unique_ptr<Instance> makeInstance(const InstanceOptions& options) {
    HostTestSetMessageHook(defaultHook, nullptr);
    // The private size is asked for with a null record, because no record can be laid out until it
    // is known.
    const int32_t privateSize = filterEntry()(nullptr, MsgQueryPrivateSize, 0, 0);
    if (privateSize <= 0) {
        throw std::runtime_error("bad private size");
    }
    auto instance = std::make_unique<Instance>();
    instance->memory.assign(PrivateOffset + static_cast<size_t>(privateSize) + GuardBytes, HostPattern);
    std::fill(instance->memory.begin() + PrivateOffset, instance->memory.begin() + PrivateOffset + privateSize, 0);

    // The fields are edited in a copy that starts from the pattern bytes, so whatever isn't
    // assigned keeps the pattern hostBytesIntact looks for.
    ZelFilterRecord fields;
    std::memcpy(&fields, instance->memory.data(), sizeof fields);
    fields.announceProc = announceProc;
    fields.announceUser = options.announceUser ? instance.get() : nullptr;
    fields.privateOffset = PrivateOffset;
    fields.filterId = options.filterId;
    fields.tagEchoProc = echoProc;
    fields.tagEchoUser = options.echoLink ? instance.get() : nullptr;
    fields.outputProc = outputProc;
    fields.outputUser = options.outputLink ? instance.get() : nullptr;
    Instance* self = instance.get();
    // The record and links hold the Instance's raw address; it must stay at that address while the
    // filter uses it.
    std::memcpy(&fields.reserved08, &self, sizeof self);
    std::memcpy(instance->memory.data(), &fields, sizeof fields);
    // Points into the vector's buffer: resizing memory would leave it dangling.
    instance->record = reinterpret_cast<ZelFilterRecord*>(instance->memory.data());
    return instance;
}

// Bytes below 0x18 and the gaps between the ranges aren't compared, nor is the private area
// itself.
bool hostBytesIntact(const Instance& instance) {
    const std::vector<uint8_t>& m = instance.memory;
    // The reserved fields of the record, byte ranges [from, to).
    const size_t ranges[][2] = {{0x18, 0x20}, {0x24, 0x58}, {0x5A, 0x60}, {0x68, 0x70},
                                {0x78, 0x80}, {0x88, 0x90}, {0x98, 0xA0}};
    for (const auto& r : ranges) {
        for (size_t i = r[0]; i < r[1]; ++i) {
            if (m[i] != HostPattern) return false;
        }
    }
    for (size_t i = ZelRecordMinSize; i < static_cast<size_t>(PrivateOffset); ++i) {
        if (m[i] != HostPattern) return false;
    }
    for (size_t i = m.size() - GuardBytes; i < m.size(); ++i) {
        if (m[i] != HostPattern) return false;
    }
    return true;
}

FilterPrivate* privateArea(Instance& instance) {
    return reinterpret_cast<FilterPrivate*>(instance.memory.data() + PrivateOffset);
}

int32_t send(Instance& instance, uint32_t message, uint64_t wparam, uint64_t lparam) {
    return filterEntry()(instance.record, message, wparam, lparam);
}

int32_t sendTag(Instance& instance, uint32_t tag, uint64_t value) { return send(instance, MsgTag, tag, value); }

int32_t sendData(Instance& instance, const uint8_t* data, size_t count) {
    return send(instance, MsgData, count, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
}

int32_t open(Instance& instance) { return send(instance, MsgOpen); }
int32_t close(Instance& instance) { return send(instance, MsgClose); }

// The answers to the tags are dropped, so a refused tag goes unnoticed here.
void sendImageTags(Instance& instance, uint32_t width, uint32_t bits, uint32_t samples, uint32_t predictor) {
    sendTag(instance, ZelTagImageWidth, width);
    sendTag(instance, ZelTagBitsPerSample, bits);
    sendTag(instance, ZelTagSamplesPerPixel, samples);
    sendTag(instance, ZelTagCompression, 8);
    sendTag(instance, ZelTagPredictor, predictor);
}

int32_t feedStream(Instance& instance, const Bytes& stream, const std::vector<size_t>& chunks) {
    size_t at = 0;
    for (size_t chunk : chunks) {
        const size_t count = std::min(chunk, stream.size() - at);
        // Stops when the stream is used up: sending a count of zero here would already be the
        // message that ends the stream.
        if (count == 0) break;
        const int32_t result = sendData(instance, stream.data() + at, count);
        if (result < 0) return result;
        at += count;
    }
    // Positive answers are flattened to 0.
    return std::min(send(instance, MsgData, 0, 0), 0);
}

int32_t feedStream(Instance& instance, const Bytes& stream, size_t chunk) {
    // One chunk more than the quotient covers any remainder: 250 bytes by 100 gives three chunks,
    // the last clamped to 50. The chunk size must not be zero.
    std::vector<size_t> chunks(stream.size() / chunk + 1, chunk);
    return feedStream(instance, stream, chunks);
}

std::vector<size_t> randomChunks(size_t total, std::mt19937& rng) {
    std::vector<size_t> chunks;
    size_t covered = 0;
    while (covered < total) {
        size_t limit = 65535;
        switch (rng() % 4) {
            case 0: limit = 7; break;
            case 1: limit = 300; break;
            case 2: limit = 5000; break;
            default: break;
        }
        const size_t chunk = 1 + rng() % limit;
        chunks.push_back(chunk);
        // The sum may pass the total; feedStream clamps the last chunk.
        covered += chunk;
    }
    return chunks;
}

Bytes joinBlocks(const Instance& instance, size_t first) {
    Bytes all;
    for (size_t i = first; i < instance.blocks.size(); ++i) {
        all.insert(all.end(), instance.blocks[i].begin(), instance.blocks[i].end());
    }
    return all;
}

// Puts the error in the high half and the filter id in the low half: -5 with id 23 gives
// 0xFFFB0017, still negative. Values outside -32768 to -1 don't fit in 16 bits or aren't errors,
// and pass unchanged.
int32_t composed(int32_t error, uint16_t filterId) {
    if (error < -32768 || error > -1) return error;
    return static_cast<int32_t>(((static_cast<uint32_t>(error) & 0xFFFFu) << 16) | filterId);
}

Bytes reduceRaster(const Bytes& raster, uint32_t bits, uint32_t samples) {
    Bytes eight;
    if (bits == 16) {
        // Starts at the second byte, the high one of each pair; a lone trailing low byte is never
        // reached.
        for (size_t i = 1; i < raster.size(); i += 2) eight.push_back(raster[i]);
    } else {
        eight = raster;
    }
    if (samples != 4) return eight;
    Bytes three;
    for (size_t i = 0; i < eight.size(); ++i) {
        if (i % 4 != 3) three.push_back(eight[i]);
    }
    return three;
}

size_t fullBlockSize(uint32_t bits, uint32_t samples) {
    size_t n = ZelBlockSize;
    if (bits == 16) n /= 2;
    // Divides first to count whole pixels only: 1002 bytes would give 750, not 751.
    if (samples == 4) n = n / 4 * 3;
    return n;
}

}  // namespace zelhost
