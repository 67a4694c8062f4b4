// ZelMain on the real filter library, driven by a message sequence taken
// from the input (zelmain_ops.h): tags with any values, open, close, data of
// any length and content, zero counts, prepare, module and size queries,
// unknown messages, failing allocations and downstream failures, messages
// with a null record, on two instances, in any order. At the end both
// instances are closed.
//
// Checks after every message: the status is one the message may give (the
// default procedure's answer when it is forwarded, otherwise 96, 0 or a
// composed error of the documented kinds); a forwarded message reaches the
// default procedure as the filter must pass it on (tags rewritten, low 16
// bits of the code, wparam whole); the links are called as documented;
// blocks on outputLink are at most 8192 bytes of the instance's buffer; the
// host's bytes of the record and the bytes around the private area are
// untouched; the other instance's record and private area do not change;
// data after a stream's end completes its Adler-32 trailer (a trailer that
// does not match fails with ErrDecode) or, past four bytes, is refused; a
// failed stream refuses data, zero counts too, until MsgOpen; a zero count
// ends a stream that has taken bytes and not ended with ErrDecode and
// starts the next afresh; a stream given up (cut, failed, a wrong trailer,
// closed or opened again before its end) leaves no predictor carry.
// Known strips (OpStrip) check the output itself: a strip sent whole to an
// instance at the start of a stream and of a row, with nothing failing on
// the way, delivers exactly its restored and reduced bytes, whatever came
// before; one cut before its end is reported by the zero count after it.
// After the final close nothing is left allocated.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "filter_record.h"
#include "fuzz_input.h"
#include "host_record.h"
#include "host_testing.h"
#include "inflate_state.h"
#include "zelflate/zelflate.h"
#include "zelmain_ops.h"

using namespace zelops;
using zelfuzz::FuzzInput;
using zelfuzz::SmallRng;

namespace {

using zeltest::GuardBytes;
using zeltest::HostPattern;
using zeltest::InstanceField;
constexpr size_t HostGap = 40;  // host bytes between the record and the private area
constexpr size_t PrivateAt = ZelRecordMinSize + HostGap;

// One message as a callback received it. Equality compares all three values, so a lost high bit in
// wparam or lparam counts as a difference.
struct Call {
    uint32_t message;
    uint64_t wparam;
    uint64_t lparam;
    bool operator==(const Call& o) const { return message == o.message && wparam == o.wparam && lparam == o.lparam; }
};

struct Instance {
    std::vector<uint8_t> memory;
    void* record = nullptr;
    uint16_t filterId = 0;
    std::vector<Call> forwarded;
    std::vector<Call> announced;
    std::vector<Call> echoed;
    int64_t blocks = 0;
    int64_t outputFailAt = -1;  // block number (counting this instance's blocks) that fails
    int32_t outputFailStatus = 0;
    // A zero count or a MsgOpen came after the last data: the next data
    // begins a stream (the host's view, whatever the filter holds).
    bool atBoundary = false;
    bool capturing = false;         // outputLink keeps the blocks' bytes in `captured`
    std::vector<uint8_t> captured;
    FilterPrivate* priv() { return reinterpret_cast<FilterPrivate*>(memory.data() + PrivateAt); }
};

struct Session {
    Instance instances[2];
    int32_t defaultResult = 0;
    bool failArmed = false;
    int64_t failAtCount = -1;  // HostTestAllocCount() of the allocation armed to fail
    std::vector<Call> nullForwarded;
    void* moduleHandle = nullptr;
};

Session* session = nullptr;

// The record must not be null. memcpy reads the pointer out of raw bytes without relying on their
// type or alignment.
Instance* instanceOf(void* record) {
    Instance* instance = nullptr;
    std::memcpy(&instance, static_cast<uint8_t*>(record) + InstanceField, sizeof instance);
    return instance;
}

// Stands in for the default procedure: it logs the message under its instance, or in nullForwarded
// when there is no record to look in, and returns the status the input last chose.
int32_t defaultHook(void*, void* record, uint32_t message, uint64_t wparam, uint64_t lparam) {
    if (record == nullptr) {
        session->nullForwarded.push_back({message, wparam, lparam});
    } else {
        instanceOf(record)->forwarded.push_back({message, wparam, lparam});
    }
    return session->defaultResult;
}

// The fixed -1 is deliberate test data: OpPrepare still expects the default result, so a filter
// that let this link's status through would fail there.
int32_t announceProc(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    // Called whatever the user data; the record tells which instance.
    Instance* instance = static_cast<Instance*>(user);
    if (instance != nullptr) instance->announced.push_back({message, wparam, lparam});
    return -1;
}

// Returns -5 while OpTag expects the default result, which shows that the echo link's status is
// not passed on. Unlike announceProc, it must not be called once setLinks has cleared the user
// pointer.
int32_t echoProc(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    FUZZ_CHECK(user != nullptr, "tagEchoLink called with null user data");
    static_cast<Instance*>(user)->echoed.push_back({message, wparam, lparam});
    return -5;
}

int32_t outputProc(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    FUZZ_CHECK(user != nullptr, "outputLink called with null user data");
    Instance* instance = static_cast<Instance*>(user);
    FUZZ_CHECK(message == MsgData, "outputLink message %u", message);
    const uint64_t count = wparam;
    FUZZ_CHECK(count <= ZelBlockSize, "block of %llu bytes", static_cast<unsigned long long>(count));
    FUZZ_CHECK(lparam == reinterpret_cast<uintptr_t>(instance->priv()->outBuffer), "block outside the output buffer");
    if (instance->capturing) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(lparam));
        instance->captured.insert(instance->captured.end(), bytes, bytes + count);
    }
    const int64_t number = instance->blocks++;
    return number == instance->outputFailAt ? instance->outputFailStatus : 0;
}

