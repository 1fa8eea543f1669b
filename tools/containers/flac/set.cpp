// SPDX-License-Identifier: MIT
#include "containers/flac/set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/bytes.h"
#include "containers/times.h"
#include "edit/check.h"
#include "containers/flac/strip.h"
#include "containers/tag_edit.h"
#include "containers/vorbis_comments.h"

namespace chapters_set {
namespace {

using Bytes = std::vector<std::uint8_t>;
using inplace::FileReader;

constexpr std::uint8_t flacPadding = 1, flacComment = 4, flacCueSheet = 5;
constexpr std::uint32_t largestFlacBlock = (1u << 24) - 1;

// ---- FLAC --------------------------------------------------------------------

struct FlacLayout {
    std::vector<inplace::FlacBlock> blocks;
    std::optional<std::size_t> comment;  // the one VORBIS_COMMENT block
    Bytes comments;                      // the new list
};

std::optional<FlacLayout> flacLayout(const FileReader& file, const std::vector<NewChapter>& chapters, std::string& reason) {
    FlacLayout layout;
    auto blocks = inplace::flacBlocks(file, reason);
    if (!blocks) return std::nullopt;
    layout.blocks = std::move(*blocks);
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
        if (layout.blocks[i].type != flacComment) continue;
        if (layout.comment) {
            reason = "two comment blocks";
            return std::nullopt;
        }
        layout.comment = i;
    }
    if (layout.comment) {
        const inplace::FlacBlock& block = layout.blocks[*layout.comment];
        const auto content = file.bytes(block.offset + 4, block.length);
        std::size_t used = 0;
        auto list = content ? commentsWith(content->data(), content->size(), chapters, &used) : std::nullopt;
        if (!list || used != content->size()) {
            reason = "a comment block the walk cannot read";
            return std::nullopt;
        }
        layout.comments = std::move(*list);
    } else {
        layout.comments = freshComments(chapters);
    }
    if (layout.comments.size() > largestFlacBlock) {
        reason = "comments too large for a FLAC block";
        return std::nullopt;
    }
    return layout;
}

// Where the new comment block goes in a run of blocks [from, to) that holds
// the old one (or none) among PADDING and CUESHEET blocks: at `at`, a PADDING
// before it from `from` when `at` is past it, and one after it up to `to`
// unless it ends there.
struct FlacPlace {
    std::uint64_t from = 0, to = 0, at = 0;
};

// A place in `run` (indices into `blocks`) whose bytes readers skip today,
// the padding's contents, but for the first header; nothing when none is big enough.
std::optional<FlacPlace> flacPlace(const std::vector<inplace::FlacBlock>& blocks, std::size_t first, std::size_t last,
                                   std::uint64_t blockSize) {
    const std::uint64_t from = blocks[first].offset, to = blocks[last].end();
    // The block after the new one, a PADDING, takes a header of its own.
    const auto fits = [&](std::uint64_t at, std::uint64_t bodyEnd) {
        const std::uint64_t end = at + blockSize;
        return end == to || (end + 4 <= bodyEnd && to - end - 4 <= largestFlacBlock);
    };
    if (blocks[first].type == flacPadding && fits(from, blocks[first].end())) return FlacPlace{from, to, from};
    for (std::size_t i = first; i <= last; ++i) {
        const inplace::FlacBlock& block = blocks[i];
        if (block.type != flacPadding) continue;
        const std::uint64_t body = block.offset + 4;
        if (body - from - 4 > largestFlacBlock) break;
        if (body + blockSize <= block.end() && fits(body, block.end())) return FlacPlace{from, to, body};
        // At the end of the run's last padding, with nothing after it.
        if (block.end() == to && block.length >= blockSize && to - blockSize - from - 4 <= largestFlacBlock)
            return FlacPlace{from, to, to - blockSize};
    }
    return std::nullopt;
}

// The order of a FLAC set where the file lies. Phase 0 writes the new
// comment block (and the headers around it) inside today's padding, which
// readers skip; phase 1 rewrites the run's first header, in one sector, so
// that readers skip from it straight to the new block, past the old one and
// the cue sheets (a cue sheet elsewhere sends the edit to the copy); phase 2
// zeroes what is now padding.
std::optional<inplace::EditPlan> flacOrder(const FileReader& file, const FlacLayout& layout, std::string& why) {
    const auto& blocks = layout.blocks;
    const std::uint64_t blockSize = 4 + layout.comments.size();
    const auto joins = [&](std::size_t i) {
        return blocks[i].type == flacPadding || blocks[i].type == flacCueSheet || blocks[i].type == flacComment;
    };
    // The runs to try: the one around the comment block, else one around each padding.
    std::vector<std::size_t> anchors;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (layout.comment ? i == *layout.comment : blocks[i].type == flacPadding) anchors.push_back(i);
    std::optional<FlacPlace> place;
    std::size_t first = 0, last = 0;
    for (const std::size_t anchor : anchors) {
        first = last = anchor;
        while (first > 1 && joins(first - 1)) --first;  // never STREAMINFO
        while (last + 1 < blocks.size() && joins(last + 1)) ++last;
        if ((place = flacPlace(blocks, first, last, blockSize))) break;
    }
    if (!place) {
        why = layout.comment ? "not enough padding beside the comment block" : "no padding to hold them";
        return std::nullopt;
    }
    const bool lastBlock = blocks[last].last;
    Bytes wanted(static_cast<std::size_t>(place->to - place->from), 0);
    const auto header = [&](std::uint64_t at, std::uint8_t type, bool isLast, std::uint64_t length) {
        Bytes bytes;
        inplace::putFlacHeader(bytes, type, isLast, static_cast<std::uint32_t>(length));
        std::copy(bytes.begin(), bytes.end(), wanted.begin() + static_cast<std::ptrdiff_t>(at - place->from));
    };
    const std::uint64_t end = place->at + blockSize;
    if (place->at > place->from) header(place->from, flacPadding, false, place->at - place->from - 4);
    header(place->at, flacComment, lastBlock && end == place->to, layout.comments.size());
    std::copy(layout.comments.begin(), layout.comments.end(),
              wanted.begin() + static_cast<std::ptrdiff_t>(place->at + 4 - place->from));
    if (end < place->to) header(end, flacPadding, lastBlock, place->to - end - 4);
    const auto old = file.bytes(place->from, place->to - place->from);
    if (!old) {
        why = "cannot read the metadata blocks";
        return std::nullopt;
    }
    // Today's padding, which readers skip until the switch.
    const auto skipped = [&](std::uint64_t at) {
        for (std::size_t i = first; i <= last; ++i)
            if (blocks[i].type == flacPadding && at >= blocks[i].offset + 4 && at < blocks[i].end()) return true;
        return false;
    };
    auto writes = changedBytes(place->from, *old, wanted, [&](std::uint64_t at) -> unsigned {
        return at < place->from + 4 ? 1 : skipped(at) ? 0 : 2;
    });
    // A cue sheet elsewhere is read as chapters too, and could not turn into
    // padding in the same write as the switch.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i].type == flacCueSheet && (i < first || i > last)) {
            why = "a cue sheet apart from the comment block";
            return std::nullopt;
        }
    }
    if (!phaseLandsWhole(writes, 1)) {
        why = "the blocks that would switch to the new comment block lie across a disk sector";
        return std::nullopt;
    }
    return writesPlan(std::move(writes));
}

}  // namespace

