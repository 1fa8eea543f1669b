// SPDX-License-Identifier: MIT
// `chapters split`: one file per chapter, each the library's copy of its
// chapter's time range, named and tagged from the chapters.
#pragma once

#include <functional>
#include <optional>

namespace CLI {
class App;
}

namespace chapters_tool {

// Adds `split` to the tool's command line. The function it returns runs the
// command once the line is parsed (the exit status), or returns nothing
// when another command was given.
std::function<std::optional<int>(bool verbose, bool progress)> addSplitCommand(CLI::App& app);

}  // namespace chapters_tool
