// Output kinds, what each can hold, and the temporary files that become the
// outputs only when everything has been written.

#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "temp_files.h"

namespace {

// Changes only the ASCII letters A to Z, whatever the locale; other bytes, such as those of UTF-8
// names, pass through.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The file name's extension without its dot, in lower case; "" without one.
std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "scan.v2/out" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    return lowered(path.substr(dot + 1));
}

// The output kind a format name (in lower case) stands for.
bool kindOfName(const std::string& name, OutputKind& kind) {
    static const struct {
        const char* name;
        OutputKind kind;
    } names[] = {{"tif", OutputTiff}, {"tiff", OutputTiff}, {"png", OutputPng},
                 {"pgm", OutputPgm},  {"ppm", OutputPpm},   {"pam", OutputPam}};
    for (const auto& n : names) {
        if (name == n.name) {
            kind = n.kind;
            return true;
        }
    }
    return false;
}

std::string kindName(OutputKind kind) {
    switch (kind) {
        case OutputTiff: return "a TIFF file";
        case OutputPng: return "a PNG file";
        case OutputPgm: return "a PGM file";
        case OutputPpm: return "a PPM file";
        case OutputPam: return "a PAM file";
    }
    return "";
}

// The TIFF values for min-is-white (0), min-is-black (1) and transparency mask (4), each of which
// is treated as gray.
bool isGray(uint16_t photometric) { return photometric == 0 || photometric == 1 || photometric == 4; }

}  // namespace

int32_t outputKindFor(const std::string& path, OutputKind& kind, std::string& error) {
    if (!kindOfName(lowerExtension(path), kind)) {
        error = "cannot tell the output format of " + path + ": give a name ending in .tif, .tiff, .png, .ppm, .pgm or .pam";
        return -1;
    }
    return 0;
}

int32_t outputKindNamed(const std::string& name, OutputKind& kind, std::string& error) {
    if (!kindOfName(lowered(name), kind)) {
        error = "unknown --format " + name + ": give tif, png, pgm, ppm or pam";
        return -1;
    }
    return 0;
}

int32_t outputImageCheck(const DecodedImage& image, std::string& reason) {
    // The names are made only for a refusal: a stack of many pages is
    // checked page by page.
    const uint32_t bits = image.bitsPerSample;
    const auto page = [&] { return "page " + std::to_string(image.page + 1); };
    // Photometric 5 is separated (CMYK) in TIFF. Its pixels pass only while they still have four
    // samples.
    if (image.photometric == 5 && image.samplesPerPixel < 4) {
        reason = page() + ": the filter dropped the fourth sample (black) of the CMYK pixels; the three left have no "
                        "colour model to write";
        return -1;
    }
    // Sample format 3 is IEEE floating point in TIFF.
    if (image.sampleFormat == 3 && bits < 32) {
        reason = page() + ": floating-point samples delivered as " + std::to_string(bits) +
                 " bits cannot be written (of a 16-bit sample the filter keeps the high byte, which is not a "
                 "floating-point sample; floating-point samples of 32 and 64 bits are written as TIFF)";
        return -1;
    }
    if (image.photometric == 3 && (bits > 8 || image.colormap.empty())) {
        reason = page() + ": a palette image needs a colour map and indices of at most 8 bits";
        return -1;
    }
    return 0;
}

int32_t outputCheck(OutputKind kind, const DecodedImage& image, std::string& reason) {
    const uint32_t bits = image.bitsPerSample;
    const uint32_t samples = image.samplesPerPixel;
    // Builds the common start of the refusals below when called, so an accepted page costs no
    // string work.
    const auto cannot = [&] {
        return "page " + std::to_string(image.page + 1) + " (" + std::to_string(samples) + " samples of " +
               std::to_string(bits) + " bits, " + photometricName(image.photometric) + ") cannot be written as " +
               kindName(kind);
    };
    // The refusals that hold for every kind come first, so that a page nothing can hold is not met
    // with advice to write it as TIFF.
    if (outputImageCheck(image, reason) < 0) {
        return -1;
    }
    if (kind == OutputTiff) {
        return 0;
    }
    if (image.sampleFormat == 3) {
        reason = cannot() + ": floating-point samples can be written as TIFF only";
        return -1;
    }
    // Past this point the image is gray, RGB (2) or palette (3); the cases below rely on that.
    if (!isGray(image.photometric) && image.photometric != 2 && image.photometric != 3) {
        reason = cannot() + "; write it as TIFF";
        return -1;
    }
    const bool gray = isGray(image.photometric);
    const bool palette = image.photometric == 3;
    switch (kind) {
        case OutputPng:
            // The low bit depths are for palette and single-sample gray. Gray with a second sample
            // and RGB need exactly 8 bits, so 4-bit RGB is refused.
            if (palette || (gray && samples == 1)) {
                if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
                    return 0;
                }
            } else if (((gray && samples == 2) || (image.photometric == 2 && samples == 3)) && bits == 8) {
                return 0;
            }
            reason = cannot() + "; PNG holds gray, gray with alpha, RGB or palette pixels of 8 bits (gray and palette "
                              "also 1, 2 or 4); write it as TIFF";
            return -1;
        case OutputPgm:
            if (gray && samples == 1 && bits <= 8) {
                return 0;
            }
            reason = cannot() + "; PGM holds one gray sample per pixel (use .ppm, .pam, .png or .tif)";
            return -1;
        case OutputPpm:
            // A palette image is accepted here but not as PGM, since its indices stand for colours
            // and not for gray levels.
            if ((image.photometric == 2 && samples == 3 && bits == 8) || (palette && samples == 1)) {
                return 0;
            }
            reason = cannot() + "; PPM holds RGB pixels (use .pgm, .pam, .png or .tif)";
            return -1;
        case OutputPam:
            // PAM takes gray or RGB pixels with any number of samples, so gray with an extra
            // sample, refused by PGM, passes here. A palette image must have one index per pixel.
            if (bits <= 8 && (!palette || samples == 1)) {
                return 0;
            }
            reason = cannot() + "; PAM holds samples of at most 8 bits here";
            return -1;
        // TIFF has returned before the switch; the case is there so that the switch names each
        // kind.
        case OutputTiff: break;
    }
    return 0;
}

