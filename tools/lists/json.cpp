// SPDX-License-Identifier: MIT
// The tool's own JSON: [{"file", "chapters": [{"index", "start", "title"}]}].
#include "lists/list_text.h"

#include <cmath>

#include "lists/json_text.h"

namespace chapters_tool {

// Checks the outer shape, one object in an array, and leaves the chapters themselves to
// readJsonChapters.
std::vector<ListedChapter> readOwnJson(std::string_view text) {
    const nlohmann::json document = parsedJson(text);
    // The order matters: document[0] may be touched only once the document is known to be an array
    // with an element.
    if (!document.is_array() || document.empty() || !document[0].is_object())
        refuse(1, "not a list of files, each with its \"chapters\"");
    if (document.size() > 1) refuse(1, "the list holds the chapters of several files; keep one file's");
    // The document is const, and operator[] on a const object requires the key to exist, so this
    // must precede the lookup below.
    if (!document[0].contains("chapters")) refuse(1, "no \"chapters\" array");
    return readJsonChapters(text, document[0]["chapters"], {"#0", "chapters", "*"}, "start", "title");
}

// Each file becomes one object, so the output for two files is an array that readOwnJson refuses.
// A missing title is null and an empty one "", which keeps them apart.
std::string jsonOf(const std::vector<ListedFile>& files) {
    Json document = Json::array();
    for (const ListedFile& file : files) {
        Json chapters = Json::array();
        for (const Chapter& chapter : file.chapters) {
            // A start no number can hold (a zero time-base denominator) is null.
            chapters.push_back({{"index", chapter.index},
                                {"start", std::isfinite(chapter.start) ? Json(chapter.start)
                                                                       : Json(nullptr)},
                                {"title", chapter.title ? Json(*chapter.title) : Json(nullptr)}});
        }
        document.push_back({{"file", file.name}, {"chapters", std::move(chapters)}});
    }
    return dumped(document);
}

}  // namespace chapters_tool
