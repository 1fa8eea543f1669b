// SPDX-License-Identifier: MIT
// The one table of the kinds of file the tool edits: extension -> container
// family -> editor -> the names a copy may take without a remux. The editors,
// `chapters set` and the help texts read it; adding an extension is one line.
#ifndef CHAPTERS_TOOLS_CONTAINERS_KINDS_H
#define CHAPTERS_TOOLS_CONTAINERS_KINDS_H

#include <string>

#include "edit/plan.h"

namespace file_kinds {

enum class Family { None, Mp4, Matroska, Mp3, Flac, Ogg };

struct FileKind {
    const char* extension;  // lower case, without the dot
    Family family;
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

// The family `path` names by its extension; Family::None when none.
Family familyOf(const std::string& path);

// True when both names are of one copy group: a copy carries the file from
// one to the other as bytes.
bool sameCopyGroup(const std::string& in, const std::string& out);

// The same for a copy `chapters set` writes: its kind's copy carries the file
// from one name to the other.
bool sameSetCopyGroup(const std::string& in, const std::string& out);

// The editor that plans a strip in place for a family; nullptr for None.
using Planner = inplace::PlanResult (*)(const inplace::FileReader&);
Planner plannerOf(Family family);

// True for the families whose chapters `chapters set` writes.
bool setWrites(Family family);

// A family's extensions as the help texts list them: ".mkv .mka .mk3d .webm".
std::string extensionList(Family family);

}  // namespace file_kinds

#endif
