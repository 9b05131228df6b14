// Errors that end a command.
#pragma once

#include <stdexcept>
#include <string>

#include "batch/common/exit_status.h"

/// Thrown where a command cannot go on. what() is the whole one-line message,
/// naming the path (or option) and the problem; it is printed as it is.
class BatchError : public std::runtime_error {
public:
    explicit BatchError(const std::string& message, int status = kExitUsage)
        : std::runtime_error(message), status_(status)
    {
    }
    int status() const { return status_; }

private:
    int status_;
};
