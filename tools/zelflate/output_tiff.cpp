// Uncompressed TIFF output with libtiff, one directory per page. The page's
// description is the filter's (bits and samples per pixel as announced);
// photometric interpretation, extra samples, colour map and resolution are
// carried over from the input, and so is every tag kept (page_tags): each
// copied with its type and values, registered with libtiff first when
// libtiff does not know it.

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "output.h"

namespace {

// A value as a number, from the input's type.
double valueAt(const TagValue& value, uint64_t i) {
    // The bytes are taken to be in the machine's order already, and the caller keeps i below
    // value.count, as nothing here compares it with the size of the bytes.
    const uint8_t* p = value.bytes.data();
    switch (value.type) {
        case 1:
        case 7: return p[i];
        case 6: return static_cast<int8_t>(p[i]);
        // memcpy instead of a cast pointer: a byte vector's elements can start at an address that
        // is not aligned for the wider type.
        case 3: { uint16_t v; std::memcpy(&v, p + 2 * i, 2); return v; }
        case 8: { int16_t v; std::memcpy(&v, p + 2 * i, 2); return v; }
        case 4: { uint32_t v; std::memcpy(&v, p + 4 * i, 4); return v; }
        case 9: { int32_t v; std::memcpy(&v, p + 4 * i, 4); return v; }
        case 11: { float v; std::memcpy(&v, p + 4 * i, 4); return v; }
        case 12: { double v; std::memcpy(&v, p + 8 * i, 8); return v; }
        case 5: {
            uint32_t v[2];
            std::memcpy(v, p + 8 * i, 8);
            // A rational is numerator over denominator, so 3 and 2 give 1.5. A zero denominator
            // gives 0, which keeps infinities and NaN out of the integer casts in valuesFor.
            return v[1] == 0 ? 0.0 : static_cast<double>(v[0]) / v[1];
        }
        case 10: {
            int32_t v[2];
            std::memcpy(v, p + 8 * i, 8);
            return v[1] == 0 ? 0.0 : static_cast<double>(v[0]) / v[1];
        }
        // A double holds integers exactly up to 2^53; 64-bit values beyond that are rounded here.
        case 16: { uint64_t v; std::memcpy(&v, p + 8 * i, 8); return static_cast<double>(v); }
        case 17: { int64_t v; std::memcpy(&v, p + 8 * i, 8); return static_cast<double>(v); }
        default: return 0;
    }
}

// Rationals count as floating because libtiff takes and gives them as float or double, not as two
// integers.
bool isFloating(TIFFDataType type) {
    return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
}

// The values laid out as libtiff takes them for `field`: elements of its
// storage size, as its type. Values of the same width and kind are the
// input's bytes as they are.
std::vector<uint8_t> valuesFor(const TIFFField* field, const TagValue& value, uint64_t& count) {
    const int size = TIFFFieldSetGetSize(field);
    const TIFFDataType type = TIFFFieldDataType(field);
    const bool inputFloating = value.type == 5 || value.type == 10 || value.type == 11 || value.type == 12;
    // Bytes per value, so three SHORTs in 6 bytes give 2 and a rational gives 8. A count of 0 is
    // caught before the division.
    const uint64_t inputSize = value.count == 0 ? 0 : value.bytes.size() / value.count;
    count = value.count;
    // copyTag takes an empty result as the sign to leave the tag out.
    if (size <= 0) {
        return {};
    }
    // Signedness is not compared: integers of equal width pass as bit patterns. Rationals are
    // excluded even at equal width, because their 8 bytes are two integers and not a double.
    if ((!isFloating(type) && !inputFloating && inputSize == static_cast<uint64_t>(size)) ||
        (type == TIFF_DOUBLE && value.type == 12) || (type == TIFF_FLOAT && value.type == 11)) {
        return value.bytes;
    }
    // The count changes from values to bytes here: ten LONGs for a one-byte field become 40 bytes,
    // and copyTag has to pass 40 to libtiff.
    if (size == 1) {
        count = value.bytes.size();  // opaque bytes (UNDEFINED, BYTE) of a value stored otherwise
        return value.bytes;
    }
    std::vector<uint8_t> out(value.count * static_cast<uint64_t>(size));
    for (uint64_t i = 0; i < value.count; i++) {
        const double v = valueAt(value, i);
        uint8_t* at = out.data() + i * static_cast<uint64_t>(size);
        // The storage size, not the field type, tells float from double, since a rational field
        // can be held as either.
        if (isFloating(type) && size == 4) {
            const auto f = static_cast<float>(v);
            std::memcpy(at, &f, 4);
        } else if (isFloating(type)) {
            std::memcpy(at, &v, 8);
        } else if (size == 2) {
            // The cast goes through int64_t because converting a negative double straight to an
            // unsigned type is undefined. Fractions are cut off and the value wraps to the field's
            // width: -1 becomes 65535 and 70000 becomes 4464.
            const auto n = static_cast<uint16_t>(static_cast<int64_t>(v));
            std::memcpy(at, &n, 2);
        } else if (size == 4) {
            const auto n = static_cast<uint32_t>(static_cast<int64_t>(v));
            std::memcpy(at, &n, 4);
        } else {
            const auto n = static_cast<uint64_t>(static_cast<int64_t>(v));
            std::memcpy(at, &n, 8);
        }
    }
    return out;
}

// Copies one kept tag into the page being written.
void copyTag(TiffWriter& writer, const TagValue& value) {
    TIFF* tif = writer.handle;
    const TIFFField* field = TIFFFindField(tif, value.tag, TIFF_ANY);
    if (field == nullptr) {
        writer.fieldNames.push_back("Tag" + std::to_string(value.tag));
        TIFFFieldInfo info{};
        info.field_tag = value.tag;
        info.field_readcount = TIFF_VARIABLE2;
        info.field_writecount = TIFF_VARIABLE2;
        info.field_type = static_cast<TIFFDataType>(value.type);
        info.field_bit = FIELD_CUSTOM;
        info.field_oktochange = 1;
        info.field_passcount = 1;
        info.field_name = writer.fieldNames.back().data();
        if (TIFFMergeFieldInfo(tif, &info, 1) != 0) {
            return;
        }
        field = TIFFFindField(tif, value.tag, TIFF_ANY);
        if (field == nullptr) {
            return;
        }
    }
    const TIFFDataType type = TIFFFieldDataType(field);
    if (type == TIFF_ASCII && !TIFFFieldPassCount(field)) {
        const std::string text = tagText(value);
        TIFFSetField(tif, value.tag, text.c_str());
        return;
    }
    uint64_t count = 0;
    std::vector<uint8_t> values = valuesFor(field, value, count);
    if (values.empty()) {
        return;
    }
    if (TIFFFieldPassCount(field)) {
        if (TIFFFieldSetGetCountSize(field) == 2) {
            TIFFSetField(tif, value.tag, static_cast<int>(count), values.data());
        } else {
            TIFFSetField(tif, value.tag, static_cast<uint32_t>(count), values.data());
        }
        return;
    }
    const int expected = TIFFFieldReadCount(field);
    if (expected == TIFF_SPP) {
        // A value for each sample that libtiff keeps as one for them all
        // (it refuses an input whose samples differ): one argument, a
        // 16-bit number for MinSampleValue and MaxSampleValue, a double for
        // SMinSampleValue and SMaxSampleValue.
        const double number = valueAt(value, 0);
        if (value.tag == TIFFTAG_SMINSAMPLEVALUE || value.tag == TIFFTAG_SMAXSAMPLEVALUE) {
            TIFFSetField(tif, value.tag, number);
        } else {
            TIFFSetField(tif, value.tag, static_cast<unsigned>(number));
        }
        return;
    }
    // The few tags of two values that libtiff takes as two arguments.
    const bool pair = value.tag == TIFFTAG_PAGENUMBER || value.tag == TIFFTAG_HALFTONEHINTS ||
                      value.tag == TIFFTAG_DOTRANGE || value.tag == TIFFTAG_YCBCRSUBSAMPLING;
    if (expected == 2 && pair && value.count < 2) {
        return;  // one value where libtiff needs both
    }
    if (expected == 1 || (expected == 2 && pair)) {
        // Scalars go as arguments of their own: one, or two.
        const int size = TIFFFieldSetGetSize(field);
        const double number[2] = {valueAt(value, 0), value.count > 1 ? valueAt(value, 1) : 0};
        if (isFloating(type)) {
            TIFFSetField(tif, value.tag, number[0]);
        } else if (size == 8) {
            TIFFSetField(tif, value.tag, static_cast<uint64_t>(number[0]));
        } else if (expected == 2) {
            TIFFSetField(tif, value.tag, static_cast<unsigned>(number[0]), static_cast<unsigned>(number[1]));
        } else {
            TIFFSetField(tif, value.tag, static_cast<unsigned>(number[0]));
        }
        return;
    }
    if (expected > 0 && count < static_cast<uint64_t>(expected)) {
        return;  // fewer values than libtiff reads from the array
    }
    TIFFSetField(tif, value.tag, values.data());
}

// Shared by every function that swaps in collectWriteError, since libtiff's handler has no
// argument for a context. Each call clears it first, and a later error replaces an earlier one.
// Handler and string are global to the process, so writers must not run on several threads at
// once.
std::string lastWriteError;

void collectWriteError(const char*, const char* format, va_list args) {
    char text[1024];
    // Messages longer than 1023 characters are cut, with the terminating zero kept.
    std::vsnprintf(text, sizeof text, format, args);
    lastWriteError = text;
}

std::string failed(const TiffWriter& writer, const std::string& what) {
    return "cannot write " + writer.path + ": " + what + (lastWriteError.empty() ? "" : " (libtiff: " + lastWriteError + ")");
}

}  // namespace

