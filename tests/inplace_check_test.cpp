// SPDX-License-Identifier: MIT
// The in-place editor's check and write order, on real files: a faulty plan
// of each kind is undone with the file byte for byte as it was, a copy is
// checked against its input, and after every prefix of an edit's writes (or
// of its undoing), cut at any byte, every kept stream reads as it did.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edit/current_file.h"
#include "edit/strip.h"
#include "test_support.h"
#include "write_replay.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using replay::badState;
using replay::firstBadSectorState;
using replay::RecordingIo;
using replay::FileView;
using replay::view;

// FFmpeg's warnings about the states replayed here say nothing the test does not check.
const int quiet = (av_log_set_level(AV_LOG_QUIET), 0);

using Bytes = std::vector<std::uint8_t>;

using support::readBytes;
using support::writeBytes;

std::uint32_t be32(const Bytes& d, std::size_t at) {
    return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// A box found by this test's own walk: [offset, offset + size), its type,
// and for a trak its track ID and handler.
struct Box {
    std::size_t offset = 0, size = 0;
    std::string type, path;
};

void walk(const Bytes& d, std::size_t begin, std::size_t end, const std::string& parent, std::vector<Box>& out) {
    static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl", "udta", "tref", "edts"};
    for (std::size_t at = begin; at + 8 <= end;) {
        std::size_t size = be32(d, at);
        const std::string type(d.begin() + static_cast<std::ptrdiff_t>(at + 4), d.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (size == 0) size = end - at;
        if (size < 8 || at + size > end) return;
        out.push_back({at, size, type, parent + "/" + type});
        if (containers.count(type)) walk(d, at + 8, at + size, parent + "/" + type, out);
        at += size;
    }
}

std::vector<Box> boxesOf(const Bytes& d) {
    std::vector<Box> out;
    walk(d, 0, d.size(), "", out);
    return out;
}

// The trak whose handler is `handler`, and a box of `type` inside it.
Box inTrack(const Bytes& d, const std::string& handler, const std::string& type) {
    const std::vector<Box> boxes = boxesOf(d);
    for (const Box& trak : boxes) {
        if (trak.type != "trak") continue;
        bool matches = false;
        for (const Box& b : boxes)
            if (b.offset > trak.offset && b.offset < trak.offset + trak.size && b.type == "hdlr" &&
                std::string(d.begin() + static_cast<std::ptrdiff_t>(b.offset + 16),
                            d.begin() + static_cast<std::ptrdiff_t>(b.offset + 20)) == handler)
                matches = true;
        if (!matches) continue;
        if (type == "trak") return trak;
        for (const Box& b : boxes)
            if (b.offset > trak.offset && b.offset < trak.offset + trak.size && b.type == type) return b;
    }
    ADD_FAILURE() << "no " << type << " in the " << handler << " track";
    return {};
}

std::size_t find(const Bytes& d, const std::string& text, std::size_t from = 0) {
    const Bytes needle(text.begin(), text.end());
    const auto at = std::search(d.begin() + static_cast<std::ptrdiff_t>(from), d.end(), needle.begin(), needle.end());
    if (at == d.end()) throw std::runtime_error("not in the file: " + text);
    return static_cast<std::size_t>(at - d.begin());
}

inplace::ByteWrite write(std::size_t offset, const std::string& bytes, unsigned phase = 1) {
    return {offset, Bytes(bytes.begin(), bytes.end()), phase};
}

// The same bytes as the file has: a write that changes nothing, but lies somewhere.
inplace::ByteWrite sameBytes(const Bytes& d, std::size_t offset, std::size_t count) {
    return {offset, Bytes(d.begin() + static_cast<std::ptrdiff_t>(offset), d.begin() + static_cast<std::ptrdiff_t>(offset + count)), 1};
}

// ---- a faulty plan of each kind is caught and undone -------------------------

struct FaultyPlan {
    const char* name;
    const char* fixture;
    // Prepares the file (a track hidden beforehand, say); may be empty.
    std::function<void(Bytes&)> prepare;
    // Adds the fault to the planner's plan, given the file as it is.
    std::function<void(inplace::EditPlan&, const Bytes&)> fault;
    const char* reason;
    // Plans by hand, as a planner with a rule weakened would, before the fault.
    std::function<inplace::EditPlan(const Bytes&)> planner = nullptr;
};

// The handler of the trak at `trak`: "vide", "soun", "text".
std::string handlerOf(const Bytes& d, const Box& trak) {
    for (const Box& b : boxesOf(d))
        if (b.type == "hdlr" && b.offset > trak.offset && b.offset < trak.offset + trak.size)
            return std::string(d.begin() + static_cast<std::ptrdiff_t>(b.offset + 16), d.begin() + static_cast<std::ptrdiff_t>(b.offset + 20));
    return {};
}

std::vector<FaultyPlan> faultyPlans() {
    return {
        {"a stream removed", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) { plan.writes.push_back(write(inTrack(d, "vide", "trak").offset + 4, "free")); },
         "stream 1 (video) removed"},
        {"a stream added", "video.mp4",
         [](Bytes& d) { std::memcpy(&d[inTrack(d, "vide", "trak").offset + 4], "skip", 4); },
         [](inplace::EditPlan& plan, const Bytes& d) {
             // The hidden video track, found by its handler inside the skipped box.
             const std::size_t skip = find(d, "skip", find(d, "moov"));
             plan.writes.push_back(write(skip, "trak"));
         },
         "stream 1 (video) added"},
        {"a stream changed in kind", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) { plan.writes.push_back(write(inTrack(d, "vide", "hdlr").offset + 16, "soun")); },
         "stream 1 (video) changed in kind"},
        {"parameters changed", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             plan.writes.push_back(write(find(d, "avc1", inTrack(d, "vide", "stsd").offset), "avc3"));
         },
         "stream 1 (video): its parameters changed"},
        {"extradata changed", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             const std::size_t avcC = find(d, "avcC", inTrack(d, "vide", "stsd").offset);
             const std::size_t last = avcC - 4 + be32(d, avcC - 4) - 1;
             plan.writes.push_back({last, {std::uint8_t(d[last] ^ 0x01)}, 1});
         },
         "stream 1 (video): its extradata changed"},
        {"an index entry moved", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             const std::size_t entry = inTrack(d, "soun", "stco").offset + 16;
             const std::uint32_t moved = be32(d, entry) + 1;
             plan.writes.push_back({entry, {std::uint8_t(moved >> 24), std::uint8_t(moved >> 16), std::uint8_t(moved >> 8), std::uint8_t(moved)}, 1});
         },
         "stream 2 (audio): an index entry moved"},
        {"a kept packet inside a write", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             plan.writes.push_back(sameBytes(d, be32(d, inTrack(d, "soun", "stco").offset + 16), 4));
         },
         "a packet of stream 2 lies in a write"},
        {"the file's tags changed", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) { plan.writes.push_back(write(find(d, "Fixture Title", find(d, "moov")), "G")); },
         "the file's tag title changed"},
        {"chapters still found", "video.mp4", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             plan.writes = {sameBytes(d, find(d, "moov"), 4)};
         },
         "the library still finds chapters"},
        {"an enabled video track taken for chapter pictures", "chapter-pictures.mp4", nullptr,
         [](inplace::EditPlan&, const Bytes&) {}, "stream 2 (video) removed",
         // Every track the audio's chap reference names goes, the enabled MJPEG track too.
         [](const Bytes& d) {
             inplace::EditPlan plan;
             for (const Box& b : boxesOf(d)) {
                 if (b.type == "trak" && handlerOf(d, b) != "soun") plan.writes.push_back(write(b.offset + 4, "free", 1));
                 if (b.type == "tref" || b.type == "chpl") plan.writes.push_back(write(b.offset + 4, "free", 2));
             }
             return plan;
         }},
        {"a packet past the first ones inside a write", "long-book.m4b", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             // The end of the media data: the last audio packet, far past the 256 read.
             const std::size_t mdat = find(d, "mdat") - 4;
             plan.writes.push_back(sameBytes(d, mdat + be32(d, mdat) - 3, 2));
         },
         "a packet of stream 1 lies in a write"},
        {"an Ogg audio page inside a write", "comments.ogg", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             const Bytes capture = {'O', 'g', 'g', 'S'};
             const auto last = std::find_end(d.begin(), d.end(), capture.begin(), capture.end());
             plan.writes.push_back(sameBytes(d, static_cast<std::size_t>(last - d.begin()) + 40, 1));
         },
         "lies in a write"},
        {"a write inside a Cluster", "video.mkv", nullptr,
         [](inplace::EditPlan& plan, const Bytes& d) {
             plan.writes.push_back(sameBytes(d, find(d, "\x1F\x43\xB6\x75") + 40, 1));
         },
         "a write lies inside a Cluster"},
    };
}

