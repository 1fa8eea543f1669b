// SPDX-License-Identifier: MIT
// Runs the in-place editor on files from a shell, for the editor's tests:
//   inplace_driver edit FILE...        strip each file's chapters in place
//   inplace_driver copy IN TEMPORARY   copy IN to TEMPORARY and edit the copy
//   inplace_driver family IN OUT       exit 0 when a copy from IN to OUT may be an edit
// Prints "OUTCOME: detail" per file; exits 0 when every file was edited,
// 3 when one was left untouched, 4 when an edit was undone, 5 on a failure.
#include <cstdio>
#include <cstring>
#include <string>

#include "edit/strip.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

int report(const std::string& name, const inplace::EditResult& result) {
    // Nothing changed, for room or for doubt, is one answer to the caller: copy instead.
    static const char* const names[] = {"edited", "untouched", "untouched", "restored", "failed"};
    static const int statuses[] = {0, 3, 3, 4, 5};
    std::printf("%s: %s: %s\n", name.c_str(), names[result.outcome], result.detail.c_str());
    return statuses[result.outcome];
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    if (argc >= 3 && std::strcmp(argv[1], "edit") == 0) {
        int status = 0;
        for (int i = 2; i < argc; ++i) {
            const int one = report(argv[i], inplace::stripChaptersInPlace(argv[i]));
            if (one > status) status = one;
        }
        return status;
    }
    if (argc == 4 && std::strcmp(argv[1], "copy") == 0)
        return report(argv[2], inplace::stripChaptersIntoCopy(argv[2], argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "family") == 0)
        return inplace::sameEditableFamily(argv[2], argv[3]) ? 0 : 3;
    std::fprintf(stderr, "usage: inplace_driver edit FILE... | copy IN TEMPORARY | family IN OUT\n");
    return 1;
}
