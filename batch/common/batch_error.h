// Errors that end a command, and the exit statuses of every command.
#pragma once

#include <stdexcept>
#include <string>

constexpr int kExitOk = 0;            ///< the command did all it was asked; every frame written
constexpr int kExitFramesFailed = 1;  ///< the run went through but at least one frame failed
constexpr int kExitCancelled = 1;     ///< setup: the user cancelled the dialog; nothing was written
constexpr int kExitUsage = 2;         ///< bad usage or unusable input: nothing was written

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
