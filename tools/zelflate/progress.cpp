// The progress bar. It waits a quarter of a second before it first appears,
// so quick runs print nothing, and redraws at most ten times a second.

#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto firstDelay = std::chrono::milliseconds(250);
constexpr auto redrawEvery = std::chrono::milliseconds(100);
constexpr int barWidth = 30;

// The cut-offs are powers of 1024 and the divisions match them: 1536 gives "1.5 KiB", while
// anything below 1024 is printed as an exact count.
void formatBytes(char* out, size_t size, uint64_t bytes) {
    if (bytes >= (uint64_t{1} << 20)) {
        std::snprintf(out, size, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else if (bytes >= 1024) {
        std::snprintf(out, size, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(out, size, "%llu B", static_cast<unsigned long long>(bytes));
    }
}

void draw(Progress& progress) {
    // Work of zero bytes counts as complete, which also avoids dividing by zero.
    const double fraction =
        progress.totalBytes == 0 ? 1.0 : static_cast<double>(progress.doneBytes) / static_cast<double>(progress.totalBytes);
    // Rounds to the nearest cell: a fraction of 0.05 gives 1.5 + 0.5, so 2 cells. The loop below
    // is bounded by barWidth and not by this value, so the buffer is never overrun.
    const int filled = static_cast<int>(fraction * barWidth + 0.5);
    char bar[barWidth + 1];
    for (int i = 0; i < barWidth; i++) {
        bar[i] = i < filled ? '#' : '.';
    }
    bar[barWidth] = 0;
    char done[32];
    char total[32];
    formatBytes(done, sizeof done, progress.doneBytes);
    formatBytes(total, sizeof total, progress.totalBytes);
    // Shows the page being worked on, counted from 1: with 2 of 5 pages done it is 3, and once all
    // are done it stays at 5.
    const uint32_t page = progress.pagesDone < progress.pages ? progress.pagesDone + 1 : progress.pages;
    // The carriage return rewrites the same line, and the escape sequence at the end erases what a
    // longer earlier text left behind.
    std::fprintf(stderr, "\r[%s] %3d%%  page %u/%u  %s of %s\033[K", bar, static_cast<int>(fraction * 100 + 0.5), page,
                 progress.pages, done, total);
    std::fflush(stderr);
    progress.drawn = true;
    progress.lastDraw = Clock::now();
}

// A skipped redraw loses nothing: the callers have already updated the counters, so the next draw
// shows the full state.
void maybeDraw(Progress& progress) {
    if (!progress.enabled) {
        return;
    }
    const auto now = Clock::now();
    if (!progress.forced && now - progress.start < firstDelay) {
        return;
    }
    if (progress.drawn && now - progress.lastDraw < redrawEvery) {
        return;
    }
    draw(progress);
}

}  // namespace

void progressStart(Progress& progress, ProgressMode mode, uint32_t pages, uint64_t totalBytes) {
    // A full reset lets one Progress serve several runs without old counts or draw times.
    progress = Progress{};
    progress.forced = mode == ProgressForced;
    progress.enabled = progress.forced || (mode == ProgressAuto && isatty(STDERR_FILENO) == 1);
    progress.pages = pages;
    progress.totalBytes = totalBytes;
    progress.start = Clock::now();
    if (progress.forced) {
        draw(progress);
    }
}

void progressAdvance(Progress& progress, uint64_t bytes) {
    progress.doneBytes += bytes;
    maybeDraw(progress);
}

void progressPageDone(Progress& progress) {
    progress.pagesDone++;
    maybeDraw(progress);
}

// The bar stays enabled. With drawn false the redraw interval no longer applies, so the next
// advance may bring the bar back at once.
void progressClear(Progress& progress) {
    if (progress.drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        progress.drawn = false;
    }
}

// Calls draw directly, past the time limits, so that the final state is what stays on the terminal
// above the new line.
void progressFinish(Progress& progress) {
    if (progress.drawn || progress.forced) {
        draw(progress);
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
        progress.drawn = false;
    }
    progress.enabled = false;
}

void progressStop(Progress& progress) {
    progressClear(progress);
    progress.enabled = false;
    // progressFinish draws for a forced bar even when it is disabled, so this flag must go too or
    // a later finish would bring the bar back.
    progress.forced = false;
}
