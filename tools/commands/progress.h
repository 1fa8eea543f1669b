// SPDX-License-Identifier: MIT
// Everything the tool says on standard error goes through here, one whole
// line at a time: the files of a batch run in parallel, and FFmpeg speaks
// from their threads. A progress line, where one is shown, stays below the
// messages and is drawn again after each.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "edit/current_file.h"

namespace chapters_tool {

// Writes `line` and a line end in one piece. Standard error closed at its
// other end (`chapters ... 2>&1 | head`) ends the tool as SIGPIPE would:
// its temporaries removed, exit 141.
void reportLine(const std::string& line);

// One updating line, "stripped 3/40 files, 1 failed", for a batch: shown
// when `wanted` (a terminal, or --progress) and there is more than one file.
// Gone from a terminal when the batch ends; elsewhere its last state stays.
class Progress {
  public:
    Progress(const char* verb, std::size_t total, bool wanted);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void fileDone(bool failed);
};

// "chapters: FILE: what", the one form of a file's failure, with both made
// safe for a terminal.
void reportFailure(const std::string& file, const std::string& what);

// Runs `work(i)` for every file i below `total` from up to `jobs` threads,
// each working on `nameOf(i)` as its current file, under a progress line
// that says `verb`. An error thrown is that file's failure, not the batch's.
// True when every file succeeded.
bool runBatch(const char* verb, std::size_t total, unsigned jobs, bool showProgress,
              const std::function<const std::string&(std::size_t)>& nameOf,
              const std::function<bool(std::size_t)>& work);

// Whether standard error is a terminal.
bool errorsToTerminal();

}  // namespace chapters_tool
