// chapters: list and strip the chapters of media files from a shell.
// A host of libchapters like any other: it knows the library only through
// its public header.
#include <atomic>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chapters.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int exitOk = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

const char* const mainHelp =
    "usage: chapters COMMAND [OPTIONS] FILE...\n"
    "\n"
    "List or remove the chapters of media files (MP4, M4B, MKV, TS and any\n"
    "other container FFmpeg reads).\n"
    "\n"
    "commands:\n"
    "  list    show the chapters of each file\n"
    "  strip   write copies of files without their chapters\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help (chapters COMMAND --help for a command's)\n"
    "  --version      show the version\n"
    "  --verbose      also show FFmpeg's own messages\n"
    "\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 on a usage error.\n";

const char* const listHelp =
    "usage: chapters list [--json] FILE...\n"
    "\n"
    "Show each file's chapters: index, start in seconds and as H:MM:SS.mmm,\n"
    "and title. A chapter without a title shows (no title); an empty title\n"
    "shows \"\".\n"
    "\n"
    "options:\n"
    "  --json       print one JSON document: an array of\n"
    "               {\"file\", \"chapters\": [{\"index\", \"start\", \"title\"}]},\n"
    "               title null when the chapter has none\n"
    "  -h, --help   show this help\n";

const char* const stripHelp =
    "usage: chapters strip INPUT OUTPUT\n"
    "       chapters strip --in-place [-j N] FILE...\n"
    "       chapters strip --out-dir DIR [-j N] FILE...\n"
    "\n"
    "Write a copy without chapters: the same streams, programs and metadata,\n"
    "nothing re-encoded. The output's container follows its file name\n"
    "(INPUT.mp4 to OUTPUT.mkv converts the container too).\n"
    "\n"
    "options:\n"
    "  --in-place     replace each FILE by its copy; the copy is written beside\n"
    "                 it first and renamed over it only when it succeeded\n"
    "  --out-dir DIR  write each copy into DIR under the input's file name\n"
    "  -j N           files stripped at once (default: the number of processors)\n"
    "  -h, --help     show this help\n";

struct HandleCloser {
    void operator()(ChapterContext* handle) const { CloseMP4File(handle); }
};
using Handle = std::unique_ptr<ChapterContext, HandleCloser>;

// ---- Text -------------------------------------------------------------------

// H:MM:SS.mmm, rounded to the millisecond; "-" where no clock can show it.
std::string clockOf(double seconds) {
    constexpr double longestShown = 1e15;  // well inside a 64-bit count of milliseconds
    if (!std::isfinite(seconds) || std::fabs(seconds) >= longestShown) return "-";
    const auto millis = static_cast<unsigned long long>(std::llround(std::fabs(seconds) * 1000.0));
    char text[64];
    std::snprintf(text, sizeof text, "%s%llu:%02llu:%02llu.%03llu", seconds < 0 ? "-" : "",
                  millis / 3600000, millis / 60000 % 60, millis / 1000 % 60, millis % 1000);
    return text;
}

// The shortest text that reads back as the same double.
std::string numberOf(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned minimum;
    unsigned code;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; minimum = 0x80; code = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; minimum = 0x800; code = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; minimum = 0x10000; code = lead & 0x07; }
    else return 0;
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// A JSON string. Titles and file names are bytes: valid UTF-8 passes
// through, any other byte becomes U+FFFD so that every parser accepts it.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const std::size_t length = utf8Length(text);
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out + "\"";
}

// A title as it may safely reach a terminal: control characters escaped.
std::string printable(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out;
}

void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "chapters: %s: %s\n", printable(file).c_str(), what.c_str());
}

int usageError(const std::string& what, const char* help) {
    std::fprintf(stderr, "chapters: %s\n\n%s", what.c_str(), help);
    return exitUsage;
}

bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// ---- list -------------------------------------------------------------------

