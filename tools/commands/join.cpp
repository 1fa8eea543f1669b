// SPDX-License-Identifier: MIT
#include "commands/join.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "edit/current_file.h"
#include "cli/ffmpeg_log.h"
#include "io/file_io.h"
#include "containers/kinds.h"
#include "io/file_names.h"
#include "media_input.h"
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
#include "io/tree_walk.h"
#include "io/write_path.h"

namespace chapters_tool {

namespace {

// Joins media files into one and gives the result chapters. addJoinCommand binds the command line
// to these options and returns the function that later runs joinCommand. That checks the parts one
// by one against the first, noting what each gives the chapters, before any output is written.
// Then a producer run by writeThrough joins the parts into a temporary file, turns the noted
// titles and the join's measured starts into chapters, and sets them there. The first part stays
// open throughout, while the others are opened again one at a time.
struct JoinOptions {
    std::vector<std::string> files;
    std::string out;
    std::string chapters = "titles";
    bool force = false;
    bool verbose = false;
    bool progress = false;
};

void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }

using chapters_set::NewChapter;
using chapters_set::EditResult;
using MediaPtr = std::unique_ptr<chapters::MediaInput>;

// ---- the parts ---------------------------------------------------------------

// Natural order: runs of digits compare as numbers, so "2 x" comes before "10 x".
bool naturallyBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            std::string x = a.substr(i, endA - i);
            std::string y = b.substr(j, endB - j);
            // Leading zeros go, so "007" and "7" are equal here. For a run of zeros
            // find_first_not_of gives npos, which min cuts to the run's length: "00" becomes empty
            // and sorts before "1".
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text. Nothing is converted to an integer, so a run of digits of any
            // length cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = endA;
            j = endB;
            continue;
        }
        // Compared as unsigned bytes, so that the bytes of non-ASCII characters sort after ASCII
        // whether or not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name is used up, so the one with less left comes first: "disc" before "disc 2". Two
    // names used up together give false both ways, as a sort's comparison must for equals.
    return a.size() - i < b.size() - j;
}

