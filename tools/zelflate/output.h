// Writing decoded pages: uncompressed TIFF (libtiff), PNG (libpng), and the
// netpbm formats PGM, PPM and PAM. Every output is written to a temporary
// file next to its final name and renamed into place only when the whole
// command has succeeded, so a failure leaves nothing partial behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "page_decode.h"

enum OutputKind { OutputTiff, OutputPng, OutputPgm, OutputPpm, OutputPam };

// The kind named by the path's extension (.tif, .tiff, .png, .pgm, .ppm, .pam).
int32_t outputKindFor(const std::string& path, OutputKind& kind, std::string& error);

// Whether a file of this kind can hold the image; the reason otherwise.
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
// Renames the temporary file to its final name.
int32_t outputCommit(OutputFile& file, std::string& error);
// Removes the temporary file.
void outputAbandon(OutputFile& file);
// Removes every temporary file not yet renamed.
void outputAbandonAll();
// Removes the temporary files when the program is interrupted.
void outputInstallSignalCleanup();

// Writers; each takes the temporary path of an OutputFile.
int32_t writePng(const std::string& path, const DecodedImage& image, std::string& error);
int32_t writePnm(const std::string& path, OutputKind kind, const DecodedImage& image, std::string& error);

// A multi-page TIFF, one page added at a time.
struct tiff;
struct TiffWriter {
    tiff* handle = nullptr;
    std::string path;
    uint32_t pages = 0;
};
int32_t tiffWriterOpen(TiffWriter& writer, const std::string& path, uint64_t totalBytes, std::string& error);
int32_t tiffWriterAddPage(TiffWriter& writer, const DecodedImage& image, uint32_t pageCount, std::string& error);
int32_t tiffWriterClose(TiffWriter& writer, std::string& error);

// Pixel helpers shared by the PNG and netpbm writers.
// Sample `index` of a row of packed samples of `bits` bits (most significant first).
uint32_t packedSample(const uint8_t* row, uint64_t index, uint32_t bits);
