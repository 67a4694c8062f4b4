// zel_bench: decodes a corpus it builds itself with our decoder (through
// inflateStep and through ZelMain end to end), zlib, ISA-L and libdeflate,
// checks every output, and reports MB/s and ratios to zlib, then the
// per-buffer speed of the predictor and the sample reductions.
//
//   zel_bench [--quick] [--reps N] [--json FILE] [--csv FILE] [--filter TEXT]
//             [--decoders LIST] [--sample-bytes N] [--photos DIR] [--cache DIR]
//             [--no-kernels] [--verbose]

#include <isa-l.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corpus.h"
#include "decoders.h"
#include "kernels.h"
#include "report.h"

using namespace zelbench;

namespace {

// Starts with the defaults of a full run; parse overwrites what the command line names. An empty
// json or csv path means no such file is written, and empty decoders means the default set.
struct Options {
    CorpusOptions corpus;
    int repetitions = 11;
    double kernelRound = 0.02;
    bool quick = false;
    bool kernels = true;
    bool verbose = false;
    bool prepare = false;
    std::vector<std::pair<std::string, std::string>> others;  // --compare-filter: name, path
    std::string json, csv, decoders;
};

void usage() {
    std::fprintf(stderr,
                 "usage: zel_bench [options]\n"
                 "  --quick            a small corpus (1/8 of the default) and 3 repetitions\n"
                 "  --reps N           timed repetitions (default 11); medians are taken over them\n"
                 "  --json FILE        write the results as JSON (input of bench/plot.py)\n"
                 "  --csv FILE         write one row per entry and decoder\n"
                 "  --filter TEXT      only entries whose name contains TEXT (e.g. photo, /z9, text)\n"
                 "  --decoders LIST    comma-separated subset of: inflateStep,ZelMain,zlib,isa-l,libdeflate,\n"
                 "                     zlib-raw (zlib without header and Adler-32 check; only when named);\n"
                 "                     zlib is always run: it is the reference\n"
                 "  --sample-bytes N   decoded bytes per generated sample (default 786432)\n"
                 "  --photos DIR       where the PNG photographs are (default: python3-skimage's data)\n"
                 "  --cache DIR        keep the streams of the external writers (pigz, zopfli) there\n"
                 "  --compare-filter [NAME=]PATH  also run another build of the filter (its libzelflate.so),\n"
                 "                     loaded with dlopen and driven as ZelMain is, in a column NAME;\n"
                 "                     up to twice (compare two builds both this way, each its own\n"
                 "                     copy of the file: they are then loaded and placed alike)\n"
                 "  --prepare          only build the corpus (with --cache: fill it) and stop\n"
                 "  --no-kernels       skip the predictor and reduction measurements\n"
                 "  --verbose          list the corpus as it is built\n");
}

// False for an unknown option, a missing value or too small a number; main then prints the usage
// and exits with 2. An option given again replaces its earlier value, except --compare-filter,
// which collects.
bool parse(int argc, char** argv, Options& o) {
    bool repsGiven = false, sizeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i onto the argument it returns, so that the loop does not take a value for an
        // option. Null at the end of the command line.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--reps") {
            const char* v = value();
            if (v == nullptr || (o.repetitions = std::atoi(v)) < 1) return false;
            repsGiven = true;
        } else if (a == "--json") {
            const char* v = value();
            if (v == nullptr) return false;
            o.json = v;
        } else if (a == "--csv") {
            const char* v = value();
            if (v == nullptr) return false;
            o.csv = v;
        } else if (a == "--filter") {
            const char* v = value();
            if (v == nullptr) return false;
            o.corpus.filter = v;
        } else if (a == "--photos") {
            const char* v = value();
            if (v == nullptr) return false;
            o.corpus.photoDir = v;
        } else if (a == "--cache") {
            const char* v = value();
            if (v == nullptr) return false;
            o.corpus.cacheDir = v;
        } else if (a == "--decoders") {
            const char* v = value();
            if (v == nullptr) return false;
            // The commas at both ends let main look for a whole name: ",zlib," is not found in
            // ",zlib-raw,". The list must have no blanks, since they would become part of the
            // names.
            o.decoders = std::string(",") + v + ",";
        } else if (a == "--sample-bytes") {
            const char* v = value();
            if (v == nullptr || std::atoll(v) < 4096) return false;
            o.corpus.sampleBytes = size_t(std::atoll(v));
            sizeGiven = true;
        } else if (a == "--compare-filter") {
            const char* v = value();
            if (v == nullptr) return false;
            const std::string arg = v;  // PATH or NAME=PATH
            const size_t eq = arg.find('=');
            if (o.others.size() == MaxOtherFilters) return false;
            // Splits at the first '=': new=/tmp/a.so gives the name new and the path /tmp/a.so, a
            // bare path an empty name. A path that itself contains '=' therefore needs a NAME= in
            // front.
            o.others.emplace_back(eq == std::string::npos ? "" : arg.substr(0, eq),
                                  eq == std::string::npos ? arg : arg.substr(eq + 1));
        } else if (a == "--prepare") {
            o.prepare = true;
        } else if (a == "--no-kernels") {
            o.kernels = false;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else {
            return false;
        }
    }
    // Applied after the loop, so that the place of --quick among the options does not matter and a
    // given --reps or --sample-bytes wins. The default sample of 786432 bytes shrinks to 98304.
    if (o.quick) {
        if (!repsGiven) o.repetitions = 3;
        if (!sizeGiven) o.corpus.sampleBytes /= 8;
        o.kernelRound = 0.005;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> machineInfo() {
    std::vector<std::pair<std::string, std::string>> info;
    // The processor as a figure must name it: its name, family and model
    // (a name such as "AMD EPYC" covers several generations), and whether it
    // has AVX-512 (the widest kernel forms need it).
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string name, family, model, avx512 = "no";
    // The first empty line ends the block of the first processor, which stands for all. If the
    // file cannot be read, name stays empty and the three cpu fields are left out.
    while (std::getline(cpuinfo, line) && !line.empty()) {
        const size_t colon = line.find(':');
        // The value starts after the colon and one space. A line that ends at its colon gives an
        // empty value; without the check, substr would throw for a start past the end.
        const std::string value = colon == std::string::npos || colon + 2 > line.size() ? "" : line.substr(colon + 2);
        if (line.rfind("model name", 0) == 0) {
            name = value;
        } else if (line.rfind("cpu family", 0) == 0) {
            family = value;
        } else if (line.rfind("model", 0) == 0 && line.find_first_of(" \t") == 5) {
            // The "model name" line has gone to the first branch; asking for a blank right after
            // the five letters keeps out other keys that begin with model.
            model = value;
        } else if (line.rfind("flags", 0) == 0 && (" " + value + " ").find(" avx512f ") != std::string::npos) {
            // Blanks around both the list and the flag make this a whole-word match, so a longer
            // flag with the same beginning does not count.
            avx512 = "yes";
        }
    }
    if (!name.empty()) {
        info.emplace_back("cpu", name);
        info.emplace_back("cpu_family_model", family + " " + model);
        info.emplace_back("avx512", avx512);
    }
    utsname u{};
    if (uname(&u) == 0) info.emplace_back("kernel", std::string(u.sysname) + " " + u.release);
    // The CPUs this process may run on, which taskset or a container can make fewer than the
    // machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) info.emplace_back("cpus_allowed", std::to_string(CPU_COUNT(&set)));
    info.emplace_back("compiler", __VERSION__);
    // scripts/bench.sh passes the tree's revision, so a result file says what it measured.
    if (const char* revision = std::getenv("ZEL_BENCH_REVISION")) info.emplace_back("revision", revision);
    // zlib reports the library in use at run time; libdeflate and ISA-L are named by the headers
    // this program was compiled with.
    info.emplace_back("zlib", zlibVersion());
    info.emplace_back("libdeflate", LIBDEFLATE_VERSION_STRING);
    info.emplace_back("isa-l", std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) + "." +
                                   std::to_string(ISAL_PATCH_VERSION));
    return info;
}

// One decode, checked against the expected bytes. False on any difference.
bool checkedDecode(Decoders& d, DecoderId id, const CorpusEntry& e) {
    const Bytes& expected = expectedOutput(id, e);
    Sink sink;
    sink.expected = expected.data();
    sink.expectedSize = expected.size();
    sink.verify = true;
    const int32_t r = decodeEntry(d, id, e, sink);
    // Output that is right but ends early sets no mismatch, so the length is compared too. Output
    // that is too long sets it in deliver, which then does not read past the expected bytes.
    if (r < 0 || sink.mismatch || sink.position != expected.size()) {
        std::fprintf(stderr, "error: %s on %s: status %d, %zu of %zu bytes%s\n", decoderName(id), e.name.c_str(), r,
                     sink.position, expected.size(), sink.mismatch ? ", output differs" : "");
        return false;
    }
    return true;
}

}  // namespace

