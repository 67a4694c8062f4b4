// PNG output with libpng: gray (1, 2, 4, 8 bits), gray with alpha, RGB and
// palette pixels. Min-is-white pages are inverted, as PNG has no such model.

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "output.h"

namespace {

struct PngFailure {
    std::string message;
};

void pngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    failure->message = message;
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Everything libpng touches across its longjmp lives in this record.
struct PngWrite {
    FILE* stream = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> row;
    std::vector<png_color> colours;
    PngFailure failure;
};

int32_t writeRows(PngWrite& w, const DecodedImage& image) {
    if (setjmp(png_jmpbuf(w.png))) {
        return -1;
    }
    png_init_io(w.png, w.stream);
    const bool palette = image.photometric == 3;
    const bool gray = !palette && image.photometric != 2;
    int colourType = PNG_COLOR_TYPE_RGB;
    if (palette) {
        colourType = PNG_COLOR_TYPE_PALETTE;
    } else if (gray) {
        colourType = image.samplesPerPixel == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
    }
    png_set_IHDR(w.png, w.info, image.width, image.length, image.bitsPerSample, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette) {
        const size_t entries = size_t{1} << image.bitsPerSample;
        std::vector<png_color>& colours = w.colours;
        colours.resize(entries);
        for (size_t i = 0; i < entries; i++) {
            colours[i].red = static_cast<png_byte>(image.colormap[i] >> 8);
            colours[i].green = static_cast<png_byte>(image.colormap[entries + i] >> 8);
            colours[i].blue = static_cast<png_byte>(image.colormap[2 * entries + i] >> 8);
        }
        png_set_PLTE(w.png, w.info, colours.data(), static_cast<int>(entries));
    }
    if (image.hasResolution && (image.resolutionUnit == 2 || image.resolutionUnit == 3)) {
        const double perMetre = image.resolutionUnit == 2 ? 10000.0 / 254.0 : 100.0;
        png_set_pHYs(w.png, w.info, static_cast<png_uint_32>(image.xResolution * perMetre + 0.5),
                     static_cast<png_uint_32>(image.yResolution * perMetre + 0.5), PNG_RESOLUTION_METER);
    }
    png_write_info(w.png, w.info);
    // Min-is-white: every packed value v becomes its complement.
    const bool invert = image.photometric == 0;
    w.row.resize(image.rowBytes);
    for (uint32_t y = 0; y < image.length; y++) {
        std::memcpy(w.row.data(), image.pixels.data() + uint64_t{y} * image.rowBytes, image.rowBytes);
        if (invert) {
            for (uint8_t& byte : w.row) {
                byte = static_cast<uint8_t>(~byte);
            }
        }
        png_write_row(w.png, w.row.data());
    }
    png_write_end(w.png, w.info);
    return 0;
}

}  // namespace

int32_t writePng(const std::string& path, const DecodedImage& image, std::string& error) {
    PngWrite w;
    w.stream = std::fopen(path.c_str(), "wb");
    if (w.stream == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.failure, pngError, pngWarning);
    w.info = w.png != nullptr ? png_create_info_struct(w.png) : nullptr;
    int32_t status = -1;
    if (w.info != nullptr) {
        status = writeRows(w, image);
    } else {
        w.failure.message = "libpng cannot start";
    }
    png_destroy_write_struct(&w.png, &w.info);
    const bool flushed = std::fflush(w.stream) == 0 && !std::ferror(w.stream);
    const int writeErrno = errno;
    if (std::fclose(w.stream) != 0 || !flushed) {
        if (status >= 0) {
            w.failure.message = std::strerror(writeErrno);
        }
        status = -1;
    }
    if (status < 0) {
        error = "cannot write the PNG of page " + std::to_string(image.page + 1) + ": " + w.failure.message;
    }
    return status;
}
