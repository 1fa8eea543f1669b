// SPDX-License-Identifier: MIT
// chapters: list, strip and set the chapters of media files from a shell.
// It reads chapters and makes the library's copy through libchapters' public
// header; the editors in inplace/ and set's writers walk MP4 and Matroska
// themselves. This file is the command line; file_io.* touches every file,
// write_path.* decides which files a command takes and how every output is
// written, safe_open.* how libavformat opens a file, signals.* what a signal
// does, file_kinds.* which kinds are edited, lists/ what `list` prints and
// `set` reads, tree_walk.* which files the operands name, media_probe.* what
// libavformat tells of a file, and progress.* how everything reaches
// standard error.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "chapters.h"
#include "cli/ffmpeg_log.h"
#include "io/file_io.h"
#include "containers/kinds.h"
#include "io/file_names.h"
#include "edit/strip.h"
#include "commands/join.h"
#include "lists/formats.h"
#include "commands/media_probe.h"
#include "commands/progress.h"
#include "commands/set.h"
#include "commands/split.h"
#include "io/signals.h"
#include "cli/terminal_text.h"
#include "io/tree_walk.h"
#include "io/write_path.h"

namespace chapters_tool {

namespace {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

struct HandleCloser {
    void operator()(ChapterContext* handle) const { CloseMP4File(handle); }
};
using Handle = std::unique_ptr<ChapterContext, HandleCloser>;

// Operands are file names, handed to the library as such (fileUrl).
Handle openFile(const std::string& path) { return Handle(OpenMP4File(fileUrl(path).c_str())); }

void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }

// "cannot open" with the system's or FFmpeg's reason.
void failToOpen(const std::string& file) {
    std::string reason = openFailure(file);
    struct stat info;
    if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) reason += " (-r walks a folder)";
    fail(file, "cannot open: " + reason);
}

struct UsageError {
    std::string what;
};

// ---- list and strip: the files of a command -------------------------------

// What both commands say of what a walk found, whatever they do with its files.
struct Telling {
    bool verbose = false;
    bool progress = false;  // --progress: the progress line wherever standard error goes
};

// The files the operands name. A folder that cannot be read, or an operand
// inside a temporary folder a killed run left, makes the run a failure; such
// a folder met in a walk is named and not entered; what a walk skips is
// named with --verbose, and counted otherwise.
std::vector<WalkedFile> filesOf(const std::vector<std::string>& operands, bool recursive,
                                const std::optional<FileIdentity>& avoid, const Telling& telling,
                                bool& anyFailed) {
    Walk walk = walkOperands(operands, recursive, avoid, [](const std::string& path) { return isMedia(path); });
    for (const std::string& leftover : walk.leftovers) {
        fail(leftover, "a temporary folder a stopped run of chapters left behind; not entered (remove it)");
    }
    for (const auto& [path, why] : walk.problems) {
        fail(path, why);
        anyFailed = true;
    }
    if (telling.verbose) {
        for (const auto& [path, why] : walk.skipped) fail(path, why + "; skipped");
    } else if (!walk.skipped.empty()) {
        const std::size_t count = walk.skipped.size();
        reportLine("chapters: skipped " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
                   " that " + (count == 1 ? "is" : "are") + " not media files (--verbose names them)");
    }
    return std::move(walk.files);
}

bool progressWanted(const Telling& telling) { return telling.progress || errorsToTerminal(); }

// ---- list -------------------------------------------------------------------

struct ListOptions {
    std::vector<std::string> files;
    std::string format = "table";
    bool json = false;
    bool recursive = false;
};

std::vector<Chapter> chaptersOf(ChapterContext* handle) {
    std::vector<Chapter> chapters;
    // Indexes are signed 16-bit: chapters past 32767 cannot be named.
    const int count = std::min<int>(ReadChaptersCount(handle), INT16_MAX + 1);
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<int16_t>(i);
        const char* title = ReadChaptersName(handle, index);
        chapters.push_back({i, ReadChaptersTime(handle, index),
                            title ? std::optional<std::string>(title) : std::nullopt});
    }
    return chapters;
}