bool isFolder(const std::string& path) {
    struct stat info;
    // stat follows symbolic links, so a link to a folder counts as one. A path that cannot be
    // looked up is no folder and goes on as an ordinary part.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder's own media files in natural order, skipped as -r skips them;
// its sub-folders are not parts.
std::vector<std::string> folderParts(const std::string& folder, bool verbose, bool& failed) {
    const Walk walk = walkOperands({folder}, true, std::nullopt, [](const std::string& path) { return isMedia(path); });
    // The loop goes on after a problem, so that the user sees them all at once; `failed` then
    // makes joinCommand stop.
    for (const auto& [path, why] : walk.problems) {
        fail(path, why);
        failed = true;
    }
    if (verbose) {
        for (const auto& [path, why] : walk.skipped) fail(path, why + "; skipped");
    }
    std::vector<WalkedFile> files;
    for (const WalkedFile& file : walk.files) {
        // A slash in the relative path means the file lies in a sub-folder: "01.mp3" is kept,
        // "cd2/01.mp3" is not.
        if (file.relative.find('/') == std::string::npos) files.push_back(file);
    }
    // Stable, because different names can tie: "1.mp3" and "01.mp3" keep the order in which the
    // walk found them.
    std::stable_sort(files.begin(), files.end(),
                     [](const WalkedFile& a, const WalkedFile& b) { return naturallyBefore(a.relative, b.relative); });
    std::vector<std::string> paths;
    for (const WalkedFile& file : files) paths.push_back(file.path);
    return paths;
}

std::string stemOf(const std::string& path) {
    const std::string base = baseNameOf(path);
    const std::size_t dot = base.find_last_of('.');
    // Only the last extension goes: "a.b.mp3" gives "a.b". A name whose only dot comes first, such
    // as ".mp3", is kept whole.
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// The file name as a chapter title: no extension, and no leading track
// number ("03 - The Storm.mp3" is "The Storm"), unless nothing would be left.
std::string cleanedName(const std::string& path) {
    const std::string stem = stemOf(path);
    std::size_t at = 0;
    while (at < stem.size() && std::isdigit(static_cast<unsigned char>(stem[at]))) ++at;
    // Separators are stripped only after digits, so "- Intro" stays as it is.
    if (at == 0) return stem;
    while (at < stem.size() && std::strchr(" -._)", stem[at]) != nullptr) ++at;
    // For "03 - The Storm" the digits end at 2 and the separators at 5, which leaves "The Storm".
    // For "1984" nothing would be left, so the whole stem is the title.
    return at < stem.size() ? stem.substr(at) : stem;
}

std::string partName(std::size_t k, const std::string& path) {
    // Parts are counted from 0 in the code and from 1 for the user: k = 0 is "part 1".
    return "part " + std::to_string(k + 1) + " (" + baseNameOf(path) + ")";
}

// ---- the output's kind ---------------------------------------------------------

// A muxer's own codecs hold, whatever its list says (FFmpeg's MP3 muxer
// answers only for cover pictures).
bool holds(const AVOutputFormat* format, AVCodecID codec) {
    // The query gives 1 for yes, 0 for no and a negative value when the muxer cannot tell. Only 1
    // counts as yes here, so the muxer's default codecs are compared as well.
    return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) == 1 || codec == format->audio_codec ||
           codec == format->video_codec;
}

// Why a file named `out` cannot hold the streams of `input`, with the kinds
// that can; none when it can.
std::optional<std::string> kindRefusal(const std::string& out, const std::string& input) {
    const AVOutputFormat* format = av_guess_format(nullptr, out.c_str(), nullptr);
    AVFormatContext* opened = nullptr;
    // A failed avformat_open_input frees its context itself, so this return leaves nothing to
    // close.
    if (format == nullptr || avformat_open_input(&opened, fileUrl(input).c_str(), nullptr, nullptr) < 0) {
        return std::nullopt;  // the join itself says what is wrong
    }
    std::optional<std::string> refusal;
    if (avformat_find_stream_info(opened, nullptr) >= 0) {
        for (unsigned i = 0; i < opened->nb_streams && !refusal; ++i) {
            const AVStream* stream = opened->streams[i];
            // A cover picture is flagged as a video stream; it must not decide whether the kind
            // fits.
            if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
            const AVCodecID codec = stream->codecpar->codec_id;
            if (holds(format, codec)) continue;
            std::string instead;
            // The same test is put to the muxer of each common extension, so the kinds suggested
            // are ones that would pass it for this codec. The list may come out empty, and the
            // message then ends without a suggestion.
            for (const char* other : {".mp3", ".m4a", ".mp4", ".mka", ".flac", ".opus", ".ogg", ".mkv"}) {
                const AVOutputFormat* candidate = av_guess_format(nullptr, other, nullptr);
                if (candidate != nullptr && holds(candidate, codec)) {
                    instead += std::string(instead.empty() ? "" : ", ") + other;
                }
            }
            refusal = "a ." + file_kinds::extensionOf(out) + " file cannot hold " + avcodec_get_name(codec) +
                      (instead.empty() ? std::string() : "; join into " + instead);
        }
    }
    // Reached by each path on which the input was opened, with or without a refusal; the loop must
    // therefore not return early.
    avformat_close_input(&opened);
    return refusal;
}

// ---- the chapters -------------------------------------------------------------

std::int64_t nanoseconds(std::int64_t microseconds) { return microseconds * 1000; }

// What a part gives the chapters, read while it is checked: the parts are
// not all held open at once.
struct PartChapters {
    std::string title;                 // the chapter of the part as a whole
    std::vector<NewChapter> own;       // its own, for keep: starts in microseconds of the part
};

PartChapters partChapters(const JoinOptions& options, const std::string& path, const chapters::MediaInput& part) {
    PartChapters found;
    // Only "titles" looks at the tag. "names" and "keep" use the cleaned file name, and so does
    // "titles" when the tag is missing or empty.
    const char* tag = options.chapters == "titles" ? part.fileTag("title") : nullptr;
    found.title = tag != nullptr && *tag != '\0' ? std::string(tag) : cleanedName(path);
    // `own` stays empty unless chapters are kept, and chaptersOf then makes one chapter for the
    // part. A part with more than 32767 chapters is treated the same way, because chapters are
    // addressed by a 16-bit signed index.
    if (options.chapters != "keep" || part.chapterCount() > INT16_MAX) return found;
    for (std::uint16_t c = 0; c < part.chapterCount(); ++c) {
        const auto at = static_cast<std::int16_t>(c);
        const char* title = part.chapterTitle(at);
        // Seconds to microseconds, rounded to the nearest: 1.2345678 s is 1234567.8, plus 0.5 is
        // 1234568.3, cut to 1234568.
        const auto start = static_cast<std::int64_t>(part.chapterStart(at) * 1e6 + 0.5);
        // The last field tells a chapter without a title from one whose title is empty.
        found.own.push_back({start, title != nullptr ? title : "", title != nullptr});
    }
    return found;
}

std::vector<NewChapter> chaptersOf(const std::vector<PartChapters>& parts, const chapters::JoinOutcome& joined) {
    std::vector<NewChapter> chapters;
    // `parts` and the join's starts and offsets share the index k, so `parts` must keep the order
    // in which the files were joined.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (parts[k].own.empty()) {
            chapters.push_back({nanoseconds(joined.starts[k]), parts[k].title, true});
            continue;
        }
        for (std::size_t c = 0; c < parts[k].own.size(); ++c) {
            // Later chapters move by the part's offset but never before its start. With a start of
            // 60000000 and an offset of 59990000, a chapter at 5000 would land on 59995000 and is
            // raised to 60000000; one at 30000000 lands on 89990000.
            const NewChapter& own = parts[k].own[c];
            // The part's first chapter marks the part, where its sound begins.
            const std::int64_t at = c == 0 ? joined.starts[k] : std::max(joined.starts[k], joined.offsets[k] + own.start);
            chapters.push_back({nanoseconds(at), own.title, own.titled});
        }
    }
    return chapters;
}

