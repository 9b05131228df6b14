#include "batch/frameserver/cli.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "batch/common/batch_error.h"
#include "batch/frameserver/demo.h"
#include "batch/frameserver/dialog_commands.h"
#include "batch/frameserver/dialog_snap.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/frame_server.h"
#include "batch/frameserver/json_reading.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/render_job.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace {

const char* const kMainHelp =
    "usage: vellumark COMMAND ...\n"
    "\n"
    "The Vellumark batch host: stamps PNG frames with the VELMARK.FLT image filter.\n"
    "\n"
    "commands:\n"
    "  render     stamp a frame or a sequence through a queue of filters\n"
    "  settings   make, show and convert filter settings blocks (new, show, make)\n"
    "  demo       make and stamp a short demo sequence, with a contact sheet\n"
    "  setup      edit a settings file in the filter's control dialog (needs a display)\n"
    "  about      show the filter's About box (needs a display)\n"
    "\n"
    "'vellumark COMMAND --help' tells more. Exit status: 0 done, 1 some frame failed\n"
    "(setup: cancelled), 2 bad usage or unusable input.\n";

const char* const kRenderHelp =
    "usage: vellumark render --in IN --out OUT [--frames A-B] [--settings FILE]...\n"
    "                        [--scene SCENE.json] [--depth 8|16] [--compression 0-9]\n"
    "                        [--jobs N] [--plugin PATH] [--progress | --no-progress]\n"
    "\n"
    "  --in IN            input PNG, or a frame pattern such as plate_%04d.png\n"
    "  --out OUT          output PNG, or a frame pattern; never one of the inputs\n"
    "  --frames A-B       frame numbers (N alone for N-N); a single file is frame 0\n"
    "                     without this option\n"
    "  --settings FILE    one filter with this settings block; repeat for a queue,\n"
    "                     applied in order (default: one filter, plug-in defaults)\n"
    "  --scene FILE       scene JSON: fps, camera and the nodes labels follow\n"
    "  --depth 8|16       bits a sample of the RGBA output (default 16)\n"
    "  --compression N    zlib level of the output, 0 to 9 (default 6)\n"
    "  --jobs N           threads decoding and encoding PNG (default: all cores)\n"
    "  --plugin PATH      the filter module (default: VELMARK.FLT beside the tool)\n"
    "  --progress, --no-progress\n"
    "                     show progress on stderr (default: when it is a terminal)\n";

const char* const kSettingsHelp =
    "usage: vellumark settings new [-o FILE] [--line TEXT]... [--x N] [--y N] [--size N]\n"
    "                              [--color R,G,B] [--font FACE] [--node NAME] [--plugin PATH]\n"
    "       vellumark settings show FILE\n"
    "       vellumark settings make FILE.json [-o FILE] [--plugin PATH]\n"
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
    "does not fit its field is an error.\n";

const char* const kDemoHelp =
    "usage: vellumark demo DIR [--jobs N] [--plugin PATH] [--progress | --no-progress]\n"
    "\n"
    "Makes a 48-frame 640 x 360 16-bit sequence of three moving balls, stamps it with\n"
    "a caption and a label following each ball, and writes into DIR the plates, the\n"
    "stamped frames, contact_sheet.png, the scene and the settings files.\n";

const char* const kSetupHelp =
    "usage: vellumark setup FILE [--scene SCENE.json] [--plugin PATH]\n"
    "\n"
    "Opens the filter's control dialog on the settings block in FILE (the plug-in's\n"
    "defaults when FILE does not exist yet). OK writes the block to FILE; Cancel\n"
    "leaves FILE as it was. Needs a display: DISPLAY must name an X server.\n"
    "\n"
    "  --scene FILE       scene JSON whose nodes Browse lists (default: no nodes)\n"
    "  --plugin PATH      the filter module (default: VELMARK.FLT beside the tool)\n"
    "\n"
    "Exit status: 0 saved, 1 cancelled (FILE unchanged), 2 bad usage, a file the\n"
    "filter refuses, no display, or a dialog that cannot be opened.\n";

const char* const kAboutHelp =
    "usage: vellumark about [--plugin PATH]\n"
    "\n"
    "Shows the filter's About box. Needs a display: DISPLAY must name an X server.\n"
    "Exit status: 0 once it is closed, 2 when it cannot be opened.\n";

