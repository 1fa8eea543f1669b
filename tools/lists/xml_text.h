// SPDX-License-Identifier: MIT
// What the two XML formats (psc, Matroska's chapters) share: the reader of
// their events, and the text and attributes written as XML allows them.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lists/list_text.h"
#include "utf8.h"

namespace chapters_tool {

// A small pull reader of XML, for the chapter lists written in it: elements,
// attributes, text, CDATA, the five predefined entities and character
// references. A DOCTYPE may name an external DTD, which is never read; one
// that declares anything is refused, so no entity is defined or expanded.
// Elements nest at most deepestXml deep.
class XmlReader {
public:
    using Attributes = std::map<std::string, std::string>;  // by local name
    enum class Kind { start, text, end, done };
    struct Event {
        Kind kind = Kind::done;
        std::string name;                           // start, end: as written, any prefix kept
        Attributes attributes;                      // start
        std::map<std::string, int> attributeLines;  // start: where each attribute stands
        std::string text;                           // text: character data, references undone
        int line = 0;
    };

    explicit XmlReader(std::string_view text) : text_(text) {}

    // The next start tag, run of text, end tag, or the end of the document.
    Event next() {
        Event event;
        if (closeEmpty_) {  // <name/> is a start and an end
            closeEmpty_ = false;
            event.kind = Kind::end;
            event.name = std::move(open_.back());
            open_.pop_back();
            event.line = line();
            return event;
        }
        if (!started_) {
            prolog();
            if (!startsWith("<")) refuse(line(), "not an XML document");
            started_ = true;
            return startTag();
        }
        if (open_.empty()) {
            misc();
            if (position_ < text_.size()) refuse(line(), "content after the root element");
            event.line = line();
            return event;
        }
        while (startsWith("<!--") || startsWith("<?")) comment();
        event.line = line();
        if (position_ >= text_.size()) refuse(line(), "the document ends inside <" + open_.back() + ">");
        if (startsWith("<![CDATA[")) {
            const std::size_t end = text_.find("]]>", position_ + 9);
            if (end == std::string_view::npos) refuse(line(), "a CDATA section is not closed");
            event.kind = Kind::text;
            event.text = normalisedLineEnds(text_.substr(position_ + 9, end - position_ - 9));
            position_ = end + 3;
            return event;
        }
        if (startsWith("<!")) refuse(line(), "a declaration inside the document");
        if (startsWith("</")) {
            endTag();
            event.kind = Kind::end;
            event.name = std::move(open_.back());
            open_.pop_back();
            return event;
        }
        if (at() == '<') return startTag();
        event.kind = Kind::text;
        // The text's line is that of its first character other than a blank.
        const std::size_t ink = std::min(text_.find_first_not_of(" \t\r\n", position_), text_.size());
        event.line = line() + static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(position_),
                                                          text_.begin() + static_cast<std::ptrdiff_t>(ink), '\n'));
        while (position_ < text_.size() && text_[position_] != '<') {
            const char c = text_[position_];
            if (c == '&') {
                event.text += reference();  // a reference's character is kept as it is, a CR too
                continue;
            }
            // XML reads "\r\n" and a lone "\r" as "\n".
            if (c != '\r') event.text += c;
            else if (position_ + 1 >= text_.size() || text_[position_ + 1] != '\n') event.text += '\n';
            ++position_;
        }
        return event;
    }

    static std::string_view localName(std::string_view name) {
        const std::size_t colon = name.find(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }

private:
    static constexpr std::size_t deepestXml = 64;  // far deeper than any chapter list nests

    // The line of the reading position, counted on from the last time asked:
    // the position only moves forward.
    int line() {
        const std::size_t until = std::min(position_, text_.size());
        if (until > counted_) {
            line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                                 text_.begin() + static_cast<std::ptrdiff_t>(until), '\n'));
            counted_ = until;
        }
        return line_;
    }
    bool startsWith(std::string_view prefix) const { return text_.substr(std::min(position_, text_.size())).rfind(prefix, 0) == 0; }
    char at() const { return position_ < text_.size() ? text_[position_] : '\0'; }
    void spaces() {
        while (position_ < text_.size() && std::strchr(" \t\r\n", text_[position_]) != nullptr) ++position_;
    }
    // XML reads "\r\n" and a lone "\r" as "\n".
    static std::string normalisedLineEnds(std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r') out += text[i];
            else if (i + 1 >= text.size() || text[i + 1] != '\n') out += '\n';
        }
        return out;
    }
    void skipPast(std::string_view end, const char* what) {
        const std::size_t found = text_.find(end, position_);
        if (found == std::string_view::npos) refuse(line(), std::string(what) + " is not closed");
        position_ = found + end.size();
    }
    void comment() {
        if (startsWith("<!--")) skipPast("-->", "a comment");
        else skipPast("?>", "a processing instruction");
    }
    // Whitespace, comments and processing instructions, outside the root element.
    void misc() {
        for (spaces(); startsWith("<!--") || startsWith("<?"); spaces()) comment();
        if (startsWith("<!")) refuse(line(), "a DOCTYPE or CDATA section where none belongs");
    }
    // What comes before the root element: one DOCTYPE among the rest, read
    // only so far as to refuse any declaration in it.
    void prolog() {
        for (spaces(); startsWith("<!--") || startsWith("<?"); spaces()) comment();
        if (startsWith("<!DOCTYPE")) {
            const int at = line();
            position_ += 9;
            for (char quote = 0;; ++position_) {
                if (position_ >= text_.size()) refuse(at, "a DOCTYPE is not closed");
                const char c = text_[position_];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    refuse(at, "a DOCTYPE that declares entities or elements is not read in a chapter list");
                } else if (c == '>') {
                    ++position_;
                    break;
                }
            }
        }
        misc();
    }
    std::string name() {
        const std::size_t start = position_;
        auto nameChar = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
        };
        if (!(std::isalpha(static_cast<unsigned char>(at())) || at() == '_')) refuse(line(), "a malformed XML name");
        while (position_ < text_.size() && nameChar(text_[position_])) ++position_;
        return std::string(text_.substr(start, position_ - start));
    }
    // <name a="v" ...> or <name .../>, which is followed by its end.
    Event startTag() {
        Event event;
        event.kind = Kind::start;
        event.line = line();
        if (open_.size() >= deepestXml) refuse(line(), "the XML nests too deeply for a chapter list");
        ++position_;  // '<'
        event.name = name();
        for (;;) {
            const std::size_t before = position_;
            spaces();
            if (startsWith("/>")) {
                position_ += 2;
                closeEmpty_ = true;
                break;
            }
            if (at() == '>') {
                ++position_;
                break;
            }
            if (position_ == before) refuse(line(), "a malformed tag <" + event.name + ">");
            const int attributeLine = line();
            const std::string attribute = name();
            spaces();
            if (at() != '=') refuse(line(), "the attribute " + attribute + " has no value");
            ++position_;
            spaces();
            const std::string value = attributeValue();
            if (!event.attributes.emplace(std::string(localName(attribute)), value).second)
                refuse(attributeLine, "the attribute " + attribute + " is given twice");
            event.attributeLines[std::string(localName(attribute))] = attributeLine;
        }
        open_.push_back(event.name);
        return event;
    }
    void endTag() {
        position_ += 2;  // "</"
        const std::string& tag = open_.back();
        if (name() != tag) refuse(line(), "<" + tag + "> is closed by another element");
        spaces();
        if (at() != '>') refuse(line(), "a malformed end tag");
        ++position_;
    }
    std::string attributeValue() {
        const char quote = at();
        if (quote != '"' && quote != '\'') refuse(line(), "an attribute value is not quoted");
        ++position_;
        std::string value;
        for (;;) {
            if (position_ >= text_.size()) refuse(line(), "an attribute value is not closed");
            const char c = text_[position_];
            if (c == quote) break;
            if (c == '<') refuse(line(), "a '<' inside an attribute value");
            if (c == '&') {
                value += reference();
                continue;
            }
            // XML turns literal tabs and line ends in an attribute into spaces,
            // "\r\n" into one.
            if (!(c == '\r' && position_ + 1 < text_.size() && text_[position_ + 1] == '\n'))
                value += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
            ++position_;
        }
        ++position_;
        return value;
    }
    std::string reference() {
        const int at = line();
        const std::size_t end = text_.find(';', position_);
        if (end == std::string_view::npos || end - position_ > 12) refuse(at, "a malformed '&' reference");
        const std::string_view name = text_.substr(position_ + 1, end - position_ - 1);
        position_ = end + 1;
        static const std::map<std::string_view, std::string> named = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        if (const auto found = named.find(name); found != named.end()) return found->second;
        if (name.empty() || name[0] != '#') refuse(at, "an unknown entity &" + std::string(name) + ";");
        std::uint32_t code = 0;
        const bool hex = name.size() > 2 && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) refuse(at, "a malformed character reference &" + std::string(name) + ";");
        for (const char c : digits) {
            const int digit = isDigit(c) ? c - '0'
                              : hex && std::isxdigit(static_cast<unsigned char>(c))
                                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                  : -1;
            if (digit < 0) refuse(at, "a malformed character reference &" + std::string(name) + ";");
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        // The characters XML allows.
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        if (!allowed) refuse(at, "&" + std::string(name) + "; is no XML character");
        std::string out;
        chapters::appendUtf8(out, code);
        return out;
    }

    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t counted_ = 0;  // the lines are counted up to here
    int line_ = 1;
    std::vector<std::string> open_;  // the elements open, outermost first
    bool started_ = false;
    bool closeEmpty_ = false;
};

using XmlEvent = XmlReader::Event;
using XmlKind = XmlReader::Kind;

// Blank text: layout between elements.
bool blankText(std::string_view text);

// The name of a document's root element, for recognition; empty when none
// is found before anything else.
std::string_view xmlRootName(std::string_view text);

// `text` as valid UTF-8 with what XML forbids as U+FFFD.
std::string xmlCharacters(const std::string& text);

// `text` as an element's content, or as an attribute's value between quotes.
std::string xmlEscaped(const std::string& text, bool attribute);

}  // namespace chapters_tool
