// SPDX-License-Identifier: MIT
#include "commands/operands.h"

#include <sys/stat.h>

#include "commands/media_probe.h"
#include "cli/terminal_text.h"
#include "commands/progress.h"
#include "io/file_names.h"

namespace chapters_tool {
namespace {

// Turns a command's operands into the files to work on, and gives the commands one way to open a
// file, tell why it failed and end on a bad command line. filesOf walks the operands with isMedia
// as its test and reports what the walk met before it returns the files.
void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }

}  // namespace

int withUsageErrors(const std::string& command, const std::function<int()>& body) {
    try {
        // Only UsageError is caught here; other exceptions pass on to the caller.
        return body();
    } catch (const UsageError& error) {
        reportLine("chapters: " + terminalSafe(error.what) + "\nRun 'chapters " + command + " --help'.");
        return exitUsage;
    }
}

// An empty Handle means the library refused the file; unique_ptr then calls no closer.
Handle openFile(const std::string& path) { return Handle(OpenMP4File(fileUrl(path).c_str())); }

void failToOpen(const std::string& file) {
    std::string reason = openFailure(file);
    struct stat info;
    // A folder reads "cannot open: Is a directory (-r walks a folder)".
    if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) reason += " (-r walks a folder)";
    fail(file, "cannot open: " + reason);
}

// anyFailed is only ever set to true here, so the caller must start it at false.
std::vector<WalkedFile> filesOf(const std::vector<std::string>& operands, bool recursive,
                                const std::optional<FileIdentity>& avoid, const Telling& telling,
                                bool& anyFailed) {
    Walk walk = walkOperands(operands, recursive, avoid, [](const std::string& path) { return isMedia(path); });
    // Leftovers are told without making the run a failure, unlike the problems below.
    for (const std::string& leftover : walk.leftovers) {
        fail(leftover, "a temporary folder a stopped run of chapters left behind; not entered (remove it)");
    }
    for (const auto& [path, why] : walk.problems) {
        fail(path, why);
        anyFailed = true;
    }
    if (telling.verbose) {
        for (const auto& [path, why] : walk.skipped) fail(path, why + "; skipped");
    } else if (!walk.skipped.empty()) {
        const std::size_t count = walk.skipped.size();
        reportLine("chapters: skipped " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
                   " that " + (count == 1 ? "is" : "are") + " not media files (--verbose names them)");
    }
    // A member of a local is not moved by itself on return; without the move the list would be
    // copied.
    return std::move(walk.files);
}

bool progressWanted(const Telling& telling) { return telling.progress || errorsToTerminal(); }

const char* const filesNote =
    "Every FILE is a local file, named as it stands: 'concat:x.m4b' is the file of\n"
    "that name, not an FFmpeg protocol.";

}  // namespace chapters_tool