EditResult setFlacInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks) {
    const Opened opened(path, O_RDWR);
    if (!opened.problem.empty()) return result(EditResult::Untouched, opened.problem);
    const FileReader file(opened.fd.get(), opened.size);
    std::string reason;
    const auto layout = flacLayout(file, chapters, reason);
    if (!layout) return result(EditResult::Untouched, reason);
    std::string why;
    auto plan = flacOrder(file, *layout, why);
    if (!plan) return result(EditResult::NoRoom, why);
    return editChecked(path, opened.fd.get(), opened.size, std::move(*plan), commentCheck(chapters), hooks,
                       "set in place in the comment block: " + summaryOf(chapters));
}

EditResult writeFlacCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out) {
    const Opened source(in, O_RDONLY);
    if (!source.problem.empty()) return result(EditResult::Untouched, source.problem);
    const FileReader file(source.fd.get(), source.size);
    std::string reason;
    const auto layout = flacLayout(file, chapters, reason);
    if (!layout) return result(EditResult::Untouched, reason);
    // The blocks in order, the new comment block in the old one's place (or
    // after STREAMINFO), no cue sheet, and one PADDING last.
    Bytes head = {'f', 'L', 'a', 'C'};
    auto putComments = [&] {
        inplace::putFlacHeader(head, flacComment, false, static_cast<std::uint32_t>(layout->comments.size()));
        head.insert(head.end(), layout->comments.begin(), layout->comments.end());
    };
    for (std::size_t i = 0; i < layout->blocks.size(); ++i) {
        const inplace::FlacBlock& block = layout->blocks[i];
        if (i == layout->comment) {
            putComments();
            continue;
        }
        if (block.type == flacPadding || block.type == flacCueSheet) continue;
        const auto bytes = file.bytes(block.offset, 4 + std::uint64_t(block.length));
        if (!bytes) return result(EditResult::Untouched, "cannot read a metadata block");
        head.insert(head.end(), bytes->begin(), bytes->end());
        head[head.size() - bytes->size()] &= 0x7F;  // not the last any more
        if (i == 0 && !layout->comment) putComments();
    }
    inplace::putFlacHeader(head, flacPadding, true, copyPadding);
    head.resize(head.size() + copyPadding, 0);
    const inplace::Descriptor copy(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    return copyChecked(source.fd.get(), in, source.size, head, layout->blocks.back().end(), copy.get(), out, commentCheck(chapters),
                       "copied with new metadata blocks: " + summaryOf(chapters));
}

}  // namespace chapters_set