// The chapters set on the joined file at `path` by `set`'s writer of its
// kind: where it lies when there is room, else through its kind's copy.
EditResult setChapters(const std::string& path, const std::vector<NewChapter>& chapters) {
    // Measured on the joined file itself; a duration that cannot be read is passed on as 0.
    const std::int64_t duration = chapters_set::mediaDuration(path).value_or(0);
    EditResult set = chapters_set::setInPlace(path, chapters, duration);
    // Only NoRoom leads to the copy. Other outcomes go back unchanged, and the producer takes
    // anything but Edited as a failure.
    if (set.outcome == EditResult::NoRoom) set = chapters_set::rewriteSameKind(path, chapters, duration);
    return set;
}

// ---- the join -----------------------------------------------------------------

int joinCommand(const JoinOptions& options) {
    // Checked first, so that a mistyped value is a usage error before any file is looked at.
    if (options.chapters != "titles" && options.chapters != "names" && options.chapters != "keep") {
        throw UsageError{"--chapters takes titles, names or keep, not " + options.chapters};
    }
    if (file_kinds::roomOf(options.out) == nullptr) {
        fail(options.out, "join writes chapters into MP4, M4B, Matroska, MP3, FLAC, Ogg and Opus files; "
                          "not into a ." + file_kinds::extensionOf(options.out) + " file");
        return exitFailed;
    }
    bool failed = false;
    std::vector<std::string> paths;
    std::string folderTitle;
    // A folder is expanded only when it is the sole operand; among several operands it is treated
    // like any other part.
    if (options.files.size() == 1 && isFolder(options.files[0])) {
        paths = folderParts(options.files[0], options.verbose, failed);
        // Trailing slashes go before the name is taken, so "Books/Emma//" gives "Emma"; a lone "/"
        // is left alone.
        std::string folder = options.files[0];
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        folderTitle = baseNameOf(folder);
        if (paths.empty()) {
            fail(options.files[0], "no media files to join");
            return exitFailed;
        }
    } else {
        paths = options.files;
    }
    // A folder that could not be read in full is not joined, since a part might be missing from
    // the result unnoticed.
    if (failed) return exitFailed;
    const std::optional<FileIdentity> outIdentity = identityOf(options.out);
    // Each part is opened, checked against the first and closed: the join
    // opens them again one at a time, so that memory does not grow with them.
    MediaPtr first;
    std::vector<PartChapters> found;
    const std::string outUrl = fileUrl(options.out);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::string& path = paths[k];
        // The first test matters: without it, two files that both have no identity would compare
        // as equal. The check holds with --force too, as the join would otherwise replace one of
        // its own sources.
        if (outIdentity && identityOf(path) == outIdentity) {
            fail(options.out, "is also " + partName(k, path) + "; not overwritten");
            return exitFailed;
        }
        if (const std::optional<std::string> refusal = inputRefusal(path, false, false)) {
            fail(path, *refusal);
            return exitFailed;
        }
        auto media = std::make_unique<chapters::MediaInput>();
        if (!media->open(fileUrl(path).c_str())) {
            fail(path, "cannot open: " + openFailure(path));
            return exitFailed;
        }
        // Read now, while the part is open; the strings are copies and outlive it. One entry is
        // added per path, so `found` has the same order as `paths`.
        found.push_back(partChapters(options, path, *media));
        if (k == 0) {
            // Kept open as the measure for the later parts, then as the source of the tags and as
            // part 0 of the join.
            first = std::move(media);
            continue;
        }
        const std::string difference = chapters::MediaInput::joinDifference(*first, *media, outUrl.c_str());
        if (!difference.empty()) {
            // The line starts with the part's name instead of a file's, so it is built here and
            // made safe for the terminal by hand.
            reportLine("chapters: " + terminalSafe(partName(k, path) + ": " + difference));
            return exitFailed;
        }
    }
    // The first part can speak for the rest, because the loop has just found no difference between
    // them. paths[0] exists: FILE is required, and an empty folder has already been refused.
    if (const std::optional<std::string> refusal = kindRefusal(options.out, paths[0])) {
        fail(options.out, *refusal);
        return exitFailed;
    }

    // The first part's tags, less those of one track; the title the book's.
    chapters::PieceTags tags;
    const char* album = first->fileTag("album");
    // folderTitle is set only when the parts came from a folder.
    tags.emplace_back("title", album != nullptr && *album != '\0' ? album : folderTitle);
    for (const char* perTrack : {"track", "TRACKTOTAL", "TOTALTRACKS", "tracktotal"}) tags.emplace_back(perTrack, "");

    // The request carries only the first part's identity; the loop above has compared OUT with
    // each part.
    WriteRequest request{options.out, false, options.force, identityOf(paths[0])};
    std::string refusal;
    const std::optional<OutputTarget> target = checkOutput(request, refusal);
    if (!target) {
        fail(options.out, refusal);
        return exitFailed;
    }
    const bool progressWanted = options.progress || errorsToTerminal();
    Progress progress("joined", paths.size(), progressWanted);
    MediaPtr current;
    // Lends the join a pointer it does not own. A pointer to a later part is valid only until the
    // next call, which closes that part, so no more than two parts are open at a time.
    const auto part = [&](std::size_t k) -> chapters::MediaInput* {
        if (k == 0) return first.get();
        current.reset();
        current = std::make_unique<chapters::MediaInput>();
        return current->open(fileUrl(paths[k]).c_str()) ? current.get() : nullptr;
    };
    // Lives outside the producer, because the failure branch below still needs to know how the
    // join ended.
    chapters::JoinOutcome joined;
    const Producer produce = [&](const std::string& temporaryPath, std::string& why) {
        // Forgets what FFmpeg said while the parts were checked, so that a failure below is not
        // explained by an older error.
        clearLastFFmpegError();
        joined = chapters::MediaInput::writeJoined(paths.size(), part, fileUrl(temporaryPath).c_str(), tags,
                                                   [&](std::size_t) { progress.fileDone(false); });
        // Closes the last part before the chapters are set; the first stays open until the command
        // returns.
        current.reset();
        if (joined.kind == chapters::JoinOutcome::mismatch) {
            why = partName(joined.part, paths[joined.part]) + ": " + joined.difference;
            return false;
        }
        if (joined.kind != chapters::JoinOutcome::written) {
            const std::string reason = lastFFmpegError();
            why = "the join failed at " + partName(joined.part, paths[joined.part]) +
                  (reason.empty() ? std::string() : ": " + reason);
            return false;
        }
        // The starts are known only after the join. The chapters go into the temporary file,
        // inside the producer, so a failure here fails the whole write and OUT is not left without
        // its chapters.
        const std::vector<NewChapter> chapters = chaptersOf(found, joined);
        const EditResult set = setChapters(temporaryPath, chapters);
        if (set.outcome != EditResult::Edited) {
            why = "the chapters could not be set: " + set.detail;
            return false;
        }
        return true;
    };
    if (const Failure failure = writeThrough(*target, request, produce)) {
        // A mismatch text already begins with the part at fault, so it is not reported under OUT's
        // name as other failures are.
        if (joined.kind == chapters::JoinOutcome::mismatch) {
            reportLine("chapters: " + terminalSafe(*failure));
        } else {
            fail(options.out, *failure);
        }
        return exitFailed;
    }
    return exitOk;
}

