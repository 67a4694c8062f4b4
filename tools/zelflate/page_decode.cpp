// Driving the filter over one page. Each instance that decodes a page (one
// per worker thread) is sent, in order:
//
//   MsgTag        ImageWidth, ImageLength, BitsPerSample, Compression,
//                 PhotometricInterpretation, SamplesPerPixel, RowsPerStrip,
//                 PlanarConfiguration, Predictor (and SampleFormat)
//   MsgPrepare    the filter announces its output compression
//   MsgOpen       the filter allocates its buffer and decoder
//   MsgData ...   each strip or tile it takes as one zlib stream, in chunks of at
//                 most 65535 bytes, with a zero-count MsgData between two
//                 streams; decoded blocks come back on outputLink
//   MsgClose
//
// A tile is handed over as an image of its own: ImageWidth is the tile
// width, so that the filter's predictor rows are the tile's rows. A plane
// of a planar page (planar configuration 2) is handed over as an image of
// one sample per pixel: the filter undoes the predictor along the plane's
// rows and reduces its samples; the host interleaves the planes.

#include "page_decode.h"

#include <algorithm>
#include <cstring>

namespace {

// TIFF's own tag numbers. They are used to send the page's description and again as keys into
// inst.forwarded when the filter's answers are read back.
constexpr uint16_t tagImageWidth = 256;
constexpr uint16_t tagImageLength = 257;
constexpr uint16_t tagBitsPerSample = 258;
constexpr uint16_t tagCompression = 259;
constexpr uint16_t tagPhotometric = 262;
constexpr uint16_t tagSamplesPerPixel = 277;
constexpr uint16_t tagRowsPerStrip = 278;
constexpr uint16_t tagPlanarConfig = 284;
constexpr uint16_t tagPredictor = 317;
constexpr uint16_t tagSampleFormat = 339;


struct Tag {
    uint16_t tag;
    uint64_t value;
};

// The tags a page's instances are sent, in order.
std::vector<Tag> pageTags(const PageInfo& info) {
    // For a tile, ImageLength and RowsPerStrip both become the tile length, so the filter sees an
    // image made of a single strip.
    const uint32_t rows = info.tiled ? info.tileLength : info.rowsPerStrip;
    std::vector<Tag> tags = {
        {tagImageWidth, chunkWidth(info)},
        {tagImageLength, info.tiled ? info.tileLength : info.length},
        {tagBitsPerSample, info.bitsPerSample},
        {tagCompression, info.compression},
        {tagPhotometric, info.photometric},
        {tagSamplesPerPixel, chunkSamples(info)},
        {tagRowsPerStrip, rows},
        {tagPlanarConfig, info.planarConfig},
        {tagPredictor, info.predictor},
    };
    // Sent only when the input carries the tag, so the lists of two pages can differ in length as
    // well as in values.
    if (info.hasSampleFormat) {
        tags.push_back({tagSampleFormat, info.sampleFormat});
    }
    return tags;
}

// Stops at the first tag the filter refuses and returns the filter's own negative status, with the
// tag number in the error.
int32_t sendPageTags(FilterInstance& inst, const PageInfo& info, std::string& error) {
    for (const Tag& tag : pageTags(info)) {
        const int32_t status = instanceSendTag(inst, tag.tag, tag.value);
        if (status < 0) {
            error = pageName(info) + ": the filter refused tag " + std::to_string(tag.tag) + ": " +
                    describeFilterStatus(status, inst.filterId);
            return status;
        }
    }
    return 0;
}

}  // namespace

// Two pages count as the same when the filter would be sent identical tags. Comparing the lists
// that pageTags builds keeps this in step with what is really sent; differences that are not sent,
// such as the colour map, do not matter. The sizes are compared first because this form of
// std::equal takes y to be at least as long as x.
bool pageSameForFilter(const PageInfo& a, const PageInfo& b) {
    const std::vector<Tag> x = pageTags(a);
    const std::vector<Tag> y = pageTags(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const Tag& p, const Tag& q) {
               return p.tag == q.tag && p.value == q.value;
           });
}

