#include "batch/frameserver/dialog_commands.h"

#include <memory>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace {

/// What a filter's dialog operation answers: the dialog's end code, or the
/// platform's failure value when the dialog cannot be created.
constexpr int kDialogOk = 1;
constexpr int kDialogCancelled = 0;
constexpr int kDialogFailed = -1;

/// " (reason)" for a platform error code, "" for none.
std::string Reason(DWORD code) { return code ? " (" + SystemErrorText(code) + ")" : std::string(); }

}  // namespace

int RunSetup(const SetupRequest& request, Console& console)
{
    // Everything that can be refused is checked before the dialog opens, so that
    // no edit is made only to be lost. The dialog shows and takes text in the
    // code page the process runs in: the block's must be it.
    std::string problem;
    if (!EnterCodePage(request.codePage, problem))
        throw BatchError("setup: cannot edit text of code page " + std::to_string(request.codePage) + ": " + problem +
                         " (./vellumark setup starts it in the code page --codepage names; wine-run does with " +
                         kCodePageVariable + "=" + std::to_string(request.codePage) + ")");
    const bool fromFile = ProbePath(request.file) != PathKind::Missing;
    OverlaySettings block{};
    if (fromFile)
        block = ReadSettingsFile(request.file);
    if (!CanReplaceFile(request.file, problem))
        throw BatchError(request.file + ": " + problem);
    std::unique_ptr<SceneFile> scene;
    if (!request.sceneFile.empty())
        scene = std::make_unique<SceneFile>(LoadScene(request.sceneFile, request.codePage));

    DialogHost host(request.pluginPath, fromFile ? &block : nullptr, request.file,
                    scene ? scene->scene.get() : nullptr);

    SetLastError(0);
    const int answer = host.Filter().ShowControl(host.Window());
    const DWORD code = GetLastError();
    switch (answer) {
    case kDialogOk:
        WriteSettingsFile(request.file, SaveBlock(host.Filter()));
        console.Output("saved the settings to " + request.file + "\n");
        return kExitOk;
    case kDialogCancelled: console.Error(request.file + ": cancelled; the file is unchanged"); return kExitCancelled;
    case kDialogFailed:
        throw BatchError("cannot open the filter's control dialog" + Reason(code) + "; " + request.file +
                         " is unchanged");
    default:
        throw BatchError("the filter's control dialog ended with " + std::to_string(answer) +
                         ", neither OK nor Cancel; " + request.file + " is unchanged");
    }
}

int RunAbout(const std::string& pluginPath, Console&)
{
    DialogHost host(pluginPath, nullptr, std::string(), nullptr);
    SetLastError(0);
    const int answer = host.Filter().ShowAboutBox(host.Window());
    const DWORD code = GetLastError();
    if (answer == kDialogFailed)
        throw BatchError("cannot open the filter's About box" + Reason(code));
    return kExitOk;
}
