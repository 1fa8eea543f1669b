// SPDX-License-Identifier: MIT
// The index (moov) is read into memory once and rebuilt box by box: the old
// chapter boxes and tracks left out, the new ones added, every other box
// kept byte for byte but for its chunk offsets when the media moves.
#include "containers/mp4/set.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chapters.h"
#include "io/file_io.h"
#include "io/file_names.h"
#include "containers/bytes.h"
#include "containers/mp4/index.h"
#include "edit/plan.h"
#include "containers/times.h"
#include "edit/check.h"
#include "io/safe_open.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace chapters_set {
namespace {

using inplace::addBe16;
using inplace::addBe32;
using inplace::addBe64;
using inplace::be32;
using inplace::be64;
using inplace::Box;
using inplace::ByteWrite;
using inplace::FileReader;
using inplace::fourcc;
using inplace::nearestMillisecond;
using inplace::putBe32;
using inplace::putBe64;
using Bytes = std::vector<std::uint8_t>;

// Free space left after a copy's moov, so that the next edit fits in place.
constexpr std::uint64_t copyPadding = 4096;
constexpr std::uint64_t copyAlignment = 4096;
// The Nero box counts its chapters and their title lengths in one byte.
constexpr std::size_t neroMost = mostNeroChapters;
// The chapter track's clock: milliseconds.
constexpr std::uint32_t chapterTimescale = 1000;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void append(Bytes& out, const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }
void addZeros(Bytes& out, std::size_t count) { out.insert(out.end(), count, 0); }

Bytes box(std::uint32_t type, const Bytes& content) {
    Bytes out;
    addBe32(out, static_cast<std::uint32_t>(content.size() + 8));
    addBe32(out, type);
    append(out, content);
    return out;
}

// A full box: version and flags, then its content.
Bytes fullBox(std::uint32_t type, std::uint32_t versionAndFlags, const Bytes& content) {
    Bytes body;
    addBe32(body, versionAndFlags);
    append(body, content);
    return box(type, body);
}

// The boxes that tile [begin, end) of `data`. QuickTime may close a list with
// a 32-bit zero, so a tail shorter than a box header is allowed.
std::vector<Box> childrenOf(const Bytes& data, std::size_t begin, std::size_t end) {
    std::vector<Box> out;
    std::size_t position = begin;
    while (end - position >= 8) {
        Box b;
        b.offset = position;
        b.type = be32(&data[position + 4]);
        const std::uint32_t size32 = be32(&data[position]);
        if (size32 == 1) {
            if (end - position < 16) throw Unsure{"a box runs past its parent"};
            const std::uint64_t size64 = be64(&data[position + 8]);
            b.headerSize = 16;
            b.size = size64 > end - position ? 0 : static_cast<std::size_t>(size64);
        } else {
            b.headerSize = 8;
            b.size = size32;
        }
        if (b.size < b.headerSize || b.size > end - position) throw Unsure{"a box runs past its parent"};
        out.push_back(b);
        position = b.end();
    }
    if (end - position >= 4 && be32(&data[position]) != 0) throw Unsure{"stray bytes in a box"};
    return out;
}

std::vector<Box> childrenOf(const Bytes& data, const Box& parent) {
    return childrenOf(data, parent.contentOffset(), parent.end());
}

std::optional<Box> childOf(const Bytes& data, const Box& parent, std::uint32_t type) {
    std::optional<Box> found;
    for (const Box& child : childrenOf(data, parent)) {
        if (child.type != type) continue;
        if (found) throw Unsure{"two boxes of one kind where one belongs"};
        found = child;
    }
    return found;
}

Bytes bytesOf(const Bytes& data, const Box& b) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(b.offset), data.begin() + static_cast<std::ptrdiff_t>(b.end()));
}

// A box rebuilt from its own header type and new children.
Bytes rebuilt(std::uint32_t type, const std::vector<Bytes>& children) {
    Bytes content;
    for (const Bytes& child : children) append(content, child);
    return box(type, content);
}

// A top-level box of the file.
struct TopBox {
    std::uint64_t offset, size;
    std::uint32_t type;
    // Its size in the 32 bits of its header, not 64 bits nor "to the end of the file".
    bool plainSize = true;
    bool toTheEnd = false;  // its size 0: it ends where the file does
    std::uint64_t end() const { return offset + size; }
};

std::vector<TopBox> topLevel(const FileReader& file) {
    std::vector<TopBox> boxes;
    std::uint64_t position = 0;
    while (position < file.size()) {
        std::uint8_t header[16] = {};
        const std::uint64_t left = file.size() - position;
        if (left < 8 || !file.read(position, header, static_cast<std::size_t>(std::min<std::uint64_t>(16, left))))
            throw Unsure{"the file ends inside a box header"};
        std::uint64_t size = be32(header);
        if (size == 1) {
            if (left < 16) throw Unsure{"the file ends inside a box header"};
            size = be64(header + 8);
            if (size < 16) throw Unsure{"a malformed box size"};
        } else if (size == 0) {
            size = left;  // to the end of the file
        } else if (size < 8) {
            throw Unsure{"a malformed box size"};
        }
        if (size > left) throw Unsure{"a box runs past the end of the file"};
        boxes.push_back({position, size, be32(header + 4), be32(header) == size, be32(header) == 0});
        if (boxes.size() > 100000) throw Unsure{"too many top-level boxes"};
        position += size;
    }
    return boxes;
}

// What the walk of the index found: a track as the chapter rule sees it, and its box.
struct Track : inplace::TrackLinks {
    Box trak;
    std::vector<std::uint32_t> chapterRefs;  // tref/chap
};

struct Index {
    Bytes moov;  // the whole box, header included
    Box root;
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;  // in the movie's timescale
    std::vector<Track> tracks;
    std::set<std::uint32_t> oldChapterTracks;
    std::uint32_t newTrackId = 0;
    // The tracks that name the chapter track: the first audio and the first
    // video track, as some players look on one only.
    std::set<std::size_t> targets;
    bool quickTime = false;  // no ftyp, or QuickTime's brand: handler names are counted strings
};

// The track's ID and flags, from its tkhd.
void readTrackHeader(const Bytes& data, const Box& tkhd, Track& track) {
    if (tkhd.contentSize() < 24) throw Unsure{"a short track header"};
    const std::uint8_t* p = &data[tkhd.contentOffset()];
    track.flags = inplace::be24(p + 1);
    track.id = be32(p + (p[0] == 1 ? 20 : 12));
}

std::uint32_t handlerOf(const Bytes& data, const Box& trak) {
    const auto mdia = childOf(data, trak, fourcc("mdia"));
    if (!mdia) throw Unsure{"a track without media"};
    const auto hdlr = childOf(data, *mdia, fourcc("hdlr"));
    if (!hdlr || hdlr->contentSize() < 12) throw Unsure{"a track without a handler"};
    return be32(&data[hdlr->contentOffset() + 8]);
}

