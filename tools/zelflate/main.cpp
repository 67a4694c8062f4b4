// zelflate: decodes Deflate-compressed TIFF images through the zelflate
// filter library, loaded and driven the way a host toolkit drives it.

#include <getopt.h>

#include <algorithm>
#include <climits>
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
    "OUT is written as TIFF (.tif, .tiff; all pages in one file, uncompressed unless --compress), PNG (.png),\n"
    "or netpbm (.pgm, .ppm, .pam); a multi-page input gives OUT-1.png, OUT-2.png, ...\n"
    "A page's SubIFDs (the levels of a pyramid) go into a TIFF output as SubIFDs of their page.\n"
    "Sparse strips and tiles (byte count 0) are read as GDAL reads them: the nodata value, or zeros.\n"
    "IN '-' reads the TIFF from standard input; OUT '-' writes to standard output (give --format).\n"
    "The filter delivers 8-bit samples for 8- and 16-bit input and three samples for four.\n"
    "\n"
    "options (before or after the command and its files; a value follows its option or an '=':\n"
    "--threads 4, --threads=4; '--' ends the options):\n"
    "  --filter PATH   the filter library to load (default: " ZEL_TOOL_FILTER_FILE " beside the program)\n"
    "  --page LIST     work on these pages only: numbers and ranges, such as 3, 2,4-6 or 5-\n"
    "                  (1 is the first; 5- is 5 to the last)\n"
    "  --threads N     decode on N threads (default: one per available core, here %u)\n"
    "  --png-level N   zlib level of PNG output, 0 (none, fastest) to 9 (smallest); default 1\n"
    "  --compress C    compress a TIFF output with libtiff's codec C: deflate, lzw, zstd or none\n"
    "                  (the default), without a predictor\n"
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

// Returns the exit status so that a caller can report and leave main in one statement.
int usageError(const std::string& message) {
    reportError(message);
    std::fprintf(stderr, "run 'zelflate --help' for the usage\n");
    return ExitUsage;
}

// The long options; those without a one-letter form have codes past any
// character.
enum : int {
    OptFilter = 256,
    OptPage,
    OptThreads,
    OptPngLevel,
    OptCompress,
    OptFormat,
    OptBandBytes,
    OptKeepUnknownTags,
    OptProgress,
    OptTrace,
    OptSample,
};