// Switches the links by their user pointers while the procedures stay in place: bit 1 is echo, 2
// output, 4 announce. For example, 5 leaves the output link without a user. The record is copied
// out and back whole, so its other bytes keep their values.
void setLinks(Instance& instance, uint8_t bits) {
    ZelFilterRecord fields;
    std::memcpy(&fields, instance.record, sizeof fields);
    fields.tagEchoUser = (bits & 1) ? &instance : nullptr;
    fields.outputUser = (bits & 2) ? &instance : nullptr;
    fields.announceUser = (bits & 4) ? &instance : nullptr;
    std::memcpy(instance.record, &fields, sizeof fields);
}

// Updates the harness copy and the record together. The expected errors are composed from the
// copy, so changing one alone would make correct statuses fail.
void setFilterId(Instance& instance, uint16_t id) {
    instance.filterId = id;
    std::memcpy(static_cast<uint8_t*>(instance.record) + ZelRecordFilterId, &id, sizeof id);
}

// The order matters: the pattern goes down first, then the private area is zeroed and the record
// filled in, and record must be set before setFilterId and setLinks write through it.
void makeInstance(Instance& instance, uint16_t id) {
    instance.memory.assign(PrivateAt + ZelPrivateSize + GuardBytes, HostPattern);
    // Zeroes leave outBuffer and decoder null, which the checks treat as a closed instance.
    std::fill(instance.memory.begin() + PrivateAt, instance.memory.begin() + PrivateAt + ZelPrivateSize, 0);
    ZelFilterRecord fields;
    // Starts from the pattern bytes, so that fields not assigned below still hold the pattern when
    // the record is written back.
    std::memcpy(&fields, instance.memory.data(), sizeof fields);
    fields.announceProc = announceProc;
    fields.privateOffset = int32_t(PrivateAt);
    fields.tagEchoProc = echoProc;
    fields.outputProc = outputProc;
    Instance* self = &instance;
    std::memcpy(&fields.reserved08, &self, sizeof self);
    std::memcpy(instance.memory.data(), &fields, sizeof fields);
    instance.record = instance.memory.data();
    setFilterId(instance, id);
    setLinks(instance, 7);
}

// Checks the patterned parts of the record, then the gap before the private area, then the guard
// after it. The ranges are half open, and the bytes they skip include the fields makeInstance
// fills. A new field written by the harness or the filter must be left out of them too.
bool hostBytesIntact(const Instance& instance) {
    const std::vector<uint8_t>& m = instance.memory;
    const size_t ranges[][2] = {{0x18, 0x20}, {0x24, 0x58}, {0x5A, 0x60}, {0x68, 0x70},
                                {0x78, 0x80}, {0x88, 0x90}, {0x98, 0xA0}};
    for (const auto& r : ranges) {
        for (size_t i = r[0]; i < r[1]; ++i) {
            if (m[i] != HostPattern) return false;
        }
    }
    for (size_t i = ZelRecordMinSize; i < PrivateAt; ++i) {
        if (m[i] != HostPattern) return false;
    }
    for (size_t i = PrivateAt + ZelPrivateSize; i < m.size(); ++i) {
        if (m[i] != HostPattern) return false;
    }
    return true;
}

int32_t composed(int32_t error, uint16_t filterId) {
    // The low 16 bits of the error go in the upper half and the filter id in the lower. Error -3
    // with id 7 gives 0xFFFD0007, a negative status. The shift is done unsigned, since the sign
    // bits are masked off first.
    return int32_t(((uint32_t(error) & 0xFFFFu) << 16) | filterId);
}

