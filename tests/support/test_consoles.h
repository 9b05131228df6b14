// Consoles for in-process tests of the batch programs' commands, for both
// toolchains: one that keeps what a command prints, one whose output fails.
#pragma once

#include <mutex>
#include <string>

#include "batch/common/console.h"

/// Keeps every line and every output, in order, from any thread.
class CapturingConsole : public Console {
public:
    void ErrorLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += line + "\n";
    }
    void Output(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }
    void Status(const std::string&) override {}
    bool Interactive() const override { return false; }
    bool OutputIsTerminal() const override { return false; }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

/// Its output channel throws `thrown`; its error lines are kept in `errors`.
template <class Thrown>
class FailingConsole : public Console {
public:
    explicit FailingConsole(Thrown thrown) : thrown_(thrown) {}
    void ErrorLine(const std::string& line) override { errors += line + "\n"; }
    void Output(const std::string&) override { throw thrown_; }
    void Status(const std::string&) override {}
    bool Interactive() const override { return false; }
    bool OutputIsTerminal() const override { return false; }
    std::string errors;

private:
    Thrown thrown_;
};
