// The band decoder: worker threads, each with its own filter instance (and,
// for verify, its own libtiff handle), take strips or tiles in band order
// and place their decoded rows into a ring of band buffers; the caller takes
// the bands back in order. A worker may start a strip or tile only when its
// band is within the ring, so at most `slots` bands exist at any time. The
// strips or tiles of a planar page are one plane each: placed a byte apart
// per plane, they interleave into the band's pixels.
//
// When a strip or tile fails, no worker starts one after it, those before it
// are finished, and the caller gets the bands before it and then its error:
// the same error, and the same output up to it, whatever the number of
// threads. A worker that runs short of memory gives its strip or tile back
// and stops, so that the others go on with what it held; the last one left
// tries once more, then reports that memory is short.

#include "band_decode.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <new>
#include <thread>

#include "sparse_chunks.h"
#include "temp_files.h"

struct BandWorker {
    BandDecoder* decoder = nullptr;
    FilterInstance inst;
    TiffFile reference;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> decoded;
    pthread_t thread{};
};

namespace {

// What a worker costs besides its strips or tiles: its thread's stack and
// the filter's working memory (decoder state, window, tables, the output
// block).
constexpr uint64_t workerStackBytes = uint64_t{2} << 20;
constexpr uint64_t filterWorkingBytes = uint64_t{256} << 10;
// Address space kept free for everything else the program holds while a page
// is decoded (the output's buffers, libtiff's and libpng's).
constexpr uint64_t otherBytes = uint64_t{24} << 20;
// A strip or tile goes to the filter as it is read, one MsgData of at most
// this many bytes at a time: a worker holds one piece of it, not all of it.
constexpr uint64_t pieceBytes = 65535;

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The address-space limit, read once (the program does not change it).
bool addressSpaceLimited(uint64_t& limit) {
    static const uint64_t cached = [] {
        struct rlimit rl {};
        return getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ? 0 : uint64_t{rl.rlim_cur};
    }();
    limit = cached;
    return cached != 0;
}

// Bytes of memory the system has free (MemAvailable), read at most every
// quarter of a second (pages of a large stack follow one another quickly).
uint64_t systemAvailable() {
    static std::chrono::steady_clock::time_point readAt;
    static uint64_t available = 0;
    const auto now = std::chrono::steady_clock::now();
    if (available != 0 && now - readAt < std::chrono::milliseconds(250)) {
        return available;
    }
    readAt = now;
    available = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (meminfo >> key >> value >> unit) {
        if (key == "MemAvailable:") {
            available = value * 1024 / 10 * 9;
            break;
        }
    }
    return available;
}

// Bytes of memory the process can still take: what the system has free,
// and under an address-space limit what is left of it; 0 when unknown.
uint64_t memoryAvailable() {
    uint64_t available = systemAvailable();
    uint64_t limit = 0;
    if (addressSpaceLimited(limit)) {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        const uint64_t left = limit > used + otherBytes ? limit - used - otherBytes : 1;
        available = available == 0 ? left : std::min(available, left);
    }
    return available;
}

uint32_t itemBand(const BandDecoder& d, uint32_t item) { return item / (d.layout.chunksPerBand * d.planes); }

// The strips or tiles of band `band` in one plane.
uint32_t bandChunks(const BandDecoder& d, uint32_t band) {
    const uint32_t first = band * d.layout.chunksPerBand;
    return std::min(d.layout.chunksPerBand, d.info.chunksPerPlane - first);
}

// The strip or tile that work item `item` is.
uint32_t itemChunk(const BandDecoder& d, uint32_t item) {
    const uint32_t band = itemBand(d, item);
    const uint32_t first = band * d.layout.chunksPerBand * d.planes;
    const uint32_t across = bandChunks(d, band);
    const uint32_t k = item - first;
    return (k / across) * d.info.chunksPerPlane + band * d.layout.chunksPerBand + k % across;
}

// Where chunk `chunk` goes in its band's buffer.
ChunkTarget targetFor(const BandDecoder& d, uint32_t chunk, uint8_t* slotBase) {
    const PageInfo& info = d.info;
    const DecodedImage& image = d.image;
    const uint32_t band = (chunk % info.chunksPerPlane) / d.layout.chunksPerBand;
    const uint32_t x0 = chunkX(info, chunk);
    const uint32_t y0 = chunkY(info, chunk);
    const uint32_t columns = std::min<uint32_t>(chunkWidth(info), image.width - x0);
    // A plane's samples are the chunk's; the image's pixels hold all planes.
    const uint32_t samples = d.planes > 1 ? 1 : image.samplesPerPixel;
    ChunkTarget t;
    t.stride = image.rowBytes;
    t.sampleBytes = d.planes > 1 ? image.bitsPerSample / 8 : 1;
    t.sampleStep = t.sampleBytes * d.planes;
    t.chunkRowBytes = rowBytes(chunkWidth(info), samples, image.bitsPerSample);
    t.keptRowBytes = rowBytes(columns, samples, image.bitsPerSample);
    t.keptRows = std::min<uint32_t>(chunkRows(info, chunk), image.length - y0);
    t.expected = uint64_t{chunkRows(info, chunk)} * t.chunkRowBytes;
    t.fullBlock = deliveredBlockSize(info);
    const uint64_t rowInBand = uint64_t{y0} - uint64_t{band} * d.layout.rowsPerBand;
    t.base = slotBase + rowInBand * image.rowBytes +
             uint64_t{x0} * image.samplesPerPixel * image.bitsPerSample / 8 + chunkPlane(info, chunk) * t.sampleBytes;
    return t;
}

// Whether zlib decodes the stream to its end with a matching checksum:
// when it does and the filter did not, the filter's failure was not the
// data's (its allocation failed).
bool zlibDecodes(const std::vector<uint8_t>& raw) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    uint8_t out[16384];
    z.next_in = const_cast<uint8_t*>(raw.data());
    z.avail_in = static_cast<uInt>(std::min<size_t>(raw.size(), UINT32_MAX));
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && z.avail_out == 0) {
            status = Z_OK;
        }
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

