// The commands. Each loads the filter, opens the input with libtiff, and
// works page by page, each page decoded on worker threads band by band;
// decode writes each band as it comes, into outputs under temporary names
// renamed only when every page has been decoded and written.

#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "band_decode.h"
#include "file_kinds.h"
#include "filter_host.h"
#include "output.h"
#include "page_decode.h"
#include "sample_image.h"
#include "sparse_chunks.h"
#include "temp_files.h"
#include "tiff_input.h"

namespace {

// The input of a command: a file, or the sample image in a temporary file.
struct Input {
    std::string path;
    // Messages and reports use this name, so a temporary file's path never stands in for the
    // standard input or the sample image.
    std::string shownName;
    // Decides whether inputRelease deletes `path`. It stays false for a file the user named, which
    // must survive the run.
    bool temporary = false;
};

// `index` picks one of options.files and is not looked at with the sample image. Returns a
// negative status with `error` set on failure. `temporary` is set before the call that fills in
// `path`, so inputRelease can still delete a file whose writing failed halfway.
int32_t inputPrepare(const Options& options, size_t index, Input& input, std::string& error) {
    // The sample flag is tested before files[index] is touched, because decode with the sample
    // image has the output name in that list, not an input.
    if (!options.sample && options.files[index] == "-") {
        input.temporary = true;
        input.shownName = "standard input";
        return spoolStandardInput(input.path, error);
    }
    if (!options.sample) {
        input.path = options.files[index];
        input.shownName = input.path;
        return inputKindCheck(input.path, error);
    }
    input.temporary = true;
    input.shownName = "the sample image";
    return sampleWriteTemporary(input.path, error);
}

void inputRelease(Input& input) {
    if (input.temporary && !input.path.empty()) {
        tempRemove(input.path);
    }
    input.path.clear();
}

int32_t loadFilter(const Options& options, FilterHost& host, std::string& error) {
    // Set before filterLoad, so the host already carries the setting while the library is being
    // loaded.
    host.trace = options.trace;
    const std::string path = options.filterPath.empty() ? filterDefaultPath() : options.filterPath;
    return filterLoad(host, path, error);
}

// The pages a command works on (0-based), in file order, each once.
int32_t selectPages(const Options& options, const TiffFile& file, std::vector<uint32_t>& pages, std::string& error) {
    pages.clear();
    if (options.pages.empty()) {
        for (uint32_t p = 0; p < file.pageCount; p++) {
            pages.push_back(p);
        }
        return 0;
    }
    std::vector<uint8_t> chosen(file.pageCount, 0);
    for (const PageRange& range : options.pages) {
        const uint32_t beyond = std::max(range.first, range.last);
        if (beyond > file.pageCount) {
            error = file.path + " has " + std::to_string(file.pageCount) + " page" + (file.pageCount == 1 ? "" : "s") +
                    ", not " + std::to_string(beyond);
            return -1;
        }
        const uint32_t last = range.last == 0 ? file.pageCount : range.last;
        for (uint32_t p = range.first; p <= last; p++) {
            chosen[p - 1] = 1;
        }
    }
    for (uint32_t p = 0; p < file.pageCount; p++) {
        if (chosen[p] != 0) {
            pages.push_back(p);
        }
    }
    return 0;
}

// A reason without its leading "page N: ", for lines that already name the page.
std::string withoutPage(const std::string& reason, const PageInfo& info) {
    const std::string prefix = pageName(info) + ": ";
    return reason.compare(0, prefix.size(), prefix) == 0 ? reason.substr(prefix.size()) : reason;
}

std::string samplesText(uint32_t samples, uint32_t bits) {
    return std::to_string(samples) + (samples == 1 ? " sample" : " samples") + " of " + std::to_string(bits) + " bits";
}

// The name of an extra sample (ExtraSamples value), or of a sample beyond
// the colour model that the file does not describe.
std::string extraSampleName(const PageInfo& info, size_t index) {
    // `index` counts from the first sample after the colour samples, not from the first sample of
    // the pixel. A file may list fewer ExtraSamples values than it has samples, so the bound is
    // checked before the list is read.
    if (index >= info.extraSamples.size()) {
        return "an extra sample the file does not describe (no ExtraSamples value)";
    }
    switch (info.extraSamples[index]) {
        case 0: return "an unspecified extra sample";
        case 1: return "alpha (associated, premultiplied)";
        case 2: return "alpha (unassociated)";
        default: return "an extra sample of kind " + std::to_string(info.extraSamples[index]);
    }
}

// The colour model with what the samples beyond it are: "RGB + alpha
// (unassociated)".
std::string modelText(const PageInfo& info) {
    const uint32_t colour = colourSamples(info.photometric);
    std::string text = photometricName(info.photometric);
    // With 3 colour samples and 4 samples per pixel the loop runs once, with e = 0. Adding on the
    // left instead of subtracting on the right keeps the unsigned arithmetic from wrapping when a
    // page has fewer samples than its colour model.
    for (size_t e = 0; colour + e < info.samplesPerPixel; e++) {
        text += " + " + extraSampleName(info, e);
    }
    return text;
}

// What the filter's drop of the fourth sample loses, for the notes of
// info and decode; empty when the page keeps its samples.
std::string droppedText(const PageInfo& info, uint16_t deliveredSamples) {
    // Only a change from 4 samples to 3 counts as a drop. Callers test the result for emptiness to
    // decide whether to print a note at all.
    if (info.samplesPerPixel != 4 || deliveredSamples != 3) {
        return "";
    }
    // Of interleaved samples the filter drops the fourth; of four planes the
    // host leaves the fourth out, alike.
    const std::string who =
        info.planes > 1 ? "the host leaves out the fourth plane" : "the filter drops the fourth sample";
    // In CMYK the fourth sample is an ink and not an extra sample, so it is named here, before the
    // ExtraSamples list is consulted.
    if (info.photometric == 5) {
        return who + " (black, K of CMYK)";
    }
    // The dropped sample has index 3 in the pixel, so its place among the extra samples is 3 less
    // the colour samples: 0 after three colour samples, 2 after a single grey one.
    return who + ": " + extraSampleName(info, 3 - colourSamples(info.photometric));
}

// ", 8 of them sparse (no data stored; read as zeros, ...)", or nothing.
std::string sparseText(const PageInfo& info) {
    if (info.sparseChunks == 0) {
        return "";
    }
    return ", " + std::to_string(info.sparseChunks) + " of them sparse (no data stored; read as " +
           sparseFillText(info) + ", as GDAL reads them)";
}

// What PNG and netpbm outputs make of signed samples, for the notes of info
// and decode; empty when the samples are not shifted.
std::string signedText(const DecodedImage& image) {
    if (!signedShifted(image)) {
        return "";
    }
    const uint32_t half = 1u << (image.bitsPerSample - 1);
    return "the samples are signed (SampleFormat 2): PNG and netpbm hold unsigned samples, so each is written plus " +
           std::to_string(half) + " (-" + std::to_string(half) + " as 0, 0 as " + std::to_string(half) + ", " +
           std::to_string(half - 1) + " as " + std::to_string(2 * half - 1) + "); a TIFF output keeps them signed";
}

std::string pageSummary(const PageInfo& info) {
    std::string text = std::to_string(info.width) + " x " + std::to_string(info.length) + ", " +
                       samplesText(info.samplesPerPixel, info.bitsPerSample) + ", " + modelText(info) +
                       ", predictor " + std::to_string(info.predictor) + ", " +
                       std::to_string(info.chunkCount) + (info.tiled ? " tile" : " strip") + (info.chunkCount == 1 ? "" : "s");
    return text + sparseText(info);
}

// Decoded bytes of the first `chunks` strips or tiles of the page, with
// the given samples each.
uint64_t chunkBytesTotal(const PageInfo& info, uint32_t chunks, uint32_t samples, uint32_t bits) {
    // The row size is the same for all strips or tiles, but the number of rows is asked for each
    // one, as the last strip can be shorter. With rows of 300 bytes and strips of 4, 4 and 2 rows
    // the total is 3000.
    const uint64_t row = rowBytes(chunkWidth(info), samples, bits);
    uint64_t total = 0;
    for (uint32_t c = 0; c < chunks; c++) {
        total += row * chunkRows(info, c);
    }
    return total;
}

// How the filter changes the page's samples, from what it announced, and
// whether the output holds only some of the file's pages (--page).
SampleChange changeOf(const PageInfo& info, const DecodedImage& image, bool somePages) {
    SampleChange change;
    change.bitsReduced = image.bitsPerSample != info.bitsPerSample;
    change.samplesReduced = image.samplesPerPixel != info.samplesPerPixel;
    change.somePages = somePages;
    return change;
}

// A page of an input as the commands take it: its tags as read, and what
// the filter makes of them (or why it cannot take the page).
struct PageEntry {
    PageInfo info;
    int32_t status = 0;   // negative: `reason` says why the page cannot be decoded
    bool readable = true;  // false: its tags could not be read at all
    bool takeable = true;  // false: the filter cannot take the page (pageCheck)
    bool writable = true;  // false: what the filter makes of it cannot be written (outputImageCheck)
    std::string reason;
    FilterView view;
};

// The decoded page's description (no pixels, no tags), made when it is
// needed: a stack of many pages keeps only its pages' tags.
DecodedImage shapeOf(const PageEntry& entry) {
    // Needs an entry whose status is not negative, because the bits and samples come from the
    // filter's view. Callers test the status first.
    DecodedImage shape;
    pageDescribe(entry.info, entry.view.bitsPerSample, entry.view.samplesPerPixel, shape);
    return shape;
}

// Reads the selected pages of a file, each once and in order, asks a
// filter instance what it makes of each page it can take, and checks that
// that can be written. decode, info and verify take and refuse the same
// pages.
void readPages(FilterHost& host, TiffFile& file, const std::vector<uint32_t>& pages, std::vector<PageEntry>& entries) {
    entries.clear();
    entries.reserve(pages.size());
    for (const uint32_t page : pages) {
        const size_t first = entries.size();
        entries.emplace_back();
        const bool read = tiffReadPage(file, page, entries.back().info, entries.back().reason) >= 0;
        // Its SubIFDs follow the page; SubIFDs of a SubIFD are left out (a
        // TIFF output cannot hold them: libtiff does not nest SubIFDs).
        const std::vector<uint64_t> subIfds = read ? entries.back().info.subIfds : std::vector<uint64_t>{};
        for (uint32_t k = 0; k < subIfds.size(); k++) {
            entries.emplace_back();
            PageEntry& sub = entries.back();
            if (tiffReadSubIfd(file, entries[first].info, k, sub.info, sub.reason) < 0) {
                sub.info.page = page;
                sub.info.subIfd = k + 1;
                sub.status = -1;
                sub.readable = false;
            }
        }
        for (size_t i = first; i < entries.size(); i++) {
            PageEntry& e = entries[i];
            if (!e.readable || (i == first && !read)) {
                e.status = -1;
                e.readable = false;
                continue;
            }
            if (e.info.sparseChunks > 0) {
                // Sparse strips or tiles decode to GDAL's nodata value.
                e.info.hasNoData = pageTagText(file, e.info, 42113, e.info.noData) > 0;
            }
            if ((e.status = pageCheck(file, e.info, e.reason)) < 0) {
                e.takeable = false;
                continue;
            }
            if (i > 0 && entries[i - 1].status >= 0 && pageSameForFilter(entries[i - 1].info, e.info)) {
                // The filter makes the same of the same tags: a stack of like
                // pages asks it once.
                e.view = entries[i - 1].view;
            } else if ((e.status = pageFilterView(host, e.info, e.view, e.reason)) < 0) {
                continue;
            }
            if ((e.status = outputImageCheck(shapeOf(e), e.reason)) < 0) {
                e.writable = false;
            }
        }
    }
}

// Loads the filter and runs `work(host, input, file, pages)` on each input
// of info or verify: the file opened, its pages selected and read; an input
// that cannot be opened is reported and makes the result a failure.
template <typename Work>
int forEachInput(const Options& options, Work work) {
    // One loaded filter serves all the inputs, so a filter that cannot be loaded ends the command
    // before any input is touched.
    FilterHost host;
    std::string failure;
    if (loadFilter(options, host, failure) < 0) {
        reportError(failure);
        return ExitFailure;
    }
    int result = ExitOk;
    // The sample image counts as a single input, whatever is in the file list.
    const size_t inputs = options.sample ? 1 : options.files.size();
    for (size_t n = 0; n < inputs; n++) {
        Input input;
        TiffFile file;
        std::vector<uint32_t> pages;
        std::string error;
        // The steps stop at the first failure, but the close and release below run either way. A
        // spooled input is thus deleted even when libtiff cannot open it.
        if (inputPrepare(options, n, input, error) < 0 || tiffOpenInput(file, input.path, error) < 0 ||
            selectPages(options, file, pages, error) < 0) {
            reportError(error);
            result = ExitFailure;
        } else {
            std::vector<PageEntry> entries;
            readPages(host, file, pages, entries);
            // A failure is remembered and the loop goes on, so one bad input does not keep the
            // others from being reported. A later good input does not reset the result.
            if (work(host, input, file, entries) != ExitOk) {
                result = ExitFailure;
            }
        }
        tiffCloseInput(file);
        inputRelease(input);
    }
    filterUnload(host);
    return result;
}

}  // namespace

