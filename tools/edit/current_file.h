// SPDX-License-Identifier: MIT
// The file the calling thread works on, which FFmpeg's messages name, and
// the one way the tool runs a file's work on several threads at once: each
// of them works on the same file, and its messages say so.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

namespace chapters_tool {

// The file the calling thread works on, for FFmpeg's messages.
class CurrentFile {
  public:
    explicit CurrentFile(const std::string& name);
    ~CurrentFile();
    CurrentFile(const CurrentFile&) = delete;
    CurrentFile& operator=(const CurrentFile&) = delete;
    static const std::string* name();  // none outside a file's work

  private:
    const std::string* previous;
};

// Runs every task, all but the last each on a thread of its own where one
// can be had, and the last on this one; returns when all are done. Each
// thread works on the caller's current file. A check's readings are
// independent and each costs a parse of the index.
void allAtOnce(std::initializer_list<std::function<void()>> tasks);

}  // namespace chapters_tool
