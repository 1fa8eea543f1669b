// SPDX-License-Identifier: MIT
#include "edit/set_check.h"

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chapters.h"
#include "io/file_names.h"
#include "io/safe_open.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace chapters_set {

using Bytes = std::vector<std::uint8_t>;
using chapters_tool::Input;
using inplace::ByteWrite;
using inplace::Descriptor;

std::string summaryOf(const std::vector<NewChapter>& chapters) {
    return std::to_string(chapters.size()) + (chapters.size() == 1 ? " chapter" : " chapters");
}

std::string streamsChanged(const std::optional<inplace::FilePrint>& before, const std::optional<inplace::FilePrint>& after) {
    if (!before) return "libavformat cannot read the original";
    if (!after) return "libavformat cannot open the edited file";
    if (before->packetInWrites || after->packetInWrites) return "a packet lies in a write";
    // Equal counts, together with every id of the first map being found in the second, mean that
    // both hold the same ids, so the loop need not walk the streams of `after` too.
    if (before->streams.size() != after->streams.size()) return "a stream appeared or disappeared";
    for (const auto& [id, was] : before->streams) {
        const auto found = after->streams.find(id);
        if (found == after->streams.end()) return "stream " + std::to_string(id) + " disappeared";
        const inplace::StreamPrint& now = found->second;
        // chapterData is not consulted: a chapter track must match like any other stream.
        if (now.type != was.type || now.parameters != was.parameters || now.extradata != was.extradata ||
            now.metadata != was.metadata || now.index != was.index || now.packets != was.packets)
            return "stream " + std::to_string(id) + " changed";
    }
    return {};
}


bool writeAt(int fd, const Bytes& bytes, std::uint64_t& at) {
    // On failure `at` keeps its old value, the start of the write that failed.
    if (!file_io::writeAllAt(fd, at, bytes.data(), bytes.size())) return false;
    at += bytes.size();
    return true;
}

bool copyWholeFile(const std::string& in, const std::string& out) {
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor copy(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    struct stat status;
    std::uint64_t at = 0;
    // The size is used only once fstat has filled status. A false return can leave an empty or
    // partial `out` behind, which is the caller's to deal with.
    return source.get() >= 0 && copy.get() >= 0 && ::fstat(source.get(), &status) == 0 &&
           copyRange(source.get(), copy.get(), 0, static_cast<std::uint64_t>(status.st_size), at);
}

std::string chaptersProblem(const std::string& path, const std::vector<NewChapter>& chapters,
                            std::int64_t (*kept)(std::int64_t), std::int64_t unit, Untitled untitled,
                            const std::vector<std::string>& standIns) {
    ChapterContext* handle = OpenMP4File(chapters_tool::fileUrl(path).c_str());
    if (handle == nullptr) return "the library cannot open the edited file";
    // Chapters are numbered from 0, as `chapters list` numbers them.
    std::string problem;
    // The count comes back in 16 bits, so the expected one is reduced the same way: 65537 chapters
    // must read as 1.
    if (const std::uint16_t count = ReadChaptersCount(handle); count != chapters.size() % 65536)
        problem = "the library reads " + std::to_string(count) + " chapters, not " + std::to_string(chapters.size());
    // Indexes are passed as int16_t, so chapters past 32767 are covered by the count alone. The
    // loop stops at the first mismatch, which is the one reported.
    for (std::size_t i = 0; problem.empty() && i < chapters.size() && i <= INT16_MAX; ++i) {
        const auto index = static_cast<std::int16_t>(i);
        // Seconds are turned into whole container units before comparing, and rounding absorbs the
        // error of the double. With a unit of 1000000, 1.5 seconds becomes 1500, so `kept` must
        // return units, not nanoseconds.
        const double seconds = ReadChaptersTime(handle, index);
        const char* title = ReadChaptersName(handle, index);
        const std::string& wanted = chapters[i].title;
        // An untitled chapter reads as no title, or as what the kind keeps in its place.
        const bool untitledAlike = wanted.empty() && untitled == Untitled::AsEmpty &&
                                   (title == nullptr || *title == '\0' || (i < standIns.size() && standIns[i] == title));
        // The start as the container keeps it, in its own units.
        if (std::llround(seconds * 1e9 / static_cast<double>(unit)) != kept(chapters[i].start))
            problem = "the library reads chapter " + std::to_string(i) + " with another start";
        else if (untitled == Untitled::Distinct && !chapters[i].titled ? title != nullptr
                 : !untitledAlike && (title == nullptr || wanted != title))
            problem = "the library reads chapter " + std::to_string(i) + " with another title";
    }
    // Mismatches are gathered in `problem` rather than returned from the loop, so that the handle
    // is closed here first.
    CloseMP4File(handle);
    return problem;
}

std::optional<std::int64_t> mediaDuration(const std::string& path) {
    const Input input = chapters_tool::openSafely(path);
    if (!input) return std::nullopt;
    // The container's own duration where the header gives one, else the longest stream's.
    if (input->duration > 0) return av_rescale(input->duration, 1000000000, AV_TIME_BASE);
    // Stream durations count in each stream's own time base, so they are converted to nanoseconds
    // before being compared: 96000 ticks of 1/48000 become 2000000000. Unknown durations are
    // negative in libavformat and are skipped.
    std::int64_t longest = 0;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        if (stream->duration > 0)
            longest = std::max(longest, av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000000000}));
    }
    if (longest > 0) return longest;
    return std::nullopt;
}

EditPrints printsAround(int fd, const std::string& path, std::uint64_t size, std::uint64_t newSize,
                        const std::vector<ByteWrite>& writes, const std::vector<ByteWrite>& original,
                        const std::function<void()>& reading, const std::function<void()>& another) {
    // fingerprint takes a whole plan, but only the writes are filled in here; the other fields
    // keep their defaults.
    inplace::EditPlan edit;
    edit.writes = writes;
    EditPrints prints;
    // Both prints read the same descriptor, so the writes must already be in the file: this one
    // sees the old state through the `original` bytes and the old size, the next one the file as
    // it now stands. Each fills its own member of `prints`, so they need no lock.
    const auto before = [&] { prints.before = inplace::fingerprint(fd, size, path, edit, &original); };
    const auto after = [&] { prints.after = inplace::fingerprint(fd, newSize, path, edit, nullptr); };
    // An empty std::function throws when called, hence the test. The tasks must let no exception
    // escape, since one leaving a worker thread terminates the process. The last task listed runs
    // on the calling thread.
    if (another) allAtOnce({before, after, reading, another});
    else allAtOnce({before, after, reading});
    return prints;
}

}  // namespace chapters_set
