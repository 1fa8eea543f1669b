// SPDX-License-Identifier: MIT
// What an edit must leave as it was, seen through libavformat: every stream
// but the ones libavformat itself reads as chapter data, with its parameters,
// extradata, metadata, whole index and first packets, and the file's own tags,
// summarised so that a before and an after can be compared. The plan is not
// trusted to say which streams go: a plan that removes a stream nobody reads
// as chapters fails the comparison.
#ifndef CHAPTERS_TOOLS_EDIT_CHECK_H
#define CHAPTERS_TOOLS_EDIT_CHECK_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "edit/plan.h"

namespace inplace {

struct StreamPrint {
    int type = 0;              // FFmpeg's media type
    bool chapterData = false;  // a chapter text track or a disabled chapter-picture track
    std::uint64_t parameters = 0;  // codec, dimensions, rates, disposition, time base
    std::uint64_t extradata = 0;
    std::uint64_t metadata = 0;
    std::uint64_t index = 0;       // every index entry: position, timestamp, size, flags
    std::uint64_t packets = 0;     // the first packets: timestamps, flags and data
};

struct FilePrint {
    std::map<int, StreamPrint> streams;  // every stream, by track ID (else by order)
    std::map<std::string, std::string> tags;  // the file's own metadata
    unsigned chapters = 0;
    // A stream that is not chapter data with an index entry or a packet
    // inside one of the plan's writes.
    std::optional<int> packetInWrites;
    // Matroska: a write inside a Cluster, where the media lies.
    bool writeInCluster = false;
};

// Reads the open file `fd` of `size` bytes with libavformat (no stream
// probing: the header and the index; edit lists are left unapplied, which is
// cheaper and shows the samples as stored). With `original`, the file is seen
// as it was before the plan: those ranges read their old bytes. `name` gives
// the container's extension. Without `positions`, the index's entries are
// compared without their places in the file, for a copy whose media moved.
// Nothing when it cannot be opened or two streams share an id.
std::optional<FilePrint> fingerprint(int fd, std::uint64_t size, const std::string& name, const EditPlan& plan,
                                     const std::vector<ByteWrite>* original, bool positions = true);

// What the edit broke, comparing the file before and after it, or empty
// when every stream that is not chapter data came through as it was, the
// file's tags too (some may go where `plan.dropsFileTags`), and no chapters
// are left.
std::string differenceAfterEdit(const FilePrint& before, const FilePrint& after, const EditPlan& plan);

// The count of chapters of `path` a host of the library sees, or nothing
// when it cannot be opened: for Matroska and MP4, libavformat's reading of
// the header as the library opens it, without the library's stream probe,
// which changes no chapter there; else the library's own count.
std::optional<unsigned> libraryChapterCount(const std::string& path);

}  // namespace inplace

#endif
