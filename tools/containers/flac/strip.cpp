// SPDX-License-Identifier: MIT
// The FLAC metadata walk: every block must follow the one before it, the
// first must be STREAMINFO and the last must be followed by a frame (or the
// end of the file), so that a misread length ends the walk instead of
// misplacing an edit.
#include "containers/flac/strip.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "containers/bytes.h"

namespace inplace {
namespace {

enum BlockType : std::uint8_t { StreamInfo = 0, Padding = 1, VorbisComment = 4, CueSheet = 5, Invalid = 127 };
constexpr std::uint8_t lastBlock = 0x80;
constexpr std::uint32_t largestBlock = (1u << 24) - 1;
// More metadata blocks than this is not a file we edit.
constexpr std::size_t mostBlocks = 1 << 16;

using Block = FlacBlock;

}  // namespace

namespace {

// A key's chapter number's digits and what follows them, upper-cased; false
// when it is not CHAPTER and digits.
bool splitChapterKey(std::string_view key, std::size_t& digits, std::string& rest) {
    constexpr std::string_view prefix = "CHAPTER";
    if (key.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(key[i])) != prefix[i]) return false;
    std::size_t end = prefix.size();
    while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
    digits = end - prefix.size();
    rest.assign(key.substr(end));
    std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return digits > 0;
}

// libavformat takes CHAPTERnn or CHAPTERnnn as a start and any CHAPTERn...NAME
// as a title; it keeps every other key as a tag.
bool readAsChapter(std::string_view key) {
    std::size_t digits = 0;
    std::string rest;
    return splitChapterKey(key, digits, rest) && (rest == "NAME" || (rest.empty() && digits >= 2 && digits <= 3));
}

}  // namespace

std::optional<CommentList> withoutChapterComments(const std::uint8_t* data, std::size_t size) {
    CommentList list;
    if (size < 4) return std::nullopt;
    const std::uint32_t vendor = le32(data);
    if (vendor > size - 4 || size - 4 - vendor < 4) return std::nullopt;
    std::size_t position = 4 + vendor;
    list.kept.assign(data, data + position);
    const std::uint32_t count = le32(data + position);
    position += 4;
    std::vector<std::uint8_t> comments;
    std::uint32_t keptCount = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (size - position < 4) return std::nullopt;
        const std::uint32_t length = le32(data + position);
        if (length > size - position - 4) return std::nullopt;
        const auto* text = reinterpret_cast<const char*>(data + position + 4);
        const std::string_view comment(text, length);
        const std::size_t equals = comment.find('=');
        if (equals != std::string_view::npos && isChapterKey(comment.substr(0, equals))) {
            ++list.removed;
            if (!readAsChapter(comment.substr(0, equals))) list.removedTags = true;
        } else {
            comments.insert(comments.end(), data + position, data + position + 4 + length);
            ++keptCount;
        }
        position += 4 + length;
    }
    addLe32(list.kept, keptCount);
    list.kept.insert(list.kept.end(), comments.begin(), comments.end());
    list.used = position;
    return list;
}

void putFlacHeader(std::vector<std::uint8_t>& out, std::uint8_t type, bool last, std::uint32_t length) {
    out.push_back(static_cast<std::uint8_t>(type | (last ? lastBlock : 0)));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
}

// The metadata blocks, STREAMINFO first, up to the last one, an audio frame
// after them. Empty, or why the editor is unsure.
namespace {

std::string readBlocks(const FileReader& file, std::vector<Block>& blocks) {
    std::uint8_t marker[4];
    if (!file.read(0, marker, 4)) return "no FLAC stream marker";
    if (std::memcmp(marker, "ID3", 3) == 0) return "an ID3v2 tag before the FLAC stream";
    if (std::memcmp(marker, "fLaC", 4) != 0) return "no FLAC stream marker";
    for (std::uint64_t position = 4;;) {
        std::uint8_t header[4];
        if (!file.read(position, header, 4)) return "metadata blocks without a last one";
        Block block{position, be24(header + 1),
                    static_cast<std::uint8_t>(header[0] & 0x7F), (header[0] & lastBlock) != 0};
        if (block.end() > file.size()) return "a metadata block longer than the file";
        if (block.type == Invalid) return "an invalid metadata block";
        if (blocks.empty() && (block.type != StreamInfo || block.length != 34)) return "no STREAMINFO block first";
        if (blocks.size() >= mostBlocks) return "too many metadata blocks";
        blocks.push_back(block);
        position = block.end();
        if (block.last) break;
    }
    // The metadata ends where the first frame's sync code begins.
    std::uint8_t sync[2];
    if (blocks.back().end() < file.size() &&
        (!file.read(blocks.back().end(), sync, 2) || sync[0] != 0xFF || (sync[1] & 0xFE) != 0xF8))
        return "no audio frame after the metadata";
    return {};
}

}  // namespace

std::optional<std::vector<FlacBlock>> flacBlocks(const FileReader& file, std::string& reason) {
    std::vector<FlacBlock> blocks;
    reason = readBlocks(file, blocks);
    if (!reason.empty()) return std::nullopt;
    return blocks;
}