// What the filter returns for a downstream status s that stops the driver.
int32_t downstream(int32_t s, uint16_t filterId) {
    // Tested before the range below, which would also match -1 and compose it as itself.
    if (s == -1) return composed(ErrBitsPerSample, filterId);
    // The range is what fits in 16 signed bits. -40000 has low bits 0x63C0, so composing it would
    // give a positive number; it is returned unchanged instead.
    if (s >= -32768 && s <= -1) return composed(s, filterId);
    return s;
}

// One byte picks the width and the next bytes give the value, so both small values and ones beyond
// 32 bits occur. At the end of the input both read as 0.
uint64_t readValue(FuzzInput& in) {
    switch (in.byte() % ValueSelCount) {
        case ValueByte: return in.byte();
        case Value16: return in.u16();
        case Value32: return in.u32();
        default: return in.u64();
    }
}

// Codes with handling of their own. OpOther steps over them, because it expects its message to be
// forwarded unchanged.
bool handledCode(uint32_t code) {
    return code == MsgGetModule || code == MsgTag || code == MsgQueryPrivateSize || code == MsgPrepare ||
           code == MsgClose || code == MsgOpen || code == MsgData;
}

// A result of 0 means no failure, and OpOutputFail then disarms the block number.
int32_t outputFailStatus(uint8_t sel) {
    switch (sel % OutputFailSelCount) {
        case FailMinusOne: return -1;
        case FailDecode: return ErrDecode;
        case FailSmall: return -3;
        case FailComposed: return composed(ErrDecode, 99);  // upper half not all ones: passes unchanged
        case FailBelowComposable: return -40000;             // would compose into a non-negative value
        default: return 0;
    }
}

// Mixes zero, positive and negative results, so a filter that treats the default procedure's
// answer as an error, or replaces it, shows up in the checks.
int32_t defaultResultFor(uint8_t sel) {
    static const int32_t results[] = {0, 1, 77, -3, int32_t(0x80000001u), 96, 0x7FFFFFFF};
    return results[sel % (sizeof results / sizeof results[0])];
}

bool carryClear(const FilterPrivate* priv) {
    const PredictorCarry none{};
    return std::memcmp(&priv->carry, &none, sizeof none) == 0;
}

// Whether the instance holds a stream that has taken bytes and not ended,
// or one that failed.
bool unfinished(const FilterPrivate* priv) {
    return priv->streamFailed != 0 ||
           (priv->decoder != nullptr && priv->streamEnded == 0 && decoderMidStream(priv->decoder));
}

// The strips OpStrip sends: decoded lengths that are whole pixels of every
// layout (multiples of 24 bytes), data with runs and repeats, zlib streams of
// several levels (0: stored blocks).
struct KnownStrip {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> stream;
};

const std::vector<KnownStrip>& knownStrips() {
    static const std::vector<KnownStrip> strips = [] {
        std::vector<KnownStrip> made;
        const size_t lengths[] = {24, 7200, 9600, 36000, 24 * 2730};
        const int levels[] = {6, 1, 9, 0, 4};
        SmallRng rng(0x5EED);
        for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
            KnownStrip k;
            k.raw.resize(lengths[i]);
            for (size_t at = 0; at < k.raw.size();) {
                const size_t run = std::min<size_t>(1 + rng.next() % 40, k.raw.size() - at);
                const uint8_t kind = uint8_t(rng.next() % 3);
                for (size_t j = 0; j < run; ++j, ++at) {
                    k.raw[at] = kind == 0   ? uint8_t(rng.next())
                                : kind == 1 ? uint8_t(at * 3)
                                            : (at >= 97 ? k.raw[at - 97] : uint8_t(j));
                }
            }
            uLongf size = compressBound(uLong(k.raw.size()));
            k.stream.resize(size);
            compress2(k.stream.data(), &size, k.raw.data(), uLong(k.raw.size()), levels[i]);
            k.stream.resize(size);
            made.push_back(std::move(k));
        }
        return made;
    }();
    return strips;
}

