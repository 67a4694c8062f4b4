// The TIFF container through libtiff: header check, page tags, raw strips
// and tiles, and libtiff's own decoding for the reference.

#include "tiff_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The last message libtiff reported; its handlers write here instead of
// printing, and the callers put it into their own messages.
thread_local std::string lastLibtiffMessage;

// Each message overwrites the one before, so after a failing call the last error stands. Text
// beyond 1023 characters is cut by vsnprintf. The string is thread_local, so threads that decode
// at the same time don't mix their messages.
void collectLibtiffError(const char* module, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    lastLibtiffMessage = text;
    (void)module;
}

// Warnings are dropped, so that one can't stand in lastLibtiffMessage as the reason for a later
// failure.
void ignoreLibtiffWarning(const char*, const char*, va_list) {}

// libtiff keeps these two handlers for the whole process, not per file. Both functions that open a
// handle install them first, so that errors in the header are caught too.
void installLibtiffHandlers() {
    TIFFSetErrorHandler(collectLibtiffError);
    TIFFSetWarningHandler(ignoreLibtiffWarning);
}

// The text begins with a space, so callers append it straight to their message, and it is empty
// when libtiff said nothing. It is only as fresh as the last clear: callers empty
// lastLibtiffMessage before the libtiff call they report on.
std::string libtiffSays() {
    if (lastLibtiffMessage.empty()) {
        return "";
    }
    return " (libtiff: " + lastLibtiffMessage + ")";
}

// Moves the handle to `page`: the next page is read from the current one,
// a page seen before is reached by its offset, and only a page further on
// is found by walking the chain (which --page N does once).
int32_t goToPage(TiffFile& file, uint32_t page, std::string& error) {
    if (file.currentPage == page) {
        return 0;
    }
    lastLibtiffMessage.clear();
    bool reached = false;
    // pageOffsets[i] is the offset of page i, without gaps from page 0. With only page 0 known, a
    // request for page 4 goes through TIFFSetDirectory, while page 1 asked for from page 0 is the
    // next directory in the chain.
    if (page < file.pageOffsets.size()) {
        reached = TIFFSetSubDirectory(file.handle, file.pageOffsets[page]) != 0;
    } else if (page == file.currentPage + 1 && page == file.pageOffsets.size()) {
        reached = TIFFReadDirectory(file.handle) != 0;
    } else if (page < file.pageCount) {
        reached = TIFFSetDirectory(file.handle, static_cast<tdir_t>(page)) != 0;
    }
    // After a failed move the handle's position is not relied on: UINT32_MAX matches no page, so
    // the next call has to move again instead of returning early.
    if (!reached) {
        error = "page " + std::to_string(page + 1) + " of " + file.path + " cannot be read" + libtiffSays();
        file.currentPage = UINT32_MAX;
        return -1;
    }
    file.currentPage = page;
    // Only the page directly after the known ones is added. A jump from page 0 to page 4 records
    // nothing, since storing its offset at index 1 would break the match of index and page.
    if (page == file.pageOffsets.size()) {
        file.pageOffsets.push_back(TIFFCurrentDirOffset(file.handle));
    }
    return 0;
}

// The directory offset of the current page.
uint64_t currentOffset(const TiffFile& file) {
    // A page reached by a jump ahead has no entry in the list, so the handle itself is asked for
    // its offset.
    return file.currentPage < file.pageOffsets.size() ? file.pageOffsets[file.currentPage]
                                                      : TIFFCurrentDirOffset(file.handle);
}

}  // namespace

const char* chunkKind(const PageInfo& info) { return info.tiled ? "tile" : "strip"; }

// Pages, strips and tiles count from 0 in the code and from 1 in messages.
std::string pageName(const PageInfo& info) { return "page " + std::to_string(info.page + 1); }

std::string chunkName(const PageInfo& info, uint32_t chunk) {
    return pageName(info) + ", " + chunkKind(info) + " " + std::to_string(chunk + 1);
}

