// SPDX-License-Identifier: MIT
/* Walks the road on one input, as a host would, and says what happened:
 * "probe: open=0" or "probe: open=1 count=N copy=0|1" on a line of its own. Used by the hostile-input test,
 * which watches this process from outside. */
#include <stdio.h>

#include "chapters.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    ChapterContext* handle = OpenMP4File(argv[1]);
    if (!handle) {
        printf("\nprobe: open=0\n");
        return 0;
    }
    const unsigned count = ReadChaptersCount(handle);
    const int copied = argc == 3 ? ClearChapters(handle, argv[2]) : -1;
    printf("\nprobe: open=1 count=%u", count);
    if (copied >= 0) printf(" copy=%d", copied);
    printf("\n");
    fflush(stdout);
    CloseMP4File(handle);
    return 0;
}