TEST(InPlaceCheck, EveryFaultyPlanIsUndoneByteForByte) {
    for (const FaultyPlan& c : faultyPlans()) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const std::string path = dir.path(c.fixture);
        Bytes data = readBytes(support::fixture(c.fixture));
        if (c.prepare) c.prepare(data);
        writeBytes(path, data);
        inplace::EditHooks hooks;
        hooks.alterPlan = [&](inplace::EditPlan& plan) { c.fault(plan, data); };
        if (c.planner) hooks.planner = [&](const inplace::FileReader&) { return inplace::PlanResult{c.planner(data), {}}; };
        const inplace::EditResult result = inplace::stripChaptersInPlace(path, hooks);
        EXPECT_EQ(result.outcome, inplace::EditResult::Restored) << result.detail;
        EXPECT_NE(result.detail.find(c.reason), std::string::npos) << result.detail;
        EXPECT_NE(result.detail.find("the file is as it was"), std::string::npos) << result.detail;
        EXPECT_TRUE(readBytes(path) == data) << "the file is not as it was";
    }
}

TEST(InPlaceCheck, ACopyIsCheckedAgainstItsInput) {
    // A copy that is not its input (a faulty copy loop, emulated by one byte
    // of the first audio packet changed in the copy) fails the check.
    support::TempDir dir;
    const Bytes input = readBytes(support::fixture("video.mp4"));
    const std::size_t packet = be32(input, inTrack(input, "soun", "stco").offset + 16);
    inplace::EditHooks hooks;
    hooks.afterCopy = [&](int fd) {
        const std::uint8_t flipped = input[packet + 2] ^ 0xFF;
        ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(packet + 2)), 1);
    };
    const inplace::EditResult result =
        inplace::stripChaptersIntoCopy(support::fixture("video.mp4"), dir.path("copy.mp4"), hooks);
    EXPECT_EQ(result.outcome, inplace::EditResult::Restored) << result.detail;
    EXPECT_NE(result.detail.find("stream 2 (audio): its packets changed"), std::string::npos) << result.detail;
}

