// SPDX-License-Identifier: MIT
#include "io/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "io/file_names.h"

namespace chapters_tool {

namespace {

// Turns the operands into one Walk of files to take, entries skipped, problems and leftover
// temporary folders. In a recursive run walkOperands gives folders to Walker::folder, which lists
// and sorts the names and passes them to entry; entry sorts out what each one is and calls folder
// again for a subfolder. All of them add to the same `walk`, so an unreadable path is noted and
// the rest still goes on.
struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};

std::string joined(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

struct Walker {
    const std::optional<FileIdentity>& avoid;
    const std::function<bool(const std::string&)>& isMedia;
    Walk walk;

    // `relative` is the path below the operand, empty at the top: for the operand "music", the
    // file "music/a/b.ogg" gets "a/b.ogg".
    void folder(const std::string& path, const std::string& relative) {
        std::unique_ptr<DIR, FolderCloser> opened(opendir(path.c_str()));
        if (!opened) {
            walk.problems.emplace_back(path, std::string("cannot read the folder: ") + std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must start at zero.
        errno = 0;
        while (const dirent* entry = readdir(opened.get())) names.emplace_back(entry->d_name);
        if (errno != 0) {
            walk.problems.emplace_back(path, std::string("cannot read the folder: ") + std::strerror(errno));
            return;
        }
        // Closed before going deeper, so a deep tree does not hold a descriptor open for each
        // level.
        opened.reset();
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (name == "." || name == "..") continue;
            const std::string child = joined(path, name);
            if (isTemporaryFolderName(name)) {
                walk.leftovers.push_back(child);
                continue;
            }
            if (name[0] == '.') continue;  // hidden, as ls and shells leave it
            entry(child, relative.empty() ? name : relative + "/" + name);
        }
    }

    void entry(const std::string& path, const std::string& relative) {
        struct stat link;
        struct stat info;
        // lstat describes the link and stat its target; both are needed to tell a linked folder
        // from a real one. A dangling link fails in stat and is skipped.
        if (lstat(path.c_str(), &link) != 0 || stat(path.c_str(), &info) != 0) {
            walk.skipped.emplace_back(path, std::string("cannot look at it: ") + std::strerror(errno));
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            if (S_ISLNK(link.st_mode)) {
                walk.skipped.emplace_back(path, "a link to a folder; not followed");
            } else if (avoid && *avoid == FileIdentity{info.st_dev, info.st_ino}) {
                walk.skipped.emplace_back(path, "the output folder; not walked");
            } else {
                folder(path, relative);
            }
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            walk.skipped.emplace_back(path, "not a regular file");
        } else if (!isMedia(path)) {
            walk.skipped.emplace_back(path, "not media");
        } else {
            walk.files.push_back({path, relative});
        }
    }
};

}  // namespace

Walk walkOperands(const std::vector<std::string>& operands, bool recursive,
                  const std::optional<FileIdentity>& avoid,
                  const std::function<bool(const std::string&)>& isMedia) {
    Walker walker{avoid, isMedia, {}};
    for (const std::string& operand : operands) {
        if (isInsideTemporaryFolder(operand)) {
            walker.walk.problems.emplace_back(
                operand, "is in a temporary folder a stopped run of chapters left behind; not taken "
                         "(remove the folder)");
            continue;
        }
        struct stat info;
        if (recursive && stat(operand.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            walker.folder(operand, "");
            continue;
        }
        // An operand taken here is not tested with isMedia, and one that does not exist is listed
        // as well.
        walker.walk.files.push_back({operand, baseNameOf(operand)});
    }
    return walker.walk;
}

}  // namespace chapters_tool
