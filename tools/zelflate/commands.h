// The program's commands: decode, info, verify and sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "progress.h"

// Pages first to last (1-based, inclusive); last 0: to the last page.
struct PageRange {
    uint32_t first = 1;
    uint32_t last = 0;
};

// Reads a --page value: numbers and ranges separated by commas ("2,4-6",
// "3-" to the last page), in any order. Negative when it is not one.
int32_t pageRangesParse(const std::string& text, std::vector<PageRange>& ranges);

struct Options {
    std::string command;
    std::vector<std::string> files;  // inputs, then the output for decode and sample
    std::string filterPath;          // empty: the library next to the program
    bool sample = false;             // the built-in sample image is the input
    bool quiet = false;
    bool trace = false;
    ProgressMode progress = ProgressAuto;
    std::vector<PageRange> pages;    // the pages to work on (--page); empty for all
    uint32_t threads = 0;            // worker threads; 0: one per available core
    uint64_t bandBytes = uint64_t{4} << 20;  // decoded bytes of strips grouped into a band
    int pngLevel = 1;                // zlib level of PNG output, 0-9
    std::string format;              // output kind by name; needed for '-'
    uint16_t compression = 1;        // TIFF Compression of a TIFF output (--compress); 1 none
    bool keepUnknownTags = false;    // copy private tags the program does not know
};

// Exit statuses.
enum { ExitOk = 0, ExitFailure = 1, ExitUsage = 2 };

int commandDecode(const Options& options);
int commandInfo(const Options& options);
int commandVerify(const Options& options);
int commandSample(const Options& options);
int commandVersion(const Options& options);

// "zelflate: message" on stderr.
void reportError(const std::string& message);