void reportError(const std::string& message) { std::fprintf(stderr, "zelflate: %s\n", message.c_str()); }

int32_t pageRangesParse(const std::string& text, std::vector<PageRange>& ranges) {
    // A page number from 1 to 2^32 - 1, digits only.
    const auto number = [](const std::string& digits, uint32_t& value) {
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long long n = std::stoull(digits);
        value = static_cast<uint32_t>(n);
        return n >= 1 && n <= UINT32_MAX;
    };
    std::vector<PageRange> read;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t dash = item.find('-');
        PageRange range;
        if (dash == std::string::npos) {
            if (!number(item, range.first)) {
                return -1;
            }
            range.last = range.first;
        } else if (!number(item.substr(0, dash), range.first) ||
                   (dash + 1 < item.size() && (!number(item.substr(dash + 1), range.last) || range.last < range.first))) {
            return -1;
        }
        read.push_back(range);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    ranges.insert(ranges.end(), read.begin(), read.end());
    return 0;
}

int commandVersion(const Options& options) {
    FilterHost host;
    std::string error;
    if (loadFilter(options, host, error) < 0) {
        reportError(error);
        return ExitFailure;
    }
    // This is the version the loaded library gave, so the command also shows that the filter can
    // be loaded.
    std::printf("%s\n", host.version.c_str());
    filterUnload(host);
    return ExitOk;
}