namespace {


// A cue sheet becomes padding: renamed first, so that no reader meets a
// half-zeroed cue sheet.
void freeCueSheet(const Block& block, EditPlan& plan) {
    std::vector<std::uint8_t> header;
    putFlacHeader(header, Padding, block.last, block.length);
    plan.writes.push_back({block.offset, std::move(header), 0});
    plan.writes.push_back(zeros(block.offset + 4, block.length, 1));
}

// A comment block without its chapter comments. The freed bytes join the
// padding that follows (`padding`, when there is one), whose header moves
// down to them, or become a block of padding of their own. The new content
// goes first, inside the block's old length, where a reader takes the
// padding header for bytes after the comments; then the block's header
// shrinks it; then the old padding header is zeroed. The number of comments
// removed; nothing with why the editor is unsure.
std::optional<unsigned> shrinkComments(const FileReader& file, const Block& block, const Block* padding,
                                       EditPlan& plan, std::string& reason) {
    auto content = file.bytes(block.offset + 4, block.length);
    if (!content) {
        reason = "cannot read a comment block";
        return std::nullopt;
    }
    auto list = withoutChapterComments(content->data(), content->size());
    if (!list || list->used != content->size()) {
        reason = "a comment block the walk cannot read";
        return std::nullopt;
    }
    if (list->removed == 0) return 0u;
    plan.dropsFileTags = plan.dropsFileTags || list->removedTags;
    const auto kept = static_cast<std::uint32_t>(list->kept.size());
    const std::uint32_t freed = block.length - kept;  // at least one comment: its length and "CHAPTERn="
    std::vector<std::uint8_t> bytes = std::move(list->kept);
    if (padding != nullptr) {
        if (std::uint64_t(padding->length) + freed > largestBlock) {
            reason = "padding too large for one block";
            return std::nullopt;
        }
        putFlacHeader(bytes, Padding, padding->last, padding->length + freed);
    } else {
        putFlacHeader(bytes, Padding, block.last, freed - 4);
    }
    // Only the bytes that change are written: the list up to the first
    // chapter comment stays, and the stale bytes behind the new padding
    // header are zeroed once the block is shrunk, when they are padding.
    std::size_t same = 0;
    while (same < bytes.size() && bytes[same] == (*content)[same]) ++same;
    const std::size_t newEnd = bytes.size();
    // Where the file lies, a cut must leave the old list or the new one:
    // only the count may change ahead of the new padding header, so kept
    // comments never move.
    const std::size_t countAt = 4 + le32(content->data());
    for (std::size_t i = 0; i < kept; ++i)
        if (bytes[i] != (*content)[i] && (i < countAt || i >= countAt + 4))
            plan.onlyOnACopy = "kept comments that would move";
    if (same < newEnd)
        plan.writes.push_back({block.offset + 4 + same,
                               std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(same), bytes.end()), 0});
    // A header across two sectors could land in part (a last-block flag
    // without its length): a copy only.
    std::vector<std::uint8_t> header;
    putFlacHeader(header, VorbisComment, false, kept);
    plan.writes.push_back({block.offset, std::move(header), 1});
    if (!inOneSector(block.offset, 4)) plan.onlyOnACopy = "a comment block header across two sectors";
    if (newEnd < block.length) plan.writes.push_back(zeros(block.offset + 4 + newEnd, block.length - newEnd, 2));
    if (padding != nullptr) plan.writes.push_back(zeros(block.end(), 4, 2));
    return list->removed;
}

}  // namespace

PlanResult planFlac(const FileReader& file) {
    std::vector<Block> blocks;
    if (std::string reason = readBlocks(file, blocks); !reason.empty()) return unsure(std::move(reason));
    EditPlan plan;
    unsigned comments = 0, cueSheets = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        if (block.type == CueSheet) {
            freeCueSheet(block, plan);
            ++cueSheets;
            continue;
        }
        if (block.type != VorbisComment) continue;
        const bool growPadding = i + 1 < blocks.size() && blocks[i + 1].type == Padding;
        std::string reason;
        const std::optional<unsigned> removed =
            shrinkComments(file, block, growPadding ? &blocks[i + 1] : nullptr, plan, reason);
        if (!removed) return unsure(std::move(reason));
        comments += *removed;
    }
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    // What hides the chapters (a renamed cue sheet, the new comment list)
    // must land whole, or a reader meets a third file: half a list, or one
    // of two chapter sources gone. A sector lands whole.
    std::uint64_t hideStart = UINT64_MAX, hideEnd = 0;
    for (const ByteWrite& write : plan.writes) {
        if (write.phase == 0) {
            hideStart = std::min(hideStart, write.offset);
            hideEnd = std::max<std::uint64_t>(hideEnd, write.offset + write.bytes.size());
        }
    }
    if (hideEnd > hideStart && !inOneSector(hideStart, hideEnd - hideStart) && plan.onlyOnACopy.empty())
        plan.onlyOnACopy = "the chapters' removal spans more than one sector";
    plan.summary = std::to_string(comments) + " chapter comment(s), " + std::to_string(cueSheets) + " CUESHEET block(s)";
    return {std::move(plan), {}};
}

}  // namespace inplace
