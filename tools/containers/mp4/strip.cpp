// SPDX-License-Identifier: MIT
// The MP4 box walk. The index (moov) is read into memory once; every size is
// checked against its parent and the file before it is used, and anything
// the walk does not fully understand ends it with a reason instead of a plan.
#include "containers/mp4/strip.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "containers/bytes.h"
#include "containers/mp4/index.h"

namespace inplace {
namespace {

// A file's tracks and chapter references; more is not a real file.
constexpr std::size_t mostTracks = 4096;
// Chapter samples are zeroed and their old bytes kept until the edit is
// checked: a few per chapter, a few megabytes of pictures at most.
constexpr std::size_t mostChapterChunks = 1 << 17;
constexpr std::uint64_t mostChapterBytes = std::uint64_t(64) << 20;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// Reads one box header from `header` (at least 8 bytes, 16 when `available`
// allows) of a box at `offset` inside a parent ending at `limit`. Size 0 (to
// the end) is taken only where `zeroMeansToLimit`.
bool parseHeader(const std::uint8_t* header, std::uint64_t available, std::uint64_t offset,
                 std::uint64_t limit, bool zeroMeansToLimit, Box& box) {
    if (available < 8 || offset > limit || limit - offset < 8) return false;
    box.offset = offset;
    box.type = be32(header + 4);
    const std::uint32_t size32 = be32(header);
    if (size32 == 1) {
        if (available < 16) return false;
        box.headerSize = 16;
        box.size = be64(header + 8);
    } else if (size32 == 0) {
        if (!zeroMeansToLimit) return false;
        box.headerSize = 8;
        box.size = limit - offset;
    } else {
        box.headerSize = 8;
        box.size = size32;
    }
    return box.size >= box.headerSize && box.size <= limit - offset;
}

// The moov box held in memory, addressed by file offsets.
class Index {
public:
    Index(std::vector<std::uint8_t> bytes, std::uint64_t base) : bytes_(std::move(bytes)), base_(base) {}

    const std::uint8_t* at(std::uint64_t fileOffset) const { return bytes_.data() + (fileOffset - base_); }

    // The boxes that tile `parent`'s content. QuickTime may close a list with
    // a 32-bit zero, so a tail shorter than a box header is allowed.
    bool children(const Box& parent, std::vector<Box>& out) const {
        out.clear();
        std::uint64_t position = parent.contentOffset();
        const std::uint64_t end = parent.end();
        while (end - position >= 8) {
            Box box;
            if (!parseHeader(at(position), end - position, position, end, false, box)) return false;
            if (out.size() >= mostTracks * 4) return false;
            out.push_back(box);
            position = box.end();
        }
        return true;
    }

    // The content of `box`, or nothing when it is shorter than `least`.
    const std::uint8_t* content(const Box& box, std::uint64_t least) const {
        return box.contentSize() < least ? nullptr : at(box.contentOffset());
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t base_;
};

// The one child of a given type, or false when there are several.
bool onlyChild(const std::vector<Box>& children, std::uint32_t type, std::optional<Box>& found) {
    found.reset();
    for (const Box& child : children) {
        if (child.type != type) continue;
        if (found) return false;
        found = child;
    }
    return true;
}

// Where a track's samples lie, chunk by chunk: [start, end) in the file.
using Extent = std::pair<std::uint64_t, std::uint64_t>;

// A track's sample tables, read in place from the index: sizes (stsz or
// stz2), chunk offsets (stco or co64) and chunk runs (stsc).
struct SampleTable {
    std::uint32_t constantSize = 0;
    std::uint64_t sampleCount = 0;
    const std::uint8_t* sizes = nullptr;  // when constantSize is 0
    unsigned sizeBits = 32;
    const std::uint8_t* chunkOffsets = nullptr;
    std::uint64_t chunkCount = 0;
    bool wideOffsets = false;
    const std::uint8_t* chunkRuns = nullptr;  // 12 bytes each: first chunk (from 1), samples per chunk, description
    std::uint64_t runCount = 0;

