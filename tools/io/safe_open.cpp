// SPDX-License-Identifier: MIT
#include "io/safe_open.h"

#include "io/file_names.h"
#include "safe_paths.h"

namespace chapters_tool {

// Builds an option dictionary from the library's safe defaults, sets the caller's options over it,
// so that one with the same key replaces the default, and hands it to libavformat together with
// the prepared context.
Input openSafely(const std::string& path, const std::vector<std::pair<const char*, const char*>>& options,
                 AVFormatContext* prepared, int* status) {
    const std::string url = fileUrl(path);
    chapters::DictionaryPtr safe = chapters::safeInputOptions(url.c_str());
    AVDictionary* dictionary = safe.release();
    bool ready = dictionary != nullptr;
    for (const auto& [key, value] : options) ready = ready && av_dict_set(&dictionary, key, value, 0) >= 0;
    if (!ready) {
        av_dict_free(&dictionary);
        // The context was taken over with the call, so this early exit frees it too; null is
        // accepted.
        avformat_free_context(prepared);
        if (status) *status = AVERROR(ENOMEM);
        return nullptr;
    }
    AVFormatContext* opened = prepared;
    // On failure avformat_open_input frees the context, the caller's too.
    const int result = avformat_open_input(&opened, url.c_str(), nullptr, &dictionary);
    av_dict_free(&dictionary);
    if (status) *status = result;
    if (result < 0) return nullptr;
    return Input(opened);
}

}  // namespace chapters_tool
