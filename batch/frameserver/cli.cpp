#include "batch/frameserver/cli.h"

#include <map>

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/common/command_line.h"
#include "batch/common/option_table.h"
#include "batch/frameserver/dialog_commands.h"
#include "batch/frameserver/dialog_snap.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/frame_server.h"
#include "batch/common/json_reading.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace {

/// The code page that `--codepage` gave, or the default.
uint32_t CodePageGiven(const CommandArgs& options)
{
    return options.Given("--codepage") ? CodePageOption(options, options.Value("--codepage")) : kDefaultCodePage;
}

/// The plug-in's defaults for a block whose text is in `codePage`, with the
/// font's character set that code page's, as the font chooser of a host in it
/// gives: the platform reads the text's character codes in the font's.
OverlaySettings DefaultsIn(PluginModule& module, uint32_t codePage)
{
    OverlaySettings s = module.DefaultSettings();
    s.font.lfCharSet = CharsetOfCodePage(codePage);
    return s;
}

/// Writes a block to `out`, or to stdout when `out` is empty.
void EmitBlock(const std::string& command, const std::string& out, const OverlaySettings& s, Console& console)
{
    if (!out.empty()) {
        WriteSettingsFile(out, s);
        return;
    }
    if (console.OutputIsTerminal())
        throw BatchError(command + ": the block is binary: give -o FILE or redirect stdout");
    console.Output(std::string(reinterpret_cast<const char*>(&s), kSettingsBlockSize));
}

int SettingsNew(const std::vector<std::string>& args, Console& console)
{
    CommandArgs options("settings new");
    if (!options.Parse(args)) {
        console.Output(CommandHelp("settings"));
        return kExitOk;
    }
    const std::string& out = options.Value("--output");
    std::map<std::string, std::vector<std::string>> fields;
    for (const std::string& name : SettingsOptions())
        fields[name] = options.Values(name);
    for (const auto& field : fields) {
        const int most = SettingsOptionLimit(field.first);
        if (most > 1 && field.second.size() > size_t(most))
            options.Usage("at most " + std::to_string(most) + " " + field.first + " options: the block holds " +
                          std::to_string(most) + " lines");
    }
    const uint32_t codePage = CodePageGiven(options);
    PluginModule module(options.Value("--plugin"));
    OverlaySettings s = DefaultsIn(module, codePage);
    ApplySettingsOptions(fields, s, codePage);
    EmitBlock("settings new", out, s, console);
    return kExitOk;
}

int SettingsShow(const std::vector<std::string>& args, Console& console)
{
    CommandArgs options("settings show");
    if (!options.Parse(args)) {
        console.Output(CommandHelp("settings"));
        return kExitOk;
    }
    const std::string& file = options.Value("FILE");
    if (file.empty())
        options.Usage("give the settings file to show");
    const uint32_t codePage = CodePageGiven(options);
    const OverlaySettings stored = ReadSettingsFile(file);
    if (stored.magic != kSettingsMagic)
        console.Warning(file + ": its magic is " + MagicText(stored.magic) + ", not a Vellumark block's " +
                        MagicText(kSettingsMagic) + "; the filter will refuse it");
    for (const auto& field : UnterminatedTextFields(stored))
        console.Warning(file + ": " + field.first + " has no zero byte: the filter reads its first " +
                        std::to_string(field.second - 1) + " bytes, as shown");
    // The text as the filter reads it, so that make gives back a block the
    // filter reads the same.
    OverlaySettings read = stored;
    TerminateTextFields(read);
    for (const std::string& field : TextFieldsOutsideCodePage(read, codePage))
        console.Warning(file + ": " + field + " holds bytes that are no character of code page " +
                        std::to_string(codePage) + ": they show as U+FFFD, which make cannot store");
    console.Output(SettingsToJson(read, codePage).dump(2) + "\n");
    return kExitOk;
}

int SettingsMake(const std::vector<std::string>& args, Console& console)
{
    CommandArgs options("settings make");
    if (!options.Parse(args)) {
        console.Output(CommandHelp("settings"));
        return kExitOk;
    }
    const std::string& file = options.Value("FILE.json");
    const std::string& out = options.Value("--output");
    if (file.empty())
        options.Usage("give the JSON file to make the block from");
    const uint32_t codePage = CodePageGiven(options);
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadWholeFile(file, data, problem))
        throw BatchError(file + ": " + problem);
    const nlohmann::json doc = ParseJsonText(std::string(data.begin(), data.end()), file);
    PluginModule module(options.Value("--plugin"));
    const OverlaySettings s = SettingsFromJson(doc, DefaultsIn(module, codePage), file, codePage);
    if (s.magic != kSettingsMagic)
        console.Warning(file + ": magic " + MagicText(s.magic) + " is not a Vellumark block's " +
                        MagicText(kSettingsMagic) + "; the filter will refuse the block");
    EmitBlock("settings make", out, s, console);
    return kExitOk;
}

