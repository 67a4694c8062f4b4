// The host side of the filter's message protocol. The program plays the
// host toolkit: it loads the library with the dynamic loader, lays out the
// instance record with the private area the filter asks for, supplies the
// three links, and watches what reaches the default procedure of the
// services library (libzeldfltz) through its message hook.

#include "filter_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "host_testing.h"

#ifndef ZEL_TOOL_LIBDIR_FROM_BINDIR
// Relative to the program's directory: filterDefaultPath appends it to a path that already ends in
// a slash, and adds the slash after it.
#define ZEL_TOOL_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

// Shared by the offset of the private area, the scratch record and the instance allocation.
// operator new and operator delete must both be given this same value.
constexpr size_t recordAlignment = 16;

// The private area starts at the first aligned offset after the fields the
// filter reads.
constexpr int32_t privateOffset =
    static_cast<int32_t>((sizeof(ZelFilterRecord) + recordAlignment - 1) / recordAlignment * recordAlignment);

// Only words for the trace: the caller prints the number as well, so a tag that is not listed
// still shows which one it was.
const char* tagName(uint64_t tag) {
    switch (tag) {
        case 256: return "ImageWidth";
        case 257: return "ImageLength";
        case 258: return "BitsPerSample";
        case 259: return "Compression";
        case 262: return "PhotometricInterpretation";
        case 277: return "SamplesPerPixel";
        case 278: return "RowsPerStrip";
        case 284: return "PlanarConfiguration";
        case 317: return "Predictor";
        case 322: return "TileWidth";
        case 323: return "TileLength";
        case 339: return "SampleFormat";
        default: return "tag";
    }
}

// Prints one line in one of three layouts: a tag with its value, a data block with its byte count,
// or the name alone. `result` is added at the end as it stands.
void traceMessage(const char* who, uint32_t message, uint64_t wparam, uint64_t lparam, const char* result) {
    const uint32_t code = message & 0xFFFF;
    const std::string name = messageName(message);
    // Only the low 12 bits are compared, so a MsgTag with a flag in bits 12 to 15 still takes the
    // tag layout; messageName spells the flag out.
    if ((code & 0xFFF) == MsgTag) {
        std::fprintf(stderr, "  %-18s %s %llu %s = %llu%s\n", who, name.c_str(),
                     static_cast<unsigned long long>(wparam & 0xFFFF), tagName(wparam & 0xFFFF),
                     static_cast<unsigned long long>(lparam), result);
    } else if (code == MsgData) {
        std::fprintf(stderr, "  %-18s %s %llu bytes%s\n", who, name.c_str(),
                     static_cast<unsigned long long>(wparam & 0xFFFF), result);
    } else if (code == MsgDeclareTag) {
        std::fprintf(stderr, "  %-18s %s %llu, 0x%llx%s\n", who, name.c_str(), static_cast<unsigned long long>(wparam),
                     static_cast<unsigned long long>(lparam), result);
    } else {
        std::fprintf(stderr, "  %-18s %s%s\n", who, name.c_str(), result);
    }
}

// The default procedure's hook: records the tags the filter forwards, so
// that the host describes its output by what the filter announced.
// The hook is process-wide; the instance is found through the record's
// announce link, whose user data is the instance.
int32_t observeDefault(void*, void* record, uint32_t message, uint64_t wparam, uint64_t lparam) {
    if (record == nullptr) {
        return 0;
    }
    // instanceCreate stores the instance's address here. The zeroed scratch record of filterLoad
    // has null instead, so messages forwarded during loading end at the next check.
    auto* inst = static_cast<FilterInstance*>(static_cast<ZelFilterRecord*>(record)->announceUser);
    // A record counts only when the instance it names also points back to it.
    if (inst == nullptr || record != inst->record) {
        return 0;
    }
    inst->forwardedMessages++;
    // The flag is masked out so that plain and rewritten tags land in the same map; the flag
    // itself is kept in `rewritten`.
    if ((message & 0xFFFF & ~static_cast<uint32_t>(MsgRewrittenFlag)) == MsgTag) {
        // One entry per tag: a tag forwarded twice keeps the later value.
        ForwardedTag& seen = inst->forwarded[static_cast<uint16_t>(wparam & 0xFFFF)];
        seen.value = lparam;
        seen.rewritten = (message & MsgRewrittenFlag) != 0;
    }
    if (inst->host->trace) {
        traceMessage("default procedure", message, wparam, lparam, "");
    }
    return 0;
}

