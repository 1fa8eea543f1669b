// SPDX-License-Identifier: MIT
#include "commands/file_flow.h"

#include "commands/progress.h"

namespace chapters_tool {

// Each step answers through its return value, so a caller can chain them: a set optional is the
// file's final result, and std::nullopt means go on. The order is settledByTheGates, then
// editedWhereItLies, then writtenThrough, whose bool is final. Failures are reported here, so a
// caller that gets false need not report again; tell adds the verbose lines through the same
// reportFailure.
void tell(const FileFlow& flow, const std::string& file, const std::string& what) {
    if (flow.verbose) reportFailure(file, what);
}

std::optional<bool> settledByTheGates(const FileFlow& flow) {
    if (const std::optional<std::string> refusal = inputRefusal(flow.input, flow.inPlace, flow.force)) {
        reportFailure(flow.input, *refusal);
        return false;
    }
    // Comes after the refusal, so a bad input fails even when its output would have been skipped;
    // a skip counts as success.
    if (flow.noClobber && !flow.inPlace && outputKept(flow.output)) {
        tell(flow, flow.output, "exists; skipped (--no-clobber)");
        return true;
    }
    return std::nullopt;
}

std::optional<bool> editedWhereItLies(const FileFlow& flow, const std::function<inplace::EditResult()>& edit,
                                      std::string& way) {
    inplace::EditResult result{inplace::EditResult::Untouched, ""};
    // A signal must not leave an edit unchecked or half undone.
    uninterrupted([&] { result = edit(); });
    if (result.outcome == inplace::EditResult::Edited) {
        tell(flow, flow.input, result.detail);
        return true;
    }
    if (result.outcome == inplace::EditResult::Failed) {
        reportFailure(flow.input, result.detail);
        return false;
    }
    // Reached for the outcomes other than Edited and Failed; `way` is written only here.
    way = "copied (" + result.detail + ")";
    return std::nullopt;
}

bool writtenThrough(const FileFlow& flow, const Producer& produce,
                    const std::function<void(const std::string& why)>& failed) {
    const auto fail = [&](const std::string& why) {
        if (failed) failed(why);
        else reportFailure(flow.output, why);
    };
    WriteRequest request{flow.output, flow.inPlace, flow.force, identityOf(flow.input)};
    std::string refusal;
    const std::optional<OutputTarget> target = checkOutput(request, refusal);
    if (!target) {
        fail(refusal);
        return false;
    }
    if (Failure failure = writeThrough(*target, request, produce)) {
        fail(*failure);
        return false;
    }
    return true;
}

}  // namespace chapters_tool
