// vmdocgen: what the option table (batch/common/option_table.h) and the entry
// script's own comment make besides the programs' --help.
//
//   vmdocgen man DIR SCRIPT          the man pages, vellumark(1) and one a command, into DIR
//   vmdocgen completion FILE SCRIPT  the bash completion of ./vellumark
//   vmdocgen docs ROOT SCRIPT        the generated text of ROOT's README.md and docs/*.md, rewritten
//   vmdocgen docs ROOT SCRIPT --check  the same compared: status 1 naming each block that differs
//
// A generated block of a Markdown page lies between the lines "<!-- generated:
// WHAT -->" and "<!-- end of generated text -->"; WHAT is "options COMMAND",
// "exit-statuses", "environment", "commands" or "code-pages". Status 0 done, 1
// a block differs (--check), 2 bad usage or a file that cannot be read or
// written, each one line on stderr.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch/common/code_page.h"
#include "batch/common/option_table.h"
#include "filter/maker_texts.h"

namespace {

/// A command of the entry script, as its comment lists it.
struct ScriptCommand {
    std::string name;     ///< "render"
    std::string args;     ///< "[DIR]", "..."
    std::string summary;  ///< "stamp frames through the plug-in (render --help)"
};

/// The docs page of each command of the entry script that has one.
const std::map<std::string, std::string> kPages = {
    {"install", "docs/building.md"},  {"build", "docs/building.md"},
    {"test", "docs/building.md"},     {"demo", "docs/demo.md"},
    {"render", "docs/render.md"},     {"farm", "docs/farm.md"},
    {"settings", "docs/settings.md"}, {"setup", "docs/dialogs.md"},
    {"about", "docs/dialogs.md"},     {"screenshots", "docs/dialogs.md#pictures-of-the-dialogs"},
    {"shell", "docs/building.md"},    {"bench", "docs/bench.md"},
    {"fuzz", "docs/fuzzing.md"},      {"reliability", "docs/reliability.md"},
};

[[noreturn]] void Fail(const std::string& problem)
{
    std::cerr << "vellumark: vmdocgen: " << problem << "\n";
    std::exit(2);
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << text) || !out.flush())
            Fail(temporary + ": cannot be written");
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        Fail(path + ": cannot be written");
}

/// The entry script's commands, from its comment (the lines "#   ./vellumark
/// CMD ARGS SUMMARY", ARGS the words in brackets, in capitals or "...").
std::vector<ScriptCommand> ScriptCommands(const std::string& script)
{
    std::vector<ScriptCommand> commands;
    std::istringstream lines(ReadText(script));
    const std::regex argument(R"(^(\[[^\]]*\]|\.\.\.|[A-Z][A-Z.]*)$)");
    const std::string lead = "#   ./vellumark ";
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("#", 0) != 0 && !commands.empty())
            break;
        if (line.rfind(lead, 0) != 0)
            continue;
        std::istringstream words(line.substr(lead.size()));
        ScriptCommand c;
        words >> c.name;
        std::string word;
        while (words >> word) {
            if (!std::regex_match(word, argument)) {
                std::getline(words, c.summary);
                c.summary = word + c.summary;
                break;
            }
            c.args += (c.args.empty() ? "" : " ") + word;
        }
        if (c.summary.empty())
            Fail(script + ": the comment's line of " + c.name + " says nothing of it");
        commands.push_back(c);
    }
    if (commands.empty())
        Fail(script + ": its comment lists no command (\"#   ./vellumark COMMAND  what it does\")");
    return commands;
}

/// The listed commands and groups a man page each: "render", "farm", "settings", ...
std::vector<const CommandRow*> PagedCommands()
{
    std::vector<const CommandRow*> paged;
    for (const CommandRow& c : CommandTable())
        if (c.summary && std::string(c.name).find(' ') == std::string::npos)
            paged.push_back(&c);
    return paged;
}