struct Chapter {
    int index;
    double start;
    std::optional<std::string> title;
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

void printTable(const std::string& file, const std::vector<Chapter>& chapters) {
    std::printf("%s: %zu chapter%s\n", printable(file).c_str(), chapters.size(),
                chapters.size() == 1 ? "" : "s");
    if (chapters.empty()) return;
    std::printf("  %5s  %12s  %13s  %s\n", "index", "seconds", "start", "title");
    for (const Chapter& chapter : chapters) {
        const std::string title = !chapter.title          ? "(no title)"
                                  : chapter.title->empty() ? "\"\""
                                                           : printable(*chapter.title);
        std::printf("  %5d  %12.3f  %13s  %s\n", chapter.index, chapter.start,
                    clockOf(chapter.start).c_str(), title.c_str());
    }
}

std::string jsonOf(const std::string& file, const std::vector<Chapter>& chapters) {
    std::string out = "  {\"file\": " + jsonString(file) + ", \"chapters\": [";
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& chapter = chapters[i];
        out += i ? ",\n    " : "\n    ";
        out += "{\"index\": " + std::to_string(chapter.index) + ", \"start\": " +
               (std::isfinite(chapter.start) ? numberOf(chapter.start) : "null") +
               ", \"title\": " + (chapter.title ? jsonString(*chapter.title) : "null") + "}";
    }
    return out + (chapters.empty() ? "]}" : "\n  ]}");
}

int listCommand(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> files;
    bool optionsDone = false;
    for (const std::string& arg : args) {
        if (!optionsDone && isHelp(arg)) {
            std::fputs(listHelp, stdout);
            return exitOk;
        }
        if (!optionsDone && arg == "--json") json = true;
        else if (!optionsDone && arg == "--") optionsDone = true;
        else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option " + arg, listHelp);
        } else files.push_back(arg);
    }
    if (files.empty()) return usageError("list needs at least one FILE", listHelp);

    int status = exitOk;
    std::vector<std::string> documents;
    for (const std::string& file : files) {
        Handle handle(OpenMP4File(file.c_str()));
        if (!handle) {
            fail(file, "cannot open");
            status = exitFailed;
            continue;
        }
        const std::vector<Chapter> chapters = chaptersOf(handle.get());
        if (json) documents.push_back(jsonOf(file, chapters));
        else printTable(file, chapters);
    }
    if (json) {
        std::string out = "[";
        for (std::size_t i = 0; i < documents.size(); ++i) out += (i ? ",\n" : "\n") + documents[i];
        std::fputs((out + (documents.empty() ? "]\n" : "\n]\n")).c_str(), stdout);
    }
    return status;
}

// ---- strip ------------------------------------------------------------------

std::optional<struct stat> statOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

bool sameFile(const std::string& a, const std::string& b) {
    const auto first = statOf(a);
    const auto second = statOf(b);
    return first && second && first->st_dev == second->st_dev && first->st_ino == second->st_ino;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string& path) {
    const std::string name = baseNameOf(path);
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// What can be told before the copy, so that a failure gets its precise
// message; the library itself only says true or false.
std::optional<std::string> outputProblem(const std::string& input, const std::string& output) {
    if (av_guess_format(nullptr, output.c_str(), nullptr) == nullptr) {
        return "no container matches the output name";
    }
    if (sameFile(input, output)) return "would overwrite the input";
    const auto folder = statOf(folderOf(output));
    if (!folder || !S_ISDIR(folder->st_mode)) return "cannot write: no such folder";
    return std::nullopt;
}

// Copies `input` to `output` without chapters; reports any failure itself.
bool stripOne(const std::string& input, const std::string& output) {
    Handle handle(OpenMP4File(input.c_str()));
    if (!handle) {
        fail(input, "cannot open");
        return false;
    }
    if (auto problem = outputProblem(input, output)) {
        fail(output, *problem);
        return false;
    }
    if (!ClearChapters(handle.get(), output.c_str())) {
        fail(output, "cannot write: the copy failed");
        return false;
    }
    return true;
}

// Writes the copy to a new file beside the original and renames it over the
// original only once it is complete.
bool stripInPlace(const std::string& file) {
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr) {  // keep a symbolic link a link
        fail(file, "cannot open");
        return false;
    }
    const std::string target = resolved;
    const auto original = statOf(target);
    if (!original || !S_ISREG(original->st_mode)) {
        fail(file, "cannot open: not a regular file");
        return false;
    }
    Handle handle(OpenMP4File(target.c_str()));
    if (!handle) {
        fail(file, "cannot open");
        return false;
    }
    const std::string extension = extensionOf(target);
    if (av_guess_format(nullptr, target.c_str(), nullptr) == nullptr) {
        fail(file, "no container matches the output name");
        return false;
    }
    std::string temporary =
        folderOf(target) + "/." + baseNameOf(target) + ".chapters-XXXXXX" + extension;
    const int descriptor = mkstemps(temporary.data(), static_cast<int>(extension.size()));
    if (descriptor < 0) {
        fail(file, std::string("cannot write: ") + std::strerror(errno));
        return false;
    }
    close(descriptor);
    const bool copied = ClearChapters(handle.get(), temporary.c_str());
    handle.reset();
    if (!copied || chmod(temporary.c_str(), original->st_mode & 07777) != 0 ||
        rename(temporary.c_str(), target.c_str()) != 0) {
        unlink(temporary.c_str());
        fail(file, "cannot write: the copy failed; the file is unchanged");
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
            if (!work(i)) anyFailed = true;
            const std::size_t finished = ++done;
            if (showProgress) {
                std::lock_guard<std::mutex> lock(progress);
                std::fprintf(stderr, "\r\033[Kstripped %zu/%zu  %s", finished, total,
                             printable(baseNameOf(names[i])).c_str());
                if (finished == total) std::fputs("\r\033[K", stderr);
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(total)));
    for (unsigned t = 1; t < count; ++t) threads.emplace_back(worker);
    worker();
    for (std::thread& thread : threads) thread.join();
    return anyFailed ? exitFailed : exitOk;
}