int listCommand(const ListOptions& options, const Telling& telling) {
    const ListFormat format = options.json ? ListFormat::json : *formatNamed(options.format);
    const FormatInfo& info = infoOf(format);
    if (!info.severalFiles && options.files.size() > 1) {
        throw UsageError{std::string("--format ") + info.name + " takes one FILE: the format cannot name several"};
    }
    bool anyFailed = false;
    const std::vector<WalkedFile> files = filesOf(options.files, options.recursive, std::nullopt, telling, anyFailed);
    if (!info.severalFiles && files.size() > 1) {
        throw UsageError{std::string("--format ") + info.name + " takes one file, and " + options.files.front() +
                         " holds " + std::to_string(files.size())};
    }
    std::vector<ListedFile> listed;
    {
        Progress progress("listed", files.size(), progressWanted(telling));
        for (const WalkedFile& file : files) {
            const CurrentFile current(file.path);
            Handle handle = openFile(file.path);
            bool failed = !handle;
            if (!handle) {
                failToOpen(file.path);
            } else {
                ListedFile entry{file.path, chaptersOf(handle.get()), std::nullopt};
                // The last chapter ends where the file does.
                if (info.wantsEnds && !entry.chapters.empty()) entry.duration = durationOf(file.path);
                if (auto problem = unwritable(format, entry)) {
                    fail(file.path, *problem);
                    failed = true;
                } else {
                    if (auto change = changedInWriting(format, entry)) fail(file.path, *change);
                    listed.push_back(std::move(entry));
                }
            }
            anyFailed = anyFailed || failed;
            progress.fileDone(failed);
        }
    }
    const std::string out = render(format, listed);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return anyFailed ? exitFailed : exitOk;
}

// ---- strip ------------------------------------------------------------------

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

// What settles a strip before the input is opened: anything but a regular
// file, a read-only file in place, an output --no-clobber keeps. The result
// when it is settled; reports a failure itself.
std::optional<bool> settledBeforeOpening(const std::string& input, const std::string& output,
                                         const StripOptions& options) {
    if (const std::optional<std::string> refusal = inputRefusal(input, options.inPlace, options.force)) {
        fail(input, *refusal);
        return false;
    }
    if (options.noClobber && !options.inPlace && outputKept(output)) {
        tell(options, output, "exists; skipped (--no-clobber)");
        return true;
    }
    return std::nullopt;
}

// In place, an editor that changes the file where it lies comes first: it
// writes only a few ranges, and a hard-linked file stays one file for all
// its names, so there is nothing to refuse on this way. The result when the
// edit settled it; else `way` says why the file is copied instead.
std::optional<bool> editedWhereItLies(const std::string& input, const StripOptions& options, std::string& way) {
    if (options.remux) {
        way = "copied (--remux)";
        return std::nullopt;
    }
    inplace::EditResult edit{inplace::EditResult::Untouched, ""};
    // A signal must not leave an edit unchecked or half undone.
    uninterrupted([&] { edit = inplace::stripChaptersInPlace(input); });
    if (edit.outcome == inplace::EditResult::Edited) {
        tell(options, input, edit.detail);
        return true;
    }
    if (edit.outcome == inplace::EditResult::Failed) {
        fail(input, edit.detail);
        return false;
    }
    way = "copied (" + edit.detail + ")";
    return std::nullopt;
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
bool writeStrippedCopy(const std::string& input, const std::string& output, const StripOptions& options,
                       Handle& handle, bool editFirst) {
    WriteRequest request{output, options.inPlace, options.force, identityOf(input)};
    std::string refusal;
    const std::optional<OutputTarget> target = checkOutput(request, refusal);
    if (!target) {
        // An input that cannot be opened is told first, whichever way it would go.
        if (editFirst && !openFile(input)) {
            failToOpen(input);
        } else {
            fail(output, refusal);
        }
        return false;
    }
    bool unopened = false;
    Producer produce = copyWithoutChapters(handle, input, output, unopened);
    if (editFirst) {
        produce = editedCopyOr(std::move(produce), input, output, options);
    } else if (!options.inPlace) {
        tell(options, output, options.remux ? "copied (--remux)"
                                             : "copied (another kind of container than the input's)");
    }
    if (Failure failure = writeThrough(*target, request, produce)) {
        if (unopened) {
            failToOpen(input);
        } else {
            fail(output, *failure);
        }
        return false;
    }
    return true;
}

// Writes the copy of `input` to `output`; reports any failure itself.
bool stripOne(const std::string& input, const std::string& output, const StripOptions& options) {
    if (const std::optional<bool> settled = settledBeforeOpening(input, output, options)) return *settled;
    std::string way;  // which way an in-place file takes, told once it is known
    if (options.inPlace) {
        if (const std::optional<bool> settled = editedWhereItLies(input, options, way)) return *settled;
    }
    const bool editFirst = !options.remux && (options.inPlace ? inplace::copiesWithNewTag(input)
                                                               : inplace::sameEditableFamily(input, output));
    Handle handle;
    if (const std::optional<bool> settled = openedForCopy(input, options, editFirst, handle)) return *settled;
    if (!way.empty()) tell(options, input, way);
    return writeStrippedCopy(input, output, options, handle, editFirst);
}

// Makes `folder` and the folders above it that are missing.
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

// ---- the command line -------------------------------------------------------

const char* const filesNote =
    "Every FILE is a local file, named as it stands: 'concat:x.m4b' is the file of\n"
    "that name, not an FFmpeg protocol.";

std::string formatsHelp() {
    std::string text = "Formats (--format FORMAT):\n";
    for (const FormatInfo& info : formats()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-11s %s%s\n", info.name, info.description,
                      info.severalFiles ? "" : "; one FILE");
        text += line;
    }
    return text +
           "Where a format wants an end, a chapter ends where the next one in time starts,\n"
           "and the last one where the file ends (at its own start when the file gives no\n"
           "length). Times are rounded to the millisecond (CUE: to the frame). With several\n"
           "files, ffmetadata writes one document per file with a comment naming it, and\n"
           "cue one sheet with a FILE line per file; ogm, matroska, podcast, psc, csv, txt\n"
           "and audacity take one FILE. psc and matroska write characters XML forbids as\n"
           "U+FFFD, with a warning. An Audacity label track imports with File > Import >\n"
           "Labels; a point label marks a chapter of no length.\n"
           "For mkvmerge to name the chapters of a CUE sheet by their titles alone, give\n"
           "its name format before the sheet:\n"
           "  mkvmerge -o out.mkv --cue-chapter-name-format '%t' --chapters x.cue in.mkv\n";
}