/// The listed commands of a group ("farm render", ...), in order.
std::vector<const CommandRow*> Members(const std::string& group)
{
    std::vector<const CommandRow*> members;
    for (const CommandRow& c : CommandTable())
        if (c.summary && std::string(c.name).rfind(group + " ", 0) == 0)
            members.push_back(&c);
    return members;
}

// --- Markdown ---------------------------------------------------------------

/// `text` fit for a cell of a Markdown table.
std::string Cell(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

/// A link in the docs, made relative to a page under docs/ (`fromDocs`) or the top.
std::string Link(const std::string& target, bool fromDocs)
{
    if (fromDocs && target.rfind("docs/", 0) == 0)
        return target.substr(5);
    return target;
}

std::string OptionsTable(const std::string& name)
{
    const CommandRow* c = FindCommand(name);
    if (!c)
        Fail("no command \"" + name + "\" in the option table");
    std::string text = "| option | default | meaning |\n| --- | --- | --- |\n";
    for (const OptionRow& o : c->options) {
        std::string meaning = o.doc;
        if (o.HasRange())
            meaning += " From " + std::to_string(o.lo) + " to " + std::to_string(o.hi) + ".";
        if (o.required)
            meaning += " Required.";
        text += "| `" + Cell(o.Label()) + "` | " + Cell(o.byDefault) + " | " + Cell(meaning) + " |\n";
    }
    if (*c->with)
        text += "| every option of `" + std::string(c->with) + "` | | as for `" + c->with +
                "`; each chunk renders its own part of `--frames` with `--jobs`, `--run-frames`, `--record` and "
                "`--progress` of its own |\n";
    return text;
}

std::string ExitStatusesTable()
{
    std::string text = "| status | meaning |\n| --- | --- |\n";
    for (const ExitStatusRow& s : ExitStatusTable())
        text += "| " + std::to_string(s.status) + " | " + Cell(s.doc) + " |\n";
    return text;
}

std::string EnvironmentTableText()
{
    std::string text = "| variable | commands | meaning |\n| --- | --- | --- |\n";
    for (const EnvironmentRow& e : EnvironmentTable())
        text += "| `" + std::string(e.name) + "` | " + e.commands + " | " + Cell(e.doc) + " |\n";
    return text;
}

std::string CommandsList(const std::vector<ScriptCommand>& commands, bool fromDocs)
{
    std::string text = "```sh\n";
    size_t width = 0;
    for (const ScriptCommand& c : commands)
        width = std::max(width, c.name.size() + (c.args.empty() ? 0 : c.args.size() + 1));
    for (const ScriptCommand& c : commands) {
        std::string head = c.name + (c.args.empty() ? "" : " " + c.args);
        head.resize(width + 2, ' ');
        text += "./vellumark " + head + "# " + c.summary + "\n";
    }
    text += "```\n\n";
    std::string links;
    for (const ScriptCommand& c : commands) {
        const auto page = kPages.find(c.name);
        if (page != kPages.end())
            links += std::string(links.empty() ? "" : ", ") + "[" + c.name + "](" + Link(page->second, fromDocs) + ")";
    }
    return text + "Each in full: " + links + ".\n";
}

std::string CodePagesText()
{
    std::string text = "| code page | script | locale `wine-run` starts it in |\n| ---: | --- | --- |\n";
    for (const AnsiCodePage& p : AnsiCodePages())
        text += "| " + std::to_string(p.number) + " | " + p.script +
                (p.number == kDefaultCodePage ? " (the default)" : "") + " | `" + p.locale + ".UTF-8` |\n";
    return text;
}

std::string Generated(const std::string& what, const std::vector<ScriptCommand>& commands, bool fromDocs)
{
    if (what.rfind("options ", 0) == 0)
        return OptionsTable(what.substr(8));
    if (what == "exit-statuses")
        return ExitStatusesTable();
    if (what == "environment")
        return EnvironmentTableText();
    if (what == "commands")
        return CommandsList(commands, fromDocs);
    if (what == "code-pages")
        return CodePagesText();
    return std::string();
}

/// `page`'s text with every generated block made again; `differs` gets the
/// blocks whose text was not what the table makes.
std::string Regenerated(const std::string& path, const std::string& page, const std::vector<ScriptCommand>& commands,
                        bool fromDocs, std::vector<std::string>& differs)
{
    const std::string open = "<!-- generated: ", close = "<!-- end of generated text -->";
    std::string out;
    size_t at = 0;
    for (;;) {
        // A marker is a line of its own; the same words inside a line are text.
        size_t start = page.find(open, at);
        while (start != std::string::npos && start > 0 && page[start - 1] != '\n')
            start = page.find(open, start + 1);
        if (start == std::string::npos)
            break;
        const size_t headEnd = page.find(" -->\n", start);
        if (headEnd == std::string::npos)
            Fail(path + ": a \"" + open + "\" line without its \" -->\"");
        const std::string what = page.substr(start + open.size(), headEnd - start - open.size());
        const size_t bodyStart = headEnd + 5;
        const size_t end = page.find(close, bodyStart);
        if (end == std::string::npos)
            Fail(path + ": generated text \"" + what + "\" without its \"" + close + "\"");
        const std::string made = Generated(what, commands, fromDocs);
        if (made.empty())
            Fail(path + ": generated text of an unknown kind: \"" + what + "\"");
        if (page.compare(bodyStart, end - bodyStart, made) != 0)
            differs.push_back(what);
        out += page.substr(at, bodyStart - at) + made;
        at = end;
    }
    return out + page.substr(at);
}

int Docs(const std::string& root, const std::vector<ScriptCommand>& commands, bool check)
{
    std::vector<std::pair<std::string, bool>> pages = {{"README.md", false}};
    if (DIR* d = opendir((root + "/docs").c_str())) {
        std::set<std::string> names;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0)
                names.insert(name);
        }
        closedir(d);
        for (const std::string& name : names)
            pages.emplace_back("docs/" + name, true);
    }
    int status = 0;
    for (const auto& page : pages) {
        const std::string path = root + "/" + page.first;
        const std::string text = ReadText(path);
        std::vector<std::string> differs;
        const std::string made = Regenerated(page.first, text, commands, page.second, differs);
        if (differs.empty())
            continue;
        if (!check) {
            WriteText(path, made);
            continue;
        }
        for (const std::string& what : differs)
            std::cerr << "vellumark: " << page.first << ": the generated text \"" << what
                      << "\" is not what the option table makes (build/bin/vmdocgen docs . vellumark writes it)\n";
        status = 1;
    }
    return status;
}

