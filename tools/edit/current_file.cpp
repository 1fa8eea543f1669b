// SPDX-License-Identifier: MIT
#include "edit/current_file.h"

#include <system_error>
#include <thread>
#include <vector>

namespace chapters_tool {

namespace {

// One per thread: the files of a batch are worked on in parallel.
thread_local const std::string* currentName = nullptr;

}  // namespace

CurrentFile::CurrentFile(const std::string& name) : previous(currentName) { currentName = &name; }
CurrentFile::~CurrentFile() { currentName = previous; }
const std::string* CurrentFile::name() { return currentName; }

void allAtOnce(std::initializer_list<std::function<void()>> tasks) {
    if (tasks.size() == 0) return;
    // The name outlives the threads: they are joined before this returns.
    const std::string* file = currentName;
    const auto onTheFile = [file](const std::function<void()>& task) {
        return [file, &task] {
            currentName = file;
            task();
        };
    };
    std::vector<std::thread> workers;
    const auto last = tasks.end() - 1;
    for (auto task = tasks.begin(); task != last; ++task) {
        try {
            workers.emplace_back(onTheFile(*task));
        } catch (const std::system_error&) {
            (*task)();  // no thread to be had: this one does it
        }
    }
    (*last)();
    for (std::thread& worker : workers) worker.join();
}

}  // namespace chapters_tool
