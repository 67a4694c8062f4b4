// The program's temporary files: each output until it is renamed into
// place, the copy of standard input and the sample image. Each is listed
// when it is made, so that a failure, a failed allocation or a signal that
// ends the program removes it.
#pragma once

#include <string>

// Makes a new file from `pattern` (ending in XXXXXX, as for mkstemp) and
// lists it, with the handled signals blocked so that none comes between the
// two; `pattern` becomes the file's name. Gives the open descriptor, or -1
// (errno says why).
int tempCreate(std::string& pattern);

// Takes a file off the list once it is no longer temporary (renamed).
void tempForget(const std::string& path);

// Removes a temporary file and takes it off the list.
void tempRemove(const std::string& path);

// Removes every temporary file still listed.
void tempRemoveAll();

// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the listed files and
// then end the program as the signal does by default. A signal that was
// ignored when the program started stays ignored.
void tempInstallSignalCleanup();

// Blocks those signals in the calling thread. Worker threads call it first,
// so that the signals are handled on the main thread, the only one that
// changes the list (and only with them blocked): the handler never sees the
// list half changed.
void tempBlockSignalsInThread();
