// SPDX-License-Identifier: MIT
// Everything the tool says on standard error goes through here, one whole
// line at a time: the files of a batch run in parallel, and FFmpeg speaks
// from their threads. A progress line, where one is shown, stays below the
// messages and is drawn again after each.
#pragma once

#include <cstddef>
#include <string>

#include "current_file.h"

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

// Whether standard error is a terminal.
bool errorsToTerminal();

}  // namespace chapters_tool