std::string outputPagePath(const std::string& path, uint32_t page, uint32_t count) {
    if (count <= 1) {
        return path;
    }
    const size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        // Without an extension the number goes at the end: "scan.v2/out" gives "scan.v2/out-1" for
        // page 0 of 3, where "out.tif" gives "out-1.tif".
        dot = path.size();
    }
    return path.substr(0, dot) + "-" + std::to_string(page + 1) + path.substr(dot);
}

namespace {

// The name in the error is shown, the one the user knows, and not the temporary one. tempPath is
// set only on success, so a failed call adds nothing for outputAbandon to remove.
int32_t makeTemporary(OutputFile& file, std::string temp, const std::string& shown, std::string& error) {
    const int fd = tempCreate(temp);
    if (fd < 0) {
        error = "cannot write " + shown + ": " + std::strerror(errno);
        return -1;
    }
    // mkstemp makes the file private; an output gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    // Only the name is kept; a writer opens the file again by its path, as pageOutputBegin does.
    close(fd);
    file.tempPath = temp;
    return 0;
}

}  // namespace

// The temporary file goes in the directory of the final one because rename works only within one
// file system. "out/a.tif" gives "out/.a.tif.tmp-XXXXXX"; a bare name stays in the current
// directory.
int32_t outputBegin(OutputFile& file, const std::string& path, std::string& error) {
    file.path = path;
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return makeTemporary(file, dir + "." + base + ".tmp-XXXXXX", path, error);
}

int32_t outputBeginTemporary(OutputFile& file, std::string& error) {
    // An empty path marks a file without a final name: it is ended with outputAbandon, not
    // outputCommit.
    file.path.clear();
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since it would otherwise put the file in the root
    // directory.
    const std::string where = dir != nullptr && *dir != 0 ? dir : "/tmp";
    return makeTemporary(file, where + "/zelflate-out-XXXXXX", "a temporary file in " + where, error);
}

int32_t outputCommit(OutputFile& file, std::string& error) {
    // rename replaces a file already at path in one step, so a reader sees either the old content
    // or the whole new one. Whatever writes to the temporary file must have finished by now.
    if (rename(file.tempPath.c_str(), file.path.c_str()) != 0) {
        // The message is built before the clean-up, whose own system calls could change errno.
        error = "cannot write " + file.path + ": " + std::strerror(errno);
        outputAbandon(file);
        return -1;
    }
    tempForget(file.tempPath);
    // With the name cleared, a later outputAbandon on the same file does nothing and cannot touch
    // the finished output.
    file.tempPath.clear();
    return 0;
}

void outputAbandon(OutputFile& file) {
    if (!file.tempPath.empty()) {
        tempRemove(file.tempPath);
        file.tempPath.clear();
    }
}

namespace {

std::string streamFailed(const PageOutput& out) {
    // errno is saved first because building the string may allocate and change it. Call this right
    // after the failing operation, before anything else can overwrite the cause.
    const int why = errno;
    return "cannot write " + (out.path.empty() ? std::string("to standard output") : out.path) + ": " +
           std::strerror(why);
}

}  // namespace

