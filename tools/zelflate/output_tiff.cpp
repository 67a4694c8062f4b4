// Uncompressed TIFF output with libtiff, one directory per page. The page's
// description is the filter's (bits and samples per pixel as announced);
// photometric interpretation, extra samples, colour map and resolution are
// carried over from the input.

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

#include "output.h"

namespace {

std::string lastWriteError;

void collectWriteError(const char*, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    lastWriteError = text;
}

std::string failed(const TiffWriter& writer, const std::string& what) {
    return "cannot write " + writer.path + ": " + what + (lastWriteError.empty() ? "" : " (libtiff: " + lastWriteError + ")");
}

}  // namespace

int32_t tiffWriterOpen(TiffWriter& writer, const std::string& path, uint64_t totalBytes, std::string& error) {
    writer = TiffWriter{};
    writer.path = path;
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
    // Classic TIFF addresses 4 GiB; larger outputs are written as BigTIFF.
    const bool big = totalBytes > (uint64_t{4000} << 20);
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
        const size_t entries = image.colormap.size() / 3;
        std::vector<uint16_t> map = image.colormap;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    }
    if (image.hasResolution) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, image.xResolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, image.yResolution);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, image.resolutionUnit);
    }
    if (pageCount > 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(writer.pages), static_cast<uint16_t>(pageCount));
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetErrorHandler(previous);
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
    if (wrote < 0 || static_cast<uint64_t>(wrote) != bytes) {
        error = failed(writer, "page " + std::to_string(page + 1));
        return -1;
    }
    return 0;
}

int32_t tiffWriterEndPage(TiffWriter& writer, uint32_t page, std::string& error) {
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectWriteError);
    lastWriteError.clear();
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
    TIFFClose(writer.handle);
    TIFFSetErrorHandler(previous);
    writer.handle = nullptr;
    if (!lastWriteError.empty()) {
        error = failed(writer, "closing it");
        return -1;
    }
    return 0;
}
