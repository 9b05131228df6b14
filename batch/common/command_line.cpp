#include "batch/common/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "filter/maker_texts.h"

namespace {

/// "a", "a or b", "a, b or c".
std::string OneOf(const std::vector<std::string>& names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

/// The command's line in the program's help; null for a tool mode.
const char* Summary(const CommandEntry& c)
{
    const CommandRow* row = FindCommand(c.name);
    return row ? row->summary : nullptr;
}

std::string ProgramHelp(const ProgramCommands& program)
{
    std::string help =
        std::string("usage: ") + program.program + " COMMAND ...\n\n" + program.about + "\n\ncommands:\n";
    for (const CommandEntry& c : program.commands) {
        if (const char* summary = Summary(c)) {
            std::string name = c.name;
            name.resize(std::max<size_t>(name.size() + 1, 11), ' ');
            help += "  " + name + summary + "\n";
        }
    }
    help += std::string("\n'vellumark COMMAND --help' tells more; ") + program.program +
            " --version prints the version.\n" + program.footer;
    return help;
}

}  // namespace

CommandArgs::CommandArgs(const std::string& command) : command_(command), app_(command)
{
    row_ = FindCommand(command);
    if (!row_)
        throw std::logic_error("the option table has no command \"" + command + "\"");
    app_.set_help_flag();
    app_.allow_extras();
    // Paths are typed as on Linux, under Wine too: "/tmp/x" is no option.
    app_.allow_windows_style_options(false);
    app_.add_flag("-h,--help", help_);
    for (const OptionRow* o : OptionsOf(*row_)) {
        const std::string key = o->LongName();
        CLI::Option* added = nullptr;
        switch (o->kind) {
        case OptionKind::Flag:
            added = app_.add_flag(o->names, flags_given_[key]);
            flags_.insert(flags_.end(), added->get_lnames().begin(), added->get_lnames().end());
            continue;
        case OptionKind::Value:
            added = app_.add_option(o->names, values_[key])->take_last();
            shortOptions_.insert(shortOptions_.end(), added->get_snames().begin(), added->get_snames().end());
            break;
        case OptionKind::Repeated:
            added = app_.add_option(o->names, repeated_[key])
                        ->expected(1)
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            shortOptions_.insert(shortOptions_.end(), added->get_snames().begin(), added->get_snames().end());
            break;
        case OptionKind::OptionalValue:
            added = app_.add_option(o->names, values_[key])->expected(0, 1)->take_last();
            break;
        case OptionKind::Operand: app_.add_option(o->names, values_[key]); continue;
        }
        options_.insert(options_.end(), added->get_lnames().begin(), added->get_lnames().end());
        if (o->emptyAllowed)
            emptyAllowed_.push_back("--" + key);
    }
}

const OptionRow& CommandArgs::RowOf(const std::string& name) const
{
    const OptionRow* o = FindOption(*row_, name);
    if (!o)
        throw std::logic_error("the option table gives " + command_ + " no option " + name);
    return *o;
}

std::string CommandArgs::Help() const { return CommandHelp(command_); }

const std::string& CommandArgs::Value(const std::string& name) const
{
    const OptionRow& o = RowOf(name);
    if (o.kind == OptionKind::Flag || o.kind == OptionKind::Repeated)
        throw std::logic_error(name + " of " + command_ + " has no single value");
    return values_.at(o.LongName());
}

std::vector<std::string> CommandArgs::Values(const std::string& name) const
{
    const OptionRow& o = RowOf(name);
    if (o.kind == OptionKind::Repeated)
        return repeated_.at(o.LongName());
    if (o.kind == OptionKind::Flag || !Given(name))
        return {};
    return {values_.at(o.LongName())};
}

bool CommandArgs::Flag(const std::string& name) const
{
    const OptionRow& o = RowOf(name);
    if (o.kind != OptionKind::Flag)
        throw std::logic_error(name + " of " + command_ + " is no flag");
    return flags_given_.at(o.LongName());
}

int CommandArgs::Number(const std::string& name) const
{
    const OptionRow& o = RowOf(name);
    if (!o.HasRange())
        throw std::logic_error(name + " of " + command_ + " has no range");
    return WholeNumber(name, Value(name), o.lo, o.hi);
}

bool CommandArgs::Parse(const std::vector<std::string>& args)
{
    // CLI11 reads "--name=value" itself; an empty value and a value given to
    // a flag are worded here, as every command words them.
    std::vector<std::string> reversed;
    for (const std::string& a : args) {
        if (a == "--")
            break;
        if (a == "-h" || a == "--help")
            return false;
    }
    // An empty value is a mistake of its own, never an option not given.
    const auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
        const std::string& a = args[i];
        std::string option;
        if (a.rfind("--", 0) == 0 && a.size() > 2) {
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (listed(options_, name) &&
                (eq != std::string::npos ? eq + 1 == a.size() : i + 1 < args.size() && args[i + 1].empty()))
                option = "--" + name;
        } else if (a.size() == 2 && a[0] == '-' && listed(shortOptions_, a.substr(1)) && i + 1 < args.size() &&
                   args[i + 1].empty()) {
            option = a;
        }
        if (!option.empty() && !listed(emptyAllowed_, option))
            Usage(option + ": the value is empty");
    }
    for (const std::string& a : args) {
        const size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && a.size() > 2 && eq != std::string::npos) {
            const std::string name = a.substr(2, eq - 2);
            if (std::find(flags_.begin(), flags_.end(), name) != flags_.end())
                Usage("--" + name + " takes no value");
            if (eq + 1 == a.size() && std::find(options_.begin(), options_.end(), name) != options_.end()) {
                reversed.push_back("--" + name);
                reversed.push_back(std::string());
                continue;
            }
        }
        reversed.push_back(a);
    }
    std::reverse(reversed.begin(), reversed.end());
    try {
        app_.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        const std::string what = e.what();
        Usage(what.substr(0, what.find(':')) + " needs a value");
    } catch (const CLI::ParseError& e) {
        Usage(e.what());
    }
    const std::vector<std::string> extras = app_.remaining();
    if (!extras.empty()) {
        const std::string& a = extras.front();
        if (a.size() > 1 && a[0] == '-') {
            const std::string typed = a.substr(0, a.find('='));
            std::vector<std::string> names;
            if (typed.rfind("--", 0) == 0) {
                for (const std::vector<std::string>* list : {&options_, &flags_})
                    for (const std::string& name : *list)
                        names.push_back("--" + name);
            }
            const std::string closest = ClosestName(typed, names);
            Usage("unknown option " + typed + (closest.empty() ? std::string() : "; did you mean " + closest + "?"));
        }
        Usage("unexpected argument " + Quoted(a));
    }
    return true;
}

