// Writes TIFF test images with libtiff, and the pixels the filter is
// expected to deliver for them (16-bit samples reduced to their high byte,
// a fourth sample dropped), so that the tests of the zelflate program have
// an oracle of their own besides libtiff's decoder.
//
//   tiff_fixture OUT.tif [--width W] [--height H] [--bits B] [--samples S]
//                [--predictor P] [--rows R | --tile TW TH] [--pages N]
//                [--compression C] [--planar 2] [--big-endian]
//                [--photometric N] [--seed N] [--expect FILE]

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The defaults describe one page of 61 x 29 RGB pixels in a single Deflate strip. parse overwrites
// what the command line names, and the settings are only read after that.
struct Settings {
    std::string out;
    std::string expect;
    uint32_t width = 61;
    uint32_t height = 29;
    uint16_t bits = 8;
    uint16_t samples = 3;
    uint16_t predictor = 2;
    uint32_t rows = 0;  // rows per strip; 0: the whole image in one strip
    // A width of 0 selects strips. Any other value selects tiles, and rows is then ignored.
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    uint32_t pages = 1;
    uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    // A negative value lets writePage choose from the number of samples.
    int photometric = -1;
    bool bigEndian = false;
    uint32_t seed = 1;
};

// Scrambles the bits so that neighbouring pixels get unrelated noise. Each step can be undone
// modulo 2^32, so different inputs never give the same result.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Sample s of pixel (x, y) of page p: a gradient with some noise, so that
// the data both compresses and exercises the predictor's wrap-around.
uint32_t sampleValue(const Settings& st, uint32_t page, uint32_t x, uint32_t y, uint32_t s) {
    // 32 bits are handled apart because shifting a 32-bit value by 32 is undefined. The result
    // depends on the arguments alone, which is what lets makeRow and expectedRow agree without
    // sharing a pixel buffer.
    const uint32_t maxValue = st.bits >= 32 ? 0xFFFFFFFFu : (1u << st.bits) - 1;
    const uint32_t noise = mix(st.seed * 7919u + page * 104729u + y * 65537u + x * 31u + s) % 23;
    // The factor spreads the ramp over the sample's range: 1 below 8 bits, 2 for 8 bits, 258 for
    // 16. The sum is 64 bits wide so that it does not overflow before the mask.
    const uint64_t ramp = (uint64_t{x} * 5 + uint64_t{y} * 3 + s * 50 + page * 17) * (maxValue / 255 + 1);
    // The mask wraps and does not clamp. In 8 bits, x = 30 with the other terms and the noise at 0
    // gives 150 * 2 = 300, stored as 44.
    return static_cast<uint32_t>((ramp + noise * (maxValue / 255 + 1)) & maxValue);
}

// One row of packed samples in the machine's byte order, as libtiff takes it.
void makeRow(const Settings& st, uint32_t page, uint32_t y, uint32_t x0, uint32_t width, uint32_t firstSample,
             uint32_t samplesPerPixel, uint8_t* out) {
    // A row ends on a whole byte: 61 one-bit samples take 8 bytes.
    const uint64_t bytes = (uint64_t{width} * samplesPerPixel * st.bits + 7) / 8;
    // The branch for packed samples only ORs bits in, so the row has to start at zero.
    std::memset(out, 0, bytes);
    for (uint32_t x = 0; x < width; x++) {
        for (uint32_t s = 0; s < samplesPerPixel; s++) {
            // x0 shifts a tile to its place in the image. firstSample picks the plane when planes
            // are stored apart, where samplesPerPixel is 1.
            const uint32_t v = sampleValue(st, page, x0 + x, y, firstSample + s);
            const uint64_t index = uint64_t{x} * samplesPerPixel + s;
            if (st.bits == 8) {
                out[index] = static_cast<uint8_t>(v);
            } else if (st.bits == 16) {
                const uint16_t v16 = static_cast<uint16_t>(v);
                // Copied in the machine's order whatever the file's order is, since libtiff swaps
                // when they differ. memcpy also avoids any demand on the alignment of out.
                std::memcpy(out + 2 * index, &v16, 2);
            } else if (st.bits == 32) {
                std::memcpy(out + 4 * index, &v, 4);
            } else {
                // The first sample takes the highest bits. With 4 bits, sample 0 is shifted by 4
                // and sample 1 by 0. This relies on no sample crossing a byte, as with 1, 2 and 4
                // bits.
                const uint64_t bit = index * st.bits;
                out[bit / 8] |= static_cast<uint8_t>(v << (8 - st.bits - bit % 8));
            }
        }
    }
}

