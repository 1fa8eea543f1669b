/* SPDX-License-Identifier: MIT */
/* Preloaded into the tool's suites: writes one line to standard error as the
 * process loads, as libgcrypt does ("Warning: using insecure memory!") where
 * mlock is refused, in a library that FFmpeg pulls in. The suites must show
 * such a line and still pass. */
#include <unistd.h>

__attribute__((constructor)) static void warnAtLoad(void) {
    static const char line[] = "Warning: using insecure memory!\n";
    ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
}
