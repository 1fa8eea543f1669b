// SPDX-License-Identifier: MIT
// `set`'s writes into an MP4 file whose new index goes before the old one,
// replayed as a power cut may land them, and each state read as a reader that
// walks every box does (mutagen, and our own walks). libavformat does not see
// the order of the last two phases: finding no moov, it takes an index out of
// a free box. Every state must hold a first moov whose boxes all tile their
// parents, the old index or the new one.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/set_writers.h"
#include "test_support.h"
#include "write_replay.h"

namespace {

using replay::Bytes;

std::uint64_t be32(const Bytes& data, std::uint64_t at) {
    return std::uint64_t(data[at]) << 24 | std::uint64_t(data[at + 1]) << 16 | std::uint64_t(data[at + 2]) << 8 |
           data[at + 3];
}

bool holdsBoxes(const std::string& type) {
    static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl",
                                                     "dinf", "edts", "tref", "udta"};
    return containers.count(type) > 0;
}

// True when the boxes of data[begin, end) tile it, each container's children
// too, as mutagen walks them: a size of 0 only at the top, none below 8.
bool tiles(const Bytes& data, std::uint64_t begin, std::uint64_t end, bool top, int depth = 0) {
    if (depth > 16) return false;
    while (begin < end) {
        if (end - begin < 8) return !top && end - begin == 4 && be32(data, begin) == 0;
        std::uint64_t size = be32(data, begin), header = 8;
        if (size == 1) {
            if (end - begin < 16) return false;
            size = be32(data, begin + 8) << 32 | be32(data, begin + 12);
            header = 16;
        } else if (size == 0 && top) {
            size = end - begin;
        }
        if (size < header || size > end - begin) return false;
        const std::string type(data.begin() + static_cast<std::ptrdiff_t>(begin + 4),
                               data.begin() + static_cast<std::ptrdiff_t>(begin + 8));
        if (holdsBoxes(type) && !tiles(data, begin + header, begin + size, false, depth + 1)) return false;
        begin += size;
    }
    return true;
}

// The bytes of the first moov of a file whose every box tiles, or nothing.
std::optional<Bytes> firstIndex(const Bytes& data) {
    if (!tiles(data, 0, data.size(), true)) return std::nullopt;
    for (std::uint64_t at = 0; at + 8 <= data.size();) {
        std::uint64_t size = be32(data, at);
        if (size == 1) size = be32(data, at + 8) << 32 | be32(data, at + 12);
        if (size == 0) size = data.size() - at;
        if (std::string(data.begin() + static_cast<std::ptrdiff_t>(at + 4), data.begin() + static_cast<std::ptrdiff_t>(at + 8)) == "moov")
            return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return std::nullopt;
}

// The writes between two syncs; an edit that is not undone cuts nothing.
std::vector<std::vector<inplace::ByteWrite>> phasesOf(const std::vector<replay::RecordingIo::Step>& steps) {
    std::vector<std::vector<inplace::ByteWrite>> phases(1);
    for (const auto& step : steps) {
        if (step.sync && !phases.back().empty()) phases.emplace_back();
        if (!step.sync && !step.truncate) phases.back().push_back(step.write);
    }
    if (phases.back().empty()) phases.pop_back();
    return phases;
}

// The first state, phase by phase with any one of a phase's dirty sectors
// landed or missing and any run of them from either end, whose first index
// is neither `before`'s nor `after`'s; empty when there is none.
std::string firstTornIndex(const Bytes& original, const std::vector<replay::RecordingIo::Step>& steps,
                           const Bytes& before, const Bytes& after) {
    Bytes state = original;
    const auto phases = phasesOf(steps);
    for (std::size_t p = 0; p < phases.size(); ++p) {
        Bytes landed = state;
        std::vector<std::uint64_t> dirty;
        for (const inplace::ByteWrite& write : phases[p]) {
            replay::land(landed, write, write.bytes.size());
            for (std::uint64_t s = write.offset / 512; !write.bytes.empty() && s <= (write.offset + write.bytes.size() - 1) / 512; ++s)
                dirty.push_back(s);
        }
        std::sort(dirty.begin(), dirty.end());
        dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
        Bytes base = state;
        if (base.size() < landed.size()) base.resize(landed.size(), 0);
        const std::size_t n = dirty.size();
        std::vector<std::vector<bool>> subsets = {std::vector<bool>(n, true)};
        for (std::size_t i = 0; i < n; ++i) {
            subsets.emplace_back(n, false), subsets.back()[i] = true;
            subsets.emplace_back(n, true), subsets.back()[i] = false;
            subsets.emplace_back(n, false);
            for (std::size_t j = 0; j <= i; ++j) subsets.back()[j] = true;
            subsets.emplace_back(n, false);
            for (std::size_t j = 0; j <= i; ++j) subsets.back()[n - 1 - j] = true;
        }
        for (const auto& subset : subsets) {
            // A file that grows may be grown before any of its new sectors land.
            Bytes cut = base;
            for (std::size_t i = 0; i < n; ++i) {
                if (!subset[i]) continue;
                const std::size_t from = static_cast<std::size_t>(dirty[i] * 512);
                const std::size_t to = std::min(cut.size(), from + 512);
                std::copy(landed.begin() + static_cast<std::ptrdiff_t>(from), landed.begin() + static_cast<std::ptrdiff_t>(to),
                          cut.begin() + static_cast<std::ptrdiff_t>(from));
            }
            const auto index = firstIndex(cut);
            if (!index) return "phase " + std::to_string(p) + ": a box that does not tile, or no moov";
            if (*index != before && *index != after) return "phase " + std::to_string(p) + ": a third index";
        }
        state = std::move(landed);
    }
    return {};
}

struct Mp4Case {
    const char* name;
    std::function<std::string(const support::TempDir&)> make;
};

std::string copied(const support::TempDir& dir, const char* fixture, const char* name) {
    support::writeBytes(dir.path(name), support::readBytes(support::fixture(fixture)));
    return dir.path(name);
}

const std::vector<chapters_set::NewChapter> newChapters = {{0, "Opening"}, {500000000, "Middle part"}, {1500000000, "Close"}};

std::int64_t durationOf(const std::string& path) { return chapters_set::mediaDuration(path).value_or(0); }

class Mp4WriteOrder : public testing::TestWithParam<Mp4Case> {};

TEST_P(Mp4WriteOrder, EveryStateWalksToAWholeOldOrNewIndex) {
    support::TempDir dir;
    const std::string path = GetParam().make(dir);
    const Bytes original = support::readBytes(path);
    replay::RecordingIo io;
    inplace::EditHooks hooks;
    hooks.io = &io;
    const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, durationOf(path), hooks);
    ASSERT_EQ(result.outcome, inplace::EditResult::Edited) << result.detail;
    const auto before = firstIndex(original), after = firstIndex(support::readBytes(path));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(firstTornIndex(original, io.steps, *before, *after), "");
}

