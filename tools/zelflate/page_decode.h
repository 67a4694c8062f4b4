// One page and the filter: the checks of what it can take, the tags sent to
// an instance and what the filter makes of them, and the description of the
// decoded page. The decoding itself is band_decode's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter_host.h"
#include "page_tags.h"
#include "progress.h"
#include "tiff_input.h"

// A decoded page, described by what the filter announced (bits and samples
// per pixel from the tags it forwarded) and by the page's other tags.
struct DecodedImage {
    uint32_t page = 0;
    uint32_t subIfd = 0;          // 0 for a page, k for its k-th SubIFD
    uint32_t subIfdsWritten = 0;  // of a page: the SubIFDs that follow it into a TIFF output
    uint32_t width = 0;
    uint32_t length = 0;
    uint16_t bitsPerSample = 8;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = 1;
    uint16_t sampleFormat = 1;
    std::vector<uint16_t> extraSamples;
    std::vector<uint16_t> colormap;
    bool hasResolution = false;
    float xResolution = 0;
    float yResolution = 0;
    uint16_t resolutionUnit = 2;
    uint64_t rowBytes = 0;
    std::vector<TagValue> tags;  // the input's tags that the output keeps (page_tags)
};

// What one filter instance made of a page's tags: the tags forwarded to the
// default procedure and the Compression tag echoed.
struct FilterView {
    uint16_t bitsPerSample = 0;
    uint16_t samplesPerPixel = 0;
    uint64_t compression = 0;
    bool compressionRewritten = false;
    bool compressionEchoed = false;
    uint64_t echoedCompression = 0;
};

// Checks that the filter can take the page; the reason otherwise.
int32_t pageCheck(const TiffFile& file, const PageInfo& info, std::string& reason);

// Whether the two pages send the filter the same tags.
bool pageSameForFilter(const PageInfo& a, const PageInfo& b);

// Sends the page's tags and MsgPrepare to a fresh instance and reports what
// came out, without decoding anything.
int32_t pageFilterView(FilterHost& host, const PageInfo& info, FilterView& view, std::string& error);

// Sends the page's tags and MsgPrepare to an instance and reads back what
// the filter forwarded and announced.
int32_t pageNegotiate(FilterInstance& inst, const PageInfo& info, FilterView& view, std::string& error);

// The filter's reductions applied to decoded samples in the machine's byte
// order (16-bit samples to their high byte, a fourth sample dropped), in
// place; gives the reduced size.
size_t reduceSamples(uint8_t* data, size_t size, uint16_t bits, uint16_t samples);

// The size that `size` decoded bytes have after the reductions.
size_t reducedSize(size_t size, uint16_t bits, uint16_t samples);

// The size of every block the filter delivers for the page's strips or
// tiles but a stream's last: ZelBlockSize decoded bytes, reduced.
uint64_t deliveredBlockSize(const PageInfo& info);

// The planes of a planar page that the output keeps: all, or the first
// three of four (as the filter drops the fourth of four interleaved samples).
uint32_t keptPlanes(const PageInfo& info);

// Samples per pixel of the colour model alone, without extra samples.
uint16_t colourSamples(uint16_t photometric);

// The filter instance id of the page's instances.
uint16_t filterIdFor(const PageInfo& info);

// Fills the description of the image the filter makes of the page, given the
// bits and samples per pixel it announced (for a planar page: of one plane;
// the image has the kept planes' samples); the pixels are left empty.
void pageDescribe(const PageInfo& info, uint16_t bits, uint16_t samples, DecodedImage& image);

// Whether a page of 16-bit samples uses little more than their low byte, so
// that its output, the high bytes, is nearly flat: a DEM of 0 to 2008 comes
// out as 0 to 7. Watched band by band as the output is written; the watch
// ends at the first sample of the output beyond 15 (for signed samples,
// beyond -16 to 15), which in most pages is one of the first.
struct FlatWatch {
    bool watching = false;  // a page of 16-bit samples reduced, not yet found to use its high bytes
    bool isSigned = false;
    int lowest = 255;       // of the output's samples seen, while watching
    int highest = -128;
};
void flatWatchStart(FlatWatch& watch, const PageInfo& info, const DecodedImage& image);
void flatWatchBand(FlatWatch& watch, const uint8_t* data, uint64_t bytes);
// "its 16-bit samples are all below 2048: ..." for a page still watched at
// its end; empty otherwise.
std::string flatWatchText(const FlatWatch& watch);

// The samples the filter delivers for the page's: 16 bits become 8, four
// samples per pixel become three.
uint16_t reducedBits(uint16_t bits);
uint16_t reducedSamples(uint16_t samples);
