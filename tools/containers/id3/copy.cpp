// SPDX-License-Identifier: MIT
#include "containers/id3/copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "io/file_io.h"
#include "containers/id3/strip.h"
#include "edit/plan.h"

namespace inplace {

bool writeTagCopy(const std::string& in, const std::string& temporary, std::string& reason) {
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    // Only a regular file passes, since st_size bounds the reader and gives the length of the
    // audio to copy.
    if (source.get() < 0 || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = "cannot open the input";
        return false;
    }
    const FileReader file(source.get(), static_cast<std::uint64_t>(status.st_size));
    const auto rewrite = rewriteId3(file, reason);
    if (!rewrite) return false;
    // Opened only after the tag is rebuilt, so a refused input leaves `temporary` as it was. The
    // two paths must name different files: O_TRUNC would empty the source before its audio is
    // copied.
    const Descriptor copy(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) {
        reason = "cannot create the copy";
        return false;
    }
    // The new tag, then the audio as bytes after it.
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Where the audio lands: in a 5000-byte file whose tag shrinks from 1000 bytes to 400, the
    // 4000 bytes from 1000 on go to 400. The length is 0 when nothing follows the old tag, as the
    // unsigned subtraction would otherwise wrap.
    std::uint64_t at = rewrite->tag.size();
    if (!file_io::writeAllAt(copy.get(), 0, rewrite->tag.data(), rewrite->tag.size()) ||
        !file_io::copyRange(source.get(), copy.get(), rewrite->replaces,
                            size > rewrite->replaces ? size - rewrite->replaces : 0, at)) {
        reason = "cannot write the copy";
        return false;
    }
    return true;
}

}  // namespace inplace