// --- man pages --------------------------------------------------------------

/// Plain text for roff: escapes, and no line beginning with a control character.
std::string Roff(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

/// Markdown's inline forms in roff: `code` bold, *emphasis* italic, [text](link) as its text.
std::string RoffInline(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '`') {
            const size_t end = text.find('`', i + 1);
            if (end != std::string::npos) {
                out += "\\fB" + Roff(text.substr(i + 1, end - i - 1)) + "\\fR";
                i = end;
                continue;
            }
        }
        if (text[i] == '[') {
            const size_t mid = text.find("](", i);
            const size_t end = mid == std::string::npos ? mid : text.find(')', mid);
            if (end != std::string::npos) {
                out += RoffInline(text.substr(i + 1, mid - i - 1));
                i = end;
                continue;
            }
        }
        out += Roff(std::string(1, text[i]));
    }
    if (out.rfind("\\&", 0) != 0 && !out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

/// Paragraphs (split at blank lines) as roff paragraphs.
std::string RoffParagraphs(const std::string& text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\n\n", at);
        if (end == std::string::npos)
            end = text.size();
        out += ".PP\n" + RoffInline(text.substr(at, end - at)) + "\n";
        at = end + 2;
    }
    return out;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return text;
}

std::string PageName(const std::string& command) { return command.empty() ? "vellumark" : "vellumark-" + command; }