// What the filter delivers for one row of the image.
void expectedRow(const Settings& st, uint32_t page, uint32_t y, std::vector<uint8_t>& out) {
    const uint32_t outSamples = st.samples == 4 ? 3 : st.samples;
    for (uint32_t x = 0; x < st.width; x++) {
        for (uint32_t s = 0; s < outSamples; s++) {
            const uint32_t v = sampleValue(st, page, x, y, s);
            // A 16-bit 0x1234 is delivered as 0x12. Samples are interleaved here even when the
            // file keeps its planes apart.
            out.push_back(static_cast<uint8_t>(st.bits == 16 ? v >> 8 : v));
        }
    }
}

// Sets the tags before any pixel data, because libtiff fixes the layout at the first write.
// Returns false as soon as a strip or tile cannot be written.
bool writePage(TIFF* tif, const Settings& st, uint32_t page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, st.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, st.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, st.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, st.samples);
    // Has to precede the predictor below: libtiff knows that tag only once a codec that uses it is
    // selected.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, st.compression);
    int photometric = st.photometric;
    if (photometric < 0) {
        photometric = st.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    // Samples beyond the colour channels must be declared as extra ones. Four samples in RGB leave
    // one, and two samples in greyscale also leave one.
    const uint16_t colour = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (st.samples > colour) {
        std::vector<uint16_t> extra(st.samples - colour, EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, st.planar);
    // Written for every compression that knows it, Predictor 1 included, so
    // that a test can patch its value afterwards.
    if (st.compression != COMPRESSION_NONE) {
        TIFFSetField(tif, TIFFTAG_PREDICTOR, st.predictor);
    }
    if (st.pages > 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page), static_cast<uint16_t>(st.pages));
    }
    // Separate planes are written one after another with one sample per pixel. Three samples give
    // 3 planes of 1, or 1 plane of 3 when contiguous.
    const uint32_t planes = st.planar == PLANARCONFIG_SEPARATE ? st.samples : 1;
    const uint32_t perPixel = planes == 1 ? st.samples : 1;
    if (st.tileWidth != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, st.tileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, st.tileLength);
        const uint64_t tileRow = (uint64_t{st.tileWidth} * perPixel * st.bits + 7) / 8;
        std::vector<uint8_t> tile(tileRow * st.tileLength);
        for (uint32_t plane = 0; plane < planes; plane++) {
            for (uint32_t y0 = 0; y0 < st.height; y0 += st.tileLength) {
                for (uint32_t x0 = 0; x0 < st.width; x0 += st.tileWidth) {
                    for (uint32_t r = 0; r < st.tileLength; r++) {
                        // Tiles at the edge are filled whole, as libtiff expects. With a width of
                        // 61 and 16-pixel tiles, the last one starts at 48 and its columns 61 to
                        // 63 lie outside the image. sampleValue works there too, so nothing from
                        // the previous tile remains.
                        makeRow(st, page, y0 + r, x0, st.tileWidth, plane, perPixel, tile.data() + r * tileRow);
                    }
                    const uint32_t index = TIFFComputeTile(tif, x0, y0, 0, static_cast<uint16_t>(plane));
                    if (TIFFWriteEncodedTile(tif, index, tile.data(), static_cast<tmsize_t>(tile.size())) < 0) {
                        return false;
                    }
                }
            }
        }
    } else {
        const uint32_t rows = st.rows == 0 ? st.height : st.rows;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        const uint64_t row = (uint64_t{st.width} * perPixel * st.bits + 7) / 8;
        std::vector<uint8_t> strip(row * rows);
        // Rounded up so that a short last strip counts: 29 rows at 8 per strip make 4 strips, the
        // last with 5 rows.
        const uint32_t stripsPerPlane = (st.height + rows - 1) / rows;
        for (uint32_t plane = 0; plane < planes; plane++) {
            for (uint32_t s = 0; s < stripsPerPlane; s++) {
                const uint32_t y0 = s * rows;
                const uint32_t n = st.height - y0 < rows ? st.height - y0 : rows;
                for (uint32_t r = 0; r < n; r++) {
                    makeRow(st, page, y0 + r, 0, st.width, plane, perPixel, strip.data() + r * row);
                }
                // Strips are numbered through all of one plane before the next begins. Only the n
                // rows filled above are passed, so a short last strip carries no leftovers.
                if (TIFFWriteEncodedStrip(tif, plane * stripsPerPlane + s, strip.data(),
                                          static_cast<tmsize_t>(row * n)) < 0) {
                    return false;
                }
            }
        }
    }
    // Closes this page's directory, so the next call sets its tags on a new one.
    return TIFFWriteDirectory(tif) != 0;
}

