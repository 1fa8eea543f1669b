// SPDX-License-Identifier: MIT
#include "commands/progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

struct Report {
    std::mutex lock;
    bool broken = false;       // standard error's reader is gone
    bool shown = false;        // a progress line is on the screen
    bool terminal = false;     // ... drawn for a terminal, else for a log
    std::string progressText;  // what the progress line says now
    std::size_t drawnLength = 0;
    const char* verb = "";
    std::size_t done = 0;
    std::size_t failed = 0;
    std::size_t total = 0;
};

// Never destroyed: a thread may report while the process exits.
Report& report() {
    static Report* shared = new Report;
    return *shared;
}

// Writes all of `text`; false when standard error's reader is gone.
bool writeAll(const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t done = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno == EPIPE) return false;
        if (done <= 0) return true;  // nowhere to say it: nothing more to do
        written += static_cast<std::size_t>(done);
    }
    return true;
}

// What takes the progress line off the screen before a message.
std::string erased(const Report& shared) {
    if (!shared.shown) return "";
    if (shared.terminal) return "\r\033[K";
    return "\r" + std::string(shared.drawnLength, ' ') + "\r";
}

// Called with the lock held.
void send(Report& shared, const std::string& text) {
    if (shared.broken || text.empty()) return;
    if (writeAll(text)) return;
    shared.broken = true;
    // SIGPIPE is blocked in every thread, and the thread that wrote holds it
    // pending for itself alone: sent to the process, the signal thread takes
    // it, removes the temporaries and exits with 141.
    ::kill(::getpid(), SIGPIPE);
}

std::string progressLine(const Report& shared) {
    std::string text = std::string(shared.verb) + " " + std::to_string(shared.done) + "/" +
                       std::to_string(shared.total) + " files";
    if (shared.failed > 0) text += ", " + std::to_string(shared.failed) + " failed";
    return text;
}

}  // namespace

void reportLine(const std::string& line) {
    Report& shared = report();
    std::lock_guard<std::mutex> hold(shared.lock);
    send(shared, erased(shared) + line + "\n" + (shared.shown ? shared.progressText : ""));
}

bool errorsToTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(const char* verb, std::size_t total, bool wanted) {
    Report& shared = report();
    std::lock_guard<std::mutex> hold(shared.lock);
    shared.verb = verb;
    shared.total = total;
    shared.done = 0;
    shared.failed = 0;
    shared.shown = wanted && total > 1;
    shared.terminal = errorsToTerminal();
    if (!shared.shown) return;
    shared.progressText = progressLine(shared);
    shared.drawnLength = shared.progressText.size();
    send(shared, shared.progressText);
}

void Progress::fileDone(bool failed) {
    Report& shared = report();
    std::lock_guard<std::mutex> hold(shared.lock);
    ++shared.done;
    if (failed) ++shared.failed;
    if (!shared.shown) return;
    const std::string before = erased(shared);
    shared.progressText = progressLine(shared);
    shared.drawnLength = shared.progressText.size();
    send(shared, before + shared.progressText);
}

Progress::~Progress() {
    Report& shared = report();
    std::lock_guard<std::mutex> hold(shared.lock);
    if (!shared.shown) return;
    // A terminal is left clean; a log keeps the final count on a line of its own.
    send(shared, shared.terminal ? erased(shared) : std::string("\n"));
    shared.shown = false;
}

void reportFailure(const std::string& file, const std::string& what) {
    reportLine("chapters: " + terminalSafe(file) + ": " + terminalSafe(what));
}

bool runBatch(const char* verb, std::size_t total, unsigned jobs, bool showProgress,
              const std::function<const std::string&(std::size_t)>& nameOf,
              const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> anyFailed{false};
    Progress progress(verb, total, showProgress);
    auto worker = [&] {
        for (std::size_t i; (i = next++) < total;) {
            const CurrentFile current(nameOf(i));
            bool succeeded = false;
            try {
                succeeded = work(i);
            } catch (const std::exception& error) {  // one file's failure, not the batch's
                reportFailure(nameOf(i), error.what());
            }
            if (!succeeded) anyFailed = true;
            progress.fileDone(!succeeded);
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(total)));
    for (unsigned t = 1; t < count; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had (a process limit): this one does the rest
        }
    }
    worker();
    for (std::thread& thread : threads) thread.join();
    return !anyFailed;
}

}  // namespace chapters_tool
