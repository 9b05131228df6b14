// Text for messages, shared by the batch host's two programs (vmbatch.exe and
// the native vmrender): standard C++ only.
#pragma once

#include <string>

/// "\"text\"" with quotes and backslashes escaped, for messages.
std::string Quoted(const std::string& text);

/// `text` with every control character (C0, DEL, and C1 as UTF-8) written as
/// \xNN, so that a name from a file or a path can neither start a line of its
/// own nor reach a terminal as an escape sequence. Other bytes are kept.
std::string EscapeControls(const std::string& text);

/// "frame 12: ", the start of every line about one frame of a run.
std::string FramePrefix(int frame);