int32_t tiffOpenInput(TiffFile& file, const std::string& path, std::string& error) {
    installLibtiffHandlers();
    file = TiffFile{};
    file.path = path;
    FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    unsigned char head[4] = {};
    const size_t got = std::fread(head, 1, sizeof head, stream);
    std::fclose(stream);
    // The first two bytes give the byte order and the next two the version in that order: 42 for
    // classic TIFF, 43 for BigTIFF. So 49 49 2A 00 (hex) is little-endian classic and 4D 4D 00 2B
    // big-endian BigTIFF. A file of fewer than 4 bytes fails both tests.
    const bool little = got == 4 && head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
    const bool big = got == 4 && head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    if (!little && !big) {
        error = path + " is not a TIFF file (it does not begin with a TIFF header)";
        return -1;
    }
    file.bigEndian = big;
    file.bigTiff = (little ? head[2] : head[3]) == 43;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        file.fileSize = static_cast<uint64_t>(st.st_size);
    }
    lastLibtiffMessage.clear();
    file.handle = TIFFOpen(path.c_str(), "r");
    if (file.handle == nullptr) {
        error = "cannot read " + path + " as TIFF" + libtiffSays();
        return -1;
    }
    // Counting walks the chain of directories but leaves the handle on the first one, which is why
    // its offset is recorded next as that of page 0.
    file.pageCount = TIFFNumberOfDirectories(file.handle);
    if (file.pageCount == 0) {
        error = path + " holds no image";
        tiffCloseInput(file);
        return -1;
    }
    // The pages are then read in turn, each from the one before, and their
    // offsets kept as they are found.
    file.pageOffsets.push_back(TIFFCurrentDirOffset(file.handle));
    file.currentPage = 0;
    // The raw bytes are read through a descriptor of their own, apart from the one libtiff holds,
    // so neither disturbs the other's file position.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        tiffCloseInput(file);
        return -1;
    }
    // A mapping counts against a limit on address space, so the file is mapped only when there is
    // none. An empty size is left out because mmap refuses a length of 0. A failed mapping is no
    // error: tiffReadBytes falls back to pread when `mapped` is null.
    struct rlimit limit {};
    if (file.fileSize > 0 && getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) {
        void* at = mmap(nullptr, file.fileSize, PROT_READ, MAP_SHARED, file.fd, 0);
        file.mapped = at == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(at);
    }
    return 0;
}

// Each resource is released only if held and then marked as gone, so this also serves a
// half-opened file and a second call. munmap needs the length that was mapped, so fileSize must
// not change while the mapping exists.
void tiffCloseInput(TiffFile& file) {
    if (file.handle != nullptr) {
        TIFFClose(file.handle);
        file.handle = nullptr;
    }
    if (file.mapped != nullptr) {
        munmap(const_cast<uint8_t*>(file.mapped), file.fileSize);
        file.mapped = nullptr;
    }
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
}