std::string joinFooter() {
    // Users see these rules in the help, so a change to naturallyBefore, cleanedName, partChapters
    // or the tags set in joinCommand needs a change here as well.
    return "The FILEs, in the order given, or a DIR's media files in natural order\n"
           "(2 before 10; hidden files skipped), become OUT, of the kind its name says,\n"
           "nothing re-encoded: each part's packets in turn, timed on from the end of\n"
           "the ones before. Every part must have the first one's streams with the same\n"
           "codec and setup (sample rate, channel layout, bits, the codec's configuration;\n"
           "for video the size and profile); the first difference is refused. OUT takes\n"
           "the first part's tags and cover, less its track number and title; its title\n"
           "is the first part's album, else DIR's name. One chapter per part, at the\n"
           "running duration, titled by the part's title tag, else its file name without\n"
           "the extension and a leading track number ('03 - The Storm.mp3' is 'The\n"
           "Storm'); --chapters names always takes the file name, keep each part's own\n"
           "chapters. OUT is written to a temporary file, synced and renamed.";
}

}  // namespace

std::function<std::optional<int>(bool verbose, bool progress)> addJoinCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and fills them when the command line is parsed, after
    // this function has returned. The returned function shares their ownership, so the caller must
    // hold on to it until parsing is done.
    auto options = std::make_shared<JoinOptions>();
    CLI::App* command = app.add_subcommand("join", "join files into one, with a chapter for each");
    command->add_option("--out", options->out, "the joined file")->type_name("OUT")->required();
    command->add_option("--chapters", options->chapters, "titles (default), names or keep")
        ->type_name("FROM");
    command->add_flag("-f,--force", options->force, "replace OUT if it exists");
    command->add_option("FILE", options->files, "the parts in order, or one folder of them")
        ->type_name("")
        ->required();
    command->footer(joinFooter());
    return [command, options](bool verbose, bool progress) -> std::optional<int> {
        // No value means that another command was chosen, which differs from an exit code of 0.
        if (!command->parsed()) return std::nullopt;
        options->verbose = verbose;
        options->progress = progress;
        // joinCommand may throw UsageError, so it runs inside withUsageErrors.
        return withUsageErrors("join", [&] { return joinCommand(*options); });
    };
}

}  // namespace chapters_tool