// A status of this program's own for a strip or tile that could not be
// decoded for want of memory (the data may be intact).
constexpr int32_t statusNoMemory = -2;

std::string shortOfMemory(const PageInfo& info, uint32_t chunk, const std::string& what) {
    return chunkName(info, chunk) + ": out of memory: " + what +
           " (the data is intact; free memory, raise the limit or use fewer --threads)";
}

// The filter's decoding of one strip or tile into its band. Each stream
// ends with a zero-count MsgData, at which the filter reports a stream that
// did not end: the strip's own message, never the next one's. A stream that
// gives more than the strip holds (it ends later, or not at all) is taken as
// libtiff takes it, the strip's bytes and no more, and `note` says so.
int32_t decodeWithFilter(BandWorker& w, uint32_t chunk, uint8_t* slotBase, std::string& note, std::string& error) {
    BandDecoder& d = *w.decoder;
    const PageInfo& info = d.info;
    FilterInstance& inst = w.inst;
    ChunkTarget target = targetFor(d, chunk, slotBase);
    inst.target = &target;
    const uint64_t size = info.chunkBytes[chunk];
    uint64_t fed = 0;
    int32_t status = 0;
    w.raw.resize(std::min(size, pieceBytes));
    while (status >= 0 && fed < size) {
        const uint64_t piece = std::min(size - fed, pieceBytes);
        if (tiffReadRawPiece(*d.file, info, chunk, fed, piece, w.raw.data(), error) < 0) {
            // The stream is left unfinished: the instance starts anew.
            inst.target = nullptr;
            instanceSend(inst, MsgOpen, 0, 0);
            return -1;
        }
        status = instanceFeedStream(inst, w.raw.data(), piece, [&](size_t bytes) { fed += bytes; });
    }
    const int32_t ended = status >= 0 ? instanceSend(inst, MsgData, 0, 0) : 0;
    inst.target = nullptr;
    const std::string kind = chunkKind(info);
    const std::string expected = std::to_string(target.expected);
    if (status < 0) {
        const bool ours = (static_cast<uint32_t>(status) & 0xFFFF) == inst.filterId;
        const auto code = static_cast<int16_t>(static_cast<uint32_t>(status) >> 16);
        // The instance stays in error until it is opened again.
        const int32_t reopened = instanceSend(inst, MsgOpen, 0, 0);
        std::string unread;
        const bool whole = code == ErrDecode && tiffReadRawChunk(*d.file, info, chunk, w.raw, unread) >= 0;
        if (ours && (code == ErrNoMemory || (whole && zlibDecodes(w.raw)) || reopened < 0)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(status));
            error = shortOfMemory(info, chunk,
                                  std::string("the filter could not allocate what it decodes with (it answered ") +
                                      hex +
                                      (code == ErrNoMemory ? ", ErrNoMemory" : ", to a stream zlib decodes whole") +
                                      ")");
            return statusNoMemory;
        }
        if (ours && code == ErrDecode && target.received >= target.expected && target.finalBlock) {
            // Every decoded byte arrived, the final block included, and then
            // the filter refused the stream: its Adler-32 does not match.
            error = chunkName(info, chunk) + ": the " + kind + "'s data is corrupt: its checksum does not match (" +
                    expected + " bytes decoded, then " + describeFilterStatus(status, inst.filterId) + ")";
        } else {
            const uint64_t upTo = fed + std::min<uint64_t>(size - fed, 65535);
            error = chunkName(info, chunk) + ": the filter failed on compressed bytes " + std::to_string(fed + 1) +
                    " to " + std::to_string(upTo) + " of " + std::to_string(size) + ": " +
                    describeFilterStatus(status, inst.filterId);
        }
        return status;
    }
    if (ended < 0) {
        const bool cut = (static_cast<uint32_t>(ended) & 0xFFFF) == inst.filterId &&
                         static_cast<int16_t>(static_cast<uint32_t>(ended) >> 16) == ErrDecode;
        if (!cut) {
            instanceSend(inst, MsgOpen, 0, 0);
            error = chunkName(info, chunk) + ": the filter refused the zero-count MsgData that ends the " + kind +
                    ": " + describeFilterStatus(ended, inst.filterId);
            return ended;
        }
        // The stream has no end: the next stream starts afresh all the same.
        if (target.received < target.expected) {
            error = chunkName(info, chunk) + ": the " + kind + "'s zlib stream is truncated: it does not end, and " +
                    std::to_string(target.received) + " of " + expected + " decoded bytes arrived";
            return -1;
        }
        note = "its zlib stream runs on past the " + expected + " bytes the " + kind + " holds and does not end";
        return 0;
    }
    if (target.received < target.expected) {
        error = chunkName(info, chunk) + ": the filter delivered " + std::to_string(target.received) + " of " +
                expected + " decoded bytes; the " + kind + "'s zlib stream is truncated or ends early";
        return -1;
    }
    if (target.overflow > 0) {
        note = "its zlib stream holds " + std::to_string(target.overflow) + " decoded bytes more than the " + expected +
               " the " + kind + " holds";
        // The stream ended inside a row of its own; the next strip or tile
        // begins one, as the Predictor tag tells the filter.
        const int32_t restarted = instanceSendTag(inst, ZelTagPredictor, info.predictor);
        if (restarted < 0) {
            error = chunkName(info, chunk) + ": the filter refused the Predictor tag: " +
                    describeFilterStatus(restarted, inst.filterId);
            return restarted;
        }
    }
    return 0;
}