// Keeps the raw arguments in order of arrival. When lparam is an address, only the number is
// stored, not what it points at.
int32_t announceLink(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    auto* inst = static_cast<FilterInstance*>(user);
    inst->announced.push_back({message, wparam, lparam});
    if (inst->host->trace) {
        traceMessage("announceLink", message, wparam, lparam, "");
    }
    return 0;
}

int32_t tagEchoLink(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    auto* inst = static_cast<FilterInstance*>(user);
    inst->echoed.push_back({message, wparam, lparam});
    if (inst->host->trace) {
        traceMessage("tagEchoLink", message, wparam, lparam, "");
    }
    return 0;
}

// Decoded blocks: appended to the instance's sink.
int32_t outputLink(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    auto* inst = static_cast<FilterInstance*>(user);
    if (inst->host->trace) {
        traceMessage("outputLink", message, wparam, lparam, "");
    }
    // Other messages on this link are traced but neither counted as blocks nor read as data.
    if ((message & 0xFFFF) != MsgData) {
        return 0;
    }
    inst->blocks++;
    // The count is the low 16 bits of wparam, so one block has at most 65535 bytes.
    const uint64_t count = wparam & 0xFFFF;
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(lparam));
    // The bytes are copied out before the link returns, so no pointer into the filter's buffer is
    // held afterwards. Without a target the block has still been counted above.
    if (inst->target != nullptr) {
        chunkTargetPut(*inst->target, bytes, count);
    }
    return 0;
}

