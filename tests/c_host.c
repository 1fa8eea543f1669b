// SPDX-License-Identifier: MIT
/* A host written in C: the public header compiles as C99 and every export,
 * ReadChaptersName included, is called by its plain name. */
#include <stdio.h>
#include <string.h>

#include "chapters.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ChapterContext* handle = OpenMP4File(argv[1]);
    if (!handle) return 1;
    int failures = 0;
    const char* titles[] = {"Opening", "Middle", "End"};
    failures += ReadChaptersCount(handle) != 3;
    for (uint16_t i = 0; i < 3; ++i) {
        const char* title = ReadChaptersName(handle, (int16_t)i);
        failures += title == NULL || strcmp(title, titles[i]) != 0;
        failures += ReadChaptersTime(handle, (int16_t)i) < i - 0.001;
    }
    failures += ReadChaptersName(handle, 3) != NULL;
    bool copied = ClearChapters(handle, argv[2]);
    failures += !copied;
    CloseMP4File(handle);
    ChapterContext* copy = OpenMP4File(argv[2]);
    failures += copy == NULL || ReadChaptersCount(copy) != 0;
    CloseMP4File(copy);
    printf("%s\n", failures ? "FAILED" : "ok");
    return failures != 0;
}
