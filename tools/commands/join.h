// SPDX-License-Identifier: MIT
// `chapters join`: files (or a folder's media files) joined into one by the
// library's copy, with a chapter for each, written by `set`'s writers.
#pragma once

#include <functional>
#include <optional>

namespace CLI {
class App;
}

namespace chapters_tool {

// Adds `join` to the tool's command line. The function it returns runs the
// command once the line is parsed (the exit status), or returns nothing
// when another command was given.
std::function<std::optional<int>(bool verbose, bool progress)> addJoinCommand(CLI::App& app);

}  // namespace chapters_tool