// dlsym returns an object pointer, and C++ does not guarantee a cast from that to a function
// pointer. Copying the bytes avoids the cast; the assertion stops the build where the sizes
// differ.
template <typename T>
T symbolAs(void* symbol) {
    T value;
    static_assert(sizeof value == sizeof symbol);
    std::memcpy(&value, &symbol, sizeof value);
    return value;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// `received` is the only position carried from call to call, so blocks must come in stream order,
// but they may be split anywhere, even inside a sample. Rows that are not contiguous need a
// chunkRowBytes other than zero, because the position is divided by it.
void chunkTargetPut(ChunkTarget& target, const uint8_t* bytes, uint64_t count) {
    // Judged by the size as delivered, before anything is cut to `expected`.
    if (count < target.fullBlock) {
        target.finalBlock = true;
    }
    // With 10000 bytes expected and 8192 received, a second block of 8192 has room for 1808: those
    // are kept and 6384 are added to `overflow`. The comparison keeps the unsigned subtraction
    // from wrapping.
    const uint64_t room = target.expected > target.received ? target.expected - target.received : 0;
    const uint64_t kept = count < room ? count : room;
    target.overflow += count - kept;
    // True when samples lie side by side, rows have no gap between them and nothing is cut at the
    // right, so offsets in the stream and in the target are equal.
    if (target.sampleStep == target.sampleBytes && target.stride == target.chunkRowBytes &&
        target.keptRowBytes == target.chunkRowBytes) {
        // Rows follow one another in the target: one copy, cut at the kept rows.
        const uint64_t limit = target.keptRows * target.chunkRowBytes;
        if (target.received < limit) {
            // With 10 kept rows of 100 bytes the limit is 1000; at 900 received, a block of 200
            // copies only 100.
            const uint64_t n = kept < limit - target.received ? kept : limit - target.received;
            std::memcpy(target.base + target.received, bytes, n);
        }
        // Advances past the bytes of dropped rows too, since `received` is a position in the strip
        // or tile and not a count of bytes stored.
        target.received += kept;
        return;
    }
    uint64_t done = 0;
    while (done < kept) {
        // A block may begin in the middle of a row: with rows of 300 bytes and 8192 received, it
        // continues at row 27, column 92, and the first run is at most 208 bytes.
        const uint64_t row = target.received / target.chunkRowBytes;
        const uint64_t column = target.received % target.chunkRowBytes;
        const uint64_t run = std::min(kept - done, target.chunkRowBytes - column);
        // Bytes right of the kept width or below the kept rows are not written, but the run is
        // still consumed below.
        if (row < target.keptRows && column < target.keptRowBytes) {
            const uint64_t n = std::min(run, target.keptRowBytes - column);
            uint8_t* rowStart = target.base + row * target.stride;
            if (target.sampleStep == target.sampleBytes) {
                std::memcpy(rowStart + column, bytes + done, n);
            } else {
                // `column` counts bytes within the plane, before spreading. With 2-byte samples 6
                // bytes apart, column 5 is the second byte of sample 2 and goes to offset 2 * 6 +
                // 1 = 13.
                uint64_t sample = column / target.sampleBytes;
                uint64_t part = column % target.sampleBytes;
                for (uint64_t i = 0; i < n; i++) {
                    rowStart[sample * target.sampleStep + part] = bytes[done + i];
                    if (++part == target.sampleBytes) {
                        part = 0;
                        sample++;
                    }
                }
            }
        }
        // A run ends at the row's end at the latest and is at least one byte long, so the loop
        // advances each time and the next pass starts a new row.
        done += run;
        target.received += run;
    }
}

std::string messageName(uint32_t message) {
    const uint32_t code = message & 0xFFFF;
    std::string name;
    switch (code & ~static_cast<uint32_t>(MsgRewrittenFlag)) {
        case MsgGetModule: name = "MsgGetModule"; break;
        case MsgDeclareTag: name = "MsgDeclareTag"; break;
        case MsgTag: name = "MsgTag"; break;
        case MsgQueryPrivateSize: name = "MsgQueryPrivateSize"; break;
        case MsgPrepare: name = "MsgPrepare"; break;
        case MsgClose: name = "MsgClose"; break;
        case MsgOpen: name = "MsgOpen"; break;
        case MsgData: name = "MsgData"; break;
        // An unknown code is shown in decimal without the flag bit; the suffix below is added to
        // MsgTag alone.
        default: name = "message " + std::to_string(code & ~static_cast<uint32_t>(MsgRewrittenFlag)); break;
    }
    if ((code & MsgRewrittenFlag) != 0 && (code & ~static_cast<uint32_t>(MsgRewrittenFlag)) == MsgTag) {
        name += "|MsgRewrittenFlag";
    }
    return name;
}

std::string filterDefaultPath() {
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        // A bare file name: filterLoad puts "./" before it, so it is then looked for in the
        // current directory.
        return ZEL_TOOL_FILTER_FILE;
    }
    std::string dir(buffer, static_cast<size_t>(length));
    // Keeps the slash: "/opt/bin/zelflate" becomes "/opt/bin/".
    dir.resize(dir.find_last_of('/') + 1);
    const std::string beside = dir + ZEL_TOOL_FILTER_FILE;
    const std::string installed = dir + ZEL_TOOL_LIBDIR_FROM_BINDIR "/" ZEL_TOOL_FILTER_FILE;
    // The file beside the program wins whenever it exists. When neither exists, that path is
    // returned as well, and the load error names it.
    if (!fileExists(beside) && fileExists(installed)) {
        return installed;
    }
    return beside;
}

