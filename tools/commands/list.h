// SPDX-License-Identifier: MIT
// `chapters list`: the chapters of files, in one of the list formats.
#pragma once

#include <string>
#include <vector>

#include "commands/operands.h"

namespace CLI {
class App;
}

namespace chapters_tool {

struct ListOptions {
    std::vector<std::string> files;
    std::string format = "table";
    bool json = false;
    bool recursive = false;
};

int listCommand(const ListOptions& options, const Telling& telling);

// The list command's options, parsed into `list`.
CLI::App* addListCommand(CLI::App& app, ListOptions& list);

}  // namespace chapters_tool
