// SPDX-License-Identifier: MIT
// The Matroska walk, on libebml/libmatroska: every element must start where
// the one before it ended and end inside its parent, so that a resync over
// garbage or an unknown size ends the walk instead of misplacing an edit.
#include "containers/matroska/strip.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <ebml/EbmlCrc32.h>
#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <ebml/EbmlSubHead.h>
#include <ebml/EbmlVoid.h>
#include <ebml/IOCallback.h>
#include <matroska/KaxChapters.h>
#include <matroska/KaxCluster.h>
#include <matroska/KaxSeekHead.h>
#include <matroska/KaxSegment.h>
#include <matroska/KaxSemantic.h>
#include <matroska/KaxTag.h>
#include <matroska/KaxTags.h>

#include "containers/bytes.h"

namespace inplace {
namespace {

using namespace libebml;
using namespace libmatroska;

// Elements in one parent; more is not a file we edit.
constexpr std::size_t mostChildren = 1 << 20;

// libebml's view of the file, read-only, through a one-block cache: the walk
// reads element headers a byte at a time.
class ReaderCallback : public IOCallback {
public:
    explicit ReaderCallback(const FileReader& file) : file_(file) {}

    uint32 read(void* buffer, size_t size) override {
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::size_t done = 0;
        while (done < size && position_ < file_.size()) {
            const std::uint64_t block = position_ / blockSize * blockSize;
            if (!cached_ || cachedAt_ != block) {
                const std::uint64_t length = std::min<std::uint64_t>(blockSize, file_.size() - block);
                cache_.resize(length);
                if (!file_.read(block, cache_.data(), length)) break;
                cached_ = true;
                cachedAt_ = block;
            }
            const std::uint64_t inBlock = position_ - block;
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(cache_.size() - inBlock, size - done));
            if (count == 0) break;
            std::memcpy(out + done, cache_.data() + inBlock, count);
            done += count;
            position_ += count;
        }
        return static_cast<uint32>(done);
    }
    void setFilePointer(int64 offset, seek_mode mode) override {
        const std::int64_t from = mode == seek_beginning ? 0
                                  : mode == seek_end     ? static_cast<std::int64_t>(file_.size())
                                                         : static_cast<std::int64_t>(position_);
        const std::int64_t target = from + offset;
        position_ = target < 0 ? 0 : static_cast<std::uint64_t>(target);
    }
    size_t write(const void*, size_t) override { return 0; }  // the walk never writes
    uint64 getFilePointer() override { return position_; }
    void close() override {}

private:
    static constexpr std::uint64_t blockSize = 4096;
    const FileReader& file_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> cache_;
    std::uint64_t cachedAt_ = 0;
    bool cached_ = false;
};

// One element by its place: [start, end), data from `dataStart`.
struct Element {
    std::uint64_t start = 0;
    std::uint64_t dataStart = 0;
    std::uint64_t end = 0;
    std::uint32_t id = 0;
};

std::uint32_t idValue(const EbmlId& id) { return static_cast<std::uint32_t>(id.GetValue()); }

template <class Kax>
std::uint32_t idOf() {
    return idValue(EBML_ID(Kax));
}

// Places one element found at `position` by libebml, which must start there
// and end by `limit`.
bool place(EbmlElement* found, std::uint64_t position, std::uint64_t limit, Element& out) {
    if (found == nullptr || found->GetElementPosition() != position || !found->IsFiniteSize()) return false;
    const std::uint64_t end = found->GetEndPosition();
    if (end > limit || end <= position || found->GetSize() > end - position) return false;
    out = {position, end - found->GetSize(), end, idValue(EbmlId(*found))};
    return true;
}

// The elements that tile [begin, end) in `context`.
bool children(ReaderCallback& io, const EbmlSemanticContext& context, std::uint64_t begin,
              std::uint64_t end, std::vector<Element>& out) {
    out.clear();
    for (std::uint64_t position = begin; position < end;) {
        io.setFilePointer(static_cast<int64>(position), seek_beginning);
        int upper = 0;
        std::unique_ptr<EbmlElement> found(
            EbmlElement::FindNextElement(io, context, upper, end - position, true, 1));
        Element element;
        if (upper > 0 || !place(found.get(), position, end, element)) return false;
        // libebml finds the global elements (Void, CRC-32) a level down; anything
        // else found there is out of place.
        if (upper < 0 && element.id != idOf<EbmlVoid>() && element.id != idOf<EbmlCrc32>()) return false;
        if (out.size() >= mostChildren) return false;
        out.push_back(element);
        position = element.end;
    }
    return true;
}

// An unsigned integer element's value (big-endian, at most 8 bytes).
bool readUnsigned(const FileReader& file, const Element& element, std::uint64_t& value) {
    const std::uint64_t size = element.end - element.dataStart;
    std::uint8_t bytes[8];
    if (size > 8 || !file.read(element.dataStart, bytes, size)) return false;
    value = beUnsigned(bytes, static_cast<std::size_t>(size));
    return true;
}

// True when the 4-byte element ID `id` is at `position`.
bool startsWithId(const FileReader& file, std::uint64_t position, std::uint32_t id) {
    std::uint8_t bytes[4];
    return file.read(position, bytes, 4) && be32(bytes) == id;
}

// An EBML variable-length size of exactly `length` bytes holding `value`, or
// nothing when it does not fit. All ones is the reserved "unknown size".
std::optional<std::vector<std::uint8_t>> sizeField(std::uint64_t value, int length) {
    if (length < 1 || length > 8 || value > (std::uint64_t(1) << (7 * length)) - 2) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    for (int i = length - 1; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = std::uint8_t(value);
    bytes[0] |= std::uint8_t(0x80u >> (length - 1));
    return bytes;
}

// The length of an element ID from its value, which keeps its marker bits.
int idLength(std::uint32_t id) { return id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1; }

// Matroska edits in three phases. An element becomes an unknown one of the
// same size when one of its ID's bytes after the first changes, which every
// reader skips, whichever of those bytes reached the disk. Its content is
// then erased while nothing reads it, and last its first byte, one byte that
// lands whole or not at all, makes it a Void.
enum MkvPhase : unsigned { idBroken = 1, contentErased = 2, voidCompleted = 3 };

// Writes that turn `element` into EBML Void: one Void of the element's size
// when its ID's tail can hold that size, else a Void over the old header and
// a second one over the content. `image` gets the element's final bytes.
bool voidElement(const FileReader& file, const Element& element, std::vector<ByteWrite>& writes,
                 std::vector<std::uint8_t>& image) {
    const int id = idLength(element.id);
    const std::uint64_t total = element.end - element.start, content = element.end - element.dataStart;
    if (id < 2 || element.dataStart - element.start < std::uint64_t(id) + 1) return false;
    const std::uint64_t sizeLength = element.dataStart - element.start - std::uint64_t(id);
    auto header = file.bytes(element.start, element.dataStart - element.start);
    if (!header) return false;
    std::optional<std::vector<std::uint8_t>> tail = sizeField(total - std::uint64_t(id), id - 1);
    std::vector<std::uint8_t> rest(static_cast<std::size_t>(content), 0);
    if (!tail) {
        tail = sizeField(sizeLength, id - 1);
        auto inner = voidOf(content);
        if (!tail || !inner) return false;
        rest = std::move(*inner);
    }
    writes.push_back({element.start + 1, *tail, idBroken});
    if (content > 0) writes.push_back({element.dataStart, rest, contentErased});
    writes.push_back({element.start, {static_cast<std::uint8_t>(idOf<EbmlVoid>())}, voidCompleted});
    image = std::move(*header);
    image[0] = static_cast<std::uint8_t>(idOf<EbmlVoid>());
    std::copy(tail->begin(), tail->end(), image.begin() + 1);
    image.insert(image.end(), rest.begin(), rest.end());
    return true;
}

// Voids `doomed` children of `parent`; when the parent carries a CRC-32, it is
// recomputed over the new content and written with the Voids' last byte, so
// a checking reader accepts the file once the edit is complete.
bool voidChildren(const FileReader& file, const Element& parent, const std::vector<Element>& items,
                  const std::vector<Element>& doomed, std::vector<ByteWrite>& writes) {
    if (doomed.empty()) return true;
    std::vector<ByteWrite> voids;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> images;
    for (const Element& element : doomed) {
        std::vector<std::uint8_t> image;
        if (!voidElement(file, element, voids, image)) return false;
        images.emplace_back(element.start, std::move(image));
    }
    if (!items.empty() && items.front().id == idOf<EbmlCrc32>()) {
        const Element& crc = items.front();
        if (crc.end - crc.dataStart != 4) return false;
        auto content = file.bytes(crc.end, parent.end - crc.end);
        std::uint8_t stored[4];
        if (!content || !file.read(crc.dataStart, stored, 4)) return false;
        // A checksum that was already wrong: the file is not what we think it is.
        if (matroskaCrc32(content->data(), content->size()) != le32(stored)) return false;
        for (const auto& [offset, image] : images)
            std::copy(image.begin(), image.end(), content->begin() + static_cast<std::ptrdiff_t>(offset - crc.end));
        std::vector<std::uint8_t> after;
        addLe32(after, matroskaCrc32(content->data(), content->size()));
        writes.push_back({crc.dataStart, std::move(after), voidCompleted});
    }
    writes.insert(writes.end(), std::make_move_iterator(voids.begin()), std::make_move_iterator(voids.end()));
    return true;
}

// The Seek entries of a SeekHead that point at a Chapters element.
bool chapterSeeks(ReaderCallback& io, const FileReader& file, const Element& seekHead,
                  std::vector<ByteWrite>& writes, std::size_t& count) {
    std::vector<Element> seeks, fields;
    if (!children(io, EBML_CLASS_CONTEXT(KaxSeekHead), seekHead.dataStart, seekHead.end, seeks)) return false;
    std::vector<Element> doomed;
    const std::uint32_t chaptersId = idOf<KaxChapters>();
    for (const Element& seek : seeks) {
        if (seek.id != idOf<KaxSeek>()) continue;
        if (!children(io, EBML_CLASS_CONTEXT(KaxSeek), seek.dataStart, seek.end, fields)) return false;
        for (const Element& field : fields) {
            std::uint64_t target = 0;
            if (field.id == idOf<KaxSeekID>() && readUnsigned(file, field, target) && target == chaptersId)
                doomed.push_back(seek);
        }
    }
    count += doomed.size();
    return voidChildren(file, seekHead, seeks, doomed, writes);
}

// The Tag elements of a Tags element whose targets name a chapter or an edition.
bool chapterTags(ReaderCallback& io, const FileReader& file, const Element& tags,
                 std::vector<ByteWrite>& writes, std::size_t& count, bool& editionTags) {
    std::vector<Element> items, parts, targets;
    if (!children(io, EBML_CLASS_CONTEXT(KaxTags), tags.dataStart, tags.end, items)) return false;
    std::vector<Element> doomed;
    for (const Element& tag : items) {
        if (tag.id != idOf<KaxTag>()) continue;
        if (!children(io, EBML_CLASS_CONTEXT(KaxTag), tag.dataStart, tag.end, parts)) return false;
        bool aimedAtChapters = false, aimedAtEdition = false;
        for (const Element& part : parts) {
            if (part.id != idOf<KaxTagTargets>()) continue;
            if (!children(io, EBML_CLASS_CONTEXT(KaxTagTargets), part.dataStart, part.end, targets))
                return false;
            for (const Element& target : targets) {
                if (target.id != idOf<KaxTagChapterUID>() && target.id != idOf<KaxTagEditionUID>()) continue;
                std::uint64_t uid = 0;
                if (!readUnsigned(file, target, uid)) return false;
                // 0 aims at no particular chapter: such a tag describes the whole file.
                if (uid != 0) aimedAtChapters = true;
                if (uid != 0 && target.id == idOf<KaxTagEditionUID>()) aimedAtEdition = true;
            }
        }
        if (aimedAtChapters) doomed.push_back(tag);
        // libavformat reads an edition's tags as the file's own.
        if (aimedAtChapters && aimedAtEdition) editionTags = true;
    }
    count += doomed.size();
    return voidChildren(file, tags, items, doomed, writes);
}

// The EBML header, exactly at the start, of a Matroska or WebM document.
// Empty, or why the editor is unsure.
std::string readEbmlHeader(ReaderCallback& io, EbmlStream& stream, const FileReader& file, Element& head) {
    // libebml would search for an ID; ours must be exactly where the format puts it.
    if (!startsWithId(file, 0, idOf<EbmlHead>())) return "no EBML header at the start";
    std::unique_ptr<EbmlElement> found(stream.FindNextID(EBML_INFO(EbmlHead), file.size()));
    if (!place(found.get(), 0, file.size(), head) || head.id != idOf<EbmlHead>()) return "no EBML header at the start";
    std::vector<Element> fields;
    if (!children(io, EBML_CLASS_CONTEXT(EbmlHead), head.dataStart, head.end, fields))
        return "an EBML header the walk cannot place";
    std::string docType;
    for (const Element& field : fields)
        if (field.id == idOf<EDocType>()) {
            auto bytes = file.bytes(field.dataStart, std::min<std::uint64_t>(field.end - field.dataStart, 16));
            if (bytes) docType.assign(bytes->begin(), bytes->end());
        }
    docType.resize(std::min(docType.size(), docType.find('\0')));  // a string may be padded with zeros
    if (docType != "matroska" && docType != "webm") return "not a Matroska document";
    return {};
}

// The Segment right after the header at `at`: where its data begins and
// ends. Empty, or why the editor is unsure.
std::string findSegment(ReaderCallback& io, EbmlStream& stream, const FileReader& file, std::uint64_t at,
                        std::uint64_t& segmentData, std::uint64_t& segmentEnd) {
    io.setFilePointer(static_cast<int64>(at), seek_beginning);
    if (!startsWithId(file, at, idOf<KaxSegment>())) return "no Segment after the EBML header";
    std::unique_ptr<EbmlElement> found(stream.FindNextID(EBML_INFO(KaxSegment), file.size() - at));
    if (found == nullptr || found->GetElementPosition() != at) return "no Segment after the EBML header";
    segmentEnd = file.size();
    segmentData = at + found->HeadSize();
    if (found->IsFiniteSize()) {
        if (found->GetSize() > file.size() - segmentData) return "a Segment longer than the file";
        segmentEnd = segmentData + found->GetSize();
    }
    return {};
}

PlanResult plan(const FileReader& file) {
    ReaderCallback io(file);
    EbmlStream stream(io);
    Element head;
    if (std::string reason = readEbmlHeader(io, stream, file, head); !reason.empty()) return unsure(std::move(reason));
    std::uint64_t segmentData = 0, segmentEnd = 0;
    if (std::string reason = findSegment(io, stream, file, head.end, segmentData, segmentEnd); !reason.empty())
        return unsure(std::move(reason));

    std::vector<Element> level1;
    if (!children(io, EBML_CLASS_CONTEXT(KaxSegment), segmentData, segmentEnd, level1))
        return unsure("a Segment element the walk cannot place");
    // A checksum over the whole Segment would need every byte of the file read again.
    if (!level1.empty() && level1.front().id == idOf<EbmlCrc32>())
        return unsure("a CRC-32 over the whole Segment");

    EditPlan plan;
    std::size_t chapters = 0, seeks = 0, tags = 0;
    for (const Element& element : level1) {
        if (element.id == idOf<KaxChapters>()) {
            std::vector<std::uint8_t> image;
            if (!voidElement(file, element, plan.writes, image)) return unsure("a Chapters element too small to void");
            ++chapters;
        } else if (element.id == idOf<KaxSeekHead>()) {
            if (!chapterSeeks(io, file, element, plan.writes, seeks))
                return unsure("a SeekHead the walk cannot place");
        } else if (element.id == idOf<KaxTags>()) {
            if (!chapterTags(io, file, element, plan.writes, tags, plan.dropsFileTags))
                return unsure("Tags the walk cannot place");
        }
    }
    if (!writesAreSound(plan.writes, file.size())) return unsure("overlapping edits");
    plan.summary = std::to_string(chapters) + " Chapters element(s), " + std::to_string(seeks) +
                   " SeekHead entr(ies), " + std::to_string(tags) + " chapter tag(s)";
    return {std::move(plan), {}};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> voidOf(std::uint64_t total) {
    for (int sizeLength = 1; sizeLength <= 8; ++sizeLength) {
        if (total < 1u + sizeLength) return std::nullopt;
        auto size = sizeField(total - 1 - sizeLength, sizeLength);
        if (!size) continue;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total), 0);
        bytes[0] = static_cast<std::uint8_t>(idOf<EbmlVoid>());
        std::copy(size->begin(), size->end(), bytes.begin() + 1);
        return bytes;
    }
    return std::nullopt;
}

std::uint32_t matroskaCrc32(const std::uint8_t* data, std::size_t size) {
    EbmlCrc32 crc;
    crc.FillCRC32(data, static_cast<uint32>(size));
    return crc.GetCrc32();
}

PlanResult planMatroska(const FileReader& file) {
    // libebml reports some malformed input by throwing.
    try {
        return plan(file);
    } catch (const std::exception&) {
        return unsure("an element libebml cannot read");
    } catch (...) {
        return unsure("an element libebml cannot read");
    }
}

}  // namespace inplace