/// Reads options of one command: --name VALUE, --name=VALUE, -o VALUE.
class ArgReader {
public:
    ArgReader(const std::vector<std::string>& args, size_t start, const std::string& command)
        : args_(args), next_(start), command_(command)
    {
    }

    bool Done() const { return next_ >= args_.size(); }

    /// Takes the next argument; true when it is an option (sets Name()).
    bool Next()
    {
        current_ = args_[next_++];
        inlineValue_.clear();
        hasInline_ = false;
        if (current_.size() > 1 && current_[0] == '-' && current_ != "-") {
            const size_t eq = current_.find('=');
            if (current_.rfind("--", 0) == 0 && eq != std::string::npos) {
                inlineValue_ = current_.substr(eq + 1);
                hasInline_ = true;
                current_ = current_.substr(0, eq);
            }
            return true;
        }
        return false;
    }
    const std::string& Name() const { return current_; }
    std::string Value()
    {
        if (hasInline_)
            return inlineValue_;
        if (next_ >= args_.size())
            Usage(current_ + " needs a value");
        return args_[next_++];
    }
    void NoValue()
    {
        if (hasInline_)
            Usage(current_ + " takes no value");
    }
    int Integer(long lo, long hi)
    {
        const std::string text = Value();
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno == ERANGE)
            Usage(current_ + " " + Quoted(text) + ": expected a whole number");
        if (v < lo || v > hi)
            Usage(current_ + " " + Quoted(text) + ": expected " + std::to_string(lo) + " to " +
                  std::to_string(hi));
        return int(v);
    }
    [[noreturn]] void Usage(const std::string& problem) const
    {
        throw BatchError(command_ + ": " + problem + " (see 'vellumark " + command_ + " --help')");
    }
    [[noreturn]] void Unknown() const
    {
        Usage(current_[0] == '-' ? "unknown option " + current_ : "unexpected argument " + Quoted(current_));
    }

private:
    const std::vector<std::string>& args_;
    size_t next_;
    std::string command_;
    std::string current_;
    std::string inlineValue_;
    bool hasInline_ = false;
};

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h" || a == "help"; }

bool ParseProgressOption(ArgReader& r, ProgressMode& mode)
{
    if (r.Name() == "--progress") {
        r.NoValue();
        mode = ProgressMode::On;
        return true;
    }
    if (r.Name() == "--no-progress") {
        r.NoValue();
        mode = ProgressMode::Off;
        return true;
    }
    return false;
}

int RenderCommand(const std::vector<std::string>& args, Console& console)
{
    RenderRequest request;
    ArgReader r(args, 1, "render");
    while (!r.Done()) {
        if (!r.Next())
            r.Unknown();
        const std::string& name = r.Name();
        if (IsHelp(name)) {
            console.Output(kRenderHelp);
            return kExitOk;
        } else if (name == "--in") {
            request.in = r.Value();
        } else if (name == "--out") {
            request.out = r.Value();
        } else if (name == "--settings") {
            request.settingsFiles.push_back(r.Value());
        } else if (name == "--scene") {
            request.sceneFile = r.Value();
        } else if (name == "--frames") {
            request.frames = ParseFrameRange(r.Value());
            request.framesGiven = true;
        } else if (name == "--depth") {
            request.depth = r.Integer(8, 16);
            if (request.depth != 8 && request.depth != 16)
                r.Usage("--depth " + std::to_string(request.depth) + ": expected 8 or 16");
        } else if (name == "--compression") {
            request.compression = r.Integer(0, 9);
        } else if (name == "--jobs") {
            request.jobs = r.Integer(1, 256);
        } else if (name == "--plugin") {
            request.pluginPath = r.Value();
        } else if (!ParseProgressOption(r, request.progress)) {
            r.Unknown();
        }
    }
    if (request.in.empty())
        r.Usage("--in IN is required");
    if (request.out.empty())
        r.Usage("--out OUT is required");
    return RunRender(request, console).status;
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
    ArgReader r(args, 2, "settings new");
    std::string out, plugin;
    std::map<std::string, std::vector<std::string>> fields;
    while (!r.Done()) {
        if (!r.Next())
            r.Unknown();
        const std::string& name = r.Name();
        if (IsHelp(name)) {
            console.Output(kSettingsHelp);
            return kExitOk;
        } else if (name == "-o" || name == "--output") {
            out = r.Value();
        } else if (name == "--plugin") {
            plugin = r.Value();
        } else if (const int most = SettingsOptionLimit(name)) {
            std::vector<std::string>& values = fields[name];
            values.push_back(r.Value());
            if (most > 1 && values.size() > size_t(most))
                r.Usage("at most " + std::to_string(most) + " " + name + " options: the block holds " +
                        std::to_string(most) + " lines");
        } else {
            r.Unknown();
        }
    }
    PluginModule module(plugin);
    OverlaySettings s = module.DefaultSettings();
    ApplySettingsOptions(fields, s);
    EmitBlock("settings new", out, s, console);
    return kExitOk;
}