// The distance between two words, a swap of neighbours counting as one edit.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// What is wrong with a first word that names no command, or none.
std::optional<std::string> unknownCommand(const CLI::App& app, int argc, char** argv) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return std::nullopt;
        if (!word.empty() && word[0] == '-') continue;  // the tool's own options take no values
        if (std::find(names.begin(), names.end(), word) != names.end()) return std::nullopt;
        std::string nearest;
        std::size_t best = 3;  // farther than two edits is no likely slip
        for (const std::string& name : names) {
            const std::size_t distance = editDistance(word, name);
            if (distance < best) {
                best = distance;
                nearest = name;
            }
        }
        std::string all;
        for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
        std::string text = "unknown command '" + word + "'";
        struct stat info;
        if (!nearest.empty()) {
            text += "; did you mean '" + nearest + "'?";
        } else if (stat(word.c_str(), &info) == 0) {
            text += "; to show the chapters of that file: chapters list " + word;
        } else {
            text += "; the commands are " + all;
        }
        return text;
    }
    return std::nullopt;
}

// After a failed parse: an operand that is a file whose name starts with a
// dash, taken for an option.
std::optional<std::string> fileTakenForOption(int argc, char** argv) {
    std::string command = "COMMAND";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return std::nullopt;
        struct stat info;
        if (word.size() > 1 && word[0] == '-' && stat(word.c_str(), &info) == 0) {
            return "'" + word + "' was read as an option, but it is a file: put '--' before the files "
                   "(chapters " + command + " -- " + word + ") or write it as ./" + word;
        }
        if (command == "COMMAND" && !word.empty() && word[0] != '-') command = word;
    }
    return std::nullopt;
}

// CLI11's help with the usage line spelled as the tool's other lines are.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        const std::size_t at = usage.find("Usage:");
        if (at != std::string::npos) usage.replace(at, 6, "usage:");
        return usage;
    }
};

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

// The list command's options, parsed into `list`.
CLI::App* addListCommand(CLI::App& app, ListOptions& list) {
    CLI::App* listCommandLine = app.add_subcommand("list", "show the chapters of each file");
    std::vector<std::string> formatNames;
    for (const FormatInfo& info : formats()) formatNames.push_back(info.name);
    CLI::Option* formatOption = listCommandLine
                                    ->add_option("--format", list.format, "output format (below)")
                                    ->type_name("FORMAT")
                                    ->check(CLI::IsMember(formatNames));
    listCommandLine->add_flag("--json", list.json, "the same as --format json")
        ->excludes(formatOption);
    listCommandLine->add_flag("-r,--recursive", list.recursive,
                              "walk each folder FILE names, in name order, for media files");
    listCommandLine->add_option("FILE", list.files, "media files")->type_name("")->required();
    listCommandLine->footer(formatsHelp() + "\n" + filesNote);
    return listCommandLine;
}

// The strip command's options, parsed into `strip`.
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

