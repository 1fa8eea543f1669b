// SPDX-License-Identifier: MIT
#include "commands/split.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "edit/current_file.h"
#include "cli/ffmpeg_log.h"
#include "containers/kinds.h"
#include "io/file_names.h"
#include "media_input.h"
#include "commands/media_probe.h"
#include "commands/operands.h"
#include "commands/progress.h"
#include "cli/terminal_text.h"
#include "io/tree_walk.h"
#include "io/write_path.h"

namespace chapters_tool {

namespace {

struct SplitOptions {
    std::vector<std::string> files;
    std::string outDir;
    std::string name = "{n} {title}.{ext}";
    bool force = false;
    bool noClobber = false;  // a piece that exists is skipped
    bool recursive = false;
    bool verbose = false;
    bool progress = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }

// One piece of a split: where it goes and what it is called inside.
struct Piece {
    std::string path;
    std::string title;
};

// A file to split, with its pieces named before anything is written.
struct Split {
    std::string input;
    std::vector<Piece> pieces;
    chapters::PieceTags tags;  // set on every piece, before its own
    const file_kinds::Room* room = nullptr;  // the output's container; nullptr: not one the tool edits
};

// ---- names -----------------------------------------------------------------

// A title as a file name part that every system and a FAT card take: the
// characters those refuse, and control characters, become '_', and so do
// trailing dots and spaces, which Windows drops.
std::string nameSafe(const std::string& title) {
    std::string name;
    for (const char c : title) {
        const auto byte = static_cast<unsigned char>(c);
        const bool refused = std::strchr("/\\:*?\"<>|", c) != nullptr || byte < 0x20 || byte == 0x7F;
        name += refused ? '_' : c;
    }
    for (std::size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) {
        name[i - 1] = '_';
    }
    // Most file systems take 255 bytes in one name; a title keeps 200 of
    // them, cut between two UTF-8 characters.
    if (name.size() > 200) {
        std::size_t cut = 200;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

std::string padded(std::size_t number, std::size_t width) {
    std::string text = std::to_string(number);
    return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

// The stem of a file name: its last part without the extension.
std::string stemOf(const std::string& path) {
    const std::string base = baseNameOf(path);
    const std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

std::string extensionAsSpelled(const std::string& path) {
    const std::string base = baseNameOf(path);
    const std::size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? "" : base.substr(dot + 1);
}

// What is wrong with a --name template; none when it is good.
std::optional<std::string> templateProblem(const std::string& name) {
    if (name.empty()) return std::string("--name is empty");
    if (name[0] == '/') return std::string("--name is relative to the folder of the pieces; it starts with /");
    for (std::size_t at = 0; (at = name.find('{', at)) != std::string::npos; ++at) {
        const std::size_t end = name.find('}', at);
        const std::string field = end == std::string::npos ? name.substr(at) : name.substr(at, end - at + 1);
        if (field != "{n}" && field != "{N}" && field != "{title}" && field != "{stem}" && field != "{ext}") {
            return "--name: unknown field " + field + " (the fields are {n}, {N}, {title}, {stem} and {ext})";
        }
    }
    std::size_t begin = 0;
    for (;;) {
        const std::size_t slash = name.find('/', begin);
        const std::string part = name.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        if (part == "..") return std::string("--name may not climb out of the folder of the pieces (..)");
        if (slash == std::string::npos) break;
        begin = slash + 1;
    }
    return std::nullopt;
}

std::string filled(const std::string& name, const std::map<std::string, std::string>& fields) {
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        bool matched = false;
        for (const auto& [field, value] : fields) {
            if (name.compare(at, field.size(), field) == 0) {
                out += value;
                at += field.size();
                matched = true;
                break;
            }
        }
        if (!matched) out += name[at++];
    }
    return out;
}

// ---- tags ------------------------------------------------------------------

// The tags every piece of `input` gets over the source's: the album from the
// source's title where it has no album.
chapters::PieceTags sharedTags(const chapters::MediaInput& media) {
    chapters::PieceTags tags;
    const char* album = media.fileTag("album");
    const char* title = media.fileTag("title");
    if ((album == nullptr || *album == '\0') && title != nullptr && *title != '\0') {
        tags.emplace_back("album", title);
    }
    return tags;
}

// The title and the track number k of n, in the form of the kind of file:
// MP4's trkn and ID3's TRCK take "k/n" (FFmpeg's "track"), Vorbis comments
// TRACKNUMBER and TRACKTOTAL, Matroska PART_NUMBER and TOTAL_PARTS.
chapters::PieceTags pieceTags(const Split& split, std::size_t k) {
    chapters::PieceTags tags = split.tags;
    const std::string number = std::to_string(k + 1);
    const std::string total = std::to_string(split.pieces.size());
    tags.emplace_back("title", split.pieces[k].title);
    const auto track = split.room != nullptr ? split.room->trackTags(number, total)
                                             : chapters::PieceTags{{"track", number + "/" + total}};
    tags.insert(tags.end(), track.begin(), track.end());
    return tags;
}

// ---- planning --------------------------------------------------------------

using MediaPtr = std::unique_ptr<chapters::MediaInput>;

MediaPtr openMedia(const std::string& path) {
    auto media = std::make_unique<chapters::MediaInput>();
    if (!media->open(fileUrl(path).c_str())) return nullptr;
    return media;
}

// The pieces of `input` and their names; none when it cannot be split
// (`failed`, the failure told) or is passed over. A file without chapters
// that a walk found, and not an operand, is passed over: pieces a split
// wrote beside their input are such files.
std::optional<Split> planOf(const WalkedFile& file, bool operand, const SplitOptions& options,
                            bool& failed) {
    const std::string& input = file.path;
    failed = true;
    if (const std::optional<std::string> refusal = inputRefusal(input, false, false)) {
        fail(input, *refusal);
        return std::nullopt;
    }
    MediaPtr media = openMedia(input);
    if (!media) {
        fail(input, "cannot open: " + openFailure(input));
        return std::nullopt;
    }
    const std::size_t count = media->chapterCount();
    if (count == 0) {
        failed = operand;
        if (operand) {
            fail(input, "no chapters; nothing to split");
        } else if (options.verbose) {
            fail(input, "no chapters; skipped");
        }
        return std::nullopt;
    }
    if (count > INT16_MAX) {
        fail(input, "more than 32767 chapters; the library numbers no more");
        return std::nullopt;
    }
    // Each piece runs to the next chapter's start, so the chapters must
    // follow each other in time (a file may store them otherwise).
    for (std::size_t k = 1; k < count; ++k) {
        const auto at = static_cast<std::int16_t>(k);
        if (media->chapterStart(at) < media->chapterStart(static_cast<std::int16_t>(k - 1))) {
            fail(input, "chapter " + std::to_string(k) + " starts before chapter " + std::to_string(k - 1) +
                            "; the chapters are not in time order (chapters list shows them)");
            return std::nullopt;
        }
    }
    failed = false;
    Split split;
    split.input = input;
    split.room = file_kinds::roomOf(input);
    split.tags = sharedTags(*media);
    // Beside the input, or with -r below --out-dir at the input's own place.
    std::string folder = options.outDir.empty() ? folderOf(input) : options.outDir;
    if (!options.outDir.empty() && options.recursive && file.relative.find('/') != std::string::npos) {
        folder += "/" + folderOf(file.relative);
    }
    // An input named without a folder gives a folder named without one.
    folder = (options.outDir.empty() && input.find('/') == std::string::npos ? "" : folder + "/") + stemOf(input);
    const std::size_t width = std::max<std::size_t>(2, std::to_string(count).size());
    for (std::size_t k = 0; k < count; ++k) {
        const char* title = media->chapterTitle(static_cast<std::int16_t>(k));
        std::string shown = title != nullptr ? title : "";
        if (shown.empty()) shown = "Chapter " + padded(k + 1, width);
        const std::map<std::string, std::string> fields{{"{n}", padded(k + 1, width)},
                                                        {"{N}", std::to_string(count)},
                                                        {"{title}", nameSafe(shown)},
                                                        {"{stem}", stemOf(input)},
                                                        {"{ext}", extensionAsSpelled(input)}};
        split.pieces.push_back({folder + "/" + filled(options.name, fields), shown});
    }
    return split;
}

// A name as a case-folding file system (FAT, NTFS, APFS) compares it.
std::string folded(const std::string& path) {
    std::string out = path;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Pieces of the batch that would share a name, or overwrite an input: one
// line each. Nothing is written while there is one.
std::vector<std::string> collisions(const std::vector<Split>& splits) {
    std::vector<std::string> lines;
    std::map<std::string, std::string> owner;  // folded name -> who names it
    std::vector<std::optional<FileIdentity>> inputs;
    for (const Split& split : splits) inputs.push_back(identityOf(split.input));
    for (const Split& split : splits) {
        for (std::size_t k = 0; k < split.pieces.size(); ++k) {
            const std::string& path = split.pieces[k].path;
            const std::string who = "chapter " + std::to_string(k) + " of " + terminalSafe(split.input);
            const std::optional<FileIdentity> identity = identityOf(path);
            if (identity && std::find(inputs.begin(), inputs.end(), identity) != inputs.end()) {
                lines.push_back(terminalSafe(path) + ": the piece of " + who + " would overwrite an input");
                continue;
            }
            const auto [at, first] = owner.emplace(folded(path), who);
            if (!first) {
                lines.push_back(terminalSafe(path) + ": would be written for both " + at->second + " and " + who);
            }
        }
    }
    return lines;
}


// ---- writing ---------------------------------------------------------------

std::mutex printed;

// Each piece is named on standard output once it is in place, so that a run
// stopped by a failure or a signal has said which pieces it left.
void announce(const std::string& path) {
    std::lock_guard<std::mutex> hold(printed);
    const std::string line = terminalSafe(path) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string refusalText(const chapters::PieceOutcome& outcome) {
    const std::string chapter = std::to_string(outcome.chapter);
    if (outcome.kind == chapters::PieceOutcome::noKeyframe) return "no keyframe in chapter " + chapter;
    return "chapter " + chapter + " holds no packet";
}

// Writes every piece of `split`, in one pass over its input. Reports any
// failure itself.
bool splitOne(const Split& split, const SplitOptions& options) {
    const std::string& input = split.input;
    // Which pieces are written, which kept (-n), which refused for existing.
    std::vector<bool> kept(split.pieces.size(), false);
    bool refused = false;
    for (std::size_t k = 0; k < split.pieces.size(); ++k) {
        if (options.force || !outputKept(split.pieces[k].path)) continue;
        if (options.noClobber) {
            kept[k] = true;
            if (options.verbose) fail(split.pieces[k].path, "exists; skipped (--no-clobber)");
        } else {
            fail(split.pieces[k].path, "exists; not overwritten (use --force)");
            refused = true;
        }
    }
    if (refused) return false;
    if (std::all_of(kept.begin(), kept.end(), [](bool k) { return k; })) return true;
    std::string reason;
    if (!makeFolders(folderOf(split.pieces.front().path), reason)) {
        fail(folderOf(split.pieces.front().path), "cannot write: " + reason);
        return false;
    }
    MediaPtr media = openMedia(input);
    if (!media) {
        fail(input, "cannot open: " + openFailure(input));
        return false;
    }
    for (std::size_t k = 0; k < split.pieces.size(); ++k) {
        const std::string& output = split.pieces[k].path;
        const auto chapter = static_cast<std::uint16_t>(k);
        chapters::PieceOutcome outcome;
        if (kept[k]) {
            outcome = media->writePiece(nullptr, chapter, {});
            if (outcome.kind == chapters::PieceOutcome::written) continue;
            fail(input, outcome.kind == chapters::PieceOutcome::failed ? "cannot read: " + lastFFmpegError()
                                                                        : refusalText(outcome));
            return false;
        }
        if (folderOf(output) != folderOf(split.pieces.front().path) &&
            !makeFolders(folderOf(output), reason)) {
            fail(folderOf(output), "cannot write: " + reason);
            return false;
        }
        WriteRequest request{output, false, options.force, identityOf(input)};
        std::string refusal;
        const std::optional<OutputTarget> target = checkOutput(request, refusal);
        if (!target) {
            fail(output, refusal);
            return false;
        }
        const chapters::PieceTags tags = pieceTags(split, k);
        const Producer produce = [&](const std::string& temporaryPath, std::string& why) {
            clearLastFFmpegError();
            outcome = media->writePiece(fileUrl(temporaryPath).c_str(), chapter, tags);
            if (outcome.kind == chapters::PieceOutcome::written) return true;
            if (outcome.kind == chapters::PieceOutcome::failed) why = lastFFmpegError();
            return false;
        };
        if (const Failure failure = writeThrough(*target, request, produce)) {
            if (outcome.kind == chapters::PieceOutcome::noPacket ||
                outcome.kind == chapters::PieceOutcome::noKeyframe) {
                fail(input, refusalText(outcome));
            } else {
                fail(output, *failure);
            }
            return false;
        }
        announce(output);
    }
    return true;
}

int splitCommand(const SplitOptions& options) {
    if (options.noClobber && options.force) throw UsageError{"--no-clobber and --force exclude each other"};
    if (const std::optional<std::string> problem = templateProblem(options.name)) throw UsageError{*problem};
    bool anyFailed = false;
    std::optional<FileIdentity> outputFolder;
    if (!options.outDir.empty()) outputFolder = identityOf(options.outDir);
    const Walk walk = walkOperands(options.files, options.recursive, outputFolder,
                                   [](const std::string& path) { return isMedia(path); });
    for (const auto& [path, why] : walk.problems) {
        fail(path, why);
        anyFailed = true;
    }
    if (options.verbose) {
        for (const auto& [path, why] : walk.skipped) fail(path, why + "; skipped");
    }
    std::vector<Split> splits;
    for (const WalkedFile& file : walk.files) {
        const CurrentFile current(file.path);
        const bool operand = std::find(options.files.begin(), options.files.end(), file.path) != options.files.end();
        bool failed = false;
        if (std::optional<Split> split = planOf(file, operand, options, failed)) {
            splits.push_back(std::move(*split));
        }
        anyFailed = anyFailed || failed;
    }
    const std::vector<std::string> lines = collisions(splits);
    for (const std::string& line : lines) reportLine("chapters: " + line);
    if (!lines.empty()) return exitFailed;
    const bool progressWanted = options.progress || errorsToTerminal();
    const bool succeeded = runBatch("split", splits.size(), options.jobs, progressWanted,
                                    [&](std::size_t i) -> const std::string& { return splits[i].input; },
                                    [&](std::size_t i) { return splitOne(splits[i], options); });
    return succeeded && !anyFailed ? exitOk : exitFailed;
}

std::string splitFooter() {
    return "Each FILE with chapters becomes one file per chapter, of its own kind, in\n"
           "one pass and nothing re-encoded: the chapter's packets (from its start to\n"
           "the next chapter's; where there is video, from the first keyframe at or\n"
           "after its start), timed from 0, with the file's streams, cover and tags,\n"
           "the chapter's title and the track number k of N. The pieces go into a\n"
           "folder named after the file, beside it or under --out-dir, as\n"
           "'NN TITLE.EXT'. --name takes another name inside that folder, with the\n"
           "fields {n} (NN), {N}, {title}, {stem} and {ext}. In names, / \\ : * ? \" < > |\n"
           "and control characters become _, and so do trailing dots and spaces; an\n"
           "untitled chapter is 'Chapter NN'. Pieces that would share a name stop the\n"
           "run before anything is written. Each piece is written to a temporary file,\n"
           "synced and renamed, and named on standard output once it is in place.";
}

}  // namespace

std::function<std::optional<int>(bool verbose, bool progress)> addSplitCommand(CLI::App& app) {
    auto options = std::make_shared<SplitOptions>();
    CLI::App* command = app.add_subcommand("split", "write one file per chapter of each file");
    command->add_option("--out-dir", options->outDir, "put each file's folder of pieces in DIR")
        ->type_name("DIR");
    command->add_option("--name", options->name, "the pieces' names (default: '{n} {title}.{ext}')")
        ->type_name("TEMPLATE");
    CLI::Option* force = command->add_flag("-f,--force", options->force, "replace pieces that exist");
    command->add_flag("-n,--no-clobber", options->noClobber, "skip pieces that exist (--verbose says so)")
        ->excludes(force);
    command->add_flag("-r,--recursive", options->recursive,
                      "walk each folder FILE names, in name order, for media files;\n"
                      "with --out-dir, each folder of pieces keeps its path below DIR");
    command->add_option("-j,--jobs", options->jobs, "files split at once (default: the number of processors)")
        ->type_name("N")
        ->check(CLI::Range(1, 1024));
    command->add_option("FILE", options->files, "media files with chapters")->type_name("")->required();
    command->footer(splitFooter());
    return [command, options](bool verbose, bool progress) -> std::optional<int> {
        if (!command->parsed()) return std::nullopt;
        options->verbose = verbose;
        options->progress = progress;
        return withUsageErrors("split", [&] { return splitCommand(*options); });
    };
}

}  // namespace chapters_tool
