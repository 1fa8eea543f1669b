// SPDX-License-Identifier: MIT
#include "write_path.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "file_names.h"
#include "terminal_text.h"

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

// Removes a temporary file and its folder. The folder is what makes this
// final: a copy still running may create the file again after the unlink,
// but nothing can be created in a folder that is gone.
void removeTemporary(const std::string& folder, const std::string& file) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        unlink(file.c_str());
        if (rmdir(folder.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return;
    }
}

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
        if (mkdtemp(pattern.data()) == nullptr) {
            reason = errorText(errno);
            return false;
        }
        folder = pattern;
        path = folder + "/" + base;
        shared.files.emplace(folder, path);
        // Private until it is complete; the mode is set before the rename.
        descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
        int result = -1;
        if (keepExisting) {
            result = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            // Some file systems cannot refuse in the rename itself: a hard link
            // fails on a name that exists, whenever it appeared.
            if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
                result = link(path.c_str(), target.c_str());
                if (result == 0) unlink(path.c_str());
            }
        } else {
            result = rename(path.c_str(), target.c_str());
        }
        const int error = errno;
        if (result == 0) {
            rmdir(folder.c_str());
            shared.files.erase(folder);
            folder.clear();
        }
        errno = error;
        return result;
    }

    void discard() {
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
        if (folder.empty()) return;
        Temporaries& shared = temporaries();
        std::lock_guard<std::mutex> hold(shared.lock);
        removeTemporary(folder, path);
        shared.files.erase(folder);
        folder.clear();
    }
};

// Gives the new file what the replaced one had. Owner and group only as far
// as the user may set them; the mode after them, since a change of owner
// clears the set-user-ID bits.
void keepAttributes(int descriptor, const std::optional<struct stat>& existing) {
    if (!existing) {
        fchmod(descriptor, 0666 & ~temporaries().creationMask);
        return;
    }
    if (fchown(descriptor, existing->st_uid, existing->st_gid) != 0) {
        [[maybe_unused]] const int groupOnly = fchown(descriptor, static_cast<uid_t>(-1),
                                                      existing->st_gid);
    }
    fchmod(descriptor, existing->st_mode & 07777);
}

int syncFolder(const std::string& folder) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    const int result = fsync(descriptor);
    const int error = errno;
    close(descriptor);
    errno = error;
    return result;
}

void cleanUpOnSignals(sigset_t signals) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    Temporaries& shared = temporaries();
    shared.edits.lock();
    shared.lock.lock();
    for (const auto& [folder, file] : shared.files) removeTemporary(folder, file);
    _exit(128 + received);
}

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

void startWritePath() {
    Temporaries& shared = temporaries();
    shared.creationMask = umask(0);
    umask(shared.creationMask);
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
    // A reader gone from standard error or output is told to the waiting
    // thread by a SIGPIPE sent to the process, which an inherited "ignore"
    // would discard.
    std::signal(SIGPIPE, SIG_DFL);
    // A write past a file-size limit fails with its reason instead of killing us.
    std::signal(SIGXFSZ, SIG_IGN);
    // Blocked here, so in every thread made later: only the waiting thread takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread(cleanUpOnSignals, signals).detach();
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): the signals keep their
        // default action, which an edit's phases are ordered to survive.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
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
    keepAttributes(temporary.descriptor, target.existing);
    // The data is on the disk before its name replaces the old file's.
    if (fsync(temporary.descriptor) != 0) return "cannot write: " + errorText(errno) + unchanged;
    const bool keepExisting = !target.existing && !request.force;
    if (temporary.commit(target.path, keepExisting) != 0) {
        if (errno == EEXIST) return "exists; not overwritten (use --force)";
        return "cannot write: " + errorText(errno) + unchanged;
    }
    if (syncFolder(folderOf(target.path)) != 0) {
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

}  // namespace chapters_tool