// libtiff's decoding of the same strip or tile, reduced, into the reference band.
int32_t decodeWithLibtiff(BandWorker& w, uint32_t chunk, uint8_t* slotBase, std::string& error) {
    BandDecoder& d = *w.decoder;
    const PageInfo& info = d.info;
    const auto samples = static_cast<uint16_t>(chunkSamples(info));
    int32_t status = tiffDecodeChunk(w.reference, info, chunk, w.decoded, error);
    if (status < 0) {
        // libtiff's messages of a failed allocation name memory ("Out of
        // memory", "Memory allocation failed").
        if (error.find("memory") != std::string::npos || error.find("Memory") != std::string::npos) {
            error = shortOfMemory(info, chunk, "libtiff could not allocate what it decodes with");
            return statusNoMemory;
        }
        error = "the filter decoded it, libtiff did not: " + error;
        return status;
    }
    const uint64_t expected =
        uint64_t{chunkRows(info, chunk)} * rowBytes(chunkWidth(info), samples, info.bitsPerSample);
    if (w.decoded.size() < expected) {
        error = "the filter decoded it, libtiff did not: " + chunkName(info, chunk) + ": libtiff decoded " +
                std::to_string(w.decoded.size()) + " of " + std::to_string(expected) + " bytes";
        return -1;
    }
    const size_t reduced = reduceSamples(w.decoded.data(), expected, info.bitsPerSample, samples);
    ChunkTarget target = targetFor(d, chunk, slotBase);
    chunkTargetPut(target, w.decoded.data(), reduced);
    return 0;
}

