// A test host for the filter library: it loads libzelflate (zelflate.dll on
// Windows) as the platform's hosts do (library_loader.h), lays out instance
// records at the public offsets (the private area placed behind the record,
// where the host chooses), supplies the three links, and drives the filter
// only through ZelMain. Messages that reach the stand-in's default procedure
// are recorded per instance through the services library's message hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "test_support.h"
#include "zelflate/zelflate.h"

struct FilterPrivate;

namespace zelhost {

using zeltest::Bytes;
using ZelMainProc = int32_t (*)(void*, uint32_t, uint64_t, uint64_t);

// The loaded library (loaded once per process) and its entry point.
void* filterLibrary();
ZelMainProc filterEntry();

// One call on a link, or one message reaching the default procedure.
struct Call {
    uint32_t message;
    uint64_t wparam;
    uint64_t lparam;
};
bool operator==(const Call& a, const Call& b);

// Where the host puts the private area: behind the record and a few bytes
// of its own, so that privateOffset is not simply the record size.
inline constexpr int32_t PrivateOffset = ZelRecordMinSize + 32;

struct Instance {
    std::vector<uint8_t> memory;  // record, host bytes, private area, guard bytes
    ZelFilterRecord* record = nullptr;
    std::vector<Call> announced;
    std::vector<Call> echoed;
    std::vector<Call> forwarded;  // what HostDefaultProc received for this record
    std::vector<Bytes> blocks;    // MsgData blocks received on outputLink
    std::vector<uint64_t> blockAddresses;
    int32_t defaultResult = 0;    // what the default procedure answers
    int32_t announceResult = 0;
    int32_t echoResult = 0;
    // outputLink answers outputFailStatus for the block numbered outputFailAt
    // (0-based, counting every block this instance received), 0 otherwise.
    int64_t outputFailAt = -1;
    int32_t outputFailStatus = 0;
    // Called by each link after it has recorded the call, for a host that
    // calls the filter again from inside a link (announce, tag echo, output).
    std::function<void(Instance&)> onAnnounce, onEcho, onOutput;
};

struct InstanceOptions {
    uint16_t filterId = 7;
    bool echoLink = true;      // tagEchoLink user data non-null
    bool outputLink = true;    // outputLink user data non-null
    bool announceUser = true;  // announceLink user data non-null (the link is called anyway)
};

// A record laid out for the filter: the host's bytes hold a pattern, the
// private area (size from MsgQueryPrivateSize) is zero-filled, the links
// point at recording procedures. Installs the default-procedure hook.
std::unique_ptr<Instance> makeInstance(const InstanceOptions& options = {});

// True when every byte of the record that is not the filter's (the host's
// reserved fields and the bytes around the private area) is as laid out.
bool hostBytesIntact(const Instance& instance);

// The private area, for checks of what the filter recorded.
FilterPrivate* privateArea(Instance& instance);

// Calls that go through ZelMain.
int32_t send(Instance& instance, uint32_t message, uint64_t wparam = 0, uint64_t lparam = 0);
int32_t sendTag(Instance& instance, uint32_t tag, uint64_t value);
int32_t sendData(Instance& instance, const uint8_t* data, size_t count);
int32_t open(Instance& instance);
int32_t close(Instance& instance);

// Sends ImageWidth, BitsPerSample, SamplesPerPixel, Predictor and Compression 8.
void sendImageTags(Instance& instance, uint32_t width, uint32_t bits, uint32_t samples, uint32_t predictor);

// Feeds one stream in chunks whose sizes `chunk` gives (1 ... 65535), then a
// zero-count MsgData. Returns the first negative ZelMain result, else 0.
int32_t feedStream(Instance& instance, const Bytes& stream, const std::vector<size_t>& chunks);
int32_t feedStream(Instance& instance, const Bytes& stream, size_t chunk = 65535);

// Random chunk sizes covering a whole stream: a mix of tiny, small and large
// chunks up to 65535 bytes.
std::vector<size_t> randomChunks(size_t total, std::mt19937& rng);

// The concatenation of blocks [first, end).
Bytes joinBlocks(const Instance& instance, size_t first = 0);

// An error as the instance with `filterId` returns it.
int32_t composed(int32_t error, uint16_t filterId);

// The raster reduced as the rewritten tags announce: 16-bit samples (low byte
// first) keep their high byte, and of four samples per pixel the first three
// stay. An incomplete last sample is dropped; an incomplete last pixel keeps
// the samples it has.
Bytes reduceRaster(const Bytes& raster, uint32_t bits, uint32_t samples);

// The size of a full output block after reduction.
size_t fullBlockSize(uint32_t bits, uint32_t samples);

// Messages that reached the default procedure with a null record.
std::vector<Call>& nullRecordForwarded();
// announceLink calls made with null user data.
std::vector<Call>& nullUserAnnounced();

}  // namespace zelhost
