// SPDX-License-Identifier: MIT
// An edit's writes recorded, then replayed in memory as a disk may land them
// when the power is cut: after every prefix, torn inside a write, and with
// the dirty sectors of one phase landing in any subset. Each state is read by
// libavformat and judged against the file before and after the edit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "edit/apply.h"

namespace replay {

using Bytes = std::vector<std::uint8_t>;

// Writes, syncs and truncations as they are, and records them; can fail a
// chosen write or sync.
class RecordingIo : public inplace::EditIo {
public:
    struct Step {
        bool sync = false;
        inplace::ByteWrite write;
        bool truncate = false;
        std::uint64_t size = 0;  // a truncation's new length
    };
    std::vector<Step> steps;
    int failWrite = -1;       // the index of the write that fails
    bool failHalfway = true;  // after half its bytes, else at once
    int failSync = -1;        // the index of the sync that fails
    int writes = 0, syncs = 0;

    std::size_t write(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count) override;
    bool sync(int fd) override;
    bool truncate(int fd, std::uint64_t size) override;
};

struct StreamView {
    int type = 0, codec = 0;
    bool chapterData = false;
    std::uint64_t packets = 1469598103934665603ull;
};

// What readers show of a file: every stream with a hash of its packets, the
// chapter titles and every tag (the file's, and each stream's but chapter
// data's as "ID:key", by the stream's key).
struct FileView {
    bool opened = false;
    std::map<int, StreamView> streams;
    std::vector<std::string> titles;
    std::map<std::string, std::string> tags;
};

// The file held in memory, as libavformat reads it with `format`.
FileView view(const Bytes& data, const char* format);

// What is wrong with `state` against `original`: a kept stream gone or
// read otherwise, a stream appearing that is not chapter data, a chapter
// whose title is neither the original's nor, when given, `edited`'s. Empty
// when nothing is.
std::string badState(const FileView& original, const FileView& state, const FileView* edited = nullptr);

// `state` with `write` landed, the file grown with zeros where it ends before it.
void land(Bytes& state, const inplace::ByteWrite& write, std::size_t count);

// Replays `steps` on `original` after every whole write and inside each
// write at every byte (at most `cutsPerWrite` cuts of a long one, its ends
// always; 0: every one), or with `sector` at every sector boundary only (a
// disk lands a sector whole). The first state badState finds wrong, or empty.
std::string firstBadPrefix(const Bytes& original, const std::vector<RecordingIo::Step>& steps, const char* format,
                           const FileView* edited = nullptr, std::size_t cutsPerWrite = 64, std::uint64_t sector = 1);

// Replays `steps` as a disk may land them: the phases between two syncs in
// order, and of the phase being written any subset of its dirty sectors, of
// 512 and of 4096 bytes (every subset of up to 8 sectors; else each one
// alone, all but each one, and every run from either end); a file that
// grows is grown with zeros before any of its new sectors land. Each state
// must read as the file before or the file after (`edited`, or the end of
// the writes): every kept stream's packets, and the tags and chapters of
// one or the other. The first state that does not, or empty.
std::string firstBadSectorState(const Bytes& original, const std::vector<RecordingIo::Step>& steps, const char* format,
                                const Bytes* edited = nullptr);

// A plan hook that swaps phases `swapped` and `swapped + 1` of a plan, as a
// writer with its order wrong would make them, and counts the plan's phases
// into `phases`.
std::function<void(inplace::EditPlan&)> swappingPhases(unsigned swapped, unsigned& phases);

}  // namespace replay
