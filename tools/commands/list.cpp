// SPDX-License-Identifier: MIT
#include "commands/list.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "commands/media_probe.h"
#include "commands/progress.h"
#include "edit/current_file.h"
#include "lists/formats.h"

namespace chapters_tool {
namespace {

// Prints the chapters of media files to standard output in one chosen format. The operands become
// a list of files through filesOf, each file is opened and its chapters read into a ListedFile,
// and the format is asked whether it can hold that entry before the entry is kept. Rendering waits
// until the last file is done, so that one document can cover several files, while messages about
// single files go out as the loop runs. addListCommand ties the options to the command line, and
// listCommand relies on the check of format names made there.
void fail(const std::string& file, const std::string& what) { reportFailure(file, what); }


std::vector<Chapter> chaptersOf(ChapterContext* handle) {
    std::vector<Chapter> chapters;
    // Indexes are signed 16-bit: chapters past 32767 cannot be named.
    const int count = std::min<int>(ReadChaptersCount(handle), INT16_MAX + 1);
    // With the cap at 32768 the last i is 32767, the largest int16_t, so the cast keeps every
    // index as it is. A count of zero gives an empty list.
    for (int i = 0; i < count; ++i) {
        const auto index = static_cast<int16_t>(i);
        const char* title = ReadChaptersName(handle, index);
        // A null title stays an empty optional, apart from a title that is an empty string. The
        // std::string copy lets the chapters outlive the handle.
        chapters.push_back({i, ReadChaptersTime(handle, index),
                            title ? std::optional<std::string>(title) : std::nullopt});
    }
    return chapters;
}

}  // namespace

int listCommand(const ListOptions& options, const Telling& telling) {
    // The result is dereferenced unchecked: --format lets through only names that formats() lists.
    // The default "table" does not pass that check, so it has to stay a name formatNamed knows.
    const ListFormat format = options.json ? ListFormat::json : *formatNamed(options.format);
    const FormatInfo& info = infoOf(format);
    if (!info.severalFiles && options.files.size() > 1) {
        throw UsageError{std::string("--format ") + info.name + " takes one FILE: the format cannot name several"};
    }
    bool anyFailed = false;
    const std::vector<WalkedFile> files = filesOf(options.files, options.recursive, std::nullopt, telling, anyFailed);
    // The first test counts operands, this one the files they led to: a single folder walked with
    // -r may hold three. Only one operand can be left here, so front() is the one to name.
    if (!info.severalFiles && files.size() > 1) {
        throw UsageError{std::string("--format ") + info.name + " takes one file, and " + options.files.front() +
                         " holds " + std::to_string(files.size())};
    }
    std::vector<ListedFile> listed;
    {
        // The inner block ends the progress line before the list is written to standard output.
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
                // An entry the format cannot hold is left out and fails the run. One that is
                // merely changed in writing is told and still listed, and does not affect the exit
                // status.
                if (auto problem = unwritable(format, entry)) {
                    fail(file.path, *problem);
                    failed = true;
                } else {
                    if (auto change = changedInWriting(format, entry)) fail(file.path, *change);
                    listed.push_back(std::move(entry));
                }
            }
            // filesOf may have set anyFailed already, so a later success must not clear it.
            anyFailed = anyFailed || failed;
            progress.fileDone(failed);
        }
    }
    // The files that could be read are printed even when others failed, beside exit status 1.
    const std::string out = render(format, listed);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return anyFailed ? exitFailed : exitOk;
}

namespace {

std::string formatsHelp() {
    std::string text = "Formats (--format FORMAT):\n";
    for (const FormatInfo& info : formats()) {
        // The buffer holds 159 characters and a closing zero. Two spaces, a name padded to 11, a
        // space, "; one FILE" and the line end take 25, which leaves 134 for a description before
        // snprintf cuts the line end off.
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

}  // namespace

// The parser keeps references to the fields of `list`, so `list` must live until the command line
// is parsed. The returned subcommand belongs to `app`.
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

}  // namespace chapters_tool
