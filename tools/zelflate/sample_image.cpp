// The sample picture: a colour gradient over the whole image, a zone plate
// (rings that get finer outwards) in a disc at the centre, a thin grid, and
// a band of small checks at the bottom; alpha fades from the centre. Its
// 16-bit samples use the whole range, so the filter's predictor sees
// carries between the bytes of a sample, and its reductions (16 to 8 bits,
// RGBA to RGB) all have work to do.

#include "sample_image.h"

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "temp_files.h"

namespace {

std::string sampleWriteError;

void collectSampleError(const char*, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    sampleWriteError = text;
}

uint16_t toSample(double value) {
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    return static_cast<uint16_t>(std::lround(value * 65535.0));
}

void samplePixel(uint32_t x, uint32_t y, uint16_t* out) {
    const double pi = 3.14159265358979323846;
    const double width = SampleWidth;
    const double length = SampleLength;
    const double u = x / (width - 1);
    const double v = y / (length - 1);
    // Colour gradient: the hue turns across, the brightness falls downwards.
    double r = (0.5 + 0.5 * std::cos(2 * pi * (u + 0.00))) * (1.0 - 0.45 * v);
    double g = (0.5 + 0.5 * std::cos(2 * pi * (u + 0.33))) * (1.0 - 0.45 * v);
    double b = (0.5 + 0.5 * std::cos(2 * pi * (u + 0.67))) * (1.0 - 0.45 * v) + 0.25 * v;
    // Zone plate in a disc at the centre.
    const double dx = x - width / 2;
    const double dy = y - length / 2;
    const double radius = length * 0.36;
    const double d2 = dx * dx + dy * dy;
    if (d2 < radius * radius) {
        const double rings = 0.5 + 0.5 * std::cos(pi * d2 / (radius * 3.2));
        const double edge = std::sqrt(d2) / radius;
        const double mix = edge > 0.92 ? (1.0 - edge) / 0.08 : 1.0;
        r = r * (1 - mix) + rings * mix;
        g = g * (1 - mix) + rings * mix;
        b = b * (1 - mix) + (0.15 + 0.85 * rings) * mix;
    }
    // A thin grid every 40 pixels.
    if (x % 40 == 0 || y % 40 == 0) {
        r *= 0.35;
        g *= 0.35;
        b *= 0.35;
    }
    // Checks of 4 pixels in a band at the bottom.
    if (y >= SampleLength - 40 && y < SampleLength - 8) {
        const bool light = ((x / 4) + (y / 4)) % 2 == 0;
        const double level = light ? 0.92 : 0.08 + 0.5 * u;
        r = g = b = level;
    }
    const double alpha = 1.0 - 0.6 * std::sqrt(d2) / std::sqrt(width * width / 4 + length * length / 4);
    out[0] = toSample(r);
    out[1] = toSample(g);
    out[2] = toSample(b);
    out[3] = toSample(alpha);
}

}  // namespace

int32_t sampleWrite(const std::string& path, std::string& error) {
    TIFFErrorHandler previous = TIFFSetErrorHandler(collectSampleError);
    sampleWriteError.clear();
    // Little-endian, so that the 16-bit samples are stored low byte first.
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    int32_t status = 0;
    if (tif == nullptr) {
        status = -1;
    } else {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(SampleWidth));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(SampleLength));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(SampleRowsPerStrip));
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "zelflate sample image");
        std::vector<uint16_t> row(SampleWidth * 4);
        for (uint32_t y = 0; y < SampleLength && status == 0; y++) {
            for (uint32_t x = 0; x < SampleWidth; x++) {
                samplePixel(x, y, row.data() + 4 * x);
            }
            if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
                status = -1;
            }
        }
        if (status == 0 && !TIFFWriteDirectory(tif)) {
            status = -1;
        }
        TIFFClose(tif);
    }
    TIFFSetErrorHandler(previous);
    if (status < 0) {
        error = "cannot write the sample image " + path + (sampleWriteError.empty() ? "" : ": " + sampleWriteError);
    }
    return status;
}

int32_t sampleWriteTemporary(std::string& path, std::string& error) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/zelflate-sample-XXXXXX";
    const int fd = tempCreate(name);
    if (fd < 0) {
        error = "cannot create a temporary file for the sample image in " + name.substr(0, name.find_last_of('/'));
        return -1;
    }
    close(fd);
    path = name;
    const int32_t status = sampleWrite(path, error);
    if (status < 0) {
        tempRemove(path);
        path.clear();
    }
    return status;
}
