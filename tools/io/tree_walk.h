// SPDX-License-Identifier: MIT
// The files a command's operands name: each operand as it stands, or, with
// -r, every media file under a folder, walked in name order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/write_path.h"

namespace chapters_tool {

struct WalkedFile {
    std::string path;      // as the operand spells it, with the walked names after it
    std::string relative;  // below the operand it came from; a file operand's own name
};

struct Walk {
    std::vector<WalkedFile> files;
    // Regular files that are not media, and entries that are not files:
    // (path, why), told with --verbose.
    std::vector<std::pair<std::string, std::string>> skipped;
    // Folders that could not be read, and leftovers of a killed run named
    // as operands: (path, why), each a failure line.
    std::vector<std::pair<std::string, std::string>> problems;
    // Temporary folders of an earlier run found in the walk, never entered.
    std::vector<std::string> leftovers;
};

// Walks `operands`. With `recursive`, a folder is read in byte order of its
// names; hidden entries (a leading dot, the tool's temporaries among them)
// and `avoid` (the output folder) are not entered, links to folders not
// followed, and every regular file (or link to one) that `isMedia` takes is
// listed. A file operand is taken as it is. Without `recursive` every
// operand is taken as it is, except one inside a temporary folder.
Walk walkOperands(const std::vector<std::string>& operands, bool recursive,
                  const std::optional<FileIdentity>& avoid,
                  const std::function<bool(const std::string&)>& isMedia);

}  // namespace chapters_tool