// Call this first, then pageOutputRows for each band from the top down, then pageOutputEnd; after
// a failure, pageOutputRelease. rowsPerBand and pageCount matter only for TIFF, pngLevel only for
// PNG.
int32_t pageOutputBegin(PageOutput& out, OutputKind kind, const DecodedImage& image, const std::string& path,
                        TiffWriter* tiff, uint32_t rowsPerBand, uint32_t pageCount, int pngLevel, std::string& error) {
    out.kind = kind;
    out.image = image;
    out.path = path;
    if (kind == OutputTiff) {
        // The writer is borrowed: it outlives the page, and neither pageOutputEnd nor
        // pageOutputRelease closes it.
        out.tiff = tiff;
        return tiffWriterBeginPage(*tiff, image, rowsPerBand, pageCount, error);
    }
    if (path.empty()) {
        // ownsStream stays false for standard output, which keeps it from being closed at the end
        // of the page.
        out.stream = stdout;
    } else {
        out.stream = std::fopen(path.c_str(), "wb");
        out.ownsStream = true;
        if (out.stream == nullptr) {
            error = streamFailed(out);
            return -1;
        }
    }
    if (out.ownsStream) {
        // A buffer of 1 MiB cuts the number of system calls for small rows. It has to be set
        // before the first write to the stream.
        std::setvbuf(out.stream, nullptr, _IOFBF, 1 << 20);
    }
    if (kind == OutputPng) {
        return pngBegin(out.png, out.stream, image, pngLevel, error);
    }
    if (pnmBegin(out.stream, kind, image) < 0) {
        error = streamFailed(out);
        return -1;
    }
    return 0;
}

int32_t pageOutputRows(PageOutput& out, const uint8_t* rows, uint32_t count, std::string& error) {
    // Bands become strips 0, 1, 2 and so on in the order of the calls. The count starts at the
    // field's initial 0 and is not reset by pageOutputBegin, so each TIFF page takes a fresh
    // PageOutput. The row count is widened first so that the byte count is not cut to 32 bits.
    if (out.kind == OutputTiff) {
        return tiffWriterAddStrip(*out.tiff, out.strips++, rows, uint64_t{count} * out.image.rowBytes,
                                  out.image.page, error);
    }
    if (out.kind == OutputPng) {
        return pngRows(out.png, out.image, rows, count, error);
    }
    if (pnmRows(out.stream, out.image, rows, count, out.scratch) < 0) {
        error = streamFailed(out);
        return -1;
    }
    return 0;
}

int32_t pageOutputEnd(PageOutput& out, std::string& error) {
    if (out.kind == OutputTiff) {
        return tiffWriterEndPage(*out.tiff, out.image.page, error);
    }
    int32_t status = 0;
    if (out.kind == OutputPng) {
        status = pngEnd(out.png, out.image, error);
        // The PNG state is released whether or not pngEnd succeeded, and before the stream it was
        // given is closed.
        pngRelease(out.png);
    }
    // Buffered bytes may meet a full disk only when they are flushed, so the page has not
    // succeeded until this passes. After a PNG failure the test is skipped, which keeps the first
    // error.
    if (status >= 0 && (std::fflush(out.stream) != 0 || std::ferror(out.stream))) {
        error = streamFailed(out);
        status = -1;
    }
    if (out.ownsStream) {
        // The stream is closed even after an earlier failure, but a close error is reported only
        // when there is no other.
        if (std::fclose(out.stream) != 0 && status >= 0) {
            error = streamFailed(out);
            status = -1;
        }
        // Cleared so that a pageOutputRelease after this call does not close the stream a second
        // time.
        out.ownsStream = false;
    }
    out.stream = nullptr;
    return status;
}

// Reports nothing, as the page is already lost. It also works on a PageOutput whose stream failed
// to open or was closed by pageOutputEnd.
void pageOutputRelease(PageOutput& out) {
    pngRelease(out.png);
    if (out.ownsStream && out.stream != nullptr) {
        std::fclose(out.stream);
    }
    out.stream = nullptr;
    out.ownsStream = false;
}

// Needs bits of 1, 2, 4 or 8, so that no sample crosses a byte. For sample 5 of 2 bits, bit is 10,
// which lies in row[1] with 2 bits before it; the shift is 8 - 2 - 2 = 4 and the mask is 3.
uint32_t packedSample(const uint8_t* row, uint64_t index, uint32_t bits) {
    if (bits == 8) {
        return row[index];
    }
    const uint64_t bit = index * bits;
    const uint32_t byte = row[bit / 8];
    const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit % 8);
    return (byte >> shift) & ((1u << bits) - 1);
}

bool signedShifted(const DecodedImage& image) {
    // PNG and netpbm hold samples of at most 8 bits here (outputCheck).
    return image.sampleFormat == 2 && image.photometric != 3 && image.bitsPerSample >= 1 && image.bitsPerSample <= 8;
}

uint8_t signedShiftMask(const DecodedImage& image) {
    const uint32_t bits = image.bitsPerSample;
    // signedShifted comes first because it turns away 0 bits, which would make the remainder
    // divide by zero. Depths such as 3 or 6 give 0, since their samples do not line up with bytes
    // and no single mask would fit.
    if (!signedShifted(image) || 8 % bits != 0) {
        return 0;
    }
    uint32_t mask = 0;
    // Flipping the top bit adds half the range: at 4 bits, -8 (1000) becomes 0 and 7 (0111)
    // becomes 15. For 2 bits, top runs through 1, 3, 5 and 7, giving 0xAA; for 1 bit the mask is
    // 0xFF.
    for (uint32_t top = bits - 1; top < 8; top += bits) {
        mask |= 1u << top;
    }
    return static_cast<uint8_t>(mask);
}
