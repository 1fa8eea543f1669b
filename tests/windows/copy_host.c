// SPDX-License-Identifier: MIT
/* Writes the chapter-free copy of one file: copy_host INPUT OUTPUT.
 * Built for Linux, it makes the reference copies the Windows copies are
 * compared with. */
#include <stdio.h>

#include "chapters.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: copy_host INPUT OUTPUT\n");
        return 2;
    }
    ChapterContext* handle = OpenMP4File(argv[1]);
    if (handle == NULL) return 1;
    const bool copied = ClearChapters(handle, argv[2]);
    CloseMP4File(handle);
    return copied ? 0 : 1;
}
