// SPDX-License-Identifier: MIT
#include "inplace_tagcopy.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inplace_id3.h"
#include "inplace_plan.h"

namespace inplace {
namespace {

// Builds a copy of a file whose leading tag has been rewritten: the tag made by rewriteId3 is
// written first, then the input's bytes from the end of the old tag up to the size fstat reported.
// writeAll and copyRange both append at the output's own file offset, so the tag has to go out
// before the range. Any failure ends the work with false and a reason, and the temporary is not
// removed here.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Copies [from, end) of `in` to the end of `out`: in the kernel where it can,
// else by hand from where it stopped.
bool copyRange(int in, off_t from, off_t end, int out) {
    off_t position = from;
    while (position < end) {
        // The call moves position on by what it copied, so a short copy simply goes round again.
        const ssize_t done = ::copy_file_range(in, &position, out, nullptr, static_cast<size_t>(end - position), 0);
        if (done < 0 && errno == EINTR) continue;
        if (done > 0) continue;
        if (done == 0) return false;  // the input shrank under us
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
        std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
        while (position < end) {
            // pread takes position but does not move it, unlike the kernel copy above, so it is
            // advanced by hand, and only once the whole block is written.
            const ssize_t got = ::pread(in, buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(end - position)), position);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || !writeAll(out, buffer.data(), static_cast<std::size_t>(got))) return false;
            position += got;
        }
    }
    return true;
}

}  // namespace

bool writeTagCopy(const std::string& in, const std::string& temporary, std::string& reason) {
    const Descriptor source(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (source.get() < 0 || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = "cannot open the input";
        return false;
    }
    const FileReader file(source.get(), static_cast<std::uint64_t>(status.st_size));
    const auto rewrite = rewriteId3(file, reason);
    if (!rewrite) return false;
    // Opened only after the rewrite succeeded, so an input that gives no rewrite leaves an
    // existing temporary untouched.
    const Descriptor copy(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) {
        reason = "cannot create the copy";
        return false;
    }
    // With an old tag of 1000 bytes and a new one of 600, the copy is 400 bytes shorter than the
    // input.
    if (!writeAll(copy.get(), rewrite->tag.data(), rewrite->tag.size()) ||
        !copyRange(source.get(), static_cast<off_t>(rewrite->replaces), status.st_size, copy.get())) {
        reason = "cannot write the copy";
        return false;
    }
    return true;
}

}  // namespace inplace
