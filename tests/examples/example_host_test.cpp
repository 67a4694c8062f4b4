// The example host (examples/decode_tiff.c) run on Deflate TIFFs written here
// by libtiff, in strips and in tiles, 8 and 16 bits, 1, 3 and 4 samples,
// with and without Predictor 2. Its PNM must hold what libtiff decodes from
// the same file, reduced as the filter reduces: 16-bit samples to their high
// byte, a fourth sample dropped.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zeltest::Bytes;

struct Layout {
    const char* name;
    uint32_t width, height;
    uint16_t bits, samples, predictor;
    uint32_t rowsPerStrip;           // strips (0: tiles)
    uint32_t tileWidth, tileLength;  // tiles
};

// Smooth rows with noise, so that differencing has work to do.
Bytes pixels(const Layout& l) {
    const size_t bytesPerSample = l.bits / 8;
    Bytes out(size_t(l.width) * l.height * l.samples * bytesPerSample);
    uint32_t seed = l.width * 131 + l.bits * 7 + l.samples;
    for (size_t i = 0; i < out.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t sample = i / bytesPerSample;
        const size_t x = (sample / l.samples) % l.width;
        out[i] = uint8_t(x * 3 + (seed >> 28) + (i % bytesPerSample) * 40);
    }
    return out;
}

std::string writeTiff(const Layout& l, const Bytes& data) {
    const std::string path = std::string(ZEL_EXAMPLE_WORK) + "/" + l.name + ".tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (l.samples == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor);
    const size_t rowBytes = size_t(l.width) * l.samples * l.bits / 8;
    if (l.rowsPerStrip != 0) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
        for (uint32_t y = 0; y < l.height; ++y) {
            Bytes row(data.begin() + y * rowBytes, data.begin() + (y + 1) * rowBytes);
            EXPECT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
    } else {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tileLength);
        const size_t pixelBytes = size_t(l.samples) * l.bits / 8;
        for (uint32_t ty = 0; ty < l.height; ty += l.tileLength) {
            for (uint32_t tx = 0; tx < l.width; tx += l.tileWidth) {
                Bytes tile(size_t(l.tileWidth) * l.tileLength * pixelBytes, 0);
                for (uint32_t y = 0; y < l.tileLength && ty + y < l.height; ++y) {
                    for (uint32_t x = 0; x < l.tileWidth && tx + x < l.width; ++x) {
                        for (size_t b = 0; b < pixelBytes; ++b) {
                            tile[(y * l.tileWidth + x) * pixelBytes + b] =
                                data[(ty + y) * rowBytes + (tx + x) * pixelBytes + b];
                        }
                    }
                }
                EXPECT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
            }
        }
    }
    TIFFClose(tif);
    return path;
}

// libtiff's decoding of the file's raster, reduced to 8-bit samples, at
// most three per pixel (16-bit samples come from libtiff in this machine's
// order, and their high byte is the value's).
Bytes libtiffReduced(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    uint32_t width = 0, height = 0;
    uint16_t bits = 8, samples = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const size_t pixelBytes = size_t(samples) * bits / 8;
    Bytes raster(size_t(width) * height * pixelBytes);
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        Bytes tile(TIFFTileSize(tif));
        for (uint32_t ty = 0; ty < height; ty += th) {
            for (uint32_t tx = 0; tx < width; tx += tw) {
                EXPECT_GE(TIFFReadTile(tif, tile.data(), tx, ty, 0, 0), 0);
                for (uint32_t y = 0; y < th && ty + y < height; ++y) {
                    const size_t n = size_t(std::min(tw, width - tx)) * pixelBytes;
                    std::copy_n(tile.begin() + size_t(y) * tw * pixelBytes, n,
                                raster.begin() + (size_t(ty + y) * width + tx) * pixelBytes);
                }
            }
        }
    } else {
        for (uint32_t y = 0; y < height; ++y) {
            EXPECT_EQ(TIFFReadScanline(tif, raster.data() + size_t(y) * width * pixelBytes, y, 0), 1);
        }
    }
    TIFFClose(tif);
    Bytes out;
    for (size_t i = 0; i < size_t(width) * height * samples; ++i) {
        if (samples == 4 && i % 4 == 3) continue;
        uint8_t v = raster[i];
        if (bits == 16) {
            uint16_t sample;
            std::memcpy(&sample, raster.data() + 2 * i, 2);
            v = uint8_t(sample >> 8);
        }
        out.push_back(v);
    }
    return out;
}

