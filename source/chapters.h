// SPDX-License-Identifier: MIT
/* libchapters: read the chapter list of a media file and write a copy of it
 * without chapters. Six functions and one opaque handle; usable from C and C++.
 *
 * Typical use: OpenMP4File, ReadChaptersCount, ReadChaptersTime and
 * ReadChaptersName for each index, ClearChapters, CloseMP4File.
 * Failures are reported by the return value alone: NULL, 0, 0.0 or false.
 * Paths go to FFmpeg as they are; on Windows they are UTF-8, as FFmpeg takes them there.
 */
#ifndef CHAPTERS_H
#define CHAPTERS_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#  if defined(CHAPTERS_BUILDING)
#    define CHAPTERS_API __declspec(dllexport)
#  else
#    define CHAPTERS_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define CHAPTERS_API __attribute__((visibility("default")))
#else
#  define CHAPTERS_API
#endif

/* The handle. Hosts only ever hold a pointer to it. */
typedef struct ChapterContext ChapterContext;

#ifdef __cplusplus
extern "C" {
#endif

/* Opens and probes a media file; any container FFmpeg recognises.
 * Returns a new handle, or NULL when the file cannot be opened. */
CHAPTERS_API ChapterContext* OpenMP4File(const char* path);

/* Releases the handle and everything it owns. The pointer is dead afterwards. */
CHAPTERS_API void CloseMP4File(ChapterContext* handle);

/* Number of chapters (the low 16 bits of the container's count), 0 on failure. */
CHAPTERS_API uint16_t ReadChaptersCount(ChapterContext* handle);

/* Start of chapter `index` in seconds, 0.0 on failure (an index outside
 * 0..count-1 fails; a chapter at 0 also gives 0.0). */
CHAPTERS_API double ReadChaptersTime(ChapterContext* handle, int16_t index);

/* Writes a copy of the open file to `outputPath` with the same streams,
 * programs and metadata but no chapters. The container follows the output
 * name's extension. Returns true when the whole copy was written. */
CHAPTERS_API bool ClearChapters(ChapterContext* handle, const char* outputPath);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Title of chapter `index`, or NULL when the index is out of range or the
 * chapter has no title. The string belongs to the handle and stays valid until
 * CloseMP4File; do not free or modify it.
 *
 * This one export keeps C++ linkage: its symbol is the decorated name below,
 * which is what a host that loads the library by hand (dlsym, ctypes) binds. */
#define CHAPTERS_READ_CHAPTERS_NAME_SYMBOL "_Z16ReadChaptersNameP14ChapterContexts"

#ifdef __cplusplus
CHAPTERS_API const char* ReadChaptersName(ChapterContext* handle, int16_t index);
#elif defined(__GNUC__)
/* C callers reach the decorated symbol through an assembler name, behind the
 * prefix the target gives C symbols (an underscore on 32-bit Windows). On
 * Windows the call goes through the import library's stub: GCC and Clang
 * disagree on the import pointer's name for a renamed dllimport. */
#define CHAPTERS_STRING_(x) #x
#define CHAPTERS_EXPANDED_STRING_(x) CHAPTERS_STRING_(x)
#if defined(_WIN32)
#define CHAPTERS_C_NAME_API_
#else
#define CHAPTERS_C_NAME_API_ CHAPTERS_API
#endif
CHAPTERS_C_NAME_API_ const char* ReadChaptersName(ChapterContext* handle, int16_t index)
    __asm__(CHAPTERS_EXPANDED_STRING_(__USER_LABEL_PREFIX__) CHAPTERS_READ_CHAPTERS_NAME_SYMBOL);
#endif

#endif /* CHAPTERS_H */
