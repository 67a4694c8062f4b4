// zelflate: decodes Deflate-compressed TIFF images through the zelflate
// filter library, loaded and driven the way a host toolkit drives it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "band_decode.h"
#include "commands.h"
#include "output.h"
#include "temp_files.h"

namespace {

const char usage[] =
    "usage: zelflate decode [options] IN.tif OUT      decode every page of IN into OUT\n"
    "       zelflate decode [options] --sample OUT    decode the built-in sample image\n"
    "       zelflate info [options] IN.tif...         show what the filter receives and produces\n"
    "       zelflate verify [options] IN.tif...       decode with the filter and with libtiff, compare\n"
    "       zelflate verify [options] --sample        the same on the built-in sample image\n"
    "       zelflate sample OUT.tif                   write the sample image (Deflate, Predictor 2)\n"
    "       zelflate --version | --help\n"
    "\n"
    "OUT is written as uncompressed TIFF (.tif, .tiff; all pages in one file), PNG (.png),\n"
    "or netpbm (.pgm, .ppm, .pam); a multi-page input gives OUT-1.png, OUT-2.png, ...\n"
    "IN '-' reads the TIFF from standard input; OUT '-' writes to standard output (give --format).\n"
    "The filter delivers 8-bit samples for 8- and 16-bit input and three samples for four.\n"
    "\n"
    "options:\n"
    "  --filter PATH   the filter library to load (default: " ZEL_TOOL_FILTER_FILE " beside the program)\n"
    "  --page N        work on page N only (1 is the first)\n"
    "  --threads N     decode on N threads (default: one per available core, here %u)\n"
    "  --png-level N   zlib level of PNG output, 0 (none, fastest) to 9 (smallest); default 1\n"
    "  --format F      the output format: tif, png, pgm, ppm or pam (needed for '-')\n"
    "  --band-bytes N  group strips into bands of about N decoded bytes (default 4194304); a\n"
    "                  band is written as one TIFF strip, a few bands are held in memory\n"
    "  --keep-unknown-tags  copy into a TIFF output the private tags of other programs that\n"
    "                  zelflate does not know, as they are (left out by default)\n"
    "  --quiet, -q     print nothing but errors, and no progress bar\n"
    "  --progress      draw the progress bar even when stderr is not a terminal\n"
    "  --trace         print every message between the host and the filter on stderr\n"
    "  --sample        use the built-in sample image as the input\n"
    "  --version, -V   print the filter's version string (its resource string 128)\n"
    "  --help, -h      print this help\n"
    "\n"
    "exit status: 0 success (verify: every page matches libtiff), 1 failure, 2 usage error\n";

int usageError(const std::string& message) {
    reportError(message);
    std::fprintf(stderr, "run 'zelflate --help' for the usage\n");
    return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool version = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(usage, availableCores());
            return ExitOk;
        } else if (arg == "--version" || arg == "-V") {
            version = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--progress") {
            options.progress = ProgressForced;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--sample") {
            options.sample = true;
        } else if (arg == "--keep-unknown-tags") {
            options.keepUnknownTags = true;
        } else if (arg == "-") {
            if (options.command.empty()) {
                return usageError("'-' is an input or output; give the command first");
            }
            options.files.push_back(arg);
        } else if (arg == "--filter" || arg == "--page" || arg == "--threads" || arg == "--png-level" ||
                   arg == "--format" || arg == "--band-bytes") {
            if (i + 1 >= argc) {
                return usageError(arg + " needs a value");
            }
            const std::string value = argv[++i];
            if (arg == "--filter") {
                options.filterPath = value;
            } else if (arg == "--format") {
                options.format = value;
            } else if (arg == "--band-bytes") {
                char* end = nullptr;
                const long long n = std::strtoll(value.c_str(), &end, 10);
                if (end == value.c_str() || *end != 0 || n < 1) {
                    return usageError("--band-bytes takes a number of bytes from 1: " + value);
                }
                options.bandBytes = static_cast<uint64_t>(n);
            } else if (arg == "--threads" || arg == "--png-level") {
                char* end = nullptr;
                const long long n = std::strtoll(value.c_str(), &end, 10);
                const bool threads = arg == "--threads";
                if (end == value.c_str() || *end != 0 || (threads ? n < 1 || n > 1024 : n < 0 || n > 9)) {
                    return usageError(threads ? "--threads takes a number of threads from 1 to 1024: " + value
                                              : "--png-level takes a level from 0 to 9: " + value);
                }
                if (threads) {
                    options.threads = static_cast<uint32_t>(n);
                } else {
                    options.pngLevel = static_cast<int>(n);
                }
            } else {
                char* end = nullptr;
                options.page = std::strtoll(value.c_str(), &end, 10);
                if (end == value.c_str() || *end != 0 || options.page < 1) {
                    return usageError("--page takes a page number from 1: " + value);
                }
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else if (options.command.empty()) {
            options.command = arg;
        } else {
            options.files.push_back(arg);
        }
    }
    if (options.quiet && options.progress != ProgressForced) {
        options.progress = ProgressQuiet;
    }
    if (version) {
        return commandVersion(options);
    }
    if (options.command.empty()) {
        std::fprintf(stderr, usage, availableCores());
        return ExitUsage;
    }
    tempInstallSignalCleanup();
    memorySetUp();
    const size_t inputs = options.sample ? 0 : 1;
    try {
        if (options.command == "decode") {
            if (options.files.size() != inputs + 1) {
                return usageError(options.sample ? "decode --sample takes one output: zelflate decode --sample OUT"
                                                 : "decode takes an input and an output: zelflate decode IN.tif OUT");
            }
            return commandDecode(options);
        }
        if (options.command == "info" || options.command == "verify") {
            if (options.sample ? !options.files.empty() : options.files.empty()) {
                return usageError(options.command + " takes " +
                                  (options.sample ? "no file with --sample" : "one or more TIFF files"));
            }
            return options.command == "info" ? commandInfo(options) : commandVerify(options);
        }
        if (options.command == "sample") {
            if (options.files.size() != 1 || options.sample) {
                return usageError("sample takes one output: zelflate sample OUT.tif");
            }
            return commandSample(options);
        }
    } catch (const std::bad_alloc&) {
        tempRemoveAll();
        reportError("out of memory");
        return ExitFailure;
    } catch (const std::length_error&) {
        tempRemoveAll();
        reportError("the image is too large to hold in memory");
        return ExitFailure;
    }
    return usageError("unknown command " + options.command);
}
