// The band decoder: worker threads, each with its own filter instance (and,
// for verify, its own libtiff handle), take strips or tiles in file order
// and place their decoded rows into a ring of band buffers; the caller takes
// the bands back in order. A worker may start a strip or tile only when its
// band is within the ring, so at most `slots` bands exist at any time.
//
// When a strip or tile fails, no worker starts one after it, those before it
// are finished, and the caller gets the bands before it and then its error:
// the same error, and the same output up to it, whatever the number of
// threads.

#include "band_decode.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>

struct BandWorker {
    BandDecoder* decoder = nullptr;
    FilterInstance inst;
    bool streamed = false;  // a stream went to the instance since MsgOpen
    TiffFile reference;
    std::vector<uint8_t> raw;
    std::vector<uint8_t> decoded;
};

namespace {

std::string pageName(const PageInfo& info) { return "page " + std::to_string(info.page + 1); }

const char* chunkKind(const PageInfo& info) { return info.tiled ? "tile" : "strip"; }

std::string chunkName(const PageInfo& info, uint32_t chunk) {
    return pageName(info) + ", " + chunkKind(info) + " " + std::to_string(chunk);
}

std::string megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Bytes of memory the system can still give (MemAvailable); 0 when unknown.
uint64_t memoryAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t value = 0;
    std::string unit;
    while (meminfo >> key >> value >> unit) {
        if (key == "MemAvailable:") {
            return value * 1024;
        }
    }
    return 0;
}

// The size of every block the filter delivers but a stream's last: 8192
// decoded bytes, reduced.
uint64_t fullBlockSize(const PageInfo& info, const DecodedImage& image) {
    uint64_t block = 8192;
    if (info.bitsPerSample == 16 && image.bitsPerSample == 8) {
        block /= 2;
    }
    if (info.samplesPerPixel == 4 && image.samplesPerPixel == 3) {
        block = block / 4 * 3;
    }
    return block;
}

// Where chunk `chunk` goes in its band's buffer.
ChunkTarget targetFor(const BandDecoder& d, uint32_t chunk, uint8_t* slotBase) {
    const PageInfo& info = d.info;
    const DecodedImage& image = d.image;
    const uint32_t band = chunk / d.layout.chunksPerBand;
    const uint32_t x0 = chunkX(info, chunk);
    const uint32_t y0 = chunkY(info, chunk);
    const uint32_t columns = std::min<uint32_t>(chunkWidth(info), image.width - x0);
    ChunkTarget t;
    t.stride = image.rowBytes;
    t.chunkRowBytes = rowBytes(chunkWidth(info), image.samplesPerPixel, image.bitsPerSample);
    t.keptRowBytes = rowBytes(columns, image.samplesPerPixel, image.bitsPerSample);
    t.keptRows = std::min<uint32_t>(chunkRows(info, chunk), image.length - y0);
    t.expected = uint64_t{chunkRows(info, chunk)} * t.chunkRowBytes;
    t.fullBlock = fullBlockSize(info, image);
    const uint64_t rowInBand = uint64_t{y0} - uint64_t{band} * d.layout.rowsPerBand;
    t.base = slotBase + rowInBand * image.rowBytes + uint64_t{x0} * image.samplesPerPixel * image.bitsPerSample / 8;
    return t;
}