// The same writes with two neighbouring phases swapped leave a state whose
// first index is torn or a third one, for at least one pair of them.
TEST_P(Mp4WriteOrder, SwappingTwoPhasesTearsTheIndex) {
    std::string bad;
    unsigned phases = 2;
    for (unsigned swapped = 0; bad.empty() && swapped + 1 < phases; ++swapped) {
        support::TempDir dir;
        const std::string path = GetParam().make(dir);
        const Bytes original = support::readBytes(path);
        replay::RecordingIo io;
        inplace::EditHooks hooks;
        hooks.io = &io;
        hooks.alterPlan = replay::swappingPhases(swapped, phases);
        const inplace::EditResult result = chapters_set::setInPlace(path, newChapters, durationOf(path), hooks);
        if (result.outcome == inplace::EditResult::Restored) bad = "the check refused it";
        if (result.outcome != inplace::EditResult::Edited) continue;
        const auto before = firstIndex(original), after = firstIndex(support::readBytes(path));
        ASSERT_TRUE(before && after);
        bad = firstTornIndex(original, io.steps, *before, *after);
        if (!bad.empty()) bad = "phases " + std::to_string(swapped) + " and " + std::to_string(swapped + 1) + ": " + bad;
    }
    EXPECT_NE(bad, "");
    std::cout << GetParam().name << ", two phases swapped: " << bad << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Mp4WriteOrder,
    testing::Values(
        // The index after the media: the new one appended.
        Mp4Case{"MoovLast", [](const support::TempDir& dir) { return copied(dir, "video.mp4", "last.mp4"); }},
        // An index first with free space after it: the new one there.
        Mp4Case{"FreeAfterTheIndex",
                [](const support::TempDir& dir) {
                    support::runCommand("ffmpeg -nostdin -loglevel error -y -i " +
                                        support::quoted(support::fixture("video.mp4")) +
                                        " -map 0:v -map 0:a -c copy -moov_size 20000 " +
                                        support::quoted(dir.path("room.mp4")) + " 2>&1");
                    return dir.path("room.mp4");
                }},
        // Into the free box the first set left, before the index.
        Mp4Case{"SetTwice",
                [](const support::TempDir& dir) {
                    const std::string path = copied(dir, "video.mp4", "again.mp4");
                    chapters_set::setInPlace(path, {{0, "First"}}, durationOf(path));
                    return path;
                }},
        // An audiobook with its cover in the index, set once before.
        Mp4Case{"BookSetTwice",
                [](const support::TempDir& dir) {
                    const std::string path = copied(dir, "book.m4b", "book.m4b");
                    chapters_set::setInPlace(path, {{0, "First"}, {1000000000, "Second"}}, durationOf(path));
                    return path;
                }}),
    [](const testing::TestParamInfo<Mp4Case>& info) { return std::string(info.param.name); });

}  // namespace