// ---- I/O that fails ----------------------------------------------------------

TEST(InPlaceCheck, FailuresSayWhatTheFileNowIs) {
    const Bytes original = readBytes(support::fixture("video.mp4"));
    const struct {
        const char* name;
        int failWrite, failSync;
        inplace::EditResult::Outcome outcome;
        const char* says;
    } cases[] = {
        {"the first write refused", 0, -1, inplace::EditResult::Untouched, "not edited in place: a write failed (No space left on device)"},
        {"a later write fails", 2, -1, inplace::EditResult::Restored, "the file is as it was: a write failed"},
        {"a phase's sync fails", -1, 0, inplace::EditResult::Restored, "the file is as it was: the disk did not confirm a write"},
        // A write of the third phase fails after two syncs; the undo's first
        // sync fails, yet every byte goes back: the disk did not say so.
        {"the undo's sync fails", 4, 2, inplace::EditResult::Restored,
         "the original bytes are back, but the disk did not confirm a write (Input/output error)"},
        {"the undo's write fails", -1, -1, inplace::EditResult::Failed, "could not be put back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const std::string path = dir.path("video.mp4");
        writeBytes(path, original);
        RecordingIo io;
        io.failWrite = c.failWrite;
        io.failHalfway = c.failWrite != 0;
        io.failSync = c.failSync;
        inplace::EditHooks hooks;
        hooks.io = &io;
        if (c.outcome == inplace::EditResult::Failed) {
            // The check fails (a same-bytes write over a kept packet), then the first write back fails.
            hooks.alterPlan = [&](inplace::EditPlan& plan) {
                plan.writes.push_back(sameBytes(original, be32(original, inTrack(original, "soun", "stco").offset + 16), 4));
                io.failWrite = static_cast<int>(plan.writes.size());
            };
        }
        const inplace::EditResult result = inplace::stripChaptersInPlace(path, hooks);
        EXPECT_EQ(result.outcome, c.outcome) << result.detail;
        EXPECT_NE(result.detail.find(c.says), std::string::npos) << result.detail;
        if (c.outcome != inplace::EditResult::Failed) { EXPECT_TRUE(readBytes(path) == original); }
        if (c.outcome == inplace::EditResult::Failed) { EXPECT_NE(result.detail.find("offset+length"), std::string::npos); }
    }
}

// ---- every prefix of the writes, cut at any byte -----------------------------

// Replays `steps` after every whole write and inside each at every byte
// (at most 64 cuts of a long one): every kept stream reads as it did.
void expectEveryPrefixReads(const Bytes& original, const std::vector<RecordingIo::Step>& steps, const char* format) {
    EXPECT_EQ(replay::firstBadPrefix(original, steps, format), "");
}

struct Replay {
    const char* name;
    std::function<std::string(const support::TempDir&)> make;  // the file to edit
    const char* format;
    bool undo;  // the check is made to fail, so the writes end with their undoing
};

TEST(InPlaceWriteOrder, EveryPrefixOfTheWritesKeepsEveryStream) {
    const auto copyOf = [](const char* fixture, const char* name) {
        return [=](const support::TempDir& dir) {
            writeBytes(dir.path(name), readBytes(support::fixture(fixture)));
            return dir.path(name);
        };
    };
    // A file another program writes: `before` OUTPUT `after`.
    const auto converted = [](const std::string& before, const char* name, const std::string& after) {
        return [=](const support::TempDir& dir) {
            support::runCommand(before + " " + support::quoted(dir.path(name)) + " " + after + " 2>&1");
            return dir.path(name);
        };
    };
    const std::string video = support::quoted(support::fixture("video.mp4"));
    const std::string mkv = support::quoted(support::fixture("video.mkv"));
    const Replay replays[] = {
        {"MP4 with a text track and a Nero box", copyOf("video.mp4", "video.mp4"), "mp4", false},
        {"M4B with a cover", copyOf("book.m4b", "book.m4b"), "mp4", false},
        {"MOV", converted("ffmpeg -nostdin -loglevel error -y -i " + video + " -map 0:v -map 0:a -c copy", "movie.mov", ""),
         "mov", false},
        {"Matroska with CRC-32 elements", converted("mkvmerge -q -o", "merged.mkv", mkv), "matroska", false},
        {"the restore path", copyOf("video.mp4", "restored.mp4"), "mp4", true},
        {"the restore path in Matroska", copyOf("video.mkv", "restored.mkv"), "matroska", true},
    };
    for (const Replay& r : replays) {
        SCOPED_TRACE(r.name);
        support::TempDir dir;
        const std::string path = r.make(dir);
        const Bytes original = readBytes(path);
        ASSERT_FALSE(original.empty());
        RecordingIo io;
        inplace::EditHooks hooks;
        hooks.io = &io;
        if (r.undo) {
            // A same-bytes write over a kept packet fails the check after the whole edit.
            hooks.alterPlan = [&](inplace::EditPlan& plan) {
                const bool mp4 = std::string(r.format) != "matroska";
                const std::size_t at = mp4 ? be32(original, inTrack(original, "soun", "stco").offset + 16)
                                           : find(original, "\x1F\x43\xB6\x75") + 40;
                inplace::ByteWrite extra = sameBytes(original, at, 1);
                extra.phase = 99;
                plan.writes.push_back(extra);
            };
        }
        const inplace::EditResult result = inplace::stripChaptersInPlace(path, hooks);
        ASSERT_EQ(result.outcome, r.undo ? inplace::EditResult::Restored : inplace::EditResult::Edited)
            << result.detail;
        // An fsync ends every phase, and the last step of all is one.
        ASSERT_FALSE(io.steps.empty());
        EXPECT_TRUE(io.steps.back().sync);
        expectEveryPrefixReads(original, io.steps, r.format);
        if (r.undo) { EXPECT_TRUE(readBytes(path) == original); }
        // The same, with the sectors of each phase landing in any subset.
        support::TempDir clean;
        const std::string editedPath = clean.path("edited" + path.substr(path.rfind('.')));
        writeBytes(editedPath, original);
        ASSERT_EQ(inplace::stripChaptersInPlace(editedPath).outcome, inplace::EditResult::Edited);
        const Bytes edited = readBytes(editedPath);
        EXPECT_EQ(firstBadSectorState(original, io.steps, r.format, &edited), "");
    }
}

// An audio file of `kind` made by ffmpeg from a metadata text: two
// chapters, tags, and `extra` arguments (a cover, a long tag).
std::string audioWithChapters(const support::TempDir& dir, const std::string& name, const std::string& extra,
                              const std::string& longTag = "") {
    support::writeFile(dir.path("meta.txt"), ";FFMETADATA1\ntitle=Book\nartist=Reader\ncomment=kept note\n" + longTag +
                                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n");
    support::runCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=2 -i " +
                        support::quoted(dir.path("meta.txt")) + " " + extra + " -map_metadata 1 -map_chapters 1 " +
                        support::quoted(dir.path(name)) + " 2>&1");
    return dir.path(name);
}

struct AudioReplay {
    const char* name;
    std::function<std::string(const support::TempDir&)> make;
    const char* format;
    bool inPlace;  // else the edit where the file lies has no safe order and leaves it to the copy
};

const std::string cover = "-f lavfi -i color=red:size=64x64:duration=0.04 -map 0:a -map 2:v -frames:v 1 -c:v mjpeg "
                          "-disposition:v attached_pic";

std::vector<AudioReplay> audioReplays() {
    const auto audio = [](const char* name, std::string extra, std::string longTag = "") {
        return [=](const support::TempDir& dir) { return audioWithChapters(dir, name, extra, longTag); };
    };
    // FFmpeg writes no chapters to FLAC: metaflac adds them as comments.
    const auto flac = [](const char* name, bool padding, std::string longTag = "") {
        return [=](const support::TempDir& dir) {
            const std::string path = audioWithChapters(dir, name, "-c:a flac", longTag);
            support::runCommand("metaflac --set-tag=CHAPTER001=00:00:00.000 --set-tag=CHAPTER001NAME=One "
                                "--set-tag=CHAPTER002=00:00:01.000 --set-tag=CHAPTER002NAME=Two " +
                                support::quoted(path) + " 2>&1");
            if (!padding)
                support::runCommand("metaflac --remove --block-type=PADDING --dont-use-padding " + support::quoted(path) + " 2>&1");
            return path;
        };
    };
    const std::string longTag = "description=" + std::string(5000, 'x') + "\n";
    const auto fixtureCopy = [](const char* name) {
        return [=](const support::TempDir& dir) {
            writeBytes(dir.path(name), readBytes(support::fixture(name)));
            return dir.path(name);
        };
    };
    return {
        {"MP3 v2.3, the chapter frames last", audio("end3.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 3"), "mp3", true},
        {"MP3 v2.4, the chapter frames last", audio("end4.mp3", "-c:a libmp3lame -b:a 32k -id3v2_version 4"), "mp3", true},
        {"MP3 v2.3, a cover after the chapter frames",
         audio("cover3.mp3", cover + " -c:a libmp3lame -b:a 32k -id3v2_version 3"), "mp3", false},
        {"MP3 v2.4, a cover after the chapter frames",
         audio("cover4.mp3", cover + " -c:a libmp3lame -b:a 32k -id3v2_version 4"), "mp3", false},
        {"FLAC with padding", flac("padded.flac", true), "flac", true},
        {"FLAC without padding", flac("bare.flac", false), "flac", true},
        {"FLAC with a CUESHEET and chapter comments among the tags",
         [](const support::TempDir& dir) {
             writeBytes(dir.path("comments.flac"), readBytes(support::fixture("comments.flac")));
             return dir.path("comments.flac");
         },
         "flac", false},
        {"FLAC with a comment block over 4 KB", flac("long.flac", true, longTag), "flac", false},
        {"Ogg Vorbis", fixtureCopy("comments.ogg"), "ogg", true},
        {"Ogg Opus", fixtureCopy("comments.opus"), "ogg", true},
        {"Ogg Vorbis, a comment header over 4 KB",
         [=](const support::TempDir& dir) {
             const std::string path = fixtureCopy("comments.ogg")(dir);
             support::runCommand("vorbiscomment -a -t DESCRIPTION=" + std::string(5000, 'x') + " " +
                                 support::quoted(path) + " 2>&1");
             return path;
         },
         "ogg", false},
    };
}

TEST(InPlaceWriteOrder, EverySectorStateOfAnAudioEditReadsAsOldOrNew) {
    for (const AudioReplay& r : audioReplays()) {
        SCOPED_TRACE(r.name);
        support::TempDir dir;
        const std::string path = r.make(dir);
        const Bytes original = readBytes(path);
        ASSERT_FALSE(original.empty());
        RecordingIo io;
        inplace::EditHooks hooks;
        hooks.io = &io;
        const inplace::EditResult result = inplace::stripChaptersInPlace(path, hooks);
        if (!r.inPlace) {
            // No room where it lies: the caller takes the write path's copy.
            EXPECT_EQ(result.outcome, inplace::EditResult::NoRoom) << result.detail;
            EXPECT_TRUE(io.steps.empty());
            EXPECT_TRUE(readBytes(path) == original);
            // Why: the same edit made to a copy, its writes replayed where the file lies, leaves a third file.
            RecordingIo copyIo;
            inplace::EditHooks copyHooks;
            copyHooks.io = &copyIo;
            const inplace::EditResult copied = inplace::stripChaptersIntoCopy(path, dir.path("copy"), copyHooks);
            ASSERT_EQ(copied.outcome, inplace::EditResult::Edited) << copied.detail;
            std::string bad = firstBadSectorState(original, copyIo.steps, r.format);
            if (bad.empty()) bad = replay::firstBadPrefix(original, copyIo.steps, r.format, nullptr, 0);
            EXPECT_NE(bad, "");
            std::cout << r.name << ", in place: " << bad << "\n";
            continue;
        }
        ASSERT_EQ(result.outcome, inplace::EditResult::Edited) << result.detail;
        ASSERT_FALSE(io.steps.empty());
        EXPECT_TRUE(io.steps.back().sync);
        EXPECT_EQ(firstBadSectorState(original, io.steps, r.format), "");
        // An ID3 strip holds at any byte, too; a FLAC block header holds as the sector it lies in.
        if (std::string(r.format) == "mp3") expectEveryPrefixReads(original, io.steps, r.format);
    }
}

// An edit that fails its check is undone phase by phase in reverse: every
// state on the way there and back reads as the old file or the edited one.
TEST(InPlaceWriteOrder, EverySectorStateOfAnAudioUndoReadsAsOldOrEdited) {
    for (const AudioReplay& r : audioReplays()) {
        if (!r.inPlace) continue;
        SCOPED_TRACE(r.name);
        support::TempDir dir;
        const std::string path = r.make(dir);
        const Bytes original = readBytes(path);
        ASSERT_EQ(inplace::stripChaptersInPlace(path).outcome, inplace::EditResult::Edited);
        const Bytes edited = readBytes(path);
        writeBytes(path, original);
        RecordingIo io;
        inplace::EditHooks hooks;
        hooks.io = &io;
        // A same-bytes write over the last audio byte fails the check after
        // the whole edit (in Ogg, where a packet's place is its page's, the
        // last page's version byte).
        const std::string pageMark = "OggS";
        const auto lastPage = std::find_end(original.begin(), original.end(), pageMark.begin(), pageMark.end());
        const std::size_t at = std::string(r.format) == "ogg" ? static_cast<std::size_t>(lastPage - original.begin()) + 4
                                                              : original.size() - 1;
        hooks.alterPlan = [&](inplace::EditPlan& plan) {
            inplace::ByteWrite extra = sameBytes(original, at, 1);
            extra.phase = 99;
            plan.writes.push_back(extra);
        };
        const inplace::EditResult result = inplace::stripChaptersInPlace(path, hooks);
        ASSERT_EQ(result.outcome, inplace::EditResult::Restored) << result.detail;
        EXPECT_TRUE(readBytes(path) == original);
        EXPECT_EQ(firstBadSectorState(original, io.steps, r.format, &edited), "");
    }
}

// The order is what keeps each state whole: the same writes with two
// phases swapped leave a state that is neither file. (An ID3 strip in place
// only writes zeros, which every reader takes for padding in any order; an
// Ogg strip is one write in one sector.)
TEST(InPlaceWriteOrder, SwappingTwoPhasesLeavesAThirdFile) {
    for (const AudioReplay& r : audioReplays()) {
        if (!r.inPlace || std::string(r.format) == "mp3" || std::string(r.format) == "ogg") continue;
        SCOPED_TRACE(r.name);
        support::TempDir dir;
        const std::string path = r.make(dir);
        const Bytes original = readBytes(path);
        RecordingIo io;
        inplace::EditHooks hooks;
        hooks.io = &io;
        unsigned phases = 0;
        hooks.alterPlan = replay::swappingPhases(0, phases);
        const inplace::EditResult result = inplace::stripChaptersInPlace(path, hooks);
        ASSERT_EQ(result.outcome, inplace::EditResult::Edited) << result.detail;
        EXPECT_NE(firstBadSectorState(original, io.steps, r.format), "");
    }
}

// FFmpeg's messages from a check's threads name the file as those of the
// caller's thread do.
TEST(InPlaceCheck, ItsThreadsWorkOnTheCallersFile) {
    const std::string file = "book.m4b";
    const chapters_tool::CurrentFile current(file);
    std::vector<const std::string*> seen(4, nullptr);
    chapters_tool::allAtOnce({[&] { seen[0] = chapters_tool::CurrentFile::name(); },
                              [&] { seen[1] = chapters_tool::CurrentFile::name(); },
                              [&] { seen[2] = chapters_tool::CurrentFile::name(); },
                              [&] { seen[3] = chapters_tool::CurrentFile::name(); }});
    for (const std::string* name : seen) EXPECT_EQ(name, &file);
}

}  // namespace