const option longOptions[] = {
    {"filter", required_argument, nullptr, OptFilter},
    {"page", required_argument, nullptr, OptPage},
    {"threads", required_argument, nullptr, OptThreads},
    {"png-level", required_argument, nullptr, OptPngLevel},
    {"compress", required_argument, nullptr, OptCompress},
    {"format", required_argument, nullptr, OptFormat},
    {"band-bytes", required_argument, nullptr, OptBandBytes},
    {"keep-unknown-tags", no_argument, nullptr, OptKeepUnknownTags},
    {"quiet", no_argument, nullptr, 'q'},
    {"progress", no_argument, nullptr, OptProgress},
    {"trace", no_argument, nullptr, OptTrace},
    {"sample", no_argument, nullptr, OptSample},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// A leading ':' makes getopt_long answer ':' for a missing value; the short
// options take none.
const char shortOptions[] = ":qVh";

// Whether `token`, a long option as written ("--threads", "--threads=4"),
// names its option whole: getopt_long also takes an unambiguous
// abbreviation ("--thr"), which this program does not.
bool spelledOut(const char* token) {
    if (token[0] != '-' || token[1] != '-') {
        return false;
    }
    const std::string name = std::string(token + 2).substr(0, std::strcspn(token + 2, "="));
    return std::any_of(std::begin(longOptions), std::end(longOptions) - 1,
                       [&](const option& o) { return name == o.name; });
}

// A number in [low, high], digits only (with an optional sign).
bool numberIn(const char* text, long long low, long long high, long long& value) {
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end != text && *end == 0 && value >= low && value <= high;
}

// numberIn for an option's value; when it is not in range, the option's
// message ("--threads takes ...") with the value after it in `error`.
bool optionNumber(const char* text, long long low, long long high, const char* message, long long& value,
                  std::string& error) {
    if (numberIn(text, low, high, value)) return true;
    error = std::string(message) + ": " + text;
    return false;
}

// Takes an option other than --help, with its value if it has one.
// Negative, with the message, when the value is not one the option takes.
int32_t optionTake(int code, const char* value, Options& options, bool& version, std::string& error) {
    long long n = 0;
    switch (code) {
        case 'V':
            version = true;
            return 0;
        case 'q':
            options.quiet = true;
            return 0;
        case OptProgress:
            options.progress = ProgressForced;
            return 0;
        case OptTrace:
            options.trace = true;
            return 0;
        case OptSample:
            options.sample = true;
            return 0;
        case OptKeepUnknownTags:
            options.keepUnknownTags = true;
            return 0;
        case OptFilter:
            options.filterPath = value;
            return 0;
        case OptFormat:
            options.format = value;
            return 0;
        case OptCompress: {
            const struct {
                const char* name;
                uint16_t compression;
            } codecs[] = {{"none", 1}, {"deflate", 8}, {"lzw", 5}, {"zstd", 50000}};
            const auto* codec = std::find_if(std::begin(codecs), std::end(codecs),
                                             [&](const auto& c) { return std::strcmp(value, c.name) == 0; });
            if (codec == std::end(codecs)) {
                error = std::string("--compress takes deflate, lzw, zstd or none: ") + value;
                return -1;
            }
            options.compression = codec->compression;
            return 0;
        }
        case OptBandBytes:
            if (!optionNumber(value, 1, LLONG_MAX, "--band-bytes takes a number of bytes from 1", n, error)) return -1;
            options.bandBytes = static_cast<uint64_t>(n);
            return 0;
        case OptThreads:
            if (!optionNumber(value, 1, 1024, "--threads takes a number of threads from 1 to 1024", n, error)) {
                return -1;
            }
            options.threads = static_cast<uint32_t>(n);
            return 0;
        case OptPngLevel:
            if (!optionNumber(value, 0, 9, "--png-level takes a level from 0 to 9", n, error)) return -1;
            options.pngLevel = static_cast<int>(n);
            return 0;
        default:  // OptPage
            if (pageRangesParse(value, options.pages) < 0) {
                error = std::string("--page takes page numbers from 1 and ranges, such as 3 or 2,4-6 or 5-: ") + value;
                return -1;
            }
            return 0;
    }
}

// What the command line asks for besides the options' values.
enum ParseResult : int32_t { ParseRun = 0, ParseHelp = 1, ParseVersion = 2, ParseFault = -1 };

// Reads the options, wherever they stand among the command and its files
// (getopt_long moves the files after them; "--" ends the options), then the
// command and its files. ParseFault with the message of a usage error.
int32_t argumentsParse(int argc, char** argv, Options& options, std::string& error) {
    bool version = false;
    opterr = 0;  // the messages are this program's own
    for (;;) {
        int longIndex = -1;
        const int code = getopt_long(argc, argv, shortOptions, longOptions, &longIndex);
        if (code == -1) {
            break;
        }
        if (code == '?') {
            // An unknown letter leaves optopt that letter; an unknown long
            // option, or a value given to one that takes none, leaves 0 or
            // the option's code, and optind just past it.
            const bool letter = optopt > 0 && optopt < 256 && std::strchr(shortOptions, optopt) == nullptr;
            error = "unknown option " +
                    (letter ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]));
            return ParseFault;
        }
        if (code == ':') {
            // Only long options take a value; optind is just past it.
            const std::string written = argv[optind - 1];
            error = spelledOut(argv[optind - 1]) ? written + " needs a value" : "unknown option " + written;
            return ParseFault;
        }
        if (longIndex >= 0) {
            // The long option as written: before its value when that came apart.
            const char* token = optarg != nullptr && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
            if (!spelledOut(token)) {
                error = "unknown option " + std::string(token);
                return ParseFault;
            }
        }
        if (code == 'h') {
            return ParseHelp;
        }
        if (optionTake(code, optarg, options, version, error) < 0) {
            return ParseFault;
        }
    }
    for (int i = optind; i < argc; i++) {
        const std::string arg = argv[i];
        if (options.command.empty() && arg == "-") {
            error = "'-' is an input or output; give the command first";
            return ParseFault;
        }
        if (options.command.empty()) {
            options.command = arg;
        } else {
            options.files.push_back(arg);
        }
    }
    if (options.quiet && options.progress != ProgressForced) {
        options.progress = ProgressQuiet;
    }
    return version ? ParseVersion : ParseRun;
}

// Checks the files the command takes, then runs it.
int commandRun(const Options& options) {
    const size_t inputs = options.sample ? 0 : 1;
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
    return usageError("unknown command " + options.command);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    const int32_t parsed = argumentsParse(argc, argv, options, error);
    if (parsed == ParseFault) {
        return usageError(error);
    }
    if (parsed == ParseHelp) {
        std::printf(usage, availableCores());
        return ExitOk;
    }
    if (parsed == ParseVersion) {
        return commandVersion(options);
    }
    if (options.command.empty()) {
        std::fprintf(stderr, usage, availableCores());
        return ExitUsage;
    }
    tempInstallSignalCleanup();
    memorySetUp();
    try {
        return commandRun(options);
    } catch (const std::bad_alloc&) {
        tempRemoveAll();
        reportError("out of memory");
        return ExitFailure;
    } catch (const std::length_error&) {
        tempRemoveAll();
        reportError("the image is too large to hold in memory");
        return ExitFailure;
    }
}
