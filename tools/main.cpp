// SPDX-License-Identifier: MIT
// chapters: list, strip, set, split and join by the chapters of media files
// from a shell. This file is the command line only: the tool's options, the
// commands' names, usage errors and exit codes. Each command is a file of
// commands/; they read and copy through the library's public header and
// edit through edit/ (the one edit core) and containers/ (one room per
// container, chosen by the table in containers/kinds.*); io/ touches every
// file, lists/ holds what `list` prints and `set` reads, and cli/ what
// reaches a terminal.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/ffmpeg_log.h"
#include "cli/terminal_text.h"
#include "commands/join.h"
#include "commands/list.h"
#include "commands/operands.h"
#include "commands/progress.h"
#include "commands/set.h"
#include "commands/split.h"
#include "commands/strip.h"
#include "io/signals.h"
#include "io/write_path.h"

namespace chapters_tool {

namespace {

// ---- the command line -------------------------------------------------------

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
