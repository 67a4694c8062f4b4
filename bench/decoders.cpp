/*
 * Decodes compressed corpus entries with several interchangeable inflate implementations and
 * passes the output to a Sink. decodersCreate sets up the state of each decoder once, decodeEntry
 * picks one by id for each entry, and decodersRelease frees the state. The stream decoders take
 * input in chunks of at most ChunkSize and reuse one output block in Decoders, so a Decoders
 * object serves one decode at a time. Further filter libraries are registered with addOtherFilter,
 * which has to happen before decodersCreate because that is where they are loaded. Decode
 * functions return 0 on success and a negative code on failure.
 */
#include "decoders.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <string>

#if ZEL_BENCH_HAVE_DECODER
#include "inflate_codes.h"
#include "inflate_state.h"
#endif

namespace zelbench {

namespace {

// Slots fill from 0 upwards without gaps, and slot k here belongs to otherLibrary[k], otherMain[k]
// and otherFilter[k] in Decoders.
std::string otherPath[MaxOtherFilters], otherName[MaxOtherFilters];
size_t otherCount = 0;

using MainProc = int32_t (*)(void*, uint32_t, uint64_t, uint64_t);

#if ZEL_BENCH_HAVE_DECODER
// The data driver's loop without the filter around it: the decoder's input
// pointed at each chunk, a fresh 8192-byte output region after each full
// one, the last partial block and a reset at the end of the stream.
int32_t decodeOursStream(InflateState* st, uint8_t* block, const uint8_t* in, size_t size, Sink& sink) {
    // With 65535-byte chunks, a stream of 150000 bytes goes in as 65535, 65535 and 18930.
    for (size_t pos = 0; pos < size;) {
        const size_t n = std::min(ChunkSize, size - pos);
        st->inNext = in + pos;
        st->inAvail = int32_t(n);
        pos += n;
        // One chunk can fill the output block many times, so stepping goes on until the decoder
        // asks for input, ends or fails.
        for (;;) {
            const int32_t r = inflateStep(st);
            if (r == InfOutputFull) {
                deliver(sink, block, size_t(st->outNext - block));
                // The block is overwritten from its start, so the sink must be finished with these
                // bytes when deliver returns.
                st->outNext = block;
                st->outAvail = int32_t(BlockSize);
                continue;
            }
            if (r == InfNeedInput) break;
            if (r == InfStreamEnd) {
                deliver(sink, block, size_t(st->outNext - block));
                decoderReset(st);
                // The output region is rewound here as well because decodeOursStep sets it only
                // once, before the first strip.
                st->outNext = block;
                st->outAvail = int32_t(BlockSize);
                return 0;
            }
            // Callers test only for negative results, so an unexpected code that is zero or
            // positive becomes -1. The reset lets the next entry start from a clean state.
            decoderReset(st);
            return r < 0 ? r : -1;
        }
    }
    decoderReset(st);
    return -2;  // the stream ended early
}

// Every strip of the entry in turn (one stream for most entries).
int32_t decodeOursStep(Decoders& d, const CorpusEntry& entry, Sink& sink) {
    InflateState* st = d.ours;
    st->outNext = d.block;
    st->outAvail = int32_t(BlockSize);
    for (const auto& [offset, length] : stripsOf(entry)) {
        const int32_t r = decodeOursStream(st, d.block, entry.stream.data() + offset, length, sink);
        // The first bad strip ends the entry; output already delivered stays in the sink.
        if (r < 0) return r;
    }
    return 0;
}
#endif

#if ZEL_BENCH_HAVE_FILTER
int32_t ignoreLink(void*, uint32_t, uint64_t, uint64_t) { return 0; }

// The filter's output callback: user is the Sink that decodeFilter stored in outputUser, and
// lparam carries the address of the bytes. Only the low 16 bits of wparam are the length, so
// 0x12000 would deliver 0x2000, or 8192, bytes.
int32_t collectBlock(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    if ((message & 0xFFFF) != MsgData) return 0;
    deliver(*static_cast<Sink*>(user), reinterpret_cast<const uint8_t*>(lparam), size_t(wparam & 0xFFFF));
    return 0;
}

ZelFilterRecord* filterRecord(FilterHost& host) { return reinterpret_cast<ZelFilterRecord*>(host.record); }

// Opens a filter in the host's record, and can be used again on the same host after filterClose.
// The record is zeroed first, then the filter is asked for its private size, and only if that fits
// in PrivateRoom are the callbacks filled in and MsgOpen sent. host.open becomes true only on
// success, so a failed open is never followed by MsgClose.
int32_t filterOpen(FilterHost& host, MainProc zelMain) {
    std::memset(host.record, 0, sizeof host.record);
    ZelFilterRecord* rec = filterRecord(host);
    const int32_t privateSize = zelMain(rec, MsgQueryPrivateSize, 0, 0);
    if (privateSize < 0 || size_t(privateSize) > PrivateRoom) return -1;
    rec->announceProc = ignoreLink;
    rec->tagEchoProc = ignoreLink;
    rec->outputProc = collectBlock;
    rec->privateOffset = int32_t(ZelRecordMinSize);
    rec->filterId = 1;
    const int32_t r = zelMain(rec, MsgOpen, 0, 0);
    if (r < 0) return r;
    host.open = true;
    return 0;
}

// The open flag makes closing a host that is not open do nothing. The host's memory is kept.
void filterClose(FilterHost& host, MainProc zelMain) {
    if (host.open) zelMain(filterRecord(host), MsgClose, 0, 0);
    host.open = false;
}

// A picture as a host sends it: the image's tags, then each strip's stream
// in data messages of up to 65535 bytes, each followed by the empty data
// message that lets the next strip begin.
int32_t decodeFilter(FilterHost& host, MainProc zelMain, const CorpusEntry& entry, Sink& sink) {
    ZelFilterRecord* rec = filterRecord(host);
    // The sink belongs to this one call while the record lives on, so the pointer is cleared again
    // after the last strip.
    rec->outputUser = &sink;
    const RasterTags& t = entry.tags;
    // The filter instance is shared by successive entries, so each entry sends its own four tags
    // before its data. An RGB picture 1024 pixels wide with 8-bit samples and differencing sends
    // 1024, 8, 3 and 2.
    const uint64_t tags[4][2] = {{ZelTagImageWidth, uint64_t(t.imageWidth)},
                                 {ZelTagBitsPerSample, uint64_t(t.bitsPerSample)},
                                 {ZelTagSamplesPerPixel, uint64_t(t.samplesPerPixel)},
                                 {ZelTagPredictor, uint64_t(t.predictor)}};
    for (const auto& tag : tags) {
        const int32_t r = zelMain(rec, MsgTag, tag[0], tag[1]);
        if (r < 0) return r;
    }
    int32_t status = 0, r = 0;
    for (const auto& [offset, length] : stripsOf(entry)) {
        const uint8_t* in = entry.stream.data() + offset;
        for (size_t pos = 0; pos < length && status >= 0;) {
            const size_t n = std::min(ChunkSize, length - pos);
            status = zelMain(rec, MsgData, n, reinterpret_cast<uint64_t>(in + pos));
            pos += n;
        }
        // Sent even when a chunk has just failed. Its result is kept apart from status so that it
        // cannot hide the earlier error.
        r = zelMain(rec, MsgData, 0, 0);
        if (status < 0 || r < 0) break;
    }
    rec->outputUser = nullptr;
    if (status < 0 || r < 0) {
        // A failed stream leaves the decoder mid-stream: start afresh.
        filterClose(host, zelMain);
        // If reopening works, the original error is still what the caller gets; the reopen error
        // replaces it only when the filter could not be opened again.
        const int32_t reopened = filterOpen(host, zelMain);
        if (reopened < 0) return reopened;
    }
    return status < 0 ? status : r;
}
#endif

// With raw set, the two header bytes are skipped and zlib inflates the bare
// Deflate data: no header check and no Adler-32, as our decoder does.
int32_t decodeZlibStream(Decoders& d, const uint8_t* in, size_t size, Sink& sink, bool raw) {
    // The two z_streams were initialised for different formats, so choosing the object also
    // chooses whether a zlib header is expected.
    z_stream* zs = raw ? d.zlibRaw : d.zlib;
    if (inflateReset(zs) != Z_OK) return -1;
    size_t pos = raw ? 2 : 0;
    zs->next_out = d.block;
    zs->avail_out = uInt(BlockSize);
    zs->avail_in = 0;
    for (;;) {
        // Input runs out before output may: zlib can still hold bits and a
        // pending match, so it is called once more with no input when the
        // stream has none left, and fails only if it then makes no progress.
        if (zs->avail_in == 0 && pos < size) {
            const size_t n = std::min(ChunkSize, size - pos);
            zs->next_in = const_cast<Bytef*>(in + pos);
            zs->avail_in = uInt(n);
            pos += n;
        }
        const int r = inflate(zs, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            // The last block is usually partial: with 8192 bytes of room and 8000 still free, 192
            // are delivered.
            deliver(sink, d.block, BlockSize - zs->avail_out);
            return 0;
        }
        // Z_BUF_ERROR only means that this call made no progress, which the code below sorts out.
        // Z_NEED_DICT is positive and becomes -1, while Z_DATA_ERROR is passed on as -3.
        if (r != Z_OK && r != Z_BUF_ERROR) return r < 0 ? r : -1;
        // A full block is emptied before the early-end test, because lack of output room also
        // stops zlib. If the data ends exactly on a block boundary, a later call reports the end
        // with zero bytes left to deliver.
        if (zs->avail_out == 0) {
            deliver(sink, d.block, BlockSize);
            zs->next_out = d.block;
            zs->avail_out = uInt(BlockSize);
        } else if (r == Z_BUF_ERROR && pos == size) {
            return -2;  // the stream ended early
        }
    }
}

int32_t decodeZlib(Decoders& d, const CorpusEntry& entry, Sink& sink, bool raw) {
    for (const auto& [offset, length] : stripsOf(entry)) {
        const int32_t r = decodeZlibStream(d, entry.stream.data() + offset, length, sink, raw);
        if (r < 0) return r;
    }
    return 0;
}

// isal_inflate returns ISAL_DECOMP_OK both in mid-stream and at the end, so the loop watches
// block_state to learn that the stream is complete.
int32_t decodeIsalStream(Decoders& d, const uint8_t* in, size_t size, Sink& sink) {
    inflate_state* st = d.isal;
    isal_inflate_reset(st);
    st->crc_flag = ISAL_ZLIB;  // parses the zlib header and checks the Adler-32, as zlib does
    st->hist_bits = 0;
    size_t pos = 0;
    st->next_out = d.block;
    st->avail_out = uint32_t(BlockSize);
    st->avail_in = 0;
    while (st->block_state != ISAL_BLOCK_FINISH) {
        // ISA-L takes in all the input it is given and keeps what it cannot
        // yet decode, so it may still have output when the input is gone.
        if (st->avail_in == 0 && pos < size) {
            const size_t n = std::min(ChunkSize, size - pos);
            st->next_in = const_cast<uint8_t*>(in + pos);
            st->avail_in = uint32_t(n);
            pos += n;
        }
        // Remembered so that a call that produced nothing can be told from one that drained data
        // held inside ISA-L.
        const uint32_t before = st->avail_out;
        const int r = isal_inflate(st);
        if (r != ISAL_DECOMP_OK) return r < 0 ? r : -1;
        if (st->avail_out == 0) {
            deliver(sink, d.block, BlockSize);
            st->next_out = d.block;
            st->avail_out = uint32_t(BlockSize);
        } else if (pos == size && st->avail_in == 0 && st->avail_out == before &&
                   st->block_state != ISAL_BLOCK_FINISH) {
            return -2;  // no progress without more input: the stream ended early
        }
    }
    // Delivers the remainder, which is empty if the final bytes exactly filled a block inside the
    // loop.
    deliver(sink, d.block, BlockSize - st->avail_out);
    return 0;
}

int32_t decodeIsal(Decoders& d, const CorpusEntry& entry, Sink& sink) {
    for (const auto& [offset, length] : stripsOf(entry)) {
        const int32_t r = decodeIsalStream(d, entry.stream.data() + offset, length, sink);
        if (r < 0) return r;
    }
    return 0;
}

// Each strip into the whole picture's buffer, after the strips before it.
int32_t decodeLibdeflate(Decoders& d, const CorpusEntry& entry, Sink& sink) {
    // Counts the bytes written so far, which is both the next strip's position and the amount
    // taken off the remaining room. The buffer must hold the whole decoded entry, so
    // decodersCreate needs a largestDecoded no smaller than that.
    size_t at = 0;
    for (const auto& [offset, length] : stripsOf(entry)) {
        size_t produced = 0;
        const libdeflate_result r = libdeflate_zlib_decompress(d.libdeflate, entry.stream.data() + offset, length,
                                                               d.whole.data() + at, entry.decoded->size() - at, &produced);
        // libdeflate's error codes are positive, so they are negated and shifted by one: 1 becomes
        // -2 and 3 becomes -4.
        if (r != LIBDEFLATE_SUCCESS) return -int32_t(r) - 1;
        at += produced;
    }
    // The picture is delivered in one piece after the last strip, so a failed strip leaves the
    // sink without any output from this entry.
    deliver(sink, d.whole.data(), at);
    return 0;
}

}  // namespace

// The list depends on the build switches and on the filters registered so far, so call it after
// addOtherFilter.
std::vector<DecoderId> availableDecoders() {
    std::vector<DecoderId> ids;
#if ZEL_BENCH_HAVE_DECODER
    ids.push_back(DecoderId::OursStep);
#endif
#if ZEL_BENCH_HAVE_FILTER
    ids.push_back(DecoderId::OursFilter);
#endif
    if (otherCount > 0) ids.push_back(DecoderId::OtherFilter);
    if (otherCount > 1) ids.push_back(DecoderId::SecondFilter);
    ids.push_back(DecoderId::Zlib);
    ids.push_back(DecoderId::ZlibRaw);
    ids.push_back(DecoderId::Isal);
    ids.push_back(DecoderId::Libdeflate);
    return ids;
}

// For registered filters the pointer refers to the stored string. It stays valid when more filters
// are added, since addOtherFilter writes only to unused slots.
const char* decoderName(DecoderId id) {
    switch (id) {
        case DecoderId::OursStep: return "inflateStep";
        case DecoderId::OursFilter: return "ZelMain";
        case DecoderId::OtherFilter: return otherName[0].c_str();
        case DecoderId::SecondFilter: return otherName[1].c_str();
        case DecoderId::Zlib: return "zlib";
        case DecoderId::ZlibRaw: return "zlib-raw";
        case DecoderId::Isal: return "isa-l";
        case DecoderId::Libdeflate: return "libdeflate";
    }
    return "?";
}

bool decoderByDefault(DecoderId id) { return id != DecoderId::ZlibRaw; }

// Only records the path, which must not be null; a library that cannot be loaded shows up in
// decodersCreate. A null or empty name gets a default that depends on the slot. Returns false when
// all slots are taken.
bool addOtherFilter(const char* path, const char* name) {
    if (otherCount == MaxOtherFilters) return false;
    otherPath[otherCount] = path;
    otherName[otherCount] = name != nullptr && *name != 0 ? name : otherCount == 0 ? "ZelMain-other" : "ZelMain-second";
    ++otherCount;
    return true;
}

// Stops at the first failure with -1 and leaves what was already created in d for decodersRelease
// to free.
int32_t decodersCreate(Decoders& d, size_t largestDecoded) {
    d.zlib = new z_stream{};
    if (inflateInit(d.zlib) != Z_OK) return -1;
    d.zlibRaw = new z_stream{};
    // Negative window bits select bare Deflate data without header or trailer, here with the full
    // 32 KiB window (2 to the power 15).
    if (inflateInit2(d.zlibRaw, -15) != Z_OK) return -1;
    d.isal = new inflate_state{};
    isal_inflate_init(d.isal);
    d.libdeflate = libdeflate_alloc_decompressor();
    if (d.libdeflate == nullptr) return -1;
    d.whole.assign(largestDecoded, 0);
#if ZEL_BENCH_HAVE_DECODER
    if (decoderCreate(d.block, int32_t(BlockSize), &d.ours) != 0) return -1;
#endif
#if ZEL_BENCH_HAVE_FILTER
    d.filter = new FilterHost{};
    if (filterOpen(*d.filter, ZelMain) != 0) return -1;
#endif
#if ZEL_BENCH_HAVE_FILTER
    for (size_t k = 0; k < otherCount; ++k) {
        // RTLD_NOW makes unresolved symbols fail here and not in the middle of a measurement.
        // RTLD_LOCAL keeps each library's symbols out of the lookup for libraries loaded later,
        // which matters because they all export the name ZelMain.
        d.otherLibrary[k] = dlopen(otherPath[k].c_str(), RTLD_NOW | RTLD_LOCAL);
        if (d.otherLibrary[k] == nullptr) {
            std::fprintf(stderr, "error: %s\n", dlerror());
            return -1;
        }
        d.otherMain[k] = reinterpret_cast<MainProc>(dlsym(d.otherLibrary[k], "ZelMain"));
        if (d.otherMain[k] == nullptr) return -1;
        d.otherFilter[k] = new FilterHost{};
        if (filterOpen(*d.otherFilter[k], d.otherMain[k]) != 0) return -1;
    }
#endif
    return 0;
}

void decodersRelease(Decoders& d) {
    if (d.zlib != nullptr) inflateEnd(d.zlib);
    delete d.zlib;
    d.zlib = nullptr;
    if (d.zlibRaw != nullptr) inflateEnd(d.zlibRaw);
    delete d.zlibRaw;
    d.zlibRaw = nullptr;
    delete d.isal;
    d.isal = nullptr;
    if (d.libdeflate != nullptr) libdeflate_free_decompressor(d.libdeflate);
    d.libdeflate = nullptr;
#if ZEL_BENCH_HAVE_DECODER
    decoderRelease(&d.ours);
#endif
#if ZEL_BENCH_HAVE_FILTER
    if (d.filter != nullptr) filterClose(*d.filter, ZelMain);
#endif
    delete d.filter;
    d.filter = nullptr;
    // Goes over all slots and not just the registered ones; null pointers mark those that were
    // never filled.
    for (size_t k = 0; k < MaxOtherFilters; ++k) {
#if ZEL_BENCH_HAVE_FILTER
        // Closing calls into the library's code, so it has to come before dlclose unloads it.
        if (d.otherFilter[k] != nullptr) filterClose(*d.otherFilter[k], d.otherMain[k]);
#endif
        delete d.otherFilter[k];
        d.otherFilter[k] = nullptr;
        if (d.otherLibrary[k] != nullptr) dlclose(d.otherLibrary[k]);
        d.otherLibrary[k] = nullptr;
    }
}

// The filters undo the predictor and reduce the samples, so they are compared with the delivered
// bytes. The plain decoders stop at the inflated data, which is still differenced when the
// predictor is 2.
const Bytes& expectedOutput(DecoderId id, const CorpusEntry& entry) {
    return id == DecoderId::OursFilter || id == DecoderId::OtherFilter || id == DecoderId::SecondFilter ? *entry.delivered
                                                                                                  : *entry.decoded;
}

// Needs a successful decodersCreate and an id from availableDecoders, since the two
// registered-filter cases use their slots unchecked. An id whose case is not built in returns -1.
// After a failure the sink may already hold part of the output.
int32_t decodeEntry(Decoders& d, DecoderId id, const CorpusEntry& entry, Sink& sink) {
    switch (id) {
#if ZEL_BENCH_HAVE_DECODER
        case DecoderId::OursStep: return decodeOursStep(d, entry, sink);
#endif
#if ZEL_BENCH_HAVE_FILTER
        case DecoderId::OursFilter: return decodeFilter(*d.filter, ZelMain, entry, sink);
        case DecoderId::OtherFilter: return decodeFilter(*d.otherFilter[0], d.otherMain[0], entry, sink);
        case DecoderId::SecondFilter: return decodeFilter(*d.otherFilter[1], d.otherMain[1], entry, sink);
#endif
        case DecoderId::Zlib: return decodeZlib(d, entry, sink, false);
        case DecoderId::ZlibRaw: return decodeZlib(d, entry, sink, true);
        case DecoderId::Isal: return decodeIsal(d, entry, sink);
        case DecoderId::Libdeflate: return decodeLibdeflate(d, entry, sink);
        default: break;
    }
    return -1;
}

}  // namespace zelbench