int32_t decodeItem(BandWorker& w, uint32_t chunk, uint8_t* data, uint8_t* reference, std::string& note,
                   std::string& error) {
    BandDecoder& d = *w.decoder;
    note.clear();
    if (d.info.chunkBytes[chunk] == 0) {
        // Sparse: nothing to decode, on either side.
        for (uint8_t* base : {data, reference}) {
            if (base != nullptr) {
                ChunkTarget target = targetFor(d, chunk, base);
                sparseChunkPut(d.info, target);
            }
        }
        return 0;
    }
    try {
        int32_t status = tiffCheckRawChunk(*d.file, d.info, chunk, error);
        if (status >= 0) {
            status = decodeWithFilter(w, chunk, data, note, error);
        }
        if (status >= 0 && reference != nullptr) {
            status = decodeWithLibtiff(w, chunk, reference, error);
        }
        return status;
    } catch (const std::bad_alloc&) {
        error = shortOfMemory(d.info, chunk,
                              "its " + std::to_string(d.info.chunkBytes[chunk]) + " compressed bytes" +
                                  (reference != nullptr ? " and libtiff's decoding of them" : "") +
                                  " cannot be held");
        return statusNoMemory;
    } catch (const std::length_error&) {
        error = shortOfMemory(d.info, chunk, "it is too large to hold");
        return statusNoMemory;
    }
}

// The next item a worker may take, or false when there is none for it now
// (`wait` tells whether one may come).
bool takeItem(BandDecoder& d, uint32_t& item, bool& wait) {
    wait = false;
    if (d.stopping) {
        return false;
    }
    if (!d.retry.empty()) {
        auto lowest = std::min_element(d.retry.begin(), d.retry.end());
        item = *lowest;
        d.retry.erase(lowest);
        return true;
    }
    if (d.nextItem >= d.itemCount || d.nextItem >= d.failedItem) {
        return false;
    }
    if (itemBand(d, d.nextItem) >= d.bandsReleased + d.slots) {
        wait = true;
        return false;
    }
    item = d.nextItem++;
    return true;
}

