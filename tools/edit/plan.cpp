// SPDX-License-Identifier: MIT
#include "edit/plan.h"

#include <algorithm>

namespace inplace {

bool FileReader::read(std::uint64_t offset, void* out, std::size_t count) const {
    // Comparing count with what is left after offset avoids computing offset + count, which could
    // wrap. With size_ 100 and offset 90, a count of 20 exceeds the remaining 10 and is refused.
    if (offset > size_ || count > size_ - offset) return false;
    return file_io::readAt(fd_, offset, out, count);
}

std::optional<std::vector<std::uint8_t>> FileReader::bytes(std::uint64_t offset, std::uint64_t count) const {
    // Tested here as well as in read(), so that an oversized count is turned down before the
    // vector is allocated.
    if (offset > size_ || count > size_ - offset) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    if (!read(offset, out.data(), out.size())) return std::nullopt;
    return out;
}

bool writesAreSound(const std::vector<ByteWrite>& writes, std::uint64_t fileSize) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const ByteWrite& write : writes) {
        if (write.offset > fileSize || write.bytes.size() > fileSize - write.offset) return false;
        ranges.emplace_back(write.offset, write.offset + write.bytes.size());
    }
    // Once sorted by start, checking neighbours is enough to find an overlap. Ranges that only
    // touch pass: [0, 10) and [10, 20). Phases play no part, so overlapping writes are refused
    // even when their phases differ.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second) return false;
    return true;
}

}  // namespace inplace