Index readIndex(Bytes moov) {
    Index index;
    index.moov = std::move(moov);
    const Bytes& data = index.moov;
    index.root = {0, be32(&data[0]) == 1 ? 16u : 8u, data.size(), fourcc("moov")};
    std::uint32_t nextTrack = 0, highest = 0;
    bool haveHeader = false;
    for (const Box& child : childrenOf(data, index.root)) {
        if (child.type == fourcc("mvex")) throw Unsure{"a fragmented file"};
        if (child.type == fourcc("cmov")) throw Unsure{"a compressed index"};
        if (child.type == fourcc("mvhd")) {
            if (haveHeader) throw Unsure{"two movie headers"};
            haveHeader = true;
            const std::uint8_t* p = &data[child.contentOffset()];
            const bool wide = child.contentSize() >= 1 && p[0] == 1;
            if (child.contentSize() < (wide ? 112u : 100u)) throw Unsure{"a short movie header"};
            index.timescale = be32(p + (wide ? 20 : 12));
            index.duration = wide ? be64(p + 24) : be32(p + 16);
            nextTrack = be32(p + (wide ? 108 : 96));
        }
        if (child.type != fourcc("trak")) continue;
        Track track;
        track.trak = child;
        const auto tkhd = childOf(data, child, fourcc("tkhd"));
        if (!tkhd) throw Unsure{"a track without a header"};
        readTrackHeader(data, *tkhd, track);
        track.handler = handlerOf(data, child);
        if (const auto tref = childOf(data, child, fourcc("tref"))) {
            for (const Box& reference : childrenOf(data, *tref)) {
                std::vector<std::uint32_t> ids;
                for (std::size_t at = reference.contentOffset(); at + 4 <= reference.end(); at += 4)
                    ids.push_back(be32(&data[at]));
                if (reference.type == fourcc("chap"))
                    track.chapterRefs.insert(track.chapterRefs.end(), ids.begin(), ids.end());
                track.references.emplace_back(reference.type, std::move(ids));
            }
        }
        highest = std::max(highest, track.id);
        index.tracks.push_back(std::move(track));
    }
    if (!haveHeader || index.timescale == 0) throw Unsure{"no movie header"};
    // The new track's ID and the next one after it must both exist.
    if (highest >= std::numeric_limits<std::uint32_t>::max() - 1 || nextTrack >= std::numeric_limits<std::uint32_t>::max() - 1)
        throw Unsure{"no track ID is left for the chapter track"};
    index.newTrackId = std::max(highest + 1, nextTrack);
    // The chapter tracks the new one replaces, by the rule strip removes them by.
    std::set<std::size_t> chapterTracks;
    if (std::string reason = inplace::findChapterTracks({index.tracks.begin(), index.tracks.end()}, chapterTracks);
        !reason.empty())
        throw Unsure{std::move(reason)};
    for (const std::size_t i : chapterTracks) {
        // Picture chapters are a video track of their own; only text is replaced.
        if (inplace::chapterTrackKind(index.tracks[i]) != inplace::ChapterTrackKind::Text)
            throw Unsure{"chapter pictures, which this editor does not replace"};
        index.oldChapterTracks.insert(index.tracks[i].id);
    }
    bool audio = false, video = false;
    for (std::size_t i = 0; i < index.tracks.size(); ++i) {
        const Track& track = index.tracks[i];
        if (index.oldChapterTracks.count(track.id)) continue;
        bool& taken = track.handler == fourcc("soun") ? audio : video;
        if (!taken && (track.handler == fourcc("soun") || track.handler == fourcc("vide"))) {
            taken = true;
            index.targets.insert(i);
        }
    }
    if (index.targets.empty()) throw Unsure{"no audio or video track to hang the chapter track on"};
    return index;
}

// ---- the new boxes ------------------------------------------------------------

// Where the media moves: chunk offsets at or after `from` grow by `delta`;
// none may point into [moovStart, from).
struct Shift {
    std::uint64_t moovStart = 0;
    std::uint64_t from = 0;
    std::int64_t delta = 0;
};

void shiftOffsets(Bytes& data, const Box& stbl, const Shift& shift) {
    for (const Box& table : childrenOf(data, stbl)) {
        const bool wide = table.type == fourcc("co64");
        if (!wide && table.type != fourcc("stco")) continue;
        if (table.contentSize() < 8) throw Unsure{"a short chunk offset table"};
        const std::uint64_t count = be32(&data[table.contentOffset() + 4]);
        if (count > (table.contentSize() - 8) / (wide ? 8 : 4)) throw Unsure{"a short chunk offset table"};
        std::uint8_t* entry = &data[table.contentOffset() + 8];
        for (std::uint64_t i = 0; i < count; ++i, entry += wide ? 8 : 4) {
            const std::uint64_t offset = wide ? be64(entry) : be32(entry);
            if (offset >= shift.moovStart && offset < shift.from) throw Unsure{"a chunk inside the index"};
            if (offset < shift.from || shift.delta == 0) continue;
            const std::uint64_t moved = offset + static_cast<std::uint64_t>(shift.delta);
            if (!wide && moved > std::numeric_limits<std::uint32_t>::max())
                throw Unsure{"a chunk would move past what 32-bit offsets reach"};
            if (wide) putBe64(entry, moved);
            else putBe32(entry, static_cast<std::uint32_t>(moved));
        }
    }
}

// A kept track, byte for byte but for its chapter reference (added to the
// target, removed elsewhere), a Nero box of its own, free boxes, and the
// chunk offsets of a move.
Bytes keptTrack(const Index& index, const Track& track, bool target, const Shift& shift) {
    const Bytes& data = index.moov;
    std::vector<Bytes> children;
    bool referenced = false;
    Bytes chap;
    addBe32(chap, index.newTrackId);
    const Bytes chapBox = box(fourcc("chap"), chap);
    for (const Box& child : childrenOf(data, track.trak)) {
        if (child.type == fourcc("free") || child.type == fourcc("skip")) continue;
        if (child.type == fourcc("tref")) {
            std::vector<Bytes> references;
            for (const Box& reference : childrenOf(data, child))
                if (reference.type != fourcc("chap")) references.push_back(bytesOf(data, reference));
            if (target) references.push_back(chapBox);
            referenced = referenced || target;
            if (!references.empty()) children.push_back(rebuilt(fourcc("tref"), references));
        } else if (child.type == fourcc("udta")) {
            std::vector<Bytes> entries;
            for (const Box& entry : childrenOf(data, child))
                if (entry.type != fourcc("chpl")) entries.push_back(bytesOf(data, entry));
            if (!entries.empty()) children.push_back(rebuilt(fourcc("udta"), entries));
        } else if (child.type == fourcc("mdia")) {
            Bytes mdia = bytesOf(data, child);
            const Box root{0, child.headerSize, mdia.size(), child.type};
            const auto minf = childOf(mdia, root, fourcc("minf"));
            const auto stbl = minf ? childOf(mdia, *minf, fourcc("stbl")) : std::nullopt;
            if (!stbl) throw Unsure{"a track without a sample table"};
            shiftOffsets(mdia, *stbl, shift);
            children.push_back(std::move(mdia));
        } else {
            children.push_back(bytesOf(data, child));
        }
        // tref follows tkhd where the track had none.
        if (child.type == fourcc("tkhd") && target && !childOf(data, track.trak, fourcc("tref"))) {
            children.push_back(rebuilt(fourcc("tref"), {chapBox}));
            referenced = true;
        }
    }
    if (target && !referenced) throw Unsure{"a track without a header"};
    return rebuilt(fourcc("trak"), children);
}

// One chapter sample: the title's length and bytes, then the encoding (UTF-8).
Bytes chapterSample(const std::string& title) {
    Bytes sample;
    addBe16(sample, static_cast<std::uint32_t>(title.size()));
    append(sample, reinterpret_cast<const std::uint8_t*>(title.data()), title.size());
    addBe32(sample, 12);
    addBe32(sample, fourcc("encd"));
    addBe32(sample, 0x00000100);
    return sample;
}

const std::uint8_t unityMatrix[36] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};

