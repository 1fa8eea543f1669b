// SPDX-License-Identifier: MIT
// What the commands that take many files share: the library's handle, the
// files their operands name, and what they say of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chapters.h"
#include "io/tree_walk.h"
#include "io/write_path.h"

namespace chapters_tool {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

struct HandleCloser {
    void operator()(ChapterContext* handle) const { CloseMP4File(handle); }
};
using Handle = std::unique_ptr<ChapterContext, HandleCloser>;

// Operands are file names, handed to the library as such (fileUrl).
Handle openFile(const std::string& path);

// "cannot open" with the system's or FFmpeg's reason.
void failToOpen(const std::string& file);

// A command line the command refuses: said with a pointer to its --help, exit 2.
struct UsageError {
    std::string what;
};

// Runs a command's body; a usage error it throws is said with a pointer to
// the command's --help, and the exit status is 2.
int withUsageErrors(const std::string& command, const std::function<int()>& body);

// What the commands say of what a walk found, whatever they do with its files.
struct Telling {
    bool verbose = false;
    bool progress = false;  // --progress: the progress line wherever standard error goes
};

// The files the operands name. A folder that cannot be read, or an operand
// inside a temporary folder a killed run left, makes the run a failure; such
// a folder met in a walk is named and not entered; what a walk skips is
// named with --verbose, and counted otherwise.
std::vector<WalkedFile> filesOf(const std::vector<std::string>& operands, bool recursive,
                                const std::optional<FileIdentity>& avoid, const Telling& telling, bool& anyFailed);

bool progressWanted(const Telling& telling);

// What every FILE is, as the help texts say it.
extern const char* const filesNote;

}  // namespace chapters_tool
