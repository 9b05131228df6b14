// The command lines of both batch programs, read and answered the same way:
// a table of commands, each reading its own arguments with CLI11, and every
// mistake worded as one line, "COMMAND: PROBLEM (see 'vellumark COMMAND
// --help')", with status 2.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "batch/common/console.h"

/// One command's options and operands, read with CLI11.
class CommandArgs {
public:
    /// `command` as typed after the program's name: "render", "settings new".
    explicit CommandArgs(const std::string& command);

    /// An option with a value (`names`: "--in", or "-o,--output"); given
    /// again, the last value wins.
    void Option(const std::string& names, std::string& value);
    /// An option with a value that may be given again: every value, in order.
    void Repeated(const std::string& names, std::vector<std::string>& values);
    /// An option without a value.
    void Flag(const std::string& names, bool& given);
    /// An option with a value that may be left out ("--progress" or
    /// "--progress json"); `value` is "" when it is.
    void OptionalValue(const std::string& names, std::string& value);
    /// The command's one operand (an argument that is no option), named
    /// `name` in CLI11's records; a second operand is a mistake.
    void Operand(const std::string& name, std::string& value);
    /// Lets the option named `name` ("--line") take an empty value, one that
    /// means something of its own (an empty line). Any other option given an
    /// empty value ("--scene ''", "--scene=", as an unset variable gives) is a
    /// mistake: Parse says so rather than take it as not given.
    void AllowEmptyValue(const std::string& name);

    /// Reads `args`, the command's own arguments in order. False when they
    /// ask for help (-h or --help anywhere, the rest unread); throws
    /// BatchError for an unknown option, an option without its value, an
    /// empty value (but where AllowEmptyValue lets one be), a value given to
    /// an option that takes none, or an operand too many.
    bool Parse(const std::vector<std::string>& args);
    /// Whether the option named `name` ("--jobs") was given.
    bool Given(const std::string& name) const;

    /// Throws BatchError "COMMAND: problem (see 'vellumark COMMAND --help')".
    [[noreturn]] void Usage(const std::string& problem) const;
    /// `text` as a whole number from `lo` to `hi`; else Usage naming `option`.
    int WholeNumber(const std::string& option, const std::string& text, long lo, long hi) const;

    CommandArgs(const CommandArgs&) = delete;
    CommandArgs& operator=(const CommandArgs&) = delete;

private:
    std::string command_;
    CLI::App app_;
    bool help_ = false;
    std::vector<std::string> flags_;    ///< every name of every flag
    std::vector<std::string> options_;  ///< every long name of every option with a value
    std::vector<std::string> shortOptions_;  ///< every short name of every option with a value
    std::vector<std::string> emptyAllowed_;  ///< "--line": options that may take an empty value
};

/// A command of a program: its name, its line in the program's help (null:
/// not listed, a tool mode), and what runs it, given the arguments after its
/// name; the exit status.
struct CommandEntry {
    const char* name;
    const char* summary;
    int (*run)(const std::vector<std::string>& args, Console& console);
};

/// A command that another program runs, named when asked of this one.
struct CommandElsewhere {
    const char* name;
    const char* program;  ///< "vmbatch.exe"
};

/// A program's commands and the text around them in its help.
struct ProgramCommands {
    const char* program;  ///< "vmrender"
    const char* about;    ///< what the program is, a paragraph of the help
    const char* footer;   ///< the help's last paragraph (exit statuses)
    std::vector<CommandEntry> commands;
    std::vector<CommandElsewhere> elsewhere;
};

/// Runs the command that `args` (the program's name left out) name, and
/// answers its exit status: no arguments print the help on stderr (status 2);
/// -h, --help or help print it on stdout, --version the version. An unknown
/// command is a BatchError naming it and the closest command (or the program
/// that runs it). Throws what the command throws.
int RunProgramCommand(const ProgramCommands& program, const std::vector<std::string>& args, Console& console);

/// "PROGRAM (Vellumark) VERSION", the version of filter/maker_texts.h.
std::string VersionLine(const std::string& program);

/// The one of `names` closest to `typed` by edit distance, when it is close:
/// at most two edits away, or beginning with `typed`; "" when none is.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& names);

/// The `count` of `names` nearest to `typed` by edit distance, nearest first
/// (of equally near ones, the first given); all of them when there are fewer.
std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& names,
                                      size_t count);
