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
#include <thread>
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

struct BandDecoder {
    FilterHost* host = nullptr;
    const TiffFile* file = nullptr;
    PageInfo info;
    DecodedImage image;  // the description of the decoded page (no pixels)
    BandLayout layout;
    bool withReference = false;
    int fd = -1;
    uint32_t threads = 1;
    uint32_t slots = 1;  // bands held at once
    std::vector<std::vector<uint8_t>> slotData;
    std::vector<std::vector<uint8_t>> slotReference;

    std::mutex lock;
    std::condition_variable workersWake;
    std::condition_variable callerWake;
    uint32_t nextChunk = 0;       // the next strip or tile to take
    uint32_t bandsReleased = 0;   // bands the caller is done with
    std::vector<uint8_t> chunkDone;
    uint32_t failedChunk = UINT32_MAX;  // the first strip or tile that failed
    int32_t failedStatus = 0;
    std::string failedError;
    bool stopping = false;
    std::vector<BandWorker*> workers;
    std::vector<std::thread> threadsRunning;
};

// Reads the page's description through a filter instance, lays out the
// bands, checks that they fit in memory (the page is refused with its sizes
// otherwise) and starts the workers: at most `threads`, fewer for a page of
// fewer strips or tiles, or when memory is short.
int32_t bandDecodeStart(BandDecoder& decoder, FilterHost& host, const TiffFile& file, const PageInfo& info,
                        uint32_t threads, uint64_t bandBytes, bool withReference, std::string& error);

// Waits for the next band. 1 with a band, 0 after the last, negative with
// the error of the first strip or tile in order that failed.
int32_t bandDecodeNext(BandDecoder& decoder, Band& band, std::string& error);

// Stops the workers and releases everything (also after an error).
void bandDecodeFinish(BandDecoder& decoder);

// The number of processors this process may run on.
uint32_t availableCores();
