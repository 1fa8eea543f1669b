// SPDX-License-Identifier: MIT
// The ID3v2 frame walk. Frames are kept as opaque bytes: only their IDs and
// sizes are read, so a frame the walk knows nothing of (a podcast frame, an
// experimental one, a compressed or encrypted one) comes through unchanged.
#include "containers/id3/strip.h"

#include <algorithm>
#include <cstring>

#include "containers/bytes.h"

namespace inplace {
namespace {

constexpr std::size_t headerSize = 10;
constexpr std::uint8_t unsynchronised = 0x80, extendedHeader = 0x40, footerPresent = 0x10;
// More frames than this is not a tag we edit in memory.
constexpr std::size_t mostFrames = std::size_t(1) << 20;

bool validFrameId(const std::uint8_t* id) {
    return std::all_of(id, id + 4, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool isChapterFrame(const std::uint8_t* id) {
    return std::memcmp(id, "CHAP", 4) == 0 || std::memcmp(id, "CTOC", 4) == 0;
}

// Undoes the unsynchronisation scheme: every $FF $00 becomes $FF.
std::vector<std::uint8_t> decodeUnsync(const std::uint8_t* begin, const std::uint8_t* end) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (const std::uint8_t* p = begin; p != end; ++p) {
        out.push_back(*p);
        if (*p == 0xFF && p + 1 != end && p[1] == 0x00) ++p;
    }
    return out;
}

// Applies it: a $00 after every $FF that a false sync or a $00 follows, and
// after a last $FF.
std::vector<std::uint8_t> encodeUnsync(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out;
    out.reserve(in.size() + in.size() / 64);
    for (std::size_t i = 0; i < in.size(); ++i) {
        out.push_back(in[i]);
        if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0x00 || in[i + 1] >= 0xE0)) out.push_back(0x00);
    }
    return out;
}

struct Frame {
    std::size_t offset = 0;  // in the tag's body
    std::size_t size = 0;    // header included
    bool chapter = false;
};

// The leading tag as the walk sees it.
struct Tag {
    bool present = false;
    std::uint8_t header[headerSize] = {};
    std::vector<std::uint8_t> body;  // after the header, before a footer; decoded when asked
    std::size_t framesStart = 0;     // in body: after an extended header
    std::size_t framesEnd = 0;       // in body: where padding starts
    std::optional<std::size_t> paddingField;  // in body: a v2.3 extended header's padding size
    std::vector<Frame> frames;
    std::uint64_t length = 0;  // in the file: header, body and footer
    unsigned version() const { return header[3]; }
    std::uint8_t flags() const { return header[5]; }
};

// A v2.3 tag unsynchronised as a whole: its frames' sizes count decoded bytes.
bool decoded(const Tag& tag) { return tag.version() == 3 && (tag.flags() & unsynchronised) != 0; }

// True when a frame of `size` at `position` ends where a frame, the padding
// or the tag's end begins.
bool endsWell(const std::vector<std::uint8_t>& bytes, std::size_t position, std::uint32_t size) {
    if (size > bytes.size() - position - headerSize) return false;
    const std::size_t end = position + headerSize + size;
    return end == bytes.size() || bytes[end] == 0 || (bytes.size() - end >= 4 && validFrameId(bytes.data() + end));
}

bool refuse(std::string& reason, const char* why) {
    reason = why;
    return false;
}

bool readExtendedHeader(Tag& tag, std::string& reason) {
    const std::vector<std::uint8_t>& body = tag.body;
    if (body.size() < 10) return refuse(reason, "an extended header longer than its tag");
    if (tag.version() == 3) {
        // Its size counts what follows the size field: 6 bytes, or 10 with a CRC.
        const std::uint32_t size = be32(body.data());
        if (size != 6 && size != 10) return refuse(reason, "an extended header the walk cannot read");
        if (body[4] & 0x80) return refuse(reason, "a checksummed extended header");
        tag.framesStart = 4 + size;
        tag.paddingField = 6;
    } else {
        std::uint32_t size = 0;
        if (!syncsafe(body.data(), size) || size < 6 || body[4] != 1)
            return refuse(reason, "an extended header the walk cannot read");
        if (body[5] & 0x20) return refuse(reason, "a checksummed extended header");
        tag.framesStart = size;
    }
    if (tag.framesStart > body.size()) return refuse(reason, "an extended header longer than its tag");
    return true;
}

// Reads the tag at the start of the file, a v2.3 tag's unsynchronisation
// undone: `body` is then not the bytes as stored.
bool readTag(const FileReader& file, Tag& tag, std::string& reason) {
    if (!file.read(0, tag.header, headerSize) || std::memcmp(tag.header, "ID3", 3) != 0) return true;
    tag.present = true;
    if (tag.version() == 2) return refuse(reason, "an ID3v2.2 tag");
    if (tag.version() != 3 && tag.version() != 4) return refuse(reason, "an ID3v2 version the walk cannot read");
    const std::uint8_t known = tag.version() == 3 ? 0xE0 : 0xF0;
    if (tag.flags() & ~known) return refuse(reason, "unknown ID3v2 tag flags");
    std::uint32_t size = 0;
    if (!syncsafe(tag.header + 6, size)) return refuse(reason, "a damaged ID3v2 header");
    const bool footer = (tag.flags() & footerPresent) != 0;
    tag.length = headerSize + size + (footer ? headerSize : 0);
    if (tag.length > file.size()) return refuse(reason, "an ID3v2 tag longer than the file");
    auto body = file.bytes(headerSize, size);
    if (!body) return refuse(reason, "cannot read the ID3v2 tag");
    std::uint8_t next[3];
    if (file.read(tag.length, next, 3) && std::memcmp(next, "ID3", 3) == 0)
        return refuse(reason, "a second ID3v2 tag");
    if (footer) {
        std::uint8_t bytes[headerSize];
        if (!file.read(headerSize + size, bytes, headerSize) || std::memcmp(bytes, "3DI", 3) != 0 ||
            std::memcmp(bytes + 3, tag.header + 3, headerSize - 3) != 0)
            return refuse(reason, "a damaged ID3v2 footer");
    }
    if (decoded(tag)) {
        tag.body = decodeUnsync(body->data(), body->data() + body->size());
    } else {
        tag.body = std::move(*body);
    }
    if ((tag.flags() & extendedHeader) && !readExtendedHeader(tag, reason)) return false;

    // v2.3 sizes are plain; v2.4 sizes are syncsafe and count the bytes as stored.
    const std::vector<std::uint8_t>& bytes = tag.body;
    std::size_t position = tag.framesStart;
    while (bytes.size() - position >= headerSize && bytes[position] != 0) {
        const std::uint8_t* frame = bytes.data() + position;
        if (!validFrameId(frame)) return refuse(reason, "an ID3v2 frame the walk cannot read");
        std::uint32_t frameSize = be32(frame + 4);
        if (tag.version() == 4) {
            // FFmpeg writes a CTOC's size, and iTunes every size, as a plain
            // number: taken so only where the syncsafe reading cannot be and
            // the plain one ends on a frame, padding or the tag's end.
            std::uint32_t safe = 0;
            const bool isSafe = syncsafe(frame + 4, safe);
            if (isSafe && endsWell(bytes, position, safe)) frameSize = safe;
            else if (endsWell(bytes, position, frameSize)) {}  // the plain reading
            else if (isSafe && safe > bytes.size() - position - headerSize) return refuse(reason, "an ID3v2 frame longer than its tag");
            else return refuse(reason, "an ID3v2.4 frame size that is not syncsafe");
        }
        if (frameSize > bytes.size() - position - headerSize) return refuse(reason, "an ID3v2 frame longer than its tag");
        if (tag.frames.size() >= mostFrames) return refuse(reason, "too many ID3v2 frames");
        tag.frames.push_back({position, headerSize + frameSize, isChapterFrame(frame)});
        position += headerSize + frameSize;
    }
    tag.framesEnd = position;
    return true;
}

// The kept frames from `first` on, in order.
std::vector<std::uint8_t> keptFrames(const Tag& tag, std::size_t first) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = first; i < tag.frames.size(); ++i) {
        const Frame& frame = tag.frames[i];
        if (!frame.chapter)
            out.insert(out.end(), tag.body.begin() + static_cast<std::ptrdiff_t>(frame.offset),
                       tag.body.begin() + static_cast<std::ptrdiff_t>(frame.offset + frame.size));
    }
    return out;
}