    std::uint64_t sizeOf(std::uint64_t sample) const {
        if (constantSize != 0) return constantSize;
        if (sizeBits == 32) return be32(sizes + 4 * sample);
        if (sizeBits == 16) return std::uint32_t(sizes[2 * sample]) << 8 | sizes[2 * sample + 1];
        if (sizeBits == 8) return sizes[sample];
        return sample % 2 == 0 ? sizes[sample / 2] >> 4 : sizes[sample / 2] & 0x0F;
    }
    std::uint64_t offsetOf(std::uint64_t chunk) const {
        return wideOffsets ? be64(chunkOffsets + 8 * chunk) : be32(chunkOffsets + 4 * chunk);
    }
};

// A track: what the chapter rule sees of it, and where its boxes lie.
struct Track : TrackLinks {
    Box trak;
    std::optional<Box> tref;
    std::vector<Box> trefChildren;
    std::vector<Box> nero;  // trak/udta/chpl
    std::optional<SampleTable> samples;
};

bool readStsz(const Index& index, const Box& box, SampleTable& table) {
    const std::uint8_t* p = index.content(box, 12);
    if (p == nullptr) return false;
    table.constantSize = be32(p + 4);
    table.sampleCount = be32(p + 8);
    table.sizes = p + 12;
    return table.constantSize != 0 || table.sampleCount <= (box.contentSize() - 12) / 4;
}

bool readStz2(const Index& index, const Box& box, SampleTable& table) {
    const std::uint8_t* p = index.content(box, 12);
    if (p == nullptr) return false;
    table.sizeBits = p[7];
    table.sampleCount = be32(p + 8);
    table.sizes = p + 12;
    if (table.sizeBits != 4 && table.sizeBits != 8 && table.sizeBits != 16) return false;
    return table.sampleCount <= (box.contentSize() - 12) * 8 / table.sizeBits;
}

bool readChunkOffsets(const Index& index, const Box& box, bool wide, SampleTable& table) {
    const std::uint8_t* p = index.content(box, 8);
    if (p == nullptr) return false;
    table.chunkCount = be32(p + 4);
    table.chunkOffsets = p + 8;
    table.wideOffsets = wide;
    return table.chunkCount <= (box.contentSize() - 8) / (wide ? 8 : 4);
}

bool readStsc(const Index& index, const Box& box, SampleTable& table) {
    const std::uint8_t* p = index.content(box, 8);
    if (p == nullptr) return false;
    table.runCount = be32(p + 4);
    table.chunkRuns = p + 8;
    if (table.runCount > (box.contentSize() - 8) / 12) return false;
    std::uint32_t previous = 0;
    for (std::uint64_t i = 0; i < table.runCount; ++i) {
        const std::uint32_t first = be32(table.chunkRuns + 12 * i);
        if (first <= previous) return false;  // chunk numbers start at 1 and only grow
        previous = first;
    }
    return true;
}

// Calls `visit(start, end)` for each chunk's extent in the file. `strict`: the
// chunks must hold exactly the samples the size table lists, as they must for
// a track we zero; otherwise the tables are read as far as they agree.
template <class Visit>
bool forEachChunk(const SampleTable& table, bool strict, Visit visit) {
    std::uint64_t sample = 0;
    std::uint64_t run = 0;
    for (std::uint64_t chunk = 0; chunk < table.chunkCount; ++chunk) {
        while (run + 1 < table.runCount && be32(table.chunkRuns + 12 * (run + 1)) <= chunk + 1) ++run;
        std::uint64_t count = 0;
        if (table.runCount > 0 && be32(table.chunkRuns + 12 * run) <= chunk + 1)
            count = be32(table.chunkRuns + 12 * run + 4);
        if (count > table.sampleCount - sample) {
            if (strict) return false;
            count = table.sampleCount - sample;
        }
        std::uint64_t bytes = 0;
        if (table.constantSize != 0) {
            bytes = count * table.constantSize;  // both below 2^32
        } else {
            for (std::uint64_t i = 0; i < count; ++i) bytes += table.sizeOf(sample + i);  // below 2^64
        }
        sample += count;
        const std::uint64_t offset = table.offsetOf(chunk);
        if (bytes > 0 && !visit(offset, saturatingAdd(offset, bytes))) return false;
    }
    return !strict || sample == table.sampleCount;
}

// Merges extents into sorted, disjoint ones.
std::vector<Extent> merged(std::vector<Extent> extents) {
    std::sort(extents.begin(), extents.end());
    std::vector<Extent> out;
    for (const Extent& extent : extents) {
        if (!out.empty() && extent.first <= out.back().second)
            out.back().second = std::max(out.back().second, extent.second);
        else
            out.push_back(extent);
    }
    return out;
}

bool overlapsAny(const Extent& extent, const std::vector<Extent>& sortedDisjoint) {
    auto next = std::upper_bound(sortedDisjoint.begin(), sortedDisjoint.end(), Extent{extent.first, ~0ull});
    if (next != sortedDisjoint.begin() && std::prev(next)->second > extent.first) return true;
    return next != sortedDisjoint.end() && next->first < extent.second;
}

bool insideAny(const Extent& extent, const std::vector<Extent>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Extent& range) {
        return extent.first >= range.first && extent.second <= range.second;
    });
}

// The sample tables of a track's stbl; a track without samples has none.
// False: the walk cannot place them.
bool readSampleTables(const Index& index, const Box& stbl, Track& track) {
    std::vector<Box> tables;
    if (!index.children(stbl, tables)) return false;
    std::optional<Box> stsz, stz2, stco, co64, stsc;
    if (!onlyChild(tables, fourcc("stsz"), stsz) || !onlyChild(tables, fourcc("stz2"), stz2) ||
        !onlyChild(tables, fourcc("stco"), stco) || !onlyChild(tables, fourcc("co64"), co64) ||
        !onlyChild(tables, fourcc("stsc"), stsc))
        return false;
    const bool hasSizes = stsz || stz2, hasOffsets = stco || co64;
    if ((stsz && stz2) || (stco && co64)) return false;
    if (!hasSizes && !hasOffsets && !stsc) return true;  // a track without samples
    if (!hasSizes || !hasOffsets || !stsc) return false;
    SampleTable table;
    if (!(stsz ? readStsz(index, *stsz, table) : readStz2(index, *stz2, table))) return false;
    if (!(stco ? readChunkOffsets(index, *stco, false, table) : readChunkOffsets(index, *co64, true, table)))
        return false;
    if (!readStsc(index, *stsc, table)) return false;
    track.samples = std::move(table);
    return true;
}

// The track's ID and flags, from its tkhd.
bool readTrackHeader(const Index& index, const Box& tkhd, Track& track) {
    const std::uint8_t* header = index.content(tkhd, 4);
    if (header == nullptr) return false;
    const std::uint64_t idAt = header[0] == 1 ? 20 : 12;
    header = index.content(tkhd, idAt + 4);
    if (header == nullptr) return false;
    track.flags = be24(header + 1);
    track.id = be32(header + idAt);
    return true;
}

// The tracks a tref names, by reference type.
bool readReferences(const Index& index, Track& track) {
    if (!index.children(*track.tref, track.trefChildren)) return false;
    for (const Box& reference : track.trefChildren) {
        if (reference.contentSize() % 4 != 0) return false;
        std::vector<std::uint32_t> ids;
        const std::uint8_t* p = index.at(reference.contentOffset());
        for (std::uint64_t i = 0; i < reference.contentSize() / 4; ++i) ids.push_back(be32(p + 4 * i));
        track.references.emplace_back(reference.type, std::move(ids));
    }
    return true;
}

// The track's handler, from mdia/hdlr, and its samples, from mdia/minf/stbl.
bool readMedia(const Index& index, const Box& mdia, Track& track) {
    std::vector<Box> media;
    if (!index.children(mdia, media)) return false;
    std::optional<Box> hdlr, minf;
    if (!onlyChild(media, fourcc("hdlr"), hdlr) || !onlyChild(media, fourcc("minf"), minf)) return false;
    if (!hdlr || !minf) return false;
    const std::uint8_t* handler = index.content(*hdlr, 12);
    if (handler == nullptr) return false;
    track.handler = be32(handler + 8);

    std::vector<Box> information;
    std::optional<Box> stbl;
    if (!index.children(*minf, information) || !onlyChild(information, fourcc("stbl"), stbl)) return false;
    if (!stbl) return false;
    return readSampleTables(index, *stbl, track);
}

// Reads what the edit needs from one trak. False: the walk cannot place something.
bool readTrack(const Index& index, const Box& trak, Track& track) {
    track.trak = trak;
    std::vector<Box> children;
    if (!index.children(trak, children)) return false;
    std::optional<Box> tkhd, mdia, udta;
    if (!onlyChild(children, fourcc("tkhd"), tkhd) || !onlyChild(children, fourcc("mdia"), mdia) ||
        !onlyChild(children, fourcc("tref"), track.tref) || !onlyChild(children, fourcc("udta"), udta))
        return false;
    if (!tkhd || !mdia) return false;
    if (!readTrackHeader(index, *tkhd, track)) return false;
    if (track.tref && !readReferences(index, track)) return false;
    if (udta) {
        std::vector<Box> items;
        if (!index.children(*udta, items)) return false;
        for (const Box& item : items)
            if (item.type == fourcc("chpl")) track.nero.push_back(item);
    }
    return readMedia(index, *mdia, track);
}

// The phases of an MP4 edit. A box whose type is cut anywhere in its four
// bytes is of a type nobody reads, so each rename is safe on its own; the
// chapter tracks go before the references that name them, since a chapter
// track without its reference reads as a subtitle track; contents and samples
// are zeroed only once nothing names them.
enum Mp4Phase : unsigned { chapterTracksFreed = 1, referencesFreed = 2, contentsZeroed = 3 };

void renameToFree(const Box& box, unsigned renamePhase, std::vector<ByteWrite>& writes) {
    writes.push_back({box.offset + 4, {'f', 'r', 'e', 'e'}, renamePhase});
    if (box.contentSize() > 0) writes.push_back(zeros(box.contentOffset(), box.contentSize(), contentsZeroed));
}

// The top level: one index, the media data, nothing fragmented. Empty, or
// why the editor is unsure.
std::string walkTopLevel(const FileReader& file, std::optional<Box>& moov, std::vector<Extent>& mediaData) {
    for (std::uint64_t position = 0; position < file.size();) {
        std::uint8_t header[16] = {};
        const std::uint64_t available = std::min<std::uint64_t>(16, file.size() - position);
        if (!file.read(position, header, available)) return "cannot read the file";
        Box box;
        if (!parseHeader(header, available, position, file.size(), true, box))
            return "a top-level box overruns the file";
        if (box.type == fourcc("moof") || box.type == fourcc("mfra")) return "a fragmented file";
        if (box.type == fourcc("moov")) {
            if (moov) return "two index boxes";
            moov = box;
        }
        if (box.type == fourcc("mdat")) mediaData.emplace_back(box.contentOffset(), box.end());
        position = box.end();
    }
    if (!moov) return "no index box";
    if (moov->size > largestIndex) return "an index too large to edit in memory";
    return {};
}

// The movie's tracks and its own Nero chapter boxes. Empty, or why the editor is unsure.
std::string readMovie(const Index& index, const Box& moov, std::vector<Track>& tracks, std::vector<Box>& nero) {
    std::vector<Box> movie;
    if (!index.children(moov, movie)) return "a box in the index overruns its parent";
    for (const Box& box : movie) {
        if (box.type == fourcc("mvex")) return "a fragmented file";
        if (box.type == fourcc("trak")) {
            if (tracks.size() >= mostTracks) return "too many tracks";
            Track track;
            if (!readTrack(index, box, track)) return "a track the walk cannot place";
            tracks.push_back(std::move(track));
        } else if (box.type == fourcc("udta")) {
            std::vector<Box> items;
            if (!index.children(box, items)) return "a box in the user data overruns its parent";
            for (const Box& item : items)
                if (item.type == fourcc("chpl")) nero.push_back(item);
        }
    }
    return {};
}

// The chapter tracks' samples: inside the media data, few enough to keep
// their old bytes in memory, and shared with no other track. Empty, or why
// the editor is unsure.
std::string placeChapterSamples(const std::vector<Track>& tracks, const std::set<std::size_t>& chapterTracks,
                                const std::vector<Extent>& mediaData, std::vector<Extent>& chapterSamples) {
    std::uint64_t chapterBytes = 0;
    for (std::size_t i : chapterTracks) {
        if (!tracks[i].samples) continue;
        const bool agree = forEachChunk(*tracks[i].samples, true, [&](std::uint64_t start, std::uint64_t end) {
            chapterBytes = saturatingAdd(chapterBytes, end - start);
            chapterSamples.emplace_back(start, end);
            return chapterSamples.size() <= mostChapterChunks && chapterBytes <= mostChapterBytes;
        });
        if (!agree) return "a chapter track whose sample tables disagree or are too large";
    }
    chapterSamples = merged(std::move(chapterSamples));
    for (const Extent& extent : chapterSamples)
        if (!insideAny(extent, mediaData)) return "a chapter sample outside the media data";
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (chapterSamples.empty()) break;
        if (chapterTracks.count(i) || !tracks[i].samples) continue;
        const bool apart = forEachChunk(*tracks[i].samples, false, [&](std::uint64_t start, std::uint64_t end) {
            return !overlapsAny({start, end}, chapterSamples);
        });
        if (!apart) return "a chapter sample that another track uses";
    }
    return {};
}

