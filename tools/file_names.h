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

}  // namespace chapters_tool