std::string summaryOf(const Tag& tag) {
    unsigned chap = 0, ctoc = 0;
    for (const Frame& frame : tag.frames)
        if (frame.chapter) ++(tag.body[frame.offset + 1] == 'H' ? chap : ctoc);
    return std::to_string(chap) + " CHAP frame(s), " + std::to_string(ctoc) + " CTOC frame(s)";
}

}  // namespace

PlanResult planId3(const FileReader& file) {
    Tag tag;
    std::string reason;
    if (!readTag(file, tag, reason)) return unsure(reason);
    EditPlan plan;
    if (!tag.present) {
        plan.summary = "no ID3v2 tag";
        return {std::move(plan), {}};
    }
    const auto first = std::find_if(tag.frames.begin(), tag.frames.end(), [](const Frame& f) { return f.chapter; });
    plan.summary = summaryOf(tag);
    if (first == tag.frames.end()) return {std::move(plan), {}};
    if (decoded(tag)) return unsure("an unsynchronised ID3v2.3 tag");
    if (tag.flags() & footerPresent) return unsure("an ID3v2.4 tag with a footer, which allows no padding");

    const std::size_t from = first->offset;
    const bool chaptersEndTheTag = std::all_of(first, tag.frames.end(), [](const Frame& f) { return f.chapter; });
    std::size_t newEnd = from;
    if (chaptersEndTheTag) {
        // One zero byte, which no write can tear, turns the chapter frames
        // into padding for every reader; then the rest of them is zeroed.
        plan.writes.push_back(zeros(headerSize + from, 1, 0));
        plan.writes.push_back(zeros(headerSize + from + 1, tag.framesEnd - from - 1, 1));
    } else {
        // The frames after the first chapter frame move down over it; what
        // they leave behind, up to the old end of the frames, is zeroed into
        // padding. Torn, the write leaves frames half moved: a copy only.
        std::vector<std::uint8_t> moved = keptFrames(tag, static_cast<std::size_t>(first - tag.frames.begin()));
        newEnd = from + moved.size();
        moved.resize(tag.framesEnd - from, 0);
        plan.writes.push_back({headerSize + from, std::move(moved)});
        plan.onlyOnACopy = "frames after the chapter frames would move, and a cut write would damage them";
    }
    if (tag.paddingField) {
        const auto padding = static_cast<std::uint32_t>(tag.body.size() - newEnd);
        plan.writes.push_back({headerSize + *tag.paddingField,
                               {std::uint8_t(padding >> 24), std::uint8_t(padding >> 16), std::uint8_t(padding >> 8),
                                std::uint8_t(padding)},
                               2});
    }
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    return {std::move(plan), {}};
}

