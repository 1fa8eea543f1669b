// SPDX-License-Identifier: MIT
// The parts of a file name, as the tool's messages and outputs use them.
#pragma once

#include <string>

namespace chapters_tool {

inline std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name as FFmpeg must be given it to open the file of exactly that name:
// "concat:x.m4b" or "Part1:Intro.m4b" would otherwise be taken for a protocol.
inline std::string fileUrl(const std::string& path) { return "file:" + path; }

inline std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The hidden folder a copy is written in beside its output, ".NAME.chapters-"
// and six characters: a leftover of a killed run, never an input.
inline bool isTemporaryFolderName(const std::string& name) {
    const std::string marker = ".chapters-";
    const std::size_t at = name.rfind(marker);
    return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 0 &&
           name.size() == at + marker.size() + 6;
}

// True when a folder of `path` (not its last part) is such a temporary folder.
inline bool isInsideTemporaryFolder(const std::string& path) {
    std::size_t begin = 0;
    for (std::size_t slash; (slash = path.find('/', begin)) != std::string::npos; begin = slash + 1) {
        if (isTemporaryFolderName(path.substr(begin, slash - begin))) return true;
    }
    return false;
}

}  // namespace chapters_tool
