#include "batch/frameserver/cli.h"

#include <map>

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/common/command_line.h"
#include "batch/frameserver/dialog_commands.h"
#include "batch/frameserver/dialog_snap.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/frame_server.h"
#include "batch/common/json_reading.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace {

const char* const kSettingsHelp =
    "usage: vellumark settings new [-o FILE] [--line TEXT]... [--x N] [--y N] [--size N]\n"
    "                              [--color R,G,B] [--font FACE] [--node NAME] [--plugin PATH]\n"
    "                              [--codepage N]\n"
    "       vellumark settings show FILE [--codepage N]\n"
    "       vellumark settings make FILE.json [-o FILE] [--plugin PATH] [--codepage N]\n"
    "\n"
    "  new    a block with the plug-in's defaults and the given fields: up to five\n"
    "         --line (they replace the default text), position --x/--y in pixels from\n"
    "         the top left, --size in pixels, --color as R,G,B from 0 to 1 or #RRGGBB,\n"
    "         --font face name, --node the scene node the text follows\n"
    "  show   every field of a block as JSON\n"
    "  make   a block from JSON such as 'show' prints; missing fields take the\n"
    "         plug-in's defaults\n"
    "\n"
    "Without -o the block goes to stdout, which must then not be a terminal. Text that\n"
    "does not fit its field is an error.\n"
    "\n"
    "The block holds its text in a Windows code page, that of the host that saves it:\n"
    "--codepage N (default 1252; 932 Japanese, 936 Simplified Chinese, 949 Korean,\n"
    "950 Traditional Chinese, 874 Thai, 1250 to 1258). new and make convert the text\n"
    "into it (a character it cannot hold is an error) and give the font its character\n"
    "set; show converts back.\n";

const char* const kSetupHelp =
    "usage: vellumark setup FILE [--scene SCENE.json] [--plugin PATH] [--codepage N]\n"
    "\n"
    "Opens the filter's control dialog on the settings block in FILE (the plug-in's\n"
    "defaults when FILE does not exist yet). OK writes the block to FILE; Cancel\n"
    "leaves FILE as it was. Needs a display: DISPLAY must name an X server.\n"
    "\n"
    "  --scene FILE       scene JSON whose nodes Browse lists (default: no nodes)\n"
    "  --plugin PATH      the filter module (default: VELMARK.FLT beside the tool)\n"
    "  --codepage N       the Windows code page of the block's text (default 1252),\n"
    "                     which the dialog shows and takes\n"
    "\n"
    "Exit status: 0 saved, 1 cancelled (FILE unchanged), 2 bad usage, a file the\n"
    "filter refuses, no display, or a dialog that cannot be opened.\n";

const char* const kAboutHelp =
    "usage: vellumark about [--plugin PATH]\n"
    "\n"
    "Shows the filter's About box. Needs a display: DISPLAY must name an X server.\n"
    "Exit status: 0 once it is closed, 2 when it cannot be opened.\n";

/// The code page that `--codepage` gave, or the default.
uint32_t CodePageGiven(const CommandArgs& options, const std::string& text)
{
    return options.Given("--codepage") ? CodePageOption(options, text) : kDefaultCodePage;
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
    std::string out, plugin, codePageText;
    std::map<std::string, std::vector<std::string>> fields;
    options.Option("-o,--output", out);
    options.Option("--plugin", plugin);
    options.Option("--codepage", codePageText);
    for (const std::string& name : SettingsOptions())
        options.Repeated(name, fields[name]);
    // An empty line is a line: it clears the default text.
    options.AllowEmptyValue("--line");
    if (!options.Parse(args)) {
        console.Output(kSettingsHelp);
        return kExitOk;
    }
    for (const auto& field : fields) {
        const int most = SettingsOptionLimit(field.first);
        if (most > 1 && field.second.size() > size_t(most))
            options.Usage("at most " + std::to_string(most) + " " + field.first + " options: the block holds " +
                          std::to_string(most) + " lines");
    }
    const uint32_t codePage = CodePageGiven(options, codePageText);
    PluginModule module(plugin);
    OverlaySettings s = DefaultsIn(module, codePage);
    ApplySettingsOptions(fields, s, codePage);
    EmitBlock("settings new", out, s, console);
    return kExitOk;
}