int SettingsCommand(const std::vector<std::string>& args, Console& console)
{
    struct Sub {
        const char* name;
        int (*run)(const std::vector<std::string>& args, Console& console);
    };
    static const Sub kSubcommands[] = {{"new", SettingsNew}, {"show", SettingsShow}, {"make", SettingsMake}};
    const std::string sub = args.empty() ? "" : args[0];
    std::vector<std::string> names;
    for (const Sub& s : kSubcommands) {
        if (sub == s.name)
            return s.run(std::vector<std::string>(args.begin() + 1, args.end()), console);
        names.push_back(s.name);
    }
    if (sub == "--help" || sub == "-h" || sub == "help") {
        console.Output(CommandHelp("settings"));
        return kExitOk;
    }
    const std::string closest = sub.empty() ? "" : ClosestName(sub, names);
    throw BatchError("settings: " +
                     (sub.empty() ? std::string("give new, show or make")
                      : closest.empty()
                          ? "unknown subcommand " + Quoted(sub) + "; expected new, show or make"
                          : "unknown subcommand " + Quoted(sub) + "; did you mean " + Quoted(closest) + "?") +
                     " (see 'vellumark settings --help')");
}

int SetupCommand(const std::vector<std::string>& args, Console& console)
{
    SetupRequest request;
    CommandArgs options("setup");
    if (!options.Parse(args)) {
        console.Output(options.Help());
        return kExitOk;
    }
    request.file = options.Value("FILE");
    request.sceneFile = options.Value("--scene");
    request.pluginPath = options.Value("--plugin");
    if (request.file.empty())
        options.Usage("give the settings file to edit");
    request.codePage = CodePageGiven(options);
    return RunSetup(request, console);
}

int AboutCommand(const std::vector<std::string>& args, Console& console)
{
    CommandArgs options("about");
    if (!options.Parse(args)) {
        console.Output(options.Help());
        return kExitOk;
    }
    return RunAbout(options.Value("--plugin"), console);
}

/// The pictures' tool mode (tools/screenshots), not in the program's help.
int SnapCommand(const std::vector<std::string>& args, Console& console)
{
    SnapRequest request;
    CommandArgs options("snap");
    const std::string dialog = args.empty() ? "" : args[0];
    if (dialog == "control")
        request.dialog = SnapDialog::Control;
    else if (dialog == "about")
        request.dialog = SnapDialog::About;
    else if (dialog == "picker")
        request.dialog = SnapDialog::ObjectPicker;
    else if (dialog == "font")
        request.dialog = SnapDialog::FontChooser;
    else
        options.Usage("expected control, about, picker or font, found " + Quoted(dialog));
    if (!options.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
        console.Output(options.Help());
        return kExitOk;
    }
    request.readyFile = options.Value("--ready");
    request.goFile = options.Value("--go");
    request.settingsFile = options.Value("--settings");
    request.sceneFile = options.Value("--scene");
    request.pluginPath = options.Value("--plugin");
    if (options.Given("--timeout"))
        request.timeoutSeconds = options.Number("--timeout");
    if (request.readyFile.empty() || request.goFile.empty())
        options.Usage("--ready FILE and --go FILE are required");
    return RunSnap(request, console);
}

/// serve: vmrender's frame server, not in the help; it takes no arguments.
int ServeCommand(const std::vector<std::string>& args, Console&)
{
    CommandArgs options("serve");
    if (!options.Parse(args))
        options.Usage("vmrender's frame server takes no arguments");
    return RunFrameServer();
}

const ProgramCommands kProgram = {
    "vmbatch.exe",
    "Vellumark's batch host under Wine: it holds the VELMARK.FLT image filter as\n"
    "vmrender's frame server, and runs the commands that work beside the filter.",
    "Exit status: 0 done, 1 some frame failed (setup: cancelled), 2 bad usage or\n"
    "unusable input, 130 interrupted.\n",
    {
        {"settings", SettingsCommand},
        {"setup", SetupCommand},
        {"about", AboutCommand},
        {"snap", SnapCommand},
        {"serve", ServeCommand},
    },
    {{"render", "vmrender"}, {"demo", "vmrender"}},
};

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, Console& console)
{
    try {
        return RunProgramCommand(kProgram, args, console);
    } catch (...) {
        // No command of this program writes frames, and Ctrl-C ends it in its
        // console handler (files.cpp).
        return ReportFailure(console, false, false);
    }
}