int32_t filterLoad(FilterHost& host, const std::string& path, std::string& error) {
    host.path = path;
    // dlopen searches the library path for a name without a slash; the
    // program means a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves the library's functions here, so a missing one fails the load and not a
    // later decode. RTLD_LOCAL keeps its symbols from being used by libraries loaded afterwards.
    host.library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (host.library == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error = "cannot load the filter " + path + ": " + (why != nullptr ? why : "unknown error") +
                " (give its path with --filter PATH)";
        return -1;
    }
    void* symbol = dlsym(host.library, "ZelMain");
    if (symbol == nullptr) {
        error = path + " is not a zelflate filter: it exports no ZelMain";
        // After a failure `library` is null again, so another filterUnload does nothing.
        filterUnload(host);
        return -1;
    }
    host.main = symbolAs<ZelMainProc>(symbol);
    // Installed before the first message to the filter. The user pointer is null because
    // observeDefault finds the instance through the record.
    HostTestSetMessageHook(observeDefault, nullptr);

    // The two questions a host asks before it builds an instance. They need
    // no private area; a zeroed record is passed all the same.
    alignas(recordAlignment) uint8_t scratch[sizeof(ZelFilterRecord) + 256] = {};
    // The offset is at most 15 bytes past the record's fields, so it falls within the 256 spare
    // bytes of `scratch`.
    int32_t scratchOffset = privateOffset;
    std::memcpy(scratch + ZelRecordPrivateOffset, &scratchOffset, sizeof scratchOffset);
    host.privateSize = host.main(scratch, MsgQueryPrivateSize, 0, 0);
    if (host.trace) {
        std::fprintf(stderr, "ZelMain(MsgQueryPrivateSize) = %d\n", host.privateSize);
    }
    // instanceCreate converts this answer to size_t and adds it to the allocation, where a
    // negative one would become huge. 0 to 1048576 is accepted.
    if (host.privateSize < 0 || host.privateSize > (1 << 20)) {
        error = path + ": the filter answers MsgQueryPrivateSize with " + std::to_string(host.privateSize);
        filterUnload(host);
        return -1;
    }
    void* module = nullptr;
    // The filter answers through the pointer in lparam, so both the status and `module` are
    // checked.
    const int32_t status = host.main(scratch, MsgGetModule, 0, reinterpret_cast<uintptr_t>(&module));
    if (host.trace) {
        std::fprintf(stderr, "ZelMain(MsgGetModule) = %d, module %p\n", status, module);
    }
    if (status < 0 || module == nullptr) {
        error = path + ": the filter answers MsgGetModule with no module handle";
        filterUnload(host);
        return -1;
    }
    host.module = module;
    // For the tests of what the program does short of memory:
    // ZEL_TEST_FAIL_ALLOCATION=N makes the N-th HostAlloc from here on fail
    // (N+ every one from the N-th on), through the stand-in services
    // library's test controls.
    if (const char* fail = std::getenv("ZEL_TEST_FAIL_ALLOCATION"); fail != nullptr && *fail != 0) {
        char* end = nullptr;
        const long long n = std::strtoll(fail, &end, 10);
        // "3" fails the third allocation only, "3+" the third and all later ones; "0" or text
        // without a number sets nothing.
        if (n > 0 && end != nullptr && *end == '+') {
            HostTestFailAllocationsFrom(n);
        } else if (n > 0) {
            HostTestFailAllocation(n);
        }
    }
    char version[256];
    // A missing version string does not fail the load.
    if (HostLoadString(module, ZelStringVersion, version, sizeof version) >= 0) {
        host.version = version;
    } else {
        host.version = "(the filter has no version string)";
    }
    return 0;
}

// Destroy the instances first: instanceDestroy may still send MsgClose through `host.main`, which
// is null after this. Calling it twice is harmless.
void filterUnload(FilterHost& host) {
    if (host.library != nullptr) {
        dlclose(host.library);
        host.library = nullptr;
    }
    host.main = nullptr;
    host.module = nullptr;
}

