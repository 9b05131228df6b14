// The command lines of both batch programs, read and answered the same way:
// a table of commands, each reading its own arguments with CLI11 as the option
// table gives them, and every mistake worded as one line, "COMMAND: PROBLEM
// (see 'vellumark COMMAND --help')", with status 2.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "batch/common/console.h"
#include "batch/common/option_table.h"

/// One command's options and operands, read with CLI11: every option that the
/// option table (option_table.h) gives the command, of the kind it gives, and
/// no other. The values are asked for by any of an option's names ("-o" or
/// "--output"); a name the table does not give the command is a fault of the
/// program, thrown as std::logic_error.
class CommandArgs {
public:
    /// `command` as typed after the program's name and as the table names it:
    /// "render", "settings new". A command the table does not have is a
    /// std::logic_error.
    explicit CommandArgs(const std::string& command);

    /// Reads `args`, the command's own arguments in order. False when they
    /// ask for help (-h or --help anywhere, the rest unread); throws
    /// BatchError for an unknown option (naming the closest one when one is close), an option without its value, an
    /// empty value (but for an option whose empty value means something), a
    /// value given to an option that takes none, or an operand too many.
    bool Parse(const std::vector<std::string>& args);
    /// Whether the option named `name` ("--jobs") was given.
    bool Given(const std::string& name) const;
    /// The value of an option with one value, or of the command's operand; ""
    /// when not given (or, for an optional value, given without one).
    const std::string& Value(const std::string& name) const;
    /// Every value of an option, in order: those of a repeated option, the one
    /// of another option when given; none when not given.
    std::vector<std::string> Values(const std::string& name) const;
    /// Whether a flag was given.
    bool Flag(const std::string& name) const;
    /// The value of a whole-number option, checked against the table's range
    /// for it; else Usage naming the option.
    int Number(const std::string& name) const;
    /// The command's --help text, from the table.
    std::string Help() const;

    /// Throws BatchError "COMMAND: problem (see 'vellumark COMMAND --help')".
    [[noreturn]] void Usage(const std::string& problem) const;
    /// `text` as a whole number from `lo` to `hi`; else Usage naming `option`.
    int WholeNumber(const std::string& option, const std::string& text, long lo, long hi) const;

    CommandArgs(const CommandArgs&) = delete;
    CommandArgs& operator=(const CommandArgs&) = delete;

private:
    /// The table's entry of the option named `name`; logic_error when none.
    const OptionRow& RowOf(const std::string& name) const;

    std::string command_;
    const CommandRow* row_ = nullptr;
    CLI::App app_;
    bool help_ = false;
    // The values, by long name; std::map keeps them where CLI11 writes them.
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::string>> repeated_;
    std::map<std::string, bool> flags_given_;
    std::vector<std::string> flags_;         ///< every name of every flag
    std::vector<std::string> options_;       ///< every long name of every option with a value
    std::vector<std::string> shortOptions_;  ///< every short name of every option with a value
    std::vector<std::string> emptyAllowed_;  ///< "--line": options that may take an empty value
};

/// A command of a program: its name, and what runs it, given the arguments
/// after its name; the exit status. Its line in the program's help is the
/// option table's summary of it (none: not listed, a tool mode).
struct CommandEntry {
    const char* name;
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
std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& names, size_t count);
