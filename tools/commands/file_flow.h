// SPDX-License-Identifier: MIT
// The one flow of a file through every command that writes it: the gates on
// the operand (a regular file, checked without blocking; read-only refused
// without --force; an output --no-clobber keeps), then the edit where the
// file lies, else the write path's copy (temporary file, fsync, rename),
// with the reasons said as strip says them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "edit/apply.h"
#include "io/write_path.h"

namespace chapters_tool {

// A file of a command that writes, and how the command says what it did.
struct FileFlow {
    std::string input;
    std::string output;  // the input itself in place
    bool inPlace = false;
    bool force = false;
    bool noClobber = false;  // an output that exists is skipped
    bool verbose = false;    // say which way the file took
};

// What settles a file before it is opened: anything but a regular file, a
// read-only file in place, an output --no-clobber keeps. The result when it
// is settled; reports a failure itself.
std::optional<bool> settledByTheGates(const FileFlow& flow);

// The edit where the file lies, which a signal cannot cut short. The result
// when it settled the file (edited, or failed with the file damaged); else
// `way` says why the file is copied instead.
std::optional<bool> editedWhereItLies(const FileFlow& flow, const std::function<inplace::EditResult()>& edit,
                                      std::string& way);

// Writes the output through the write path by `produce`; reports any
// failure itself, by `failed` when given (it tells which file failed).
bool writtenThrough(const FileFlow& flow, const Producer& produce,
                    const std::function<void(const std::string& why)>& failed = nullptr);

// Says, with --verbose, what became of `file`.
void tell(const FileFlow& flow, const std::string& file, const std::string& what);

}  // namespace chapters_tool
