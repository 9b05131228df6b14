// The filter module loaded and driven as the host drives it: one module, its
// image-filter class, filters made through the class descriptor, the host's
// window and the answering of the filters' message boxes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "filter/overlay_settings.h"
#include "host/classdesc.h"
#include "host/imagefilter.h"
#include "hostlib/hostlib.h"

/// Deletes a filter through its virtual destructor, inside its own module.
struct FilterDeleter {
    void operator()(ImageFilter* filter) const { delete filter; }
};
using FilterPtr = std::unique_ptr<ImageFilter, FilterDeleter>;

/// VELMARK.FLT beside the running program.
std::string DefaultPluginPath();

/// A loaded filter module and its image-filter class. Filters made from it must
/// be deleted before it is.
class PluginModule {
public:
    /// Loads `path` (LoadLibrary; empty: DefaultPluginPath()), checks LibVersion against VERSION_3DSMAX and
    /// takes the first class whose category is "Image Filter" and whose super
    /// class is FLT_CLASS_ID. Throws BatchError
    /// naming the path when the file is missing, cannot be loaded, lacks the
    /// plug-in exports, reports another version, has no such class, or keeps a
    /// block of another size than kSettingsBlockSize.
    explicit PluginModule(const std::string& path);
    ~PluginModule();

    /// A new filter with the plug-in's defaults (ClassDesc::Create). Throws
    /// BatchError when the descriptor answers null.
    FilterPtr CreateFilter();
    /// The block a new filter saves: the plug-in's own defaults.
    OverlaySettings DefaultSettings();

    HMODULE Handle() const { return module_; }
    const std::string& Path() const { return path_; }

    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

private:
    std::string path_;
    HMODULE module_;
    ClassDesc* descriptor_;
};

/// Gives `filter` a stored block (LoadConfigure). Throws BatchError naming
/// `source` when the filter refuses it.
void LoadBlock(ImageFilter& filter, const OverlaySettings& block, const std::string& source);
/// The filter's block (SaveConfigure).
OverlaySettings SaveBlock(ImageFilter& filter);

/// The host application's main window: owner of whatever the filters open,
/// source of their device contexts. A batch run keeps it hidden; the dialog
/// commands show it, titled "Vellumark batch host" and centred on the screen, so
/// that the filter's dialogs open over a window the user can see.
class HostWindow {
public:
    enum class Shown { Hidden, Visible };
    /// Throws BatchError when no window can be made (for a visible one: no
    /// display, named as such when DISPLAY is not set).
    explicit HostWindow(Shown shown = Shown::Hidden);
    ~HostWindow();
    HWND Handle() const { return window_; }

    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

private:
    HWND window_;
};

/// Points the filters' Max() at `ip` for the life of the object; null keeps the
/// host's own empty scene.
class HostInterfaceScope {
public:
    explicit HostInterfaceScope(Interface* ip) { SetHostInterface(ip); }
    ~HostInterfaceScope() { SetHostInterface(nullptr); }

    HostInterfaceScope(const HostInterfaceScope&) = delete;
    HostInterfaceScope& operator=(const HostInterfaceScope&) = delete;
};

/// A filter set up as the host sets one up for its dialogs: the module at
/// `pluginPath` (empty: the default), one filter given `block` when it is not
/// null (from `source`), `scene` as the host interface (null: the empty scene)
/// and a visible host window to own the dialogs. Throws BatchError as
/// PluginModule, LoadBlock and HostWindow do.
class DialogHost {
public:
    DialogHost(const std::string& pluginPath, const OverlaySettings* block, const std::string& source,
               Interface* scene);
    ImageFilter& Filter() { return *filter_; }
    HWND Window() const { return window_.Handle(); }

    DialogHost(const DialogHost&) = delete;
    DialogHost& operator=(const DialogHost&) = delete;

private:
    static FilterPtr LoadedFilter(PluginModule& module, const OverlaySettings* block, const std::string& source);

    // Released in reverse: the window, the host interface, the filter, then its module.
    PluginModule module_;
    FilterPtr filter_;
    HostInterfaceScope hostInterface_;
    HostWindow window_;
};

/// Answers every message box that the constructing thread opens while the guard
/// lives: records its caption and text and ends it with OK (with Cancel when it
/// has no OK button), so that a batch run never waits for a user. One guard per
/// thread at a time. The hook runs inside the filter's own MessageBox call, in
/// the platform's code: nothing leaves it as an exception.
class MessageBoxGuard {
public:
    MessageBoxGuard();  ///< throws BatchError when the hook cannot be installed
    ~MessageBoxGuard();

    struct Box {
        std::string caption;
        std::string text;
    };
    /// The boxes answered since the last call, oldest first; a box whose
    /// caption and text could not be kept is there with an empty caption and
    /// a text saying so.
    std::vector<Box> TakeBoxes();

    MessageBoxGuard(const MessageBoxGuard&) = delete;
    MessageBoxGuard& operator=(const MessageBoxGuard&) = delete;

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam);
    /// Records and answers `box` when it is a dialog not yet answered.
    void Answer(HWND box) noexcept;

    HHOOK hook_;
    std::vector<Box> boxes_;
    std::vector<HWND> answered_;
    int unrecorded_ = 0;  ///< boxes answered whose record could not be made
};