std::string ManHead(const std::string& command, const std::string& summary)
{
    const std::string name = PageName(command);
    return ".\\\" Made by tools/docgen from the option table (batch/common/option_table.cpp); do not edit.\n"
           ".TH " +
           Upper(name) +
           " 1 \"\" \"" VM_FILTER_NAME " " VM_VERSION "\" \"" VM_FILTER_NAME " Manual\"\n"
           ".SH NAME\n" +
           Roff(name) + " \\- " + RoffInline(summary) + "\n";
}

/// "\fBvellumark render\fR \fB\-\-in\fR \fIIN\fR [\fB\-\-frames\fR \fILIST\fR] ...", one item unbroken.
std::string Synopsis(const CommandRow& c)
{
    std::string line = ".PP\n\\fBvellumark " + Roff(c.name) + "\\fR";
    for (const OptionRow& o : c.options) {
        std::string item;
        if (o.kind == OptionKind::Operand) {
            item = "\\fI" + Roff(o.names) + "\\fR";
        } else {
            const std::string label = o.ShortLabel();
            const size_t space = label.find(' ');
            item = "\\fB" + Roff(label.substr(0, space)) + "\\fR";
            if (space != std::string::npos)
                item += " \\fI" + Roff(label.substr(space + 1)) + "\\fR";
        }
        for (size_t at = item.find(' '); at != std::string::npos; at = item.find(' ', at + 2))
            item.replace(at, 1, "\\ ");
        if (!o.required)
            item = "[" + item + "]";
        if (o.kind == OptionKind::Repeated)
            item += "...";
        line += " " + item;
    }
    if (*c.with)
        line += " \\fI" + Upper(c.with) + "\\-OPTIONS\\fR...";
    return line + "\n";
}

std::string OptionEntries(const CommandRow& c)
{
    std::string text;
    for (const OptionRow& o : c.options) {
        std::string names = o.names;
        for (size_t at = names.find(','); at != std::string::npos; at = names.find(',', at + 2))
            names.replace(at, 1, ", ");
        std::string tag = o.kind == OptionKind::Operand ? "\\fI" + Roff(names) + "\\fR" : "\\fB" + Roff(names) + "\\fR";
        if (o.kind == OptionKind::OptionalValue)
            tag += " [\\fI" + Roff(o.value) + "\\fR]";
        else if (o.kind != OptionKind::Operand && *o.value)
            tag += " \\fI" + Roff(o.value) + "\\fR";
        std::string doc = RoffInline(o.doc);
        if (o.HasRange())
            doc += " From " + std::to_string(o.lo) + " to " + std::to_string(o.hi) + ".";
        if (*o.byDefault)
            doc += " Default: " + RoffInline(o.byDefault) + ".";
        text += ".TP\n" + tag + "\n" + doc + "\n";
    }
    if (*c.with)
        text += ".TP\n\\fI" + Upper(c.with) + "\\-OPTIONS\\fR\nevery option of \\fB" + Roff(PageName(c.with)) +
                "\\fR(1); each chunk renders its own part of \\fB\\-\\-frames\\fR with threads, "
                "progress and a record of its own.\n";
    return text;
}

std::string EnvironmentOf(const std::string& command)
{
    std::string text;
    for (const EnvironmentRow& e : EnvironmentTable()) {
        const std::string commands = std::string(" ") + e.commands + " ";
        if (!command.empty() && commands.find(" " + command + " ") == std::string::npos)
            continue;
        text += ".TP\n\\fB" + Roff(e.name) + "\\fR\n" + RoffInline(e.doc) + "\n";
    }
    return text.empty() ? text : ".SH ENVIRONMENT\n" + text;
}

