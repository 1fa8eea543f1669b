// SPDX-License-Identifier: MIT
// The copy paths, proved as the in-place edit is: each way a whole file or a
// range is copied (a reflink, copy_file_range, the copy by hand where the
// kernel refuses one between file systems), with short writes, interrupted
// calls and failures, makes the whole output byte for byte; a failed sync is
// never retried into success; and set's edit writes past the end and syncs
// before it changes the file's own bytes, and a file it damaged is never
// replaced by a copy of the damage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "io/file_io.h"
#include "edit/strip.h"
#include "commands/set.h"
#include "containers/mp4/set.h"
#include "containers/set_writers.h"
#include "test_support.h"
#include "io/write_path.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const int quiet = (av_log_set_level(AV_LOG_QUIET), 0);

using Bytes = std::vector<std::uint8_t>;

using support::readBytes;
using support::writeBytes;

constexpr std::size_t MiB = std::size_t(1) << 20;

// Several MiB, each unlike the others, so that a block copied twice or from
// the wrong place shows; the odd tail ends the file inside a page.
Bytes distinctMiBs() {
    Bytes data(5 * MiB + 4321);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i >> 20) * 37 + (i >> 9) * 11 + i * 3);
    return data;
}

// Where two byte strings first differ, for a message; "" when they are equal.
std::string firstDifference(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return "";
    const auto [a, b] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return "sizes " + std::to_string(expected.size()) + " and " + std::to_string(actual.size()) +
           ", first difference at byte " + std::to_string(a - expected.begin());
}

ino_t inodeOf(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// The system's calls with faults put in: a reflink done by hand or refused,
// copy_file_range refused from some point on, pieces cut short, calls
// interrupted, writes or syncs failing. Counts what was called.
class FaultyCalls : public file_io::SystemCalls {
public:
    bool reflinks = false;           // a reflink "shares" by copying, else it is refused
    std::optional<int> refuseCopyRange;  // copy_file_range fails with this errno...
    std::uint64_t refuseAfter = 0;   // ...once this many bytes went through it
    std::size_t largestPiece = SIZE_MAX;  // the most one copy_file_range or pread moves
    std::size_t largestWrite = SIZE_MAX;  // the most one pwrite moves
    int interruptEvery = 0;          // every nth call fails with EINTR first
    std::optional<std::uint64_t> writesFailAfter;  // pwrite fails with ENOSPC past this many bytes
    std::optional<ino_t> writesFailOn;  // counted and failed on this file only
    int syncFailures = 0;            // the first syncs fail with EIO

    int reflinkCalls = 0, copyRangeCalls = 0, preadCalls = 0, pwriteCalls = 0, syncCalls = 0;
    std::uint64_t copiedInKernel = 0, written = 0;
    // Every write and sync, in order: {offset, count}, or {-1, 0} for a sync; with its file.
    struct Step {
        ino_t file;
        std::int64_t offset;
        std::size_t count;
    };
    std::vector<Step> steps;

    ssize_t pread(int fd, void* out, std::size_t count, off_t offset) override {
        const std::lock_guard<std::mutex> hold(lock_);
        ++preadCalls;
        if (interrupted()) return -1;
        return SystemCalls::pread(fd, out, std::min(count, largestPiece), offset);
    }
    ssize_t pwrite(int fd, const void* bytes, std::size_t count, off_t offset) override {
        const std::lock_guard<std::mutex> hold(lock_);
        ++pwriteCalls;
        if (interrupted()) return -1;
        count = std::min(count, largestWrite);
        const ino_t file = inodeOf(fd);
        if (writesFailAfter && (!writesFailOn || *writesFailOn == file)) {
            if (written >= *writesFailAfter) return failWith(ENOSPC);
            count = static_cast<std::size_t>(std::min<std::uint64_t>(count, *writesFailAfter - written));
        }
        const ssize_t done = SystemCalls::pwrite(fd, bytes, count, offset);
        if (done > 0) {
            if (!writesFailOn || *writesFailOn == file) written += static_cast<std::uint64_t>(done);
            steps.push_back({file, offset, static_cast<std::size_t>(done)});
        }
        return done;
    }
    ssize_t copyFileRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t count) override {
        const std::lock_guard<std::mutex> hold(lock_);
        ++copyRangeCalls;
        if (interrupted()) return -1;
        if (refuseCopyRange && copiedInKernel >= refuseAfter) return failWith(*refuseCopyRange);
        if (refuseCopyRange) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, refuseAfter - copiedInKernel));
        const ssize_t done = SystemCalls::copyFileRange(in, inOffset, out, outOffset, std::min(count, largestPiece));
        if (done > 0) copiedInKernel += static_cast<std::uint64_t>(done);
        return done;
    }
    int reflink(int in, int out) override {
        const std::lock_guard<std::mutex> hold(lock_);
        ++reflinkCalls;
        if (!reflinks) return failWith(EOPNOTSUPP);
        // What a clone leaves: the output is the input, whatever it held.
        struct stat status;
        if (::fstat(in, &status) != 0 || ::ftruncate(out, 0) != 0) return -1;
        std::vector<char> all(static_cast<std::size_t>(status.st_size));
        if (::pread(in, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size()) ||
            ::pwrite(out, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size()))
            return -1;
        return 0;
    }
    int fsync(int fd) override {
        const std::lock_guard<std::mutex> hold(lock_);
        ++syncCalls;
        steps.push_back({inodeOf(fd), -1, 0});
        if (syncFailures > 0) {
            --syncFailures;
            return failWith(EIO);
        }
        return SystemCalls::fsync(fd);
    }

