// SPDX-License-Identifier: MIT
// `chapters strip`: files without their chapters, edited where they lie
// where the container allows, else the library's copy through the write path.
#pragma once

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "commands/operands.h"

namespace CLI {
class App;
}

namespace chapters_tool {

struct StripOptions {
    std::vector<std::string> files;
    bool inPlace = false;
    std::string outDir;
    bool force = false;
    bool noClobber = false;  // an output that exists is skipped
    bool recursive = false;
    bool remux = false;    // never edit in place: always the library's copy
    bool verbose = false;  // say which way each file took
    bool progress = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

int stripCommand(const StripOptions& options);

// The strip command's options, parsed into `strip`.
CLI::App* addStripCommand(CLI::App& app, StripOptions& strip);

}  // namespace chapters_tool
