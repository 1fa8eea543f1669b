// SPDX-License-Identifier: MIT
/* A Windows host that binds chapters.dll by hand, as a foreign application
 * does: LoadLibrary, then GetProcAddress for every export name, the Microsoft
 * and the GCC name of ReadChaptersName both.
 *
 *   loader_host DLL FIXTURES_DIR SCRATCH_DIR
 *
 * Prints "ok CHECK" or "FAIL CHECK: why" per check; exits 1 on any failure.
 * Copies are left in SCRATCH_DIR as first-NAME and second-NAME for the
 * script to compare. */
#include <ctype.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Loads the library named on the command line, binds its exports into one table of function
// pointers and runs checks through that table. main binds first and stops if a name is missing,
// since the later checks call the pointers without testing them. After that come foreign handles,
// ordinary reading and copying, copies onto the input itself and non-ASCII names. Results go
// through one function that prints them and counts failures, and that count decides the exit code.
typedef struct ChapterContext ChapterContext;
// These types must match the exports exactly: the pointers are cast from GetProcAddress, so the
// compiler cannot notice a difference.
typedef ChapterContext* (*OpenFn)(const char*);
typedef void (*CloseFn)(ChapterContext*);
typedef uint16_t (*CountFn)(ChapterContext*);
typedef double (*TimeFn)(ChapterContext*, int16_t);
typedef const char* (*NameFn)(ChapterContext*, int16_t);
typedef bool (*ClearFn)(ChapterContext*, const char*);

// Filled once by bindExports and read by the checks that follow.
static struct {
    OpenFn open;
    CloseFn close;
    CountFn count;
    TimeFn time;
    NameFn name;        /* bound by the Microsoft name */
    NameFn gccName;     /* bound by the GCC name */
    ClearFn clear;
} lib;

static int failures;

static void check(bool passed, const char* name, const char* detail) {
    if (passed) {
        printf("ok %s\n", name);
    } else {
        printf("FAIL %s: %s\n", name, detail);
        ++failures;
    }
    // Flushed at once, so the results so far survive if a later call into the library crashes.
    fflush(stdout);
}

static char* joined(const char* dir, const char* name) {
    // The 2 extra bytes are the backslash and the terminator: "out" and "a.mp4" need 3 + 5 + 2 =
    // 10. The caller frees the path.
    char* path = malloc(strlen(dir) + strlen(name) + 2);
    sprintf(path, "%s\\%s", dir, name);
    return path;
}

static wchar_t* widened(const char* utf8) {
    // With a length of -1 the terminator is converted and counted too, so "ab" gives 3 and the
    // result needs no extra room. The caller frees it.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    wchar_t* wide = malloc(sizeof(wchar_t) * (size_t)length);
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, length);
    return wide;
}

static bool fileExists(const char* utf8Path) {
    wchar_t* wide = widened(utf8Path);
    // A folder counts as existing too, since it also has attributes.
    const bool exists = GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
    free(wide);
    return exists;
}

/* The whole file, through the wide API so that any name works. */
static char* contents(const char* utf8Path, long* size) {
    wchar_t* wide = widened(utf8Path);
    FILE* file = _wfopen(wide, L"rb");
    free(wide);
    if (file == NULL) return NULL;
    fseek(file, 0, SEEK_END);
    *size = ftell(file);
    fseek(file, 0, SEEK_SET);
    // The extra byte keeps the request above zero for an empty file, where malloc(0) might return
    // NULL and look like a failed open. The bytes are not terminated, so use them with the size.
    char* bytes = malloc((size_t)*size + 1);
    // After a short read the buffer is still returned, but a size of -1 cannot match that of a
    // file read in full.
    if (fread(bytes, 1, (size_t)*size, file) != (size_t)*size) *size = -1;
    fclose(file);
    return bytes;
}

static bool sameContents(const char* bytes, long size, const char* utf8Path) {
    long now = 0;
    char* current = contents(utf8Path, &now);
    // The sizes are compared before the bytes, so memcmp does not run past the shorter buffer.
    const bool same = current != NULL && now == size && memcmp(current, bytes, (size_t)size) == 0;
    free(current);
    return same;
}