void workerRun(BandWorker& w) {
    BandDecoder& d = *w.decoder;
    std::unique_lock<std::mutex> held(d.lock);
    for (;;) {
        uint32_t item = 0;
        bool wait = false;
        if (!takeItem(d, item, wait)) {
            if (wait) {
                d.workersWake.wait(held);
                continue;
            }
            break;
        }
        const uint32_t chunk = itemChunk(d, item);
        const uint32_t slot = itemBand(d, item) % d.slots;
        uint8_t* data = d.slotData[slot].data();
        uint8_t* reference = d.withReference ? d.slotReference[slot].data() : nullptr;
        held.unlock();

        std::string error;
        std::string note;
        int32_t status = decodeItem(w, chunk, data, reference, note, error);
        if (status == statusNoMemory) {
            // What this worker holds goes back. While another worker is
            // still taking work, that one takes the strip or tile again;
            // the last one tries once more itself.
            std::vector<uint8_t>().swap(w.raw);
            std::vector<uint8_t>().swap(w.decoded);
            held.lock();
            if (d.workersActive > 1) {
                d.retry.push_back(item);
                d.workersWake.notify_all();
                break;
            }
            held.unlock();
            status = decodeItem(w, chunk, data, reference, note, error);
        }
        held.lock();
        d.itemDone[item] = 1;
        if (status >= 0 && !note.empty()) {
            d.notes.push_back({chunk, std::move(note)});
        }
        if (status < 0 && item < d.failedItem) {
            d.failedItem = item;
            d.failedStatus = status;
            d.failedError = error;
        }
        d.callerWake.notify_all();
    }
    d.workersActive--;
    d.callerWake.notify_all();
}

void* workerThread(void* worker) {
    tempBlockSignalsInThread();
    workerRun(*static_cast<BandWorker*>(worker));
    return nullptr;
}

// Memory a decode holds: the band ring (twice with a reference) and each
// worker's stack, filter, piece of compressed bytes (and libtiff's decoding
// of its strip or tile, and libtiff's copy of the compressed bytes).
uint64_t memoryNeeded(const BandDecoder& d, uint32_t threads, uint32_t slots, uint64_t largestRaw,
                      uint64_t referenceChunk) {
    const uint64_t copies = d.withReference ? 2 : 1;
    const uint64_t stack = threads > 1 || !d.callerDecodes ? workerStackBytes : 0;
    const uint64_t perWorker = stack + filterWorkingBytes + std::min(largestRaw, pieceBytes) +
                               (d.withReference ? referenceChunk + largestRaw : 0);
    return uint64_t{slots} * d.layout.bandBytes * copies + uint64_t{threads} * perWorker;
}

uint32_t slotsFor(const BandLayout& layout, uint32_t threads) {
    const uint32_t slots = (threads + layout.chunksPerBand - 1) / layout.chunksPerBand + 2;
    return std::min(slots, layout.bandCount);
}

// Sets up worker `w`'s filter instance (and libtiff handle).
int32_t workerSetUp(BandDecoder& d, BandWorker& w, std::string& error) {
    const PageInfo& info = d.info;
    int32_t status = instanceCreate(*d.host, w.inst, filterIdFor(info), error);
    if (status >= 0) {
        FilterView seen;
        status = pageNegotiate(w.inst, info, seen, error);
    }
    if (status >= 0) {
        status = instanceSend(w.inst, MsgOpen, 0, 0);
        if (status < 0) {
            error = pageName(info) + ": MsgOpen failed: " + describeFilterStatus(status, w.inst.filterId);
            if (static_cast<int16_t>(static_cast<uint32_t>(status) >> 16) == ErrNoMemory) {
                error = pageName(info) + ": out of memory: the filter could not allocate its buffer and decoder (" +
                        describeFilterStatus(status, w.inst.filterId) + ")";
            }
        }
    }
    if (status >= 0 && d.withReference) {
        status = tiffOpenAgain(*d.file, info, w.reference, error);
    }
    return status;
}

}  // namespace

void memorySetUp() {
    uint64_t limit = 0;
    if (addressSpaceLimited(limit)) {
        mallopt(M_ARENA_MAX, 1);
    }
}

uint32_t availableCores() {
    static const uint32_t cores = [] {
        cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<uint32_t>(count);
        }
    }
        const unsigned n = std::thread::hardware_concurrency();
        return n > 0 ? n : 1u;
    }();
    return cores;
}

