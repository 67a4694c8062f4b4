/*
 * Turns the raw times of a benchmark run into figures and writes them as a text table, JSON and
 * CSV. summarize goes first: it fills the speed and ratio of each entry in place, then collects
 * pointers to the entries into sets and lets meanOver reduce each set to one geometric mean per
 * decoder. The three writers only read the finished RunResults, so they need summarize to have
 * run. A decoder's position in run.decoders is the shared index into seconds, failed, mbps and
 * ratio. A failed decoder keeps 0 in the last two, which the means leave out.
 */
#include "report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace zelbench {

// Counts from an arbitrary start on a clock that never runs backwards, so only the difference of
// two calls means anything.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy because it sorts, and summarize still needs the caller's times in the order of the
// repetitions. With 11 values the result is the one at index 5; with an even count it is the mean
// of the middle two, so {9, 1, 4, 2} gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Averages logarithms, so that opposite ratios cancel: 2.0 and 0.5 give 1.0, where the arithmetic
// mean would say 1.25. Values of 0 or less have no logarithm and are left out of both sum and
// count, which keeps figures without a timing from pulling a mean down.
double geometricMean(const std::vector<double>& values) {
    double logSum = 0.0;
    size_t n = 0;
    for (double v : values) {
        if (v > 0.0) {
            logSum += std::log(v);
            ++n;
        }
    }
    return n ? std::exp(logSum / double(n)) : 0.0;
}

namespace {

// Geometric means of mbps and ratio, per decoder, over the given entries.
ClassSummary meanOver(const RunResults& run, const std::string& name, const std::vector<const EntryResult*>& set) {
    ClassSummary c;
    c.name = name;
    // Counts the whole set, while the means below leave out the entries a decoder failed on, so
    // two columns of one row can rest on different numbers of entries.
    c.entries = set.size();
    for (size_t d = 0; d < run.decoders.size(); ++d) {
        std::vector<double> mbps, ratio;
        for (const EntryResult* e : set) {
            if (e->failed[d]) continue;
            mbps.push_back(e->mbps[d]);
            ratio.push_back(e->ratio[d]);
        }
        c.mbps.push_back(geometricMean(mbps));
        c.ratio.push_back(geometricMean(ratio));
    }
    return c;
}

// Quotes and backslashes get a backslash, control characters are dropped rather than escaped, and
// bytes from 0x80 up pass through unchanged.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        // Where char is signed, a byte such as 0xC3 is negative and would be dropped as a control
        // character without the cast.
        if (static_cast<unsigned char>(ch) < 0x20) continue;
        out += ch;
    }
    return out + "\"";
}

// JSON has no form for infinity or NaN, so these become null. Six significant digits are kept:
// 1234567 is written as 1.23457e+06, still a valid JSON number.
std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