static bool copyFile(const char* from, const char* to) {
    wchar_t* wideFrom = widened(from);
    wchar_t* wideTo = widened(to);
    // FALSE allows overwriting, so files left by an earlier run do not matter.
    const bool copied = CopyFileW(wideFrom, wideTo, FALSE) != 0;
    free(wideFrom);
    free(wideTo);
    return copied;
}

static bool bindExports(const char* dllPath) {
    // The library is not unloaded again, which keeps the pointers in the table valid until the
    // process ends.
    HMODULE dll = LoadLibraryA(dllPath);
    check(dll != NULL, "bind: LoadLibrary", dllPath);
    if (dll == NULL) return false;
    lib.open = (OpenFn)(void*)GetProcAddress(dll, "OpenMP4File");
    lib.close = (CloseFn)(void*)GetProcAddress(dll, "CloseMP4File");
    lib.count = (CountFn)(void*)GetProcAddress(dll, "ReadChaptersCount");
    lib.time = (TimeFn)(void*)GetProcAddress(dll, "ReadChaptersTime");
    // C++ names carry the parameter types in them, so a changed signature means a changed name and
    // this lookup would return NULL.
    lib.name = (NameFn)(void*)GetProcAddress(dll, "?ReadChaptersName@@YAPBDPAUChapterContext@@F@Z");
    lib.gccName = (NameFn)(void*)GetProcAddress(dll, "_Z16ReadChaptersNameP14ChapterContexts");
    lib.clear = (ClearFn)(void*)GetProcAddress(dll, "ClearChapters");
    const bool all = lib.open && lib.close && lib.count && lib.time && lib.name && lib.gccName &&
                     lib.clear;
    check(all, "bind: all seven names", "a name is missing");
    // Without `all`, two missing names would both be NULL and pass as equal.
    check(all && lib.name == lib.gccName, "bind: both ReadChaptersName names are one function",
          "the two names give different addresses");
    return all;
}

static void handleRule(const char* scratch) {
    /* A block whose first 32-bit field is not the tag, then one that is a
     * near miss (the tag's byte in the wrong place). */
    int32_t notTag[4] = {7, 0, 0, 0};
    // 8 << 8 is 2048, stored on Windows as the bytes 00 08 00 00, so the 8 sits in the second
    // byte.
    int32_t shifted[4] = {8 << 8, 0, 0, 0};
    ChapterContext* rejected[] = {NULL, (ChapterContext*)notTag, (ChapterContext*)shifted};
    const char* names[] = {"handle rule: null", "handle rule: foreign tag 7",
                           "handle rule: foreign tag 8<<8"};
    char* output = joined(scratch, "rejected.mp4");
    for (size_t i = 0; i < sizeof rejected / sizeof rejected[0]; ++i) {
        ChapterContext* handle = rejected[i];
        // Closing returns nothing to check; the test is that the process survives. The fake blocks
        // live on the stack, so they must not be freed, and they are used again just below.
        lib.close(handle);
        // Both names of the title function are tried. The refused copy must leave no file behind
        // either, so rejected.mp4 must not exist in the scratch folder beforehand.
        const bool failed = lib.count(handle) == 0 && lib.time(handle, 0) == 0.0 &&
                            lib.name(handle, 0) == NULL && lib.gccName(handle, 0) == NULL &&
                            !lib.clear(handle, output) && !fileExists(output);
        check(failed, names[i], "an export did not return its failure value");
    }
    free(output);
    check(lib.open(NULL) == NULL, "handle rule: null path", "OpenMP4File(NULL) gave a handle");
}

// `chapters` is the expected count. typicalRoad has three titles to compare with, so it must not
// exceed 3.
struct Fixture {
    const char* file;
    int chapters;
};

