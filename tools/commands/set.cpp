// SPDX-License-Identifier: MIT
#include "commands/set.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "chapters.h"
#include "cli/ffmpeg_log.h"
#include "io/file_io.h"
#include "containers/kinds.h"
#include "io/file_names.h"
#include "containers/times.h"
#include "lists/formats.h"
#include "commands/file_flow.h"
#include "commands/media_probe.h"
#include "commands/operands.h"
#include "commands/progress.h"
#include "containers/matroska/set.h"
#include "edit/set_check.h"
#include "containers/flac/set.h"
#include "containers/id3/set.h"
#include "containers/ogg/set.h"
#include "containers/vorbis_comments.h"
#include "containers/set_writers.h"
#include "cli/terminal_text.h"
#include "io/write_path.h"

namespace chapters_tool {

namespace {

// A chapter list is text; one far larger is no chapter list.
constexpr std::size_t largestList = std::size_t(64) << 20;

using chapters_set::NewChapter;
using chapters_set::EditResult;

// Carries the command line through the whole command: addSetCommand binds the fields to options,
// setCommand refuses combinations that contradict each other and splits the list off the operands,
// and setOne turns the rest into a FileFlow for each file. From there a file is edited where it
// lies or written as a copy. An empty `out` means in place, and an empty `format` means the list's
// format is recognised from its content.
struct SetOptions {
    std::vector<std::string> operands;  // FILE... LIST, or FILE... with --clear
    std::string format;
    bool clear = false;
    std::string out;
    bool force = false;
    bool noClobber = false;  // an OUT that exists is skipped
    bool verbose = false;
};

void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }

// Uses the same form as a failure, but says nothing without --verbose and leaves the exit status
// alone.
void tell(const SetOptions& options, const std::string& file, const std::string& what) {
    if (options.verbose) fail(file, what);
}

using file_kinds::Room;
using file_kinds::roomOf;

using chapters_set::rewriteSameKind;
using chapters_set::sameKindCopy;
using chapters_set::setInPlace;

// Gives the bytes as they stand, with `why` set only when nothing is returned. An empty file is a
// success with an empty string; whether that is a list is for readList to say. Standard input is
// not opened here, so it is not closed here either.
std::optional<std::string> readWhole(const std::string& name, std::string& why) {
    std::FILE* file = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, got);
        // Tested after each piece, so an endless pipe stops early: at most one buffer of 64 KiB is
        // held beyond the limit.
        if (text.size() > largestList) {
            why = "larger than any chapter list (64 MiB)";
            if (file != stdin) std::fclose(file);
            return std::nullopt;
        }
    }
    // fread returns 0 both at the end and on an error, and ferror tells them apart. It has to be
    // asked before fclose, after which the stream may not be used.
    const bool failed = std::ferror(file) != 0;
    if (file != stdin) std::fclose(file);
    if (failed) {
        why = "cannot read it";
        return std::nullopt;
    }
    return text;
}

// The library's copy of `input` into `temporary` (its container following
// the name), then the chapters set in place on that copy.
bool remuxThenSet(const std::string& input, const std::string& output, const std::string& temporary,
                  const std::vector<NewChapter>& chapters, std::int64_t duration, std::string& reason) {
    ChapterContext* handle = OpenMP4File(fileUrl(input).c_str());
    if (handle == nullptr) {
        reason = "cannot open " + input;
        return false;
    }
    // Cleared after the open and right before the copy, so that the text read below is about this
    // copy and not left from earlier work.
    clearLastFFmpegError();
    const bool copied = ClearChapters(handle, fileUrl(temporary).c_str());
    // Closed before the result is looked at, so that both outcomes release the handle, and before
    // the copy is edited.
    CloseMP4File(handle);
    if (!copied) {
        reason = lastFFmpegError();
        if (reason.empty()) reason = "the copy failed";
        return false;
    }
    EditResult set = setInPlace(temporary, chapters, duration);
    // The library writes an MP4's index first: the room's rewrite moves the media to make room.
    if (set.outcome == EditResult::NoRoom) set = rewriteSameKind(temporary, chapters, duration);
    // Only NoRoom earns the second attempt above; this judges whichever result came last.
    if (set.outcome != EditResult::Edited) {
        reason = "the chapters could not be set on the copy of " + output + ": " + set.detail;
        return false;
    }
    return true;
}