// Works in two passes, since the means read the mbps and ratio that the first pass stores in the
// entries. Both are assigned anew, and groups and classes are cleared, so a second call gives the
// same result.
void summarize(RunResults& run) {
    for (EntryResult& e : run.entries) {
        const size_t decoders = run.decoders.size();
        e.mbps.assign(decoders, 0.0);
        e.ratio.assign(decoders, 0.0);
        for (size_t d = 0; d < decoders; ++d) {
            // Without usable times the figures stay at 0. This also keeps the divisions below away
            // from the 0 that median returns for an empty list.
            if (e.failed[d] || e.seconds[d].empty()) continue;
            e.mbps[d] = double(e.entry->decoded->size()) / median(e.seconds[d]) / 1e6;
            // Paired per repetition: the decoders of one repetition ran back
            // to back, so a slow phase of the machine cancels in the ratio.
            std::vector<double> ratios;
            // Index r is the same repetition in both lists. With zlib at 2 ms and 6 ms and this
            // decoder at 1 ms and 2 ms, the ratios are 2 and 3 and their median 2.5; above 1 means
            // faster than zlib. If zlib has fewer times, only the repetitions both have are
            // paired, and with none the ratio is 0.
            for (size_t r = 0; r < e.seconds[d].size() && r < e.seconds[run.zlibIndex].size(); ++r)
                ratios.push_back(e.seconds[run.zlibIndex][r] / e.seconds[d][r]);
            e.ratio[d] = median(ratios);
        }
    }
    // Groups in order of first appearance.
    std::vector<std::string> order;
    // The sets hold pointers into run.entries, which must not grow or move while they are in use.
    // The maps sort by key, so vectors of names beside them keep the order of first appearance.
    std::map<std::string, std::vector<const EntryResult*>> byGroup, byKind;
    std::vector<const EntryResult*> rasters, strips;
    std::vector<std::string> stripWriters;
    std::map<std::string, std::vector<const EntryResult*>> byStripWriter;
    for (const EntryResult& e : run.entries) {
        if (!byGroup.count(e.entry->group)) order.push_back(e.entry->group);
        byGroup[e.entry->group].push_back(&e);
        // An entry in strips counts in its group and in the strip classes, then leaves the loop,
        // so it has no weight in raster, photo, mixed or the writer classes.
        if (inStrips(*e.entry)) {
            strips.push_back(&e);
            if (!byStripWriter.count(e.entry->writer)) stripWriters.push_back(e.entry->writer);
            byStripWriter[e.entry->writer].push_back(&e);
            continue;
        }
        // Folds the raster kinds into one key, so that together they weigh as much in mixed as
        // text alone does.
        const std::string kind = isRaster(e.entry->kind) ? "raster" : kindName(e.entry->kind);
        byKind[kind].push_back(&e);
        if (isRaster(e.entry->kind)) rasters.push_back(&e);
    }
    run.groups.clear();
    for (const std::string& g : order) run.groups.push_back(meanOver(run, g, byGroup[g]));

    run.classes.clear();
    if (!rasters.empty()) run.classes.push_back(meanOver(run, "raster", rasters));
    std::vector<const EntryResult*> photos;
    for (const EntryResult* e : rasters)
        if (e->entry->kind == SampleKind::Photo) photos.push_back(e);
    if (!photos.empty()) run.classes.push_back(meanOver(run, "photo", photos));
    // A mean of means, so that the number of entries in a kind does not matter. If 30 rasters
    // average 2.0 and 3 texts 0.5, mixed is 1.0, where a mean over all 33 would be about 1.76. A
    // kind without a result for a decoder has mean 0 and drops out for that decoder.
    ClassSummary mixed;
    mixed.name = "mixed";
    std::vector<ClassSummary> kinds;
    for (const auto& [kind, set] : byKind) {
        kinds.push_back(meanOver(run, kind, set));
        mixed.entries += set.size();
    }
    for (size_t d = 0; d < run.decoders.size(); ++d) {
        std::vector<double> mbps, ratio;
        for (const ClassSummary& k : kinds) {
            mbps.push_back(k.mbps[d]);
            ratio.push_back(k.ratio[d]);
        }
        mixed.mbps.push_back(geometricMean(mbps));
        mixed.ratio.push_back(geometricMean(ratio));
    }
    if (!kinds.empty()) run.classes.push_back(mixed);
    // A class per kind of writer, over the rasters it wrote.
    std::vector<std::string> writers;
    std::map<std::string, std::vector<const EntryResult*>> byWriter;
    for (const EntryResult* e : rasters) {
        if (!byWriter.count(e->entry->writer)) writers.push_back(e->entry->writer);
        byWriter[e->entry->writer].push_back(e);
    }
    for (const std::string& w : writers) run.classes.push_back(meanOver(run, w, byWriter[w]));
    if (!strips.empty()) run.classes.push_back(meanOver(run, "strips", strips));
    for (const std::string& w : stripWriters) run.classes.push_back(meanOver(run, w, byStripWriter[w]));
}

