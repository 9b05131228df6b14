#include "batch/common/code_page.h"

#include <cerrno>
#include <cstdlib>

#include "batch/common/command_line.h"
#include "batch/common/message_text.h"

const std::vector<AnsiCodePage>& AnsiCodePages()
{
    static const std::vector<AnsiCodePage> pages = {
#define VM_CODE_PAGE(number, script, locale) {number, script, locale},
#include "batch/common/code_pages.def"
#undef VM_CODE_PAGE
    };
    return pages;
}

bool IsAnsiCodePage(uint32_t codePage)
{
    for (const AnsiCodePage& page : AnsiCodePages())
        if (page.number == codePage)
            return true;
    return false;
}

std::string AnsiCodePageList()
{
    // Runs of three or more consecutive numbers as "A to B".
    std::vector<std::string> items;
    const std::vector<AnsiCodePage>& pages = AnsiCodePages();
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1].number == pages[j].number + 1)
            ++j;
        if (j - i >= 2) {
            items.push_back(std::to_string(pages[i].number) + " to " + std::to_string(pages[j].number));
            i = j + 1;
        } else {
            items.push_back(std::to_string(pages[i].number));
            ++i;
        }
    }
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return text;
}

std::string AnsiCodePageNames()
{
    std::string text;
    for (const AnsiCodePage& page : AnsiCodePages())
        text += (text.empty() ? "" : ", ") + std::to_string(page.number) + " " + page.script +
                (page.number == kDefaultCodePage ? " (the default)" : "");
    return text;
}

std::string AnsiCodePageWords()
{
    std::string text;
    for (const AnsiCodePage& page : AnsiCodePages())
        text += (text.empty() ? "" : " ") + std::to_string(page.number);
    return text;
}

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