// The chapter track's header: disabled, the movie's length.
Bytes chapterTrackHeader(const Index& index) {
    Bytes tkhd;  // version 0, flags 0: neither enabled nor in the movie's presentation
    addZeros(tkhd, 8);  // creation, modification
    addBe32(tkhd, index.newTrackId);
    addZeros(tkhd, 4);
    addBe32(tkhd, static_cast<std::uint32_t>(std::min<std::uint64_t>(index.duration, 0xFFFFFFFFu)));
    addZeros(tkhd, 8 + 2 + 2 + 2 + 2);  // reserved, layer, alternate group, volume, reserved
    append(tkhd, unityMatrix, sizeof unityMatrix);
    addZeros(tkhd, 8);  // width, height
    return fullBox(fourcc("tkhd"), 0, tkhd);
}

// Its media header: the chapters' time scale, from the first chapter to the track's end.
Bytes chapterMediaHeader(std::uint64_t trackMillis, const std::vector<std::int64_t>& millis) {
    Bytes mdhd;
    addZeros(mdhd, 8);
    addBe32(mdhd, chapterTimescale);
    addBe32(mdhd, static_cast<std::uint32_t>(std::min<std::uint64_t>(trackMillis - static_cast<std::uint64_t>(millis.front()), 0xFFFFFFFFu)));
    addBe16(mdhd, 0x55C4);  // "und"
    addBe16(mdhd, 0);
    return fullBox(fourcc("mdhd"), 0, mdhd);
}

// A handler: QuickTime's names its component type and counts its name's
// bytes (a Pascal string); ISO's leaves the type zero and ends the name with NUL.
Bytes handler(bool quickTime, const char (&componentType)[5], const char (&subtype)[5], const std::string& name) {
    Bytes hdlr;
    if (quickTime) addBe32(hdlr, fourcc(componentType));
    else addZeros(hdlr, 4);
    addBe32(hdlr, fourcc(subtype));
    addZeros(hdlr, 12);  // manufacturer, flags, flags mask
    if (quickTime) hdlr.push_back(static_cast<std::uint8_t>(name.size()));
    append(hdlr, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    if (!quickTime) hdlr.push_back(0);
    return fullBox(fourcc("hdlr"), 0, hdlr);
}

// The chapter track's media handler: text, named "Chapters".
Bytes chapterHandler(bool quickTime) { return handler(quickTime, "mhlr", "text", "Chapters"); }

// QuickTime's generic media header with its text entry, as players expect of a chapter track.
Bytes textMediaHeader() {
    Bytes gmin;
    addBe16(gmin, 0x40);
    addBe16(gmin, 0x8000);
    addBe16(gmin, 0x8000);
    addBe16(gmin, 0x8000);
    addZeros(gmin, 4);
    Bytes text;
    append(text, unityMatrix, sizeof unityMatrix);
    return rebuilt(fourcc("gmhd"), {fullBox(fourcc("gmin"), 0, gmin), box(fourcc("text"), text)});
}

// The samples are in this file: flag 1 of the one data reference. QuickTime
// names it by an alias, ISO by a URL.
Bytes selfReference(bool quickTime) {
    Bytes dref;
    addBe32(dref, 1);
    append(dref, fullBox(quickTime ? fourcc("alis") : fourcc("url "), 1, {}));
    return box(fourcc("dinf"), fullBox(fourcc("dref"), 0, dref));
}

// Its sample tables: one text sample per chapter, all in one chunk at `chunkOffset`.
Bytes chapterSampleTables(const std::vector<std::int64_t>& millis, const std::vector<std::uint32_t>& sampleSizes,
                          std::uint64_t chunkOffset, bool wide, std::uint64_t trackMillis) {
    // The text sample description: display flags, justification, colours, box, font.
    Bytes entry;
    addZeros(entry, 6);
    addBe16(entry, 1);  // data reference
    addZeros(entry, 4 + 4 + 6 + 8 + 8 + 2 + 2 + 1 + 2 + 6 + 1);
    Bytes stsd;
    addBe32(stsd, 1);
    append(stsd, box(fourcc("text"), entry));

    Bytes stts;
    addBe32(stts, static_cast<std::uint32_t>(millis.size()));
    for (std::size_t i = 0; i < millis.size(); ++i) {
        const std::int64_t end = i + 1 < millis.size() ? millis[i + 1] : static_cast<std::int64_t>(trackMillis);
        addBe32(stts, 1);
        addBe32(stts, static_cast<std::uint32_t>(end - millis[i]));
    }
    Bytes stsc;
    addBe32(stsc, 1);
    addBe32(stsc, 1);
    addBe32(stsc, static_cast<std::uint32_t>(millis.size()));
    addBe32(stsc, 1);
    Bytes stsz;
    addBe32(stsz, 0);
    addBe32(stsz, static_cast<std::uint32_t>(sampleSizes.size()));
    for (const std::uint32_t size : sampleSizes) addBe32(stsz, size);
    Bytes stco;
    addBe32(stco, 1);
    if (wide) addBe64(stco, chunkOffset);
    else addBe32(stco, static_cast<std::uint32_t>(chunkOffset));

    return rebuilt(fourcc("stbl"), {fullBox(fourcc("stsd"), 0, stsd), fullBox(fourcc("stts"), 0, stts),
                                    fullBox(fourcc("stsc"), 0, stsc), fullBox(fourcc("stsz"), 0, stsz),
                                    fullBox(wide ? fourcc("co64") : fourcc("stco"), 0, stco)});
}

// The empty edit a first chapter that starts later waits behind: a track's
// samples start at its own zero.
Bytes chapterEdits(const Index& index, const std::vector<std::int64_t>& millis, std::uint64_t trackMillis) {
    auto movieUnits = [&](std::uint64_t ms) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(std::llround(static_cast<long double>(ms) * index.timescale / chapterTimescale)),
            0xFFFFFFFFu));
    };
    Bytes elst;
    addBe32(elst, 2);
    addBe32(elst, movieUnits(static_cast<std::uint64_t>(millis.front())));
    addBe32(elst, 0xFFFFFFFFu);  // media time -1: nothing plays
    addBe32(elst, 0x00010000);
    addBe32(elst, movieUnits(trackMillis - static_cast<std::uint64_t>(millis.front())));
    addBe32(elst, 0);
    addBe32(elst, 0x00010000);
    return rebuilt(fourcc("edts"), {fullBox(fourcc("elst"), 0, elst)});
}

// The QuickTime chapter track: disabled, text, its one chunk at `chunkOffset`.
Bytes chapterTrack(const Index& index, const std::vector<std::int64_t>& millis,
                   const std::vector<std::uint32_t>& sampleSizes, std::uint64_t chunkOffset, bool wide) {
    const std::uint64_t movieMillis = static_cast<std::uint64_t>(
        std::llround(static_cast<long double>(index.duration) * chapterTimescale / index.timescale));
    const std::uint64_t trackMillis = std::max<std::uint64_t>(movieMillis, static_cast<std::uint64_t>(millis.back()) + 1);
    const Bytes tkhd = chapterTrackHeader(index);
    const Bytes stbl = chapterSampleTables(millis, sampleSizes, chunkOffset, wide, trackMillis);
    // QuickTime finds a media's data through the data handler named in minf.
    const Bytes minf = index.quickTime ? rebuilt(fourcc("minf"), {textMediaHeader(),
                                                                  handler(true, "dhlr", "alis", "Alias Data Handler"),
                                                                  selfReference(true), stbl})
                                       : rebuilt(fourcc("minf"), {textMediaHeader(), selfReference(false), stbl});
    const Bytes mdia =
        rebuilt(fourcc("mdia"), {chapterMediaHeader(trackMillis, millis), chapterHandler(index.quickTime), minf});
    if (millis.front() == 0) return rebuilt(fourcc("trak"), {tkhd, mdia});
    return rebuilt(fourcc("trak"), {tkhd, chapterEdits(index, millis, trackMillis), mdia});
}