int SettingsShow(const std::vector<std::string>& args, Console& console)
{
    CommandArgs options("settings show");
    std::string file, codePageText;
    options.Operand("FILE", file);
    options.Option("--codepage", codePageText);
    if (!options.Parse(args)) {
        console.Output(kSettingsHelp);
        return kExitOk;
    }
    if (file.empty())
        options.Usage("give the settings file to show");
    const uint32_t codePage = CodePageGiven(options, codePageText);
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
    std::string file, out, plugin, codePageText;
    options.Operand("FILE.json", file);
    options.Option("-o,--output", out);
    options.Option("--plugin", plugin);
    options.Option("--codepage", codePageText);
    if (!options.Parse(args)) {
        console.Output(kSettingsHelp);
        return kExitOk;
    }
    if (file.empty())
        options.Usage("give the JSON file to make the block from");
    const uint32_t codePage = CodePageGiven(options, codePageText);
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadWholeFile(file, data, problem))
        throw BatchError(file + ": " + problem);
    const nlohmann::json doc = ParseJsonText(std::string(data.begin(), data.end()), file);
    PluginModule module(plugin);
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
        console.Output(kSettingsHelp);
        return kExitOk;
    }
    const std::string closest = sub.empty() ? "" : ClosestName(sub, names);
    throw BatchError("settings: " +
                     (sub.empty()     ? std::string("give new, show or make")
                      : closest.empty() ? "unknown subcommand " + Quoted(sub) + "; expected new, show or make"
                                     : "unknown subcommand " + Quoted(sub) + "; did you mean " + Quoted(closest) + "?") +
                     " (see 'vellumark settings --help')");
}

int SetupCommand(const std::vector<std::string>& args, Console& console)
{
    SetupRequest request;
    CommandArgs options("setup");
    std::string codePageText;
    options.Operand("FILE", request.file);
    options.Option("--scene", request.sceneFile);
    options.Option("--plugin", request.pluginPath);
    options.Option("--codepage", codePageText);
    if (!options.Parse(args)) {
        console.Output(kSetupHelp);
        return kExitOk;
    }
    if (request.file.empty())
        options.Usage("give the settings file to edit");
    request.codePage = CodePageGiven(options, codePageText);
    return RunSetup(request, console);
}

int AboutCommand(const std::vector<std::string>& args, Console& console)
{
    std::string plugin;
    CommandArgs options("about");
    options.Option("--plugin", plugin);
    if (!options.Parse(args)) {
        console.Output(kAboutHelp);
        return kExitOk;
    }
    return RunAbout(plugin, console);
}

/// The pictures' tool mode (tools/screenshots), not in the program's help.
const char* const kSnapHelp =
    "usage: vmbatch.exe snap control|about|picker|font --ready FILE --go FILE\n"
    "                        [--settings FILE] [--scene FILE] [--timeout S] [--plugin PATH]\n";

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
    std::string timeout;
    options.Option("--ready", request.readyFile);
    options.Option("--go", request.goFile);
    options.Option("--settings", request.settingsFile);
    options.Option("--scene", request.sceneFile);
    options.Option("--timeout", timeout);
    options.Option("--plugin", request.pluginPath);
    if (!options.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) {
        console.Output(kSnapHelp);
        return kExitOk;
    }
    if (options.Given("--timeout"))
        request.timeoutSeconds = options.WholeNumber("--timeout", timeout, 1, 3600);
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
        {"settings", "make, show and convert filter settings blocks (new, show, make)", SettingsCommand},
        {"setup", "edit a settings file in the filter's control dialog (needs a display)", SetupCommand},
        {"about", "show the filter's About box (needs a display)", AboutCommand},
        {"snap", nullptr, SnapCommand},
        {"serve", nullptr, ServeCommand},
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