int SettingsShow(const std::vector<std::string>& args, Console& console)
{
    ArgReader r(args, 2, "settings show");
    std::string file;
    while (!r.Done()) {
        if (r.Next()) {
            if (IsHelp(r.Name())) {
                console.Output(kSettingsHelp);
                return kExitOk;
            }
            r.Unknown();
        }
        if (!file.empty())
            r.Unknown();
        file = r.Name();
    }
    if (file.empty())
        r.Usage("give the settings file to show");
    const OverlaySettings s = ReadSettingsFile(file);
    if (s.magic != kSettingsMagic)
        console.Warning(file + ": its magic is " + MagicText(s.magic) + ", not a Vellumark block's " +
                        MagicText(kSettingsMagic) + "; the filter will refuse it");
    if (!AllTextFieldsTerminated(s))
        console.Warning(file + ": a text field has no zero byte; the filter will cut it short by a byte");
    console.Output(SettingsToJson(s).dump(2) + "\n");
    return kExitOk;
}

int SettingsMake(const std::vector<std::string>& args, Console& console)
{
    ArgReader r(args, 2, "settings make");
    std::string file, out, plugin;
    while (!r.Done()) {
        if (r.Next()) {
            const std::string& name = r.Name();
            if (IsHelp(name)) {
                console.Output(kSettingsHelp);
                return kExitOk;
            } else if (name == "-o" || name == "--output") {
                out = r.Value();
            } else if (name == "--plugin") {
                plugin = r.Value();
            } else {
                r.Unknown();
            }
            continue;
        }
        if (!file.empty())
            r.Unknown();
        file = r.Name();
    }
    if (file.empty())
        r.Usage("give the JSON file to make the block from");
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadWholeFile(file, data, problem))
        throw BatchError(file + ": " + problem);
    const nlohmann::json doc = ParseJsonText(std::string(data.begin(), data.end()), file);
    PluginModule module(plugin);
    const OverlaySettings s = SettingsFromJson(doc, module.DefaultSettings(), file);
    if (s.magic != kSettingsMagic)
        console.Warning(file + ": magic " + MagicText(s.magic) + " is not a Vellumark block's " +
                        MagicText(kSettingsMagic) + "; the filter will refuse the block");
    EmitBlock("settings make", out, s, console);
    return kExitOk;
}

int SettingsCommand(const std::vector<std::string>& args, Console& console)
{
    const std::string sub = args.size() > 1 ? args[1] : "";
    if (sub == "new")
        return SettingsNew(args, console);
    if (sub == "show")
        return SettingsShow(args, console);
    if (sub == "make")
        return SettingsMake(args, console);
    if (IsHelp(sub)) {
        console.Output(kSettingsHelp);
        return kExitOk;
    }
    throw BatchError("settings: " + (sub.empty() ? std::string("give new, show or make")
                                                 : "unknown subcommand " + Quoted(sub) + "; expected new, show or make") +
                     " (see 'vellumark settings --help')");
}

int DemoCommand(const std::vector<std::string>& args, Console& console)
{
    DemoRequest request;
    ArgReader r(args, 1, "demo");
    while (!r.Done()) {
        if (r.Next()) {
            const std::string& name = r.Name();
            if (IsHelp(name)) {
                console.Output(kDemoHelp);
                return kExitOk;
            } else if (name == "--jobs") {
                request.jobs = r.Integer(1, 256);
            } else if (name == "--plugin") {
                request.pluginPath = r.Value();
            } else if (!ParseProgressOption(r, request.progress)) {
                r.Unknown();
            }
            continue;
        }
        if (!request.dir.empty())
            r.Unknown();
        request.dir = r.Name();
    }
    if (request.dir.empty())
        r.Usage("give the directory to write the demo into");
    return RunDemo(request, console);
}