int runExample(const std::string& in, const std::string& out, const std::string& prefix = "",
               const std::string& suffix = "") {
    std::string command = prefix + ZEL_EXAMPLE_EMULATOR + " \"" + ZEL_EXAMPLE_PATH + "\" \"" + ZEL_FILTER_PATH +
                          "\" \"" + in + "\" \"" + out + "\"" + suffix;
    return std::system(command.c_str());
}

// The raster of a binary PGM or PPM with maxval 255 and no comments.
Bytes pnmRaster(const std::string& path, uint32_t* width, uint32_t* height, uint32_t* channels) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    unsigned maxval = 0;
    file >> magic >> *width >> *height >> maxval;
    file.get();
    *channels = magic == "P6" ? 3 : 1;
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST(ExampleHost, DecodesWhatLibtiffDecodes) {
    const Layout layouts[] = {
        {"gray8_strips", 97, 40, 8, 1, 1, 7, 0, 0},
        {"gray8_strips_predictor", 97, 40, 8, 1, 2, 16, 0, 0},
        {"rgb8_one_strip_predictor", 300, 33, 8, 3, 2, 33, 0, 0},
        {"rgba8_tiles_predictor", 70, 50, 8, 4, 2, 0, 32, 16},
        {"gray16_tiles", 50, 40, 16, 1, 1, 0, 16, 32},
        {"rgb16_strips_predictor", 120, 45, 16, 3, 2, 10, 0, 0},
        {"rgba16_tiles_predictor", 100, 70, 16, 4, 2, 0, 48, 32},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string tif = writeTiff(l, pixels(l));
        const std::string pnm = std::string(ZEL_EXAMPLE_WORK) + "/" + l.name + ".pnm";
        std::remove(pnm.c_str());
        ASSERT_EQ(runExample(tif, pnm), 0);
        uint32_t width = 0, height = 0, channels = 0;
        const Bytes raster = pnmRaster(pnm, &width, &height, &channels);
        EXPECT_EQ(width, l.width);
        EXPECT_EQ(height, l.height);
        EXPECT_EQ(channels, l.samples == 1 ? 1u : 3u);
        EXPECT_TRUE(raster == libtiffReduced(tif));
    }
}

// A strip whose compressed bytes are damaged: the example says so and
// writes nothing.
TEST(ExampleHost, RefusesACorruptStrip) {
    const Layout l = {"corrupt", 64, 8, 8, 1, 2, 8, 0, 0};
    const std::string tif = writeTiff(l, pixels(l));
    {
        // The strip's data follows the 8-byte header; its zlib header is
        // broken by setting FDICT in its second byte.
        std::fstream file(tif, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(9);
        file.put(char(0xBB));
    }
    const std::string pnm = std::string(ZEL_EXAMPLE_WORK) + "/corrupt.pnm";
    std::remove(pnm.c_str());
    EXPECT_NE(runExample(tif, pnm), 0);
    EXPECT_FALSE(std::ifstream(pnm).good());
}

#if defined(ZEL_OWN_SERVICES_DIR)
// A services library of one's own (examples/logging_services.c), first on
// the library search path, takes the stand-in's place: its default
// procedure sees the tags as the filter rewrote them.
TEST(ExampleHost, AnOwnServicesLibrarySeesTheRewrittenTags) {
    const Layout l = {"own_services", 40, 10, 16, 4, 2, 5, 0, 0};
    const std::string tif = writeTiff(l, pixels(l));
    const std::string pnm = std::string(ZEL_EXAMPLE_WORK) + "/own_services.pnm";
    const std::string log = std::string(ZEL_EXAMPLE_WORK) + "/own_services.log";
    ASSERT_EQ(runExample(tif, pnm, std::string("env LD_LIBRARY_PATH=\"") + ZEL_OWN_SERVICES_DIR + ":$LD_LIBRARY_PATH\" ",
                         " 2>\"" + log + "\""),
              0);
    std::ifstream file(log);
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("default: MsgTag 258 = 8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("default: MsgTag 277 = 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("default: MsgTag|rewritten 259 = 1\n"), std::string::npos) << text;
}
#endif

}  // namespace
