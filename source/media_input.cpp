// SPDX-License-Identifier: MIT
#include "media_input.h"

#include "id3_chapters.h"
#include "safe_paths.h"

namespace chapters {

namespace {

// start × numerator ÷ denominator, with the product taken exactly: an
// integer product that overflows 64 bits would give a meaningless time.
double secondsOf(std::int64_t start, AVRational timeBase) {
#if defined(__SIZEOF_INT128__)
    const __int128 product = static_cast<__int128>(start) * timeBase.num;
    return static_cast<double>(product) / static_cast<double>(timeBase.den);
#else
    // Held in 64 bits so that negating it below cannot overflow, even for the lowest 32-bit value.
    const std::int64_t num = timeBase.num;
    // Dividing the limits tests the product without computing it: with num = 1000, start may be at
    // most 9223372036854775. Zero is tested first because it cannot divide.
    const bool fits = num == 0 || (start >= INT64_MIN / (num < 0 ? -num : num) &&
                                   start <= INT64_MAX / (num < 0 ? -num : num));
    if (fits) return static_cast<double>(start * num) / static_cast<double>(timeBase.den);
    return static_cast<double>(static_cast<long double>(start) * num /
                               static_cast<long double>(timeBase.den));
#endif
}

}  // namespace

InputContextPtr MediaInput::openProbed(const char* path,
                                       decltype(AVFormatContext::iformat) format) {
    DictionaryPtr options = safeInputOptions(path);
    if (!options) return nullptr;
    AVFormatContext* opened = nullptr;
    // The open call frees this dictionary and puts the unused options in its place, so ownership
    // is given up before the call and taken back after it.
    AVDictionary* consumed = options.release();
    // On failure avformat_open_input frees the context and leaves it null.
    const int result = avformat_open_input(&opened, path, format, &consumed);
    options.reset(consumed);
    if (result < 0) return nullptr;
    // Owned before the streams are probed, so a failed probe still closes the input.
    InputContextPtr context(opened);
    if (avformat_find_stream_info(context.get(), nullptr) < 0) return nullptr;
    return context;
}

bool MediaInput::open(const char* path) {
    close();
#if LIBAVFORMAT_VERSION_MAJOR < 58
    av_register_all();
#endif
    formatContext = openProbed(path, nullptr);
    if (!formatContext) return false;
    // The walk reads the tag through the demuxer's own I/O and puts its
    // position back, so the copy's packets are those of a plain open.
    if (!mendId3Chapters(formatContext.get())) {
        close();
        return false;
    }
    openedPath = path;
    inputIdentity = identifyFile(path);
    packetsConsumed = false;
    return true;
}

void MediaInput::close() {
    endSplit();
    formatContext.reset();
    inputIdentity.reset();
    openedPath.clear();
}

std::uint16_t MediaInput::chapterCount() const {
    if (!formatContext) return 0;
    // The count wraps: 65537 chapters are reported as 1.
    return static_cast<std::uint16_t>(formatContext->nb_chapters & 0xFFFFu);
}

const AVChapter* MediaInput::chapterAt(std::int16_t index) const {
    if (!formatContext) return nullptr;
    // Widened with its sign, compared unsigned: every negative index fails.
    const auto position = static_cast<std::uint32_t>(static_cast<std::int32_t>(index));
    // For example, -1 has become 4294967295 here.
    if (position >= formatContext->nb_chapters) return nullptr;
    return formatContext->chapters[position];
}

double MediaInput::chapterStart(std::int16_t index) const {
    const AVChapter* chapter = chapterAt(index);
    if (!chapter) return 0.0;
    // A start of 90000 in a 1/1000 time base gives 90.0.
    return secondsOf(chapter->start, chapter->time_base);
}

const char* MediaInput::chapterTitle(std::int16_t index) const {
    const AVChapter* chapter = chapterAt(index);
    if (!chapter) return nullptr;
    // Flags 0: the key matches in any letter case.
    const AVDictionaryEntry* entry = av_dict_get(chapter->metadata, "title", nullptr, 0);
    return entry ? entry->value : nullptr;
}

}  // namespace chapters
