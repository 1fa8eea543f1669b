// SPDX-License-Identifier: MIT
#include "containers/tag_edit.h"

#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/flac/strip.h"
#include "edit/check.h"

namespace chapters_set {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- the check -------------------------------------------------------------

// Keys libavformat reads from the tag that are the chapters' own, or that a
// set removes with them (CHAPTERnnnURL).
std::map<std::string, std::string> withoutChapterKeys(const std::map<std::string, std::string>& tags) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : tags)
        if (!inplace::isChapterKey(key)) kept.emplace(key, value);
    return kept;
}

// What the edit changed in the audio or the file's other tags, or empty.
std::string audioProblem(const std::optional<inplace::FilePrint>& before, const std::optional<inplace::FilePrint>& after) {
    if (std::string changed = streamsChanged(before, after); !changed.empty()) return changed;
    if (withoutChapterKeys(after->tags) != withoutChapterKeys(before->tags)) return "the file's tags changed";
    return {};
}

}  // namespace

// Applies `writes` to the file at `path`, checked: `check` finds the
// chapters right, libavformat the audio and the other tags as they were.
EditResult editChecked(const std::string& path, int fd, std::uint64_t size, inplace::EditPlan plan,
                       const ChapterCheck& check, const EditHooks& hooks, const std::string& done) {
    const auto checked = [&](const inplace::EditPlan& applied, const std::vector<inplace::ByteWrite>& original,
                             std::uint64_t newSize) {
        std::string problem;
        const EditPrints prints =
            printsAround(fd, path, size, newSize, applied.writes, original, [&] { problem = check(path, fd, newSize); });
        return problem.empty() ? audioProblem(prints.before, prints.after) : problem;
    };
    return applyChecked({fd, size}, std::move(plan), checked, done, hooks);
}

inplace::EditPlan writesPlan(std::vector<inplace::ByteWrite> writes) {
    inplace::EditPlan plan;
    plan.writes = std::move(writes);
    return plan;
}

// Writes `head` then [from, size) of `source` (or what `rest` writes) into
// the empty `copy`, then checks it as an edit is, the audio's positions
// aside (they moved).
EditResult copyChecked(int source, const std::string& in, std::uint64_t size, const Bytes& head, std::uint64_t from,
                      int copy, const std::string& out, const ChapterCheck& check, const std::string& done,
                      const CopyRest& rest) {
    std::uint64_t at = 0;
    if (!writeAt(copy, head, at) || !(rest ? rest(at) : copyRange(source, copy, from, size - from, at)))
        return result(EditResult::Untouched, "the copy could not be written");
    const inplace::EditPlan plan;
    std::string problem;
    std::optional<inplace::FilePrint> before, after;
    allAtOnce({[&] { before = inplace::fingerprint(source, size, in, plan, nullptr, false); },
               [&] { after = inplace::fingerprint(copy, at, out, plan, nullptr, false); },
               [&] { problem = check(out, copy, at); }});
    if (problem.empty()) problem = audioProblem(before, after);
    if (!problem.empty()) return result(EditResult::Restored, "the copy failed its check: " + problem);
    return result(EditResult::Edited, done);
}

// A regular file opened with `flags`, or the problem.
Opened::Opened(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {
    struct stat status;
    if (fd.get() < 0) problem = "cannot open it";
    else if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) problem = "not a regular file";
    else size = static_cast<std::uint64_t>(status.st_size);
}

// ---- the writes of an order ------------------------------------------------

// The writes that turn `old` into `wanted` (both of the bytes at `offset`),
// each changed byte in the phase `phaseOf` gives it; runs of one phase a few
// equal bytes apart become one write.
std::vector<inplace::ByteWrite> changedBytes(std::uint64_t offset, const Bytes& old, const Bytes& wanted,
                                             const std::function<unsigned(std::uint64_t at)>& phaseOf) {
    constexpr std::size_t joinGap = 32;
    std::vector<inplace::ByteWrite> writes;
    std::size_t runEnd = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (old[i] == wanted[i]) continue;
        const unsigned phase = phaseOf(offset + i);
        if (!writes.empty() && writes.back().phase == phase && i - runEnd < joinGap) {
            writes.back().bytes.insert(writes.back().bytes.end(), wanted.begin() + static_cast<std::ptrdiff_t>(runEnd),
                                       wanted.begin() + static_cast<std::ptrdiff_t>(i + 1));
        } else {
            writes.push_back({offset + i, {wanted[i]}, phase});
        }
        runEnd = i + 1;
    }
    return writes;
}

// True when `phase` is at most one write and it lies in one sector: a cut
// power lands all of it or none. (Two writes are not: the first may reach
// the disk alone.)
bool phaseLandsWhole(const std::vector<inplace::ByteWrite>& writes, unsigned phase) {
    std::size_t count = 0;
    for (const inplace::ByteWrite& write : writes) {
        if (write.phase != phase) continue;
        if (++count > 1 || !inplace::inOneSector(write.offset, write.bytes.size())) return false;
    }
    return true;
}

}  // namespace chapters_set