// Writes `output` through the write path: a copy of the input's own bytes
// where it is of the output's group (an MP4 with its index rewritten), else,
// or when that copy is unsure of the file, the library's copy with the
// chapters set on it.
bool writeCopy(const FileFlow& flow, const std::vector<NewChapter>& chapters, std::int64_t duration) {
    const std::string& input = flow.input;
    const std::string& output = flow.output;
    // The producer writes to the temporary path it is given, not to `output`. It captures by
    // reference, so it may only be called while writeCopy is running.
    const Producer produce = [&](const std::string& temporaryPath, std::string& reason) {
        if (file_kinds::sameSetCopyGroup(input, output)) {
            const EditResult copy = sameKindCopy(input, temporaryPath, chapters, duration);
            if (copy.outcome == EditResult::Edited) {
                tell(flow, output, copy.detail);
                return true;
            }
            // A refused copy of the same kind only picks the other way: its reason is told, and
            // the library's copy is then written to the same temporary path.
            tell(flow, output, "copied by the library (" + copy.detail + ")");
        } else {
            tell(flow, output, "copied by the library (another kind of container than the input's)");
        }
        return remuxThenSet(input, output, temporaryPath, chapters, duration, reason);
    };
    return writtenThrough(flow, produce);
}

// True when the library opens `file`.
bool opensAsMedia(const std::string& file) {
    // The open is only a test, which setOne makes when a file's length is not known.
    ChapterContext* handle = OpenMP4File(fileUrl(file).c_str());
    CloseMP4File(handle);
    return handle != nullptr;
}

// True when the list has no more chapters than the room's chapter list
// holds; refuses it otherwise.
bool holdsCount(const std::string& listName, const ChapterList& list, const Room& room) {
    // A limit of 0 means none. With a limit of 100, 100 chapters pass and 101 are refused.
    if (room.mostChapters != 0 && list.chapters.size() > room.mostChapters) {
        fail(listName, std::to_string(list.chapters.size()) + " chapters, more than " + room.listName +
                           " chapter list holds (" + std::to_string(room.mostChapters) + ")");
        return false;
    }
    return true;
}

// True when every chapter fits the file and the output's kind: each start
// within the file; as many chapters as an MP3 or a Vorbis comment holds; but
// for Matroska one start per millisecond; starts a Vorbis comment holds;
// titles the MP4 family holds. Refuses the first that does not, naming its line.
bool listFits(const std::string& file, const std::string& listName, const ChapterList& list, const Room& room,
              const std::optional<std::int64_t>& duration) {
    // The whole list is held against the duration before the kind's own limits are looked at. A
    // start equal to the duration is refused too: in a file of 60 seconds a chapter at 60 seconds
    // would have nothing to play. Without a known duration this test is skipped.
    for (const ListedChapter& chapter : list.chapters) {
        if (duration && chapter.start >= *duration) {
            fail(listName, "line " + std::to_string(chapter.line) + ": the start " + clockText(chapter.start) +
                               " is not within " + file + ", which lasts " + clockText(*duration));
            return false;
        }
    }
    // What the kind cannot hold is refused before anything is written.
    if (!holdsCount(listName, list, room)) return false;
    for (std::size_t i = 0; i < list.chapters.size(); ++i) {
        const ListedChapter& chapter = list.chapters[i];
        // Only neighbours are compared, which is enough while the starts increase. It is the
        // rounded times that must differ: 1.0001 s and 1.0004 s both become 1000 ms and are
        // refused.
        if (room.wholeMilliseconds && i > 0 && inplace::nearestMillisecond(chapter.start) ==
                         inplace::nearestMillisecond(list.chapters[i - 1].start)) {
            fail(listName, "line " + std::to_string(chapter.line) + ": the start " + clockText(chapter.start) +
                               " falls in the millisecond of the one before it, the finest " + room.listName +
                               " chapter holds");
            return false;
        }
        // latestStart is itself refused, so it is the first start too late and not the last that
        // fits; 0 means no limit.
        if (room.latestStart != 0 && chapter.start >= room.latestStart) {
            fail(listName, "line " + std::to_string(chapter.line) + ": the start " + clockText(chapter.start) +
                               " is past the 99 hours a Vorbis comment chapter holds");
            return false;
        }
        // Bytes are counted, not letters: with a limit of 255, a title of 128 letters of two bytes
        // each makes 256 and is refused. A chapter without a title passes.
        if (room.longestTitle != 0 && chapter.title && chapter.title->size() > room.longestTitle) {
            fail(listName, "line " + std::to_string(chapter.line) + ": the title is longer than " + room.listName +
                               " chapter holds (" + std::to_string(room.longestTitle) + " bytes)");
            return false;
        }
    }
    return true;
}

