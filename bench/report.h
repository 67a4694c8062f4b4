// Statistics of the timed runs and their output: the human table on stdout,
// JSON for bench/plot.py, CSV for spreadsheets.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "corpus.h"
#include "decoders.h"
#include "kernels.h"

namespace zelbench {

double secondsNow();
double median(std::vector<double> values);
double geometricMean(const std::vector<double>& values);

// Timings of one corpus entry, per decoder (indexes as RunResults::decoders).
struct EntryResult {
    const CorpusEntry* entry = nullptr;
    std::vector<std::vector<double>> seconds;  // one per repetition
    std::vector<double> mbps;                  // decoded bytes / median seconds / 1e6
    std::vector<double> ratio;                 // median over repetitions of zlib's time / this one's
    std::vector<bool> failed;                  // wrong output or an error
};

// Geometric means over a set of entries, per decoder.
struct ClassSummary {
    std::string name;
    size_t entries = 0;
    std::vector<double> mbps;
    std::vector<double> ratio;
};

struct RunResults {
    std::vector<DecoderId> decoders;
    size_t zlibIndex = 0;
    std::vector<EntryResult> entries;
    std::vector<ClassSummary> groups;   // the plot's input classes
    std::vector<ClassSummary> classes;  // "raster", "photo", "mixed", one per kind of writer, "strips", ...
    std::vector<KernelResult> kernels;
    int repetitions = 0;
    bool quick = false;
    size_t decodedTotal = 0;
    double corpusSeconds = 0.0;
    double runSeconds = 0.0;
    std::string command;
    std::vector<std::pair<std::string, std::string>> machine;  // CPU, compiler, library versions
};

// Fills mbps and ratio of every entry, the groups and the two classes.
//   raster: every raster entry (photo and synthetic, all layouts, with and
//           without differencing, all compressors), each counted once;
//   photo:  the real photographs among them;
//   mixed:  text, binary, random, repetitive and raster as five kinds of
//           equal weight: the mean over the kinds of each kind's mean;
//   writer ...: the raster entries of one kind of writer (zlib 1-9, zlib
//           memLevel 1, zlib flushed, libdeflate, pigz -R, zopfli);
//   strips: the pictures in 8 KiB strips (in none of the classes above),
//           then those of each writer (libdeflate -6, zlib -6).
void summarize(RunResults& run);

void printReport(std::FILE* out, const RunResults& run);
bool writeJson(const std::string& path, const RunResults& run);
bool writeCsv(const std::string& path, const RunResults& run);

}  // namespace zelbench
