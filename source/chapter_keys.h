// SPDX-License-Identifier: MIT
// Which Vorbis comments belong to the chapters. The library's copy and the
// tool's editors of FLAC and Ogg follow this one rule, so that a file loses
// the same comments whichever way its chapters are removed.
#pragma once

#include <cstddef>
#include <string_view>

namespace chapters {

namespace keys {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool sameLetters(std::string_view a, std::string_view upperCase) {
    if (a.size() != upperCase.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upperCase[i]) return false;
    return true;
}

}  // namespace keys

// CHAPTERnnn, CHAPTERnnnNAME and CHAPTERnnnURL (nnn one or more digits), and
// CUESHEET: the cue sheet EAC and foobar2000 keep as a comment beside the
// FLAC block, every track's title in it. In any letter case, as Vorbis
// comment names are.
constexpr bool isChapterKey(std::string_view key) {
    if (keys::sameLetters(key, "CUESHEET")) return true;
    constexpr std::string_view prefix = "CHAPTER";
    if (key.size() <= prefix.size() || !keys::sameLetters(key.substr(0, prefix.size()), prefix)) return false;
    std::size_t end = prefix.size();
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    if (end == prefix.size()) return false;
    const std::string_view rest = key.substr(end);
    return rest.empty() || keys::sameLetters(rest, "NAME") || keys::sameLetters(rest, "URL");
}

}  // namespace chapters
