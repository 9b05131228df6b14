// What the dialog test programs share: VELMARK.FLT loaded with LoadLibrary and
// filters made through its class descriptor, a test fixture with a host window
// and a scene, the ways a user ends a dialog, the steps that pick an object or
// choose a font from inside the control dialog, a recorder of the module's
// font chooser, and a frame to render onto.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>
#include <commdlg.h>
#include <dlgs.h>

#include <ostream>

#include "filter/text_overlay_filter.h"
#include "host/imagefilter.h"
#include "hostlib/hostlib.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/fault_watch.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/import_patch.h"
#include "tests/support/plugin_module.h"
#include "ui/resource_ids.h"

// ---------------------------------------------------------------------------
// The module, loaded once for the whole program.

/// VELMARK.FLT, loaded at the first call and kept; null when it cannot be loaded.
HMODULE Plugin();
/// A new filter of the module's class 0; null when there is none. The caller
/// deletes it.
ImageFilter* NewFilter();
/// The public fields of a filter the module made: its class is the one
/// declared in filter/text_overlay_filter.h.
inline TextOverlayFilter& Fields(ImageFilter* f) { return *static_cast<TextOverlayFilter*>(f); }

// The platform's font chooser.
constexpr int kFontFace = cmb1;
constexpr int kFontStyle = cmb2;

inline constexpr char kControlCaption[] = "Vellumark Control";
inline constexpr char kAboutCaption[] = "About Vellumark";
inline constexpr char kPickerCaption[] = "Select Object";
inline constexpr char kColorCaption[] = "Text Color";
inline constexpr char kFontCaption[] = "Font";

// ---------------------------------------------------------------------------
// The fixture.

/// A visible host window to own the dialogs, a scene as the host's interface
/// and a filter of the module, for one test. After every test: each
/// custom-control interface has been given back, the host's shortcuts are on,
/// and no fault was raised (under Wine a fault inside a dialog procedure has
/// been seen to leave the program running, so it would otherwise go unseen).
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Runs the control dialog of `f` (the fixture's filter when null) over the
    /// host window with `driver`; answers ShowControl's answer.
    INT_PTR ShowControl(DialogDriver& driver, ImageFilter* f = nullptr);

    HWND parent = nullptr;
    Scene scene;
    int heldBefore = 0;
    ImageFilter* filter = nullptr;
    FaultWatch faults;
};

// ---------------------------------------------------------------------------
// Ending a dialog.

enum class Close { OkButton, CancelButton, Enter, Escape, CloseBox };

/// Ends `dialog` the way the user would: Enter and Esc go to the focused control.
void CloseDialog(HWND dialog, Close how);

/// A way of ending the control dialog and the answer ShowControl gives for it.
struct ClosingCase {
    const char* label;
    Close how;
    INT_PTR result;
};

inline void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.label; }

// ---------------------------------------------------------------------------
// Steps inside the control dialog.

/// Selects the list entry that is exactly `text`; false when there is none.
bool SelectListEntry(HWND list, const char* text);
/// Browse, then `name` chosen in the picker (nothing chosen when null) and its
/// confirm button.
void PickNode(DialogDriver& d, const char* name);
/// Selects `text` in combo box `id` of the font chooser as the user does.
void SelectInCombo(HWND chooser, int id, const char* text);
/// Choose Font, then `face` in `style` chosen and confirmed.
void ChooseFace(DialogDriver& d, const char* face, const char* style);

/// Records each ChooseFontA call of the module and runs the real chooser, or,
/// with `scribble`, writes over the font and answers failure without one.
struct FontChooserRecord {
    int calls = 0;
    CHOOSEFONTA record{};  ///< as passed, before the chooser ran
    LOGFONTA chosen{};     ///< the font when the chooser returned
    BOOL answer = FALSE;
    bool scribble = false;
    const ImportPatch* patch = nullptr;
    static FontChooserRecord* current;
};

/// Installs the recorder on the module's import of ChooseFontA for its life.
class FontChooserRecorder : public FontChooserRecord {
public:
    FontChooserRecorder();
    ~FontChooserRecorder() { current = nullptr; }
    bool ok() const { return patch_.ok(); }

private:
    ImportPatch patch_;
};

// ---------------------------------------------------------------------------
// A frame to render.

/// A frame of 200 x 100 pixels seen from (0, -10, 0) looking at the origin
/// with a 90 degree field of view: world (2, 0, 1) lands on pixel (120, 40).
struct Frame {
    Frame();
    /// Renders `f` onto the frame; answers RenderFrame's answer.
    int Render(ImageFilter* f);

    MemoryStorage storage;
    Bitmap bitmap;
    FramePixels before;
    RenderInfo info;
};
