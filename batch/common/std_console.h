// The process's own console: the one Console a batch program's main makes.
// Common code takes a Console&; only the programs know this class.
#pragma once

#include <mutex>
#include <string>

#include "batch/common/console.h"

/// The process's own stderr and stdout. UTF-8 text goes to a terminal as
/// characters and to a file or pipe as bytes. The lines and the status line
/// are std_console.cpp's; the writes and the terminal checks are each
/// program's (the frame server's console.cpp, vmrender's posix_console.cpp),
/// and each program's library compiles std_console.cpp beside its own file.
class StdConsole : public Console {
public:
    StdConsole();
    void ErrorLine(const std::string& line) override;
    void Output(const std::string& text) override;
    void Status(const std::string& text) override;
    bool Interactive() const override { return errIsTerminal_; }
    bool OutputIsTerminal() const override { return outIsTerminal_; }

private:
    /// All of `text` to stderr or stdout; a failed write is dropped (there is
    /// nowhere left to say so). Called with mutex_ held.
    void WriteErr(const std::string& text);
    void WriteOut(const std::string& text);

    std::mutex mutex_;
    bool errIsTerminal_;
    bool outIsTerminal_;
    std::string status_;  ///< the status line now shown, "" for none
};
