#include "tests/support/dialog_fixture.h"

#include <algorithm>
#include <cstring>

#include "host/classdesc.h"
#include "host/custctrl.h"
#include "module/plugin_exports.h"

HMODULE Plugin()
{
    static const HMODULE module = LoadLibraryA(PluginModulePath().c_str());
    return module;
}

ImageFilter* NewFilter()
{
    const auto classDesc = Export<LibClassDescFn>(Plugin(), "LibClassDesc");
    if (!classDesc || !classDesc(0))
        return nullptr;
    return static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
}

void DialogTest::SetUp()
{
    ASSERT_NE(nullptr, Plugin()) << PluginModulePath();
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "VmTestHostWindow";
    RegisterClassA(&wc);
    parent = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 100, 700, 500, nullptr,
                             nullptr, wc.hInstance, nullptr);
    ASSERT_NE(nullptr, parent);
    SetHostInterface(&scene);
    heldBefore = CustomControlInterfacesHeld();
    filter = NewFilter();
    ASSERT_NE(nullptr, filter);
}

void DialogTest::TearDown()
{
    EXPECT_EQ(heldBefore, CustomControlInterfacesHeld()) << "every custom-control interface given back";
    EXPECT_TRUE(AcceleratorsEnabled()) << "the host's shortcuts are on once the dialogs are closed";
    EXPECT_TRUE(faults.ok());
    EXPECT_EQ(0, faults.Faults()) << "faults raised during the test";
    delete filter;
    SetHostInterface(nullptr);
    if (parent)
        DestroyWindow(parent);
}

INT_PTR DialogTest::ShowControl(DialogDriver& driver, ImageFilter* f)
{
    ImageFilter* target = f ? f : filter;
    return driver.Run([&] { return INT_PTR(target->ShowControl(parent)); });
}

void CloseDialog(HWND dialog, Close how)
{
    switch (how) {
    case Close::OkButton: PostClick(dialog, IDOK); break;
    case Close::CancelButton: PostClick(dialog, IDCANCEL); break;
    case Close::Enter: PostKey(GetFocus(), VK_RETURN); break;
    case Close::Escape: PostKey(GetFocus(), VK_ESCAPE); break;
    case Close::CloseBox: PostClose(dialog); break;
    }
}

bool SelectListEntry(HWND list, const char* text)
{
    const auto i = SendMessageA(list, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text));
    return i != LB_ERR && SendMessageA(list, LB_SETCURSEL, WPARAM(i), 0) != LB_ERR;
}

void PickNode(DialogDriver& d, const char* name)
{
    d.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDC_VM_BROWSE); });
    d.Then(kPickerCaption, [name](HWND picker) {
        if (name) {
            EXPECT_TRUE(SelectListEntry(GetDlgItem(picker, kSelectByNameList), name)) << name;
        }
        PostClick(picker, IDOK);
    });
}

void SelectInCombo(HWND chooser, int id, const char* text)
{
    const HWND combo = GetDlgItem(chooser, id);
    const auto i = SendMessageA(combo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text));
    EXPECT_NE(CB_ERR, i) << text;
    SendMessageA(combo, CB_SETCURSEL, WPARAM(i), 0);
    SendMessageA(chooser, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

void ChooseFace(DialogDriver& d, const char* face, const char* style)
{
    d.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDC_VM_CHOOSE_FONT); });
    d.Then(kFontCaption, [face, style](HWND chooser) {
        SelectInCombo(chooser, kFontFace, face);
        SelectInCombo(chooser, kFontStyle, style);
        PostClick(chooser, IDOK);
    });
}

FontChooserRecord* FontChooserRecord::current = nullptr;

namespace {

BOOL WINAPI RecordChooseFont(LPCHOOSEFONTA cf)
{
    FontChooserRecord* r = FontChooserRecord::current;
    ++r->calls;
    r->record = *cf;
    if (r->scribble) {
        std::memset(cf->lpLogFont, 0xEE, sizeof *cf->lpLogFont);
        r->answer = FALSE;
    } else {
        r->answer = r->patch->original<BOOL(WINAPI*)(LPCHOOSEFONTA)>()(cf);
    }
    r->chosen = *cf->lpLogFont;
    return r->answer;
}

}  // namespace

FontChooserRecorder::FontChooserRecorder()
    : patch_(Plugin(), "comdlg32.dll", "ChooseFontA", reinterpret_cast<const void*>(&RecordChooseFont))
{
    patch = &patch_;
    current = this;
}

Frame::Frame() : storage(200, 100), bitmap(&storage), before(PatternFrame(200, 100))
{
    std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
    info = MakeRenderInfo(0, Point3{0, -10, 0}, Point3{0, 0, 0}, 90.0f, 200, 100);
    storage.SetRenderInfo(&info);
}

int Frame::Render(ImageFilter* f)
{
    f->SetSource(&bitmap);
    const int r = f->RenderFrame(nullptr);
    f->SetSource(nullptr);
    return r;
}
