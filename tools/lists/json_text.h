// SPDX-License-Identifier: MIT
// What the two JSON formats (podcast, the tool's own json) share: a parse that
// refuses with the line, the chapters of an array, and the document written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lists/formats.h"

namespace chapters_tool {

using Json = nlohmann::ordered_json;

// `text` parsed, or refused with the line of the fault.
nlohmann::json parsedJson(std::string_view text);

// The chapters of `array`, found in `text` at `path` (keys for objects, "#n"
// for an array's nth element, "*" for the chapters), each named by the lines
// where its start and title stand.
std::vector<ListedChapter> readJsonChapters(std::string_view text, const nlohmann::json& array,
                                            const std::vector<std::string>& path, const char* startKey,
                                            const char* titleKey);

// The document, two spaces a level, with a line end.
std::string dumped(const Json& document);

}  // namespace chapters_tool