// The filter's decoding of one strip or tile into its band.
int32_t decodeWithFilter(BandWorker& w, uint32_t chunk, uint8_t* slotBase, std::string& error) {
    BandDecoder& d = *w.decoder;
    const PageInfo& info = d.info;
    FilterInstance& inst = w.inst;
    if (w.streamed) {
        // The previous stream has ended; a zero count lets the next begin.
        const int32_t status = instanceSend(inst, MsgData, 0, 0);
        if (status < 0) {
            error = chunkName(info, chunk) + ": the filter refused the zero-count MsgData: " +
                    describeFilterStatus(status, inst.filterId);
            return status;
        }
    }
    w.streamed = true;
    ChunkTarget target = targetFor(d, chunk, slotBase);
    inst.target = &target;
    uint64_t fed = 0;
    const int32_t status = instanceFeedStream(inst, w.raw.data(), w.raw.size(), [&](size_t bytes) { fed += bytes; });
    inst.target = nullptr;
    const char* kind = chunkKind(info);
    if (status < 0) {
        if ((static_cast<uint32_t>(status) >> 16) == static_cast<uint16_t>(ErrDecode) &&
            (static_cast<uint32_t>(status) & 0xFFFF) == inst.filterId && target.received >= target.expected &&
            target.finalBlock) {
            // Every decoded byte arrived, the final block included, and then
            // the filter refused the stream: its Adler-32 does not match.
            error = chunkName(info, chunk) + ": the " + kind + "'s data is corrupt: its checksum does not match (" +
                    std::to_string(target.expected) + " bytes decoded, then " +
                    describeFilterStatus(status, inst.filterId) + ")";
        } else {
            const uint64_t upTo = fed + std::min<uint64_t>(w.raw.size() - fed, 65535);
            error = chunkName(info, chunk) + ": the filter failed on compressed bytes " + std::to_string(fed) + " to " +
                    std::to_string(upTo) + " of " + std::to_string(w.raw.size()) + ": " +
                    describeFilterStatus(status, inst.filterId);
        }
        // The instance stays in error until it is closed and opened again.
        instanceSend(inst, MsgClose, 0, 0);
        instanceSend(inst, MsgOpen, 0, 0);
        w.streamed = false;
        return status;
    }
    if (target.received < target.expected) {
        error = chunkName(info, chunk) + ": the filter delivered " + std::to_string(target.received) + " of " +
                std::to_string(target.expected) + " decoded bytes; the " + kind +
                "'s zlib stream is truncated or ends early";
        return -1;
    }
    return 0;
}

// libtiff's decoding of the same strip or tile, reduced, into the reference band.
int32_t decodeWithLibtiff(BandWorker& w, uint32_t chunk, uint8_t* slotBase, std::string& error) {
    BandDecoder& d = *w.decoder;
    const PageInfo& info = d.info;
    int32_t status = tiffDecodeChunk(w.reference, info, chunk, w.decoded, error);
    if (status < 0) {
        error = "the filter decoded it, libtiff did not: " + error;
        return status;
    }
    const uint64_t expected =
        uint64_t{chunkRows(info, chunk)} * rowBytes(chunkWidth(info), info.samplesPerPixel, info.bitsPerSample);
    if (w.decoded.size() < expected) {
        error = "the filter decoded it, libtiff did not: " + chunkName(info, chunk) + ": libtiff decoded " +
                std::to_string(w.decoded.size()) + " of " + std::to_string(expected) + " bytes";
        return -1;
    }
    const size_t reduced = reduceSamples(w.decoded.data(), expected, info.bitsPerSample, info.samplesPerPixel);
    ChunkTarget target = targetFor(d, chunk, slotBase);
    chunkTargetPut(target, w.decoded.data(), reduced);
    return 0;
}

void workerRun(BandWorker& w) {
    BandDecoder& d = *w.decoder;
    std::unique_lock<std::mutex> held(d.lock);
    for (;;) {
        if (d.stopping || d.nextChunk >= d.info.chunkCount || d.nextChunk >= d.failedChunk) {
            break;
        }
        const uint32_t chunk = d.nextChunk;
        const uint32_t band = chunk / d.layout.chunksPerBand;
        if (band >= d.bandsReleased + d.slots) {
            d.workersWake.wait(held);
            continue;
        }
        d.nextChunk++;
        const uint32_t slot = band % d.slots;
        uint8_t* data = d.slotData[slot].data();
        uint8_t* reference = d.withReference ? d.slotReference[slot].data() : nullptr;
        held.unlock();

        std::string error;
        int32_t status = -1;
        try {
            status = tiffReadRawChunk(d.fd, *d.file, d.info, chunk, w.raw, error);
            if (status >= 0) {
                status = decodeWithFilter(w, chunk, data, error);
            }
            if (status >= 0 && reference != nullptr) {
                status = decodeWithLibtiff(w, chunk, reference, error);
            }
        } catch (const std::bad_alloc&) {
            error = chunkName(d.info, chunk) + ": its " + std::to_string(d.info.chunkBytes[chunk]) +
                    " compressed bytes (and libtiff's decoding of them, for verify) cannot be held in memory";
            status = -1;
        }

        held.lock();
        d.chunkDone[chunk] = 1;
        if (status < 0 && chunk < d.failedChunk) {
            d.failedChunk = chunk;
            d.failedStatus = status;
            d.failedError = error;
        }
        d.callerWake.notify_all();
    }
}