void bandLayoutFor(const PageInfo& info, const DecodedImage& image, uint64_t targetBytes, BandLayout& layout) {
    layout = BandLayout{};
    if (info.tiled) {
        layout.chunksPerBand = info.chunksAcross;
        layout.rowsPerBand = info.tileLength;
    } else {
        const uint64_t stripBytes = uint64_t{info.rowsPerStrip} * image.rowBytes;
        const uint64_t group = stripBytes == 0 ? 1 : std::max<uint64_t>(1, targetBytes / stripBytes);
        const uint64_t strips = std::min<uint64_t>(group, info.chunksPerPlane == 0 ? 1 : info.chunksPerPlane);
        layout.chunksPerBand = static_cast<uint32_t>(strips);
        layout.rowsPerBand = static_cast<uint32_t>(std::min<uint64_t>(strips * info.rowsPerStrip, info.length));
    }
    layout.bandCount = static_cast<uint32_t>((uint64_t{info.length} + layout.rowsPerBand - 1) / layout.rowsPerBand);
    layout.bandBytes = uint64_t{layout.rowsPerBand} * image.rowBytes;
}

void bandReuseRelease(BandReuse& reuse) {
    if (reuse.worker != nullptr) {
        instanceDestroy(reuse.worker->inst);
        tiffCloseInput(reuse.worker->reference);
        delete reuse.worker;
        reuse.worker = nullptr;
    }
}