// The record keeps the address of `inst` for its three links, so the instance must not be moved or
// copied while it is in use. `host` must outlive it as well.
int32_t instanceCreate(FilterHost& host, FilterInstance& inst, uint16_t filterId, std::string& error) {
    // Overwrites the pointers without releasing anything, so an instance that is still in use must
    // go through instanceDestroy first.
    inst = FilterInstance{};
    inst.host = &host;
    inst.filterId = filterId;
    const size_t size = static_cast<size_t>(privateOffset) + static_cast<size_t>(host.privateSize);
    // The nothrow form gives null instead of an exception, so a shortage of memory comes back as
    // an ordinary error.
    inst.memory = static_cast<uint8_t*>(::operator new(size, std::align_val_t(recordAlignment), std::nothrow));
    if (inst.memory == nullptr) {
        error = "out of memory for the filter's instance record";
        return -1;
    }
    std::memset(inst.memory, 0, size);
    inst.record = reinterpret_cast<ZelFilterRecord*>(inst.memory);
    inst.record->announceProc = announceLink;
    inst.record->announceUser = &inst;
    inst.record->privateOffset = privateOffset;
    // The filter's error statuses carry this id in their low 16 bits; describeFilterStatus
    // compares it.
    inst.record->filterId = filterId;
    inst.record->tagEchoProc = tagEchoLink;
    inst.record->tagEchoUser = &inst;
    inst.record->outputProc = outputLink;
    inst.record->outputUser = &inst;
    if (host.trace) {
        std::fprintf(stderr, "instance: record of %d bytes + private area of %d bytes at privateOffset %d, filterId %u\n",
                     privateOffset, host.privateSize, privateOffset, filterId);
    }
    return 0;
}

void instanceDestroy(FilterInstance& inst) {
    // Covers an instance that was never created, whose creation failed, or that is already
    // destroyed.
    if (inst.memory == nullptr) {
        return;
    }
    // MsgClose must go out while the record and its private area still exist. Its status is not
    // used.
    if (inst.opened) {
        instanceSend(inst, MsgClose, 0, 0);
    }
    if (inst.host->trace) {
        std::fprintf(stderr, "instance released: %llu blocks received on outputLink\n",
                     static_cast<unsigned long long>(inst.blocks));
    }
    ::operator delete(inst.memory, std::align_val_t(recordAlignment));
    inst.memory = nullptr;
    inst.record = nullptr;
}

int32_t instanceSend(FilterInstance& inst, uint32_t message, uint64_t wparam, uint64_t lparam) {
    if (inst.host->trace) {
        // Only the lparam of a MsgTag is passed to the trace; for other messages the trace gets 0.
        traceMessage("-> ZelMain", message, wparam, message == MsgTag ? lparam : 0, "");
    }
    const int32_t status = inst.host->main(inst.record, message, wparam, lparam);
    if (inst.host->trace) {
        std::fprintf(stderr, "  %-18s %d\n", "<- status", status);
    }
    // A failed MsgOpen leaves the instance closed, so instanceDestroy sends no MsgClose for it.
    // MsgClose clears the mark whatever its status, so it is not repeated.
    if (message == MsgOpen && status >= 0) {
        inst.opened = true;
    } else if (message == MsgClose) {
        inst.opened = false;
    }
    return status;
}

int32_t instanceSendTag(FilterInstance& inst, uint16_t tag, uint64_t value) {
    return instanceSend(inst, MsgTag, tag, value);
}

std::string describeFilterStatus(int32_t status, uint16_t filterId) {
    if (status >= 0) {
        return "status " + std::to_string(status);
    }
    const auto bits = static_cast<uint32_t>(status);
    // The high half is a signed code: for ErrDecode (-4702) from filter 7 the status is
    // 0xEDA20007, and 0xEDA2 read as 16 signed bits gives -4702 again.
    const auto code = static_cast<int16_t>(bits >> 16);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", bits);
    // Without this instance's id in the low half, the high half cannot be read as one of the codes
    // below, so only the hex is shown.
    if ((bits & 0xFFFF) != filterId) {
        return std::string("status ") + hex;
    }
    std::string meaning;
    switch (code) {
        case ErrDecode: meaning = "ErrDecode: the compressed data is corrupt or not a zlib stream"; break;
        case ErrNoMemory: meaning = "ErrNoMemory: the host's allocator gave no memory"; break;
        case ErrTable: meaning = "ErrTable: a Huffman code table could not be built"; break;
        case ErrSamplesPerPixel: meaning = "ErrSamplesPerPixel: the predictor takes 1, 3 or 4 samples per pixel"; break;
        case ErrBitsPerSample: meaning = "ErrBitsPerSample: the predictor takes 8- or 16-bit samples"; break;
        default: meaning = "error " + std::to_string(code); break;
    }
    return meaning + " (" + std::to_string(code) + ", " + hex + " from filter instance " + std::to_string(filterId) +
           ")";
}
