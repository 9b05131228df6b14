// Every command of both batch programs and every option of each, written once:
// its names, value, help line, long description, default and range. The
// command line (CommandArgs), each command's --help, the man pages, the bash
// completion and the docs' option tables are all made from this table (the
// last three by tools/docgen at build time). Standard C++ only, so that both
// toolchains and the generator compile it.
//
// Texts are plain ASCII. `help` is the --help line, wrapped when printed; `doc`
// is the long description in Markdown's inline forms (`code`, *emphasis*),
// which the docs take as it is and the man pages convert.
#pragma once

#include <string>
#include <vector>

enum class OptionKind {
    Flag,           ///< no value: "--tokens"
    Value,          ///< one value; given again, the last one wins: "--in IN"
    Repeated,       ///< a value each time it is given, all kept in order: "--settings FILE"
    OptionalValue,  ///< a value that may be left out: "--progress [json]"
    Operand,        ///< an argument that is no option: "FILE"
};

/// What the bash completion offers for an option's value.
enum class ValueCompletion {
    None,       ///< free text
    File,       ///< a file name
    Directory,  ///< a directory name
    Choices,    ///< the words of OptionRow::choices
};

struct OptionRow {
    const char* names;  ///< "--in", "-o,--output"; an operand's name: "FILE"
    OptionKind kind;
    const char* value;           ///< the value's name in help: "IN", "LIST"; "" for a flag
    const char* help;            ///< the --help text (one sentence or two, no default or range)
    const char* doc;             ///< the long description of the docs and man pages
    const char* byDefault = "";  ///< what holds when it is not given; "" when nothing needs saying
    long lo = 1, hi = 0;         ///< a whole number's range, lo to hi inclusive; lo > hi: no range
    bool required = false;       ///< the command cannot run without it
    bool emptyAllowed = false;   ///< an empty value means something ("--line ''", an empty line)
    ValueCompletion completion = ValueCompletion::None;
    const char* choices = "";  ///< for ValueCompletion::Choices: the words, space-separated

    /// The long name without its dashes ("in"), or an operand's name.
    std::string LongName() const;
    /// "--in IN", "-o, --output FILE", "--progress [json]", "FILE".
    std::string Label() const;
    /// The same with the first name alone: "-o FILE".
    std::string ShortLabel() const;
    bool HasRange() const { return lo <= hi; }
};

struct CommandRow {
    const char* name;     ///< as typed after the program's name: "render", "settings new"
    const char* program;  ///< the program that runs it: "vmrender", "vmbatch.exe"
    const char* summary;  ///< its line in the program's help and in the man page's NAME; null: hidden
    const char* about;    ///< what it does, a paragraph or more of its help
    const char* notes;    ///< the help's text after the options ("" for none)
    const char* exit;     ///< its exit statuses, one paragraph
    std::vector<OptionRow> options;
    const char* with = "";  ///< a command whose options it takes too, after its own ("render")
    const char* page = "";  ///< its page under docs/ ("render.md")
};

/// A command of a group ("settings", "farm") or of a program, in the order they are listed.
const std::vector<CommandRow>& CommandTable();

/// The command named `name` ("settings new"), or null.
const CommandRow* FindCommand(const std::string& name);

/// Every option `command` takes: its own, then those of the command it takes
/// options from.
std::vector<const OptionRow*> OptionsOf(const CommandRow& command);

/// The option of `command` with the name `name` ("--in", "-o"), or null.
const OptionRow* FindOption(const CommandRow& command, const std::string& name);

/// The usage line(s) of `command`: "usage: vellumark render --in IN ..." wrapped
/// at 80 columns; for a group ("settings"), one a command of it.
std::string CommandUsage(const std::string& name);

/// The whole --help text of the command or group `name` ("render", "settings",
/// "farm render"): usage, what it does, its options, its notes and exit statuses.
std::string CommandHelp(const std::string& name);

/// An environment variable the programs read, for the docs and man pages.
struct EnvironmentRow {
    const char* name;
    const char* doc;
    const char* commands;  ///< the commands it concerns, space-separated: "render farm demo"
};
const std::vector<EnvironmentRow>& EnvironmentTable();

/// The exit statuses every command ends with.
struct ExitStatusRow {
    int status;
    const char* doc;
};
const std::vector<ExitStatusRow>& ExitStatusTable();

/// `text` wrapped at `width` columns, every line after the first indented by
/// `indent` spaces (the first by `first`); paragraphs (blank lines) are kept.
std::string Wrapped(const std::string& text, size_t width, size_t indent, size_t first);
