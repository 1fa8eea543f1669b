// SPDX-License-Identifier: MIT
#include "cli/terminal_text.h"

#include <cstdio>

namespace chapters_tool {

namespace {

struct Decoded {
    char32_t code;
    std::size_t length;  // bytes taken: a whole character, or one maximal subpart
    bool valid;
};

// Decodes the character at the start of a non-empty `text`. An ill-formed
// sequence takes the longest prefix that could have begun a character, and
// at least one byte.
Decoded decodeFirst(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t code;
    unsigned char low = 0x80;  // the second byte's range excludes overlong forms and surrogates
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = i < text.size() ? byte(i) : 0;
        const bool fits = i == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
        if (i >= text.size() || !fits) return {0, i, false};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length, true};
}

bool isBidiControl(char32_t code) {
    return (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded decoded = decodeFirst(text);
        if (decoded.valid) out.append(text.substr(0, decoded.length));
        else out += "\xEF\xBF\xBD";
        text.remove_prefix(decoded.length);
    }
    return out;
}

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[16];
    while (!text.empty()) {
        const Decoded decoded = decodeFirst(text);
        const auto first = static_cast<unsigned char>(text[0]);
        if (!decoded.valid) {
            // Ill-formed bytes go one by one: 0x80-0x9F alone is a C1 control
            // to an 8-bit terminal.
            if (first >= 0x80 && first <= 0x9F) {
                std::snprintf(escape, sizeof escape, "\\x%02x", first);
                out += escape;
            } else {
                out += text[0];
            }
            text.remove_prefix(1);
            continue;
        }
        const char32_t code = decoded.code;
        if (code < 0x20 || code == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(code));
            out += escape;
        } else if ((code >= 0x80 && code <= 0x9F) || isBidiControl(code)) {
            std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(code));
            out += escape;
        } else {
            out.append(text.substr(0, decoded.length));
        }
        text.remove_prefix(decoded.length);
    }
    return out;
}

}  // namespace chapters_tool