// Runs in a fixed order: options, corpus, decoders, checking pass, timed passes, kernels, report.
// Exits with 0 when everything worked, 1 when a step or a decoder failed, and 2 for a bad command
// line or a filter that matches no entry.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    for (const auto& [name, path] : o.others) addOtherFilter(path.c_str(), name.c_str());
    RunResults run;
    run.repetitions = o.repetitions;
    run.quick = o.quick;
    for (int i = 0; i < argc; ++i) {
        if (i) run.command += ' ';
        run.command += argv[i];
    }
    run.machine = machineInfo();
    // zlib is taken whatever the options say, because the ratios are made from its times. Without
    // --decoders the default ones join it; with --decoders isa-l the result is zlib and isa-l. The
    // order is that of availableDecoders, not of the list given.
    for (DecoderId id : availableDecoders()) {
        const std::string name = std::string(",") + decoderName(id) + ",";
        if (id == DecoderId::Zlib || (o.decoders.empty() && decoderByDefault(id)) ||
            o.decoders.find(name) != std::string::npos)
            run.decoders.push_back(id);
    }
    for (size_t d = 0; d < run.decoders.size(); ++d)
        if (run.decoders[d] == DecoderId::Zlib) run.zlibIndex = d;

    std::fprintf(stderr, "building the corpus (%zu bytes a sample)...\n", o.corpus.sampleBytes);
    const double corpusStart = secondsNow();
    Corpus corpus;
    try {
        corpus = buildCorpus(o.corpus, o.verbose);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "error: the corpus could not be built: %s\n", ex.what());
        return 1;
    }
    run.corpusSeconds = secondsNow() - corpusStart;
    // Comes before the check for an empty corpus, so preparing with a filter that matches nothing
    // still exits with 0.
    if (o.prepare) {
        std::fprintf(stderr, "%zu entries built in %.1f s\n", corpus.entries.size(), run.corpusSeconds);
        return 0;
    }
    run.decodedTotal = corpus.decodedTotal;
    if (corpus.entries.empty()) {
        std::fprintf(stderr, "no corpus entry matches the filter\n");
        return 2;
    }
    size_t largest = 0;
    for (const CorpusEntry& e : corpus.entries) largest = std::max(largest, e.decoded->size());

    Decoders decoders;
    if (decodersCreate(decoders, largest) != 0) {
        std::fprintf(stderr, "error: a decoder could not be set up\n");
        return 1;
    }

    // The checking pass, which is also the warm-up.
    const size_t count = run.decoders.size();
    bool allGood = true;
    for (const CorpusEntry& e : corpus.entries) {
        EntryResult r;
        // Points into corpus.entries, so corpus must stay alive and unchanged until the reports
        // are written; they read names and sizes through it.
        r.entry = &e;
        r.seconds.resize(count);
        r.failed.assign(count, false);
        // A decoder that fails here is not timed on this entry and shows as FAILED in the report,
        // but it is still timed on the entries it gets right.
        for (size_t d = 0; d < count; ++d) r.failed[d] = !checkedDecode(decoders, run.decoders[d], e);
        if (r.failed[run.zlibIndex]) allGood = false;
        for (bool f : r.failed) allGood = allGood && !f;
        run.entries.push_back(std::move(r));
    }
    std::fprintf(stderr, "%zu entries, %.1f MB decoded per pass, outputs %s\n", corpus.entries.size(),
                 double(corpus.decodedTotal) / 1e6, allGood ? "all correct" : "NOT all correct");

    // Timed repetitions. Within a repetition every entry is decoded by every
    // decoder back to back, the order rotating from entry to entry and from
    // repetition to repetition, so that slow phases hit all decoders alike.
    const double runStart = secondsNow();
    for (int rep = 0; rep < o.repetitions; ++rep) {
        for (size_t i = 0; i < run.entries.size(); ++i) {
            EntryResult& r = run.entries[i];
            for (size_t j = 0; j < count; ++j) {
                // Gives each decoder exactly one turn. With four decoders, repetition 0 runs entry
                // 0 in the order 0, 1, 2, 3 and entry 1 in the order 1, 2, 3, 0; repetition 1
                // starts entry 0 at 1.
                const size_t d = (j + i + size_t(rep)) % count;
                if (r.failed[d]) continue;
                // verify stays false here, so deliver only counts bytes and no comparison adds to
                // the time.
                Sink sink;
                const double t0 = secondsNow();
                const int32_t status = decodeEntry(decoders, run.decoders[d], *r.entry, sink);
                const double t1 = secondsNow();
                // Lies outside the two clock readings, so it costs no measured time. The contents
                // were compared in the checking pass; here only status and length are tested.
                if (status < 0 || sink.position != expectedOutput(run.decoders[d], *r.entry).size()) {
                    std::fprintf(stderr, "error: %s on %s failed in a timed run\n", decoderName(run.decoders[d]),
                                 r.entry->name.c_str());
                    // Ends the timing of this decoder on this entry for the remaining repetitions;
                    // summarize then ignores the times already taken.
                    r.failed[d] = true;
                    allGood = false;
                    continue;
                }
                // One time per repetition until a failure, so index r is repetition r, which
                // summarize relies on to pair these times with zlib's.
                r.seconds[d].push_back(t1 - t0);
            }
        }
        std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, o.repetitions);
    }
    if (o.kernels) run.kernels = runKernels(o.repetitions, o.kernelRound);
    // The kernels ran inside this span as well, so runSeconds covers more than the decoding.
    run.runSeconds = secondsNow() - runStart;
    decodersRelease(decoders);

    // Must come before the three outputs, which index the mbps and ratio it fills.
    summarize(run);
    printReport(stdout, run);
    for (const KernelResult& k : run.kernels) allGood = allGood && k.status >= 0;
    if (!o.json.empty() && !writeJson(o.json, run)) {
        std::fprintf(stderr, "error: cannot write %s\n", o.json.c_str());
        return 1;
    }
    if (!o.csv.empty() && !writeCsv(o.csv, run)) {
        std::fprintf(stderr, "error: cannot write %s\n", o.csv.c_str());
        return 1;
    }
    return allGood ? 0 : 1;
}