namespace {

// The memory a page's decode needs, as planned, and what the process can
// still take (0: unknown).
struct BandMemory {
    uint64_t needed = 0;
    uint64_t available = 0;
};

// The refusal of a page whose bands cannot be held, with the sizes.
std::string bandTooLarge(const BandDecoder& d, const BandMemory& memory) {
    const PageInfo& info = d.info;
    uint64_t limit = 0;
    return pageName(info) + " cannot be held in memory: " + (info.tiled ? "a row of its tiles" : "its strips") +
           " hold" + (info.tiled ? "s " : " ") + megabytes(d.layout.bandBytes) + " decoded (" +
           std::to_string(info.width) + " x " + std::to_string(d.layout.rowsPerBand) + " pixels), and decoding needs " +
           megabytes(memory.needed) + " where " + megabytes(memory.available) + " are available" +
           (addressSpaceLimited(limit) ? " under the address-space limit of " + megabytes(limit) : "");
}

// The page as the filter delivers it, its bands, and the strips or tiles to
// decode: those of the planes kept.
void bandDescribePage(BandDecoder& d, FilterHost& host, const TiffFile& file, const PageInfo& info,
                      const FilterView& view, uint64_t bandBytes, bool withReference) {
    d.host = &host;
    d.file = &file;
    d.info = info;
    d.withReference = withReference;
    pageDescribe(info, view.bitsPerSample, view.samplesPerPixel, d.image);
    bandLayoutFor(info, d.image, bandBytes, d.layout);
    d.planes = info.planes > 1 ? keptPlanes(info) : 1;
    d.itemCount = info.chunksPerPlane * d.planes;
}

// Chooses the threads and the bands held at once: at most `threads`, no
// more than there are strips or tiles, fewer while the plan needs more
// memory than there is, and then a single band. Refuses the page, with its
// sizes, when even that does not fit.
int32_t bandPlanMemory(BandDecoder& d, uint32_t threads, BandMemory& memory, std::string& error) {
    const PageInfo& info = d.info;
    uint64_t largestRaw = 0;
    for (uint64_t bytes : info.chunkBytes) {
        largestRaw = std::max(largestRaw, bytes);
    }
    largestRaw = std::min(largestRaw, d.file->fileSize);
    const uint64_t referenceChunk = uint64_t{info.tiled ? info.tileLength : info.rowsPerStrip} *
                                    rowBytes(chunkWidth(info), chunkSamples(info), info.bitsPerSample);
    d.threads = std::max<uint32_t>(1, std::min<uint32_t>(threads, d.itemCount));
    // A page of one band on one worker is decoded by the caller itself.
    d.callerDecodes = d.threads == 1 && d.layout.bandCount == 1;
    d.slots = slotsFor(d.layout, d.threads);
    memory.available = memoryAvailable();
    const auto needed = [&] { return memoryNeeded(d, d.threads, d.slots, largestRaw, referenceChunk); };
    while (memory.available != 0 && d.threads > 1 && needed() > memory.available) {
        d.threads--;
        d.slots = slotsFor(d.layout, d.threads);
    }
    if (memory.available != 0 && needed() > memory.available) {
        d.slots = 1;
    }
    memory.needed = needed();
    if (memory.available != 0 && memory.needed > memory.available) {
        error = bandTooLarge(d, memory);
        return -1;
    }
    return 0;
}

// Allocates the ring of bands (and of libtiff's bands) and the items'
// bookkeeping; an allocation that fails refuses the page as too large.
int32_t bandRingAllocate(BandDecoder& d, const BandMemory& memory, std::string& error) {
    try {
        d.slotData.resize(d.slots);
        d.slotReference.resize(d.withReference ? d.slots : 0);
        for (uint32_t s = 0; s < d.slots; s++) {
            d.slotData[s].resize(d.layout.bandBytes);
            if (d.withReference) {
                d.slotReference[s].resize(d.layout.bandBytes);
            }
        }
        d.itemDone.assign(d.itemCount, 0);
        d.retry.reserve(d.threads);  // a worker gives back at most one item, without allocating
        return 0;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    d.slotData.clear();
    d.slotReference.clear();
    error = bandTooLarge(d, memory);
    return -1;
}

// Sets up each worker's filter instance, taking the one `reuse` kept when
// it fits; a worker that cannot be set up for want of memory is left out
// when another has been. `ready`: the workers set up.
int32_t bandWorkersSetUp(BandDecoder& d, BandReuse* reuse, uint32_t& ready, std::string& error) {
    ready = 0;
    d.reuse = d.callerDecodes && !d.withReference ? reuse : nullptr;
    if (d.reuse != nullptr && d.reuse->worker != nullptr && d.reuse->worker->inst.host == d.host &&
        pageSameForFilter(d.reuse->info, d.info)) {
        BandWorker* w = d.reuse->worker;
        d.reuse->worker = nullptr;
        w->decoder = &d;
        d.workers.push_back(w);
        ready = 1;
    }
    for (uint32_t t = ready; t < d.threads; t++) {
        auto* w = new BandWorker;
        w->decoder = &d;
        d.workers.push_back(w);
        int32_t status = workerSetUp(d, *w, error);
        if (status < 0 && error.find("out of memory") != std::string::npos) {
            // Once more, with what the failed try held released.
            instanceDestroy(w->inst);
            tiffCloseInput(w->reference);
            status = workerSetUp(d, *w, error);
        }
        if (status < 0) {
            if (t > 0 && error.find("out of memory") != std::string::npos) {
                break;
            }
            return status;
        }
        ready++;
    }
    return 0;
}

// Starts a thread for each of the first `ready` workers; when no more
// threads can be made, those started do the work.
int32_t bandThreadsStart(BandDecoder& d, uint32_t ready, std::string& error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, workerStackBytes);
    for (uint32_t t = 0; t < ready; t++) {
        BandWorker* w = d.workers[t];
        std::unique_lock<std::mutex> held(d.lock);
        d.workersActive++;
        if (pthread_create(&w->thread, &attr, workerThread, w) != 0) {
            d.workersActive--;
            break;
        }
        d.threadsRunning.push_back(w);
    }
    pthread_attr_destroy(&attr);
    if (d.threadsRunning.empty()) {
        error = pageName(d.info) + ": cannot start a worker thread";
        return -1;
    }
    return 0;
}

}  // namespace