// What the filter delivers for `raw` sent as one stream that begins a row,
// with the instance's tags: restored when Predictor is 2, then reduced.
// False when the tags make the stream fail (a predictor error).
bool expectedOutput(const FilterPrivate& p, const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
    out = raw;
    const int64_t S = p.samplesPerPixel;
    if (p.predictor == 2) {
        if (p.bitsPerSample != 8 && p.bitsPerSample != 16) return false;
        if (S != 1 && S != 3 && S != 4) return false;
        const int64_t B = p.bitsPerSample / 8;
        if (p.imageWidth <= 0 || int64_t(p.imageWidth) * B * S > INT32_MAX) return false;
        const uint64_t rowSamples = uint64_t(p.imageWidth) * uint64_t(S);
        for (uint64_t k = 0; k < out.size() / uint64_t(B); ++k) {
            if (k % rowSamples < uint64_t(S)) continue;
            if (B == 1) {
                out[k] = uint8_t(out[k] + out[k - uint64_t(S)]);
            } else {
                const size_t at = size_t(2 * k), from = size_t(2 * (k - uint64_t(S)));
                const uint16_t v = uint16_t((out[at] | out[at + 1] << 8) + (out[from] | out[from + 1] << 8));
                out[at] = uint8_t(v), out[at + 1] = uint8_t(v >> 8);
            }
        }
    }
    if (p.bitsPerSample == 16) {
        for (size_t i = 0; i < out.size() / 2; ++i) out[i] = out[2 * i + 1];
        out.resize(out.size() / 2);
    }
    if (S == 4) {
        for (size_t i = 0; i < out.size() / 4; ++i) {
            for (size_t j = 0; j < 3; ++j) out[3 * i + j] = out[4 * i + j];
        }
        out.resize(out.size() / 4 * 3);
    }
    return true;
}

// A data message of `count` bytes at `bytes` on the instance, with the
// checks; returns the status.
int32_t sendData(Instance& self, uint32_t message, uint64_t wparam, const uint8_t* bytes) {
    FilterPrivate* priv = self.priv();
    const uint32_t count = uint32_t(wparam & 0xFFFFu);
    const bool ended = priv->streamEnded != 0;
    const bool open = priv->decoder != nullptr;
    const bool failed = priv->streamFailed != 0;
    const bool trailerOpen = ended && priv->trailerCount < 4;
    const bool midStream = open && !ended && decoderMidStream(priv->decoder);
    const int32_t predictor = priv->predictor;
    const int64_t failAt = self.outputFailAt;
    const int64_t blocksBefore = self.blocks;
    const uint64_t lparam = reinterpret_cast<uintptr_t>(bytes);
    const size_t forwardedBefore = self.forwarded.size();

    const int32_t r = ZelMain(self.record, message, wparam, lparam);
    self.atBoundary = count == 0 && !failed;

    const int32_t D = session->defaultResult;
    const uint16_t id = self.filterId;
    if (count == 0) {
        if (failed) {
            FUZZ_CHECK(r == composed(ErrDecode, id) && priv->streamFailed != 0, "zero count after a failure: %d", r);
        } else if (midStream) {
            // A cut stream: what it decoded goes out, then it is reported
            // and forgotten. The answer is the output link's or the
            // predictor's when one of those blocks failed.
            const bool blockFailed = failAt >= blocksBefore && failAt < self.blocks;
            FUZZ_CHECK(r == composed(ErrDecode, id) || (blockFailed && r == downstream(self.outputFailStatus, id)) ||
                           (predictor == 2 && (r == composed(ErrSamplesPerPixel, id) || r == composed(ErrBitsPerSample, id))),
                       "zero count on a cut stream: %d", r);
            FUZZ_CHECK(priv->decoder == nullptr ||
                           (priv->streamEnded == 0 && priv->streamFailed == 0 && !decoderMidStream(priv->decoder) &&
                            priv->outEnd == priv->outBuffer && priv->decoder->outNext == priv->outBuffer &&
                            priv->trailerCount == 0),
                       "a cut stream left state behind");
            FUZZ_CHECK(carryClear(priv), "a cut stream left a predictor carry");
        } else {
            FUZZ_CHECK(r == D && priv->streamEnded == 0, "zero-count data: %d", r);
        }
    } else if (!open || failed) {
        // Closed, or a failed stream: refused until MsgOpen.
        FUZZ_CHECK(r == composed(ErrDecode, id), "data on a %s instance: %d", open ? "failed" : "closed", r);
    } else if (ended) {
        // After the end: up to four bytes complete the Adler-32 trailer, which
        // fails its stream when it does not match, or are ignored once it is
        // whole; more is refused.
        int32_t expected = D;
        if (count > 4) {
            expected = composed(ErrDecode, id);
        } else if (trailerOpen && priv->trailerCount == 4 && priv->trailer != priv->checksum) {
            expected = composed(ErrDecode, id);
        }
        FUZZ_CHECK(r == expected, "data after the stream end: %d, expected %d", r, expected);
        FUZZ_CHECK(priv->streamEnded != 0, "data after the stream end started another");
        if (trailerOpen && priv->trailerCount == 4 && priv->trailer != priv->checksum) {
            FUZZ_CHECK(carryClear(priv), "a stream with a wrong trailer left a predictor carry");
        }
    } else {
        const bool downstreamFailed = failAt >= blocksBefore && failAt < self.blocks;
        const bool ok = r == D || r == composed(ErrDecode, id) ||
                        (predictor == 2 && (r == composed(ErrSamplesPerPixel, id) || r == composed(ErrBitsPerSample, id))) ||
                        (downstreamFailed && r == downstream(self.outputFailStatus, id));
        FUZZ_CHECK(ok, "data: %d (default %d, filterId %u)", r, D, unsigned(id));
        if (priv->streamFailed != 0) {
            FUZZ_CHECK(r < 0 && carryClear(priv), "a failed stream: %d, or it left a predictor carry", r);
        }
    }
    const bool forwarded = self.forwarded.size() > forwardedBefore;
    if (forwarded) {
        FUZZ_CHECK(self.forwarded.size() == forwardedBefore + 1 &&
                       self.forwarded.back() == (Call{MsgData, wparam, lparam}),
                   "data forwarded changed");
        FUZZ_CHECK(r == D, "forwarded data returned %d", r);
    }
    return r;
}