int stripCommand(const std::vector<std::string>& args) {
    bool inPlace = false;
    std::optional<std::string> outDir;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::string> files;
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool option = !optionsDone && arg.size() > 1 && arg[0] == '-';
        if (option && isHelp(arg)) {
            std::fputs(stripHelp, stdout);
            return exitOk;
        } else if (option && arg == "--") {
            optionsDone = true;
        } else if (option && arg == "--in-place") {
            inPlace = true;
        } else if (option && (arg == "--out-dir" || arg == "-j")) {
            if (i + 1 >= args.size()) return usageError(arg + " needs a value", stripHelp);
            const std::string& value = args[++i];
            if (arg == "--out-dir") {
                outDir = value;
                continue;
            }
            char* end = nullptr;
            const long parsed = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || parsed < 1 || parsed > 1024) {
                return usageError("-j needs a number from 1 to 1024", stripHelp);
            }
            jobs = static_cast<unsigned>(parsed);
        } else if (option) {
            return usageError("unknown option " + arg, stripHelp);
        } else {
            files.push_back(arg);
        }
    }
    if (inPlace && outDir) return usageError("--in-place and --out-dir exclude each other", stripHelp);

    if (inPlace) {
        if (files.empty()) return usageError("--in-place needs at least one FILE", stripHelp);
        return runBatch(files, jobs, [&](std::size_t i) { return stripInPlace(files[i]); });
    }
    if (outDir) {
        if (files.empty()) return usageError("--out-dir needs at least one FILE", stripHelp);
        const auto folder = statOf(*outDir);
        if (!folder || !S_ISDIR(folder->st_mode)) {
            fail(*outDir, "cannot write: no such folder");
            return exitFailed;
        }
        std::vector<std::string> outputs;
        std::set<std::string> seen;
        std::vector<bool> duplicate;
        for (const std::string& file : files) {
            outputs.push_back(*outDir + "/" + baseNameOf(file));
            duplicate.push_back(!seen.insert(baseNameOf(file)).second);
        }
        return runBatch(files, jobs, [&](std::size_t i) {
            if (duplicate[i]) {
                fail(outputs[i], "cannot write: an earlier input has the same name");
                return false;
            }
            return stripOne(files[i], outputs[i]);
        });
    }
    if (files.size() != 2) return usageError("strip needs INPUT and OUTPUT", stripHelp);
    return stripOne(files[0], files[1]) ? exitOk : exitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // A write past a file-size limit should fail like any write, not kill us.
    std::signal(SIGXFSZ, SIG_IGN);
    // Failures are reported as one line each; FFmpeg's own diagnostics only on request.
    std::vector<std::string> args;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--verbose") verbose = true;
        else args.emplace_back(argv[i]);
    }
    av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_QUIET);
    if (args.empty()) return usageError("a command is needed", mainHelp);
    const std::string command = args.front();
    args.erase(args.begin());
    if (isHelp(command)) {
        std::fputs(mainHelp, stdout);
        return exitOk;
    }
    if (command == "--version") {
        std::printf("chapters %s\n", CHAPTERS_VERSION);
        return exitOk;
    }
    if (command == "list") return listCommand(args);
    if (command == "strip") return stripCommand(args);
    return usageError("unknown command " + command, mainHelp);
}
