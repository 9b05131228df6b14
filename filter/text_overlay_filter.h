// The Vellumark image filter.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "filter/overlay_settings.h"
#include "host/custctrl.h"
#include "host/imagefilter.h"

class ObjectPickCallback;

/// Answers the host's identity questions from kFilterIdentity.
class InfoImageFilter : public ImageFilter {
public:
    ~InfoImageFilter() override {}

    const char* DescriptionText() override;
    const char* AuthorText() override;
    const char* CopyrightText() override;
    DWORD VersionNumber() override;
    DWORD CapabilityFlags() override;
};

/// Stamps up to five lines of 1-bit text onto every frame, at a pixel position
/// or at the projected position of a named scene node.
class TextOverlayFilter : public InfoImageFilter {
public:
    TextOverlayFilter();

    /// Filters come from the module's ordinary global allocator, without
    /// throwing: null when the memory cannot be had. The host's delete through
    /// the virtual destructor gives the memory back to the same allocator.
    static void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes); }
    static void operator delete(void* p) noexcept { std::free(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

    /// Runs the About box (ui/about_box.cpp) modally over `parent`: 1 after
    /// OK, 0 after Esc or the close box, -1 when the dialog cannot be created.
    int ShowAboutBox(HWND parent) override;
    /// Runs the control dialog (ui/control_dialog.cpp) modally over `parent`,
    /// editing `settings` in place: 1 after OK, 0 after Cancel (settings as they
    /// were at opening), -1 when the dialog cannot be created (settings
    /// untouched). One control dialog is open at a time in the module: while one
    /// is open, this answers 0 at once and changes nothing.
    int ShowControl(HWND parent) override;
    /// Stamps the non-empty lines onto the source bitmap. 1 when the frame was
    /// processed. 0, with the frame and the settings untouched, when there is no
    /// source bitmap, its working copy cannot be allocated, or the bitmap refuses
    /// a row read (the canvas's error box names the row). 0 also when the bitmap
    /// refuses a row written back: the rows above it carry the text, it and the
    /// rows below keep their pixels, and the settings hold the frame's anchored
    /// position and height.
    int RenderFrame(HWND window) override;
    /// kSettingsBlockSize, whatever the settings hold.
    DWORD EvaluateConfigure() override;
    /// Takes a block of kSettingsBlockSize bytes whose first word is
    /// kSettingsMagic; 1 when taken, 0 (settings unchanged) when refused or null.
    int LoadConfigure(void* buffer) override;
    /// Writes kSettingsBlockSize bytes; 1, or 0 for a null buffer.
    int SaveConfigure(void* buffer) override;

    /// The screen position of scene node `name` at the frame's render time, in
    /// frame pixels rounded half up (truncated toward zero after adding 0.5).
    /// 1 when both outputs were written; 0, outputs untouched, when the name is
    /// empty, the frame has no storage or render information, the scene has no
    /// such node, or the projection is not finite or not within 32 bits (a node
    /// on the camera plane).
    int ProjectAnchorNode(const char* name, int32_t& xOut, int32_t& yOut);

    /// The control dialog's messages for this filter (forwarded by its dialog
    /// procedure): TRUE for the messages it handles and every WM_COMMAND.
    BOOL HandleControlMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    /// Binds the custom controls of `dialog` and fills every control from settings.
    void InitControls(HWND dialog);
    /// Copies the controls into settings (nothing after Cancel) and gives back
    /// the custom-control interfaces.
    void ReadBackControls(HWND dialog);

    OverlaySettings settings;

    // Valid only while the control dialog is open; null where the host gave no
    // interface for an item, and after release.
    ObjectPickCallback* pickCallback;
    ICustEdit* sizeEdit;
    ICustEdit* positionEdits[2];  ///< x, then y
    ISpinnerControl* sizeSpinner;
    IColorSwatch* colorSwatch;

private:
    /// Copies the text of line box `id` (901 to 905) into its line, cut to the
    /// line's 255 characters.
    void CopyLineBox(HWND dialog, int id);
    /// Browse: the host's select-by-name dialog over the scene; a confirmed pick
    /// sets nodeName and the name line.
    void BrowseForObject(HWND dialog);
    void ReleasePickCallback();
};
