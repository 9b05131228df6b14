#include "batch/common/batch_error.h"

#include <exception>
#include <new>

BatchError::BatchError(const std::string& message, int status)
    : std::runtime_error(message), lines_(std::make_shared<std::vector<std::string>>(1, message)), status_(status)
{
}

BatchError::BatchError(const std::vector<std::string>& lines, int status)
    : std::runtime_error(lines.at(0)), lines_(std::make_shared<std::vector<std::string>>(lines)), status_(status)
{
}

std::vector<std::string> CurrentErrorLines()
{
    try {
        throw;
    } catch (const BatchError& e) {
        return e.Lines();
    } catch (const std::bad_alloc&) {
        return {"out of memory"};
    } catch (const std::exception& e) {
        return {std::string("internal error: ") + e.what()};
    } catch (...) {
        return {"internal error: an exception of unknown type"};
    }
}

int ReportFailure(Console& console, bool framesWritten, bool interrupted) noexcept
{
    int status = interrupted ? kExitInterrupted : framesWritten ? kExitFramesFailed : kExitUsage;
    try {
        throw;
    } catch (const BatchError& e) {
        status = e.status();
    } catch (...) {
    }
    try {
        for (const std::string& line : CurrentErrorLines())
            console.Error(line);
    } catch (...) {
        // Out of memory even for the message, or a console that cannot write:
        // the status still says what happened.
    }
    return status;
}
