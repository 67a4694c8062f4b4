// The list of temporary files and the signal handler that removes them.
//
// The handler does only what is safe in a signal handler: it reads the list,
// calls unlink on each name, restores the signal's default action and raises
// it again. The list is changed on the main thread only, with the handled
// signals blocked there, and the other threads block them for good
// (tempBlockSignalsInThread), so the handler, which runs on the main thread,
// never meets it half changed.

#include "temp_files.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace {

// Never destroyed: a signal while the program exits still finds it whole.
std::vector<std::string>& listed = *new std::vector<std::string>;
const int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

sigset_t handledSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : handledSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// The handled signals blocked for the life of the record.
struct SignalsBlocked {
    sigset_t previous;
    SignalsBlocked() {
        const sigset_t set = handledSet();
        pthread_sigmask(SIG_BLOCK, &set, &previous);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

extern "C" void removeTempsAndEnd(int sig) {
    for (const std::string& path : listed) {
        unlink(path.c_str());
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    // Blocked while the handler runs: delivered, with its default action,
    // when the handler returns.
    raise(sig);
}

}  // namespace

int tempCreate(std::string& pattern) {
    const SignalsBlocked blocked;
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
        listed.push_back(pattern);
    }
    return fd;
}

void tempForget(const std::string& path) {
    const SignalsBlocked blocked;
    for (size_t i = 0; i < listed.size(); i++) {
        if (listed[i] == path) {
            listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

void tempRemove(const std::string& path) {
    unlink(path.c_str());
    tempForget(path);
}

void tempRemoveAll() {
    const SignalsBlocked blocked;
    for (const std::string& path : listed) {
        unlink(path.c_str());
    }
    listed.clear();
}

void tempInstallSignalCleanup() {
    for (int sig : handledSignals) {
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeTempsAndEnd;
        action.sa_mask = handledSet();
        sigaction(sig, &action, nullptr);
    }
}

void tempBlockSignalsInThread() {
    const sigset_t set = handledSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