// The tool's own options, parsed into `verbose` and `progress`.
void addToolOptions(CLI::App& app, bool& verbose, bool& progress) {
    app.footer(std::string(filesNote) +
               "\n\nExit status: 0 when every file succeeded, 1 when any failed, 2 on a usage "
               "error.");
    app.formatter(std::make_shared<HelpFormatter>());
    app.add_flag("--verbose", verbose,
                 "say which way each file took and what was skipped, and show FFmpeg's messages");
    app.add_flag("--progress", progress,
                 "show files done and failed on one updating line even when standard error is\n"
                 "not a terminal (on a terminal it shows by itself for more than one file)");
    app.set_version_flag("--version", std::string("chapters ") + CHAPTERS_VERSION);
    app.require_subcommand(1);
    // --verbose and --help are taken after the command too, up to "--".
    app.fallthrough();
}

// What `chapters` alone says: the commands, each with what it does, in the
// words of their help.
std::string commandRequired(const CLI::App& app) {
    const std::vector<const CLI::App*> commands = app.get_subcommands({});
    std::size_t width = 0;
    for (const CLI::App* command : commands) width = std::max(width, command->get_name().size());
    std::string names;
    std::string table;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& name = commands[i]->get_name();
        names += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + name;
        table += "\n  " + name + std::string(width - name.size() + 2, ' ') + commands[i]->get_description();
    }
    return "chapters: a command is required: " + names + "\nusage: chapters [OPTIONS] COMMAND ..." + table +
           "\nRun 'chapters --help' or 'chapters COMMAND --help'.";
}

// Parses the command line into the options `app` was given; the status to
// exit with when that ends the run (a usage error, --help, --version).
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
    if (const std::optional<std::string> problem = unknownCommand(app, argc, argv)) {
        reportLine("chapters: " + terminalSafe(*problem) + "\nRun 'chapters --help'.");
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        if (app.get_subcommands().empty() && dynamic_cast<const CLI::RequiredError*>(&error)) {
            reportLine(commandRequired(app));
            return exitUsage;
        }
        const std::optional<std::string> dashed = fileTakenForOption(argc, argv);
        reportLine("chapters: " + terminalSafe(dashed ? *dashed : error.what()) +
                   "\nRun 'chapters --help' or 'chapters COMMAND --help'.");
        return exitUsage;
    }
    return std::nullopt;
}

int run(int argc, char** argv) {
    CLI::App app("List, strip, set, split or join by the chapters of media files (MP4, M4B, MKV, TS and\n"
                 "any other container FFmpeg reads).",
                 "chapters");
    bool verbose = false;
    bool progress = false;
    addToolOptions(app, verbose, progress);
    ListOptions list;
    CLI::App* listCommandLine = addListCommand(app, list);
    StripOptions strip;
    addStripCommand(app, strip);

    // set --clear is strip --in-place.
    const auto setCommandLine = addSetCommand(app, [&](const std::vector<std::string>& files, bool force) {
        strip.files = files;
        strip.inPlace = true;
        strip.force = force;
        strip.verbose = verbose;
        return stripCommand(strip);
    });
    const auto splitCommandLine = addSplitCommand(app);
    const auto joinCommandLine = addJoinCommand(app);

    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;

    captureFFmpegLog(verbose);
    const Telling telling{verbose, progress};
    strip.progress = progress;
    try {
        if (listCommandLine->parsed()) return listCommand(list, telling);
        if (const std::optional<int> status = setCommandLine(verbose)) return *status;
        if (const std::optional<int> status = splitCommandLine(verbose, progress)) return *status;
        if (const std::optional<int> status = joinCommandLine(verbose, progress)) return *status;
        strip.verbose = verbose;
        return stripCommand(strip);
    } catch (const UsageError& error) {
        reportLine("chapters: " + terminalSafe(error.what) + "\nRun 'chapters COMMAND --help'.");
        return exitUsage;
    }
}

}  // namespace

}  // namespace chapters_tool

int main(int argc, char** argv) {
    chapters_tool::rememberCreationMask();
    chapters_tool::startSignalThread();
    int status = 1;
    try {
        status = chapters_tool::run(argc, argv);
    } catch (const std::exception& error) {  // memory ran out, most likely
        std::fprintf(stderr, "chapters: %s\n", error.what());
    }
    // What could not reach standard output is a failure like any other; a
    // reader that went away (`chapters list ... | head`) ends it as SIGPIPE would.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (errno == EPIPE) return 128 + SIGPIPE;
        std::fprintf(stderr, "chapters: standard output: %s\n",
                     errno ? std::strerror(errno) : "write error");
        status = 1;
    }
    return status;
}