int commandSample(const Options& options) {
    OutputFile output;
    std::string error;
    // For this command files[0] is the output. The image is written under the temporary name and
    // takes the final one only in outputCommit, so a failed write does not leave a partial file
    // under the name the user gave.
    if (outputBegin(output, options.files[0], error) < 0 || sampleWrite(output.tempPath, error) < 0 ||
        outputCommit(output, error) < 0) {
        outputAbandon(output);
        reportError(error);
        return ExitFailure;
    }
    if (!options.quiet) {
        std::printf("wrote %s: the sample image, %d x %d RGBA, 16-bit samples, Deflate with Predictor 2\n",
                    options.files[0].c_str(), static_cast<int>(SampleWidth), static_cast<int>(SampleLength));
    }
    return ExitOk;
}

namespace {

uint32_t threadsFor(const Options& options) {
    // A trace of several threads would interleave; it runs on one.
    if (options.trace) {
        return 1;
    }
    // A thread count from the options is used as it is, and 0 means one thread per available core.
    // Tracing has already overridden both.
    return options.threads != 0 ? options.threads : availableCores();
}

// Refuses an output that is the input, before anything is written.
int32_t checkNotInput(const Options& options, const std::string& output, std::string& error) {
    // With the sample image files[0] can be the output itself, and comparing the two would refuse
    // every run. An empty name stands for standard output, which has no path to compare.
    if (options.sample || output.empty()) {
        return 0;
    }
    const std::string& input = options.files[0];
    if (sameFile(input, output)) {
        error = "will not write " + output + ": it is the input" + (input == "-" ? " (standard input)" : "") +
                ", which would be lost; give another output name";
        return -1;
    }
    return 0;
}

// A run of decode: the input and the filter, the pages chosen and the
// outputs they go to, and what is said once the outputs are in place.
struct DecodeRun {
    // The output.
    std::string outName;  // as given; "-" for standard output
    bool toStdout = false;
    OutputKind kind = OutputTiff;
    bool oneFile = false;            // a TIFF: every page in one file
    std::vector<std::string> names;  // the files written, each checked against the input
    std::vector<OutputFile> outputs;
    TiffWriter tiffWriter;
    // The input.
    Input input;
    TiffFile file;
    FilterHost host;
    BandReuse reuse;
    std::vector<uint32_t> pages;  // the pages chosen (--page), in file order
    bool somePages = false;       // --page chose some of the input's pages only
    // The pages and SubIFDs written.
    std::vector<PageEntry> entries;
    std::vector<size_t> chosen;            // the entries written, in order
    std::vector<uint32_t> subIfdsWritten;  // of each page
    uint64_t totalCompressed = 0;
    uint64_t totalDecoded = 0;
    Progress progress;
    // Said at the end: the SubIFDs left out, the tags left out or changed,
    // the summary lines; and which notes were given already (each once).
    std::vector<std::string> subIfdNotes;
    std::vector<TagDecision> leftOut;
    std::vector<std::string> written;
    bool dropNoted = false;
    bool flatNoted = false;
    bool signedNoted = false;
};

// The order matters: the reuse state goes while the filter is still loaded, the TIFF writer is
// closed before its temporary file is abandoned, and the input is closed before its temporary file
// is deleted. The filter is unloaded last. It also runs after success, so outputAbandon must leave
// a committed output alone.
void decodeRunEnd(DecodeRun& run) {
    bandReuseRelease(run.reuse);
    // The close error can be dropped here. After success commandDecode has already closed the
    // writer and checked the result; after a failure the earlier error is the one to report.
    std::string ignored;
    tiffWriterClose(run.tiffWriter, ignored);
    for (OutputFile& output : run.outputs) {
        outputAbandon(output);
    }
    progressFinish(run.progress);
    tiffCloseInput(run.file);
    inputRelease(run.input);
    filterUnload(run.host);
}

// Releases the run before reporting. `message` must therefore not refer to a string inside `run`;
// callers pass their own `error` or a newly built text. Returning the exit status lets them end
// with a single return statement.
int decodeFail(DecodeRun& run, const std::string& message) {
    progressStop(run.progress);
    decodeRunEnd(run);
    reportError(message);
    return ExitFailure;
}

// Decodes one page band by band into its output, with the tags it keeps.
int32_t decodePage(const Options& options, DecodeRun& run, const PageEntry& entry, const std::string& path,
                   uint32_t subIfds, std::vector<TagDecision>& decisions, DecodedImage& image, FlatWatch& flat,
                   std::string& error) {
    const PageInfo& info = entry.info;
    const uint32_t count = static_cast<uint32_t>(run.pages.size());
    std::vector<TagValue> tags;
    int32_t status = pageTagsRead(run.file, info, changeOf(info, shapeOf(entry), run.somePages), options.keepUnknownTags, tags,
                                  decisions, error);
    BandDecoder decoder;
    if (status >= 0) {
        status = bandDecodeStart(decoder, run.host, run.file, info, entry.view, threadsFor(options),
                                 options.bandBytes, false, &run.reuse, error);
    }
    PageOutput out;
    if (status >= 0) {
        image = decoder.image;
        image.tags = std::move(tags);
        image.subIfdsWritten = subIfds;
        status = outputCheck(run.kind, image, error);
    }
    if (status >= 0) {
        status = pageOutputBegin(out, run.kind, image, path, &run.tiffWriter, decoder.layout.rowsPerBand, count,
                                 options.pngLevel, error);
    }
    if (status >= 0) {
        flatWatchStart(flat, info, image);
        status = bandDecodeAll(
            decoder,
            [&](const Band& band, std::string& why) {
                flatWatchBand(flat, band.data, uint64_t{band.rows} * image.rowBytes);
                return pageOutputRows(out, band.data, band.rows, why);
            },
            [&](uint64_t bytes) { progressAdvance(run.progress, bytes); }, error);
    } else {
        bandDecodeFinish(decoder);
    }
    if (status >= 0) {
        status = pageOutputEnd(out, error);
    }
    if (const std::string notes = bandNotes(decoder); status >= 0 && !notes.empty() && !options.quiet) {
        progressClear(run.progress);
        std::fprintf(stderr, "zelflate: note: %s\n", notes.c_str());
    }
    pageOutputRelease(out);
    return status;
}

// Adds the tags of `decisions` left out or amended to `leftOut`, once each;
// not those of the input's storage, whose leaving out loses nothing of the
// picture.
void noteLeftOut(const std::vector<TagDecision>& decisions, std::vector<TagDecision>& leftOut) {
    for (const TagDecision& d : decisions) {
        if ((d.fate != TagLeftOut && d.fate != TagAmended) || tagIsStorage(d)) {
            continue;
        }
        bool seen = false;
        for (const TagDecision& e : leftOut) {
            seen = seen || (e.tag == d.tag && e.fate == d.fate && e.reason == d.reason);
        }
        if (!seen) {
            leftOut.push_back(d);
        }
    }
}

// The output's kind, from --format or the name, and whether the options fit
// it. 0, or the negative exit status: -ExitUsage for options that do not
// fit, -ExitFailure for an output that cannot be written.
int32_t decodeChooseOutput(const Options& options, DecodeRun& run, std::string& error) {
    run.outName = options.files.back();
    run.toStdout = run.outName == "-";
    if (!run.toStdout && outputKindCheck(run.outName, error) < 0) {
        return -ExitFailure;
    }
    if (!options.format.empty()) {
        if (outputKindNamed(options.format, run.kind, error) < 0) {
            return -ExitUsage;
        }
    } else if (run.toStdout) {
        error = "give the format of standard output with --format tif, png, pgm, ppm or pam";
        return -ExitUsage;
    } else if (outputKindFor(run.outName, run.kind, error) < 0) {
        return -ExitUsage;
    }
    if (run.kind != OutputTiff && options.compression != 1) {
        error = "--compress is for TIFF output; a PNG's zlib level is --png-level";
        return -ExitUsage;
    }
    run.oneFile = run.kind == OutputTiff;
    return checkNotInput(options, run.toStdout ? "" : run.outName, error) < 0 ? -ExitFailure : 0;
}

// Loads the filter, opens the input and chooses its pages.
int32_t decodeOpenInput(const Options& options, DecodeRun& run, std::string& error) {
    if (loadFilter(options, run.host, error) < 0 || inputPrepare(options, 0, run.input, error) < 0 ||
        tiffOpenInput(run.file, run.input.path, error) < 0 || selectPages(options, run.file, run.pages, error) < 0) {
        return -1;
    }
    run.somePages = run.pages.size() < run.file.pageCount;
    return 0;
}

// The names of the output files: one TIFF, or a file per page; each is
// checked against the input.
int32_t decodeNameOutputs(const Options& options, DecodeRun& run, std::string& error) {
    const uint32_t count = static_cast<uint32_t>(run.pages.size());
    if (run.toStdout && run.kind == OutputPng && count > 1) {
        error = run.input.shownName + " has " + std::to_string(count) +
                " pages, and standard output takes one PNG: choose one with --page N, or write "
                "them to files or as one TIFF (--format tif)";
        return -1;
    }
    for (uint32_t i = 0; !run.toStdout && i < (run.oneFile ? 1 : count); i++) {
        run.names.push_back(run.oneFile ? run.outName : outputPagePath(run.outName, run.pages[i], count));
        if (outputKindCheck(run.names.back(), error) < 0 || checkNotInput(options, run.names.back(), error) < 0) {
            return -1;
        }
    }
    return 0;
}

// Checks every page before anything is decoded: that the filter can take
// it, and that the output can hold what the filter announces. A page's
// SubIFDs go into a TIFF output as SubIFDs of its page; one that cannot be
// decoded or written is left out, and so are all in another output, each
// with a note.
int32_t decodeChoosePages(DecodeRun& run, std::string& error) {
    readPages(run.host, run.file, run.pages, run.entries);
    run.subIfdsWritten.assign(run.entries.size(), 0);
    size_t parent = 0;
    for (size_t i = 0; i < run.entries.size(); i++) {
        const PageEntry& entry = run.entries[i];
        const bool subIfd = entry.info.subIfd != 0;
        parent = subIfd ? parent : i;
        if (subIfd && !run.oneFile) {
            run.subIfdNotes.push_back(pageName(entry.info) + " left out: SubIFDs are written into a TIFF output only");
            continue;
        }
        if (entry.status < 0 && subIfd) {
            run.subIfdNotes.push_back(pageName(entry.info) + " left out: " + withoutPage(entry.reason, entry.info));
            continue;
        }
        if (entry.status < 0) {
            error = "cannot decode " + run.input.shownName + ": " + entry.reason;
            return -1;
        }
        const DecodedImage shape = shapeOf(entry);
        if (outputCheck(run.kind, shape, error) < 0) {
            if (!subIfd) {
                return -1;
            }
            run.subIfdNotes.push_back(pageName(entry.info) + " left out: " + withoutPage(error, entry.info));
            continue;
        }
        run.subIfdsWritten[parent] += subIfd ? 1 : 0;
        run.chosen.push_back(i);
        run.totalCompressed += entry.info.compressedBytes;
        run.totalDecoded += shape.rowBytes * shape.length;
    }
    return 0;
}

// Opens the outputs under temporary names. A TIFF for standard output is
// written to a temporary file first: libtiff seeks back to write each
// page's directory.
int32_t decodeBeginOutputs(const Options& options, DecodeRun& run, std::string& error) {
    run.outputs.resize(run.toStdout ? (run.oneFile ? 1 : 0) : run.names.size());
    for (size_t i = 0; i < run.outputs.size(); i++) {
        const int32_t status = run.toStdout ? outputBeginTemporary(run.outputs[i], error)
                                            : outputBegin(run.outputs[i], run.names[i], error);
        if (status < 0) {
            return status;
        }
    }
    if (run.oneFile &&
        tiffWriterOpen(run.tiffWriter, run.outputs[0].tempPath, run.totalDecoded, options.compression, error) < 0) {
        return -1;
    }
    // Pages are marked as pages unless the input marks some of its own
    // (overviews, masks).
    run.tiffWriter.markPages = std::none_of(run.entries.begin(), run.entries.end(), [](const PageEntry& e) {
        return e.info.subIfd == 0 && (e.info.subfileType & (1 | 4)) != 0;
    });
    return 0;
}

// What is said of a page once it is written: the warning of nearly flat
// samples, the fourth sample dropped, signed samples shifted (each once, for
// the first page it concerns), and its line of the summary.
void decodeNotePage(const Options& options, DecodeRun& run, const PageInfo& info, const DecodedImage& image,
                    const FlatWatch& flat, const std::string& shown) {
    if (options.quiet) {
        return;
    }
    const std::string flatText = flatWatchText(flat);
    if (!flatText.empty() && !run.flatNoted) {
        progressClear(run.progress);
        std::fprintf(stderr, "zelflate: warning: %s: %s\n", pageName(info).c_str(), flatText.c_str());
        run.flatNoted = true;
    }
    const std::string dropped = droppedText(info, image.samplesPerPixel);
    if (!dropped.empty() && !run.dropNoted) {
        progressClear(run.progress);
        std::fprintf(stderr, "zelflate: note: %s: %s; the output has 3 samples per pixel\n", pageName(info).c_str(),
                     dropped.c_str());
        run.dropNoted = true;
    }
    const std::string shifted = run.kind == OutputTiff ? "" : signedText(image);
    if (!shifted.empty() && !run.signedNoted) {
        progressClear(run.progress);
        std::fprintf(stderr, "zelflate: note: %s: %s\n", pageName(info).c_str(), shifted.c_str());
        run.signedNoted = true;
    }
    run.written.push_back(shown + ": " + pageName(info) + ", " + std::to_string(image.width) + " x " +
                          std::to_string(image.length) + ", " +
                          samplesText(image.samplesPerPixel, image.bitsPerSample) + " (" +
                          photometricName(image.photometric) + ")");
}

// Decodes the chosen pages in order, each into its output.
int32_t decodePages(const Options& options, DecodeRun& run, std::string& error) {
    progressStart(run.progress, options.progress, static_cast<uint32_t>(run.chosen.size()), run.totalCompressed);
    uint32_t outputIndex = 0;  // of the page's file, for outputs of a file per page
    for (const size_t i : run.chosen) {
        const PageInfo& info = run.entries[i].info;
        const std::string path = run.oneFile || run.toStdout ? "" : run.outputs[outputIndex].tempPath;
        DecodedImage image;
        std::vector<TagDecision> decisions;
        FlatWatch flat;
        if (decodePage(options, run, run.entries[i], path, run.subIfdsWritten[i], decisions, image, flat, error) <
            0) {
            error = "cannot decode " + run.input.shownName + ": " + error;
            return -1;
        }
        noteLeftOut(decisions, run.leftOut);
        const std::string shown = run.toStdout  ? "standard output"
                                  : run.oneFile ? run.outName
                                                : run.outputs[outputIndex++].path;
        decodeNotePage(options, run, info, image, flat, shown);
        progressPageDone(run.progress);
    }
    return 0;
}

// Completes the outputs: the TIFF closed, standard output written, the
// files renamed to their names.
int32_t decodeFinishOutputs(DecodeRun& run, std::string& error) {
    if (run.oneFile && tiffWriterClose(run.tiffWriter, error) < 0) {
        return -1;
    }
    if (run.toStdout && run.oneFile && copyToStandardOutput(run.outputs[0].tempPath, error) < 0) {
        return -1;
    }
    if (run.toStdout && std::fflush(stdout) != 0) {
        error = "cannot write to standard output";
        return -1;
    }
    for (OutputFile& output : run.outputs) {
        if (run.toStdout) {
            outputAbandon(output);
        } else if (outputCommit(output, error) < 0) {
            return -1;
        }
    }
    progressFinish(run.progress);
    return 0;
}

// The notes kept for the end (SubIFDs and tags left out), then what was
// written.
void decodeReport(const Options& options, const DecodeRun& run) {
    if (options.quiet) {
        return;
    }
    for (const std::string& note : run.subIfdNotes) {
        std::fprintf(stderr, "zelflate: note: %s\n", note.c_str());
    }
    for (const TagFate fate : {TagLeftOut, TagAmended}) {
        const std::string tags = tagList(run.leftOut, fate);
        if (run.oneFile && !tags.empty()) {
            std::fprintf(stderr, "zelflate: note: tags %s the output: %s\n",
                         fate == TagLeftOut ? "left out of" : "changed in", tags.c_str());
        }
    }
    // With the image on standard output, the summary goes to stderr.
    FILE* summary = run.toStdout ? stderr : stdout;
    for (const std::string& line : run.written) {
        std::fprintf(summary, "wrote %s\n", line.c_str());
    }
}

}  // namespace