// Sets the chapters on `file` where it lies, else through a copy of the same
// name written through the write path.
bool setWhereItLies(const FileFlow& flow, const std::vector<NewChapter>& chapters, std::int64_t end) {
    std::string way;
    const auto edit = [&] { return setInPlace(flow.input, chapters, end); };
    // A value is the final answer, and false is returned as it is, with no copy tried after it.
    // Only an empty result leads on to the copy, with `way` then told as the reason.
    if (const std::optional<bool> settled = editedWhereItLies(flow, edit, way)) return *settled;
    tell(flow, flow.input, way);
    return writeCopy(flow, chapters, end);
}

// Takes one file from the gates to the final warning; false means it failed and the reason has
// been told. The order matters: the gates, the output's kind, the length and the list's fit are
// all settled before the first write, so a refusal at any of these steps leaves the file as it
// was.
bool setOne(const std::string& file, const std::string& listName, const ChapterList& list, const SetOptions& options) {
    const std::string& output = options.out.empty() ? file : options.out;
    const FileFlow flow{file, output, options.out.empty(), options.force, options.noClobber, options.verbose};
    // strip's gates, before anything opens the file: the length is read next.
    if (const std::optional<bool> settled = settledByTheGates(flow)) return *settled;
    // The limits are those of the output's kind, since that is what gets written; with --out the
    // input may be of another kind.
    const Room* room = roomOf(output);
    if (room == nullptr) {
        fail(output, "this container holds no chapters; --out NAME.m4b or .mkv writes a copy that does");
        return false;
    }
    const std::optional<std::int64_t> duration = chapters_set::lengthOf(file);
    // A file of no known length may be one the library refuses (a script
    // naming other files): it is told as strip and list tell it.
    if (!duration && !opensAsMedia(file)) {
        fail(file, "cannot open: " + openFailure(file));
        return false;
    }
    // What the file or its kind cannot hold is refused before anything is written.
    if (!listFits(file, listName, list, *room, duration)) return false;
    std::vector<NewChapter> chapters;
    // The flag beside the text keeps a chapter without a title apart from one with an empty title,
    // as both arrive with an empty string.
    for (const ListedChapter& chapter : list.chapters) chapters.push_back({chapter.start, chapter.title.value_or(""), chapter.title.has_value()});
    // From here on an unknown length travels as 0, where listFits still saw an empty optional.
    const std::int64_t end = duration.value_or(0);
    const bool written = flow.inPlace ? setWhereItLies(flow, chapters, end) : writeCopy(flow, chapters, end);
    // Players that read the lesser form alone miss what it leaves out: that is said.
    const auto& lesser = room->lesserForm;
    // This is a warning only and does not change the result. For an MP4 with 300 chapters it says
    // that the chpl box holds the first 255 of 300.
    if (written && lesser.holds != 0 && chapters.size() > lesser.holds)
        fail(output, std::string(lesser.name) + " holds the first " + std::to_string(lesser.holds) + " of " +
                         std::to_string(chapters.size()) + " chapters (" + lesser.other + " holds all)");
    return written;
}

