// SPDX-License-Identifier: MIT
#include "io/write_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "io/file_io.h"
#include "io/file_names.h"
#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

// The temporary files in progress, each in a folder of its own (folder ->
// file). The signal thread takes the lock and never gives it back, so no
// rename can complete after it removed a file.
struct Temporaries {
    std::mutex lock;
    // Held shared by each edit of a file where it lies, taken whole by the
    // signal thread: a signal waits for an edit to be checked or undone.
    std::shared_mutex edits;
    std::map<std::string, std::string> files;
    mode_t creationMask = 022;
};

// Never destroyed: a signal may come while the process exits.
Temporaries& temporaries() {
    static Temporaries* shared = new Temporaries;
    return *shared;
}

std::string errorText(int error) { return std::strerror(error); }

// A temporary file beside `target`: the target's own name inside a hidden
// folder of the target's folder, so that the muxer chosen from the name is the
// target's. Opened, and registered for removal on a signal.
struct Temporary {
    std::string folder;
    std::string path;
    int descriptor = -1;

    ~Temporary() { discard(); }

    bool create(const std::string& target, std::string& reason) {
        const std::string base = baseNameOf(target);
        std::string pattern = folderOf(target) + "/." + base + ".chapters-XXXXXX";
        Temporaries& shared = temporaries();
        std::lock_guard<std::mutex> hold(shared.lock);
        if (!file_io::makeFolder(pattern)) {
            reason = errorText(errno);
            return false;
        }
        folder = pattern;
        path = folder + "/" + base;
        shared.files.emplace(folder, path);
        // Private until it is complete; the mode is set before the rename.
        descriptor = file_io::createPrivate(path);
        if (descriptor < 0) {
            reason = errorText(errno);
            return false;
        }
        return true;
    }

    // Renames the file over `target`; with `keepExisting`, fails with EEXIST
    // rather than replace a file that appeared meanwhile.
    int commit(const std::string& target, bool keepExisting) {
        Temporaries& shared = temporaries();
        std::lock_guard<std::mutex> hold(shared.lock);
        const int result = file_io::renameInto(path, target, keepExisting);
        if (result == 0) {
            file_io::removeEmptyFolder(folder);
            shared.files.erase(folder);
            folder.clear();
        }
        return result;
    }

    void discard() {
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
        if (folder.empty()) return;
        Temporaries& shared = temporaries();
        std::lock_guard<std::mutex> hold(shared.lock);
        file_io::removeWithFolder(folder, path);
        shared.files.erase(folder);
        folder.clear();
    }
};

}  // namespace

void uninterrupted(const std::function<void()>& work) {
    std::shared_lock<std::shared_mutex> hold(temporaries().edits);
    work();
}

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

void rememberCreationMask() {
    Temporaries& shared = temporaries();
    shared.creationMask = umask(0);
    umask(shared.creationMask);
}

void removeTemporariesAndExit(int status) {
    Temporaries& shared = temporaries();
    shared.edits.lock();
    shared.lock.lock();
    for (const auto& [folder, file] : shared.files) file_io::removeWithFolder(folder, file);
    _exit(status);
}