// Memory a decode holds: the band ring (twice with a reference) and each
// worker's compressed strip or tile (and libtiff's decoding of it).
uint64_t memoryNeeded(const BandDecoder& d, uint32_t threads, uint32_t slots, uint64_t largestRaw,
                      uint64_t referenceChunk) {
    const uint64_t copies = d.withReference ? 2 : 1;
    return uint64_t{slots} * d.layout.bandBytes * copies +
           uint64_t{threads} * (largestRaw + (d.withReference ? referenceChunk : 0));
}

uint32_t slotsFor(const BandLayout& layout, uint32_t threads) {
    const uint32_t slots = (threads + layout.chunksPerBand - 1) / layout.chunksPerBand + 2;
    return std::min(slots, layout.bandCount);
}

}  // namespace

uint32_t availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<uint32_t>(count);
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

void bandLayoutFor(const PageInfo& info, const DecodedImage& image, uint64_t targetBytes, BandLayout& layout) {
    layout = BandLayout{};
    if (info.tiled) {
        layout.chunksPerBand = info.chunksAcross;
        layout.rowsPerBand = info.tileLength;
    } else {
        const uint64_t stripBytes = uint64_t{info.rowsPerStrip} * image.rowBytes;
        const uint64_t group = stripBytes == 0 ? 1 : std::max<uint64_t>(1, targetBytes / stripBytes);
        const uint64_t strips = std::min<uint64_t>(group, info.chunkCount == 0 ? 1 : info.chunkCount);
        layout.chunksPerBand = static_cast<uint32_t>(strips);
        layout.rowsPerBand = static_cast<uint32_t>(std::min<uint64_t>(strips * info.rowsPerStrip, info.length));
    }
    layout.bandCount = static_cast<uint32_t>((uint64_t{info.length} + layout.rowsPerBand - 1) / layout.rowsPerBand);
    layout.bandBytes = uint64_t{layout.rowsPerBand} * image.rowBytes;
}

int32_t bandDecodeStart(BandDecoder& d, FilterHost& host, const TiffFile& file, const PageInfo& info,
                        uint32_t threads, uint64_t bandBytes, bool withReference, std::string& error) {
    d.host = &host;
    d.file = &file;
    d.info = info;
    d.withReference = withReference;
    FilterView view;
    int32_t status = pageFilterView(host, info, view, error);
    if (status < 0) {
        return status;
    }
    pageDescribe(info, view.bitsPerSample, view.samplesPerPixel, d.image);
    bandLayoutFor(info, d.image, bandBytes, d.layout);

    uint64_t largestRaw = 0;
    for (uint64_t bytes : info.chunkBytes) {
        largestRaw = std::max(largestRaw, bytes);
    }
    largestRaw = std::min(largestRaw, file.fileSize);
    const uint64_t referenceChunk =
        uint64_t{info.tiled ? info.tileLength : info.rowsPerStrip} *
        rowBytes(chunkWidth(info), info.samplesPerPixel, info.bitsPerSample);
    d.threads = std::max<uint32_t>(1, std::min<uint32_t>(threads, info.chunkCount));
    d.slots = slotsFor(d.layout, d.threads);
    const uint64_t available = memoryAvailable() / 10 * 9;
    while (available != 0 && d.threads > 1 &&
           memoryNeeded(d, d.threads, d.slots, largestRaw, referenceChunk) > available) {
        d.threads--;
        d.slots = slotsFor(d.layout, d.threads);
    }
    if (available != 0 && memoryNeeded(d, d.threads, d.slots, largestRaw, referenceChunk) > available) {
        d.slots = 1;
    }
    const uint64_t needed = memoryNeeded(d, d.threads, d.slots, largestRaw, referenceChunk);
    const std::string tooLarge =
        pageName(info) + " cannot be held in memory: " + (info.tiled ? "a row of its tiles" : "its strips") +
        " hold" + (info.tiled ? "s " : " ") + megabytes(d.layout.bandBytes) + " decoded (" +
        std::to_string(info.width) + " x " + std::to_string(d.layout.rowsPerBand) + " pixels), and decoding needs " +
        megabytes(needed) + " where " + megabytes(available) + " are available";
    if (available != 0 && needed > available) {
        error = tooLarge;
        return -1;
    }
    try {
        d.slotData.resize(d.slots);
        d.slotReference.resize(withReference ? d.slots : 0);
        for (uint32_t s = 0; s < d.slots; s++) {
            d.slotData[s].resize(d.layout.bandBytes);
            if (withReference) {
                d.slotReference[s].resize(d.layout.bandBytes);
            }
        }
        d.chunkDone.assign(info.chunkCount, 0);
    } catch (const std::bad_alloc&) {
        d.slotData.clear();
        d.slotReference.clear();
        error = tooLarge;
        return -1;
    } catch (const std::length_error&) {
        d.slotData.clear();
        d.slotReference.clear();
        error = tooLarge;
        return -1;
    }

    d.fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (d.fd < 0) {
        error = "cannot open " + file.path + ": " + std::strerror(errno);
        return -1;
    }
    for (uint32_t t = 0; t < d.threads; t++) {
        auto* w = new BandWorker;
        w->decoder = &d;
        d.workers.push_back(w);
        status = instanceCreate(host, w->inst, static_cast<uint16_t>(info.page % 0xFFFF + 1), error);
        if (status >= 0) {
            FilterView seen;
            status = pageNegotiate(w->inst, info, seen, error);
        }
        if (status >= 0) {
            status = instanceSend(w->inst, MsgOpen, 0, 0);
            if (status < 0) {
                error = pageName(info) + ": MsgOpen failed: " + describeFilterStatus(status, w->inst.filterId);
            }
        }
        if (status >= 0 && withReference) {
            status = tiffOpenAgain(file, info.page, w->reference, error);
        }
        if (status < 0) {
            return status;
        }
    }
    for (BandWorker* w : d.workers) {
        try {
            d.threadsRunning.emplace_back(workerRun, std::ref(*w));
        } catch (const std::system_error&) {
            // No more threads: the ones started do the work.
            if (d.threadsRunning.empty()) {
                error = pageName(info) + ": cannot start a worker thread";
                return -1;
            }
            break;
        }
    }
    return 0;
}

