#include "batch/common/code_page.h"

#include <cerrno>
#include <cstdlib>

#include "batch/common/command_line.h"
#include "batch/common/message_text.h"

namespace {

const uint32_t kDoubleByte[] = {932, 936, 949, 950};

}  // namespace

bool IsAnsiCodePage(uint32_t codePage)
{
    if (codePage == 874 || (codePage >= 1250 && codePage <= 1258))
        return true;
    for (uint32_t c : kDoubleByte)
        if (codePage == c)
            return true;
    return false;
}

std::string AnsiCodePageList() { return "874, 932, 936, 949, 950 or 1250 to 1258"; }

uint32_t CodePageOption(const CommandArgs& options, const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || v > 0xFFFFFFFFul ||
        !IsAnsiCodePage(uint32_t(v)))
        options.Usage("--codepage " + Quoted(text) + ": expected a Windows ANSI code page: " + AnsiCodePageList());
    return uint32_t(v);
}