// The Nero box: at most 255 chapters, each title at most 255 bytes, cut
// where a UTF-8 character begins.
Bytes neroBox(const std::vector<std::int64_t>& millis, const std::vector<NewChapter>& chapters) {
    Bytes content;
    addZeros(content, 4);  // reserved
    const std::size_t count = std::min(chapters.size(), neroMost);
    content.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        addBe64(content, static_cast<std::uint64_t>(millis[i]) * 10000);  // 100 ns units
        std::size_t length = std::min(chapters[i].title.size(), neroMost);
        while (length < chapters[i].title.size() && length > 0 &&
               (static_cast<std::uint8_t>(chapters[i].title[length]) & 0xC0) == 0x80)
            --length;
        content.push_back(static_cast<std::uint8_t>(length));
        append(content, reinterpret_cast<const std::uint8_t*>(chapters[i].title.data()), length);
    }
    return fullBox(fourcc("chpl"), 0x01000000, content);
}

// The new moov: the old one without its chapters, with the new ones.
Bytes newIndex(const Index& index, const std::vector<NewChapter>& chapters, const std::vector<std::int64_t>& millis,
               const std::vector<std::uint32_t>& sampleSizes, std::uint64_t chunkOffset, bool wide,
               const Shift& shift) {
    const Bytes& data = index.moov;
    std::vector<Bytes> children;
    std::size_t afterLastTrack = 0;
    bool haveUdta = false;
    std::size_t trackNumber = 0;
    for (const Box& child : childrenOf(data, index.root)) {
        if (child.type == fourcc("free") || child.type == fourcc("skip")) continue;
        if (child.type == fourcc("trak")) {
            const Track& track = index.tracks[trackNumber];
            const bool target = index.targets.count(trackNumber) > 0;
            ++trackNumber;
            if (index.oldChapterTracks.count(track.id)) continue;
            children.push_back(keptTrack(index, track, target, shift));
            afterLastTrack = children.size();
        } else if (child.type == fourcc("mvhd")) {
            Bytes header = bytesOf(data, child);
            const bool wideHeader = data[child.contentOffset()] == 1;
            putBe32(&header[child.headerSize + (wideHeader ? 108 : 96)], index.newTrackId + 1);
            children.push_back(std::move(header));
        } else if (child.type == fourcc("udta")) {
            haveUdta = true;
            std::vector<Bytes> entries;
            for (const Box& entry : childrenOf(data, child))
                if (entry.type != fourcc("chpl")) entries.push_back(bytesOf(data, entry));
            entries.push_back(neroBox(millis, chapters));
            children.push_back(rebuilt(fourcc("udta"), entries));
        } else {
            children.push_back(bytesOf(data, child));
        }
    }
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(afterLastTrack),
                    chapterTrack(index, millis, sampleSizes, chunkOffset, wide));
    if (!haveUdta) children.push_back(rebuilt(fourcc("udta"), {neroBox(millis, chapters)}));
    return rebuilt(fourcc("moov"), children);
}

Bytes freeBox(std::uint64_t size) {
    Bytes header;
    addBe32(header, static_cast<std::uint32_t>(size));
    addBe32(header, fourcc("free"));
    return header;  // the content is left as it is: free space says nothing
}

// ---- the plan -------------------------------------------------------------------

struct Layout {
    std::vector<TopBox> boxes;
    std::size_t moov = 0;  // its place among the boxes
};

Layout layoutOf(const FileReader& file) {
    Layout layout;
    layout.boxes = topLevel(file);
    int found = -1;
    for (std::size_t i = 0; i < layout.boxes.size(); ++i) {
        const std::uint32_t type = layout.boxes[i].type;
        if (type == fourcc("moof") || type == fourcc("mfra")) throw Unsure{"a fragmented file"};
        if (type != fourcc("moov")) continue;
        if (found >= 0) throw Unsure{"two indexes (moov)"};
        found = static_cast<int>(i);
    }
    if (found < 0) throw Unsure{"no index (moov)"};
    layout.moov = static_cast<std::size_t>(found);
    if (layout.boxes[layout.moov].size > inplace::largestRebuiltIndex) throw Unsure{"an index too large to rebuild in memory"};
    return layout;
}

// A QuickTime movie, as libavformat tells one: no ftyp, or QuickTime's own brand.
bool isQuickTime(const FileReader& file, const Layout& layout) {
    for (const TopBox& top : layout.boxes) {
        if (top.type != fourcc("ftyp")) continue;
        std::uint8_t brand[4];
        if (top.size < 12 || !file.read(top.offset + 8, brand, 4)) throw Unsure{"a short file type box"};
        return be32(brand) == fourcc("qt  ");
    }
    return true;
}

Index indexOf(const FileReader& file, const Layout& layout) {
    const TopBox& moov = layout.boxes[layout.moov];
    auto bytes = file.bytes(moov.offset, moov.size);
    if (!bytes) throw Unsure{"cannot read the index"};
    Index index = readIndex(std::move(*bytes));
    index.quickTime = isQuickTime(file, layout);
    return index;
}

struct Chapters {
    std::vector<std::int64_t> millis;
    std::vector<std::uint32_t> sampleSizes;
    Bytes samples;  // the chapter mdat's content
};

Chapters chapterData(const std::vector<NewChapter>& chapters) {
    Chapters out;
    for (const NewChapter& chapter : chapters) {
        if (chapter.title.size() > longestMp4Title) throw Unsure{"a title longer than an MP4 chapter holds"};
        const std::int64_t millis = nearestMillisecond(chapter.start);
        if (!out.millis.empty() && millis <= out.millis.back())
            throw Unsure{"two chapters start within the same millisecond"};
        out.millis.push_back(millis);
        const Bytes sample = chapterSample(chapter.title);
        out.sampleSizes.push_back(static_cast<std::uint32_t>(sample.size()));
        append(out.samples, sample);
    }
    return out;
}

// The new index, its size settled: offsets of 64 bits where 32 cannot reach.
Bytes settledIndex(const Index& index, const std::vector<NewChapter>& chapters, const Chapters& data,
                   const std::function<std::uint64_t(std::uint64_t moovSize)>& chunkOffsetFor,
                   const std::function<Shift(std::uint64_t moovSize)>& shiftFor) {
    for (const bool wide : {false, true}) {
        const Bytes sized = newIndex(index, chapters, data.millis, data.sampleSizes, 0, wide, Shift{});
        const std::uint64_t chunkOffset = chunkOffsetFor(sized.size());
        if (!wide && chunkOffset > std::numeric_limits<std::uint32_t>::max()) continue;
        return newIndex(index, chapters, data.millis, data.sampleSizes, chunkOffset, wide, shiftFor(sized.size()));
    }
    throw Unsure{"no chunk offset reaches the chapter samples"};
}

// ---- the check ------------------------------------------------------------------

using chapters_tool::Input;

Input openWithoutEdits(const std::string& path) { return chapters_tool::openSafely(path, {{"ignore_editlist", "1"}}); }