// Maps page numbers onto 1 to 65535 and so avoids 0: page 0 gives 1, page 65534 gives 65535, and
// page 65535 starts again at 1. Pages 65535 apart therefore share an id.
uint16_t filterIdFor(const PageInfo& info) { return static_cast<uint16_t>(info.page % 0xFFFF + 1); }

// The fourth of four planes is dropped, to match what reducedSamples does to interleaved pixels;
// other plane counts stay as they are.
uint32_t keptPlanes(const PageInfo& info) { return info.planes == 4 ? 3 : info.planes; }

// Sends the tags and MsgPrepare, then reads from the instance what the filter announced for its
// output. It sends no MsgOpen, so the caller can either go on to decode or drop the instance. The
// view should come in fresh, as compressionEchoed is set here but not cleared.
int32_t pageNegotiate(FilterInstance& inst, const PageInfo& info, FilterView& view, std::string& error) {
    int32_t status = sendPageTags(inst, info, error);
    if (status < 0) {
        return status;
    }
    status = instanceSend(inst, MsgPrepare, 0, 0);
    if (status < 0) {
        error = pageName(info) + ": MsgPrepare failed: " + describeFilterStatus(status, inst.filterId);
        return status;
    }
    // Looked up only after MsgPrepare, the message on which the filter announces its output. All
    // three tags are needed, since without them the layout of the decoded bytes is unknown.
    const auto bits = inst.forwarded.find(tagBitsPerSample);
    const auto samples = inst.forwarded.find(tagSamplesPerPixel);
    const auto compression = inst.forwarded.find(tagCompression);
    if (bits == inst.forwarded.end() || samples == inst.forwarded.end() || compression == inst.forwarded.end()) {
        error = pageName(info) + ": the filter did not forward BitsPerSample, SamplesPerPixel and Compression";
        return -1;
    }
    view.bitsPerSample = static_cast<uint16_t>(bits->second.value);
    view.samplesPerPixel = static_cast<uint16_t>(samples->second.value);
    view.compression = compression->second.value;
    view.compressionRewritten = compression->second.rewritten;
    // The tag number sits in the low 16 bits of wparam. There is no early exit, so if Compression
    // was echoed more than once the last value is kept.
    for (const LinkCall& call : inst.echoed) {
        if (call.message == MsgTag && (call.wparam & 0xFFFF) == tagCompression) {
            view.compressionEchoed = true;
            view.echoedCompression = call.lparam;
        }
    }
    // Tested once the view is filled in, so the announced and echoed values can still be read from
    // it after this failure.
    if (view.compression != 1) {
        error = pageName(info) + ": the filter announces Compression " + std::to_string(view.compression) +
                " for its output; the host takes uncompressed data (1) only";
        return -1;
    }
    if (view.bitsPerSample == 0 || view.samplesPerPixel == 0) {
        error = pageName(info) + ": the filter announces " + std::to_string(view.samplesPerPixel) + " samples of " +
                std::to_string(view.bitsPerSample) + " bits";
        return -1;
    }
    return 0;
}

// Samples that carry colour for a photometric interpretation: three for RGB, YCbCr and CIELab,
// four for separated inks, one for the rest, such as gray and palette. pageDescribe counts
// whatever lies beyond as extra samples.
uint16_t colourSamples(uint16_t photometric) {
    switch (photometric) {
        case 2:
        case 6:
        case 8: return 3;
        case 5: return 4;
        default: return 1;
    }
}

