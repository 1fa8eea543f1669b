// SPDX-License-Identifier: MIT
// The one way an edit reaches a file, for strip and for set alike: the
// plan's writes phase by phase, each phase synced; then the caller's check;
// when it fails, the old bytes go back in the reverse of the same phases.
#ifndef CHAPTERS_TOOLS_EDIT_APPLY_H
#define CHAPTERS_TOOLS_EDIT_APPLY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "edit/plan.h"

namespace inplace {

// What became of an edit.
struct EditResult {
    enum Outcome {
        Edited,     // done and checked
        NoRoom,     // nothing changed: what the edit writes does not fit where it lies; copy instead
        Untouched,  // nothing changed: not a file the editor is sure of; copy instead
        Restored,   // an edit was made, failed its check and was undone byte for byte: copy instead
        Failed,     // a write failed and the old bytes could not all be put back
    } outcome;
    std::string detail;  // what the file now is and why, for --verbose and for errors
};

inline EditResult result(EditResult::Outcome outcome, std::string detail) { return {outcome, std::move(detail)}; }

// The writes, syncs and truncations an edit makes to its file. Tests
// replace them to record an edit's writes or to make one fail.
class EditIo {
public:
    virtual ~EditIo() = default;
    // Writes `count` bytes at `offset`; returns how many of them reached the file.
    virtual std::size_t write(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t count);
    // True when the file's data is on the disk.
    virtual bool sync(int fd);
    // True when the file is cut back to `size` bytes.
    virtual bool truncate(int fd, std::uint64_t size);
};

// What tests change in an edit, strip's or set's: its I/O, and the plan
// between the planner and the writes (to show that a faulty plan cannot
// pass the check, or that two phases swapped leave a third file).
struct EditHooks {
    EditIo* io = nullptr;
    // Plans instead of the container's strip planner.
    std::function<PlanResult(const FileReader&)> planner;
    std::function<void(EditPlan&)> alterPlan;
    // Called on a copy's descriptor once the input is copied into it.
    std::function<void(int fd)> afterCopy;
};

// What the check after the writes found wrong, or empty: given the plan as
// it was applied, the old bytes of every write that lay inside the file,
// and its new length.
using EditCheck =
    std::function<std::string(const EditPlan& applied, const std::vector<ByteWrite>& original, std::uint64_t newSize)>;

// The file an edit is applied to.
struct EditFile {
    int fd;
    std::uint64_t size;
    // In place, each phase is synced. A fresh copy is synced whole by its
    // caller (or beside the check) before it is renamed into place.
    bool durable = true;
};

// Applies `plan` to `file` through `hooks.io` (after `hooks.alterPlan`):
// bytes past the file's end first, as a phase of their own (until the
// file's own bytes change it reads as it did), then each phase in order,
// each synced; a write wholly past the end in a later phase than the plan's
// first keeps its phase, after the growth. Then `check` runs; when it fails, or a write does, the old
// bytes go back phase by phase in reverse, each synced, and a grown file
// is cut back. `done` is the detail of a success.
EditResult applyChecked(const EditFile& file, EditPlan plan, const EditCheck& check, const std::string& done,
                        const EditHooks& hooks = {});

}  // namespace inplace

#endif
