// SPDX-License-Identifier: MIT
#include "commands/strip.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli/ffmpeg_log.h"
#include "commands/file_flow.h"
#include "commands/media_probe.h"
#include "commands/progress.h"
#include "containers/kinds.h"
#include "edit/current_file.h"
#include "edit/strip.h"
#include "io/file_io.h"
#include "io/file_names.h"
#include "io/signals.h"

namespace chapters_tool {
namespace {

void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }


// Says, with --verbose, which way a file took.
void tell(const StripOptions& options, const std::string& file, const std::string& what) {
    if (options.verbose) fail(file, what);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

// Why writing to `path` fails, when FFmpeg stopped a copy without saying:
// the system's answer to one more write at its end (a full disk, a file-size
// limit, a quota), the file left as it was.
std::string systemReasonFor(const std::string& path) {
    const int error = file_io::errorOfWriteAtEnd(path);
    if (error != 0) return std::strerror(error);
    return "FFmpeg stopped the copy without a reason (--verbose shows its messages)";
}

// The library's answer on a copy, with FFmpeg's last error as the reason,
// told of the output the user named rather than of its temporary file. The
// input is opened on first use, since an edited copy never needs the handle;
// `unopened` tells the caller that the input, not the output, failed.
Producer copyWithoutChapters(Handle& handle, const std::string& input, const std::string& output,
                             bool& unopened) {
    return [&handle, input, output, &unopened](const std::string& temporaryPath, std::string& reason) {
        if (!handle) handle = openFile(input);
        if (!handle) {
            unopened = true;
            return false;
        }
        clearLastFFmpegError();
        if (ClearChapters(handle.get(), fileUrl(temporaryPath).c_str())) return true;
        reason = lastFFmpegError();
        // A stream the output's container cannot hold is named, with what to do.
        if (reason.find("codec") != std::string::npos) {
            if (auto stream = streamOutputCannotHold(input, output, reason)) reason = *stream;
        }
        if (reason.empty()) reason = systemReasonFor(temporaryPath);
        replaceAll(reason, fileUrl(temporaryPath), output);
        replaceAll(reason, temporaryPath, output);
        return false;
    };
}

// strip IN OUT of one kind: IN copied and edited where the container allows,
// else the library's copy into the same temporary file.
Producer editedCopyOr(Producer copy, const std::string& input, const std::string& output,
                      const StripOptions& options) {
    return [copy = std::move(copy), input, output, &options](const std::string& temporaryPath,
                                                             std::string& reason) {
        const inplace::EditResult edit = inplace::stripChaptersIntoCopy(input, temporaryPath);
        if (edit.outcome == inplace::EditResult::Edited) {
            tell(options, output, edit.detail);
            return true;
        }
        tell(options, output, "copied (" + edit.detail + ")");
        return copy(temporaryPath, reason);
    };
}

// Opens the library's handle on the input unless an edited copy comes first
// (it reads the input itself, and the parse of the index that opening costs
// waits until the copy needs it). In place the file is opened anyway: one
// without chapters is never rewritten. The result when that settles it.
std::optional<bool> openedForCopy(const std::string& input, const StripOptions& options, bool editFirst,
                                  Handle& handle) {
    if (!editFirst && !(handle = openFile(input))) {
        failToOpen(input);
        return false;
    }
    if (!options.inPlace) return std::nullopt;
    if (!handle && !(handle = openFile(input))) {
        failToOpen(input);
        return false;
    }
    if (ReadChaptersCount(handle.get()) == 0) {
        tell(options, input, "no chapters; nothing to change");
        return true;
    }
    return std::nullopt;
}

// Writes the copy of `input` to `output` through the write path: an edited
// copy first when `editFirst`, else the library's copy.
bool writeStrippedCopy(const FileFlow& flow, const StripOptions& options, Handle& handle, bool editFirst) {
    const std::string& input = flow.input;
    const std::string& output = flow.output;
    bool unopened = false;
    Producer produce = copyWithoutChapters(handle, input, output, unopened);
    if (editFirst) {
        produce = editedCopyOr(std::move(produce), input, output, options);
    } else if (!options.inPlace) {
        tell(options, output, options.remux ? "copied (--remux)"
                                             : "copied (another kind of container than the input's)");
    }
    // An input that cannot be opened is told first, whichever way it would go.
    return writtenThrough(flow, produce, [&](const std::string& why) {
        if (unopened || (editFirst && !openFile(input))) failToOpen(input);
        else fail(output, why);
    });
}

// Writes the copy of `input` to `output`; reports any failure itself.
bool stripOne(const std::string& input, const std::string& output, const StripOptions& options) {
    const FileFlow flow{input, output, options.inPlace, options.force, options.noClobber, options.verbose};
    if (const std::optional<bool> settled = settledByTheGates(flow)) return *settled;
    std::string way;  // which way an in-place file takes, told once it is known
    if (options.inPlace && options.remux) way = "copied (--remux)";
    if (options.inPlace && !options.remux) {
        // It writes only a few ranges, and a hard-linked file stays one file
        // for all its names, so there is nothing to refuse on this way.
        const auto edit = [&] { return inplace::stripChaptersInPlace(input); };
        if (const std::optional<bool> settled = editedWhereItLies(flow, edit, way)) return *settled;
    }
    const bool editFirst = !options.remux && (options.inPlace ? inplace::copiesWithNewTag(input)
                                                               : inplace::sameEditableFamily(input, output));
    Handle handle;
    if (const std::optional<bool> settled = openedForCopy(input, options, editFirst, handle)) return *settled;
    if (!way.empty()) tell(flow, input, way);
    return writeStrippedCopy(flow, options, handle, editFirst);
}


// strip INPUT OUTPUT: the mistakes a person makes with the two names.
void checkPair(const std::string& input, const std::string& output) {
    struct stat info;
    if (stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw UsageError{"OUTPUT " + output + " is a folder; to write the copy into it, use --out-dir " + output};
    }
    const std::optional<FileIdentity> in = identityOf(input);
    if (in && in == identityOf(output)) {
        throw UsageError{input + " and " + output +
                         " are the same file; to strip it where it lies, use --in-place"};
    }
}

}  // namespace

int stripCommand(const StripOptions& options) {
    const std::vector<std::string>& operands = options.files;
    const bool outDir = !options.outDir.empty();
    if (options.inPlace && outDir) throw UsageError{"--in-place and --out-dir exclude each other"};
    if (options.noClobber && options.force) throw UsageError{"--no-clobber and --force exclude each other"};
    if (options.noClobber && options.inPlace) {
        throw UsageError{"--no-clobber keeps outputs that exist; --in-place always writes one that does"};
    }
    const Telling telling{options.verbose, options.progress};
    bool anyFailed = false;
    if (!options.inPlace && !outDir) {
        if (options.recursive) throw UsageError{"-r writes with --in-place or --out-dir DIR"};
        if (operands.size() != 2) throw UsageError{"strip needs INPUT and OUTPUT"};
        checkPair(operands[0], operands[1]);
        const std::vector<WalkedFile> files = filesOf({operands[0]}, false, std::nullopt, telling, anyFailed);
        if (files.empty()) return exitFailed;
        const CurrentFile current(operands[0]);
        return stripOne(operands[0], operands[1], options) ? exitOk : exitFailed;
    }
    std::optional<FileIdentity> outputFolder;
    if (outDir) {
        std::string reason;
        if (!makeFolders(options.outDir, reason)) {
            fail(options.outDir, "cannot write: " + reason);
            return exitFailed;
        }
        outputFolder = identityOf(options.outDir);
    }
    const std::vector<WalkedFile> files = filesOf(operands, options.recursive, outputFolder, telling, anyFailed);
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    for (const WalkedFile& file : files) {
        inputs.push_back(file.path);
        // With -r, each file keeps its place below the folder it came from.
        outputs.push_back(!outDir ? file.path
                                  : options.outDir + "/" + (options.recursive ? file.relative
                                                                                : baseNameOf(file.path)));
    }
    // Nothing is written while any output of the batch collides.
    const std::vector<std::string> collisions = batchCollisions(inputs, outputs, options.inPlace);
    for (const std::string& line : collisions) reportLine("chapters: " + line);
    if (!collisions.empty()) return exitUsage;
    const bool succeeded = runBatch("stripped", files.size(), options.jobs, progressWanted(telling),
                                    [&](std::size_t i) -> const std::string& { return files[i].path; },
                                    [&](std::size_t i) {
        std::string reason;
        if (outDir && options.recursive && !makeFolders(folderOf(outputs[i]), reason)) {
            fail(outputs[i], "cannot write: its folder cannot be made: " + reason);
            return false;
        }
        return stripOne(inputs[i], outputs[i], options);
    });
    return succeeded && !anyFailed ? exitOk : exitFailed;
}

namespace {

// The strip command's footer: its forms, the ways a file takes, and how outputs are written.
std::string stripFooter() {
    return
        "usage: chapters strip [-f|-n] INPUT OUTPUT\n"
        "       chapters strip --in-place [-f] [-r] [-j N] FILE...\n"
        "       chapters strip --out-dir DIR [-f|-n] [-r] [-j N] FILE...\n"
        "\n"
        + file_kinds::roomList(2) + ",\n"
        "MP3, FLAC and Ogg files are edited where they lie: the chapter boxes, elements\n"
        "or tags are renamed, voided or removed in place, no media byte moves, and the\n"
        "result is checked (no chapters, every other stream unchanged) or undone.\n"
        "strip IN OUT of one kind copies IN and edits the copy. Other files, and files\n"
        "the editor is not sure of, get the library's copy: the same streams, programs\n"
        "and metadata, nothing re-encoded, its container following the output's name.\n"
        "--remux always copies; --verbose says which way each file took.\n"
        "\n"
        "Each copy is written to a temporary file beside its output, synced, and\n"
        "renamed into place only when it succeeded: a failure, Ctrl-C or a closed pipe\n"
        "leaves no file and changes nothing. An existing output is replaced only with\n"
        "--force, and kept silently with --no-clobber. In place, a file without chapters\n"
        "is never rewritten, a read-only file is changed only with --force, a copied\n"
        "file keeps its mode, owner and group, and a symbolic link stays a link; a file\n"
        "with several hard links is edited for all its names, but copied only with\n"
        "--force (which splits them). --out-dir makes its folder when it is missing.\n"
        "A batch is checked first: an output that is one of its inputs, or that two\n"
        "inputs share, stops it before anything is written.\n"
        "\n"
        "-r walks folders in name order and takes every file that opens as sound or\n"
        "video; hidden entries, images, text and the hidden .NAME.chapters-XXXXXX\n"
        "folders a killed run may leave are not taken.\n\n" +
        std::string(filesNote);
}

}  // namespace

CLI::App* addStripCommand(CLI::App& app, StripOptions& strip) {
    CLI::App* stripCommandLine = app.add_subcommand(
        "strip", "write copies of files without their chapters");
    CLI::Option* inPlace = stripCommandLine->add_flag(
        "--in-place", strip.inPlace, "replace each FILE by its copy");
    stripCommandLine->add_option("--out-dir", strip.outDir,
                                 "write each copy into DIR under the input's file name")
        ->type_name("DIR")
        ->excludes(inPlace);
    stripCommandLine->add_flag("--remux", strip.remux,
                               "always write the library's copy; never edit in place");
    CLI::Option* force = stripCommandLine->add_flag(
        "-f,--force", strip.force,
        "replace existing outputs; in place, split hard links and change read-only files");
    stripCommandLine->add_flag("-n,--no-clobber", strip.noClobber,
                               "skip an output that exists (--verbose says so)")
        ->excludes(force)
        ->excludes(inPlace);
    stripCommandLine->add_flag("-r,--recursive", strip.recursive,
                               "walk each folder FILE names, in name order, for media files;\n"
                               "with --out-dir, each copy keeps its path below that folder");
    stripCommandLine->add_option("-j,--jobs", strip.jobs,
                                 "files stripped at once (default: the number of processors)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    stripCommandLine->add_option("FILE", strip.files, "INPUT OUTPUT, or the files of a batch")
        ->type_name("")
        ->required();
    stripCommandLine->footer(stripFooter());
    return stripCommandLine;
}

}  // namespace chapters_tool