// Describes the output page from the input's tags and the bits and samples that the filter
// delivers. The image is replaced as a whole, so anything a caller adds to it, such as the kept
// tags, has to be set after this call.
void pageDescribe(const PageInfo& info, uint16_t bits, uint16_t samples, DecodedImage& image) {
    // For a planar page the filter only ever saw one sample per pixel, so its count is replaced by
    // the number of planes that are interleaved.
    if (info.planes > 1) {
        samples = static_cast<uint16_t>(keptPlanes(info));
    }
    image = DecodedImage{};
    image.page = info.page;
    image.subIfd = info.subIfd;
    image.width = info.width;
    image.length = info.length;
    image.bitsPerSample = bits;
    image.samplesPerPixel = samples;
    image.photometric = info.photometric;
    image.sampleFormat = info.sampleFormat;
    const uint16_t colour = colourSamples(info.photometric);
    // RGB with alpha cut to 3 samples leaves 0 extras, and gray with alpha leaves 1. The
    // comparison matters for separated inks cut from 4 samples to 3: 3 - 4 would turn into a huge
    // size_t.
    const size_t extras = samples > colour ? samples - colour : 0;
    image.extraSamples.assign(info.extraSamples.begin(),
                              info.extraSamples.begin() + static_cast<std::ptrdiff_t>(
                                                              extras < info.extraSamples.size() ? extras
                                                                                                : info.extraSamples.size()));
    // If the input names fewer extra samples than there are, the rest get 0, which TIFF defines as
    // unspecified data.
    image.extraSamples.resize(extras, 0);
    image.colormap = info.colormap;
    image.hasResolution = info.hasResolution;
    image.xResolution = info.xResolution;
    image.yResolution = info.yResolution;
    image.resolutionUnit = info.resolutionUnit;
    // Computed from the output's bits and samples, not the input's, because the writers step
    // through the decoded rows by this size.
    image.rowBytes = rowBytes(info.width, samples, bits);
}

// Gives the size that data of the input's depth and sample count has after reduction: 48000 bytes
// of four 16-bit samples become 24000, then 18000. Dividing by 4 before multiplying by 3 counts
// whole pixels only.
size_t reducedSize(size_t size, uint16_t bits, uint16_t samples) {
    if (reducedBits(bits) != bits) {
        size /= 2;
    }
    if (reducedSamples(samples) != samples) {
        size = size / 4 * 3;
    }
    return size;
}

// Uses the samples per pixel as handed to the filter, so a block from one plane of a planar page
// is at most halved and does not lose a quarter as well.
uint64_t deliveredBlockSize(const PageInfo& info) {
    return reducedSize(ZelBlockSize, info.bitsPerSample, static_cast<uint16_t>(chunkSamples(info)));
}

// Reduces in place and returns the new size; bytes past it are leftovers. Dropping the fourth
// sample works on single bytes, so four-sample data must have 8 or 16 bits, which pageCheck
// enforces for interleaved pages.
size_t reduceSamples(uint8_t* data, size_t size, uint16_t bits, uint16_t samples) {
    if (bits == 16) {
        // Keeps the high byte of each sample, so 0x1234 becomes 0x12. Going upwards is required:
        // byte i is written after the sample at 2 * i has been read, so no unread sample is
        // overwritten. memcpy avoids any demand on the buffer's alignment.
        for (size_t i = 0; i < size / 2; i++) {
            uint16_t sample;
            std::memcpy(&sample, data + 2 * i, 2);
            data[i] = static_cast<uint8_t>(sample >> 8);
        }
        size /= 2;
    }
    // Runs after the halving, when each sample is one byte. Pixel p moves from 4 * p down to 3 *
    // p, so again the writes never overtake the reads.
    if (samples == 4) {
        for (size_t p = 0; p < size / 4; p++) {
            data[3 * p] = data[4 * p];
            data[3 * p + 1] = data[4 * p + 1];
            data[3 * p + 2] = data[4 * p + 2];
        }
        size = size / 4 * 3;
    }
    return size;
}

uint16_t reducedBits(uint16_t bits) { return bits == 16 ? 8 : bits; }
uint16_t reducedSamples(uint16_t samples) { return samples == 4 ? 3 : samples; }