// Moves the handle to `page` and fills `info` afresh from its directory. The arrays libtiff hands
// out belong to the handle and last only while it stays on this directory, so they are copied into
// vectors. After a failure `info` may be partly filled and must not be used.
int32_t tiffReadPage(TiffFile& file, uint32_t page, PageInfo& info, std::string& error) {
    TIFF* tif = file.handle;
    info = PageInfo{};
    info.page = page;
    if (goToPage(file, page, error) < 0) {
        return -1;
    }
    info.dirOffset = currentOffset(file);
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &info.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &info.length)) {
        error = "page " + std::to_string(page + 1) + " has no ImageWidth or ImageLength";
        return -1;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &info.bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &info.samplesPerPixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &info.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &info.planarConfig);
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &info.subfileType);
    // Read without libtiff's default, so that hasSampleFormat tells a tag in the file from an
    // assumed one. Photometric is handled the same way below.
    info.hasSampleFormat = TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &info.sampleFormat) != 0;
    if (!info.hasSampleFormat) {
        info.sampleFormat = SAMPLEFORMAT_UINT;
    }
    // libtiff knows this tag only while a codec that uses a predictor is active; for other
    // compressions the call fails and the page counts as having none.
    if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &info.predictor)) {
        info.predictor = PREDICTOR_NONE;
    }
    info.hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &info.photometric) != 0;
    if (!info.hasPhotometric) {
        info.photometric = info.samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    }
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extra != nullptr) {
        info.extraSamples.assign(extra, extra + extraCount);
    }
    if (info.photometric == PHOTOMETRIC_YCBCR) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &info.ycbcrSubH, &info.ycbcrSubV);
    }
    uint16_t* red = nullptr;
    uint16_t* green = nullptr;
    uint16_t* blue = nullptr;
    // The three arrays are stored one after another, red, green, blue, each with 2^bits entries.
    // With 8 bits that makes 768 values, and the green of colour 5 is at 256 + 5 = 261.
    if (info.photometric == PHOTOMETRIC_PALETTE && info.bitsPerSample <= 8 &&
        TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
        const size_t entries = size_t{1} << info.bitsPerSample;
        info.colormap.insert(info.colormap.end(), red, red + entries);
        info.colormap.insert(info.colormap.end(), green, green + entries);
        info.colormap.insert(info.colormap.end(), blue, blue + entries);
    }
    info.hasResolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &info.xResolution) != 0 &&
                         TIFFGetField(tif, TIFFTAG_YRESOLUTION, &info.yResolution) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &info.resolutionUnit);

    info.tiled = TIFFIsTiled(tif) != 0;
    if (info.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &info.tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &info.tileLength);
        // Checked before the division below, and before chunkX and chunkY divide by chunksAcross.
        if (info.tileWidth == 0 || info.tileLength == 0) {
            error = "page " + std::to_string(page + 1) + " has a tile size of 0";
            return -1;
        }
        info.chunkCount = TIFFNumberOfTiles(tif);
        // Rounded up, so that a partly filled last column counts: a width of 1000 with tiles of
        // 256 gives 1255 / 256 = 4. The sum is taken in 64 bits because a width near 2^32 would
        // wrap.
        info.chunksAcross = static_cast<uint32_t>((uint64_t{info.width} + info.tileWidth - 1) / info.tileWidth);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &info.rowsPerStrip);
        // Without the tag, libtiff's default is 2^32 - 1, meaning one strip for the whole image.
        // Holding it to the image length lets chunkRows and chunkY work with real row counts.
        if (info.rowsPerStrip == 0 || info.rowsPerStrip > info.length) {
            info.rowsPerStrip = info.length;
        }
        info.chunkCount = TIFFNumberOfStrips(tif);
        info.chunksAcross = 1;
    }
    // With separate planes the file lists all strips or tiles of the first sample, then those of
    // the second, and so on: 36 of them with 3 samples are 12 per plane.
    info.planes = info.planarConfig == PLANARCONFIG_SEPARATE ? info.samplesPerPixel : 1;
    info.chunksPerPlane = info.planes == 0 ? 0 : info.chunkCount / info.planes;
    info.chunkBytes.resize(info.chunkCount);
    info.chunkOffsets.resize(info.chunkCount);
    for (uint32_t c = 0; c < info.chunkCount; c++) {
        info.chunkBytes[c] = TIFFGetStrileByteCount(tif, c);
        info.chunkOffsets[c] = TIFFGetStrileOffset(tif, c);
        info.compressedBytes += info.chunkBytes[c];
    }
    return 0;
}

