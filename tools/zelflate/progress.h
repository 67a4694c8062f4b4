// A progress bar on the terminal: pages and compressed bytes done. Drawn on
// stderr only when it is a terminal (or when forced), and only for work that
// takes more than a moment.
#pragma once

#include <chrono>
#include <cstdint>

struct Progress {
    bool enabled = false;  // draw at all
    bool forced = false;   // draw from the start, terminal or not
    bool drawn = false;    // something is on the line
    uint32_t pages = 0;
    uint32_t pagesDone = 0;
    uint64_t totalBytes = 0;
    uint64_t doneBytes = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDraw;
};

enum ProgressMode { ProgressAuto, ProgressQuiet, ProgressForced };

void progressStart(Progress& progress, ProgressMode mode, uint32_t pages, uint64_t totalBytes);
void progressAdvance(Progress& progress, uint64_t bytes);
void progressPageDone(Progress& progress);
// Clears the bar so that a message can be printed on a clean line.
void progressClear(Progress& progress);
void progressFinish(Progress& progress);
// Clears the bar for good, as when the work is abandoned.
void progressStop(Progress& progress);
