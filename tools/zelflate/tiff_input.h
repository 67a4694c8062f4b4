// Reading TIFF files with libtiff. Only the container is read here: the
// tags of each page and its raw (still compressed) strips or tiles. The
// decoding is the filter's; libtiff's own decoder is used only by `verify`,
// as the reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tiff;  // libtiff's TIFF

// An input file. Its pages are read in order, each directory from the one
// before (the chain is walked once), and each page's directory offset is
// kept: a page is reached again directly by its offset, on this handle or
// on another, so that the cost of reaching a page does not grow with its
// number.
struct TiffFile {
    tiff* handle = nullptr;
    int fd = -1;  // for pread of raw strips, tiles and tag values (any thread)
    // The file mapped into memory, read from instead of pread where it is
    // (not under an address-space limit, whose room the decoding needs).
    const uint8_t* mapped = nullptr;
    std::string path;
    bool bigEndian = false;
    bool bigTiff = false;
    uint32_t pageCount = 0;
    uint64_t fileSize = 0;
    std::vector<uint64_t> pageOffsets;  // of the pages read so far, from the first
    uint32_t currentPage = UINT32_MAX;  // the page the handle is at
};

// One page (image file directory) as the host reads it.
struct PageInfo {
    uint32_t page = 0;  // 0-based
    uint64_t dirOffset = 0;  // of its directory in the file
    uint32_t width = 0;
    uint32_t length = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    uint16_t compression = 1;
    uint16_t predictor = 1;
    uint16_t photometric = 1;
    uint16_t planarConfig = 1;
    uint16_t sampleFormat = 1;
    uint32_t subfileType = 0;  // NewSubfileType: 1 reduced-resolution image, 2 page, 4 mask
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
    uint32_t chunkCount = 0;    // strips or tiles, of every plane
    uint32_t chunksAcross = 1;  // tiles per row of tiles; 1 for strips
    // Planar configuration 2 stores each sample in a plane of its own: the
    // strips or tiles of plane p are chunksPerPlane of them from
    // p * chunksPerPlane, each holding one sample per pixel.
    uint32_t planes = 1;
    uint32_t chunksPerPlane = 0;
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

// Reads the tags of page `page` (0-based), reached by its offset.
int32_t tiffReadPage(TiffFile& file, uint32_t page, PageInfo& info, std::string& error);

// Opens the file once more, at the page of `info`, for a thread of its own
// (a libtiff handle is used by one thread at a time).
int32_t tiffOpenAgain(const TiffFile& file, const PageInfo& info, TiffFile& copy, std::string& error);

// The raw bytes of strip or tile `chunk` of a page, read with pread (any
// thread).
int32_t tiffReadRawChunk(const TiffFile& file, const PageInfo& info, uint32_t chunk, std::vector<uint8_t>& raw,
                         std::string& error);

// `count` bytes at `offset` of the file, from its mapping or with pread
// (any thread); negative when they are not all there.
int32_t tiffReadBytes(const TiffFile& file, uint64_t offset, uint64_t count, uint8_t* out);

// libtiff's own decoding of strip or tile `chunk` of the handle's current
// page, samples in the machine's byte order (the reference of `verify`).
int32_t tiffDecodeChunk(TiffFile& file, const PageInfo& info, uint32_t chunk, std::vector<uint8_t>& decoded,
                        std::string& error);

// Geometry. A chunk is a strip or a tile; the filter receives it as an
// image of `chunkWidth` pixels by `chunkRows` rows, of `chunkSamples`
// samples per pixel (one for a plane of a planar page).
uint32_t chunkWidth(const PageInfo& info);
uint32_t chunkSamples(const PageInfo& info);
uint32_t chunkPlane(const PageInfo& info, uint32_t chunk);
uint32_t chunkRows(const PageInfo& info, uint32_t chunk);
uint32_t chunkX(const PageInfo& info, uint32_t chunk);  // first pixel column in the page
uint32_t chunkY(const PageInfo& info, uint32_t chunk);  // first row in the page
uint64_t rowBytes(uint64_t width, uint32_t samples, uint32_t bits);

// "page 3", "page 3, strip 7", "strip" or "tile". Messages count pages,
// strips and tiles (and rows and bytes) from 1, as people do: strip 1 is
// the first, libtiff's strip 0. The numbers of the code are from 0.
std::string pageName(const PageInfo& info);
std::string chunkName(const PageInfo& info, uint32_t chunk);
const char* chunkKind(const PageInfo& info);

std::string compressionName(uint16_t compression);
std::string photometricName(uint16_t photometric);