// Chunk sizes of a known strip.
size_t stripChunk(uint8_t chunks, SmallRng& rng) {
    switch (chunks) {
        case Chunks1: return 1;
        case Chunks7: return 7;
        case Chunks64: return 64;
        case Chunks1000: return 1000;
        case ChunksWhole: return 65535;
        default: return 1 + rng.next() % (rng.next() % 2 ? 300 : 65535);
    }
}

// A known strip, whole or cut, then a zero-count message. Sent whole to an
// instance at the start of a stream and of a row, it must decode exactly,
// unless an allocation or the output link fails on the way.
void sendStrip(Instance& self, FuzzInput& in, SmallRng& rng, uint32_t high, uint64_t highW) {
    const std::vector<KnownStrip>& strips = knownStrips();
    const KnownStrip& strip = strips[in.byte() % strips.size()];
    const uint8_t chunks = uint8_t(in.byte() % StripChunksCount);
    const uint8_t cut = in.byte();
    const size_t whole = strip.stream.size();
    // A cut keeps 1 ... whole - 5 bytes: the stream's last code ends in the
    // byte before its trailer, so it does not end.
    const size_t length = (cut & 0x80) ? 1 + (cut & 0x7F) * (whole - 6) / 127 : whole;
    FilterPrivate* priv = self.priv();
    const bool clean = priv->decoder != nullptr && priv->streamFailed == 0 && self.atBoundary && carryClear(priv);
    std::vector<uint8_t> expected;
    const bool known = clean && length == whole && recordOutputLink(self.record).user != nullptr &&
                       expectedOutput(*priv, strip.raw, expected);
    const int64_t blocksBefore = self.blocks;
    const int64_t allocationsBefore = HostTestAllocCount();
    const int32_t D = session->defaultResult;
    self.capturing = true;
    self.captured.clear();
    bool allForwarded = true;
    for (size_t at = 0; at < length;) {
        const size_t k = std::min(stripChunk(chunks, rng), length - at);
        // A block of its own, so that a read past the chunk is caught.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[k]);
        std::memcpy(bytes.get(), strip.stream.data() + at, k);
        allForwarded = sendData(self, high | MsgData, highW | k, bytes.get()) == D && allForwarded;
        at += k;
    }
    const int32_t zero = sendData(self, high | MsgData, highW, nullptr);
    self.capturing = false;
    const int64_t failAt = session->failAtCount;
    const bool allocationFailed = failAt > allocationsBefore && failAt <= HostTestAllocCount();
    if (allocationFailed) session->failAtCount = -1;
    const bool outputFailed = self.outputFailAt >= blocksBefore && self.outputFailAt < self.blocks;
    if (clean && length < whole && !allocationFailed && !outputFailed) {
        FUZZ_CHECK(zero == composed(ErrDecode, self.filterId) ||
                       (priv->predictor == 2 && (zero == composed(ErrSamplesPerPixel, self.filterId) ||
                                                 zero == composed(ErrBitsPerSample, self.filterId))),
                   "a strip cut at %zu of %zu: the zero count %d", length, whole, zero);
        // What it delivered is the start of the strip: whole pixels exact
        // (of a pixel the cut splits, 4 -> 3 keeps what it can).
        std::vector<uint8_t> full;
        if (recordOutputLink(self.record).user != nullptr && expectedOutput(*priv, strip.raw, full)) {
            const size_t exact = priv->samplesPerPixel == 4 ? self.captured.size() / 3 * 3 : self.captured.size();
            FUZZ_CHECK(exact <= full.size() && std::equal(self.captured.begin(), self.captured.begin() + long(exact),
                                                          full.begin()),
                       "a strip cut at %zu of %zu delivered bytes that are not its own", length, whole);
        }
    }
    if (known && !allocationFailed && !outputFailed) {
        FUZZ_CHECK(allForwarded && zero == D, "a whole strip was refused (zero count %d)", zero);
        FUZZ_CHECK(self.captured == expected, "a whole strip delivered %zu bytes, not its %zu", self.captured.size(),
                   expected.size());
    }
    self.captured.clear();
}

