// SPDX-License-Identifier: MIT
#include "io/signals.h"

#include <csignal>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "io/write_path.h"

namespace chapters_tool {

namespace {

void cleanUpOnSignals(sigset_t signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    removeTemporariesAndExit(128 + received);
}

}  // namespace

void startSignalThread() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
    // A reader gone from standard error or output is told to the waiting
    // thread by a SIGPIPE sent to the process, which an inherited "ignore"
    // would discard.
    std::signal(SIGPIPE, SIG_DFL);
    // A write past a file-size limit fails with its reason instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    // Blocked here, so in every thread made later: only the waiting thread takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread(cleanUpOnSignals, signals).detach();
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): the signals keep their
        // default action, which an edit's phases are ordered to survive.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

}  // namespace chapters_tool