private:
    std::mutex lock_;  // the check's threads call too
    int calls_ = 0;
    bool interrupted() {
        if (interruptEvery > 0 && ++calls_ % interruptEvery == 0) {
            errno = EINTR;
            return true;
        }
        return false;
    }
    static int failWith(int error) {
        errno = error;
        return -1;
    }
};

// The ways a copy goes, each a change to the system's calls and what it must
// take: a reflink, the kernel's copy, or the copy by hand.
struct CopyWay {
    const char* name;
    std::function<void(FaultyCalls&)> faults;
    enum { Reflink, Kernel, ByHand } taken;
};

const std::vector<CopyWay>& copyWays() {
    static const std::vector<CopyWay> ways = {
        {"a reflink", [](FaultyCalls& c) { c.reflinks = true; }, CopyWay::Reflink},
        {"copy_file_range", [](FaultyCalls&) {}, CopyWay::Kernel},
        {"copy_file_range in short pieces, interrupted",
         [](FaultyCalls& c) {
             c.largestPiece = 300001;
             c.interruptEvery = 3;
         },
         CopyWay::Kernel},
        {"EXDEV at once: by hand", [](FaultyCalls& c) { c.refuseCopyRange = EXDEV; }, CopyWay::ByHand},
        {"EOPNOTSUPP after 2 MiB and a byte: by hand from there",
         [](FaultyCalls& c) {
             c.refuseCopyRange = EOPNOTSUPP;
             c.refuseAfter = 2 * MiB + 1;
         },
         CopyWay::ByHand},
        {"by hand, short reads and writes, interrupted",
         [](FaultyCalls& c) {
             c.refuseCopyRange = EXDEV;
             c.largestPiece = 65539;
             c.largestWrite = 4097;
             c.interruptEvery = 5;
         },
         CopyWay::ByHand},
    };
    return ways;
}

// Checks that at least `length` bytes were copied the way `way` takes.
void expectTaken(const CopyWay& way, const FaultyCalls& calls, std::uint64_t length) {
    if (way.taken == CopyWay::Reflink) {
        EXPECT_EQ(calls.copyRangeCalls, 0);
    }
    if (way.taken == CopyWay::Kernel) {
        EXPECT_GE(calls.copiedInKernel, length);
    }
    if (way.taken == CopyWay::ByHand) {
        EXPECT_LT(calls.copiedInKernel, length);
        EXPECT_GT(calls.pwriteCalls, 0);
    }
}

