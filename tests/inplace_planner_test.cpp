// SPDX-License-Identifier: MIT
// The in-place planners on crafted buffers: each refusal pinned by its
// reason, and what must be edited planned in the phases that keep a cut
// write harmless.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/matroska/strip.h"
#include "containers/mp4/strip.h"
#include "edit/plan.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills from the last byte backwards, so the result is big-endian and zero-padded: be(0x0102, 4)
// gives 00 00 01 02. High bytes that do not fit in `width` are dropped without a word, so callers
// pick a width that holds the value.
Bytes be(std::uint64_t value, int width) {
    Bytes out(static_cast<std::size_t>(width));
    for (int i = width - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = std::uint8_t(value);
    return out;
}

// A C string handed in here is cut at its first NUL, since it becomes a std::string on the way.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A file of the given bytes, planned by the MP4 or the Matroska planner.
inplace::PlanResult planOf(const Bytes& data, bool matroska) {
    support::TempDir dir;
    const std::string path = dir.path(matroska ? "crafted.mkv" : "crafted.mp4");
    // Built from an iterator range, so the NUL bytes that box sizes are full of survive.
    support::writeFile(path, std::string(data.begin(), data.end()));
    const int fd = ::open(path.c_str(), O_RDONLY);
    const inplace::FileReader file(fd, data.size());
    inplace::PlanResult result = matroska ? inplace::planMatroska(file) : inplace::planMp4(file);
    ::close(fd);
    return result;
}

// The file after a plan's writes.
Bytes applied(Bytes data, const inplace::EditPlan& plan) {
    for (const inplace::ByteWrite& write : plan.writes)
        std::copy(write.bytes.begin(), write.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(write.offset));
    return data;
}

// Matches the offset where a write begins, not a range that covers it, and returns the first such
// write. The pointer reaches into `plan` and lasts no longer than it does.
const inplace::ByteWrite* writeAt(const inplace::EditPlan& plan, std::uint64_t offset) {
    for (const inplace::ByteWrite& write : plan.writes)
        if (write.offset == offset) return &write;
    return nullptr;
}

// ---- MP4 ---------------------------------------------------------------------

Bytes box(const char* type, const Bytes& content) {
    return join({be(8 + content.size(), 4), text(type), content});
}

// What a crafted track says about itself. The defaults make an enabled audio track with no samples
// and no references; each test changes just the fields its case is about, including into tables
// that contradict each other.
struct TrackLayout {
    std::uint32_t id = 1;
    std::string handler = "soun";
    bool enabled = true;
    // When empty, no tref box is written at all, and `reference` and `alsoSync` have no effect.
    std::vector<std::uint32_t> chapters;  // a tref naming these tracks
    std::string reference = "chap";       // of this type
    bool alsoSync = false;                // and a sync reference to track 1 beside it
    // Absolute file offsets, as stco stores them, so they depend on what movie() puts before the
    // index.
    std::vector<std::uint32_t> chunkOffsets;
    std::vector<std::uint32_t> sampleSizes;
    std::uint32_t samplesPerChunk = 1;
    int headerVersion = 0;
    // Zero means the count follows `sampleSizes`, so a claim of zero samples over a filled table
    // cannot be expressed.
    std::uint32_t claimedSamples = 0;  // the stsz count, when not the table's
};

// Builds the boxes from the inside out, because each size field needs its finished content. Only
// the boxes and fields written here exist in the track; there is no mdhd or stsd, for example.
Bytes trak(const TrackLayout& layout) {
    // tkhd: version, flags, then times and the track ID (64-bit times in version 1).
    Bytes header = {std::uint8_t(layout.headerVersion), 0, 0, std::uint8_t(layout.enabled ? 3 : 0)};
    // The width moves the track ID: it sits 12 bytes into the content in version 0 (4 + 4 + 4) and
    // 20 in version 1 (4 + 8 + 8).
    const int timeWidth = layout.headerVersion == 1 ? 8 : 4;
    header = join({header, be(0, timeWidth), be(0, timeWidth), be(layout.id, 4), be(0, 4), be(0, timeWidth),
                   Bytes(60, 0)});
    // After version and flags, a common sample size of 0 says that a table of separate sizes
    // follows the count.
    Bytes sizes = join({be(0, 4), be(0, 4),
                        be(layout.claimedSamples ? layout.claimedSamples : layout.sampleSizes.size(), 4)});
    for (std::uint32_t size : layout.sampleSizes) sizes = join({sizes, be(size, 4)});
    Bytes offsets = join({be(0, 4), be(layout.chunkOffsets.size(), 4)});
    for (std::uint32_t offset : layout.chunkOffsets) offsets = join({offsets, be(offset, 4)});
    // One run: from chunk 1 on, each chunk holds `samplesPerChunk` samples of description 1. The
    // number of chunks comes from stco alone, so the three tables agree only when chunks times
    // samples per chunk equals the stsz count.
    const Bytes runs = join({be(0, 4), be(1, 4), be(1, 4), be(layout.samplesPerChunk, 4), be(1, 4)});
    const Bytes stbl = box("stbl", join({box("stsz", sizes), box("stco", offsets), box("stsc", runs)}));
    // The 13 zeros are the 12 reserved bytes and an empty, NUL-ended name.
    const Bytes hdlr = box("hdlr", join({be(0, 4), be(0, 4), text(layout.handler), Bytes(13, 0)}));
    Bytes content = box("tkhd", header);
    if (!layout.chapters.empty()) {
        Bytes ids;
        for (std::uint32_t id : layout.chapters) ids = join({ids, be(id, 4)});
        const Bytes sync = layout.alsoSync ? box("sync", be(1, 4)) : Bytes();
        content = join({content, box("tref", join({box(layout.reference.c_str(), ids), sync}))});
    }
    return box("trak", join({content, box("mdia", join({hdlr, box("minf", stbl)}))}));
}

// ftyp (16 bytes), an mdat whose content is [24, 24 + media), `between`, then
// the index, which `more` ends.
Bytes movie(const std::vector<TrackLayout>& tracks, std::size_t media = 200, const Bytes& between = {},
            const Bytes& more = {}) {
    Bytes moov;
    for (const TrackLayout& layout : tracks) moov = join({moov, trak(layout)});
    moov = join({moov, more});
    return join({box("ftyp", text("isom\0\0\0\0")), box("mdat", Bytes(media, 0x55)), between, box("moov", moov)});
}

constexpr std::uint32_t mediaStart = 24;

// One sample of 100 bytes at offset 24, so it covers [24, 124). It names track 2 as its chapters,
// and a movie without a track 2 leaves that reference dangling.
TrackLayout audio() {
    TrackLayout layout;
    layout.id = 1;
    layout.chapters = {2};
    layout.chunkOffsets = {mediaStart};
    layout.sampleSizes = {100};
    return layout;
}

// One chunk of two 10-byte samples at [124, 144), starting right where the audio sample ends. The
// ranges touch but share no byte, so the samples can be erased without harming the audio.
TrackLayout chapterText() {
    TrackLayout layout;
    layout.id = 2;
    layout.handler = "text";
    layout.enabled = false;
    layout.chunkOffsets = {mediaStart + 100};
    layout.sampleSizes = {10, 10};
    layout.samplesPerChunk = 2;
    return layout;
}

TEST(Mp4Planner, RefusesWhatItCannotBeSureOf) {
    // The enabled flag is the sole difference between the refused picture track in the table below
    // and the accepted one at the end of the test.
    const auto videoNamed = [](bool enabled) {
        TrackLayout video = chapterText();
        video.handler = "vide";
        video.enabled = enabled;
        return video;
    };
    // The audio track names itself, so the reference resolves, but to a track whose handler is
    // `soun`.
    TrackLayout selfNamed = audio();
    selfNamed.chapters = {1};
    TrackLayout inUuid = chapterText(), inMeta = chapterText(), shared = chapterText();
    // The chapter sample lies in a box after the media data (its content from 232).
    inUuid.chunkOffsets = inMeta.chunkOffsets = {232};
    // Puts the chapter samples at [74, 94), inside the audio sample's [24, 124); erasing them
    // would damage sound.
    shared.chunkOffsets = {mediaStart + 50};
    TrackLayout overCounted = chapterText();
    // The count says 50 while the box has room for two sizes: 200 bytes of table promised, 8
    // present.
    overCounted.claimedSamples = 50;
    TrackLayout disagreeing = chapterText();
    // The single chunk would hold 5 samples, yet stsz lists 2.
    disagreeing.samplesPerChunk = 5;
    TrackLayout referring = chapterText();
    // `chapters` holds the IDs for whatever type `reference` names, so this is a sync reference to
    // the audio track and not a chapter one.
    referring.chapters = {1};
    referring.reference = "sync";

    const struct {
        const char* name;
        Bytes file;
        const char* reason;
    } cases[] = {
        {"chapter reference to an enabled video track", movie({audio(), videoNamed(true)}),
         "a chapter reference to a track of another kind"},
        {"chapter reference to an audio track", movie({selfNamed}), "a chapter reference to a track of another kind"},
        {"chapter chunk inside a uuid box", movie({audio(), inUuid}, 200, box("uuid", Bytes(40, 1))),
         "a chapter sample outside the media data"},
        {"chapter chunk inside a meta box", movie({audio(), inMeta}, 200, box("meta", Bytes(40, 1))),
         "a chapter sample outside the media data"},
        {"chapter chunk shared with another track", movie({audio(), shared}),
         "a chapter sample that another track uses"},
        {"stsz count larger than its table", movie({audio(), overCounted}), "a track the walk cannot place"},
        {"stsc and stco that disagree", movie({audio(), disagreeing}),
         "a chapter track whose sample tables disagree or are too large"},
        {"a chapter reference to a missing track", movie({audio()}), "a chapter reference to a missing track"},
        {"a chapter track that names other tracks", movie({audio(), referring}),
         "a chapter track that refers to other tracks"},
        {"two index boxes", join({movie({audio(), chapterText()}), box("moov", {})}), "two index boxes"},
        {"movie fragments announced", movie({audio(), chapterText()}, 200, {}, box("mvex", {})), "a fragmented file"},
    };
    // The reason is compared word for word, so a case cannot pass by being refused for something
    // else, and rewording a reason in a planner means changing it here too.
    for (const auto& c : cases) {
        const inplace::PlanResult result = planOf(c.file, false);
        EXPECT_FALSE(result.plan) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
    // A disabled picture track named as chapter data is edited with the rest.
    EXPECT_TRUE(planOf(movie({audio(), videoNamed(false)}), false).plan);
}

// Where each box of the crafted movie lies: the text track is the second trak.
struct Places {
    // Both are where the box's size field begins; the type to be renamed lies 4 bytes further on.
    std::uint64_t textTrak, tref;
};

// Searches for the type names as plain bytes instead of walking boxes, which works because the
// filler and the other fields of these movies do not spell them. It needs at least two tracks, or
// at(1) throws, and with several tref boxes it reports the last.
Places placesIn(const Bytes& file) {
    const Bytes trakType = text("trak"), trefType = text("tref");
    std::vector<std::uint64_t> traks;
    std::uint64_t tref = 0;
    // `i` stands on the type, so starting at 4 keeps `i - 4`, the start of the box, from going
    // below zero.
    for (std::size_t i = 4; i + 4 <= file.size(); ++i) {
        if (std::equal(trakType.begin(), trakType.end(), file.begin() + static_cast<std::ptrdiff_t>(i))) traks.push_back(i - 4);
        if (std::equal(trefType.begin(), trefType.end(), file.begin() + static_cast<std::ptrdiff_t>(i))) tref = i - 4;
    }
    return {traks.at(1), tref};
}

TEST(Mp4Planner, KeepsTheOtherReferencesOfATrack) {
    TrackLayout withSync = audio();
    withSync.alsoSync = true;
    const Bytes file = movie({withSync, chapterText()});
    const inplace::PlanResult result = planOf(file, false);
    ASSERT_TRUE(result.plan) << result.reason;
    const Places places = placesIn(file);
    // The tref stays; its chap child (after the tref's 8-byte header) goes.
    EXPECT_EQ(writeAt(*result.plan, places.tref + 4), nullptr);
    // 8 passes the header of the tref and 4 the size field of its first child, which is the chap
    // box because trak() writes it before the sync box.
    const inplace::ByteWrite* chap = writeAt(*result.plan, places.tref + 8 + 4);
    ASSERT_NE(chap, nullptr);
    // Four bytes replace four and the size field stays, so the renamed box still fills its place
    // in the parent.
    EXPECT_EQ(chap->bytes, Bytes({'f', 'r', 'e', 'e'}));
    const Bytes after = applied(file, *result.plan);
    const Bytes sync = text("sync");
    EXPECT_TRUE(std::search(after.begin(), after.end(), sync.begin(), sync.end()) != after.end());
}

TEST(Mp4Planner, RenamesTracksFirstThenReferencesThenZeroes) {
    // Version 1 moves the track ID 8 bytes further; a planner reading it at the version 0 position
    // would not find track 2.
    for (int version : {0, 1}) {
        SCOPED_TRACE("tkhd version " + std::to_string(version));
        TrackLayout text = chapterText();
        text.headerVersion = version;
        const Bytes file = movie({audio(), text});
        const inplace::PlanResult result = planOf(file, false);
        ASSERT_TRUE(result.plan) << result.reason;
        const inplace::EditPlan& plan = *result.plan;
        // The track's ID, not its position: as the second track of the movie it would have index
        // 1.
        EXPECT_EQ(plan.removedStreamIds, std::vector<int>{2});
        const Places places = placesIn(file);
        const inplace::ByteWrite* track = writeAt(plan, places.textTrak + 4);
        const inplace::ByteWrite* reference = writeAt(plan, places.tref + 4);
        // Offset 124, where the chapter chunk begins. The 20 zeros expected below mean both
        // 10-byte samples are covered by one write.
        const inplace::ByteWrite* samples = writeAt(plan, mediaStart + 100);
        ASSERT_TRUE(track && reference && samples);
        EXPECT_EQ(track->bytes, Bytes({'f', 'r', 'e', 'e'}));
        EXPECT_EQ(reference->bytes, Bytes({'f', 'r', 'e', 'e'}));
        EXPECT_EQ(samples->bytes, Bytes(20, 0));
        // A cut between phases then leaves the sample bytes whole for as long as the track or a
        // reference to it may still be in use.
        EXPECT_LT(track->phase, reference->phase);
        EXPECT_LT(reference->phase, samples->phase);
        // Every content write comes after every rename.
        for (const inplace::ByteWrite& write : plan.writes)
            if (write.bytes.size() != 4) { EXPECT_EQ(write.phase, samples->phase); }
    }
}

// ---- Matroska ----------------------------------------------------------------

// An EBML element: its ID as stored, a size field of `sizeLength` bytes.
Bytes element(std::uint32_t id, const Bytes& content, int sizeLength = 0) {
    // The ID constants include their length marker bits, so their magnitude gives the stored
    // width: 0xB6 takes 1 byte, 0x4DBB 2, 0x2AD7B1 3 and 0x18538067 4.
    const int idBytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    // A size field of all ones means an unknown size, so one byte stops at 126 and two at 16382. A
    // width given by the caller is taken as it is.
    if (sizeLength == 0) sizeLength = content.size() < 127 ? 1 : content.size() < 16383 ? 2 : 4;
    Bytes size = be(content.size(), sizeLength);
    // The marker bit tells the width. For 200 bytes of content, 00 C8 becomes 40 C8; an 8-byte
    // field begins with 01.
    size[0] |= std::uint8_t(0x80 >> (sizeLength - 1));
    return join({be(id, idBytes), size, content});
}

// The value takes 4 bytes whatever it is, so the element's length depends on its ID alone.
Bytes uinteger(std::uint32_t id, std::uint64_t value) { return element(id, be(value, 4)); }

constexpr std::uint32_t kSegment = 0x18538067, kSeekHead = 0x114D9B74, kSeek = 0x4DBB, kSeekId = 0x53AB,
                        kSeekPosition = 0x53AC, kInfo = 0x1549A966, kChapters = 0x1043A770,
                        kEdition = 0x45B9, kAtom = 0xB6, kChapterUid = 0x73C4, kChapterStart = 0x91,
                        kTags = 0x1254C367, kTag = 0x7373, kTargets = 0x63C0, kTagChapterUid = 0x63C4,
                        kSimpleTag = 0x67C8, kTagName = 0x45A3, kTagString = 0x4487, kCrc = 0xBF;

Bytes ebmlHeader() { return element(0x1A45DFA3, element(0x4282, text("matroska"))); }

// One edition with one chapter, 23 bytes in all. Its ChapterUID of 5 is what a tag must aim at to
// count as this chapter's.
Bytes chaptersElement() {
    return element(kChapters,
                   element(kEdition, element(kAtom, join({uinteger(kChapterUid, 5), uinteger(kChapterStart, 0)}))));
}

// 22 bytes: a 5-byte header and one 17-byte Seek. The Seek is tied to the chapters by the ID it
// holds; its position is a constant that does not follow the layout of a test.
Bytes seekHead() {
    return element(kSeekHead, element(kSeek, join({element(kSeekId, be(kChapters, 4)), uinteger(kSeekPosition, 64)})));
}

// The Segment's size is forced to 8 bytes, so its header is 12 bytes for any content and tests can
// compute offsets from that.
Bytes matroska(const Bytes& level1) { return join({ebmlHeader(), element(kSegment, level1, 8)}); }

// Reads an EBML size field at `at`; `length` gets its width.
std::uint64_t sizeAt(const Bytes& data, std::size_t at, int& length) {
    // The width is the number of leading zero bits plus one, so the first byte must not be zero.
    // 40 C8 has one leading zero: width 2, and with the marker masked off the value is 200.
    length = 1;
    while (!(data[at] & (0x80 >> (length - 1)))) ++length;
    std::uint64_t value = data[at] & (0xFF >> length);
    for (int i = 1; i < length; ++i) value = value << 8 | data[at + static_cast<std::size_t>(i)];
    return value;
}

// True when [at, at + total) reads as one or more EBML Voids that tile it exactly.
bool voidsTile(const Bytes& data, std::size_t at, std::size_t total) {
    const std::size_t end = at + total;
    // A Void reaching past `end` also stops the loop, and the comparison after it then fails.
    while (at < end) {
        if (data[at] != 0xEC) return false;
        int length = 0;
        const std::uint64_t content = sizeAt(data, at + 1, length);
        if (content == (std::uint64_t(1) << (7 * length)) - 1) return false;  // unknown size
        at += 1 + static_cast<std::size_t>(length) + content;
    }
    return at == end;
}

TEST(MatroskaPlanner, VoidsOfEverySizeAreWellFormed) {
    std::vector<std::uint64_t> sizes;
    // Two bytes is the smallest Void, an ID and a size of zero. The range runs past 128 and 16385,
    // the largest totals that 1-byte and 2-byte size fields can describe.
    for (std::uint64_t size = 2; size <= 20000; ++size) sizes.push_back(size);
    // The last is the most a 4-byte size field can describe: 1 + 4 + (2^28 - 2). It makes the test
    // hold a buffer of about 256 MiB.
    for (std::uint64_t size : {std::uint64_t(1) << 21, (std::uint64_t(1) << 28) + 3}) sizes.push_back(size);
    for (std::uint64_t size : sizes) {
        const auto bytes = inplace::voidOf(size);
        ASSERT_TRUE(bytes) << size;
        ASSERT_EQ(bytes->size(), size);
        ASSERT_TRUE(voidsTile(*bytes, 0, static_cast<std::size_t>(size))) << size;
    }
    EXPECT_FALSE(inplace::voidOf(1));
}

TEST(MatroskaPlanner, RefusesWhatItCannotPlace) {
    // A Seek whose size runs past its SeekHead: the SeekHead claims fewer bytes.
    Bytes overrunning = seekHead();
    // Byte 4 is the SeekHead's 1-byte size, 17, which becomes 13. Its Seek still claims 14 bytes
    // of content where 10 remain. Dropping 4 bytes from the end keeps the next element right
    // behind the shortened SeekHead.
    overrunning[4] = std::uint8_t(0x80 | ((overrunning[4] & 0x7F) - 4));
    overrunning.resize(overrunning.size() - 4);
    // Chapters whose last bytes lie after the Segment's declared end.
    const Bytes chapters = chaptersElement();
    // The Segment declares 21 of the 23 bytes while the file holds them all, so the refusal has to
    // come from the Segment's end and not from the end of the file.
    const Bytes pastSegment = join({ebmlHeader(), element(kSegment, Bytes(chapters.begin(), chapters.end() - 2), 8),
                                    Bytes(chapters.end() - 2, chapters.end())});
    const struct {
        const char* name;
        Bytes file;
        const char* reason;
    } cases[] = {
        {"a CRC-32 over the whole Segment", matroska(join({element(kCrc, Bytes(4, 0)), chaptersElement()})),
         "a CRC-32 over the whole Segment"},
        {"an element past its parent", matroska(join({overrunning, chaptersElement()})),
         "a SeekHead the walk cannot place"},
        {"a level-1 element past the Segment", pastSegment, "a Segment element the walk cannot place"},
        {"not Matroska", join({element(0x1A45DFA3, element(0x4282, text("other"))), element(kSegment, {}, 8)}),
         "not a Matroska document"},
    };
    for (const auto& c : cases) {
        const inplace::PlanResult result = planOf(c.file, true);
        EXPECT_FALSE(result.plan) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
}

TEST(MatroskaPlanner, KeepsTagsAimedAtNoChapter) {
    // ChapterUID 0 aims at no chapter in particular: the tag describes the whole file.
    const Bytes tag = element(kTag, join({element(kTargets, uinteger(kTagChapterUid, 0)),
                                          element(kSimpleTag, join({element(kTagName, text("TITLE")),
                                                                    element(kTagString, text("whole"))}))}));
    const Bytes file = matroska(join({chaptersElement(), element(kTags, tag)}));
    const inplace::PlanResult result = planOf(file, true);
    ASSERT_TRUE(result.plan) << result.reason;
    // 12 is the Segment's header. Every write must begin before the Tags element, so the chapters
    // may go while the tag stays.
    const std::size_t tags = ebmlHeader().size() + 12 + chaptersElement().size();
    for (const inplace::ByteWrite& write : result.plan->writes) EXPECT_LT(write.offset, tags);
    EXPECT_FALSE(result.plan->dropsFileTags);
}

TEST(MatroskaPlanner, BreaksTheIdThenErasesThenCompletesTheVoid) {
    // A chapter tag longer than a 2-byte ID's tail can size: a Void over its
    // header and a second over its content.
    const Bytes tag = element(kTag, join({element(kTargets, uinteger(kTagChapterUid, 5)),
                                          element(kSimpleTag, join({element(kTagName, text("TITLE")),
                                                                    element(kTagString, Bytes(200, 'x'))}))}));
    // Stands between the edited elements as a bystander; the loop at the end checks that it stays
    // as it was.
    const Bytes info = element(kInfo, uinteger(0x2AD7B1, 1000000));
    const Bytes level1 = join({seekHead(), info, chaptersElement(), element(kTags, tag)});
    const Bytes file = matroska(level1);
    const inplace::PlanResult result = planOf(file, true);
    ASSERT_TRUE(result.plan) << result.reason;
    const inplace::EditPlan& plan = *result.plan;
    EXPECT_TRUE(plan.dropsFileTags == false);

    const std::size_t segmentData = ebmlHeader().size() + 4 + 8;
    const std::size_t chapters = segmentData + seekHead().size() + info.size();
    const std::size_t chaptersSize = chaptersElement().size();
    // Repeats the rule by which element() picks a size width. Here the tag is 230 bytes, so the
    // Tags header takes 4 + 2.
    const std::size_t tagStart = chapters + chaptersSize + 4 + (tag.size() < 127 ? 1 : 2);  // after the Tags header
    // 5 passes the SeekHead's own header: the Seek inside is voided, the SeekHead stays.
    const std::size_t seekStart = segmentData + 5;

    // Each element: its ID's tail first, its content next, its first byte last.
    for (std::size_t start : {chapters, tagStart, seekStart}) {
        SCOPED_TRACE(start);
        const inplace::ByteWrite* tail = writeAt(plan, start + 1);
        const inplace::ByteWrite* first = writeAt(plan, start);
        ASSERT_TRUE(tail && first);
        EXPECT_EQ(first->bytes, Bytes{0xEC});
        EXPECT_LT(tail->phase, first->phase);
        // Writes that begin just behind the ID's second byte must wait for a later phase, so the
        // ID is broken before anything it describes is touched.
        for (const inplace::ByteWrite& write : plan.writes)
            if (write.offset > start + 1 && write.offset < start + 8) { EXPECT_GT(write.phase, tail->phase); }
    }
    const Bytes after = applied(file, plan);
    EXPECT_TRUE(voidsTile(after, chapters, chaptersSize));
    EXPECT_TRUE(voidsTile(after, tagStart, tag.size()));
    EXPECT_EQ(after[tagStart + tag.size() - 5], 0) << "the tag's text is erased";
    // Nothing else changed.
    for (std::size_t i = 0; i < file.size(); ++i) {
        // The headers of Tags and SeekHead fall outside these ranges, so both parents must keep
        // their sizes, and the Voids have to fill exactly the room of what they replace.
        const bool edited = (i >= chapters && i < chapters + chaptersSize) || (i >= tagStart && i < tagStart + tag.size()) ||
                            (i >= seekStart && i < seekStart + seekHead().size() - 5);
        if (!edited) { ASSERT_EQ(after[i], file[i]) << i; }
    }
}

}  // namespace
