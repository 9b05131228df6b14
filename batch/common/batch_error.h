// Errors that end a command, and the one way both batch programs end a
// command that threw.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/common/console.h"
#include "batch/common/exit_status.h"

/// Thrown where a command cannot go on. Each line is a whole message, naming
/// the path (or option) and the problem; they are printed as they are, one
/// line each.
class BatchError : public std::runtime_error {
public:
    explicit BatchError(const std::string& message, int status = kExitUsage);
    /// Several problems found at once, in the order found; `lines` must not be
    /// empty. what() is the first.
    explicit BatchError(const std::vector<std::string>& lines, int status = kExitUsage);
    int status() const { return status_; }
    /// Every line of the error: what() alone for one problem.
    const std::vector<std::string>& Lines() const { return *lines_; }

private:
    std::shared_ptr<const std::vector<std::string>> lines_;  ///< shared: copying an error cannot throw
    int status_;
};

/// The lines of the exception being handled: a BatchError's own, "out of
/// memory" for std::bad_alloc, "internal error: WHAT" for any other
/// std::exception, "internal error: an exception of unknown type" for anything
/// else. Call it only inside a catch block. Throws std::bad_alloc when even
/// those lines cannot be made.
std::vector<std::string> CurrentErrorLines();

/// Ends a command that threw: the lines of the exception being handled
/// (CurrentErrorLines) on the console, and the exit status: a BatchError's
/// own; for anything else kExitInterrupted when `interrupted`, else
/// kExitFramesFailed when `framesWritten`, else kExitUsage. Call it only inside
/// a catch block. Throws nothing.
int ReportFailure(Console& console, bool framesWritten, bool interrupted) noexcept;