int commandDecode(const Options& options) {
    DecodeRun run;
    std::string error;
    if (const int32_t status = decodeChooseOutput(options, run, error); status < 0) {
        reportError(error);
        return -status;
    }
    if (decodeOpenInput(options, run, error) < 0 || decodeNameOutputs(options, run, error) < 0 ||
        decodeChoosePages(run, error) < 0 || decodeBeginOutputs(options, run, error) < 0 ||
        decodePages(options, run, error) < 0 || decodeFinishOutputs(run, error) < 0) {
        return decodeFail(run, error);
    }
    decodeReport(options, run);
    decodeRunEnd(run);
    return ExitOk;
}

namespace {

void printPageInfo(const Options& options, const TiffFile& file, const PageEntry& entry, bool somePages) {
    const PageInfo& info = entry.info;
    std::printf("%s: %u x %u, %s, %s\n", pageName(info).c_str(), info.width, info.length,
                samplesText(info.samplesPerPixel, info.bitsPerSample).c_str(), modelText(info).c_str());
    std::printf("  compression   %u (%s), predictor %u\n", info.compression, compressionName(info.compression).c_str(),
                info.predictor);
    const std::string planes =
        info.planes > 1 ? ", in each of " + std::to_string(info.planes) + " planes (planar configuration 2)" : "";
    if (info.tiled) {
        std::printf("  layout        %u tiles of %u x %u (%u across)%s%s\n", info.chunksPerPlane, info.tileWidth,
                    info.tileLength, info.chunksAcross, planes.c_str(), sparseText(info).c_str());
    } else {
        std::printf("  layout        %u strips of %u rows%s%s\n", info.chunksPerPlane, info.rowsPerStrip,
                    planes.c_str(), sparseText(info).c_str());
    }
    std::printf("  compressed    %llu bytes\n", static_cast<unsigned long long>(info.compressedBytes));
    if (!entry.takeable) {
        std::printf("  filter        cannot take this page: %s\n", withoutPage(entry.reason, info).c_str());
        return;
    }
    if (entry.status < 0 && entry.writable) {
        std::printf("  filter        %s\n", entry.reason.c_str());
        return;
    }
    const FilterView& view = entry.view;
    std::printf("  filter gets   ImageWidth %u, BitsPerSample %u, SamplesPerPixel %u, Predictor %u, "
                "Compression %u; each %s as one zlib stream\n",
                chunkWidth(info), info.bitsPerSample, chunkSamples(info), info.predictor, info.compression,
                info.tiled ? "tile" : "strip");
    std::printf("  filter says   BitsPerSample %u, SamplesPerPixel %u, Compression %llu%s%s\n", view.bitsPerSample,
                view.samplesPerPixel, static_cast<unsigned long long>(view.compression),
                view.compressionRewritten ? " (rewritten)" : "",
                view.compressionEchoed ? (", Compression " + std::to_string(view.echoedCompression) + " echoed").c_str()
                                       : "");
    const uint32_t kept = info.planes > 1 ? keptPlanes(info) : 1;
    const DecodedImage shape = shapeOf(entry);
    const uint64_t before = chunkBytesTotal(info, info.chunkCount, chunkSamples(info), info.bitsPerSample);
    const uint64_t after = chunkBytesTotal(info, info.chunksPerPlane * kept, view.samplesPerPixel, view.bitsPerSample);
    std::printf("  filter gives  %s per pixel: %llu bytes decoded, %llu bytes delivered\n",
                samplesText(view.samplesPerPixel, view.bitsPerSample).c_str(), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(after));
    if (info.planes > 1) {
        std::printf("  planes        each plane's %ss go to the filter as an image of one sample per pixel; the "
                    "host interleaves %s into %s per pixel\n",
                    chunkKind(info),
                    kept == info.planes ? ("the " + std::to_string(kept) + " planes").c_str()
                                        : ("the first " + std::to_string(kept) + " of " +
                                           std::to_string(info.planes) + " planes")
                                              .c_str(),
                    samplesText(shape.samplesPerPixel, shape.bitsPerSample).c_str());
    }
    if (!entry.writable) {
        std::printf("  output        refused: %s\n", withoutPage(entry.reason, info).c_str());
        return;
    }
    const std::string dropped = droppedText(info, shape.samplesPerPixel);
    if (!dropped.empty()) {
        std::printf("  note          %s\n", dropped.c_str());
    }
    const std::string shifted = signedText(shape);
    if (!shifted.empty()) {
        std::printf("  note          %s\n", shifted.c_str());
    }
    std::vector<TagValue> tags;
    std::vector<TagDecision> decisions;
    std::string error;
    if (pageTagsRead(file, info, changeOf(info, shape, somePages), options.keepUnknownTags, tags, decisions, error) < 0) {
        std::printf("  tags          %s\n", withoutPage(error, info).c_str());
        return;
    }
    const std::string keptTags = tagList(decisions, TagKept);
    const std::string amended = tagList(decisions, TagAmended);
    if (!amended.empty()) {
        std::printf("  tags changed  %s\n", amended.c_str());
    }
    const std::string leftOut = tagList(decisions, TagLeftOut);
    std::printf("  tags kept     %s\n", keptTags.empty() ? "none beyond the raster's own" : keptTags.c_str());
    if (!leftOut.empty()) {
        std::printf("  tags left out %s\n", leftOut.c_str());
    }
}

}  // namespace

