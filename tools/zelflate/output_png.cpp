// PNG output with libpng: gray (1, 2, 4, 8 bits), gray with alpha, RGB and
// palette pixels. Min-is-white pages are inverted, as PNG has no such model,
// and signed samples shifted to unsigned ones (signedShifted).
// The resolution, the ICC profile and the description of the input page
// are carried over.

#include <png.h>

#include <algorithm>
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

}  // namespace

// Everything libpng touches across its longjmp lives in this record.
struct PngWrite {
    FILE* stream = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> row;
    std::vector<png_color> colours;
    PngFailure failure;
    std::string description;
    uint8_t flip = 0;  // xor of every byte: min-is-white inverted, signed samples shifted
};

namespace {

int32_t writeHeader(PngWrite& w, const DecodedImage& image, int level) {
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
    // One cheap filter for every row (none at level 0, and for palette and
    // packed pixels, where differences mean nothing), instead of libpng's
    // trial of all five per row; large IDAT chunks.
    const bool difference = level > 0 && !palette && image.bitsPerSample >= 8;
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, difference ? PNG_FILTER_SUB : PNG_FILTER_NONE);
    png_set_compression_level(w.png, level);
    png_set_compression_buffer_size(w.png, 1 << 20);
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
    // What the input's tags say of the picture that PNG can hold: its ICC
    // profile (iCCP; one libpng finds unfit for the pixels is left out with
    // a warning) and its description (a text chunk).
    if (const TagValue* icc = keptTag(image.tags, 34675); icc != nullptr && icc->bytes.size() >= 132) {
        png_set_benign_errors(w.png, 1);
        png_set_iCCP(w.png, w.info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc->bytes.data(),
                     static_cast<png_uint_32>(icc->bytes.size()));
    }
    if (const TagValue* description = keptTag(image.tags, 270); description != nullptr) {
        w.description = tagText(*description);
        const bool ascii = std::all_of(w.description.begin(), w.description.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        png_text text{};
        text.key = const_cast<char*>("Description");
        text.text = w.description.data();
        // Long texts are compressed; text that is not ASCII goes as UTF-8 (iTXt).
        text.compression = ascii ? (w.description.size() > 1024 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE)
                                 : PNG_ITXT_COMPRESSION_NONE;
        text.text_length = ascii ? w.description.size() : 0;
        text.itxt_length = ascii ? 0 : w.description.size();
        png_set_text(w.png, w.info, &text, 1);
    }
    png_write_info(w.png, w.info);
    // Min-is-white: every packed value v becomes its complement. Signed
    // samples: the top bit of each flips, which adds half the range.
    w.flip = static_cast<uint8_t>((image.photometric == 0 ? 0xFF : 0) ^ signedShiftMask(image));
    w.row.resize(image.rowBytes);
    return 0;
}

int32_t writeRows(PngWrite& w, const DecodedImage& image, const uint8_t* rows, uint32_t count) {
    if (setjmp(png_jmpbuf(w.png))) {
        return -1;
    }
    for (uint32_t y = 0; y < count; y++) {
        const uint8_t* from = rows + uint64_t{y} * image.rowBytes;
        if (w.flip != 0) {
            for (uint64_t i = 0; i < image.rowBytes; i++) {
                w.row[i] = static_cast<uint8_t>(from[i] ^ w.flip);
            }
            from = w.row.data();
        }
        // libpng reads the row and does not change it.
        png_write_row(w.png, const_cast<uint8_t*>(from));
    }
    return 0;
}

int32_t writeEnd(PngWrite& w) {
    if (setjmp(png_jmpbuf(w.png))) {
        return -1;
    }
    png_write_end(w.png, w.info);
    return 0;
}

std::string pngFailed(const PngWrite& w, const DecodedImage& image) {
    return "cannot write the PNG of page " + std::to_string(image.page + 1) + ": " +
           (w.failure.message.empty() ? "libpng failed" : w.failure.message);
}

}  // namespace

int32_t pngBegin(PngWrite*& writer, FILE* stream, const DecodedImage& image, int level, std::string& error) {
    auto* w = new PngWrite;
    writer = w;
    w->stream = stream;
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->failure, pngError, pngWarning);
    w->info = w->png != nullptr ? png_create_info_struct(w->png) : nullptr;
    if (w->info == nullptr) {
        w->failure.message = "libpng cannot start";
        error = pngFailed(*w, image);
        return -1;
    }
    if (writeHeader(*w, image, level) < 0) {
        error = pngFailed(*w, image);
        return -1;
    }
    return 0;
}

int32_t pngRows(PngWrite* w, const DecodedImage& image, const uint8_t* rows, uint32_t count, std::string& error) {
    if (writeRows(*w, image, rows, count) < 0) {
        error = pngFailed(*w, image);
        return -1;
    }
    return 0;
}

int32_t pngEnd(PngWrite* w, const DecodedImage& image, std::string& error) {
    if (writeEnd(*w) < 0) {
        error = pngFailed(*w, image);
        return -1;
    }
    return 0;
}

void pngRelease(PngWrite*& w) {
    if (w != nullptr) {
        png_destroy_write_struct(&w->png, &w->info);
        delete w;
        w = nullptr;
    }
}