int32_t bandDecodeNext(BandDecoder& d, Band& band, std::string& error) {
    std::unique_lock<std::mutex> held(d.lock);
    // The band the caller had is done with.
    const uint32_t index = band.data == nullptr ? 0 : band.index + 1;
    d.bandsReleased = index;
    d.workersWake.notify_all();
    band = Band{};
    if (index >= d.layout.bandCount) {
        return 0;
    }
    const uint32_t first = index * d.layout.chunksPerBand;
    const uint32_t end = std::min(first + d.layout.chunksPerBand, d.info.chunkCount);
    for (;;) {
        const uint32_t upTo = std::min(end, d.failedChunk);
        bool done = true;
        for (uint32_t c = first; c < upTo && done; c++) {
            done = d.chunkDone[c] != 0;
        }
        if (done) {
            break;
        }
        d.callerWake.wait(held);
    }
    if (d.failedChunk < end) {
        error = d.failedError;
        return d.failedStatus < 0 ? d.failedStatus : -1;
    }
    band.index = index;
    band.firstRow = index * d.layout.rowsPerBand;
    band.rows = std::min(d.layout.rowsPerBand, d.info.length - band.firstRow);
    const uint32_t slot = index % d.slots;
    band.data = d.slotData[slot].data();
    band.reference = d.withReference ? d.slotReference[slot].data() : nullptr;
    for (uint32_t c = first; c < end; c++) {
        band.compressedBytes += d.info.chunkBytes[c];
    }
    return 1;
}

void bandDecodeFinish(BandDecoder& d) {
    {
        std::lock_guard<std::mutex> held(d.lock);
        d.stopping = true;
        d.workersWake.notify_all();
    }
    for (std::thread& t : d.threadsRunning) {
        t.join();
    }
    d.threadsRunning.clear();
    for (BandWorker* w : d.workers) {
        instanceDestroy(w->inst);
        tiffCloseInput(w->reference);
        delete w;
    }
    d.workers.clear();
    if (d.fd >= 0) {
        close(d.fd);
        d.fd = -1;
    }
    d.slotData.clear();
    d.slotReference.clear();
}