int commandInfo(const Options& options) {
    return forEachInput(options, [&](FilterHost&, const Input& input, const TiffFile& file,
                                     const std::vector<PageEntry>& entries) {
        int status = ExitOk;
        const bool somePages = std::count_if(entries.begin(), entries.end(), [](const PageEntry& e) {
                                   return e.info.subIfd == 0;
                               }) < file.pageCount;
        std::printf("%s: %u page%s, %s-endian %s\n", input.shownName.c_str(), file.pageCount,
                    file.pageCount == 1 ? "" : "s", file.bigEndian ? "big" : "little", file.bigTiff ? "BigTIFF" : "TIFF");
        for (const PageEntry& entry : entries) {
            if (!entry.readable) {
                std::printf("%s: %s\n", pageName(entry.info).c_str(), entry.reason.c_str());
                status = ExitFailure;
                continue;
            }
            printPageInfo(options, file, entry, somePages);
        }
        return status;
    });
}

namespace {

// Decodes the page with the filter and with libtiff, band by band on the
// worker threads, and compares; true when every byte matches. The outcome
// is added to `line`.
bool verifyPage(const Options& options, FilterHost& host, const TiffFile& file, const PageEntry& entry,
                Progress& progress, std::string& line) {
    const PageInfo& info = entry.info;
    const FilterView& view = entry.view;
    std::string error;
    const auto samples = static_cast<uint16_t>(chunkSamples(info));
    if (view.bitsPerSample != reducedBits(info.bitsPerSample) || view.samplesPerPixel != reducedSamples(samples)) {
        line += "MISMATCH: the filter announces " + samplesText(view.samplesPerPixel, view.bitsPerSample) +
                ", libtiff's reduced result has " +
                samplesText(reducedSamples(samples), reducedBits(info.bitsPerSample));
        return false;
    }
    BandDecoder decoder;
    int32_t status =
        bandDecodeStart(decoder, host, file, info, view, threadsFor(options), options.bandBytes, true, nullptr, error);
    const DecodedImage image = decoder.image;
    const uint64_t rowSize = image.rowBytes;
    uint64_t differ = 0;
    uint64_t first = 0;
    uint32_t firstFilter = 0;
    uint32_t firstLibtiff = 0;
    uint64_t total = 0;
    if (status >= 0) {
        status = bandDecodeAll(
            decoder,
            [&](const Band& band, std::string&) {
                const uint64_t bytes = uint64_t{band.rows} * rowSize;
                if (std::memcmp(band.data, band.reference, bytes) != 0) {
                    for (uint64_t b = 0; b < bytes; b++) {
                        if (band.data[b] != band.reference[b] && differ++ == 0) {
                            first = total + b;
                            firstFilter = band.data[b];
                            firstLibtiff = band.reference[b];
                        }
                    }
                }
                total += bytes;
                return 0;
            },
            [&](uint64_t bytes) { progressAdvance(progress, bytes); }, error);
    } else {
        bandDecodeFinish(decoder);
    }
    if (status < 0) {
        line += "FAILED: " + error;
        return false;
    }
    if (differ != 0) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "; first at row %llu, byte %llu (filter %u, libtiff %u)",
                      static_cast<unsigned long long>(first / rowSize + 1),
                      static_cast<unsigned long long>(first % rowSize + 1), firstFilter, firstLibtiff);
        line += "MISMATCH: " + std::to_string(differ) + " of " + std::to_string(total) + " bytes differ" + detail;
        return false;
    }
    line += "ok, " + pageSummary(info) + "; " + std::to_string(total) + " bytes as " +
            samplesText(image.samplesPerPixel, image.bitsPerSample) + ", identical to libtiff";
    if (const std::string notes = bandNotes(decoder); !notes.empty()) {
        line += " (note: " + withoutPage(notes, info) + ")";
    }
    return true;
}

}  // namespace

