// SPDX-License-Identifier: MIT
// Podlove Simple Chapters XML: <psc:chapter start="00:00:00.000" title="..."/>.
#include "lists/list_text.h"

#include "lists/clock.h"
#include "lists/xml_text.h"

namespace chapters_tool {

// A root element "chapters" holding "chapter" elements whose attributes
// carry everything.
std::vector<ListedChapter> readPsc(std::string_view text) {
    // Events come in document order and can't be put back, so each loop below must stop exactly at
    // the end event of its own element.
    XmlReader xml(text);
    const XmlEvent root = xml.next();
    if (XmlReader::localName(root.name) != "chapters")
        refuse(root.line, "the root element is <" + root.name + ">, not <psc:chapters>");
    std::vector<ListedChapter> chapters;
    for (XmlEvent event = xml.next(); event.kind != XmlKind::end; event = xml.next()) {
        if (event.kind == XmlKind::text) {
            if (!blankText(event.text)) refuse(event.line, "text where only chapters belong");
            continue;
        }
        if (XmlReader::localName(event.name) != "chapter") refuse(event.line, "unexpected element <" + event.name + ">");
        // Consumes the chapter's own end event as well; left unread, it would end the outer loop
        // as if the root had closed.
        for (XmlEvent inner = xml.next(); inner.kind != XmlKind::end; inner = xml.next()) {
            if (inner.kind == XmlKind::start) refuse(inner.line, "unexpected element <" + inner.name + "> in a chapter");
            if (!blankText(inner.text)) refuse(inner.line, "text where only chapters belong");
        }
        const auto start = event.attributes.find("start");
        if (start == event.attributes.end()) refuse(event.line, "the chapter has no start");
        // A tag may spread over several lines, so the line kept for the chapter, and blamed for a
        // bad time, is that of the start attribute.
        const int line = event.attributeLines["start"];
        const auto value = clockValue(start->second);
        if (!value) refuseClock(line, start->second, "start=\"" + start->second + "\" is not a time HH:MM:SS.mmm");
        const auto title = event.attributes.find("title");
        // A missing title attribute gives no title, while title="" gives an empty one.
        chapters.push_back(
            {*value, title == event.attributes.end() ? std::nullopt : std::optional(title->second), line});
    }
    xml.next();  // the end of the document, or a refusal of what follows the root
    return chapters;
}

std::string pscOf(const ListedFile& file) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<psc:chapters version=\"1.2\" xmlns:psc=\"http://podlove.org/simple-chapters\">\n";
    for (const Chapter& chapter : file.chapters) {
        // The title attribute is written even for a chapter without a title, so reading the list
        // back gives an empty title there.
        out += "  <psc:chapter start=\"" + millisClock(millisOf(chapter)) + "\" title=\"" +
               xmlEscaped(titleOf(chapter), true) + "\"/>\n";
    }
    return out + "</psc:chapters>\n";
}

}  // namespace chapters_tool
