// SPDX-License-Identifier: MIT
// `chapters set`: replaces the chapters of files with those of a list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace chapters_tool {

// `set --clear`, which is `strip --in-place` by another name.
using ClearInPlace = std::function<int(const std::vector<std::string>& files, bool force)>;

// Adds `set` to the tool's command line. The function it returns runs the
// command once the line is parsed (the exit status), or returns nothing
// when another command was given.
std::function<std::optional<int>(bool verbose)> addSetCommand(CLI::App& app, ClearInPlace clear);

}  // namespace chapters_tool