std::optional<Id3Rewrite> rewriteId3(const FileReader& file, std::string& reason) {
    Tag tag;
    if (!readTag(file, tag, reason)) return std::nullopt;
    if (!tag.present) {
        reason = "no ID3v2 tag";
        return std::nullopt;
    }
    std::vector<std::uint8_t> body(tag.body.begin(), tag.body.begin() + static_cast<std::ptrdiff_t>(tag.framesStart));
    if (tag.paddingField) std::fill_n(body.begin() + static_cast<std::ptrdiff_t>(*tag.paddingField), 4, 0);
    const std::vector<std::uint8_t> frames = keptFrames(tag, 0);
    body.insert(body.end(), frames.begin(), frames.end());
    if (decoded(tag)) body = encodeUnsync(body);
    if (body.size() >= (std::size_t(1) << 28)) {
        reason = "an ID3v2 tag too large to write";
        return std::nullopt;
    }
    Id3Rewrite rewrite;
    rewrite.replaces = tag.length;
    rewrite.removedFrames = static_cast<unsigned>(
        std::count_if(tag.frames.begin(), tag.frames.end(), [](const Frame& f) { return f.chapter; }));
    rewrite.tag.assign(tag.header, tag.header + headerSize);
    putSyncsafe(rewrite.tag.data() + 6, static_cast<std::uint32_t>(body.size()));
    rewrite.tag.insert(rewrite.tag.end(), body.begin(), body.end());
    if (tag.flags() & footerPresent) {
        std::uint8_t footer[headerSize];
        std::memcpy(footer, rewrite.tag.data(), headerSize);
        std::memcpy(footer, "3DI", 3);
        rewrite.tag.insert(rewrite.tag.end(), footer, footer + headerSize);
    }
    return rewrite;
}

std::optional<Id3Frames> id3Frames(const FileReader& file, std::string& reason) {
    Tag tag;
    if (!readTag(file, tag, reason)) return std::nullopt;
    if (!tag.present || decoded(tag)) {
        reason = tag.present ? "an unsynchronised ID3v2.3 tag" : "no ID3v2 tag";
        return std::nullopt;
    }
    Id3Frames out;
    out.version = tag.version();
    out.flags = tag.flags();
    out.framesEnd = headerSize + tag.framesEnd;
    out.paddingEnd = headerSize + tag.body.size();
    for (const Frame& frame : tag.frames) out.frames.push_back({headerSize + frame.offset, frame.size, frame.chapter});
    return out;
}

}  // namespace inplace
