// SPDX-License-Identifier: MIT
// The one way the tool writes a file. Every output, the in-place one too, is
// written to a temporary file in a hidden folder beside the output, synced,
// and renamed into place only when it is complete; a failure or a signal
// leaves no file behind and changes nothing that existed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace chapters_tool {

// Why a write was refused or failed, for the line "chapters: OUTPUT: <why>";
// empty when it succeeded.
using Failure = std::optional<std::string>;

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};

// The file a path names, symbolic links followed; none when it does not exist.
std::optional<FileIdentity> identityOf(const std::string& path);

// Reads the creation mask a new output's mode follows. Call it first in
// main, before any other thread exists.
void rememberCreationMask();

// Waits for the edit in progress (see uninterrupted), removes the temporary
// files in progress, and ends the process with `status`; no rename can
// complete after it began. For the signal thread.
[[noreturn]] void removeTemporariesAndExit(int status);

// Runs work that changes a file where it lies (an edit, its check, its
// undoing): a signal that comes meanwhile takes effect only once it is done.
void uninterrupted(const std::function<void()>& work);

struct WriteRequest {
    std::string output;             // as the user spelled it
    bool inPlace = false;           // the output is the input
    bool force = false;             // replace an existing output; split hard links
    std::optional<FileIdentity> input;  // never written over, except in place
};

// An output that passed the checks: where its bytes go, and what it has to keep.
struct OutputTarget {
    std::string path;                     // the output, or the file a symbolic link names
    std::optional<struct stat> existing;  // the file being replaced, if any
};

// Why a command that writes does not take `input`, looked at before anything
// opens it: anything but a regular file (a FIFO's open would block, a
// device's be read as a stream), and, to be changed where it lies, a file its
// owner made read-only, unless `force`. None when it is taken.
std::optional<std::string> inputRefusal(const std::string& input, bool inPlace, bool force);

// True when --no-clobber keeps `output`: something exists under its name, a
// link that leads nowhere too. Nothing is written there, and it is no failure.
bool outputKept(const std::string& output);

// Checks an output before anything is written: an existing file is replaced
// only with --force or in place, never the input unless in place, never
// something that is not a regular file, and never a file with several hard
// links in place without --force.
std::optional<OutputTarget> checkOutput(const WriteRequest& request, std::string& refusal);

// Makes the output's bytes in a temporary file, given its path: true when
// they are complete, else false with the reason filled in.
using Producer = std::function<bool(const std::string& temporaryPath, std::string& reason)>;

// Writes `target` through a temporary file that `produce` fills: the new file
// gets the replaced file's mode, owner and group (as far as the user may set
// them), is synced, renamed over the target, and the folder is synced.
Failure writeThrough(const OutputTarget& target, const WriteRequest& request,
                     const Producer& produce);

// The outputs of a batch that cannot all be written: an output that is one of
// the batch's inputs (by identity, whatever the spelling), and an output that
// several inputs share. One line per collision, in the inputs' order.
std::vector<std::string> batchCollisions(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs, bool inPlace);

// Makes `folder` and the folders above it that are missing; false, with the
// reason, when one cannot be made or is not a folder.
bool makeFolders(const std::string& folder, std::string& reason);

}  // namespace chapters_tool