static void typicalRoad(const char* fixtures, const char* scratch, const struct Fixture* fixture) {
    char checkName[160];
    char detail[200];
    char* input = joined(fixtures, fixture->file);
    ChapterContext* handle = lib.open(input);
    snprintf(checkName, sizeof checkName, "road %s: open", fixture->file);
    check(handle != NULL, checkName, input);
    free(input);
    if (handle == NULL) return;

    const char* titles[] = {"Opening", "Middle", "End"};
    bool chaptersRight = lib.count(handle) == fixture->chapters;
    // This detail stands if the count is wrong, as the loop is then skipped. Otherwise the loop
    // overwrites it and stops at the first bad chapter, which is the one reported.
    snprintf(detail, sizeof detail, "count %u", (unsigned)lib.count(handle));
    for (int i = 0; chaptersRight && i < fixture->chapters; ++i) {
        const char* title = lib.name(handle, (int16_t)i);
        const double start = lib.time(handle, (int16_t)i);
        // Chapters are expected at whole seconds, within a millisecond: chapter 2 must start
        // between 1.999 and 2.001. The second name must return the same pointer, not just equal
        // text.
        chaptersRight = title != NULL && strcmp(title, titles[i]) == 0 &&
                        lib.gccName(handle, (int16_t)i) == title &&
                        start > i - 0.001 && start < i + 0.001;
        snprintf(detail, sizeof detail, "chapter %d: %.6f %s", i, start, title ? title : "(null)");
    }
    // The first index past the end and -1 must both be refused. For three chapters the valid
    // indexes are 0 to 2, so 3 is tried.
    chaptersRight = chaptersRight && lib.name(handle, (int16_t)fixture->chapters) == NULL &&
                    lib.name(handle, -1) == NULL && lib.time(handle, -1) == 0.0;
    snprintf(checkName, sizeof checkName, "road %s: chapters", fixture->file);
    check(chaptersRight, checkName, detail);

    /* Two copies from one handle; the second reads the file again. */
    const char* rounds[] = {"first", "second"};
    for (int round = 0; round < 2; ++round) {
        char outputName[120];
        snprintf(outputName, sizeof outputName, "%s-%s", rounds[round], fixture->file);
        char* output = joined(scratch, outputName);
        snprintf(checkName, sizeof checkName, "road %s: %s copy", fixture->file, rounds[round]);
        bool copied = lib.clear(handle, output);
        // The copy is opened again through the library to prove that it is readable and has no
        // chapters. If copying failed, `copy` is NULL and is still passed to close, which
        // handleRule has already tried with NULL.
        ChapterContext* copy = copied ? lib.open(output) : NULL;
        copied = copied && copy != NULL && lib.count(copy) == 0;
        lib.close(copy);
        check(copied, checkName, "ClearChapters failed or the copy has chapters");
        free(output);
    }
    lib.close(handle);
}

/* The output names the open input in another spelling: every one is refused
 * and the input keeps every byte. */
static void selfCopyRefusal(const char* fixtures, const char* scratch) {
    char* source = joined(fixtures, "video.mp4");
    char* dir = joined(scratch, "self");
    // The result is ignored because the folder may remain from an earlier run; a real failure
    // shows in the setup check below.
    CreateDirectoryA(dir, NULL);
    char* input = joined(dir, "Input.mp4");
    char* link = joined(dir, "link.mp4");
    // A hard link cannot be created over an existing name, so an old one is deleted first. On a
    // first run there is none, and that one error is accepted.
    const bool ready = copyFile(source, input) &&
                       (DeleteFileA(link) || GetLastError() == ERROR_FILE_NOT_FOUND) &&
                       CreateHardLinkA(link, input, NULL);
    check(ready, "self-copy: set up input and hard link", input);
    long size = 0;
    // Taken before the library touches the file; the later comparisons use these bytes.
    char* before = contents(input, &size);
    ChapterContext* handle = ready ? lib.open(input) : NULL;
    check(handle != NULL, "self-copy: open", input);
    if (handle == NULL) return;
    // Makes the relative spellings below point at the input. The change holds for the whole
    // process, including nonAsciiNames later, so the folders on the command line must be given as
    // absolute paths.
    SetCurrentDirectoryA(dir);

    char* slashes = _strdup(input);
    for (char* c = slashes; *c; ++c) {
        if (*c == '\\') *c = '/';
    }
    char* upper = _strdup(input);
    // The cast matters because toupper is undefined for negative char values. Windows matches
    // names without regard to case, so this still names the same file.
    for (char* c = upper; *c; ++c) *c = (char)toupper((unsigned char)*c);
    // "file:" takes 5 characters and the terminator 1.
    char* prefixed = malloc(strlen(input) + 6);
    sprintf(prefixed, "file:%s", input);
    // Pairs of a label for the report and the output path to try.
    const char* spellings[][2] = {
        {"same path", input},         {"relative .\\", ".\\Input.mp4"},
        {"bare name", "Input.mp4"},   {"forward slashes", slashes},
        {"upper case", upper},        {"lower-case name", ".\\input.mp4"},
        {"file: prefix", prefixed},   {"file: prefix, relative", "file:Input.mp4"},
        {"hard link", link},
    };
    char name[120];
    for (size_t i = 0; i < sizeof spellings / sizeof spellings[0]; ++i) {
        const bool refused = !lib.clear(handle, spellings[i][1]);
        snprintf(name, sizeof name, "self-copy refused: %s", spellings[i][0]);
        // The bytes are compared after each attempt, so an attempt that reports failure but has
        // already truncated the input is caught, along with the spelling that did it.
        check(refused && sameContents(before, size, input), name, spellings[i][1]);
    }
    /* The refusals leave the handle whole: a copy elsewhere still works, and
     * so does a second one. */
    check(lib.clear(handle, "elsewhere.mp4"), "self-copy: a copy elsewhere after the refusals",
          "ClearChapters failed");
    check(lib.clear(handle, "elsewhere-again.mp4") && sameContents(before, size, input),
          "self-copy: a second copy elsewhere", "ClearChapters failed");
    lib.close(handle);

    /* Opened through the link, the original name is refused too. */
    handle = lib.open(link);
    check(handle != NULL && !lib.clear(handle, input) && sameContents(before, size, input),
          "self-copy refused: opened by the link, written to the name", link);
    lib.close(handle);
    free(slashes);
    free(upper);
    free(prefixed);
    free(before);
    free(source);
    free(dir);
    free(input);
    free(link);
}

