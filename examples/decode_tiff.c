/*
 * decode_tiff: the smallest whole host of the zelflate filter.
 *
 *   decode_tiff FILTER IN.tif OUT.pnm
 *
 * Loads the filter library FILTER, reads the first page of IN.tif with
 * libtiff (the container only: tags and the raw bytes of each strip or
 * tile), sends every strip or tile through the filter as one zlib stream,
 * and writes what the filter delivers as a binary PGM (one sample per pixel)
 * or PPM (three): 8-bit samples, at most three per pixel. docs/host-guide.md
 * walks through it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>

#include "zelflate/zelflate.h"

typedef int32_t (*ZelMainProc)(void*, uint32_t, uint64_t, uint64_t);

#if defined(_WIN32)
#include <windows.h>
static ZelMainProc loadEntry(const char* path) {
    HMODULE module = LoadLibraryA(path);
    return module ? (ZelMainProc)(void (*)(void))GetProcAddress(module, "ZelMain") : NULL;
}
#else
#include <dlfcn.h>
static ZelMainProc loadEntry(const char* path) {
    void* module = dlopen(path, RTLD_NOW);
    void* symbol = module ? dlsym(module, "ZelMain") : NULL;
    ZelMainProc entry = NULL;
    if (symbol != NULL) memcpy(&entry, &symbol, sizeof entry); /* dlsym gives a function as a void* */
    return entry;
}
#endif

/* Where the output link puts the bytes of the strip or tile being decoded. */
typedef struct Sink {
    uint8_t* dst;
    size_t capacity;
    size_t filled;
} Sink;

/* The output link: a block of decoded, restored and reduced bytes. The
 * buffer is the filter's and is valid only during the call. */
static int32_t outputLink(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    Sink* sink = (Sink*)user;
    size_t count = (size_t)(wparam & 0xFFFF);
    if (message != MsgData) return 0;
    /* More than the strip or tile holds: refuse it (not with -1, which the
     * filter would report as ErrBitsPerSample). */
    if (count > sink->capacity - sink->filled) return -2;
    memcpy(sink->dst + sink->filled, (const void*)(uintptr_t)lparam, count);
    sink->filled += count;
    return 0;
}

/* The announce link is called whatever its user data; the filter ignores
 * what it answers. */
static int32_t announceLink(void* user, uint32_t message, uint64_t wparam, uint64_t lparam) {
    (void)user, (void)message, (void)wparam, (void)lparam;
    return 0;
}

