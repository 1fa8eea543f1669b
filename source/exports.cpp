// SPDX-License-Identifier: MIT
// The six exports: each applies the handle rule and forwards to MediaInput.
#include "chapters.h"

#include <cstring>
#include <memory>
#include <new>

#include "media_input.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Hosts may hold this layout in stored handles: a 32-bit tag first, then the input.
struct ChapterContext {
    std::int32_t tag;
    std::unique_ptr<chapters::MediaInput> input;
};

namespace {

constexpr std::int32_t handleTag = 8;

// A pointer is a handle only while its first 32-bit field holds the tag.
// Read through memcpy: a foreign block need not be a ChapterContext at all.
bool isHandle(const ChapterContext* handle) {
    if (handle == nullptr) return false;
    std::int32_t tag = 0;
    std::memcpy(&tag, static_cast<const void*>(handle), sizeof tag);
    return tag == handleTag;
}

chapters::MediaInput* acceptedInput(ChapterContext* handle) {
    return isHandle(handle) ? handle->input.get() : nullptr;
}

}  // namespace

extern "C" {

CHAPTERS_API ChapterContext* OpenMP4File(const char* path) {
    if (path == nullptr) return nullptr;
    try {
        auto handle = std::make_unique<ChapterContext>();
        handle->tag = handleTag;
        handle->input = std::make_unique<chapters::MediaInput>();
        if (!handle->input->open(path)) return nullptr;
        return handle.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

CHAPTERS_API void CloseMP4File(ChapterContext* handle) {
    if (!isHandle(handle)) return;
    delete handle;  // the MediaInput closes its demuxer context as it goes
}

CHAPTERS_API uint16_t ReadChaptersCount(ChapterContext* handle) {
    chapters::MediaInput* input = acceptedInput(handle);
    return input ? input->chapterCount() : 0;
}

CHAPTERS_API double ReadChaptersTime(ChapterContext* handle, int16_t index) {
    chapters::MediaInput* input = acceptedInput(handle);
    return input ? input->chapterStart(index) : 0.0;
}

CHAPTERS_API bool ClearChapters(ChapterContext* handle, const char* outputPath) {
    chapters::MediaInput* input = acceptedInput(handle);
    if (input == nullptr || outputPath == nullptr) return false;
    try {
        return input->writeWithoutChapters(outputPath);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // extern "C"

CHAPTERS_API const char* ReadChaptersName(ChapterContext* handle, int16_t index) {
    chapters::MediaInput* input = acceptedInput(handle);
    return input ? input->chapterTitle(index) : nullptr;
}

#ifdef _WIN32
// Loading and unloading the library do nothing of its own. C linkage: the
// runtime's start-up code calls this name.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
