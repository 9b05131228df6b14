// The control dialog: template 102, modal over the host's window, editing the
// filter's settings in place.
#include "ui/control_dialog.h"

#include <cmath>
#include <cstring>

#include "filter/text_overlay_filter.h"
#include "host/custctrl.h"
#include "module/module_state.h"
#include "ui/font_chooser.h"
#include "ui/object_picker.h"
#include "ui/resource_ids.h"

TextOverlayFilter* EditedFilter = nullptr;
OverlaySettings SettingsSnapshot = {};

namespace {

constexpr const char* kNoObjectText = "Undefined";
constexpr const char* kSwatchTitle = "Text Color";
constexpr int kSizeMinimum = 0;
constexpr int kSizeMaximum = 9999;
constexpr int kNumberBufferBytes = 260;

/// True once the open dialog has been ended by Cancel: its closing then copies
/// nothing back. Reset at every opening.
bool gEndedByCancel = false;

/// The filter that holds the module's one control dialog, from ShowControl's
/// start to its end; null while none does.
TextOverlayFilter* volatile gDialogHolder = nullptr;

/// Claims the module's one control dialog for a filter for the life of the
/// object; held() is false when another ShowControl holds it already.
class DialogClaim {
public:
    explicit DialogClaim(TextOverlayFilter* filter)
        : held_(InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&gDialogHolder), filter, nullptr) ==
                nullptr)
    {
    }
    ~DialogClaim()
    {
        if (held_)
            InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&gDialogHolder), nullptr);
    }
    bool held() const { return held_; }

    DialogClaim(const DialogClaim&) = delete;
    DialogClaim& operator=(const DialogClaim&) = delete;

private:
    bool held_;
};

bool IsLineBox(int id) { return id >= IDC_VM_LINE_FIRST && id <= IDC_VM_LINE_LAST; }

BYTE ChannelToByte(float v)
{
    if (!std::isfinite(v))
        return 0;
    double m = std::fmod(std::trunc(double(v) * 255.0 + 0.5), 256.0);
    if (m < 0.0)
        m += 256.0;
    return BYTE(m);
}

}  // namespace

int32_t DecimalValue(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulated as a magnitude up to 2^31, the largest any 32-bit result needs.
    const int64_t limit = negative ? -int64_t(INT32_MIN) : int64_t(INT32_MAX);
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return int32_t(negative ? -magnitude : magnitude);
}

COLORREF PackedRgbFromColor(const Color& color)
{
    return RGB(ChannelToByte(color.r), ChannelToByte(color.g), ChannelToByte(color.b));
}

INT_PTR CALLBACK ControlDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        EditedFilter = reinterpret_cast<TextOverlayFilter*>(lParam);
    TextOverlayFilter* filter = EditedFilter;
    if (!filter)
        return FALSE;
    const BOOL answer = filter->HandleControlMessage(dialog, message, wParam, lParam);
    if (message == WM_DESTROY)
        EditedFilter = nullptr;
    return answer;
}

int TextOverlayFilter::ShowControl(HWND parent)
{
    // The snapshot and the edited filter are the module's, one of each: a second
    // dialog would let one filter's Cancel restore the other's settings.
    DialogClaim claim(this);
    if (!claim.held())
        return 0;
    return int(DialogBoxParamA(gModule.instance, MAKEINTRESOURCEA(IDD_VM_CONTROL), parent, ControlDlgProc,
                               reinterpret_cast<LPARAM>(this)));
}

BOOL TextOverlayFilter::HandleControlMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        CenterWindow(dialog, GetParent(dialog));
        SetCursor(LoadCursorA(nullptr, IDC_ARROW));
        SettingsSnapshot = settings;
        gEndedByCancel = false;
        SetDlgItemTextA(dialog, IDC_VM_OBJECT_NAME, settings.nodeName[0] != '\0' ? settings.nodeName : kNoObjectText);
        InitControls(dialog);
        return TRUE;  // the platform gives the focus to the first tab stop

    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        const int notification = HIWORD(wParam);
        if (id == IDOK) {
            EndDialog(dialog, 1);
        } else if (id == IDCANCEL) {
            settings = SettingsSnapshot;
            gEndedByCancel = true;
            EndDialog(dialog, 0);
        } else if (IsLineBox(id)) {
            if (notification == EN_SETFOCUS)
                DisableAccelerators();
            else if (notification == EN_KILLFOCUS)
                EnableAccelerators();
            else if (notification == EN_CHANGE)
                CopyLineBox(dialog, id);
        } else if (id == IDC_VM_BROWSE) {
            BrowseForObject(dialog);
        } else if (id == IDC_VM_CHOOSE_FONT) {
            ChooseTextFont(dialog, &settings.font);
        }
        return TRUE;
    }

    case WM_DESTROY:
        ReleasePickCallback();
        ReadBackControls(dialog);
        return TRUE;

    default: return FALSE;
    }
}