int32_t tiffWriterOpen(TiffWriter& writer, const std::string& path, uint64_t totalBytes, std::string& error) {
    // Everything in the writer returns to its defaults, so options such as markPages have to be
    // set after opening, and a handle still open must be closed beforehand.
    writer = TiffWriter{};
    writer.path = path;
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
    // Classic TIFF addresses 4 GiB; larger outputs are written as BigTIFF.
    const bool big = totalBytes > (uint64_t{4000} << 20);
    // The limit of 4000 MiB is 96 MiB below 4 GiB, which leaves room for the directories and tag
    // values that follow the pixels.
    writer.handle = TIFFOpen(path.c_str(), big ? "w8" : "w");
    TIFFSetErrorHandler(previous);
    if (writer.handle == nullptr) {
        error = failed(writer, "libtiff cannot create it");
        return -1;
    }
    return 0;
}

int32_t tiffWriterBeginPage(TiffWriter& writer, const DecodedImage& image, uint32_t rowsPerStrip, uint32_t pageCount,
                            std::string& error) {
    TIFF* tif = writer.handle;
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
    // The raster tags come before the copied ones because libtiff checks or sizes some values by
    // them: ExtraSamples against SamplesPerPixel, the colour map by BitsPerSample.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (image.sampleFormat != SAMPLEFORMAT_UINT) {
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, image.sampleFormat);
    }
    if (!image.extraSamples.empty()) {
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(image.extraSamples.size()),
                     image.extraSamples.data());
    }
    if (image.photometric == PHOTOMETRIC_PALETTE && !image.colormap.empty()) {
        // The map holds all reds, then all greens, then all blues: 768 values give 256 entries,
        // with the channels starting at 0, 256 and 512.
        const size_t entries = image.colormap.size() / 3;
        std::vector<uint16_t> map = image.colormap;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    }
    if (image.hasResolution) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, image.xResolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, image.yResolution);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, image.resolutionUnit);
    }
    // The kind of page stays: a reduced-resolution image or a mask keeps
    // its NewSubfileType; the pages of a plain multi-page output are marked
    // as pages and numbered.
    uint32_t subfileType = 0;
    for (const TagValue& value : image.tags) {
        // Held back from copyTag because the page bit may still be added below; the tag is then
        // set once with its final value.
        if (value.tag == TIFFTAG_SUBFILETYPE) {
            subfileType = static_cast<uint32_t>(valueAt(value, 0));
        } else {
            copyTag(writer, value);
        }
    }
    const bool plainPage = (subfileType & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0;
    // PageNumber counts from zero: the third of five pages gets 2 and 5. Reduced images and masks
    // are not numbered, though tiffWriterEndPage counts them in writer.pages too.
    if (writer.markPages && pageCount > 1 && plainPage) {
        subfileType |= FILETYPE_PAGE;
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(writer.pages), static_cast<uint16_t>(pageCount));
    }
    if (subfileType != 0) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, subfileType);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetErrorHandler(previous);
    // The results of the TIFFSetField calls are not looked at one by one; an error reported by any
    // of them, copied tags included, shows up here.
    if (!lastWriteError.empty()) {
        error = failed(writer, "page " + std::to_string(image.page + 1));
        return -1;
    }
    return 0;
}

