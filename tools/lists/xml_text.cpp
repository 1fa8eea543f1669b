// SPDX-License-Identifier: MIT
#include "lists/xml_text.h"

#include "cli/terminal_text.h"

namespace chapters_tool {

namespace {

// A character XML 1.0 cannot carry, even as a reference: C0 controls but
// tab and line ends, and U+FFFE and U+FFFF. `text` is valid UTF-8.
std::size_t xmlForbiddenAt(const std::string& text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return 1;
    if (text.compare(at, 3, "\xEF\xBF\xBE") == 0 || text.compare(at, 3, "\xEF\xBF\xBF") == 0) return 3;
    return 0;
}

}  // namespace

bool blankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::strchr(" \t\r\n", c) != nullptr; });
}

std::string_view xmlRootName(std::string_view text) {
    for (std::size_t at = 0;;) {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr) ++at;
        const std::string_view rest = text.substr(at);
        const std::string_view close = rest.rfind("<!--", 0) == 0 ? "-->"
                                       : rest.rfind("<?", 0) == 0 ? "?>"
                                       : rest.rfind("<!", 0) == 0 ? ">"
                                                                   : "";
        if (!close.empty()) {
            const std::size_t end = rest.find(close);
            if (end == std::string_view::npos) return {};
            at += end + close.size();
            continue;
        }
        if (rest.empty() || rest.front() != '<') return {};
        std::size_t length = 1;
        while (length < rest.size() && std::strchr(" \t\r\n/>", rest[length]) == nullptr) ++length;
        return rest.substr(1, length - 1);
    }
}

std::string xmlCharacters(const std::string& text) {
    const std::string valid = validUtf8(text);
    std::string out;
    for (std::size_t at = 0; at < valid.size();) {
        if (const std::size_t length = xmlForbiddenAt(valid, at)) {
            out += "\xEF\xBF\xBD";
            at += length;
        } else {
            out += valid[at++];
        }
    }
    return out;
}

// Markup as references, and a carriage return, which a parser reads as a
// line end; in an attribute quotes too, and the tabs and line ends a parser
// would turn into spaces.
std::string xmlEscaped(const std::string& text, bool attribute) {
    std::string out;
    for (const char c : xmlCharacters(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            case '\'': out += attribute ? "&apos;" : "'"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace chapters_tool