static int fail(const char* what) {
    fprintf(stderr, "decode_tiff: %s\n", what);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: decode_tiff FILTER IN.tif OUT.pnm");
    ZelMainProc zelMain = loadEntry(argv[1]);
    if (zelMain == NULL) return fail("cannot load the filter or find ZelMain");
    TIFF* tif = TIFFOpen(argv[2], "r");
    if (tif == NULL) return fail("cannot open the TIFF file");

    uint32_t width = 0, height = 0, tileWidth = 0, tileLength = 0, rowsPerStrip = 0;
    uint16_t bits = 1, samples = 1, compression = 1, predictor = 1, planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const int tiled = TIFFIsTiled(tif);
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip > height) rowsPerStrip = height;
    }
    /* What the filter takes: Deflate, samples interleaved, 8 or 16 bits (16
     * as little-endian), and for the PNM writer 1, 3 or 4 samples. */
    if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) return fail("not Deflate");
    if (planar != PLANARCONFIG_CONTIG) return fail("samples stored plane by plane");
    if (bits != 8 && bits != 16) return fail("samples of other than 8 or 16 bits");
    if (bits == 16 && TIFFIsBigEndian(tif)) return fail("16-bit samples stored big-endian");
    if (samples != 1 && samples != 3 && samples != 4) return fail("samples per pixel other than 1, 3 or 4");

    /* The instance record: the layout of zelflate.h, then the private area. */
    const int32_t privateSize = zelMain(NULL, MsgQueryPrivateSize, 0, 0);
    ZelFilterRecord* record = (ZelFilterRecord*)calloc(1, sizeof(ZelFilterRecord) + (size_t)privateSize);
    if (record == NULL) return fail("out of memory");
    Sink sink = {NULL, 0, 0};
    record->privateOffset = (int32_t)sizeof(ZelFilterRecord);
    record->filterId = 1;
    record->announceProc = announceLink;
    record->outputProc = outputLink;
    record->outputUser = &sink; /* non-null user data: the link is called */

    /* The tags. They persist in the record, so every image sends all five;
     * for tiles ImageWidth is the tile's width, the width of the rows the
     * filter restores. BitsPerSample is one value for all samples. */
    zelMain(record, MsgTag, ZelTagImageWidth, tiled ? tileWidth : width);
    zelMain(record, MsgTag, ZelTagBitsPerSample, bits);
    zelMain(record, MsgTag, ZelTagSamplesPerPixel, samples);
    zelMain(record, MsgTag, ZelTagCompression, compression);
    zelMain(record, MsgTag, ZelTagPredictor, predictor);
    zelMain(record, MsgPrepare, 0, 0);
    int32_t status = zelMain(record, MsgOpen, 0, 0);
    if (status < 0) return fail("MsgOpen failed");

    /* What the filter delivers per pixel: 8-bit samples, at most three. */
    const size_t outSamples = samples == 4 ? 3 : samples;
    const size_t rowBytes = (size_t)width * outSamples;
    uint8_t* image = (uint8_t*)calloc((size_t)height, rowBytes);
    const size_t pieceRows = tiled ? tileLength : rowsPerStrip;
    const size_t pieceWidth = tiled ? tileWidth : width;
    uint8_t* piece = (uint8_t*)malloc(pieceRows * pieceWidth * outSamples);
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint32_t across = tiled ? (width + tileWidth - 1) / tileWidth : 1;
    const uint64_t* sizes = NULL;
    if (image == NULL || piece == NULL) return fail("out of memory");
    if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &sizes)) return fail("no byte counts");

    for (uint32_t p = 0; p < pieces && status >= 0; ++p) {
        /* One strip or tile: one zlib stream, in messages of 1 to 65535 bytes. */
        tmsize_t size = (tmsize_t)sizes[p];
        uint8_t* raw = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
        if (raw == NULL) return fail("out of memory");
        size = tiled ? TIFFReadRawTile(tif, p, raw, size) : TIFFReadRawStrip(tif, p, raw, size);
        if (size < 0) return fail("cannot read a strip or tile");
        sink.dst = piece;
        sink.capacity = pieceRows * pieceWidth * outSamples;
        sink.filled = 0;
        for (tmsize_t at = 0; at < size && status >= 0; at += 65535) {
            const tmsize_t n = size - at < 65535 ? size - at : 65535;
            status = zelMain(record, MsgData, (uint64_t)n, (uint64_t)(uintptr_t)(raw + at));
        }
        free(raw);
        /* A zero count ends the stream; it fails when the stream was cut. */
        if (status >= 0) status = zelMain(record, MsgData, 0, 0);
        if (status < 0) break;

        /* The piece's rows into the image, cut at its right and bottom edges. */
        const size_t x0 = tiled ? (size_t)(p % across) * tileWidth : 0;
        const size_t y0 = (size_t)(p / across) * pieceRows;
        for (size_t y = 0; y < pieceRows && y0 + y < height; ++y) {
            size_t n = (width - x0 < pieceWidth ? width - x0 : pieceWidth) * outSamples;
            const size_t from = y * pieceWidth * outSamples;
            if (from >= sink.filled) break; /* a stream that ended early, with all of its bytes */
            if (n > sink.filled - from) n = sink.filled - from;
            memcpy(image + (y0 + y) * rowBytes + x0 * outSamples, piece + from, n);
        }
    }
    zelMain(record, MsgClose, 0, 0);
    free(record);
    free(piece);
    TIFFClose(tif);
    if (status < 0) {
        free(image);
        fprintf(stderr, "decode_tiff: the filter refused the data (status 0x%08X)\n", (unsigned)status);
        return 1;
    }

    FILE* out = fopen(argv[3], "wb");
    if (out == NULL) return fail("cannot create the output file");
    fprintf(out, "P%c\n%u %u\n255\n", outSamples == 1 ? '5' : '6', (unsigned)width, (unsigned)height);
    const int written = fwrite(image, rowBytes, height, out) == height;
    free(image);
    if (fclose(out) != 0 || !written) return fail("cannot write the output file");
    return 0;
}
