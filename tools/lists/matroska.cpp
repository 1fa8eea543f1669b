// SPDX-License-Identifier: MIT
// mkvtoolnix's chapters XML, as mkvextract writes it and mkvmerge and mkvpropedit read it.
#include "lists/list_text.h"

#include <algorithm>

#include "lists/clock.h"
#include "lists/xml_text.h"

namespace chapters_tool {

namespace {

// What `mkvextract chapters` writes and `mkvmerge --chapters` reads: <Chapters>,
// an <EditionEntry>, its <ChapterAtom>s, each with a <ChapterTimeStart> and
// <ChapterDisplay>s of a <ChapterString> in <ChapterLanguage>s. Nested
// chapters are taken as chapters of their own, in the document's order.
// A file takes one edition here: a second one, or an ordered edition (whose
// times are parts of segments to play), is refused rather than merged.
// Elements the chapters have no use for are passed over.
class MatroskaChaptersReader {
public:
    explicit MatroskaChaptersReader(std::string_view text) : xml_(text) {}

    std::vector<ListedChapter> read() {
        const XmlEvent root = xml_.next();
        if (root.name != "Chapters") refuse(root.line, "the root element is <" + root.name + ">, not <Chapters>");
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, root);
            } else if (event.name == "EditionEntry") {
                edition(event);
            } else {
                refuse(event.line, "unexpected element <" + event.name + "> in <Chapters>");
            }
        }
        xml_.next();  // the end of the document, or a refusal of what follows the root
        return std::move(chapters_);
    }

private:
    struct Display {
        std::vector<std::string> languages;  // ChapterLanguage, then ChapLanguageIETF
        std::optional<std::string> title;
    };

    // Blank text between elements is layout; any other is refused.
    static void layout(const XmlEvent& text, const XmlEvent& parent) {
        if (!blankText(text.text)) refuse(text.line, "text inside <" + parent.name + ">");
    }
    // Passes over an element and all it holds.
    void skip() {
        for (int depth = 1; depth > 0;) {
            const XmlEvent event = xml_.next();
            if (event.kind == XmlKind::start) ++depth;
            if (event.kind == XmlKind::end) --depth;
        }
    }
    // The text an element holds, which is all it may hold.
    std::string textOf(const XmlEvent& element) {
        std::string out;
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::start)
                refuse(event.line, "<" + event.name + "> inside <" + element.name + ">, which holds text");
            out += event.text;
        }
        return out;
    }

    void edition(const XmlEvent& entry) {
        if (++editions_ > 1)
            refuse(entry.line, "a second edition (EditionEntry): a file takes the chapters of one; keep one");
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, entry);
            } else if (event.name == "ChapterAtom") {
                atom(event);
            } else if (event.name == "EditionFlagOrdered") {
                if (trimmed(textOf(event)) == "1")
                    refuse(event.line, "an ordered edition: its chapters are parts of segments to play, not marks in one file");
            } else {
                skip();
            }
        }
    }

    void atom(const XmlEvent& element) {
        // The chapter stands before those nested in it, whatever the order of its elements.
        const std::size_t slot = chapters_.size();
        chapters_.push_back({0, std::nullopt, element.line});
        std::optional<std::int64_t> start, end;
        int startLine = 0, endLine = 0;
        std::vector<Display> displays;
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, element);
            } else if (event.name == "ChapterTimeStart" || event.name == "ChapterTimeEnd") {
                const bool isStart = event.name == "ChapterTimeStart";
                if (isStart ? start.has_value() : endLine != 0) refuse(event.line, "the chapter has two <" + event.name + ">");
                const std::string time(trimmed(textOf(event)));
                const auto value = clockValue(time);
                if (!value) refuseClock(event.line, time, "\"" + time + "\" is not a time HH:MM:SS.nnnnnnnnn");
                (isStart ? start : end) = value;
                (isStart ? startLine : endLine) = event.line;
            } else if (event.name == "ChapterDisplay") {
                displays.push_back(display(event));
                if (!language_) language_ = displays.back().languages.front();
            } else if (event.name == "ChapterAtom") {
                atom(event);
            } else {
                skip();
            }
        }
        if (!start) refuse(element.line, "the chapter has no <ChapterTimeStart>");
        if (end && *end < *start)
            refuse(endLine, "the chapter ends at " + clockText(*end) + ", before its start " + clockText(*start));
        chapters_[slot] = {*start, titleOf(displays), startLine};
    }

    Display display(const XmlEvent& element) {
        Display display;
        std::vector<std::string> ietf;
        for (XmlEvent event = xml_.next(); event.kind != XmlKind::end; event = xml_.next()) {
            if (event.kind == XmlKind::text) {
                layout(event, element);
            } else if (event.name == "ChapterString") {
                if (display.title) refuse(event.line, "the ChapterDisplay has two <ChapterString>");
                display.title = textOf(event);
            } else if (event.name == "ChapterLanguage" || event.name == "ChapLanguageIETF") {
                (event.name == "ChapterLanguage" ? display.languages : ietf).emplace_back(trimmed(textOf(event)));
            } else {
                skip();
            }
        }
        if (!display.title) refuse(element.line, "the ChapterDisplay has no <ChapterString>");
        display.languages.insert(display.languages.end(), ietf.begin(), ietf.end());
        if (display.languages.empty()) display.languages.push_back("eng");  // Matroska's default
        return display;
    }

    // The title in the list's language (its first display's), else in "und",
    // else the chapter's first.
    std::optional<std::string> titleOf(const std::vector<Display>& displays) const {
        for (const char* wanted : {language_ ? language_->c_str() : "", "und"}) {
            for (const Display& display : displays)
                if (std::count(display.languages.begin(), display.languages.end(), wanted)) return display.title;
        }
        return displays.empty() ? std::nullopt : displays.front().title;
    }

    XmlReader xml_;
    std::vector<ListedChapter> chapters_;
    std::optional<std::string> language_;
    int editions_ = 0;
};