// Turns away pages that the filter or the host cannot handle, and leaves reason untouched when the
// page passes. tileLength, or rowsPerStrip for strips, must not be zero, as the chunk count
// divides by it.
int32_t pageCheck(const TiffFile& file, const PageInfo& info, std::string& reason) {
    const std::string page = pageName(info);
    const uint32_t bits = info.bitsPerSample;
    const uint32_t samples = info.samplesPerPixel;
    if (info.compression != 8 && info.compression != 32946) {
        reason = page + ": compression " + std::to_string(info.compression) + " (" +
                 compressionName(info.compression) + ") is not Deflate; the filter decodes Deflate (8 or 32946) only";
        return -1;
    }
    if (info.planarConfig != 1 && info.planarConfig != 2) {
        reason = page + ": planar configuration " + std::to_string(info.planarConfig) + " is not a known layout";
        return -1;
    }
    // Zero is tested on its own because 0 % 8 is 0 and would pass for whole bytes.
    if (info.planes > 1 && (bits % 8 != 0 || bits == 0 || bits > 64)) {
        reason = page + ": planar configuration 2 (each sample in a plane of its own) with " + std::to_string(bits) +
                 "-bit samples is not supported; the planes are interleaved for samples of whole bytes only";
        return -1;
    }
    if (info.width == 0 || info.length == 0) {
        reason = page + " is empty (" + std::to_string(info.width) + " x " + std::to_string(info.length) + ")";
        return -1;
    }
    // The limit is the largest signed 32-bit number. It applies to the width handed to the filter,
    // so a very wide image passes if its tiles are narrow enough.
    if (chunkWidth(info) > 0x7FFFFFFF) {
        reason = page + ": rows of " + std::to_string(chunkWidth(info)) + " pixels are too wide for the filter";
        return -1;
    }
    // Samples of up to 8 bits have no byte order, so such pages pass even from a big-endian file.
    if (file.bigEndian && bits > 8) {
        reason = page + ": " + std::to_string(bits) +
                 "-bit samples stored big-endian (an MM file) are not supported; the filter takes samples wider "
                 "than 8 bits low byte first";
        return -1;
    }
    if (info.predictor != 1 && info.predictor != 2) {
        reason = page + ": Predictor " + std::to_string(info.predictor) +
                 (info.predictor == 3 ? " (floating point)" : "") +
                 " is not supported; the filter undoes horizontal differencing (Predictor 2) only";
        return -1;
    }
    if (info.predictor == 2 && bits != 8 && bits != 16) {
        reason = page + ": Predictor 2 with " + std::to_string(bits) +
                 "-bit samples is not supported; the filter undoes the predictor for 8- and 16-bit samples only";
        return -1;
    }
    // Planar pages are exempt, since each plane reaches the filter with one sample per pixel.
    if (info.predictor == 2 && info.planes == 1 && samples != 1 && samples != 3 && samples != 4) {
        reason = page + ": Predictor 2 with " + std::to_string(samples) +
                 " samples per pixel is not supported; the filter undoes the predictor for 1, 3 or 4 samples";
        return -1;
    }
    if (info.planes == 1 && samples == 4 && bits != 8 && bits != 16) {
        reason = page + ": 4 samples per pixel of " + std::to_string(bits) +
                 " bits are not supported; the filter drops the fourth sample of 8- and 16-bit pixels only";
        return -1;
    }
    if (info.photometric == 6 && (info.ycbcrSubH != 1 || info.ycbcrSubV != 1)) {
        reason = page + ": YCbCr with subsampling " + std::to_string(info.ycbcrSubH) + " x " +
                 std::to_string(info.ycbcrSubV) + " is not supported";
        return -1;
    }
    // A tile of 20 one-bit pixels would take 20 bits and end inside a byte, so it is refused,
    // while 16 pixels fill 2 bytes. The product is formed in 64 bits so that large tile widths do
    // not wrap.
    if (info.tiled && (uint64_t{info.tileWidth} * chunkSamples(info) * bits) % 8 != 0) {
        reason = page + ": tiles of " + std::to_string(info.tileWidth) + " pixels do not end on a byte";
        return -1;
    }
    // Rounds up: 100 rows in strips of 32 give (100 + 31) / 32 = 4. The 64-bit sum matters when
    // RowsPerStrip is 4294967295, TIFF's way of saying one strip: the result is 1, where a 32-bit
    // sum would wrap and give 0.
    const uint64_t down = info.tiled ? (uint64_t{info.length} + info.tileLength - 1) / info.tileLength
                                     : (uint64_t{info.length} + info.rowsPerStrip - 1) / info.rowsPerStrip;
    // Each plane has a full set of chunks of its own, so 4 strips in 3 planes make 12.
    if (info.chunkCount != down * info.chunksAcross * info.planes) {
        reason = page + ": " + std::to_string(info.chunkCount) + (info.tiled ? " tiles" : " strips") + " where " +
                 std::to_string(down * info.chunksAcross * info.planes) + " are expected";
        return -1;
    }
    return 0;
}

