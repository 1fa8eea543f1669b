// SPDX-License-Identifier: MIT
#include "containers/ogg/set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "containers/bytes.h"
#include "containers/times.h"
#include "edit/check.h"
#include "containers/ogg/strip.h"
#include "containers/tag_edit.h"
#include "containers/vorbis_comments.h"

namespace chapters_set {
namespace {

using Bytes = std::vector<std::uint8_t>;
using inplace::FileReader;





}  // namespace

// The source is opened and its headers are rebuilt before `out` is truncated, so an input that
// fails either step leaves an existing file at `out` as it was.
EditResult writeOggCopy(const std::string& in, const std::vector<NewChapter>& chapters, const std::string& out) {
    const Opened source(in, O_RDONLY);
    if (!source.problem.empty()) return result(EditResult::Untouched, source.problem);
    const FileReader file(source.fd.get(), source.size);
    std::string reason;
    const auto rewrite = inplace::rewriteOggHeaders(
        file, [&](const std::uint8_t* list, std::size_t size) { return commentsWith(list, size, chapters); }, copyPadding,
        reason);
    if (!rewrite) return result(EditResult::Untouched, reason);
    // The mode applies only when the file is created: a new copy is open to its owner alone, while
    // an existing one keeps its permissions.
    const inplace::Descriptor copy(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (copy.get() < 0) return result(EditResult::Untouched, "cannot create the copy");
    CopyRest rest;
    // The page callback can only return false, so it leaves its reason here for the end of the
    // function.
    std::string damage;
    // A change in the number of header pages shifts the sequence number of each later page: if two
    // header pages become three, old page 5 must become 6. An Ogg page's checksum covers that
    // number, so the audio pages cannot be copied byte for byte.
    if (rewrite->sequenceShift != 0) {
        // Page by page, in batches written at once.
        rest = [&](std::uint64_t& at) {
            Bytes batch, page;
            for (std::uint64_t offset = rewrite->audioStart; offset < source.size;) {
                if (!inplace::renumberedOggPage(file, offset, *rewrite, page)) {
                    damage = "a damaged Ogg page, or another logical stream, at byte " + std::to_string(offset);
                    return false;
                }
                // Renumbering keeps a page's length, so the size of the new page is also the step
                // to the next one in the source.
                offset += page.size();
                batch.insert(batch.end(), page.begin(), page.end());
                // The second condition writes the last, short batch. A batch may pass 1 MiB by
                // part of a page: 1,048,000 bytes held plus a page of 4,500 go out as 1,052,500.
                if (batch.size() >= (std::size_t(1) << 20) || offset >= source.size) {
                    if (!writeAt(copy.get(), batch, at)) return false;
                    batch.clear();
                }
            }
            return true;
        };
    }
    EditResult copied = copyChecked(source.fd.get(), in, source.size, rewrite->head, rewrite->audioStart, copy.get(), out,
                                   commentCheck(chapters), "copied with new header pages: " + summaryOf(chapters), rest);
    // Only the text is replaced; the status stays as copyChecked set it.
    if (!damage.empty()) copied.detail = damage;
    return copied;
}

// Planning and narrowing the edit only read the file, so each early return here comes before the
// first write.
EditResult setOggInPlace(const std::string& path, const std::vector<NewChapter>& chapters, const EditHooks& hooks) {
    const Opened opened(path, O_RDWR);
    if (!opened.problem.empty()) return result(EditResult::Untouched, opened.problem);
    const FileReader file(opened.fd.get(), opened.size);
    bool noRoom = false;
    const inplace::PlanResult plan = inplace::planOggComments(
        file,
        [&](const std::uint8_t* list, std::size_t size) { return commentsWith(list, size, chapters); },
        noRoom);
    // `noRoom` separates a comment header that cannot take the chapters from other refusals, so
    // the caller can tell when a copy is worth trying.
    if (!plan.plan) return result(noRoom ? EditResult::NoRoom : EditResult::Untouched, plan.reason);
    // Only the bytes that change are written, as one write in one sector, or on a copy.
    inplace::EditPlan edit = *plan.plan;
    if (!inplace::changesInOneWrite(file, edit)) return result(EditResult::Untouched, "cannot read the comment header");
    return editChecked(path, opened.fd.get(), opened.size, std::move(edit), commentCheck(chapters), hooks,
                       "set in place in the comment header: " + summaryOf(chapters));
}

}  // namespace chapters_set