void TextOverlayFilter::InitControls(HWND dialog)
{
    HWND sizeBox = GetDlgItem(dialog, IDC_VM_SIZE_EDIT);
    sizeEdit = GetICustEdit(sizeBox);
    if (sizeEdit)
        sizeEdit->SetText(settings.size);

    sizeSpinner = GetISpinner(GetDlgItem(dialog, IDC_VM_SIZE_SPINNER));
    if (sizeSpinner) {
        sizeSpinner->SetLimits(kSizeMinimum, kSizeMaximum, FALSE);
        sizeSpinner->SetValue(settings.size, FALSE);
        sizeSpinner->LinkToEdit(sizeBox, EDITTYPE_INT);
    }

    for (int i = 0; i < 2; ++i) {
        positionEdits[i] = GetICustEdit(GetDlgItem(dialog, IDC_VM_X_EDIT + i));
        if (positionEdits[i])
            positionEdits[i]->SetText(i == 0 ? settings.x : settings.y);
    }

    colorSwatch =
        GetIColorSwatch(GetDlgItem(dialog, IDC_VM_COLOR_SWATCH), PackedRgbFromColor(settings.color), kSwatchTitle);

    for (int i = 0; i < kLineCount; ++i)
        SendMessageA(GetDlgItem(dialog, IDC_VM_LINE_FIRST + i), WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(settings.lines[i]));
}

void TextOverlayFilter::CopyLineBox(HWND dialog, int id)
{
    char* line = settings.lines[id - IDC_VM_LINE_FIRST];
    // The box sets no limit on its text; the copy stops at the line's width.
    const LRESULT length = SendDlgItemMessageA(dialog, id, WM_GETTEXTLENGTH, 0, 0);
    const WPARAM room = length >= 0 && length < kLineBytes ? WPARAM(length) + 1 : WPARAM(kLineBytes);
    SendDlgItemMessageA(dialog, id, WM_GETTEXT, room, reinterpret_cast<LPARAM>(line));
}

void TextOverlayFilter::ReadBackControls(HWND dialog)
{
    const bool keep = !gEndedByCancel;
    if (keep)
        for (int i = 0; i < kLineCount; ++i)
            CopyLineBox(dialog, IDC_VM_LINE_FIRST + i);

    char number[kNumberBufferBytes];
    if (sizeEdit) {
        if (keep) {
            sizeEdit->GetText(number, kNumberBufferBytes);
            settings.size = DecimalValue(number);
        }
        ReleaseICustEdit(sizeEdit);
        sizeEdit = nullptr;
    }
    if (sizeSpinner) {
        ReleaseISpinner(sizeSpinner);
        sizeSpinner = nullptr;
    }
    for (int i = 0; i < 2; ++i) {
        if (!positionEdits[i])
            continue;
        if (keep) {
            positionEdits[i]->GetText(number, kNumberBufferBytes);
            (i == 0 ? settings.x : settings.y) = DecimalValue(number);
        }
        ReleaseICustEdit(positionEdits[i]);
        positionEdits[i] = nullptr;
    }
    if (colorSwatch) {
        if (keep)
            settings.color = Color(DWORD(colorSwatch->GetColor()));
        ReleaseIColorSwatch(colorSwatch);
        colorSwatch = nullptr;
    }
}

void TextOverlayFilter::BrowseForObject(HWND dialog)
{
    ObjectPickCallback* picker = ObjectPickCallback::Create(this);
    if (!picker)
        return;  // no memory for the callback: the picker does not open
    ReleasePickCallback();
    pickCallback = picker;
    if (Max()->SelectByNameDialog(pickCallback) && settings.nodeName[0] != '\0')
        SetDlgItemTextA(dialog, IDC_VM_OBJECT_NAME, settings.nodeName);
}

void TextOverlayFilter::ReleasePickCallback()
{
    ObjectPickCallback::Release(pickCallback);
    pickCallback = nullptr;
}
