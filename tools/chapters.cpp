// SPDX-License-Identifier: MIT
// chapters: list and strip the chapters of media files from a shell.
// A host of libchapters like any other: it knows the library only through
// its public header. This file is the command line; write_path.* decides how
// every output is written, chapter_formats.* what `list` prints.
#include <algorithm>
#include <atomic>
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

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "chapter_formats.h"
#include "chapters.h"
#include "ffmpeg_log.h"
#include "file_names.h"
#include "inplace_edit.h"
#include "terminal_text.h"
#include "write_path.h"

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

void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "chapters: %s: %s\n", terminalSafe(file).c_str(),
                 terminalSafe(what).c_str());
}

struct UsageError {
    std::string what;
};

// ---- list -------------------------------------------------------------------

struct ListOptions {
    std::vector<std::string> files;
    std::string format = "table";
    bool json = false;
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

int listCommand(const ListOptions& options) {
    const Format format = options.json ? Format::json : *formatNamed(options.format);
    if (!infoOf(format).severalFiles && options.files.size() > 1) {
        throw UsageError{std::string("--format ") + infoOf(format).name +
                         " takes one FILE: the format cannot name several"};
    }
    int status = exitOk;
    std::vector<ListedFile> listed;
    for (const std::string& file : options.files) {
        Handle handle = openFile(file);
        if (!handle) {
            fail(file, "cannot open");
            status = exitFailed;
            continue;
        }
        ListedFile entry{file, chaptersOf(handle.get())};
        if (auto problem = unwritable(format, entry)) {
            fail(file, *problem);
            status = exitFailed;
            continue;
        }
        listed.push_back(std::move(entry));
    }
    const std::string out = render(format, listed);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return status;
}

// ---- strip ------------------------------------------------------------------

struct StripOptions {
    std::vector<std::string> files;
    bool inPlace = false;
    std::string outDir;
    bool force = false;
    bool remux = false;    // never edit in place: always the library's copy
    bool verbose = false;  // say which way each file took
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

// Says, with --verbose, which way a file took.
void tell(const StripOptions& options, const std::string& file, const std::string& what) {
    if (options.verbose) {
        std::fprintf(stderr, "chapters: %s: %s\n", terminalSafe(file).c_str(),
                     terminalSafe(what).c_str());
    }
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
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
        if (reason.empty()) reason = "the copy failed";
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
        const inplace::InPlaceResult edit = inplace::stripChaptersIntoCopy(input, temporaryPath);
        if (edit.outcome == inplace::InPlaceResult::Edited) {
            tell(options, output, edit.detail);
            return true;
        }
        tell(options, output, "copied (" + edit.detail + ")");
        return copy(temporaryPath, reason);
    };
}

// Writes the copy of `input` to `output`; reports any failure itself.
bool stripOne(const std::string& input, const std::string& output, const StripOptions& options) {
    // A FIFO or a device would block the open or be read as a stream: only
    // regular files are stripped, and nothing else is opened to find out.
    struct stat status;
    if (stat(input.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        fail(input, "not a regular file");
        return false;
    }
    // In place, an editor that changes the file where it lies comes first: it
    // writes only a few ranges, and a hard-linked file stays one file for all
    // its names, so there is nothing to refuse on this way.
    if (options.inPlace && options.remux) tell(options, input, "copied (--remux)");
    if (options.inPlace && !options.remux) {
        inplace::InPlaceResult edit{inplace::InPlaceResult::Untouched, ""};
        // A signal must not leave an edit unchecked or half undone.
        uninterrupted([&] { edit = inplace::stripChaptersInPlace(input); });
        if (edit.outcome == inplace::InPlaceResult::Edited) {
            tell(options, input, edit.detail);
            return true;
        }
        if (edit.outcome == inplace::InPlaceResult::Failed) {
            fail(input, edit.detail);
            return false;
        }
        tell(options, input, "copied (" + edit.detail + ")");
    }
    // An edited copy reads the input itself; the library's handle on it, and
    // the parse of its index that opening costs, wait until the copy needs them.
    const bool editFirst = !options.remux && (options.inPlace ? inplace::copiesWithNewTag(input)
                                                               : inplace::sameEditableFamily(input, output));
    Handle handle;
    if (!editFirst && !(handle = openFile(input))) {
        fail(input, "cannot open");
        return false;
    }
    WriteRequest request{output, options.inPlace, options.force, identityOf(input)};
    std::string refusal;
    const std::optional<OutputTarget> target = checkOutput(request, refusal);
    if (!target) {
        // An input that cannot be opened is told first, whichever way it would go.
        if (editFirst && !openFile(input)) {
            fail(input, "cannot open");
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
            fail(input, "cannot open");
        } else {
            fail(output, *failure);
        }
        return false;
    }
    return true;
}

// Runs `work` on the index of every file from as many threads as asked; each
// file has a handle of its own, and handles share nothing.
template <typename Work>
int runBatch(const std::vector<std::string>& names, unsigned jobs, Work work) {
    const std::size_t total = names.size();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> anyFailed{false};
    std::mutex progress;
    const bool showProgress = total > 1 && isatty(STDERR_FILENO);
    auto worker = [&] {
        for (std::size_t i; (i = next++) < total;) {
            bool succeeded = false;
            try {
                succeeded = work(i);
            } catch (const std::exception& error) {  // one file's failure, not the batch's
                fail(names[i], error.what());
            }
            if (!succeeded) anyFailed = true;
            const std::size_t finished = ++done;
            if (showProgress) {
                std::lock_guard<std::mutex> lock(progress);
                std::fprintf(stderr, "\r\033[Kstripped %zu/%zu  %s", finished, total,
                             terminalSafe(baseNameOf(names[i])).c_str());
                if (finished == total) std::fputs("\r\033[K", stderr);
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(total)));
    for (unsigned t = 1; t < count; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had (a process limit): this one does the rest
        }
    }
    worker();
    for (std::thread& thread : threads) thread.join();
    return anyFailed ? exitFailed : exitOk;
}

int stripCommand(const StripOptions& options) {
    const std::vector<std::string>& files = options.files;
    const bool outDir = !options.outDir.empty();
    if (options.inPlace && outDir) throw UsageError{"--in-place and --out-dir exclude each other"};
    if (!options.inPlace && !outDir) {
        if (files.size() != 2) throw UsageError{"strip needs INPUT and OUTPUT"};
        return stripOne(files[0], files[1], options) ? exitOk : exitFailed;
    }
    std::vector<std::string> outputs = files;
    if (outDir) {
        struct stat info;
        if (stat(options.outDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            fail(options.outDir, "cannot write: no such folder");
            return exitFailed;
        }
        for (std::string& output : outputs) output = options.outDir + "/" + baseNameOf(output);
    }
    // Nothing is written while any output of the batch collides.
    const std::vector<std::string> collisions = batchCollisions(files, outputs, options.inPlace);
    for (const std::string& line : collisions) std::fprintf(stderr, "chapters: %s\n", line.c_str());
    if (!collisions.empty()) return exitUsage;
    return runBatch(files, options.jobs,
                    [&](std::size_t i) { return stripOne(files[i], outputs[i], options); });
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
           "Where a format wants an end, a chapter ends where the next one starts and\n"
           "the last chapter ends at its own start. Times are rounded to the millisecond\n"
           "(CUE: to the frame). With several files, ffmetadata writes one document per\n"
           "file with a comment naming it, and cue one sheet with a FILE line per file;\n"
           "ogm, podcast, psc and csv take one FILE.\n";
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

int run(int argc, char** argv) {
    CLI::App app("List or remove the chapters of media files (MP4, M4B, MKV, TS and any\n"
                 "other container FFmpeg reads).",
                 "chapters");
    app.footer(std::string(filesNote) +
               "\n\nExit status: 0 when every file succeeded, 1 when any failed, 2 on a usage "
               "error.");
    app.formatter(std::make_shared<HelpFormatter>());
    bool verbose = false;
    app.add_flag("--verbose", verbose, "also show FFmpeg's own messages");
    app.set_version_flag("--version", std::string("chapters ") + CHAPTERS_VERSION);
    app.require_subcommand(1);
    // --verbose and --help are taken after the command too, up to "--".
    app.fallthrough();

    ListOptions list;
    CLI::App* listCommandLine = app.add_subcommand("list", "show the chapters of each file");
    std::vector<std::string> formatNames;
    for (const FormatInfo& info : formats()) formatNames.push_back(info.name);
    CLI::Option* formatOption = listCommandLine
                                    ->add_option("--format", list.format, "output format (below)")
                                    ->type_name("FORMAT")
                                    ->check(CLI::IsMember(formatNames));
    listCommandLine->add_flag("--json", list.json, "the same as --format json")
        ->excludes(formatOption);
    listCommandLine->add_option("FILE", list.files, "media files")->type_name("")->required();
    listCommandLine->footer(formatsHelp() + "\n" + filesNote);

    StripOptions strip;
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
    stripCommandLine->add_flag("-f,--force", strip.force,
                               "replace existing outputs; in place, split hard links");
    stripCommandLine->add_option("-j,--jobs", strip.jobs,
                                 "files stripped at once (default: the number of processors)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    stripCommandLine->add_option("FILE", strip.files, "INPUT OUTPUT, or the files of a batch")
        ->type_name("")
        ->required();
    stripCommandLine->footer(
        "usage: chapters strip [-f] INPUT OUTPUT\n"
        "       chapters strip --in-place [-f] [-j N] FILE...\n"
        "       chapters strip --out-dir DIR [-f] [-j N] FILE...\n"
        "\n"
        "MP4-family (.mp4 .m4a .m4b .m4v .mov .3gp) and Matroska (.mkv .mka .mk3d\n"
        ".webm) files are edited where they lie: the chapter boxes or elements are\n"
        "renamed or voided in place, no byte moves, and the result is checked (no\n"
        "chapters, every other stream unchanged) or undone. strip IN OUT of one kind\n"
        "copies IN and edits the copy. Other files, and files the editor is not sure\n"
        "of, get the library's copy: the same streams, programs and metadata, nothing\n"
        "re-encoded, its container following the output's name. --remux always\n"
        "copies; --verbose says which way each file took.\n"
        "\n"
        "Each copy is written to a temporary file beside its output, synced, and\n"
        "renamed into place only when it succeeded: a failure or Ctrl-C leaves no\n"
        "file and changes nothing. An existing output is replaced only with --force.\n"
        "In place, a copied file keeps its mode, owner and group, and a symbolic link\n"
        "stays a link; a file with several hard links is edited for all its names,\n"
        "but copied only with --force (which splits them). A batch is checked first:\n"
        "an output that is one of its inputs, or that two inputs share, stops it\n"
        "before anything is written.\n\n" +
        std::string(filesNote));

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "chapters: %s\nRun 'chapters --help' or 'chapters COMMAND --help'.\n",
                     terminalSafe(error.what()).c_str());
        return exitUsage;
    }

    captureFFmpegLog(verbose);
    try {
        if (listCommandLine->parsed()) return listCommand(list);
        strip.verbose = verbose;
        return stripCommand(strip);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "chapters: %s\nRun 'chapters COMMAND --help'.\n",
                     terminalSafe(error.what).c_str());
        return exitUsage;
    }
}

}  // namespace

}  // namespace chapters_tool

int main(int argc, char** argv) {
    chapters_tool::startWritePath();
    // A write past a file-size limit should fail like any write, not kill us.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = 1;
    try {
        status = chapters_tool::run(argc, argv);
    } catch (const std::exception& error) {  // memory ran out, most likely
        std::fprintf(stderr, "chapters: %s\n", error.what());
    }
    // What could not reach standard output is a failure like any other.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "chapters: standard output: %s\n",
                     errno ? std::strerror(errno) : "write error");
        status = 1;
    }
    return status;
}