void runOp(FuzzInput& in, SmallRng& rng) {
    const uint8_t head = in.byte();
    const uint8_t op = uint8_t((head & OpMask) % OpCount);
    Instance& self = session->instances[(head & SecondInstanceBit) ? 1 : 0];
    Instance& other = session->instances[(head & SecondInstanceBit) ? 0 : 1];
    const uint32_t high = (head & HighMessageBit) ? uint32_t(rng.next()) & 0xFFFF0000u : 0u;
    const uint64_t highW = (head & HighWparamBit) ? rng.next() & ~uint64_t(0xFFFF) : 0u;
    const std::vector<uint8_t> otherBefore = other.memory;
    const int32_t D = session->defaultResult;
    const uint16_t id = self.filterId;
    FilterPrivate* priv = self.priv();
    const size_t forwardedBefore = self.forwarded.size();
    auto forwardedOnce = [&](const Call& c) {
        return self.forwarded.size() == forwardedBefore + 1 && self.forwarded.back() == c;
    };

    switch (op) {
        case OpTag: {
            const uint8_t sel = in.byte() % TagSelCount;
            static const uint16_t numbers[] = {ZelTagImageWidth, ZelTagBitsPerSample, ZelTagCompression,
                                               ZelTagSamplesPerPixel, ZelTagPredictor};
            const uint16_t tag = sel == TagAny ? in.u16() : numbers[sel];
            const uint64_t value = readValue(in);
            const uint64_t wparam = highW | tag;
            FilterPrivate before;
            std::memcpy(&before, priv, sizeof before);
            const size_t echoedBefore = self.echoed.size();
            const bool echoSet = recordTagEchoLink(self.record).user != nullptr;
            const int32_t r = ZelMain(self.record, high | MsgTag, wparam, value);
            FUZZ_CHECK(r == D, "tag %u: %d", unsigned(tag), r);
            uint32_t code = MsgTag;
            uint64_t passed = value;
            if (tag == ZelTagBitsPerSample && value == 16) passed = 8;
            if (tag == ZelTagSamplesPerPixel && value == 4) passed = 3;
            if (tag == ZelTagCompression) {
                code = MsgTag | MsgRewrittenFlag;
                passed = 1;
                FUZZ_CHECK(self.echoed.size() == echoedBefore + (echoSet ? 1 : 0), "echo calls");
                if (echoSet) FUZZ_CHECK(self.echoed.back() == (Call{MsgTag, wparam, value}), "echo call");
            } else {
                FUZZ_CHECK(self.echoed.size() == echoedBefore, "echo for tag %u", unsigned(tag));
            }
            FUZZ_CHECK(forwardedOnce({code, wparam, passed}), "tag %u forwarded wrongly", unsigned(tag));
            const int32_t stored = int32_t(uint32_t(value));
            FilterPrivate expected;
            std::memcpy(&expected, &before, sizeof expected);
            if (tag == ZelTagImageWidth) expected.imageWidth = stored;
            if (tag == ZelTagBitsPerSample) expected.bitsPerSample = stored;
            if (tag == ZelTagSamplesPerPixel) expected.samplesPerPixel = stored;
            if (tag == ZelTagPredictor) {
                expected.predictor = stored;
                std::memset(&expected.carry, 0, sizeof expected.carry);
            }
            FUZZ_CHECK(std::memcmp(&expected, priv, sizeof expected) == 0, "tag %u: private area", unsigned(tag));
            break;
        }
        case OpOpen: {
            const bool wasUnfinished = unfinished(priv);
            const PredictorCarry carryBefore = priv->carry;
            const int32_t r = ZelMain(self.record, high | MsgOpen, highW, 0);
            // Opened again before its end, a stream leaves no carry; after
            // its end, the carry stays (the next stream continues the row).
            if (wasUnfinished) {
                FUZZ_CHECK(carryClear(priv), "MsgOpen on an unfinished stream kept its predictor carry");
            } else {
                FUZZ_CHECK(std::memcmp(&carryBefore, &priv->carry, sizeof carryBefore) == 0,
                           "MsgOpen after a finished stream changed the predictor carry");
            }
            if (r == composed(ErrNoMemory, id) && session->failArmed) {
                FUZZ_CHECK(priv->outBuffer == nullptr && priv->decoder == nullptr, "failed open left blocks");
                FUZZ_CHECK(self.forwarded.size() == forwardedBefore, "failed open forwarded");
            } else {
                self.atBoundary = true;
                FUZZ_CHECK(r == D, "open: %d", r);
                FUZZ_CHECK(priv->outBuffer != nullptr && priv->decoder != nullptr && priv->streamEnded == 0 &&
                               priv->streamFailed == 0,
                           "open instance");
                FUZZ_CHECK(forwardedOnce({MsgOpen, highW, 0}), "open forwarded wrongly");
            }
            break;
        }
        case OpClose: {
            const bool wasUnfinished = unfinished(priv);
            const PredictorCarry carryBefore = priv->carry;
            const int32_t r = ZelMain(self.record, high | MsgClose, highW, 0);
            if (wasUnfinished) {
                FUZZ_CHECK(carryClear(priv), "MsgClose on an unfinished stream kept its predictor carry");
            } else {
                FUZZ_CHECK(std::memcmp(&carryBefore, &priv->carry, sizeof carryBefore) == 0,
                           "MsgClose after a finished stream changed the predictor carry");
            }
            FUZZ_CHECK(r == D && priv->outBuffer == nullptr && priv->decoder == nullptr, "close: %d", r);
            FUZZ_CHECK(forwardedOnce({MsgClose, highW, 0}), "close forwarded wrongly");
            break;
        }
        case OpData: {
            size_t count = in.u16();
            const uint8_t* p = in.take(count, &count);
            if (count == 0) break;
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[count]);
            std::memcpy(bytes.get(), p, count);
            sendData(self, high | MsgData, highW | count, bytes.get());
            break;
        }
        case OpGarbage:
        case OpRepeat: {
            uint32_t count = in.u16();
            if (count == 0) count = 65535;
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[count]);
            if (op == OpGarbage) {
                SmallRng garbage(in.u32());
                for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t(garbage.next());
            } else {
                std::memset(bytes.get(), in.byte(), count);
            }
            sendData(self, high | MsgData, highW | count, bytes.get());
            break;
        }
        case OpZero:
            sendData(self, high | MsgData, highW, nullptr);
            break;
        case OpPrepare: {
            const size_t announcedBefore = self.announced.size();
            const bool userSet = recordAnnounceLink(self.record).user != nullptr;
            const int32_t r = ZelMain(self.record, high | MsgPrepare, highW, 0);
            FUZZ_CHECK(r == D, "prepare: %d", r);
            if (userSet) {
                FUZZ_CHECK(self.announced.size() == announcedBefore + 2 &&
                               self.announced[announcedBefore] == (Call{MsgDeclareTag, 1, 262403}) &&
                               self.announced[announcedBefore + 1] == (Call{MsgTag, ZelTagCompression, 1}),
                           "prepare announcements");
            }
            FUZZ_CHECK(forwardedOnce({MsgPrepare, highW, 0}), "prepare forwarded wrongly");
            break;
        }
        case OpGetModule: {
            void* slot = nullptr;
            const int32_t r = ZelMain(self.record, high | MsgGetModule, highW, reinterpret_cast<uintptr_t>(&slot));
            FUZZ_CHECK(r == 0 && slot != nullptr, "module: %d", r);
            if (session->moduleHandle == nullptr) session->moduleHandle = slot;
            FUZZ_CHECK(slot == session->moduleHandle, "another module handle");
            FUZZ_CHECK(self.forwarded.size() == forwardedBefore, "module query forwarded");
            break;
        }
        case OpQuerySize: {
            const int32_t r = ZelMain(self.record, high | MsgQueryPrivateSize, highW, 0);
            FUZZ_CHECK(r == ZelPrivateSize && self.forwarded.size() == forwardedBefore, "private size: %d", r);
            break;
        }
        case OpOther: {
            uint32_t code = in.u16();
            while (handledCode(code)) code = (code + 1) & 0xFFFFu;
            const uint64_t wparam = in.u64();
            const uint64_t lparam = in.u64();
            const int32_t r = ZelMain(self.record, high | code, wparam, lparam);
            FUZZ_CHECK(r == D && forwardedOnce({code, wparam, lparam}), "message %u: %d", code, r);
            break;
        }
        case OpFailAlloc: {
            const uint8_t n = in.byte() % 24;
            HostTestFailAllocation(n);
            session->failArmed = session->failArmed || n != 0;
            session->failAtCount = n != 0 ? HostTestAllocCount() + n : -1;
            break;
        }
        case OpOutputFail: {
            const uint8_t k = in.byte() % 8;
            self.outputFailStatus = outputFailStatus(in.byte());
            self.outputFailAt = self.outputFailStatus != 0 ? self.blocks + k : -1;
            break;
        }
        case OpLinks:
            setLinks(self, in.byte());
            break;
        case OpFilterId:
            setFilterId(self, in.u16());
            break;
        case OpDefaultResult:
            session->defaultResult = defaultResultFor(in.byte());
            break;
        case OpNullRecord: {
            const uint8_t sel = in.byte() % NullSelCount;
            const size_t nullBefore = session->nullForwarded.size();
            int32_t r = 0;
            switch (sel) {
                case NullQuery:
                    FUZZ_CHECK(ZelMain(nullptr, MsgQueryPrivateSize, 0, 0) == ZelPrivateSize, "null record size");
                    break;
                case NullTag: {
                    const uint16_t tag = in.u16();
                    r = ZelMain(nullptr, MsgTag, tag, readValue(in));
                    FUZZ_CHECK(r == D, "null record tag: %d", r);
                    break;
                }
                case NullPrepare:
                case NullClose:
                case NullOther:
                    r = ZelMain(nullptr, sel == NullPrepare ? uint32_t(MsgPrepare) : sel == NullClose ? uint32_t(MsgClose) : 0x7777u,
                                0, 0);
                    FUZZ_CHECK(r == D && session->nullForwarded.size() == nullBefore + 1, "null record: %d", r);
                    break;
                case NullOpen:
                    r = ZelMain(nullptr, MsgOpen, 0, 0);
                    FUZZ_CHECK(r == composed(ErrNoMemory, 0), "null record open: %d", r);
                    break;
                default: {
                    uint8_t byte = 0x78;
                    r = ZelMain(nullptr, MsgData, sel == NullZero ? 0 : 1, reinterpret_cast<uintptr_t>(&byte));
                    FUZZ_CHECK(r == composed(ErrDecode, 0), "null record data: %d", r);
                    break;
                }
            }
            break;
        }
        case OpStrip:
            sendStrip(self, in, rng, high, highW);
            break;
        default:
            break;
    }
    FUZZ_CHECK(hostBytesIntact(self), "the host's bytes of instance %d changed", &self == &session->instances[0] ? 0 : 1);
    FUZZ_CHECK(other.memory == otherBefore, "a message to one instance changed the other");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Taken before the first message, so the final comparison is relative and blocks that already
    // exist do not matter.
    const int64_t live = HostTestLiveBlocks();
    Session s;
    session = &s;
    // Installed after session is set, because the hook dereferences it.
    HostTestSetMessageHook(defaultHook, nullptr);
    // The two ids differ, so an error composed with the other instance's id fails until the input
    // changes them.
    makeInstance(s.instances[0], 7);
    makeInstance(s.instances[1], 18);
    FuzzInput in(data, size);
    // Seeded from the input length alone, so replaying an input gives the same messages.
    SmallRng rng(size * 0x9E3779B97F4A7C15ull + 1);
    int ops = 0;
    // The cap bounds the time one input can take. An operation that starts near the end of the
    // input reads its missing fields as 0.
    for (; !in.empty() && ops < 4096; ++ops) runOp(in, rng);
    // ZEL_FUZZ_TRACE=1: a line per input, to see what a corpus reaches.
    static const bool trace = std::getenv("ZEL_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "%d messages; blocks %lld and %lld; forwarded %zu and %zu\n", ops,
                     static_cast<long long>(s.instances[0].blocks), static_cast<long long>(s.instances[1].blocks),
                     s.instances[0].forwarded.size(), s.instances[1].forwarded.size());
    }

    // Disarms a failure still pending, so the closes below run with normal allocation.
    HostTestFailAllocation(0);
    for (Instance& instance : s.instances) {
        const int32_t r = ZelMain(instance.record, MsgClose, 0, 0);
        FUZZ_CHECK(r == s.defaultResult, "final close: %d", r);
        FUZZ_CHECK(hostBytesIntact(instance), "the host's bytes changed");
    }
    // Measured after both closes, so blocks lost by a repeated or failed open show up here.
    FUZZ_CHECK(HostTestLiveBlocks() == live, "%lld blocks left allocated after close",
               static_cast<long long>(HostTestLiveBlocks() - live));
    // The hook is removed before session is cleared, so it cannot run with a null session.
    HostTestSetMessageHook(nullptr, nullptr);
    session = nullptr;
    return 0;
}
