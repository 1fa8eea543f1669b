// SPDX-License-Identifier: MIT
// Podcasting 2.0 chapters JSON: {"version", "chapters": [{"startTime", "title"}]}.
#include "lists/list_text.h"

#include "lists/json_text.h"

namespace chapters_tool {

std::vector<ListedChapter> readPodcast(std::string_view text) {
    const nlohmann::json document = parsedJson(text);
    if (!document.is_object() || !document.contains("chapters")) refuse(1, "no \"chapters\" array");
    return readJsonChapters(text, document["chapters"], {"chapters", "*"}, "startTime", "title");
}

std::string podcastOf(const ListedFile& file) {
    Json chapters = Json::array();
    for (const Chapter& chapter : file.chapters) {
        Json entry = {{"startTime", static_cast<double>(millisOf(chapter)) / 1000.0}};
        // The title is optional in this format.
        if (chapter.title) entry["title"] = *chapter.title;
        chapters.push_back(std::move(entry));
    }
    return dumped({{"version", "1.2.0"}, {"chapters", std::move(chapters)}});
}

}  // namespace chapters_tool