// HH:MM:SS.nnnnnnnnn, as mkvextract writes a chapter's time.
std::string matroskaClockOf(long long millis) { return millisClock(millis) + "000000"; }

}  // namespace

std::vector<ListedChapter> readMatroska(std::string_view text) { return MatroskaChaptersReader(text).read(); }

// mkvtoolnix's chapters XML, one edition. Each chapter ends where the next
// starts; one whose end is not after its start (the last, of a file of no
// known length) is given none. A chapter without a title has no display;
// the language is "und", as mkvmerge gives chapters it is told none for.
std::string matroskaOf(const ListedFile& file) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Chapters>\n  <EditionEntry>\n";
    const std::vector<long long> ends = endMillisOf(file);
    for (std::size_t i = 0; i < file.chapters.size(); ++i) {
        const Chapter& chapter = file.chapters[i];
        const long long start = millisOf(chapter);
        out += "    <ChapterAtom>\n      <ChapterTimeStart>" + matroskaClockOf(start) + "</ChapterTimeStart>\n";
        if (ends[i] > start) out += "      <ChapterTimeEnd>" + matroskaClockOf(ends[i]) + "</ChapterTimeEnd>\n";
        if (chapter.title) {
            // mkvmerge drops a text of blanks alone, but not the same blanks as references.
            std::string text = xmlEscaped(*chapter.title, false);
            if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; })) {
                std::string references;
                for (const char c : text) references += "&#" + std::to_string(static_cast<int>(c)) + ";";
                text = references;
            }
            out += "      <ChapterDisplay>\n        <ChapterString>" + text +
                   "</ChapterString>\n        <ChapterLanguage>und</ChapterLanguage>\n      </ChapterDisplay>\n";
        }
        out += "    </ChapterAtom>\n";
    }
    return out + "  </EditionEntry>\n</Chapters>\n";
}

}  // namespace chapters_tool