int32_t bandDecodeStart(BandDecoder& d, FilterHost& host, const TiffFile& file, const PageInfo& info,
                        const FilterView& view, uint32_t threads, uint64_t bandBytes, bool withReference,
                        BandReuse* reuse, std::string& error) {
    bandDescribePage(d, host, file, info, view, bandBytes, withReference);
    BandMemory memory;
    uint32_t ready = 0;
    int32_t status = bandPlanMemory(d, threads, memory, error);
    if (status >= 0) {
        status = bandRingAllocate(d, memory, error);
    }
    if (status >= 0) {
        status = bandWorkersSetUp(d, reuse, ready, error);
    }
    if (status < 0) {
        return status;
    }
    if (d.callerDecodes) {
        d.workersActive = 1;
        return 0;
    }
    return bandThreadsStart(d, ready, error);
}

int32_t bandDecodeNext(BandDecoder& d, Band& band, std::string& error) {
    if (d.callerDecodes && band.data == nullptr && !d.workers.empty()) {
        workerRun(*d.workers[0]);
    }
    std::unique_lock<std::mutex> held(d.lock);
    // The band the caller had is done with.
    const uint32_t index = band.data == nullptr ? 0 : band.index + 1;
    d.bandsReleased = index;
    d.workersWake.notify_all();
    band = Band{};
    if (index >= d.layout.bandCount) {
        return 0;
    }
    const uint32_t first = index * d.layout.chunksPerBand * d.planes;
    const uint32_t end = first + bandChunks(d, index) * d.planes;
    for (;;) {
        const uint32_t upTo = std::min(end, d.failedItem);
        bool done = true;
        for (uint32_t c = first; c < upTo && done; c++) {
            done = d.itemDone[c] != 0;
        }
        if (done) {
            break;
        }
        d.callerWake.wait(held);
    }
    if (d.failedItem < end) {
        error = d.failedError;
        return d.failedStatus < 0 ? d.failedStatus : -1;
    }
    band.index = index;
    band.firstRow = index * d.layout.rowsPerBand;
    band.rows = std::min(d.layout.rowsPerBand, d.info.length - band.firstRow);
    const uint32_t slot = index % d.slots;
    band.data = d.slotData[slot].data();
    band.reference = d.withReference ? d.slotReference[slot].data() : nullptr;
    for (uint32_t item = first; item < end; item++) {
        band.compressedBytes += d.info.chunkBytes[itemChunk(d, item)];
    }
    return 1;
}

void bandDecodeFinish(BandDecoder& d) {
    {
        std::lock_guard<std::mutex> held(d.lock);
        d.stopping = true;
        d.workersWake.notify_all();
    }
    for (BandWorker* w : d.threadsRunning) {
        pthread_join(w->thread, nullptr);
    }
    d.threadsRunning.clear();
    if (d.reuse != nullptr && d.workers.size() == 1 && d.failedItem == UINT32_MAX && d.workers[0]->inst.opened) {
        bandReuseRelease(*d.reuse);
        d.reuse->worker = d.workers[0];
        d.reuse->info = d.info;
        d.workers.clear();
    }
    for (BandWorker* w : d.workers) {
        instanceDestroy(w->inst);
        tiffCloseInput(w->reference);
        delete w;
    }
    d.workers.clear();
    d.slotData.clear();
    d.slotReference.clear();
}

std::string bandNotes(const BandDecoder& d) {
    if (d.notes.empty()) {
        return "";
    }
    const auto first = std::min_element(d.notes.begin(), d.notes.end());
    const std::string kind = chunkKind(d.info);
    std::string text = chunkName(d.info, first->first) + ": " + first->second + "; the " + kind +
                       "'s bytes were taken, as libtiff takes them";
    if (d.notes.size() > 1) {
        const size_t more = d.notes.size() - 1;
        text += "; " + std::to_string(more) + " more " + kind + (more == 1 ? "" : "s") + " like it";
    }
    return text;
}