// Every kept stream's index as it was, its positions moved by `shift`.
std::string indexProblem(const std::string& before, const std::string& after, const std::set<int>& removed,
                         const Shift& shift) {
    const Input a = openWithoutEdits(before), b = openWithoutEdits(after);
    if (!a || !b) return "libavformat cannot open the copy";
    std::map<int, const AVStream*> kept;
    for (unsigned i = 0; i < b->nb_streams; ++i)
        if (!removed.count(b->streams[i]->id)) kept[b->streams[i]->id] = b->streams[i];
    for (unsigned i = 0; i < a->nb_streams; ++i) {
        const AVStream* old = a->streams[i];
        if (removed.count(old->id)) continue;
        const auto found = kept.find(old->id);
        if (found == kept.end()) return "stream " + std::to_string(old->id) + " disappeared";
        AVStream* now = const_cast<AVStream*>(found->second);
        const int entries = avformat_index_get_entries_count(old);
        if (entries != avformat_index_get_entries_count(now)) return "stream " + std::to_string(old->id) + " changed";
        for (int e = 0; e < entries; ++e) {
            const AVIndexEntry* x = avformat_index_get_entry(const_cast<AVStream*>(old), e);
            const AVIndexEntry* y = avformat_index_get_entry(now, e);
            std::int64_t moved = x->pos;
            if (x->pos >= 0 && static_cast<std::uint64_t>(x->pos) >= shift.from) moved += shift.delta;
            if (moved != y->pos || x->timestamp != y->timestamp || x->size != y->size || x->flags != y->flags)
                return "stream " + std::to_string(old->id) + " changed";
        }
        kept.erase(found);
    }
    if (!kept.empty()) return "a stream appeared";
    return {};
}

// Every stream but chapter data as it was (its index too, unless the media
// moved), the file's tags as they were, and one chapter track: the new one.
std::string streamsProblem(const std::optional<inplace::FilePrint>& before, const std::optional<inplace::FilePrint>& after,
                           std::uint32_t chapterTrack, bool compareIndex) {
    if (!before) return "libavformat cannot read the original";
    if (!after) return "libavformat cannot open the edited file";
    if (before->packetInWrites) return "a packet of stream " + std::to_string(*before->packetInWrites) + " lies in a write";
    if (after->packetInWrites) return "a packet of stream " + std::to_string(*after->packetInWrites) + " lies in a write";
    for (const auto& [id, was] : before->streams) {
        if (was.chapterData) continue;
        const auto found = after->streams.find(id);
        if (found == after->streams.end()) return "stream " + std::to_string(id) + " disappeared";
        const inplace::StreamPrint& now = found->second;
        if (now.chapterData || now.type != was.type || now.parameters != was.parameters ||
            now.extradata != was.extradata || now.metadata != was.metadata || now.packets != was.packets ||
            (compareIndex && now.index != was.index))
            return "stream " + std::to_string(id) + " changed";
    }
    for (const auto& [id, now] : after->streams) {
        const auto found = before->streams.find(id);
        const bool kept = found != before->streams.end() && !found->second.chapterData;
        if (kept) continue;
        if (!now.chapterData || id != static_cast<int>(chapterTrack))
            return "stream " + std::to_string(id) + " appeared";
    }
    const auto track = after->streams.find(static_cast<int>(chapterTrack));
    if (track == after->streams.end() || !track->second.chapterData) return "libavformat finds no chapter track";
    if (after->tags != before->tags) return "the file's tags changed";
    return {};
}

// ---- the layout check -----------------------------------------------------------
// libavformat reads a file whose boxes overlap or whose chunks lie outside
// any mdat, and reads the last chapter to the track's end whatever its sample
// says: the check walks the written bytes itself.

bool holdsBoxes(std::uint32_t type) {
    for (const std::uint32_t container : {fourcc("moov"), fourcc("trak"), fourcc("mdia"), fourcc("minf"), fourcc("stbl"),
                                          fourcc("dinf"), fourcc("edts"), fourcc("tref"), fourcc("udta")})
        if (type == container) return true;
    return false;
}

// Every box below `parent` lies within it, the boxes tiling it but for
// QuickTime's closing 32-bit zero. Throws Unsure. No index nests boxes
// deeper than a few levels; a crafted one must not exhaust the stack.
void walkTree(const Bytes& data, const Box& parent, int depth = 0) {
    if (depth > 16) throw Unsure{"boxes nested too deep"};
    const std::vector<Box> children = childrenOf(data, parent);
    const std::size_t tiled = children.empty() ? parent.contentOffset() : children.back().end();
    if (tiled != parent.end() && !(parent.end() - tiled == 4 && be32(&data[tiled]) == 0))
        throw Unsure{"stray bytes at the end of a box"};
    for (const Box& child : children)
        if (holdsBoxes(child.type)) walkTree(data, child, depth + 1);
}

// A full box's entries: its count and the bytes after it, checked to hold
// `count` entries of `width` bytes (none: they are not stored) after `skip` bytes more.
const std::uint8_t* entries(const Bytes& data, const std::optional<Box>& table, std::size_t skip, std::size_t width,
                            std::uint64_t& count) {
    if (!table || table->contentSize() < 8 + skip) throw Unsure{"a short sample table"};
    const std::uint8_t* p = &data[table->contentOffset() + 4];
    count = be32(p + skip);
    if (width > 0 && count > (table->contentSize() - 8 - skip) / width) throw Unsure{"a short sample table"};
    return p + skip + 4;
}

// The byte ranges of a track's chunks, from its chunk offsets, sample-to-chunk
// runs and sample sizes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunksOf(const Bytes& data, const Box& stbl) {
    const auto co64 = childOf(data, stbl, fourcc("co64"));
    const bool wide = co64.has_value();
    std::uint64_t chunkCount = 0, runCount = 0, sampleCount = 0;
    const std::uint8_t* offsets =
        entries(data, wide ? co64 : childOf(data, stbl, fourcc("stco")), 0, wide ? 8 : 4, chunkCount);
    const std::uint8_t* runs = entries(data, childOf(data, stbl, fourcc("stsc")), 0, 12, runCount);
    const auto stsz = childOf(data, stbl, fourcc("stsz"));
    if (!stsz || stsz->contentSize() < 12) throw Unsure{"a short sample table"};
    const std::uint32_t fixedSize = be32(&data[stsz->contentOffset() + 4]);
    const std::uint8_t* sizes = entries(data, stsz, 4, fixedSize == 0 ? 4 : 0, sampleCount);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    std::uint64_t sample = 0;
    for (std::uint64_t run = 0; run < runCount; ++run) {
        const std::uint64_t first = be32(runs + 12 * run), perChunk = be32(runs + 12 * run + 4);
        const std::uint64_t last = run + 1 < runCount ? be32(runs + 12 * (run + 1)) : chunkCount + 1;
        if (first == 0 || last < first || last > chunkCount + 1) throw Unsure{"a sample-to-chunk run out of order"};
        for (std::uint64_t chunk = first; chunk < last; ++chunk) {
            if (perChunk > sampleCount - sample) throw Unsure{"more samples in chunks than sizes"};
            std::uint64_t bytes = perChunk * fixedSize;
            for (std::uint64_t k = 0; fixedSize == 0 && k < perChunk; ++k) bytes += be32(sizes + 4 * (sample + k));
            sample += perChunk;
            const std::uint8_t* entry = offsets + (wide ? 8 : 4) * (chunk - 1);
            chunks.emplace_back(wide ? be64(entry) : be32(entry), bytes);
        }
    }
    return chunks;
}

// True when every data reference of the track names this file.
bool selfContained(const Bytes& data, const Box& minf) {
    const auto dinf = childOf(data, minf, fourcc("dinf"));
    const auto dref = dinf ? childOf(data, *dinf, fourcc("dref")) : std::nullopt;
    if (!dref || dref->contentSize() < 8) return true;  // libavformat reads such a track from this file
    for (const Box& entry : childrenOf(data, dref->contentOffset() + 8, dref->end()))
        if (entry.contentSize() < 4 || (data[entry.contentOffset() + 3] & 1) == 0) return false;
    return true;
}