TEST(CopyPaths, EveryWayMakesTheWholeFile) {
    support::TempDir dir;
    const Bytes source = distinctMiBs();
    writeBytes(dir.path("in"), source);
    for (const CopyWay& way : copyWays()) {
        SCOPED_TRACE(way.name);
        FaultyCalls calls;
        way.faults(calls);
        {
            const file_io::ReplacedCalls replaced(calls);
            const file_io::Descriptor in(::open(dir.path("in").c_str(), O_RDONLY));
            // An output that held more than the input: the copy is exactly the input.
            writeBytes(dir.path("out"), Bytes(source.size() + 3 * MiB, 0xAA));
            const file_io::Descriptor out(::open(dir.path("out").c_str(), O_WRONLY | O_TRUNC));
            ASSERT_TRUE(file_io::copyWhole(in.get(), out.get()));
        }
        EXPECT_EQ(firstDifference(source, readBytes(dir.path("out"))), "");
        expectTaken(way, calls, source.size());
    }
}

TEST(CopyPaths, ARangeGoesWhereItIsAsked) {
    // A piece from inside the input to inside the output, as set's copies
    // move the media: the bytes around it stay, and `at` moves past it.
    support::TempDir dir;
    const Bytes source = distinctMiBs();
    writeBytes(dir.path("in"), source);
    const std::uint64_t from = MiB + 7, count = 3 * MiB + 5, to = 4093;
    for (const CopyWay& way : copyWays()) {
        if (way.taken == CopyWay::Reflink) continue;  // a range is never cloned
        SCOPED_TRACE(way.name);
        const Bytes before(source.size(), 0x55);
        writeBytes(dir.path("out"), before);
        FaultyCalls calls;
        way.faults(calls);
        std::uint64_t at = to;
        {
            const file_io::ReplacedCalls replaced(calls);
            const file_io::Descriptor in(::open(dir.path("in").c_str(), O_RDONLY));
            const file_io::Descriptor out(::open(dir.path("out").c_str(), O_WRONLY));
            ASSERT_TRUE(file_io::copyRange(in.get(), out.get(), from, count, at));
        }
        EXPECT_EQ(at, to + count);
        Bytes expected = before;
        std::copy(source.begin() + from, source.begin() + from + count, expected.begin() + to);
        EXPECT_EQ(firstDifference(expected, readBytes(dir.path("out"))), "");
        expectTaken(way, calls, count);
    }
}

