// The native batch host's console: the process's stderr and stdout.
#pragma once

#include <mutex>
#include <string>

#include "batch/common/console.h"

class PosixConsole : public Console {
public:
    PosixConsole();
    void ErrorLine(const std::string& line) override;
    void Output(const std::string& text) override;
    void Status(const std::string& text) override;
    bool Interactive() const override { return errIsTerminal_; }
    bool OutputIsTerminal() const override { return outIsTerminal_; }

private:
    std::mutex mutex_;
    bool errIsTerminal_;
    bool outIsTerminal_;
    std::string status_;  ///< the status line now shown, "" for none
};