// The writes: the chapter tracks, the references to them and every Nero box
// freed, the chapter samples zeroed.
EditPlan planWrites(const std::vector<Track>& tracks, const std::set<std::size_t>& chapterTracks,
                    std::vector<Box> nero, const std::vector<Extent>& chapterSamples) {
    EditPlan plan;
    std::size_t references = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Track& track = tracks[i];
        if (chapterTracks.count(i)) {
            renameToFree(track.trak, chapterTracksFreed, plan.writes);
            plan.removedStreamIds.push_back(static_cast<int>(track.id));
            continue;
        }
        nero.insert(nero.end(), track.nero.begin(), track.nero.end());
        for (const Box& reference : track.trefChildren) {
            if (reference.type != fourcc("chap")) continue;
            ++references;
            // A tref that holds nothing else goes whole.
            renameToFree(track.trefChildren.size() == 1 ? *track.tref : reference, referencesFreed, plan.writes);
        }
    }
    for (const Box& box : nero) renameToFree(box, referencesFreed, plan.writes);
    for (const Extent& extent : chapterSamples)
        plan.writes.push_back(zeros(extent.first, extent.second - extent.first, contentsZeroed));
    plan.summary = std::to_string(nero.size()) + " Nero chapter box(es), " + std::to_string(references) +
                   " chapter reference(s), " + std::to_string(chapterTracks.size()) + " chapter track(s)";
    return plan;
}

}  // namespace

PlanResult planMp4(const FileReader& file) {
    std::optional<Box> moov;
    std::vector<Extent> mediaData;
    if (std::string reason = walkTopLevel(file, moov, mediaData); !reason.empty()) return unsure(std::move(reason));
    auto moovBytes = file.bytes(moov->offset, moov->size);
    if (!moovBytes) return unsure("cannot read the index");
    const Index index(std::move(*moovBytes), moov->offset);

    std::vector<Track> tracks;
    std::vector<Box> nero;
    if (std::string reason = readMovie(index, *moov, tracks, nero); !reason.empty()) return unsure(std::move(reason));
    std::set<std::size_t> chapterTracks;
    if (std::string reason = findChapterTracks({tracks.begin(), tracks.end()}, chapterTracks); !reason.empty())
        return unsure(std::move(reason));
    std::vector<Extent> chapterSamples;
    if (std::string reason = placeChapterSamples(tracks, chapterTracks, mediaData, chapterSamples); !reason.empty())
        return unsure(std::move(reason));

    EditPlan plan = planWrites(tracks, chapterTracks, std::move(nero), chapterSamples);
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    return {std::move(plan), {}};
}

}  // namespace inplace