TEST(CopyPaths, AFailureIsReported) {
    support::TempDir dir;
    const Bytes source = distinctMiBs();
    writeBytes(dir.path("in"), source);
    const struct {
        const char* name;
        std::function<void(FaultyCalls&)> faults;
        std::uint64_t count;  // asked of copyRange
    } cases[] = {
        {"copy_file_range fails", [](FaultyCalls& c) { c.refuseCopyRange = EIO; }, source.size()},
        {"a disk full by hand", [](FaultyCalls& c) {
             c.refuseCopyRange = EXDEV;
             c.writesFailAfter = 3 * MiB + 17;
         }, source.size()},
        {"the input ends early, in the kernel", [](FaultyCalls&) {}, source.size() + 1},
        {"the input ends early, by hand", [](FaultyCalls& c) { c.refuseCopyRange = EXDEV; }, source.size() + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyCalls calls;
        c.faults(calls);
        const file_io::ReplacedCalls replaced(calls);
        const file_io::Descriptor in(::open(dir.path("in").c_str(), O_RDONLY));
        const file_io::Descriptor out(::open(dir.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        std::uint64_t at = 0;
        EXPECT_FALSE(file_io::copyRange(in.get(), out.get(), 0, c.count, at));
    }
}

TEST(CopyPaths, AShortWriteGoesOnWhereItStopped) {
    support::TempDir dir;
    const Bytes data = distinctMiBs();
    FaultyCalls calls;
    calls.largestWrite = 65537;
    calls.interruptEvery = 4;
    {
        const file_io::ReplacedCalls replaced(calls);
        const file_io::Descriptor out(::open(dir.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(file_io::writeAllAt(out.get(), 0, data.data(), data.size()));
    }
    EXPECT_EQ(firstDifference(data, readBytes(dir.path("out"))), "");
    // A write that fails part way says how much reached the file.
    FaultyCalls failing;
    failing.writesFailAfter = 1000;
    const file_io::ReplacedCalls replaced(failing);
    const file_io::Descriptor out(::open(dir.path("out").c_str(), O_WRONLY));
    EXPECT_EQ(file_io::writeAt(out.get(), 0, data.data(), data.size()), 1000u);
    EXPECT_EQ(errno, ENOSPC);
}

// ---- syncs -------------------------------------------------------------------

TEST(Syncs, AFailedSyncIsNeverRetriedIntoSuccess) {
    // After a failed fsync the kernel may drop the pages it could not write
    // and report the next fsync clean: the file stays failed, through any
    // descriptor of it, while another file syncs.
    support::TempDir dir;
    writeBytes(dir.path("failed"), Bytes(10, 1));
    writeBytes(dir.path("other"), Bytes(10, 2));
    FaultyCalls calls;
    calls.syncFailures = 1;
    const file_io::ReplacedCalls replaced(calls);
    const file_io::Descriptor failed(::open(dir.path("failed").c_str(), O_WRONLY));
    EXPECT_FALSE(file_io::sync(failed.get()));
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(file_io::sync(failed.get()));
    const file_io::Descriptor again(::open(dir.path("failed").c_str(), O_RDONLY));
    EXPECT_FALSE(file_io::sync(again.get()));
    const file_io::Descriptor other(::open(dir.path("other").c_str(), O_WRONLY));
    EXPECT_TRUE(file_io::sync(other.get()));
}

// What a folder holds, hidden names too.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    const std::string listing = support::runCommand("ls -A " + support::quoted(folder));
    for (std::size_t at = 0, end; at < listing.size(); at = end + 1) {
        end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        if (end > at) names.push_back(listing.substr(at, end - at));
    }
    return names;
}

TEST(Syncs, AWriteWhoseSyncFailedReplacesNothing) {
    // The temporary file is made, its sync fails once: no rename, nothing
    // left behind, the old file as it was; and a producer that copes with a
    // failed sync of its own by writing the file again is not believed.
    const Bytes old(1000, 7), fresh = distinctMiBs();
    const struct {
        const char* name;
        bool existing;
        bool producerSyncs;  // the producer's own sync fails, it writes again
    } cases[] = {
        {"a new file", false, false},
        {"a file replaced", true, false},
        {"a producer's own sync failed, then a second try", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const std::string output = dir.path("out.bin");
        if (c.existing) writeBytes(output, old);
        chapters_tool::WriteRequest request{output, false, true, std::nullopt};
        std::string refusal;
        const auto target = chapters_tool::checkOutput(request, refusal);
        ASSERT_TRUE(target) << refusal;
        FaultyCalls calls;
        calls.syncFailures = 1;
        const file_io::ReplacedCalls replaced(calls);
        const chapters_tool::Failure failure = chapters_tool::writeThrough(
            *target, request, [&](const std::string& temporary, std::string&) {
                const file_io::Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_TRUNC));
                if (!file_io::writeAllAt(fd.get(), 0, fresh.data(), fresh.size())) return false;
                if (c.producerSyncs && !file_io::sync(fd.get()))
                    return file_io::writeAllAt(fd.get(), 0, fresh.data(), fresh.size());
                return true;
            });
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find("Input/output error"), std::string::npos) << *failure;
        EXPECT_EQ(namesIn(dir.str()), c.existing ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
        if (c.existing) {
            EXPECT_TRUE(readBytes(output) == old);
        }
    }
}

// ---- strip into a copy ---------------------------------------------------------

// A file of several MiB and far more packets than the check compares, with
// chapters and its index last: made once, with the ffmpeg program.
const std::string& big() {
    static const support::TempDir folder;
    static const std::string path = [] {
        const std::string list = folder.path("chapters.ffmeta");
        support::writeFile(list, ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=5000\ntitle=One\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=16000\ntitle=Two\n");
        const std::string made = folder.path("big.mp4");
        support::runCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=16 "
                            "-i " + support::quoted(list) + " -map 0 -map_chapters 1 -c:v mpeg4 -q:v 1 -g 50 " +
                            support::quoted(made));
        return made;
    }();
    return path;
}

TEST(EditedCopies, EveryWayMakesTheEditedFileWhole) {
    // The copy, edited, is byte for byte what the same edit makes of the
    // input where it lies: every MiB, past what the check reads too.
    const Bytes input = readBytes(big());
    ASSERT_GT(input.size(), 3 * MiB);
    support::TempDir dir;
    const std::string reference = dir.path("reference.mp4");
    writeBytes(reference, input);
    const inplace::EditResult edited = inplace::stripChaptersInPlace(reference);
    ASSERT_EQ(edited.outcome, inplace::EditResult::Edited) << edited.detail;
    const Bytes expected = readBytes(reference);
    ASSERT_FALSE(expected == input);
    for (const CopyWay& way : copyWays()) {
        SCOPED_TRACE(way.name);
        FaultyCalls calls;
        way.faults(calls);
        const std::string copy = dir.path("copy.mp4");
        {
            const file_io::ReplacedCalls replaced(calls);
            const inplace::EditResult result = inplace::stripChaptersIntoCopy(big(), copy);
            ASSERT_EQ(result.outcome, inplace::EditResult::Edited) << result.detail;
        }
        EXPECT_EQ(firstDifference(expected, readBytes(copy)), "");
        expectTaken(way, calls, input.size());
    }
}

TEST(EditedCopies, ACopyWhoseSyncFailedIsNotTaken) {
    support::TempDir dir;
    FaultyCalls calls;
    calls.syncFailures = 1;
    const file_io::ReplacedCalls replaced(calls);
    const inplace::EditResult result = inplace::stripChaptersIntoCopy(big(), dir.path("copy.mp4"));
    EXPECT_NE(result.outcome, inplace::EditResult::Edited) << result.detail;
    EXPECT_EQ(calls.syncCalls, 1);
}

TEST(EditedCopies, AFailedEditThenItsCopyWritesNothing) {
    // strip's way: the edited copy fails (its sync), the copy that follows
    // it rewrites the same temporary file, and the write path's own sync is
    // not believed: nothing is written.
    support::TempDir dir;
    const std::string output = dir.path("out.mp4");
    chapters_tool::WriteRequest request{output, false, false, std::nullopt};
    std::string refusal;
    const auto target = chapters_tool::checkOutput(request, refusal);
    ASSERT_TRUE(target) << refusal;
    FaultyCalls calls;
    calls.syncFailures = 1;
    const file_io::ReplacedCalls replaced(calls);
    bool copiedAfter = false;
    const chapters_tool::Failure failure =
        chapters_tool::writeThrough(*target, request, [&](const std::string& temporary, std::string&) {
            if (inplace::stripChaptersIntoCopy(big(), temporary).outcome == inplace::EditResult::Edited) return true;
            copiedAfter = true;
            return chapters_set::copyWholeFile(big(), temporary);
        });
    EXPECT_TRUE(copiedAfter);
    ASSERT_TRUE(failure);
    EXPECT_EQ(namesIn(dir.str()), std::vector<std::string>{});
}

// ---- set ---------------------------------------------------------------------------

std::vector<chapters_set::NewChapter> someChapters() {
    return {{0, "Start"}, {1000000000, "Later"}, {2000000000, "Last"}};
}

TEST(SetWrites, EveryWayMakesTheWholeCopy) {
    // set's copy with a new index moves the media by copyRange, and its
    // rewrite of a scratch copy puts the result back by copyRange: byte for
    // byte what the copy makes with the system's own calls.
    support::TempDir dir;
    const chapters_set::EditResult plain = chapters_set::writeMp4Copy(big(), dir.path("reference.mp4"), someChapters());
    ASSERT_EQ(plain.outcome, chapters_set::EditResult::Edited) << plain.detail;
    const Bytes expected = readBytes(dir.path("reference.mp4"));
    const Bytes input = readBytes(big());
    for (const CopyWay& way : copyWays()) {
        if (way.taken == CopyWay::Reflink) continue;  // a copy that moves the media clones nothing
        SCOPED_TRACE(way.name);
        FaultyCalls calls;
        way.faults(calls);
        writeBytes(dir.path("rewritten.mp4"), input);
        {
            const file_io::ReplacedCalls replaced(calls);
            const chapters_set::EditResult result = chapters_set::writeMp4Copy(big(), dir.path("copy.mp4"), someChapters());
            ASSERT_EQ(result.outcome, chapters_set::EditResult::Edited) << result.detail;
            const chapters_set::EditResult rewrite = chapters_set::rewriteSameKind(dir.path("rewritten.mp4"), someChapters(), 0);
            ASSERT_EQ(rewrite.outcome, chapters_set::EditResult::Edited) << rewrite.detail;
        }
        EXPECT_EQ(firstDifference(expected, readBytes(dir.path("copy.mp4"))), "");
        EXPECT_EQ(firstDifference(expected, readBytes(dir.path("rewritten.mp4"))), "");
        expectTaken(way, calls, readBytes(big()).size() - 64 * 1024);  // all but the index is media, moved
    }
}

TEST(SetWrites, ACopyWhoseSyncFailedIsNotTaken) {
    support::TempDir dir;
    FaultyCalls calls;
    calls.syncFailures = 1;
    const file_io::ReplacedCalls replaced(calls);
    const chapters_set::EditResult result = chapters_set::writeMp4Copy(big(), dir.path("copy.mp4"), someChapters());
    EXPECT_NE(result.outcome, chapters_set::EditResult::Edited) << result.detail;
}

TEST(SetWrites, BytesPastTheEndAreSyncedBeforeTheFilesOwnChange) {
    // An MP4 with its index last: the chapter samples and the new index go
    // where the index was and past the end. Until the file's own bytes
    // change it reads as it did, so what lies past its end is on the disk first.
    support::TempDir dir;
    const std::string path = dir.path("video.mp4");
    writeBytes(path, readBytes(support::fixture("video.mp4")));
    const auto size = static_cast<std::int64_t>(readBytes(path).size());
    FaultyCalls calls;
    chapters_set::EditResult result{chapters_set::EditResult::Untouched, ""};
    {
        const file_io::ReplacedCalls replaced(calls);
        result = chapters_set::setMp4InPlace(path, someChapters());
    }
    ASSERT_EQ(result.outcome, chapters_set::EditResult::Edited) << result.detail;
    const auto firstInside = std::find_if(calls.steps.begin(), calls.steps.end(),
                                          [&](const FaultyCalls::Step& s) { return s.offset >= 0 && s.offset < size; });
    const auto lastPast = std::find_if(calls.steps.rbegin(), calls.steps.rend(),
                                       [&](const FaultyCalls::Step& s) { return s.offset >= size; });
    ASSERT_NE(firstInside, calls.steps.end());
    ASSERT_NE(lastPast, calls.steps.rend());
    const auto lastPastAt = lastPast.base() - 1;
    ASSERT_LT(lastPastAt, firstInside) << "a byte inside the file was written before the appended ones";
    EXPECT_TRUE(std::any_of(lastPastAt, firstInside, [](const FaultyCalls::Step& s) { return s.offset < 0; }))
        << "no sync between the bytes past the end and the file's own";
    EXPECT_EQ(calls.steps.back().offset, -1) << "the last write is not synced";
}

// Runs `chapters set` with `arguments` in this process, as the tool's main does.
int runSet(const std::vector<std::string>& arguments) {
    CLI::App app;
    const auto run = chapters_tool::addSetCommand(app, [](const std::vector<std::string>&, bool) { return 1; });
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    reversed.push_back("set");
    app.parse(reversed);
    return run(false).value_or(-1);
}

TEST(SetWrites, AFileTheEditDamagedIsNotReplacedByItsCopy) {
    // The edit's first write into the file stops part way, and those that
    // would put the old bytes back fail: the file is damaged, and set says
    // so. A copy made from it now would copy the damage and report success.
    support::TempDir dir;
    const std::string path = dir.path("video.mp4");
    const Bytes original = readBytes(support::fixture("video.mp4"));
    writeBytes(path, original);
    // Set once: the next index is written inside the file, into the free box the first one left.
    support::writeFile(dir.path("list.txt"), "0:00 First\n");
    ASSERT_EQ(runSet({path, dir.path("list.txt")}), 0);
    support::writeFile(dir.path("list.txt"), "0:00 Start\n0:01 Later\n");
    const file_io::Descriptor held(::open(path.c_str(), O_RDONLY));
    FaultyCalls calls;
    calls.writesFailOn = inodeOf(held.get());
    calls.writesFailAfter = 1000;
    int status = 0;
    {
        const file_io::ReplacedCalls replaced(calls);
        testing::internal::CaptureStderr();
        status = runSet({path, dir.path("list.txt")});
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("could not be put back"), std::string::npos) << said;
    }
    EXPECT_EQ(status, 1);
    struct stat now;
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, inodeOf(held.get())) << "the damaged file was replaced";
    EXPECT_EQ(namesIn(dir.str()), (std::vector<std::string>{"list.txt", "video.mp4"}));
}

}  // namespace