// Checks the command line first, then reads the list once and sets it on each file in turn. Usage
// errors are thrown for withUsageErrors to tell, while a list that cannot be read or parsed ends
// the run with exitFailed before any file is touched.
int setCommand(const SetOptions& options, const ClearInPlace& clear) {
    std::vector<std::string> files = options.operands;
    // Tested ahead of --clear, so --clear with --no-clobber ends here as well.
    if (options.noClobber && options.out.empty()) {
        throw UsageError{"--no-clobber keeps an OUT that exists; without --out the file is always changed"};
    }
    if (options.clear) {
        if (!options.out.empty()) throw UsageError{"--clear and --out exclude each other"};
        if (!options.format.empty()) throw UsageError{"--clear takes no list, so no --format"};
        // With --clear every operand is a file; the last one is not taken for a list.
        return clear(files, options.force);
    }
    // The last operand is the list whatever its name, so a single operand leaves no file to set it
    // on.
    if (files.size() < 2) throw UsageError{"set needs FILE... and LIST (or FILE... --clear)"};
    const std::string listName = files.back();
    files.pop_back();
    if (!options.out.empty() && files.size() != 1) throw UsageError{"--out takes one FILE"};
    // Nothing is written while a file is named twice, however spelled.
    if (options.out.empty()) {
        // In place the files are their own outputs, hence the same list twice. With --out there is
        // only one file, so there is nothing to compare.
        const std::vector<std::string> collisions = batchCollisions(files, files, true);
        for (const std::string& line : collisions) reportLine("chapters: " + line);
        if (!collisions.empty()) return exitUsage;
    }
    std::string why;
    // Read before the loop because standard input can be read only once; all files share the one
    // parsed list.
    const std::optional<std::string> text = readWhole(listName, why);
    if (!text) {
        fail(listName == "-" ? "standard input" : listName, "cannot read: " + why);
        return exitFailed;
    }
    std::optional<ListFormat> format;
    // Left empty, `format` has readList recognise the format from the text.
    if (!options.format.empty()) format = listFormatNamed(options.format);
    const ListReading reading = readList(*text, format);
    if (!reading.list) {
        fail(listName == "-" ? "standard input" : listName, reading.refusal + "; nothing is written");
        return exitFailed;
    }
    tell(options, listName, std::string("read as ") + nameOf(reading.list->format) + ": " +
                                std::to_string(reading.list->chapters.size()) + " chapters");
    // Once it is exitFailed it stays so, and a later file that succeeds does not reset it. The
    // files after a failed one are still worked on.
    int status = exitOk;
    for (const std::string& file : files) {
        const CurrentFile current(file);
        try {
            if (!setOne(file, listName == "-" ? "standard input" : listName, *reading.list, options)) status = exitFailed;
        } catch (const std::exception& error) {  // one file's failure, not the batch's
            fail(file, error.what());
            status = exitFailed;
        }
    }
    return status;
}

}  // namespace