bool parse(int argc, char** argv, Settings& st) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the following argument and moves i past it, so the loop does not read the value as
        // an option. A missing value ends the program with status 2, the same as a usage error.
        auto next = [&]() -> uint32_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tiff_fixture: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        };
        if (arg == "--width") st.width = next();
        else if (arg == "--height") st.height = next();
        else if (arg == "--bits") st.bits = static_cast<uint16_t>(next());
        else if (arg == "--samples") st.samples = static_cast<uint16_t>(next());
        else if (arg == "--predictor") st.predictor = static_cast<uint16_t>(next());
        else if (arg == "--rows") st.rows = next();
        else if (arg == "--tile") {
            // Two separate statements keep the order fixed: width first, then length.
            st.tileWidth = next();
            st.tileLength = next();
        } else if (arg == "--pages") st.pages = next();
        else if (arg == "--compression") st.compression = static_cast<uint16_t>(next());
        else if (arg == "--planar") st.planar = static_cast<uint16_t>(next());
        else if (arg == "--photometric") st.photometric = static_cast<int>(next());
        else if (arg == "--seed") st.seed = next();
        else if (arg == "--big-endian") st.bigEndian = true;
        else if (arg == "--expect") {
            if (i + 1 >= argc) return false;
            // The first argument without a leading dash is the output path. A second one is
            // refused, as is an unknown option.
            st.expect = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && st.out.empty()) st.out = arg;
        else return false;
    }
    return !st.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Settings st;
    if (!parse(argc, argv, st)) {
        std::fprintf(stderr, "usage: tiff_fixture OUT.tif [options]\n");
        return 2;
    }
    // The letter after w sets the file's byte order: b for big-endian, l for little-endian.
    TIFF* tif = TIFFOpen(st.out.c_str(), st.bigEndian ? "wb" : "wl");
    if (tif == nullptr) {
        return 1;
    }
    bool ok = true;
    for (uint32_t p = 0; p < st.pages && ok; p++) {
        ok = writePage(tif, st, p);
    }
    // Closed before ok is looked at, so the file is released after a failure as well.
    TIFFClose(tif);
    if (!ok) {
        std::fprintf(stderr, "tiff_fixture: libtiff could not write %s\n", st.out.c_str());
        return 1;
    }
    // Other sample widths write no expectation file and still end with status 0. Pages follow each
    // other without a header, so the default settings give 61 * 29 * 3 = 5307 bytes.
    if (!st.expect.empty() && (st.bits == 8 || st.bits == 16)) {
        std::vector<uint8_t> pixels;
        for (uint32_t p = 0; p < st.pages; p++) {
            for (uint32_t y = 0; y < st.height; y++) {
                expectedRow(st, p, y, pixels);
            }
        }
        FILE* f = std::fopen(st.expect.c_str(), "wb");
        if (f == nullptr || std::fwrite(pixels.data(), 1, pixels.size(), f) != pixels.size()) {
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}
