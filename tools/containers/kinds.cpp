// SPDX-License-Identifier: MIT
#include "containers/kinds.h"

#include <algorithm>
#include <cctype>

#include "containers/flac.h"
#include "containers/id3.h"
#include "containers/matroska/strip.h"
#include "containers/mp4/strip.h"
#include "containers/ogg.h"

namespace file_kinds {
namespace {

// In the order the help texts list them. QuickTime, 3GPP and WebM (another
// DocType, fewer codecs) each make a group of their own; Ogg Vorbis and Opus
// share their pages' layout under each of their names.
const FileKind kinds[] = {
    {"mp4", Family::Mp4, 1, 1},       {"m4a", Family::Mp4, 2, 2},       {"m4b", Family::Mp4, 2, 2},
    {"m4v", Family::Mp4, 1, 1},       {"mov", Family::Mp4, 3, 3},       {"3gp", Family::Mp4, 4, 4},
    {"mkv", Family::Matroska, 5, 5},  {"mka", Family::Matroska, 5, 5},  {"mk3d", Family::Matroska, 5, 5},
    {"webm", Family::Matroska, 6, 6}, {"mp3", Family::Mp3, 7, 7},       {"flac", Family::Flac, 8, 8},
    {"ogg", Family::Ogg, 9, 9},       {"oga", Family::Ogg, 9, 9},       {"opus", Family::Ogg, 9, 10},
};

}  // namespace

std::string extensionOf(const std::string& path) {
    const auto dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return {};
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

const FileKind* kindOf(const std::string& path) {
    const std::string extension = extensionOf(path);
    for (const FileKind& kind : kinds)
        if (extension == kind.extension) return &kind;
    return nullptr;
}

Family familyOf(const std::string& path) {
    const FileKind* kind = kindOf(path);
    return kind != nullptr ? kind->family : Family::None;
}

bool sameCopyGroup(const std::string& in, const std::string& out) {
    const FileKind* from = kindOf(in);
    const FileKind* to = kindOf(out);
    return from != nullptr && to != nullptr && from->copyGroup == to->copyGroup;
}

bool sameSetCopyGroup(const std::string& in, const std::string& out) {
    const FileKind* from = kindOf(in);
    const FileKind* to = kindOf(out);
    return from != nullptr && to != nullptr && from->setCopyGroup == to->setCopyGroup;
}

Planner plannerOf(Family family) {
    switch (family) {
        case Family::Mp4: return inplace::planMp4;
        case Family::Matroska: return inplace::planMatroska;
        case Family::Mp3: return inplace::planId3;
        case Family::Flac: return inplace::planFlac;
        case Family::Ogg: return inplace::planOgg;
        case Family::None: break;
    }
    return nullptr;
}

bool setWrites(Family family) { return family != Family::None; }

std::string extensionList(Family family) {
    std::string list;
    for (const FileKind& kind : kinds)
        if (kind.family == family) list += (list.empty() ? "." : " .") + std::string(kind.extension);
    return list;
}

}  // namespace file_kinds