std::function<std::optional<int>(bool verbose)> addSetCommand(CLI::App& app, ClearInPlace clear) {
    // The parser writes to these fields after this function has returned. The returned function
    // shares their ownership, so it must be kept at least until the command line is parsed.
    auto options = std::make_shared<SetOptions>();
    CLI::App* command = app.add_subcommand("set", "replace the chapters of files with those of a list");
    std::vector<std::string> names;
    for (const auto& [format, name] : listFormats()) names.push_back(name);
    command->add_option("--format", options->format, "the list's format (else recognised from its content)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember(names));
    // Kept in a variable so that --out can name it in excludes(); `force` is kept for --no-clobber
    // in the same way.
    CLI::Option* clearOption =
        command->add_flag("--clear", options->clear, "remove every chapter (the same as strip --in-place)");
    command->add_option("--out", options->out, "write a copy with the new chapters to OUT instead")
        ->type_name("OUT")
        ->excludes(clearOption);
    CLI::Option* force = command->add_flag(
        "-f,--force", options->force, "replace an existing OUT; in place, split hard links and change read-only files");
    command->add_flag("-n,--no-clobber", options->noClobber, "skip an OUT that exists (--verbose says so)")
        ->excludes(force);
    // One option takes the files and the list together, since the parser cannot tell them apart;
    // setCommand splits them.
    command->add_option("FILE", options->operands, "the files, then the LIST ('-': standard input)")
        ->type_name("")
        ->required();
    command->footer(
        "usage: chapters set [--format FORMAT] [-f] FILE... LIST\n"
        "       chapters set [--format FORMAT] [-f|-n] --out OUT FILE LIST\n"
        "       chapters set [-f] FILE... --clear\n"
        "\n"
        "LIST is a chapter list in any format `chapters list --format` writes but\n"
        "table (ffmetadata, ogm, matroska, cue, podcast, psc, csv, json, txt,\n"
        "audacity), or youtube: a video description's \"0:00 - Title\" lines, a\n"
        "heading such as \"Chapters:\" skipped. Without --format it is recognised\n"
        "from its content. A Matroska XML gives its one edition's chapters, nested\n"
        "ones too; a second edition is refused. Starts must increase, lie within\n"
        "the file, and titles be UTF-8; a list that breaks a rule is refused with\n"
        "the line and the reason, and nothing is written.\n"
        "\n"
        "MP4-family files (" + file_kinds::extensionList("mp4") + ") get both chapter forms\n"
        "players read: a Nero chpl box and a QuickTime chapter track, times to the\n"
        "millisecond. The chpl box holds the first 255 chapters and the chapter\n"
        "track all of them; with more, a warning on standard error says so. They are\n"
        "edited where they lie when the new index fits (moov\n"
        "is the last box, or enough free space follows it); otherwise a copy of the\n"
        "same kind rewrites the index and moves the media bytes as they are, never\n"
        "re-encoded or remuxed. Matroska files (" + file_kinds::extensionList("mkv") + ") get one\n"
        "Chapters element, to the nanosecond, in a Void large enough or appended\n"
        "to the Segment, the SeekHead naming it; otherwise the library's copy gets\n"
        "them. Every edit is checked (the library reads exactly the new chapters,\n"
        "every stream is unchanged) or undone. --out writes a copy; of another kind,\n"
        "the library's copy gets the chapters. Files are written as strip writes\n"
        "them: through a temporary file, synced, renamed into place. Only regular\n"
        "files are taken; a read-only file is changed only with --force, and an\n"
        "existing OUT is replaced only with --force and kept with --no-clobber.\n"
        "\n"
        "MP3 files get ID3v2 CHAP frames (a TIT2 title each, none for an untitled\n"
        "chapter) and one ordered CTOC, in the tag's padding where they fit, else a\n"
        "copy with a new tag (ID3v2.3 where there was none) before the audio,\n"
        "copied as it is. FLAC, Ogg Vorbis and Opus files get CHAPTERnnn and\n"
        "CHAPTERnnnNAME comments, the other comments kept: in the comment block and\n"
        "the padding after it (FLAC, else a copy with new metadata blocks), or in\n"
        "the old comment header's bytes (Ogg, else a copy with new header pages and\n"
        "the later pages renumbered). Times are kept to the millisecond. A chapter\n"
        "without a title and one with an empty title are the same to every kind\n"
        "but Matroska.\n");
    // `command` is a plain pointer to a subcommand that `app` owns, so `app` must outlive the
    // returned function. An empty result tells the caller that another command was given.
    return [options, command, clear = std::move(clear)](bool verbose) -> std::optional<int> {
        if (!command->parsed()) return std::nullopt;
        // --verbose is not one of this command's own options; its value arrives with the call,
        // after parsing, and must be stored before setCommand runs.
        options->verbose = verbose;
        return withUsageErrors("set", [&] { return setCommand(*options, clear); });
    };
}

}  // namespace chapters_tool