int32_t tiffWriterAddStrip(TiffWriter& writer, uint32_t strip, const uint8_t* data, uint64_t bytes, uint32_t page,
                           std::string& error) {
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
    // Uncompressed samples in the machine's byte order are the strip's
    // bytes as they are: written raw, without libtiff's copy.
    const tmsize_t wrote = TIFFWriteRawStrip(writer.handle, strip, const_cast<uint8_t*>(data), static_cast<tmsize_t>(bytes));
    TIFFSetErrorHandler(previous);
    // A short write counts as a failure as well as libtiff's -1.
    if (wrote < 0 || static_cast<uint64_t>(wrote) != bytes) {
        error = failed(writer, "page " + std::to_string(page + 1));
        return -1;
    }
    return 0;
}

int32_t tiffWriterEndPage(TiffWriter& writer, uint32_t page, std::string& error) {
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
    // This writes the page's tags and starts an empty directory, so the next page has to set all
    // of its tags again. Strips of this page must be added before it.
    const int done = TIFFWriteDirectory(writer.handle);
    TIFFSetErrorHandler(previous);
    writer.pages++;
    if (!done) {
        error = failed(writer, "page " + std::to_string(page + 1));
        return -1;
    }
    return 0;
}

int32_t tiffWriterClose(TiffWriter& writer, std::string& error) {
    if (writer.handle == nullptr) {
        return 0;
    }
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
    // TIFFClose returns nothing, so a failure while it flushes is seen only through the collected
    // message. The handle is gone either way, and setting it to null makes a second close do
    // nothing.
    TIFFClose(writer.handle);
    TIFFSetErrorHandler(previous);
    writer.handle = nullptr;
    if (!lastWriteError.empty()) {
        error = failed(writer, "closing it");
        return -1;
    }
    return 0;
}