// The chapter track's samples: each lasts to the next chapter's start, the
// last to the movie's end; an empty edit holds the first back to its start.
void checkChapterEnds(const Bytes& data, const Box& trak, const std::vector<std::int64_t>& millis,
                      std::uint32_t timescale, std::uint64_t duration) {
    const auto mdia = childOf(data, trak, fourcc("mdia"));
    const auto mdhd = mdia ? childOf(data, *mdia, fourcc("mdhd")) : std::nullopt;
    const auto minf = mdia ? childOf(data, *mdia, fourcc("minf")) : std::nullopt;
    const auto stbl = minf ? childOf(data, *minf, fourcc("stbl")) : std::nullopt;
    if (!mdhd || mdhd->contentSize() < 20 || !stbl) throw Unsure{"the chapter track is incomplete"};
    const std::uint8_t* header = &data[mdhd->contentOffset()];
    if (header[0] != 0 || be32(header + 12) != chapterTimescale)
        throw Unsure{"the chapter track counts in another unit"};
    const std::uint64_t movieMillis =
        static_cast<std::uint64_t>(std::llround(static_cast<long double>(duration) * chapterTimescale / timescale));
    const std::uint64_t end = std::max<std::uint64_t>(movieMillis, static_cast<std::uint64_t>(millis.back()) + 1);
    std::uint64_t runCount = 0;
    const std::uint8_t* runs = entries(data, childOf(data, *stbl, fourcc("stts")), 0, 8, runCount);
    std::vector<std::uint64_t> lasting;
    for (std::uint64_t run = 0; run < runCount; ++run)
        for (std::uint64_t k = be32(runs + 8 * run); k > 0 && lasting.size() <= millis.size(); --k)
            lasting.push_back(be32(runs + 8 * run + 4));
    if (lasting.size() != millis.size()) throw Unsure{"the chapter track holds another number of samples"};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < millis.size(); ++i) {
        const std::uint64_t next = i + 1 < millis.size() ? static_cast<std::uint64_t>(millis[i + 1]) : end;
        if (lasting[i] != next - static_cast<std::uint64_t>(millis[i]))
            throw Unsure{"chapter " + std::to_string(i) + "'s sample ends at " +
                         std::to_string(static_cast<std::uint64_t>(millis[i]) + lasting[i]) + " ms, not " +
                         std::to_string(next)};
        total += lasting[i];
    }
    if (be32(header + 16) != total) throw Unsure{"the chapter track's media lasts another time than its samples"};
    if (millis.front() == 0) return;
    const auto edts = childOf(data, trak, fourcc("edts"));
    const auto elst = edts ? childOf(data, *edts, fourcc("elst")) : std::nullopt;
    std::uint64_t editCount = 0;
    const std::uint8_t* edits = entries(data, elst, 0, 12, editCount);
    const long double waitMillis = static_cast<long double>(be32(edits)) * chapterTimescale / timescale;
    if (data[elst->contentOffset()] != 0 || editCount != 2 || be32(edits + 4) != 0xFFFFFFFFu || be32(edits + 16) != 0 ||
        std::llround(waitMillis) != millis.front())
        throw Unsure{"the chapter track's first sample does not wait for the first start"};
}

// The Nero box, which players that read no chapter track go by: the first
// 255 chapters, each start in units of 100 ns, each title whole or cut to
// 255 bytes where a character begins.
void checkNeroBox(const Bytes& data, const Box& root, const std::vector<NewChapter>& chapters,
                  const std::vector<std::int64_t>& millis) {
    const auto udta = childOf(data, root, fourcc("udta"));
    const auto chpl = udta ? childOf(data, *udta, fourcc("chpl")) : std::nullopt;
    if (!chpl || chpl->contentSize() < 9 || data[chpl->contentOffset()] != 1) throw Unsure{"no Nero chapter box"};
    const std::size_t count = data[chpl->contentOffset() + 8];
    if (count != std::min(chapters.size(), neroMost)) throw Unsure{"the Nero box holds another number of chapters"};
    std::size_t at = chpl->contentOffset() + 9;
    for (std::size_t i = 0; i < count; ++i) {
        if (chpl->end() - at < 9 || chpl->end() - at - 9 < data[at + 8]) throw Unsure{"a short Nero box"};
        const std::string title(reinterpret_cast<const char*>(&data[at + 9]), data[at + 8]);
        const std::string& wanted = chapters[i].title;
        const bool whole = title == wanted;
        const bool cut = wanted.size() > neroMost && title.size() + 3 >= neroMost &&
                         wanted.compare(0, title.size(), title) == 0 &&
                         (static_cast<std::uint8_t>(wanted[title.size()]) & 0xC0) != 0x80;
        if (be64(&data[at]) != static_cast<std::uint64_t>(millis[i]) * 10000 || !(whole || cut))
            throw Unsure{"the Nero box holds chapter " + std::to_string(i) + " otherwise"};
        at += 9 + title.size();
    }
}

// The walked index of `file`, and its mdat boxes.
Index walkedIndex(const FileReader& file, std::vector<TopBox>& mdats) {
    const Layout layout = layoutOf(file);
    for (const TopBox& top : layout.boxes)
        if (top.type == fourcc("mdat")) mdats.push_back(top);
    const TopBox& top = layout.boxes[layout.moov];
    auto moov = file.bytes(top.offset, top.size);
    if (!moov) throw Unsure{"the index cannot be read"};
    return readIndex(std::move(*moov));
}

// [offset, end) of every chunk of every track whose data is in this file,
// the old chapter tracks' too: the old file reads them until it is gone.
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunkRanges(const Index& index) {
    const Bytes& data = index.moov;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const Track& track : index.tracks) {
        const auto mdia = childOf(data, track.trak, fourcc("mdia"));
        const auto minf = mdia ? childOf(data, *mdia, fourcc("minf")) : std::nullopt;
        const auto stbl = minf ? childOf(data, *minf, fourcc("stbl")) : std::nullopt;
        if (!stbl) throw Unsure{"a track without a sample table"};
        if (!selfContained(data, *minf)) continue;
        for (const auto& chunk : chunksOf(data, *stbl)) {
            const std::uint64_t end = chunk.second > std::numeric_limits<std::uint64_t>::max() - chunk.first
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : chunk.first + chunk.second;
            ranges.emplace_back(chunk.first, end);
        }
    }
    return ranges;
}

// Every chunk of a track whose data is in this file lies inside an mdat. Throws Unsure.
void checkChunks(const Index& index, const std::vector<TopBox>& mdats) {
    for (const auto& [offset, end] : chunkRanges(index)) {
        const bool inside = std::any_of(mdats.begin(), mdats.end(), [offset = offset, end = end](const TopBox& mdat) {
            return offset >= mdat.offset + 8 && end <= mdat.end();
        });
        if (!inside) throw Unsure{"a chunk at " + std::to_string(offset) + " lies outside every mdat"};
    }
}

// True when every chunk of the MP4 file read by `file` lies inside an mdat:
// what its edit must keep so (media in a free box moves as it is).
bool chunksInMdats(const FileReader& file) {
    try {
        std::vector<TopBox> mdats;
        checkChunks(walkedIndex(file, mdats), mdats);
        return true;
    } catch (const Unsure&) {
        return false;
    }
}