int commandVerify(const Options& options) {
    return forEachInput(options, [&](FilterHost& host, const Input& input, const TiffFile& file,
                                     const std::vector<PageEntry>& entries) {
        uint64_t total = 0;
        for (const PageEntry& entry : entries) {
            total += entry.info.compressedBytes;
        }
        Progress progress;
        progressStart(progress, options.progress, static_cast<uint32_t>(entries.size()), total);
        uint32_t matched = 0;
        uint32_t matchedSubIfds = 0;
        for (const PageEntry& entry : entries) {
            std::string line = pageName(entry.info) + ": ";
            bool pageMatched = false;
            if (!entry.readable) {
                line += "FAILED: " + entry.reason;
            } else if (!entry.takeable || !entry.writable) {
                line += "NOT VERIFIED: " + withoutPage(entry.reason, entry.info);
            } else if (entry.status < 0) {
                line += "FAILED: " + entry.reason;
            } else {
                pageMatched = verifyPage(options, host, file, entry, progress, line);
            }
            matched += pageMatched ? 1 : 0;
            matchedSubIfds += pageMatched && entry.info.subIfd != 0 ? 1 : 0;
            progressPageDone(progress);
            if (!options.quiet || !pageMatched) {
                progressClear(progress);
                std::printf("%s: %s\n", input.shownName.c_str(), line.c_str());
                std::fflush(stdout);
            }
        }
        progressFinish(progress);
        const bool all = matched == entries.size();
        if (!options.quiet || !all) {
            const auto subIfds = static_cast<uint32_t>(
                std::count_if(entries.begin(), entries.end(), [](const PageEntry& e) { return e.info.subIfd != 0; }));
            const uint32_t pages = static_cast<uint32_t>(entries.size()) - subIfds;
            const std::string levels = subIfds == 0 ? "" : " and " + std::to_string(matchedSubIfds) + " of " +
                                                                std::to_string(subIfds) + " SubIFD" +
                                                                (subIfds == 1 ? "" : "s");
            std::printf("%s: %u of %u page%s%s match libtiff\n", input.shownName.c_str(), matched - matchedSubIfds,
                        pages, pages == 1 ? "" : "s", levels.c_str());
        }
        return all ? ExitOk : ExitFailure;
    });
}
