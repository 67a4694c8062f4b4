// Reading TIFF files with libtiff. Only the container is read here: the
// tags of each page and its raw (still compressed) strips or tiles. The
// decoding is the filter's; libtiff's own decoder is used only by `verify`,
// as the reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tiff;  // libtiff's TIFF

struct TiffFile {
    tiff* handle = nullptr;
    std::string path;
    bool bigEndian = false;
    bool bigTiff = false;
    uint32_t pageCount = 0;
    uint64_t fileSize = 0;
};

// One page (image file directory) as the host reads it.
struct PageInfo {
    uint32_t page = 0;  // 0-based
    uint32_t width = 0;
    uint32_t length = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    uint16_t compression = 1;
    uint16_t predictor = 1;
    uint16_t photometric = 1;
    uint16_t planarConfig = 1;
    uint16_t sampleFormat = 1;
    bool hasPhotometric = false;
    bool hasSampleFormat = false;
    std::vector<uint16_t> extraSamples;
    uint16_t ycbcrSubH = 1;
    uint16_t ycbcrSubV = 1;
    std::vector<uint16_t> colormap;  // red, green, blue, 1 << bits entries each; palette pages only

    bool tiled = false;
    uint32_t rowsPerStrip = 0;  // strips
    uint32_t tileWidth = 0;     // tiles
    uint32_t tileLength = 0;
    uint32_t chunkCount = 0;    // strips or tiles
    uint32_t chunksAcross = 1;  // tiles per row of tiles; 1 for strips
    std::vector<uint64_t> chunkBytes;    // compressed size of each strip or tile
    std::vector<uint64_t> chunkOffsets;  // where each lies in the file
    uint64_t compressedBytes = 0;

    bool hasResolution = false;
    float xResolution = 0;
    float yResolution = 0;
    uint16_t resolutionUnit = 2;
};

// Opens `path`: checks the first bytes for a TIFF header, then opens it with
// libtiff and counts the pages.
int32_t tiffOpenInput(TiffFile& file, const std::string& path, std::string& error);
void tiffCloseInput(TiffFile& file);

// Reads the tags of page `page` (0-based).
int32_t tiffReadPage(TiffFile& file, uint32_t page, PageInfo& info, std::string& error);

// Opens the file once more, at page `page`, for a thread of its own (a
// libtiff handle is used by one thread at a time).
int32_t tiffOpenAgain(const TiffFile& file, uint32_t page, TiffFile& copy, std::string& error);

// The raw bytes of strip or tile `chunk` of a page, read with pread from the
// descriptor `fd` of the file (any thread).
int32_t tiffReadRawChunk(int fd, const TiffFile& file, const PageInfo& info, uint32_t chunk, std::vector<uint8_t>& raw,
                         std::string& error);

// libtiff's own decoding of strip or tile `chunk` of the handle's current
// page, samples in the machine's byte order (the reference of `verify`).
int32_t tiffDecodeChunk(TiffFile& file, const PageInfo& info, uint32_t chunk, std::vector<uint8_t>& decoded,
                        std::string& error);

// Geometry. A chunk is a strip or a tile; the filter receives it as an
// image of `chunkWidth` pixels by `chunkRows` rows.
uint32_t chunkWidth(const PageInfo& info);
uint32_t chunkRows(const PageInfo& info, uint32_t chunk);
uint32_t chunkX(const PageInfo& info, uint32_t chunk);  // first pixel column in the page
uint32_t chunkY(const PageInfo& info, uint32_t chunk);  // first row in the page
uint64_t rowBytes(uint64_t width, uint32_t samples, uint32_t bits);

std::string compressionName(uint16_t compression);
std::string photometricName(uint16_t photometric);
