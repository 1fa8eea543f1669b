// SPDX-License-Identifier: MIT
// What an edit must leave as it was, seen through libavformat: every stream
// but the removed chapter tracks, with its parameters, metadata, index and
// first packets, summarised so that a before and an after can be compared.
#ifndef CHAPTERS_TOOLS_INPLACE_VERIFY_H
#define CHAPTERS_TOOLS_INPLACE_VERIFY_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inplace_plan.h"

namespace inplace {

struct StreamPrint {
    std::uint64_t parameters = 0;  // codec, extradata, dimensions, rates, disposition, time base
    std::uint64_t metadata = 0;
    std::uint64_t index = 0;       // every index entry: position, timestamp, size, flags
    std::uint64_t packets = 0;     // the first packets: timestamps, flags and data
    bool operator==(const StreamPrint& other) const {
        return parameters == other.parameters && metadata == other.metadata && index == other.index &&
               packets == other.packets;
    }
};

struct FilePrint {
    std::map<int, StreamPrint> streams;  // by track ID (else by order), the removed ones left out
    unsigned chapters = 0;
    // True when a kept stream's index places a packet in one of the plan's writes.
    bool packetInWrites = false;
};

// Reads the open file `fd` of `size` bytes with libavformat (no stream
// probing: the header and the index; edit lists are left unapplied, which is
// cheaper and shows the samples as stored). With `original`, the file is seen
// as it was before the plan: those ranges read their old bytes. `name` gives
// the container's extension. Nothing when it cannot be opened or two streams
// share an id.
std::optional<FilePrint> fingerprint(int fd, std::uint64_t size, const std::string& name, const EditPlan& plan,
                                     const std::vector<ByteWrite>* original);

// The library's own count of chapters of `path`, as a host sees it, or
// nothing when the library cannot open it.
std::optional<unsigned> libraryChapterCount(const std::string& path);

}  // namespace inplace

#endif
