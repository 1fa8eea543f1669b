// SPDX-License-Identifier: MIT
// The one table of the kinds of file the tool edits: extension -> container
// room -> all the tool does with it: the strip plan, the set writers, the
// duration its own index gives, and what its chapter list holds. strip, set,
// split, join and the help texts read it; no other file asks which container
// a file is. Adding an extension is one row; adding a container, one room.
#ifndef CHAPTERS_TOOLS_CONTAINERS_KINDS_H
#define CHAPTERS_TOOLS_CONTAINERS_KINDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edit/set_check.h"
#include "edit/apply.h"
#include "edit/plan.h"

namespace file_kinds {

using chapters_set::NewChapter;
using inplace::EditHooks;
using inplace::EditResult;

// One container, as the tool edits it.
struct Room {
    const char* name;      // as the help texts name it: "MP4-family"
    const char* listName;  // its chapter list, as a refusal names it: "an MP4"

    // ---- strip
    inplace::PlanResult (*stripPlan)(const inplace::FileReader&);
    // Where a strip into a copy finds no plan: a copy with the tag before
    // the audio rebuilt and the audio copied as bytes, rather than a remux
    // (MP3); true when written. nullptr: the library's copy.
    bool (*stripCopyWithNewTag)(const std::string& in, const std::string& out, std::string& reason);

    // ---- set
    EditResult (*setInPlace)(const std::string& path, const std::vector<NewChapter>&, std::int64_t duration,
                             const EditHooks&);
    // A copy of the input's own bytes with the new chapters (created or truncated; not synced).
    EditResult (*copy)(const std::string& in, const std::string& out, const std::vector<NewChapter>&,
                       std::int64_t duration);
    // The file's length by its own index, in nanoseconds; nullptr: libavformat's.
    std::optional<std::int64_t> (*duration)(const std::string& path);

    // ---- what its chapter list holds
    std::size_t mostChapters;      // 0: no limit
    // Of two chapter forms, the one that holds fewer (MP4's Nero box, which
    // VLC and others read alone): how many, and the two forms' names.
    struct {
        std::size_t holds;  // 0: one form
        const char* name;
        const char* other;
    } lesserForm;
    bool wholeMilliseconds;        // starts kept to the millisecond, else to the nanosecond
    std::int64_t latestStart;      // nanoseconds; 0: no limit
    std::size_t longestTitle;      // bytes; 0: no limit

    // ---- split: the tags that number a piece k of n, in the container's own form
    std::vector<std::pair<std::string, std::string>> (*trackTags)(const std::string& number, const std::string& total);
};

struct FileKind {
    const char* extension;  // lower case, without the dot
    const Room* room;
    // The names a copy may take without a remux share a group: those of one
    // brand of the container, which accept the same codecs.
    int copyGroup;
    // The same for `chapters set`'s copies, which write a codec's own comment
    // header: there Opus is a brand of its own.
    int setCopyGroup;
};

// The extension of `path`'s last part, in lower case; empty without one.
std::string extensionOf(const std::string& path);

// The kind `path` names by its extension, or nullptr when the tool edits no such file.
const FileKind* kindOf(const std::string& path);

// The room of `path`'s kind, or nullptr.
const Room* roomOf(const std::string& path);

// True when both names are of one copy group: a copy carries the file from
// one to the other as bytes.
bool sameCopyGroup(const std::string& in, const std::string& out);

// The same for a copy `chapters set` writes: its kind's copy carries the file
// from one name to the other.
bool sameSetCopyGroup(const std::string& in, const std::string& out);

// The extensions of the room `extension` is of, as the help texts list
// them: ".mkv .mka .mk3d .webm".
std::string extensionList(const std::string& extension);

// The rooms' extensions as the help texts list them, room by room:
// "MP4-family (.mp4 .m4a ...), Matroska (.mkv ...)", the first `count` rooms.
std::string roomList(std::size_t count);

}  // namespace file_kinds

#endif
