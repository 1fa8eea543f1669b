// SPDX-License-Identifier: MIT
#include "lists/json_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include "lists/list_text.h"

namespace chapters_tool {

namespace {

// A JSON list nests three levels; anything far deeper is no chapter list.
constexpr int deepestJson = 64;

std::optional<std::int64_t> jsonSeconds(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds) || std::fabs(seconds) * nanosPerSecond >= static_cast<double>(latestStart))
        return std::nullopt;
    return std::llround(seconds * nanosPerSecond);
}

// How deeply a JSON text nests, strings skipped; a parse goes no deeper.
int nesting(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Finds, in JSON text already known to parse, the line on which each element
// of the array at `path` starts, and the lines of its keys: keys for objects,
// "#n" for an array's nth element, and "*" for the elements whose lines are
// wanted.
class LineFinder {
public:
    struct Lines {
        int element;
        std::map<std::string, int> keys;  // for a key not found: the element's line
        int of(const std::string& key) const {
            const auto found = keys.find(key);
            return found == keys.end() ? element : found->second;
        }
    };
    LineFinder(std::string_view text, std::vector<std::string> path) : text_(text), path_(std::move(path)) {}
    std::vector<Lines> find() {
        value(0, true);
        return lines_;
    }

private:
    char at() const { return i_ < text_.size() ? text_[i_] : '\0'; }
    void space() {
        while (i_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[i_]))) {
            if (text_[i_] == '\n') ++line_;
            ++i_;
        }
    }
    std::string string() {
        std::string out;
        ++i_;
        while (i_ < text_.size() && text_[i_] != '"') {
            if (text_[i_] == '\\') out += text_[i_++];
            if (i_ < text_.size()) out += text_[i_++];
        }
        ++i_;
        return out;
    }
    void value(std::size_t depth, bool onPath) {
        space();
        const bool wanted = onPath && depth < path_.size();
        if (at() == '{') {
            ++i_;
            const bool element = onPath && depth == path_.size() && !lines_.empty();
            for (space(); at() == '"'; space()) {
                const int keyLine = line_;
                const std::string key = string();
                if (element) lines_.back().keys[key] = keyLine;  // a repeated key: the last one counts
                space();
                ++i_;  // ':'
                value(depth + 1, wanted && path_[depth] == key);
                space();
                if (at() == ',') ++i_;
            }
            ++i_;  // '}'
        } else if (at() == '[') {
            ++i_;
            if (wanted && path_[depth] == "*") lines_.clear();  // a repeated key: the last one counts
            std::size_t n = 0;
            for (space(); at() != ']' && at() != '\0'; space(), ++n) {
                const bool element = wanted && (path_[depth] == "*" || path_[depth] == "#" + std::to_string(n));
                if (element && path_[depth] == "*" && depth + 1 == path_.size()) lines_.push_back({line_, {}});
                value(depth + 1, element);
                space();
                if (at() == ',') ++i_;
            }
            ++i_;  // ']'
        } else if (at() == '"') {
            string();
        } else {
            while (i_ < text_.size() && !std::strchr(",]} \t\r\n", text_[i_])) ++i_;
        }
    }

    std::string_view text_;
    std::vector<std::string> path_;
    std::size_t i_ = 0;
    int line_ = 1;
    std::vector<Lines> lines_;
};

std::optional<std::string> jsonTitle(const nlohmann::json& chapter, const char* key, int line) {
    const auto found = chapter.find(key);
    if (found == chapter.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) refuse(line, std::string("the \"") + key + "\" is not a string");
    return found->get<std::string>();
}

}  // namespace

nlohmann::json parsedJson(std::string_view text) {
    if (nesting(text) > deepestJson) refuse(0, "the JSON nests too deeply for a chapter list");
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& error) {
        const std::string what = error.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        const std::size_t colon = what.find(": ");
        refuse(lineAt(text, error.byte > 0 ? error.byte - 1 : 0),
               "not valid JSON" + (colon == std::string::npos ? std::string() : what.substr(colon)));
    } catch (const nlohmann::json::exception&) {
        // A number beyond any double: nlohmann tells no place for it.
        refuse(0, "not valid JSON: a number too large to read");
    }
}

std::vector<ListedChapter> readJsonChapters(std::string_view text, const nlohmann::json& array,
                                            const std::vector<std::string>& path, const char* startKey,
                                            const char* titleKey) {
    if (!array.is_array()) refuse(0, "no \"chapters\" array");
    std::vector<LineFinder::Lines> lines = LineFinder(text, path).find();
    lines.resize(array.size(), {0, {}});
    std::vector<ListedChapter> chapters;
    for (std::size_t i = 0; i < array.size(); ++i) {
        const nlohmann::json& chapter = array[i];
        const int line = lines[i].element;
        if (!chapter.is_object()) refuse(line, "a chapter is not an object");
        const auto found = chapter.find(startKey);
        if (found == chapter.end() || found->is_null()) refuse(line, std::string("the chapter has no \"") + startKey + "\"");
        // A chapter's faults are named where its start and its title stand.
        const int startLine = lines[i].of(startKey);
        const auto start = jsonSeconds(*found);
        if (!start) refuse(startLine, std::string("the \"") + startKey + "\" is not a number of seconds");
        chapters.push_back({*start, jsonTitle(chapter, titleKey, lines[i].of(titleKey)), startLine});
    }
    return chapters;
}

std::string dumped(const Json& document) {
    // Bytes that are not UTF-8 become U+FFFD, one per maximal subpart.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace chapters_tool