// Gives a second libtiff handle on the same page, with a current directory and decoder state of
// its own, so it can decode apart from the first. The copy gets no descriptor, mapping or page
// offsets here: it is meant for tiffDecodeChunk, not for tiffReadBytes. The caller closes it with
// tiffCloseInput.
int32_t tiffOpenAgain(const TiffFile& file, const PageInfo& info, TiffFile& copy, std::string& error) {
    installLibtiffHandlers();
    copy = TiffFile{};
    copy.path = file.path;
    copy.bigEndian = file.bigEndian;
    copy.bigTiff = file.bigTiff;
    copy.pageCount = file.pageCount;
    copy.fileSize = file.fileSize;
    lastLibtiffMessage.clear();
    // "h": only the header is read; the page is then read by its offset.
    copy.handle = TIFFOpen(file.path.c_str(), "rh");
    if (copy.handle == nullptr || !TIFFSetSubDirectory(copy.handle, info.dirOffset)) {
        error = "cannot read " + pageName(info) + " of " + file.path + " again" + libtiffSays();
        tiffCloseInput(copy);
        return -1;
    }
    copy.currentPage = info.page;
    return 0;
}

int32_t tiffReadBytes(const TiffFile& file, uint64_t offset, uint64_t count, uint8_t* out) {
    errno = 0;
    // Written as a subtraction because offset + count could overflow with values from a damaged
    // file. With a size of 1000, offset 990 and count 20, 20 is more than the 10 bytes left and
    // the read is refused. The first test keeps the subtraction from going below 0.
    if (offset > file.fileSize || count > file.fileSize - offset) {
        return -1;
    }
    if (file.mapped != nullptr) {
        std::memcpy(out, file.mapped + offset, count);
        return 0;
    }
    uint64_t done = 0;
    // pread may give fewer bytes than asked, or be interrupted by a signal, so it is repeated
    // until all are there. A result of 0 means that the file ended early, for instance because it
    // was shortened after it was opened.
    while (done < count) {
        const ssize_t got = pread(file.fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return -1;
        }
        done += static_cast<uint64_t>(got);
    }
    return 0;
}

// Gives the strip or tile still compressed, as it lies in the file. `chunk` must be below
// info.chunkCount. One with a byte count of 0 is an error here, so sparse ones have to be sorted
// out before the call.
int32_t tiffReadRawChunk(const TiffFile& file, const PageInfo& info, uint32_t chunk, std::vector<uint8_t>& raw,
                         std::string& error) {
    const uint64_t size = info.chunkBytes[chunk];
    const uint64_t offset = info.chunkOffsets[chunk];
    if (size == 0) {
        error = chunkName(info, chunk) + ": the file holds no data for it (byte count 0)";
        return -1;
    }
    // tiffReadBytes tests the same range, but here it comes before the resize, so that a damaged
    // byte count can't ask for a huge allocation, and the message can give the numbers.
    if (offset > file.fileSize || size > file.fileSize - offset) {
        error = chunkName(info, chunk) + ": its " + std::to_string(size) + " bytes at offset " +
                std::to_string(offset) + " run past the end of the file (" + std::to_string(file.fileSize) +
                " bytes): the file is truncated";
        return -1;
    }
    raw.resize(size);
    if (tiffReadBytes(file, offset, size, raw.data()) < 0) {
        error = chunkName(info, chunk) + ": cannot read its " + std::to_string(size) + " bytes: " +
                (errno != 0 ? std::strerror(errno) : "the file ends early");
        return -1;
    }
    return 0;
}

// libtiff decodes from the directory its handle is on, so `info` must describe the handle's
// current page. The buffer is first sized for a full strip or tile, then cut to what libtiff
// delivered: a short last strip gives fewer bytes.
int32_t tiffDecodeChunk(TiffFile& file, const PageInfo& info, uint32_t chunk, std::vector<uint8_t>& decoded,
                        std::string& error) {
    TIFF* tif = file.handle;
    const tmsize_t capacity = info.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (capacity <= 0) {
        error = chunkName(info, chunk) + ": libtiff gives no decoded size" + libtiffSays();
        return -1;
    }
    decoded.resize(static_cast<size_t>(capacity));
    lastLibtiffMessage.clear();
    const tmsize_t got = info.tiled ? TIFFReadEncodedTile(tif, chunk, decoded.data(), capacity)
                                    : TIFFReadEncodedStrip(tif, chunk, decoded.data(), capacity);
    if (got < 0) {
        error = chunkName(info, chunk) + ": libtiff cannot decode it" + libtiffSays();
        return -1;
    }
    decoded.resize(static_cast<size_t>(got));
    return 0;
}

