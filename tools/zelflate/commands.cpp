// The commands. Each loads the filter, opens the input with libtiff, and
// works page by page; decode writes its outputs under temporary names and
// renames them only when every page has been decoded and written.

#include "commands.h"

#include <unistd.h>

#include <cstdio>

#include "filter_host.h"
#include "output.h"
#include "page_decode.h"
#include "sample_image.h"
#include "tiff_input.h"

namespace {

// The input of a command: a file, or the sample image in a temporary file.
struct Input {
    std::string path;
    std::string shownName;
    bool temporary = false;
};

int32_t inputPrepare(const Options& options, size_t index, Input& input, std::string& error) {
    if (!options.sample) {
        input.path = options.files[index];
        input.shownName = input.path;
        return 0;
    }
    input.temporary = true;
    input.shownName = "the sample image";
    return sampleWriteTemporary(input.path, error);
}

void inputRelease(Input& input) {
    if (input.temporary && !input.path.empty()) {
        unlink(input.path.c_str());
    }
    input.path.clear();
}

int32_t loadFilter(const Options& options, FilterHost& host, std::string& error) {
    host.trace = options.trace;
    const std::string path = options.filterPath.empty() ? filterDefaultPath() : options.filterPath;
    return filterLoad(host, path, error);
}

// The pages a command works on (0-based).
int32_t selectPages(const Options& options, const TiffFile& file, std::vector<uint32_t>& pages, std::string& error) {
    pages.clear();
    if (options.page != 0) {
        if (options.page > file.pageCount) {
            error = file.path + " has " + std::to_string(file.pageCount) + " page" + (file.pageCount == 1 ? "" : "s") +
                    ", not " + std::to_string(options.page);
            return -1;
        }
        pages.push_back(static_cast<uint32_t>(options.page - 1));
        return 0;
    }
    for (uint32_t p = 0; p < file.pageCount; p++) {
        pages.push_back(p);
    }
    return 0;
}

// A reason without its leading "page N: ", for lines that already name the page.
std::string withoutPage(const std::string& reason, uint32_t page) {
    const std::string prefix = "page " + std::to_string(page + 1) + ": ";
    return reason.compare(0, prefix.size(), prefix) == 0 ? reason.substr(prefix.size()) : reason;
}

std::string samplesText(uint32_t samples, uint32_t bits) {
    return std::to_string(samples) + (samples == 1 ? " sample" : " samples") + " of " + std::to_string(bits) + " bits";
}

std::string pageSummary(const PageInfo& info) {
    std::string text = std::to_string(info.width) + " x " + std::to_string(info.length) + ", " +
                       samplesText(info.samplesPerPixel, info.bitsPerSample) + ", " +
                       photometricName(info.photometric) + ", predictor " + std::to_string(info.predictor) + ", " +
                       std::to_string(info.chunkCount) + (info.tiled ? " tile" : " strip") + (info.chunkCount == 1 ? "" : "s");
    return text;
}

// Decoded bytes of the page's strips or tiles with the given samples.
uint64_t chunkBytesTotal(const PageInfo& info, uint32_t samples, uint32_t bits) {
    const uint64_t row = rowBytes(chunkWidth(info), samples, bits);
    uint64_t total = 0;
    for (uint32_t c = 0; c < info.chunkCount; c++) {
        total += row * chunkRows(info, c);
    }
    return total;
}

struct DecodeRun {
    std::vector<OutputFile> outputs;
    TiffWriter tiffWriter;
    Input input;
    TiffFile file;
    FilterHost host;
    Progress progress;
};

void decodeRunEnd(DecodeRun& run) {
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

int decodeFail(DecodeRun& run, const std::string& message) {
    progressStop(run.progress);
    decodeRunEnd(run);
    reportError(message);
    return ExitFailure;
}

// Opens input n and selects its pages; on failure reports the error and
// releases what was opened.
int32_t openInputPages(const Options& options, size_t n, Input& input, TiffFile& file, std::vector<uint32_t>& pages) {
    std::string error;
    if (inputPrepare(options, n, input, error) < 0 || tiffOpenInput(file, input.path, error) < 0 ||
        selectPages(options, file, pages, error) < 0) {
        reportError(error);
        tiffCloseInput(file);
        inputRelease(input);
        return -1;
    }
    return 0;
}

}  // namespace

void reportError(const std::string& message) { std::fprintf(stderr, "zelflate: %s\n", message.c_str()); }

int commandVersion(const Options& options) {
    FilterHost host;
    std::string error;
    if (loadFilter(options, host, error) < 0) {
        reportError(error);
        return ExitFailure;
    }
    std::printf("%s\n", host.version.c_str());
    filterUnload(host);
    return ExitOk;
}

int commandSample(const Options& options) {
    OutputFile output;
    std::string error;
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

int commandDecode(const Options& options) {
    DecodeRun run;
    std::string error;
    const std::string outPath = options.files.back();
    OutputKind kind;
    if (outputKindFor(outPath, kind, error) < 0) {
        reportError(error);
        return ExitUsage;
    }
    if (loadFilter(options, run.host, error) < 0 || inputPrepare(options, 0, run.input, error) < 0 ||
        tiffOpenInput(run.file, run.input.path, error) < 0) {
        return decodeFail(run, error);
    }
    std::vector<uint32_t> pages;
    if (selectPages(options, run.file, pages, error) < 0) {
        return decodeFail(run, error);
    }

    // Every page is checked before anything is decoded: that the filter can
    // take it, and that the output can hold what the filter announces.
    std::vector<PageInfo> infos(pages.size());
    uint64_t totalCompressed = 0;
    uint64_t totalDecoded = 0;
    for (size_t i = 0; i < pages.size(); i++) {
        FilterView view;
        DecodedImage shape;
        if (tiffReadPage(run.file, pages[i], infos[i], error) < 0 || pageCheck(run.file, infos[i], error) < 0 ||
            pageFilterView(run.host, infos[i], view, error) < 0) {
            return decodeFail(run, "cannot decode " + run.input.shownName + ": " + error);
        }
        pageDescribe(infos[i], view.bitsPerSample, view.samplesPerPixel, shape);
        if (outputCheck(kind, shape, error) < 0) {
            return decodeFail(run, error);
        }
        totalCompressed += infos[i].compressedBytes;
        totalDecoded += shape.rowBytes * shape.length;
    }

    const uint32_t count = static_cast<uint32_t>(pages.size());
    const bool oneFile = kind == OutputTiff;
    run.outputs.resize(oneFile ? 1 : count);
    if (oneFile && (outputBegin(run.outputs[0], outPath, error) < 0 ||
                    tiffWriterOpen(run.tiffWriter, run.outputs[0].tempPath, totalDecoded, error) < 0)) {
        return decodeFail(run, error);
    }
    progressStart(run.progress, options.progress, count, totalCompressed);
    std::vector<std::string> written;
    for (uint32_t i = 0; i < count; i++) {
        // Back to the page's directory: its raw strips are read from there.
        PageInfo& info = infos[i];
        if (tiffReadPage(run.file, pages[i], info, error) < 0) {
            return decodeFail(run, error);
        }
        if (!oneFile && outputBegin(run.outputs[i], outputPagePath(outPath, i, count), error) < 0) {
            return decodeFail(run, error);
        }
        DecodedImage image;
        if (pageDecode(run.host, run.file, info, image, run.progress, error) < 0) {
            return decodeFail(run, "cannot decode " + run.input.shownName + ": " + error);
        }
        int32_t status = outputCheck(kind, image, error);
        if (status >= 0) {
            switch (kind) {
                case OutputTiff: status = tiffWriterAddPage(run.tiffWriter, image, count, error); break;
                case OutputPng: status = writePng(run.outputs[i].tempPath, image, error); break;
                case OutputPgm:
                case OutputPpm:
                case OutputPam: status = writePnm(run.outputs[i].tempPath, kind, image, error); break;
            }
        }
        if (status < 0) {
            return decodeFail(run, error);
        }
        written.push_back((oneFile ? outPath : run.outputs[i].path) + ": page " + std::to_string(info.page + 1) +
                          ", " + std::to_string(image.width) + " x " + std::to_string(image.length) + ", " +
                          samplesText(image.samplesPerPixel, image.bitsPerSample) + " (" +
                          photometricName(image.photometric) + ")");
        progressPageDone(run.progress);
    }
    if (oneFile && tiffWriterClose(run.tiffWriter, error) < 0) {
        return decodeFail(run, error);
    }
    for (OutputFile& output : run.outputs) {
        if (outputCommit(output, error) < 0) {
            return decodeFail(run, error);
        }
    }
    progressFinish(run.progress);
    if (!options.quiet) {
        for (const std::string& line : written) {
            std::printf("wrote %s\n", line.c_str());
        }
    }
    decodeRunEnd(run);
    return ExitOk;
}

int commandInfo(const Options& options) {
    FilterHost host;
    std::string error;
    if (loadFilter(options, host, error) < 0) {
        reportError(error);
        return ExitFailure;
    }
    int result = ExitOk;
    const size_t inputs = options.sample ? 1 : options.files.size();
    for (size_t n = 0; n < inputs; n++) {
        Input input;
        TiffFile file;
        std::vector<uint32_t> pages;
        if (openInputPages(options, n, input, file, pages) < 0) {
            result = ExitFailure;
            continue;
        }
        std::printf("%s: %u page%s, %s-endian %s\n", input.shownName.c_str(), file.pageCount,
                    file.pageCount == 1 ? "" : "s", file.bigEndian ? "big" : "little", file.bigTiff ? "BigTIFF" : "TIFF");
        for (uint32_t page : pages) {
            PageInfo info;
            if (tiffReadPage(file, page, info, error) < 0) {
                std::printf("page %u: %s\n", page + 1, error.c_str());
                result = ExitFailure;
                continue;
            }
            std::printf("page %u: %u x %u, %s, %s\n", page + 1, info.width, info.length,
                        samplesText(info.samplesPerPixel, info.bitsPerSample).c_str(),
                        photometricName(info.photometric).c_str());
            std::printf("  compression   %u (%s), predictor %u\n", info.compression,
                        compressionName(info.compression).c_str(), info.predictor);
            if (info.tiled) {
                std::printf("  layout        %u tiles of %u x %u (%u across)\n", info.chunkCount, info.tileWidth,
                            info.tileLength, info.chunksAcross);
            } else {
                std::printf("  layout        %u strips of %u rows\n", info.chunkCount, info.rowsPerStrip);
            }
            std::printf("  compressed    %llu bytes\n", static_cast<unsigned long long>(info.compressedBytes));
            std::string reason;
            if (pageCheck(file, info, reason) < 0) {
                std::printf("  filter        cannot take this page: %s\n", withoutPage(reason, page).c_str());
                continue;
            }
            FilterView view;
            if (pageFilterView(host, info, view, reason) < 0) {
                std::printf("  filter        %s\n", reason.c_str());
                continue;
            }
            std::printf("  filter gets   ImageWidth %u, BitsPerSample %u, SamplesPerPixel %u, Predictor %u, "
                        "Compression %u; each %s as one zlib stream\n",
                        chunkWidth(info), info.bitsPerSample, info.samplesPerPixel, info.predictor, info.compression,
                        info.tiled ? "tile" : "strip");
            std::printf("  filter says   BitsPerSample %u, SamplesPerPixel %u, Compression %llu%s%s\n",
                        view.bitsPerSample, view.samplesPerPixel, static_cast<unsigned long long>(view.compression),
                        view.compressionRewritten ? " (rewritten)" : "",
                        view.compressionEchoed
                            ? (", Compression " + std::to_string(view.echoedCompression) + " echoed").c_str()
                            : "");
            const uint64_t before = chunkBytesTotal(info, info.samplesPerPixel, info.bitsPerSample);
            const uint64_t after = chunkBytesTotal(info, view.samplesPerPixel, view.bitsPerSample);
            std::printf("  filter gives  %s per pixel: %llu bytes decoded, %llu bytes delivered\n",
                        samplesText(view.samplesPerPixel, view.bitsPerSample).c_str(),
                        static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
        }
        tiffCloseInput(file);
        inputRelease(input);
    }
    filterUnload(host);
    return result;
}

int commandVerify(const Options& options) {
    FilterHost host;
    std::string error;
    if (loadFilter(options, host, error) < 0) {
        reportError(error);
        return ExitFailure;
    }
    int result = ExitOk;
    const size_t inputs = options.sample ? 1 : options.files.size();
    for (size_t n = 0; n < inputs; n++) {
        Input input;
        TiffFile file;
        std::vector<uint32_t> pages;
        if (openInputPages(options, n, input, file, pages) < 0) {
            result = ExitFailure;
            continue;
        }
        std::vector<PageInfo> infos(pages.size());
        uint64_t total = 0;
        for (size_t i = 0; i < pages.size(); i++) {
            if (tiffReadPage(file, pages[i], infos[i], error) >= 0) {
                total += infos[i].compressedBytes;
            }
        }
        Progress progress;
        progressStart(progress, options.progress, static_cast<uint32_t>(pages.size()), total);
        uint32_t matched = 0;
        std::vector<std::string> lines;
        for (size_t i = 0; i < pages.size(); i++) {
            PageInfo info;
            std::string line = "page " + std::to_string(pages[i] + 1) + ": ";
            DecodedImage fromFilter;
            DecodedImage fromLibtiff;
            if (tiffReadPage(file, pages[i], info, error) < 0) {
                line += "FAILED: " + error;
            } else if (pageCheck(file, info, error) < 0) {
                line += "NOT VERIFIED: " + withoutPage(error, pages[i]);
            } else if (pageDecode(host, file, info, fromFilter, progress, error) < 0) {
                line += "FAILED: " + error;
            } else if (pageDecodeReference(file, info, fromLibtiff, error) < 0) {
                line += "FAILED: the filter decoded it, libtiff did not: " + error;
            } else if (fromFilter.bitsPerSample != fromLibtiff.bitsPerSample ||
                       fromFilter.samplesPerPixel != fromLibtiff.samplesPerPixel) {
                line += "MISMATCH: the filter announces " +
                        samplesText(fromFilter.samplesPerPixel, fromFilter.bitsPerSample) + ", libtiff's reduced "
                        "result has " + samplesText(fromLibtiff.samplesPerPixel, fromLibtiff.bitsPerSample);
            } else {
                uint64_t differ = 0;
                uint64_t first = 0;
                for (uint64_t b = 0; b < fromFilter.pixels.size(); b++) {
                    if (fromFilter.pixels[b] != fromLibtiff.pixels[b]) {
                        if (differ++ == 0) {
                            first = b;
                        }
                    }
                }
                if (differ == 0) {
                    matched++;
                    line += "ok, " + pageSummary(info) + "; " + std::to_string(fromFilter.pixels.size()) +
                            " bytes as " + samplesText(fromFilter.samplesPerPixel, fromFilter.bitsPerSample) +
                            ", identical to libtiff";
                } else {
                    char detail[160];
                    std::snprintf(detail, sizeof detail, "; first at row %llu, byte %llu (filter %u, libtiff %u)",
                                  static_cast<unsigned long long>(first / fromFilter.rowBytes),
                                  static_cast<unsigned long long>(first % fromFilter.rowBytes), fromFilter.pixels[first],
                                  fromLibtiff.pixels[first]);
                    line += "MISMATCH: " + std::to_string(differ) + " of " + std::to_string(fromFilter.pixels.size()) +
                            " bytes differ" + detail;
                }
            }
            const bool pageMatched = matched == i + 1;
            progressPageDone(progress);
            if (!options.quiet || !pageMatched) {
                progressClear(progress);
                std::printf("%s: %s\n", input.shownName.c_str(), line.c_str());
                std::fflush(stdout);
            }
        }
        progressFinish(progress);
        const bool all = matched == pages.size();
        if (!all) {
            result = ExitFailure;
        }
        if (!options.quiet || !all) {
            std::printf("%s: %u of %zu page%s match libtiff\n", input.shownName.c_str(), matched, pages.size(),
                        pages.size() == 1 ? "" : "s");
        }
        tiffCloseInput(file);
        inputRelease(input);
    }
    filterUnload(host);
    return result;
}