// Why the MP4 file read by `file` is not laid out as a whole (boxes tiling
// the file and their parents, one index, every chunk inside an mdat where
// `inMdats`, track IDs unique and below the next one, the chapter track
// named by the first audio and video track and its samples ending where the
// chapters do, the Nero box holding what it can of them), or empty.
std::string layoutProblem(const FileReader& file, const std::vector<NewChapter>& chapters, std::uint32_t chapterTrack,
                          bool inMdats) {
    try {
        std::vector<TopBox> mdats;
        const Index index = walkedIndex(file, mdats);
        const Bytes& data = index.moov;
        walkTree(data, index.root);
        const auto mvhd = childOf(data, index.root, fourcc("mvhd"));
        const std::uint8_t* header = &data[mvhd->contentOffset()];
        const std::uint32_t nextTrack = be32(header + (header[0] == 1 ? 108 : 96));
        std::set<std::uint32_t> ids;
        const Track* chapterTrak = nullptr;
        for (std::size_t i = 0; i < index.tracks.size(); ++i) {
            const Track& track = index.tracks[i];
            if (track.id == 0 || !ids.insert(track.id).second) throw Unsure{"two tracks with one ID"};
            if (track.id >= nextTrack) throw Unsure{"the next track ID is one in use"};
            if (track.id == chapterTrack) chapterTrak = &track;
            const bool named = track.chapterRefs == std::vector<std::uint32_t>{chapterTrack};
            if (index.targets.count(i) ? !named : !track.chapterRefs.empty())
                throw Unsure{"track " + std::to_string(track.id) + " names another chapter track"};
        }
        if (inMdats) checkChunks(index, mdats);
        if (chapterTrak == nullptr) throw Unsure{"no chapter track"};
        const std::vector<std::int64_t> millis = chapterData(chapters).millis;
        checkChapterEnds(data, chapterTrak->trak, millis, index.timescale, index.duration);
        checkNeroBox(data, index.root, chapters, millis);
    } catch (const Unsure& unsure) {
        return "the edited file's boxes: " + unsure.reason;
    }
    return {};
}


}  // namespace

std::optional<std::int64_t> mp4Duration(const std::string& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const FileReader file(fd.get(), static_cast<std::uint64_t>(status.st_size));
    try {
        const Layout layout = layoutOf(file);
        const Index index = indexOf(file, layout);
        if (index.duration == 0) return std::nullopt;
        return static_cast<std::int64_t>(static_cast<long double>(index.duration) * 1e9L / index.timescale);
    } catch (const Unsure&) {
        return std::nullopt;
    }
}

namespace {

// ---- the order where the file lies -------------------------------------------
// libavformat and mutagen take the first moov of a file (libavformat skips a
// second one unread) and skip a free or skip box. So the new index is
// written inside a free box (or appended), and named moov once it is whole
// where it would come first; last the old one is named skip, each a sync
// apart: every state reads as the old file or the new one. Skip, not free:
// libavformat, finding no moov, takes an index out of a free box. Our own
// walks refuse a file with two moov boxes, left by a cut before the last sync.

// The four bytes that name the top-level box at `offset` `type`. They lie in
// one sector or two; torn, they name a type no reader knows, which it skips.
ByteWrite named(std::uint64_t offset, const char (&type)[5], unsigned phase) {
    Bytes name;
    addBe32(name, fourcc(type));
    return {offset + 4, std::move(name), phase};
}

// True when a free box of `slot` bytes holds an index of `needed`: exactly,
// or with room for a free box of its own after the index's last child.
bool holds(std::uint64_t slot, std::uint64_t needed) { return slot == needed || slot >= needed + 8; }

// `moov` made exactly `size` bytes by a free box at its end, so that it fills
// the box it is written into and every box after it stays where it is.
Bytes filling(Bytes moov, std::uint64_t size) {
    if (moov.size() == size) return moov;
    const std::uint64_t rest = size - moov.size();
    append(moov, freeBox(rest));
    moov.resize(static_cast<std::size_t>(size), 0);
    putBe32(moov.data(), static_cast<std::uint32_t>(size));
    return moov;
}


// The writes that set `chapters` on the file where it lies, and the new
// chapter track's ID; nothing when no order keeps every state whole
// (`noRoom` says why). The chapter samples are appended in an mdat of
// their own, which grows the file first: on disk before any index names them.
std::vector<ByteWrite> inPlaceWrites(const FileReader& file, const std::vector<NewChapter>& chapters,
                                     std::uint32_t& chapterTrack, std::string& noRoom) {
    const std::uint64_t size = file.size();
    const Layout layout = layoutOf(file);
    const TopBox& moov = layout.boxes[layout.moov];
    // A moov "to the end of the file" would swallow what is appended after it.
    if (moov.toTheEnd) throw Unsure{"an index without a size"};
    const Index index = indexOf(file, layout);
    const Chapters data = chapterData(chapters);
    const Bytes mdat = box(fourcc("mdat"), data.samples);
    chapterTrack = index.newTrackId;
    const Bytes moovBytes = settledIndex(
        index, chapters, data, [&](std::uint64_t) { return size + 8; },
        [&](std::uint64_t) { return Shift{moov.offset, moov.end(), 0}; });

    // An index before its media stays before it (a player streams such a
    // file from its start): only a free box before the first chunk takes it.
    const auto chunks = chunkRanges(index);
    std::uint64_t firstChunk = std::numeric_limits<std::uint64_t>::max();
    for (const auto& chunk : chunks) firstChunk = std::min(firstChunk, chunk.first);
    const bool indexFirst = firstChunk != std::numeric_limits<std::uint64_t>::max() && firstChunk >= moov.end();
    // The smallest free box that holds the new index and no chunk: what a
    // free box holds, libavformat reads where an index points.
    const TopBox* slot = nullptr;
    for (const TopBox& top : layout.boxes) {
        if ((top.type != fourcc("free") && top.type != fourcc("skip")) || !top.plainSize ||
            !holds(top.size, moovBytes.size()))
            continue;
        if (indexFirst && top.end() > firstChunk) continue;
        const bool holdsMedia = std::any_of(chunks.begin(), chunks.end(), [&](const auto& chunk) {
            return chunk.first < top.end() && chunk.second > top.offset;
        });
        if (!holdsMedia && (slot == nullptr || top.size < slot->size)) slot = &top;
    }

    std::vector<ByteWrite> writes{{size, mdat, 0}};
    if (slot == nullptr && indexFirst) {
        noRoom = "no free box before the media holds the new index of " + std::to_string(moovBytes.size()) + " bytes";
        return {};
    }
    if (slot == nullptr) {
        // After the media: appended after the chapter samples, and after the
        // old index, which readers take while both are there. Its type is
        // left zero, a box nobody reads, until it is whole on the disk (a
        // moov cut short is one mutagen refuses); then it is named, and last
        // the old index. Its room lets a later index take its place.
        const Bytes filled = filling(moovBytes, moovBytes.size() + copyPadding);
        const std::uint64_t at = size + mdat.size();
        writes.back().bytes.insert(writes.back().bytes.end(), filled.begin(), filled.begin() + 4);
        writes.push_back({at + 8, Bytes(filled.begin() + 8, filled.end()), 0});
        writes.push_back(named(at, "moov", 1));
        writes.push_back(named(moov.offset, "skip", 2));
        return writes;
    }
    const Bytes filled = filling(moovBytes, slot->size);
    if (slot->offset > moov.offset) {
        // After the old index: its content first, inside the free box; then
        // its name, while readers still take the old index, the first; last
        // the old one's. Until it is whole it is a free box to every reader.
        writes.push_back({slot->offset + 8, Bytes(filled.begin() + 8, filled.end()), 0});
        writes.push_back(named(slot->offset, "moov", 1));
        writes.push_back(named(moov.offset, "skip", 2));
        return writes;
    }
    // Before it: the content first, where no reader looks; then its name,
    // which readers take it by at once; last the old index's.
    writes.push_back({slot->offset + 8, Bytes(filled.begin() + 8, filled.end()), 0});
    writes.push_back(named(slot->offset, "moov", 1));
    writes.push_back(named(moov.offset, "skip", 2));
    return writes;
}

}  // namespace