// Tiles are stored at full width even where they reach past the right edge of the image, so this
// can exceed the part that is visible.
uint32_t chunkWidth(const PageInfo& info) { return info.tiled ? info.tileWidth : info.width; }

uint32_t chunkSamples(const PageInfo& info) { return info.planes > 1 ? 1 : info.samplesPerPixel; }

// With 12 strips per plane, strip 25 belongs to plane 25 / 12 = 2, and inPlane gives its place
// there as 25 % 12 = 1.
uint32_t chunkPlane(const PageInfo& info, uint32_t chunk) {
    return info.planes > 1 && info.chunksPerPlane != 0 ? chunk / info.chunksPerPlane : 0;
}

namespace {

// The strip or tile's place within its plane.
uint32_t inPlane(const PageInfo& info, uint32_t chunk) {
    return info.planes > 1 && info.chunksPerPlane != 0 ? chunk % info.chunksPerPlane : chunk;
}

}  // namespace

// Tiles are padded to their full length, but the last strip holds only the rows that remain. For
// 100 rows in strips of 32, strip 3 begins at row 96 and has 4 rows; a strip 4 would begin past
// the end and has 0.
uint32_t chunkRows(const PageInfo& info, uint32_t chunk) {
    chunk = inPlane(info, chunk);
    if (info.tiled) {
        return info.tileLength;
    }
    const uint64_t first = uint64_t{chunk} * info.rowsPerStrip;
    if (first >= info.length) {
        return 0;
    }
    const uint64_t left = info.length - first;
    return static_cast<uint32_t>(left < info.rowsPerStrip ? left : info.rowsPerStrip);
}

// Tiles run left to right, then down. With 4 across and a size of 256 by 256, tile 6 is in column
// 2 and row 1, so its x is 512 and chunkY gives 256.
uint32_t chunkX(const PageInfo& info, uint32_t chunk) {
    chunk = inPlane(info, chunk);
    return info.tiled ? (chunk % info.chunksAcross) * info.tileWidth : 0;
}

uint32_t chunkY(const PageInfo& info, uint32_t chunk) {
    chunk = inPlane(info, chunk);
    return info.tiled ? (chunk / info.chunksAcross) * info.tileLength : chunk * info.rowsPerStrip;
}

// Rows are padded to whole bytes: 10 pixels of one 1-bit sample are 10 bits, and (10 + 7) / 8 = 2
// bytes. The 64-bit width makes the whole product 64-bit.
uint64_t rowBytes(uint64_t width, uint32_t samples, uint32_t bits) { return (width * samples * bits + 7) / 8; }

// Codes 8 and 32946 both stand for Deflate data. Any code not listed gives just "unknown", without
// its number, unlike photometricName.
std::string compressionName(uint16_t compression) {
    switch (compression) {
        case 1: return "none";
        case 2: return "CCITT RLE";
        case 3: return "CCITT Group 3";
        case 4: return "CCITT Group 4";
        case 5: return "LZW";
        case 6: return "old JPEG";
        case 7: return "JPEG";
        case 8: return "Deflate";
        case 32773: return "PackBits";
        case 32946: return "Deflate (old code)";
        case 34676: return "SGI LogLuv";
        case 34925: return "LZMA";
        case 50000: return "Zstandard";
        case 50001: return "WebP";
        case 50002: return "JPEG XL";
        default: return "unknown";
    }
}

std::string photometricName(uint16_t photometric) {
    switch (photometric) {
        case 0: return "min-is-white";
        case 1: return "min-is-black";
        case 2: return "RGB";
        case 3: return "palette";
        case 4: return "mask";
        case 5: return "separated (CMYK)";
        case 6: return "YCbCr";
        case 8: return "CIE L*a*b*";
        default: return "photometric " + std::to_string(photometric);
    }
}