// Asks the filter what it would deliver, using a short-lived instance that never gets MsgOpen or
// data. The instance is destroyed whether or not the negotiation succeeded, and the negotiation's
// status is what the caller gets.
int32_t pageFilterView(FilterHost& host, const PageInfo& info, FilterView& view, std::string& error) {
    FilterInstance inst;
    int32_t status = instanceCreate(host, inst, filterIdFor(info), error);
    if (status < 0) {
        return status;
    }
    status = pageNegotiate(inst, info, view, error);
    instanceDestroy(inst);
    return status;
}


// Watches only pages whose 16-bit integer samples, unsigned (1) or signed (2), come out as 8 bits.
// Starting again clears the range gathered from an earlier page.
void flatWatchStart(FlatWatch& watch, const PageInfo& info, const DecodedImage& image) {
    watch = FlatWatch{};
    watch.watching = info.bitsPerSample == 16 && image.bitsPerSample == 8 &&
                     (info.sampleFormat == 1 || info.sampleFormat == 2);
    watch.isSigned = info.sampleFormat == 2;
}

// Takes decoded bytes, each the high byte of a 16-bit sample, and widens the range kept in watch
// from band to band. Once a band has ended the watch, later calls return at once.
void flatWatchBand(FlatWatch& watch, const uint8_t* data, uint64_t bytes) {
    // Pieces of 64 KiB: the OR of a piece tells whether any of its samples
    // is beyond the range (a loop the compiler makes of vector steps), and
    // the watch ends at the first such piece.
    const auto bias = static_cast<uint8_t>(watch.isSigned ? 16 : 0);
    for (uint64_t at = 0; watch.watching && at < bytes; at += 65536) {
        const uint64_t end = std::min<uint64_t>(bytes, at + 65536);
        uint8_t any = 0;
        for (uint64_t i = at; i < end; i++) {
            any |= static_cast<uint8_t>(data[i] + bias);
        }
        // A high byte may be 0 to 15, or -16 to 15 when signed. The bias moves the signed range to
        // 0 to 31, so one mask of the top bits tests both ends: -17 becomes 0xFF and 16 becomes
        // 0x20, and both hit 0xE0. Since an OR keeps every bit that was set, one byte out of range
        // is enough to show.
        if ((any & (watch.isSigned ? 0xE0 : 0xF0)) != 0) {
            watch.watching = false;
            break;
        }
        for (uint64_t i = at; i < end; i++) {
            const int v = watch.isSigned ? static_cast<int8_t>(data[i]) : data[i];
            watch.lowest = std::min(watch.lowest, v);
            watch.highest = std::max(watch.highest, v);
        }
    }
}

std::string flatWatchText(const FlatWatch& watch) {
    // Empty when the watch ended early or never began; a highest below the lowest means that no
    // byte was seen.
    if (!watch.watching || watch.highest < watch.lowest) {
        return "";
    }
    const std::string range = watch.lowest == watch.highest
                                  ? std::to_string(watch.highest) + " throughout"
                                  : "only " + std::to_string(watch.lowest) + " to " + std::to_string(watch.highest);
    // A high byte v stands for samples from v * 256 to v * 256 + 255. Unsigned bytes of 0 to 3
    // thus read as below 1024, and signed bytes of -1 to 0 as within -256 to 255.
    const std::string bound =
        watch.isSigned ? "within " + std::to_string(watch.lowest * 256) + " to " + std::to_string(watch.highest * 256 + 255)
                       : "below " + std::to_string((watch.highest + 1) * 256);
    return "its 16-bit samples are all " + bound + ", using little more than their low byte; the output keeps their " +
           "high byte, which holds " + range + ": the picture is nearly flat";
}