EditResult setMp4InPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks) {
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return result(EditResult::Untouched, "cannot open it for writing");
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return result(EditResult::Untouched, "not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const FileReader file(fd.get(), size);

    std::vector<ByteWrite> writes;
    std::uint32_t chapterTrack = 0;
    try {
        std::string noRoom;
        writes = inPlaceWrites(file, chapters, chapterTrack, noRoom);
        if (!noRoom.empty()) return result(EditResult::NoRoom, noRoom);
    } catch (const Unsure& unsure) {
        return result(EditResult::Untouched, unsure.reason);
    }

    const int descriptor = fd.get();
    const bool inMdats = chunksInMdats(file);
    inplace::EditPlan plan;
    plan.writes = std::move(writes);
    const auto check = [&](const inplace::EditPlan& applied, const std::vector<ByteWrite>& original, std::uint64_t newSize) {
        std::string problem, layout;
        const EditPrints prints = printsAround(
            descriptor, path, size, newSize, applied.writes, original,
            [&] { layout = layoutProblem(FileReader(descriptor, newSize), chapters, chapterTrack, inMdats); },
            [&] { problem = chaptersProblem(path, chapters, nearestMillisecond, 1000000, Untitled::AsEmpty); });
        if (problem.empty()) problem = streamsProblem(prints.before, prints.after, chapterTrack, true);
        return problem.empty() ? layout : problem;
    };
    return applyChecked({descriptor, size}, std::move(plan), check, "set in place: " + summaryOf(chapters), hooks);
}

namespace {

// What a copy with a new index writes: the index and where it goes, the
// chapter mdat appended, how the media moves, and the streams it replaces.
struct CopyPlan {
    Shift shift;
    std::set<int> removed;
    std::uint32_t chapterTrack = 0;
    Bytes moovBytes, mdat;
    std::uint64_t moovOffset = 0, moovEnd = 0;
};

// Throws Unsure when the walk is unsure of the file.
CopyPlan planCopy(const FileReader& file, const std::vector<NewChapter>& chapters) {
    const std::uint64_t size = file.size();
    CopyPlan plan;
    const Layout layout = layoutOf(file);
    const TopBox& moov = layout.boxes[layout.moov];
    plan.moovOffset = moov.offset;
    plan.moovEnd = moov.end();
    const Index index = indexOf(file, layout);
    const Chapters data = chapterData(chapters);
    plan.mdat = box(fourcc("mdat"), data.samples);
    // An index before the media gets a free box after it that holds a whole
    // index and more: where the file lies, a later edit writes its index
    // there while this one stays whole, and the next into this one's place.
    const bool indexFirst = moov.end() < size;
    const auto filledSize = [&](std::uint64_t moovSize) { return indexFirst ? moovSize + copyPadding : moovSize; };
    const auto freeAfter = [&](std::uint64_t moovSize) { return indexFirst ? moovSize + copyPadding : copyPadding; };
    // The media moves by whole pages: the kernel copies (or, where the
    // file system shares extents, clones) page-aligned ranges far faster.
    auto deltaFor = [&](std::uint64_t moovSize) {
        const std::int64_t least =
            static_cast<std::int64_t>(filledSize(moovSize) + freeAfter(moovSize)) - static_cast<std::int64_t>(moov.size);
        const std::int64_t page = static_cast<std::int64_t>(copyAlignment);
        return least >= 0 ? (least + page - 1) / page * page : -(-least / page * page);
    };
    const Bytes moovBytes = settledIndex(
        index, chapters, data,
        [&](std::uint64_t moovSize) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + deltaFor(moovSize)) + 8; },
        [&](std::uint64_t moovSize) { return Shift{moov.offset, moov.end(), deltaFor(moovSize)}; });
    plan.shift = Shift{moov.offset, moov.end(), deltaFor(moovBytes.size())};
    plan.moovBytes = filling(moovBytes, filledSize(moovBytes.size()));
    for (const std::uint32_t id : index.oldChapterTracks) plan.removed.insert(static_cast<int>(id));
    plan.removed.insert(static_cast<int>(index.newTrackId));
    plan.chapterTrack = index.newTrackId;
    return plan;
}

// Writes the copy: the bytes before moov, the new index and its padding, the
// media moved, the chapter mdat.
bool writeCopyOf(int source, int copy, std::uint64_t size, const CopyPlan& plan) {
    const auto paddingSize =
        static_cast<std::uint64_t>(plan.shift.delta + static_cast<std::int64_t>(plan.moovEnd - plan.moovOffset)) -
        plan.moovBytes.size();
    Bytes padding = freeBox(paddingSize);
    padding.resize(static_cast<std::size_t>(paddingSize), 0);
    std::uint64_t at = 0;
    return copyRange(source, copy, 0, plan.moovOffset, at) && writeAt(copy, plan.moovBytes, at) &&
           writeAt(copy, padding, at) && copyRange(source, copy, plan.moovEnd, size - plan.moovEnd, at) &&
           writeAt(copy, plan.mdat, at);
}

// The moov-rewriting copy from `source` into the empty `copy`; the names are
// what the library and libavformat open them by.
EditResult copyBetween(int source, const std::string& in, int copy, const std::string& out,
                      const std::vector<NewChapter>& chapters) {
    struct stat status;
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) return result(EditResult::Untouched, "not a regular file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    CopyPlan copyPlan;
    try {
        copyPlan = planCopy(FileReader(source, size), chapters);
    } catch (const Unsure& unsure) {
        return result(EditResult::Untouched, unsure.reason);
    }
    const bool inMdats = chunksInMdats(FileReader(source, size));
    if (!writeCopyOf(source, copy, size, copyPlan)) return result(EditResult::Untouched, "the copy could not be written");
    struct stat written;
    if (::fstat(copy, &written) != 0) return result(EditResult::Untouched, "the copy could not be written");

    inplace::EditPlan plan;
    std::string problem, indexChange, layout;
    std::optional<inplace::FilePrint> before, after;
    // The copy's sync runs beside the check; the caller's own sync then finds nothing left.
    bool synced = true;
    allAtOnce({[&] { synced = file_io::sync(copy); },
               [&] { before = inplace::fingerprint(source, size, in, plan, nullptr); },
               [&] { after = inplace::fingerprint(copy, static_cast<std::uint64_t>(written.st_size), out, plan, nullptr); },
               [&] { indexChange = indexProblem(in, out, copyPlan.removed, copyPlan.shift); },
               [&] {
                   layout = layoutProblem(FileReader(copy, static_cast<std::uint64_t>(written.st_size)), chapters,
                                          copyPlan.chapterTrack, inMdats);
               },
               [&] { problem = chaptersProblem(out, chapters, nearestMillisecond, 1000000, Untitled::AsEmpty); }});
    if (problem.empty() && !synced) problem = "the copy could not be synced";
    if (problem.empty()) problem = streamsProblem(before, after, copyPlan.chapterTrack, false);
    if (problem.empty()) problem = indexChange;
    if (problem.empty()) problem = layout;
    if (!problem.empty()) return result(EditResult::Restored, "the copy failed its check: " + problem);
    return result(EditResult::Edited, "copied with a new index: " + summaryOf(chapters));
}

}  // namespace

EditResult writeMp4Copy(const std::string& in, const std::string& out, const std::vector<NewChapter>& chapters) {
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return result(EditResult::Untouched, "cannot open the input");
    const Descriptor copy(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    return copyBetween(source.get(), in, copy.get(), out, chapters);
}

}  // namespace chapters_set