std::string SeeAlso(const std::string& except, const std::string& page)
{
    std::string text = ".SH SEE ALSO\n";
    std::string refs = except.empty() ? "" : "\\fBvellumark\\fR(1)";
    for (const CommandRow* c : PagedCommands()) {
        if (c->name == except)
            continue;
        refs += std::string(refs.empty() ? "" : ", ") + "\\fB" + Roff(PageName(c->name)) + "\\fR(1)";
    }
    text += refs + "\n";
    if (!page.empty())
        text += ".PP\nThe whole manual: " + Roff(page) + " in the source tree.\n";
    return text;
}

std::string CommandPage(const CommandRow& c)
{
    const std::vector<const CommandRow*> members = Members(c.name);
    std::string text = ManHead(c.name, c.summary) + ".SH SYNOPSIS\n";
    if (members.empty()) {
        text += Synopsis(c);
    } else {
        for (const CommandRow* m : members)
            text += Synopsis(*m);
    }
    text += ".SH DESCRIPTION\n" + RoffParagraphs(c.about);
    if (*c.notes)
        text += RoffParagraphs(c.notes);
    if (members.empty()) {
        if (!c.options.empty() || *c.with)
            text += ".SH OPTIONS\n" + OptionEntries(c);
    } else {
        for (const CommandRow* m : members) {
            text += ".SH " + Upper(Roff(m->name)) + "\n" + RoffParagraphs(m->about);
            if (*m->notes)
                text += RoffParagraphs(m->notes);
            if (!m->options.empty() || *m->with)
                text += ".PP\n" + OptionEntries(*m);
        }
    }
    text += ".SH EXIT STATUS\n" + RoffParagraphs(c.exit) + EnvironmentOf(c.name) +
            SeeAlso(c.name, "docs/" + std::string(c.page));
    return text;
}

std::string MainPage(const std::vector<ScriptCommand>& commands)
{
    std::string text = ManHead("", "stamp text onto rendered frames through a 3D Studio MAX image filter") +
                       ".SH SYNOPSIS\n.PP\n\\fB./vellumark\\fR \\fICOMMAND\\fR [\\fIARGS\\fR...]\n"
                       ".SH DESCRIPTION\n.PP\n" VM_FILTER_NAME
                       " is a text-stamping image filter plug-in for 3D Studio MAX render pipelines, one 32-bit "
                       "Windows DLL (\\fBVELMARK.FLT\\fR), with a stand-in host and a native Linux batch tool that "
                       "runs the real plug-in over frame sequences under Wine. \\fB./vellumark\\fR, at the top of "
                       "the source tree, builds it and runs its commands.\n"
                       ".SH COMMANDS\n";
    for (const ScriptCommand& c : commands) {
        std::string tag = "\\fB" + Roff(c.name) + "\\fR";
        if (!c.args.empty())
            tag += " \\fI" + Roff(c.args) + "\\fR";
        std::string more;
        if (FindCommand(c.name) && FindCommand(c.name)->summary)
            more = " See \\fB" + Roff(PageName(c.name)) + "\\fR(1).";
        text += ".TP\n" + tag + "\n" + RoffInline(c.summary) + "." + more + "\n";
    }
    text += ".SH EXIT STATUS\n.PP\nEvery command ends with one of these, and every error is one line on stderr "
            "starting with \\fBvellumark:\\fR.\n";
    for (const ExitStatusRow& s : ExitStatusTable())
        text += ".TP\n\\fB" + std::to_string(s.status) + "\\fR\n" + RoffInline(s.doc) + "\n";
    text += EnvironmentOf("");
    text += SeeAlso("", "README.md and docs/");
    return text;
}

int Man(const std::string& dir, const std::vector<ScriptCommand>& commands)
{
    WriteText(dir + "/vellumark.1", MainPage(commands));
    for (const CommandRow* c : PagedCommands())
        WriteText(dir + "/" + PageName(c->name) + ".1", CommandPage(*c));
    return 0;
}

// --- bash completion ----------------------------------------------------------

std::string Quote(const std::string& text) { return "'" + text + "'"; }