bool CommandArgs::Given(const std::string& name) const
{
    const OptionRow& o = RowOf(name);
    return app_.count(o.kind == OptionKind::Operand ? o.names : "--" + o.LongName()) > 0;
}

void CommandArgs::Usage(const std::string& problem) const
{
    throw BatchError(command_ + ": " + problem + " (see 'vellumark " + command_ + " --help')");
}

int CommandArgs::WholeNumber(const std::string& option, const std::string& text, long lo, long hi) const
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        Usage(option + " " + Quoted(text) + ": expected a whole number");
    if (v < lo || v > hi)
        Usage(option + " " + Quoted(text) + ": expected " + std::to_string(lo) + " to " + std::to_string(hi));
    return int(v);
}

int RunProgramCommand(const ProgramCommands& program, const std::vector<std::string>& args, Console& console)
{
    const std::string typed = args.empty() ? std::string() : args[0];
    if (typed.empty()) {
        std::string help = ProgramHelp(program);
        help.pop_back();
        console.ErrorLine(help);
        return kExitUsage;
    }
    if (typed == "-h" || typed == "--help" || typed == "help") {
        console.Output(ProgramHelp(program));
        return kExitOk;
    }
    if (typed == "--version") {
        console.Output(VersionLine(program.program) + "\n");
        return kExitOk;
    }
    std::vector<std::string> listed, every;
    for (const CommandEntry& c : program.commands) {
        if (typed == c.name)
            return c.run(std::vector<std::string>(args.begin() + 1, args.end()), console);
        if (Summary(c))
            listed.push_back(c.name);
    }
    every = listed;
    for (const CommandElsewhere& e : program.elsewhere)
        every.push_back(e.name);
    const std::string closest = ClosestName(typed, every);
    const std::string lists = " (" + std::string(program.program) + " --help lists its commands)";
    for (const CommandElsewhere& e : program.elsewhere) {
        if (closest != e.name)
            continue;
        const std::string where = std::string(e.program) + " (./vellumark " + closest + ")";
        if (typed == closest)
            throw BatchError("unknown command " + Quoted(typed) + ": " + closest + " runs in " + where);
        throw BatchError("unknown command " + Quoted(typed) + "; did you mean " + Quoted(closest) + "? It runs in " +
                         where);
    }
    if (!closest.empty())
        throw BatchError("unknown command " + Quoted(typed) + "; did you mean " + Quoted(closest) + "?" + lists);
    throw BatchError("unknown command " + Quoted(typed) + "; expected " + OneOf(listed) + lists);
}

std::string VersionLine(const std::string& program) { return program + " (" VM_FILTER_NAME ") " VM_VERSION; }

std::string ClosestName(const std::string& typed, const std::vector<std::string>& names)
{
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& name : names) {
        const size_t d = EditDistance(typed, name);
        if (best.empty() || d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    }
    return !best.empty() && (bestDistance <= 2 || best.rfind(typed, 0) == 0) ? best : std::string();
}

std::vector<std::string> ClosestNames(const std::string& typed, const std::vector<std::string>& names, size_t count)
{
    std::vector<std::pair<size_t, size_t>> ranked;  // distance, index
    for (size_t i = 0; i < names.size(); ++i)
        ranked.emplace_back(EditDistance(typed, names[i]), i);
    std::stable_sort(ranked.begin(), ranked.end());
    std::vector<std::string> closest;
    for (size_t i = 0; i < ranked.size() && i < count; ++i)
        closest.push_back(names[ranked[i].second]);
    return closest;
}
