// SPDX-License-Identifier: MIT
// Shared by the test suites: fixture paths, temporary folders, handles, and an
// independent look at a media file through libavformat.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chapters.h"

namespace support {

// Path of a fixture made by make_fixtures.sh.
std::string fixture(const std::string& name);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return root + "/" + name; }
    const std::string& str() const { return root; }

private:
    std::string root;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
// The same, as bytes, for the suites that patch and compare files byte by byte.
inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    const std::string s = readFile(path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}
inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& data) {
    writeFile(path, std::string(data.begin(), data.end()));
}
bool exists(const std::string& path);
// Output of a shell command; the command is built by the tests from fixed parts.
std::string runCommand(const std::string& command);
std::string quoted(const std::string& path);
// The interpreter a Python program's script names (mutagen's and eyeD3's
// tools), to run a script with the same modules.
std::string interpreterOf(const std::string& program);

struct HandleCloser {
    void operator()(ChapterContext* handle) const { CloseMP4File(handle); }
};
using Handle = std::unique_ptr<ChapterContext, HandleCloser>;
inline Handle openHandle(const std::string& path) { return Handle(OpenMP4File(path.c_str())); }

// A media file as an independent reader sees it.
struct PacketRecord {
    double pts;  // seconds; NaN when the packet has none
    std::size_t size;
    std::uint64_t hash;
};
struct StreamRecord {
    int mediaType;
    int codecId;
    int disposition;
    std::string language;
    double tick;      // one unit of the stream's time base, in seconds
    double rotation;  // from the display matrix; NaN when there is none
    std::vector<PacketRecord> packets;
};
struct MediaSummary {
    std::string title;
    unsigned chapters = 0;
    double duration = 0;  // the container's, in seconds; NaN when it has none
    double firstPts = 0;  // the earliest timestamp, which muxers may shift
    std::vector<StreamRecord> streams;  // streams the demuxer does not discard
    std::vector<std::vector<unsigned>> programStreams;
    std::vector<std::string> programNames;
};
MediaSummary summarize(const std::string& path);

// Checks with gtest assertions that `copy` holds the packets of `source`.
void expectSamePackets(const MediaSummary& source, const MediaSummary& copy);

}  // namespace support