int Completion(const std::string& file, const std::vector<ScriptCommand>& commands)
{
    std::string words;
    for (const ScriptCommand& c : commands)
        words += (words.empty() ? "" : " ") + c.name;
    words += " --help";
    std::string text = "# bash completion for ./vellumark, made by tools/docgen from the option table\n"
                       "# (batch/common/option_table.cpp) and the entry script's comment; do not edit.\n"
                       "_vellumark() {\n"
                       "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
                       "    local command=${COMP_WORDS[1]:-} key options=\n"
                       "    COMPREPLY=()\n"
                       "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
                       "        COMPREPLY=($(compgen -W " +
                       Quote(words) +
                       " -- \"$cur\"))\n"
                       "        return\n"
                       "    fi\n"
                       "    key=$command\n"
                       "    case $command in\n";
    for (const CommandRow* group : PagedCommands()) {
        const std::vector<const CommandRow*> members = Members(group->name);
        if (members.empty())
            continue;
        std::string subs;
        for (const CommandRow* m : members)
            subs += (subs.empty() ? "" : " ") + std::string(m->name).substr(std::string(group->name).size() + 1);
        text += "        " + std::string(group->name) +
                ")\n"
                "            if [ \"$COMP_CWORD\" -eq 2 ]; then\n"
                "                COMPREPLY=($(compgen -W " +
                Quote(subs) +
                " -- \"$cur\"))\n"
                "                return\n"
                "            fi\n"
                "            key=\"$command ${COMP_WORDS[2]}\" ;;\n";
    }
    text += "    esac\n    case $key in\n";
    std::string values;
    for (const CommandRow& c : CommandTable()) {
        if (!c.summary || (c.options.empty() && !*c.with))
            continue;
        std::string names;
        for (const OptionRow* o : OptionsOf(c)) {
            if (o->kind == OptionKind::Operand)
                continue;
            std::string all = o->names;
            for (char& ch : all)
                ch = ch == ',' ? ' ' : ch;
            names += (names.empty() ? "" : " ") + all;
            std::string reply;
            switch (o->completion) {
            case ValueCompletion::File: reply = "compgen -f -- \"$cur\""; break;
            case ValueCompletion::Directory: reply = "compgen -d -- \"$cur\""; break;
            case ValueCompletion::Choices: reply = "compgen -W " + Quote(o->choices) + " -- \"$cur\""; break;
            case ValueCompletion::None: break;
            }
            if (o->kind == OptionKind::Flag || (o->kind == OptionKind::OptionalValue && reply.empty()))
                continue;
            std::string pattern;
            std::istringstream each(all);
            for (std::string n; each >> n;)
                pattern += (pattern.empty() ? "" : "|") + Quote(std::string(c.name) + ":" + n);
            values += "        " + pattern + ")\n            COMPREPLY=(" +
                      (reply.empty() ? std::string() : "$(" + reply + ")") + ")\n            return ;;\n";
        }
        text += "        " + Quote(c.name) + ") options=" + Quote(names + " --help") + " ;;\n";
    }
    text += "    esac\n"
            "    case \"$key:$prev\" in\n" +
            values +
            "    esac\n"
            "    if [[ $cur == -* ]]; then\n"
            "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
            "    else\n"
            "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
            "    fi\n"
            "}\n"
            "complete -o filenames -F _vellumark vellumark ./vellumark\n";
    WriteText(file, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string usage = "usage: vmdocgen man DIR SCRIPT | completion FILE SCRIPT | docs ROOT SCRIPT [--check]";
    if (args.size() < 3)
        Fail(usage);
    const std::vector<ScriptCommand> commands = ScriptCommands(args[2]);
    if (args[0] == "man" && args.size() == 3)
        return Man(args[1], commands);
    if (args[0] == "completion" && args.size() == 3)
        return Completion(args[1], commands);
    if (args[0] == "docs" && (args.size() == 3 || (args.size() == 4 && args[3] == "--check")))
        return Docs(args[1], commands, args.size() == 4);
    Fail(usage);
}
