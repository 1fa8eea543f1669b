// SPDX-License-Identifier: MIT
// The chapter-list readers on whatever bytes they are given: every format
// named, and recognition from the content. A list is either refused with one
// line of valid UTF-8, or holds chapters that keep every rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lists/formats.h"

namespace {

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

void check(const chapters_tool::ListReading& reading) {
    if (!reading.list) {
        if (reading.refusal.empty() || reading.refusal.find('\n') != std::string::npos || !validUtf8(reading.refusal))
            std::abort();
        return;
    }
    const auto& chapters = reading.list->chapters;
    if (chapters.empty()) std::abort();
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        if (chapters[i].start < 0 || (i > 0 && chapters[i].start <= chapters[i - 1].start)) std::abort();
        if (chapters[i].line < 1) std::abort();
        if (chapters[i].title && (!validUtf8(*chapters[i].title) ||
                                  chapters[i].title->find('\0') != std::string::npos))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(chapters_tool::readList(text, std::nullopt));
    for (const auto& [format, name] : chapters_tool::listFormats()) check(chapters_tool::readList(text, format));
    return 0;
}