void printReport(std::FILE* out, const RunResults& run) {
    const size_t decoders = run.decoders.size();
    std::fprintf(out, "%s\n", run.command.c_str());
    for (const auto& [key, value] : run.machine) std::fprintf(out, "  %s: %s\n", key.c_str(), value.c_str());
    std::fprintf(out, "\nMB/s of decoded bytes (median of %d repetitions) and ratio to zlib (median of the\n"
                      "per-repetition ratios); 8192-byte output blocks, input in chunks of 65535 bytes.\n\n",
                 run.repetitions);
    std::fprintf(out, "%-34s %7s %6s", "entry", "MB", "size");
    for (DecoderId id : run.decoders) std::fprintf(out, " | %15s", decoderName(id));
    std::fprintf(out, "\n");
    for (const EntryResult& e : run.entries) {
        const double mb = double(e.entry->decoded->size()) / 1e6;
        const double size = 100.0 * double(e.entry->stream.size()) / double(e.entry->decoded->size());
        std::fprintf(out, "%-34s %7.2f %5.1f%%", e.entry->name.c_str(), mb, size);
        // Both forms fill the 15 characters of the decoder's heading: 8 for the speed, a space, 5
        // for the ratio and the x. Changing one width means changing the other form, the heading
        // and printSummary too.
        for (size_t d = 0; d < decoders; ++d) {
            if (e.failed[d])
                std::fprintf(out, " | %15s", "FAILED");
            else
                std::fprintf(out, " | %8.1f %5.2fx", e.mbps[d], e.ratio[d]);
        }
        std::fprintf(out, "\n");
    }
    auto printSummary = [&](const ClassSummary& c) {
        std::fprintf(out, "%-34s %7zu %6s", c.name.c_str(), c.entries, "");
        for (size_t d = 0; d < decoders; ++d) std::fprintf(out, " | %8.1f %5.2fx", c.mbps[d], c.ratio[d]);
        std::fprintf(out, "\n");
    };
    std::fprintf(out, "\nGeometric means by input class (entries, MB/s, ratio to zlib):\n\n");
    for (const ClassSummary& c : run.groups) printSummary(c);
    std::fprintf(out, "\nGeometric means of the ratios to zlib (raster: every raster entry; photo: the real\n"
                      "photographs; mixed: text, binary, random, repetitive and raster as five kinds of equal\n"
                      "weight; writer ...: the rasters of one kind of writer; strips: pictures in strips of\n"
                      "8 KiB, each its own stream, in none of the other classes):\n\n");
    for (const ClassSummary& c : run.classes) printSummary(c);
    if (!run.kernels.empty()) {
        std::fprintf(out, "\nPer 8192-byte buffer, GB/s of input bytes (median of %d rounds):\n\n", run.repetitions);
        for (const KernelResult& k : run.kernels) {
            if (k.status < 0)
                std::fprintf(out, "  %-24s FAILED (%d)\n", k.name.c_str(), k.status);
            else
                std::fprintf(out, "  %-24s %6.2f\n", k.name.c_str(), k.gbps);
        }
    }
    std::fprintf(out, "\nGeometric mean of the ratio to zlib inflate(), as a Markdown table:\n\n| decoder |");
    for (const ClassSummary& c : run.classes) std::fprintf(out, " %s |", c.name.c_str());
    std::fprintf(out, "\n|---|");
    for (size_t i = 0; i < run.classes.size(); ++i) std::fprintf(out, "---|");
    std::fprintf(out, "\n");
    for (size_t d = 0; d < decoders; ++d) {
        // zlib is the reference, so its row would only repeat 1.00x.
        if (d == run.zlibIndex) continue;
        std::fprintf(out, "| %s |", decoderName(run.decoders[d]));
        for (const ClassSummary& c : run.classes) std::fprintf(out, " %.2fx |", c.ratio[d]);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "\n%.1f MB decoded per decoder and repetition; corpus built in %.1f s, timed in %.1f s.\n",
                 double(run.decodedTotal) / 1e6, run.corpusSeconds, run.runSeconds);
}

