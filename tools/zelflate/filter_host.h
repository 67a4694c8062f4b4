// Loading the filter library and driving one filter instance through its
// message procedure, as a host toolkit does: the instance record with the
// filter's private area, the three callback links, and what the host's
// default procedure sees forwarded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelflate/zelflate.h"

using ZelMainProc = int32_t (*)(void* record, uint32_t message, uint64_t wparam, uint64_t lparam);

// A loaded filter library.
struct FilterHost {
    void* library = nullptr;     // dlopen handle
    ZelMainProc main = nullptr;  // the exported message procedure
    void* module = nullptr;      // the handle answered to MsgGetModule
    int32_t privateSize = 0;     // answer to MsgQueryPrivateSize
    std::string path;
    std::string version;         // resource string 128
    bool trace = false;          // print every message on stderr
};

// A tag value as the default procedure received it from the filter.
struct ForwardedTag {
    uint64_t value = 0;
    bool rewritten = false;  // the message carried MsgRewrittenFlag
};

// A call the filter made on one of the record's links.
struct LinkCall {
    uint32_t message = 0;
    uint64_t wparam = 0;
    uint64_t lparam = 0;
};

// One instance: the record the host owns (ZelFilterRecord followed by the
// private area) and everything the host observed while driving it.
struct FilterInstance {
    FilterHost* host = nullptr;
    uint8_t* memory = nullptr;          // record + private area, 16-byte aligned
    ZelFilterRecord* record = nullptr;
    uint16_t filterId = 0;
    bool opened = false;

    std::map<uint16_t, ForwardedTag> forwarded;  // tags seen by the default procedure
    std::vector<LinkCall> announced;             // calls on announceLink
    std::vector<LinkCall> echoed;                // calls on tagEchoLink
    uint64_t forwardedMessages = 0;

    // Where outputLink's blocks go (null: they are counted and dropped).
    struct ChunkTarget* target = nullptr;
    uint64_t blocks = 0;
};

// Where the decoded bytes of one strip or tile are placed: its rows of
// `chunkRowBytes` go `stride` bytes apart from `base`, each cut to
// `keptRowBytes`, rows past `keptRows` dropped (a tile that reaches over the
// image's right or bottom edge). What the filter delivers beyond `expected`
// bytes is counted in `overflow` and dropped. The samples of a row, of
// `sampleBytes` bytes each, go `sampleStep` bytes apart: side by side, or,
// when the strip or tile is one plane of a planar page, a pixel apart.
struct ChunkTarget {
    uint8_t* base = nullptr;
    uint64_t stride = 0;
    uint64_t sampleBytes = 1;
    uint64_t sampleStep = 1;
    uint64_t chunkRowBytes = 0;
    uint64_t keptRowBytes = 0;
    uint64_t keptRows = 0;
    uint64_t expected = 0;
    uint64_t fullBlock = 8192;  // the size of every block but a stream's last
    uint64_t received = 0;
    uint64_t overflow = 0;
    bool finalBlock = false;    // a block shorter than fullBlock arrived: the stream's end
};

// Places one block of decoded bytes.
void chunkTargetPut(ChunkTarget& target, const uint8_t* bytes, uint64_t count);

// Loads the library at `path`, finds ZelMain, asks for the private size and
// the module handle, and reads the version string. Negative on failure, with
// the reason in `error`.
int32_t filterLoad(FilterHost& host, const std::string& path, std::string& error);
void filterUnload(FilterHost& host);

// The library next to the running program, or in the install tree's library
// directory relative to it, by its soname (libzelflate.so.MAJOR): the filter
// of the major version the program was built with.
std::string filterDefaultPath();

// Lays out a zeroed record with its private area and links. The tags the
// filter forwards to the default procedure are recorded in the instance;
// many instances may run at once, each on one thread.
int32_t instanceCreate(FilterHost& host, FilterInstance& inst, uint16_t filterId, std::string& error);

// Sends MsgClose when the instance is open, and releases the record.
void instanceDestroy(FilterInstance& inst);

// One message to ZelMain; the filter's status is returned unchanged.
int32_t instanceSend(FilterInstance& inst, uint32_t message, uint64_t wparam, uint64_t lparam);
int32_t instanceSendTag(FilterInstance& inst, uint16_t tag, uint64_t value);

// Feeds one zlib stream in MsgData chunks of at most 65535 bytes; `fed` is
// called with each chunk's size after it was accepted. Stops at the first
// negative status and returns it.
template <typename Fed>
int32_t instanceFeedStream(FilterInstance& inst, const uint8_t* data, size_t size, Fed fed) {
    size_t done = 0;
    while (done < size) {
        const size_t chunk = size - done < 65535 ? size - done : 65535;
        const int32_t status = instanceSend(inst, MsgData, chunk, reinterpret_cast<uintptr_t>(data + done));
        if (status < 0) {
            return status;
        }
        done += chunk;
        fed(chunk);
    }
    return 0;
}

// "ErrDecode (-4702): the compressed data is corrupt ..." for a status the
// filter returned; statuses that are not composed with this instance's
// filterId are shown as they are.
std::string describeFilterStatus(int32_t status, uint16_t filterId);

// The name of a message code, for traces ("MsgTag", "MsgData", ...).
std::string messageName(uint32_t message);