int SetupCommand(const std::vector<std::string>& args, Console& console)
{
    SetupRequest request;
    ArgReader r(args, 1, "setup");
    while (!r.Done()) {
        if (r.Next()) {
            const std::string& name = r.Name();
            if (IsHelp(name)) {
                console.Output(kSetupHelp);
                return kExitOk;
            } else if (name == "--scene") {
                request.sceneFile = r.Value();
            } else if (name == "--plugin") {
                request.pluginPath = r.Value();
            } else {
                r.Unknown();
            }
            continue;
        }
        if (!request.file.empty())
            r.Unknown();
        request.file = r.Name();
    }
    if (request.file.empty())
        r.Usage("give the settings file to edit");
    return RunSetup(request, console);
}

int AboutCommand(const std::vector<std::string>& args, Console& console)
{
    std::string plugin;
    ArgReader r(args, 1, "about");
    while (!r.Done()) {
        if (!r.Next())
            r.Unknown();
        if (IsHelp(r.Name())) {
            console.Output(kAboutHelp);
            return kExitOk;
        } else if (r.Name() == "--plugin") {
            plugin = r.Value();
        } else {
            r.Unknown();
        }
    }
    return RunAbout(plugin, console);
}

/// snap DIALOG --ready FILE --go FILE [--settings FILE] [--scene FILE]
///      [--timeout S] [--plugin PATH]: the pictures' tool mode, not in the help.
int SnapCommand(const std::vector<std::string>& args, Console& console)
{
    SnapRequest request;
    ArgReader r(args, 2, "snap");
    const std::string dialog = args.size() > 1 ? args[1] : "";
    if (dialog == "control")
        request.dialog = SnapDialog::Control;
    else if (dialog == "about")
        request.dialog = SnapDialog::About;
    else if (dialog == "picker")
        request.dialog = SnapDialog::ObjectPicker;
    else if (dialog == "font")
        request.dialog = SnapDialog::FontChooser;
    else
        r.Usage("expected control, about, picker or font, found " + Quoted(dialog));
    while (!r.Done()) {
        if (!r.Next())
            r.Unknown();
        const std::string& name = r.Name();
        if (name == "--ready")
            request.readyFile = r.Value();
        else if (name == "--go")
            request.goFile = r.Value();
        else if (name == "--settings")
            request.settingsFile = r.Value();
        else if (name == "--scene")
            request.sceneFile = r.Value();
        else if (name == "--timeout")
            request.timeoutSeconds = r.Integer(1, 3600);
        else if (name == "--plugin")
            request.pluginPath = r.Value();
        else
            r.Unknown();
    }
    if (request.readyFile.empty() || request.goFile.empty())
        r.Usage("--ready FILE and --go FILE are required");
    return RunSnap(request, console);
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, Console& console)
{
    try {
        const std::string command = args.empty() ? "" : args[0];
        if (command == "render")
            return RenderCommand(args, console);
        if (command == "settings")
            return SettingsCommand(args, console);
        if (command == "demo")
            return DemoCommand(args, console);
        if (command == "serve" && args.size() == 1)
            return RunFrameServer();
        if (command == "setup")
            return SetupCommand(args, console);
        if (command == "about")
            return AboutCommand(args, console);
        if (command == "snap")
            return SnapCommand(args, console);
        if (command.empty() || IsHelp(command)) {
            if (!command.empty()) {
                console.Output(kMainHelp);
                return kExitOk;
            }
            std::string help = kMainHelp;
            help.pop_back();
            console.ErrorLine(help);
            return kExitUsage;
        }
        throw BatchError("unknown command " + Quoted(command) +
                         "; expected render, settings, demo, setup or about");
    } catch (...) {
        // No command of this program writes frames, and Ctrl-C ends it in its
        // console handler (files.cpp).
        return ReportFailure(console, false, false);
    }
}
