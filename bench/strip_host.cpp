// SPDX-License-Identifier: MIT
// A minimal host for the benchmark: open, copy without chapters, close, and
// report how long the library itself took, apart from process start.
#include <chrono>
#include <cstdio>

#include "chapters.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: strip_host INPUT OUTPUT\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    ChapterContext* handle = OpenMP4File(argv[1]);
    if (handle == nullptr) return 1;
    const bool copied = ClearChapters(handle, argv[2]);
    CloseMP4File(handle);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", elapsed.count());
    return copied ? 0 : 1;
}
