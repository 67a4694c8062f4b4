// Writing decoded pages: uncompressed TIFF (libtiff), PNG (libpng), and the
// netpbm formats PGM, PPM and PAM. Every output is written to a temporary
// file next to its final name and renamed into place only when the whole
// command has succeeded, so a failure leaves nothing partial behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "page_decode.h"

enum OutputKind { OutputTiff, OutputPng, OutputPgm, OutputPpm, OutputPam };

// The kind named by the path's extension (.tif, .tiff, .png, .pgm, .ppm, .pam).
int32_t outputKindFor(const std::string& path, OutputKind& kind, std::string& error);

// Whether what the filter makes of a page can be written at all, in any
// kind (TIFF holds the most); the reason otherwise. decode, info and verify
// refuse a page by this one check alike.
int32_t outputImageCheck(const DecodedImage& image, std::string& reason);

// Whether a file of this kind can hold the image (outputImageCheck, then
// what the kind holds); the reason otherwise.
int32_t outputCheck(OutputKind kind, const DecodedImage& image, std::string& reason);

// The name of page `page` (0-based) of `count` when each page has a file of
// its own: OUT.png for one page, OUT-1.png, OUT-2.png, ... for several.
std::string outputPagePath(const std::string& path, uint32_t page, uint32_t count);

// A file being written: created empty under a temporary name beside `path`.
struct OutputFile {
    std::string path;
    std::string tempPath;
};

int32_t outputBegin(OutputFile& file, const std::string& path, std::string& error);
// A temporary file with no final name, in $TMPDIR (for a TIFF on its way
// to standard output).
int32_t outputBeginTemporary(OutputFile& file, std::string& error);
// Renames the temporary file to its final name.
int32_t outputCommit(OutputFile& file, std::string& error);
// Removes the temporary file. (The list of temporary files, which a signal
// that ends the program removes too, is temp_files.h's.)
void outputAbandon(OutputFile& file);

// The kind named by --format (tif, tiff, png, pgm, ppm, pam).
int32_t outputKindNamed(const std::string& name, OutputKind& kind, std::string& error);

// PNG written row by row: the header, rows as they come, the end.
struct PngWrite;
int32_t pngBegin(PngWrite*& writer, FILE* stream, const DecodedImage& image, int level, std::string& error);
int32_t pngRows(PngWrite* writer, const DecodedImage& image, const uint8_t* rows, uint32_t count, std::string& error);
int32_t pngEnd(PngWrite* writer, const DecodedImage& image, std::string& error);
void pngRelease(PngWrite*& writer);

// netpbm: the header, then rows as they come. Negative on a write error.
int32_t pnmBegin(FILE* stream, OutputKind kind, const DecodedImage& image);
int32_t pnmRows(FILE* stream, const DecodedImage& image, const uint8_t* rows, uint32_t count,
                std::vector<uint8_t>& scratch);

// A multi-page TIFF, one page added at a time.
struct tiff;
struct TiffWriter {
    tiff* handle = nullptr;
    std::string path;
    uint32_t pages = 0;
    std::deque<std::string> fieldNames;  // of the tags registered with libtiff, which keeps the pointers
    // The pages of a plain multi-page document are marked as pages and
    // numbered; not when some are reduced-resolution images or masks.
    bool markPages = false;
};
int32_t tiffWriterOpen(TiffWriter& writer, const std::string& path, uint64_t totalBytes, std::string& error);
// A page's tags, with strips of `rowsPerStrip` rows; then each strip in
// order, then the end of the page.
int32_t tiffWriterBeginPage(TiffWriter& writer, const DecodedImage& image, uint32_t rowsPerStrip, uint32_t pageCount,
                            std::string& error);
int32_t tiffWriterAddStrip(TiffWriter& writer, uint32_t strip, const uint8_t* data, uint64_t bytes, uint32_t page,
                           std::string& error);
int32_t tiffWriterEndPage(TiffWriter& writer, uint32_t page, std::string& error);
int32_t tiffWriterClose(TiffWriter& writer, std::string& error);

// One page being written as its bands arrive, in any of the kinds: a TIFF
// page of the writer (each band one strip), or a PNG or netpbm stream (a
// file of its own, or standard output when `path` is empty).
struct PageOutput {
    OutputKind kind = OutputTiff;
    DecodedImage image;
    std::string path;
    FILE* stream = nullptr;
    bool ownsStream = false;
    PngWrite* png = nullptr;
    TiffWriter* tiff = nullptr;
    uint32_t strips = 0;
    std::vector<uint8_t> scratch;
};
int32_t pageOutputBegin(PageOutput& out, OutputKind kind, const DecodedImage& image, const std::string& path,
                        TiffWriter* tiff, uint32_t rowsPerBand, uint32_t pageCount, int pngLevel, std::string& error);
int32_t pageOutputRows(PageOutput& out, const uint8_t* rows, uint32_t count, std::string& error);
int32_t pageOutputEnd(PageOutput& out, std::string& error);
// Releases what is left open after a failure.
void pageOutputRelease(PageOutput& out);

// Pixel helpers shared by the PNG and netpbm writers.
// Sample `index` of a row of packed samples of `bits` bits (most significant first).
uint32_t packedSample(const uint8_t* row, uint64_t index, uint32_t bits);

// Whether PNG and netpbm, which hold unsigned samples, get the image's
// samples shifted by half their range: signed samples (SampleFormat 2) of
// at most 8 bits, other than palette indices, are written plus 2^(bits-1) (plus 128 for 8
// bits: -128 as 0, 0 as 128, 127 as 255), as image viewers show signed
// data. A TIFF output keeps them signed, with SampleFormat 2.
bool signedShifted(const DecodedImage& image);

// The same as a mask over a byte of packed samples: the top bit of each
// sample, which the shift flips (0x80 for 8 bits, 0x88 for 4); 0 when the
// samples are not shifted.
uint8_t signedShiftMask(const DecodedImage& image);
