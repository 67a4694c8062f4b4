// Decoding one page on several threads, band by band. Strips and tiles are
// independent zlib streams: each worker thread drives a filter instance of
// its own and takes the next strip or tile in file order; the caller takes
// the decoded page back in bands, in order, and writes each before asking
// for the next. A band is a run of whole strips (about 4 MiB) or
// one row of tiles; a few bands are held at once, so memory depends on the
// band size and the number of threads, not on the size of the page.
//
// With a reference, each worker also decodes its strip or tile with
// libtiff's own decoder (on a libtiff handle of its own), reduced as the
// filter reduces, into a second copy of the band: `verify` compares the two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "filter_host.h"
#include "page_decode.h"
#include "tiff_input.h"

// Strips are grouped into bands of about this many decoded bytes, unless
// told otherwise.
constexpr uint64_t bandTargetBytesDefault = uint64_t{4} << 20;

// How a page falls into bands (the same whatever the number of threads, so
// that outputs laid out by band do not depend on it).
struct BandLayout {
    uint32_t chunksPerBand = 1;  // strips per band, or tiles per row of tiles
    uint32_t rowsPerBand = 0;    // rows of the image in every band but the last
    uint32_t bandCount = 0;
    uint64_t bandBytes = 0;      // bytes of a full band of the decoded image
};

void bandLayoutFor(const PageInfo& info, const DecodedImage& image, uint64_t targetBytes, BandLayout& layout);

// One band as the caller receives it: `rows` rows of the image from `firstRow`.
struct Band {
    uint32_t index = 0;
    uint32_t firstRow = 0;
    uint32_t rows = 0;
    const uint8_t* data = nullptr;       // the filter's pixels, rows of image.rowBytes
    const uint8_t* reference = nullptr;  // libtiff's, with a reference
    uint64_t compressedBytes = 0;        // of the band's strips or tiles
};

struct BandWorker;

// A worker kept from one page to the next: a stack of like pages, each
// decoded by the caller on one worker, goes through one filter instance,
// set up once.
struct BandReuse {
    BandWorker* worker = nullptr;
    PageInfo info;  // the page it was set up for
};
void bandReuseRelease(BandReuse& reuse);

struct BandDecoder {
    FilterHost* host = nullptr;
    const TiffFile* file = nullptr;
    PageInfo info;
    DecodedImage image;  // the description of the decoded page (no pixels)
    BandLayout layout;
    bool withReference = false;
    uint32_t planes = 1;     // planes decoded and interleaved; 1 for interleaved samples
    uint32_t itemCount = 0;  // strips or tiles to decode: those of the kept planes
    uint32_t threads = 1;
    uint32_t slots = 1;  // bands held at once
    bool callerDecodes = false;  // no worker thread: the caller decodes the page itself
    BandReuse* reuse = nullptr;
    std::vector<std::vector<uint8_t>> slotData;
    std::vector<std::vector<uint8_t>> slotReference;

    // Work items are the strips or tiles in band order: for each band, the
    // band's strips or tiles of plane 0, then of plane 1, ...
    std::mutex lock;
    std::condition_variable workersWake;
    std::condition_variable callerWake;
    uint32_t nextItem = 0;        // the next item to take
    std::vector<uint32_t> retry;  // items given back by a worker that ran short of memory
    uint32_t bandsReleased = 0;   // bands the caller is done with
    std::vector<uint8_t> itemDone;
    uint32_t failedItem = UINT32_MAX;  // the first item that failed
    int32_t failedStatus = 0;
    std::string failedError;
    uint32_t workersActive = 0;
    bool stopping = false;
    std::vector<BandWorker*> workers;
    std::vector<BandWorker*> threadsRunning;
    // What the decode of a strip or tile noticed and got past (its stream
    // gave more than it holds), by strip or tile, in the order found.
    std::vector<std::pair<uint32_t, std::string>> notes;
};

// The notes of a page decoded whole, in strip or tile order, one line
// ("strip 4: ...; 2 more strips like it"), or empty.
std::string bandNotes(const BandDecoder& decoder);

// Lays out the bands of the page the filter described in `view`, checks
// that they fit in memory (the page is refused with its sizes otherwise)
// and starts the workers: at most `threads`, fewer for a page of fewer
// strips or tiles, or when memory is short. With `reuse`, a page decoded by
// the caller takes the worker kept there when it was set up for the same
// tags, and leaves its own there when it ends well.
int32_t bandDecodeStart(BandDecoder& decoder, FilterHost& host, const TiffFile& file, const PageInfo& info,
                        const FilterView& view, uint32_t threads, uint64_t bandBytes, bool withReference,
                        BandReuse* reuse, std::string& error);

// Waits for the next band. 1 with a band, 0 after the last, negative with
// the error of the first strip or tile in order that failed.
int32_t bandDecodeNext(BandDecoder& decoder, Band& band, std::string& error);

// Stops the workers and releases everything (also after an error).
void bandDecodeFinish(BandDecoder& decoder);

// Decodes the whole page band by band, calling `take(band)` for each in
// order (a negative status from it stops the decode), and `progress` with
// the band's compressed bytes; releases everything at the end.
template <typename Take, typename Advance>
int32_t bandDecodeAll(BandDecoder& decoder, Take take, Advance advance, std::string& error) {
    Band band;
    int32_t status = 0;
    for (;;) {
        status = bandDecodeNext(decoder, band, error);
        if (status <= 0) {
            break;
        }
        status = take(band, error);
        if (status < 0) {
            break;
        }
        advance(band.compressedBytes);
    }
    bandDecodeFinish(decoder);
    return status;
}

// The number of processors this process may run on.
uint32_t availableCores();

// Called once at start: under an address-space limit, worker threads share
// the allocator's main arena instead of reserving one each.
void memorySetUp();