bool writeJson(const std::string& path, const RunResults& run) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    // Builds an object keyed by decoder name; v must hold a value for each of run.decoders, as the
    // vectors filled by meanOver do.
    auto perDecoder = [&](const std::vector<double>& v) {
        std::string s = "{";
        for (size_t d = 0; d < run.decoders.size(); ++d) {
            if (d) s += ", ";
            s += jsonString(decoderName(run.decoders[d]));
            s += ": ";
            s += number(v[d]);
        }
        return s + "}";
    };
    std::fprintf(f, "{\n  \"tool\": \"zel_bench\",\n  \"command\": %s,\n  \"quick\": %s,\n  \"repetitions\": %d,\n",
                 jsonString(run.command).c_str(), run.quick ? "true" : "false", run.repetitions);
    std::fprintf(f, "  \"decoded_bytes\": %zu,\n  \"corpus_seconds\": %s,\n  \"run_seconds\": %s,\n", run.decodedTotal,
                 number(run.corpusSeconds).c_str(), number(run.runSeconds).c_str());
    std::fprintf(f, "  \"machine\": {");
    for (size_t i = 0; i < run.machine.size(); ++i)
        std::fprintf(f, "%s%s: %s", i ? ", " : "", jsonString(run.machine[i].first).c_str(),
                     jsonString(run.machine[i].second).c_str());
    std::fprintf(f, "},\n  \"reference\": \"zlib\",\n  \"decoders\": [");
    for (size_t d = 0; d < run.decoders.size(); ++d)
        std::fprintf(f, "%s%s", d ? ", " : "", jsonString(decoderName(run.decoders[d])).c_str());
    std::fprintf(f, "],\n  \"entries\": [\n");
    for (size_t i = 0; i < run.entries.size(); ++i) {
        const EntryResult& e = run.entries[i];
        const CorpusEntry& c = *e.entry;
        // The raster flag follows the classes of summarize: a raster in strips is marked false,
        // while its kind is written as it is.
        std::fprintf(f, "    {\"name\": %s, \"group\": %s, \"kind\": %s, \"raster\": %s, \"layout\": %s, "
                        "\"compressor\": %s, \"predictor\": %d, \"decoded_bytes\": %zu, \"compressed_bytes\": %zu,\n"
                        "     \"results\": {",
                     jsonString(c.name).c_str(), jsonString(c.group).c_str(), jsonString(kindName(c.kind)).c_str(),
                     isRaster(c.kind) && !inStrips(c) ? "true" : "false", jsonString(layoutName(c.layout)).c_str(),
                     jsonString(compressorName(c.compressor)).c_str(), c.tags.predictor, c.decoded->size(),
                     c.stream.size());
        // A decoder that failed in a timed run has ok false and figures of 0, but keeps the times
        // taken before the failure.
        for (size_t d = 0; d < run.decoders.size(); ++d) {
            std::string seconds;
            for (size_t r = 0; r < e.seconds[d].size(); ++r) {
                if (r) seconds += ", ";
                seconds += number(e.seconds[d][r]);
            }
            std::fprintf(f, "%s\n       %s: {\"ok\": %s, \"mbps\": %s, \"ratio\": %s, \"seconds\": [%s]}", d ? "," : "",
                         jsonString(decoderName(run.decoders[d])).c_str(), e.failed[d] ? "false" : "true",
                         number(e.mbps[d]).c_str(), number(e.ratio[d]).c_str(), seconds.c_str());
        }
        std::fprintf(f, "}}%s\n", i + 1 < run.entries.size() ? "," : "");
    }
    std::fprintf(f, "  ],\n");
    // The closing bracket is followed by a comma, so another section has to come after each call;
    // kernels, written last, ends without one.
    auto summaries = [&](const char* key, const std::vector<ClassSummary>& list) {
        std::fprintf(f, "  \"%s\": [\n", key);
        for (size_t i = 0; i < list.size(); ++i)
            std::fprintf(f, "    {\"name\": %s, \"entries\": %zu, \"mbps\": %s, \"ratio\": %s}%s\n",
                         jsonString(list[i].name).c_str(), list[i].entries, perDecoder(list[i].mbps).c_str(),
                         perDecoder(list[i].ratio).c_str(), i + 1 < list.size() ? "," : "");
        std::fprintf(f, "  ],\n");
    };
    summaries("groups", run.groups);
    summaries("classes", run.classes);
    std::fprintf(f, "  \"kernels\": [\n");
    for (size_t i = 0; i < run.kernels.size(); ++i)
        std::fprintf(f, "    {\"name\": %s, \"ok\": %s, \"gbps\": %s}%s\n", jsonString(run.kernels[i].name).c_str(),
                     run.kernels[i].status < 0 ? "false" : "true", number(run.kernels[i].gbps).c_str(),
                     i + 1 < run.kernels.size() ? "," : "");
    std::fprintf(f, "  ]\n}\n");
    // fclose writes out what is still buffered, so a disk that fills up at that point is reported
    // as false.
    return std::fclose(f) == 0;
}

// Writes one row for each pair of entry and decoder, with the entry's columns repeated. A failed
// pair keeps its row, with ok 0 and both figures 0. The header and the format string must list the
// columns in the same order.
bool writeCsv(const std::string& path, const RunResults& run) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "entry,group,kind,layout,predictor,compressor,decoded_bytes,compressed_bytes,decoder,ok,mbps,ratio_to_zlib\n");
    for (const EntryResult& e : run.entries) {
        const CorpusEntry& c = *e.entry;
        for (size_t d = 0; d < run.decoders.size(); ++d)
            std::fprintf(f, "%s,%s,%s,%s,%d,%s,%zu,%zu,%s,%d,%.3f,%.4f\n", c.name.c_str(), c.group.c_str(),
                         kindName(c.kind), layoutName(c.layout), c.tags.predictor, compressorName(c.compressor),
                         c.decoded->size(), c.stream.size(), decoderName(run.decoders[d]), e.failed[d] ? 0 : 1,
                         e.mbps[d], e.ratio[d]);
    }
    return std::fclose(f) == 0;
}

}  // namespace zelbench