/* FFmpeg takes UTF-8 paths on Windows; so does every export. */
static void nonAsciiNames(const char* fixtures, const char* scratch) {
    char* source = joined(fixtures, "book.m4b");
    // The names are spelled as UTF-8 bytes, so they do not depend on how the compiler reads the
    // source. A hex escape swallows any hex digits that follow it, so take care when editing the
    // letters after one.
    char* input = joined(scratch, "H\xc3\xb6rbuch \xe2\x80\x93 \xe7\xac\xac\xe4\xb8\x80.m4b");
    char* output = joined(scratch, "Ohne Kapitel \xc3\xb1 \xd0\x9a\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0.m4b");
    const bool ready = copyFile(source, input);
    check(ready, "non-ASCII: set up", input);
    long size = 0;
    char* before = contents(input, &size);
    ChapterContext* handle = ready ? lib.open(input) : NULL;
    check(handle != NULL && lib.count(handle) == 3, "non-ASCII: open and read", input);
    if (handle != NULL) {
        // The refusal comes first, and the same handle must still be able to make the real copy
        // afterwards.
        check(!lib.clear(handle, input) && sameContents(before, size, input),
              "non-ASCII: self-copy refused", input);
        // Looking the file up through the wide API proves that it was written under this very
        // name, not under a garbled one.
        check(lib.clear(handle, output) && fileExists(output), "non-ASCII: copy to a non-ASCII name",
              output);
        lib.close(handle);
        ChapterContext* copy = lib.open(output);
        check(copy != NULL && lib.count(copy) == 0, "non-ASCII: the copy opens, no chapters",
              output);
        lib.close(copy);
    }
    free(before);
    free(source);
    free(input);
    free(output);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: loader_host DLL FIXTURES_DIR SCRATCH_DIR\n");
        return 2;
    }
    const char* fixtures = argv[2];
    const char* scratch = argv[3];
    // With a missing export the later checks would call a null pointer, so nothing else runs.
    if (!bindExports(argv[1])) return 1;
    handleRule(scratch);
    // The expected counts for each container; programs.ts has no chapters, so its road tests a
    // count of 0 and the refused indexes.
    const struct Fixture road[] = {
        {"video.mp4", 3}, {"book.m4b", 3},  {"video.mkv", 3}, {"programs.ts", 0},
        {"book.mp3", 3},  {"book.ogg", 3},  {"book.flac", 3},
    };
    for (size_t i = 0; i < sizeof road / sizeof road[0]; ++i) {
        typicalRoad(fixtures, scratch, &road[i]);
    }
    selfCopyRefusal(fixtures, scratch);
    nonAsciiNames(fixtures, scratch);
    // Turns the count into 0 or 1, so five failures still exit with 1. Exit code 2 is kept for
    // wrong usage.
    return failures != 0;
}