std::optional<std::string> inputRefusal(const std::string& input, bool inPlace, bool force) {
    // stat opens nothing; a name that does not resolve is left to the open
    // that follows, which says why.
    struct stat info;
    if (stat(input.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (inPlace && !force && !(info.st_mode & S_IWUSR)) return "is read-only; not changed (use --force)";
    return std::nullopt;
}

bool outputKept(const std::string& output) {
    struct stat info;
    return lstat(output.c_str(), &info) == 0;
}

std::optional<OutputTarget> checkOutput(const WriteRequest& request, std::string& refusal) {
    OutputTarget target{request.output, std::nullopt};
    struct stat info;
    if (lstat(request.output.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // A symbolic link stays a link: its file is the one replaced.
        char resolved[PATH_MAX];
        if (realpath(request.output.c_str(), resolved) == nullptr) {
            refusal = "cannot write: " + errorText(errno);
            return std::nullopt;
        }
        target.path = resolved;
    }
    if (stat(target.path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            refusal = "cannot write: " + errorText(errno);
            return std::nullopt;
        }
        return target;
    }
    if (!S_ISREG(info.st_mode)) {
        refusal = "cannot write: not a regular file";
        return std::nullopt;
    }
    const bool isInput = request.input && *request.input == FileIdentity{info.st_dev, info.st_ino};
    if (isInput && !request.inPlace) {
        refusal = "would overwrite the input";
        return std::nullopt;
    }
    if (!request.inPlace && !request.force) {
        refusal = "exists; not overwritten (use --force)";
        return std::nullopt;
    }
    if (request.inPlace && info.st_nlink > 1 && !request.force) {
        refusal = "has " + std::to_string(info.st_nlink) +
                  " hard links; --in-place would split them; use --force";
        return std::nullopt;
    }
    target.existing = info;
    return target;
}

Failure writeThrough(const OutputTarget& target, const WriteRequest& request,
                     const Producer& produce) {
    // Until the rename, a failure leaves whatever was there as it was.
    const std::string unchanged = request.inPlace ? "; the file is unchanged" : "";
    Temporary temporary;
    std::string reason;
    if (!temporary.create(target.path, reason)) return "cannot write: " + reason + unchanged;
    if (!produce(temporary.path, reason)) {
        return (reason.empty() ? "cannot write" : "cannot write: " + reason) + unchanged;
    }
    file_io::keepAttributes(temporary.descriptor, target.existing, temporaries().creationMask);
    // The data is on the disk before its name replaces the old file's.
    if (!file_io::sync(temporary.descriptor)) return "cannot write: " + errorText(errno) + unchanged;
    const bool keepExisting = !target.existing && !request.force;
    if (temporary.commit(target.path, keepExisting) != 0) {
        if (errno == EEXIST) return "exists; not overwritten (use --force)";
        return "cannot write: " + errorText(errno) + unchanged;
    }
    if (file_io::syncFolder(folderOf(target.path)) != 0) {
        return "written, but its folder could not be synced: " + errorText(errno) +
               "; a power cut may still bring back the old file";
    }
    return std::nullopt;
}

std::vector<std::string> batchCollisions(const std::vector<std::string>& inputs,
                                         const std::vector<std::string>& outputs, bool inPlace) {
    std::vector<std::string> lines;
    std::map<std::string, std::size_t> inputByIdentity;
    std::vector<std::optional<FileIdentity>> identities;
    const auto key = [](const FileIdentity& identity) {
        return std::to_string(identity.device) + ":" + std::to_string(identity.inode);
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        identities.push_back(identityOf(inputs[i]));
        if (identities.back()) inputByIdentity.emplace(key(*identities.back()), i);
    }
    // In place an output is its input; what matters is the file, however spelled.
    std::map<std::string, std::size_t> firstOwner;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string shown = terminalSafe(outputs[i]);
        if (!inPlace) {
            const std::optional<FileIdentity> output = identityOf(outputs[i]);
            const auto input = output ? inputByIdentity.find(key(*output)) : inputByIdentity.end();
            if (input != inputByIdentity.end()) {
                lines.push_back(shown + ": the copy of " + terminalSafe(inputs[i]) +
                                " would overwrite the input " +
                                terminalSafe(inputs[input->second]));
                continue;
            }
        }
        const std::string name = inPlace ? (identities[i] ? key(*identities[i]) : outputs[i])
                                         : outputs[i];
        const auto [owner, first] = firstOwner.emplace(name, i);
        if (!first) {
            lines.push_back(shown + ": would be written for both " +
                            terminalSafe(inputs[owner->second]) + " and " +
                            terminalSafe(inputs[i]));
        }
    }
    return lines;
}

bool makeFolders(const std::string& folder, std::string& reason) {
    struct stat info;
    if (stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        reason = "not a folder";
        return false;
    }
    const std::string parent = folderOf(folder);
    if (parent != folder && !makeFolders(parent, reason)) return false;
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) return true;
    reason = std::strerror(errno);
    return false;
}

}  // namespace chapters_tool
