// SPDX-License-Identifier: MIT
#include "containers/vorbis_comments.h"

#include <cstdio>

#include "containers/bytes.h"
#include "containers/flac/strip.h"
#include "containers/times.h"

namespace chapters_set {
namespace {

using Bytes = std::vector<std::uint8_t>;
using inplace::addLe32;
using inplace::le32;
using inplace::nearestMillisecond;

void putComment(Bytes& out, const std::string& comment) {
    addLe32(out, static_cast<std::uint32_t>(comment.size()));
    out.insert(out.end(), comment.begin(), comment.end());
}

std::string clock(std::int64_t nanoseconds) {
    const std::int64_t ms = nearestMillisecond(nanoseconds);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return text;
}

}  // namespace

// The comment list `list` (a whole one, vendor first) with its chapter
// comments replaced by the new ones, after the others; nothing when it cannot be read.
std::optional<Bytes> commentsWith(const std::uint8_t* list, std::size_t size, const std::vector<NewChapter>& chapters,
                                  std::size_t* used) {
    auto kept = inplace::withoutChapterComments(list, size);
    if (!kept) return std::nullopt;
    if (used) *used = kept->used;
    Bytes out = std::move(kept->kept);
    const std::size_t countAt = 4 + std::size_t(le32(out.data()));
    inplace::putLe32(&out[countAt], le32(&out[countAt]) + static_cast<std::uint32_t>(2 * chapters.size()));
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "CHAPTER%03zu", i);
        putComment(out, std::string(key) + "=" + clock(chapters[i].start));
        putComment(out, std::string(key) + "NAME=" + chapters[i].title);
    }
    return out;
}

// A fresh list for a file with none: a vendor of our own and the chapters.
Bytes freshComments(const std::vector<NewChapter>& chapters) {
    Bytes empty;
    putComment(empty, "libchapters");
    addLe32(empty, 0);
    return *commentsWith(empty.data(), empty.size(), chapters);
}

ChapterCheck commentCheck(const std::vector<NewChapter>& chapters) {
    return [&chapters](const std::string& path, int, std::uint64_t) {
        return chaptersProblem(path, chapters, nearestMillisecond, 1000000, Untitled::AsEmpty);
    };
}

}  // namespace chapters_set
