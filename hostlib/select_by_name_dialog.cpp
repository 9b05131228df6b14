// The stand-in's select-by-name dialog: template VM_SELECT_BY_NAME_DIALOG of
// VMHOST.DLL, a list of the scene's nodes by name in scene order.
#include "hostlib/select_by_name_dialog.h"

#include <memory>
#include <new>

#include "host/custctrl.h"
#include "hostlib/control_windows.h"

namespace {

/// Room for a fixed number of T, taken from the heap without exceptions, and how
/// many of them are in use.
template <class T>
class FixedList {
public:
    /// False when there is no memory for `capacity` entries.
    bool Allocate(size_t capacity)
    {
        items_.reset(new (std::nothrow) T[capacity ? capacity : 1]());
        capacity_ = items_ ? capacity : 0;
        size_ = 0;
        return items_ != nullptr;
    }
    /// Entries beyond the capacity are dropped.
    void Add(T item)
    {
        if (size_ < capacity_)
            items_[size_++] = item;
    }
    void Clear() { size_ = 0; }
    T* data() const { return items_.get(); }
    size_t size() const { return size_; }
    T operator[](size_t i) const { return items_[i]; }

private:
    std::unique_ptr<T[]> items_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

/// Moves a window centred over a small owner down or right until its top left
/// corner, and with it the caption, is inside the work area.
void KeepCaptionOnScreen(HWND window)
{
    RECT box, work;
    if (!GetWindowRect(window, &box) || !SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0))
        return;
    if (box.left >= work.left && box.top >= work.top)
        return;
    SetWindowPos(window, nullptr, box.left < work.left ? work.left : box.left, box.top < work.top ? work.top : box.top,
                 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

/// One run of the dialog: the callback's answers, what is listed and what was
/// chosen. Every list has room for all the scene's nodes before the dialog
/// opens, so that nothing is allocated inside the dialog procedure.
class SelectByNameRun {
public:
    SelectByNameRun(Scene& scene, SelectByNameCallback& callback) : scene_(scene), callback_(callback) {}

    /// False when there is no memory for the lists.
    bool Reserve();
    /// The dialog's answer: 1 for confirmed, 0 for cancelled, -1 when it could not be shown.
    INT_PTR Run(HWND owner);
    bool UseProc() const { return useProc_; }
    /// The chosen nodes in list order; valid until the run ends.
    INodeTab Chosen() const { return INodeTab(chosen_.data(), int(chosen_.size())); }

private:
    static INT_PTR CALLBACK Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Handle(UINT message, WPARAM wParam);
    /// False when the dialog cannot be set up (the list could not be made).
    bool Open();
    /// The list box becomes one with LBS_EXTENDEDSEL in the same place and tab
    /// position: a list box's choice style is fixed when it is created.
    bool AllowSeveral();
    void FillList();
    void Preselect();
    void Confirm();

    Scene& scene_;
    SelectByNameCallback& callback_;
    int nodeCount_ = 0;  ///< the scene's nodes when the run began; only those are listed
    HWND dialog_ = nullptr;
    HWND list_ = nullptr;
    bool single_ = true;
    bool useProc_ = false;
    FixedList<bool> accepted_;  ///< by scene index: the filter lets the node be listed
    FixedList<INode*> listed_;  ///< by list index
    FixedList<int> selection_;  ///< room for the list indexes read back at confirmation
    FixedList<INode*> chosen_;
};

bool SelectByNameRun::Reserve()
{
    nodeCount_ = scene_.NodeCount();
    const size_t count = size_t(nodeCount_);
    return accepted_.Allocate(count) && listed_.Allocate(count) && selection_.Allocate(count) &&
           chosen_.Allocate(count);
}

INT_PTR SelectByNameRun::Run(HWND owner)
{
    return DialogBoxParamA(HostModuleInstance(), MAKEINTRESOURCEA(kSelectByNameDialogId), owner, Procedure,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK SelectByNameRun::Procedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, DWLP_USER, lParam);
        auto* run = reinterpret_cast<SelectByNameRun*>(lParam);
        run->dialog_ = dialog;
        if (!run->Open())
            EndDialog(dialog, -1);
        return TRUE;
    }
    auto* run = reinterpret_cast<SelectByNameRun*>(GetWindowLongPtrA(dialog, DWLP_USER));
    return run ? run->Handle(message, wParam) : FALSE;
}

INT_PTR SelectByNameRun::Handle(UINT message, WPARAM wParam)
{
    if (message != WM_COMMAND)
        return FALSE;
    switch (LOWORD(wParam)) {
    case IDOK: Confirm(); break;
    case IDCANCEL: EndDialog(dialog_, 0); break;
    case kSelectByNameList:
        if (HIWORD(wParam) == LBN_DBLCLK)
            Confirm();
        break;
    default: break;
    }
    return TRUE;
}

bool SelectByNameRun::Open()
{
    list_ = GetDlgItem(dialog_, kSelectByNameList);
    if (const char* title = callback_.DialogTitle())
        SetWindowTextA(dialog_, title);
    if (const char* button = callback_.ButtonText())
        SetDlgItemTextA(dialog_, IDOK, button);
    single_ = callback_.SingleSelect() != FALSE;
    if (!single_ && !AllowSeveral())
        return false;
    FillList();
    Preselect();
    useProc_ = callback_.UseProc() != FALSE;
    CenterWindow(dialog_, GetParent(dialog_));
    KeepCaptionOnScreen(dialog_);
    return true;
}

bool SelectByNameRun::AllowSeveral()
{
    RECT place;
    GetWindowRect(list_, &place);
    MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&place), 2);
    const DWORD style = DWORD(GetWindowLongA(list_, GWL_STYLE)) | LBS_EXTENDEDSEL;
    const DWORD extended = DWORD(GetWindowLongA(list_, GWL_EXSTYLE));
    HWND several = CreateWindowExA(extended, "LISTBOX", "", style, place.left, place.top, place.right - place.left,
                                   place.bottom - place.top, dialog_,
                                   reinterpret_cast<HMENU>(INT_PTR(kSelectByNameList)), HostModuleInstance(), nullptr);
    if (!several)
        return false;
    SendMessageA(several, WM_SETFONT, SendMessageA(list_, WM_GETFONT, 0, 0), FALSE);
    SetWindowPos(several, list_, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    DestroyWindow(list_);
    list_ = several;
    return true;
}

void SelectByNameRun::FillList()
{
    const bool filter = callback_.UseFilter() != FALSE;
    for (int i = 0; i < nodeCount_; ++i)
        accepted_.Add(!filter || callback_.Filter(scene_.NodeAt(i)));
    const bool showAll = callback_.ShowHiddenAndFrozen() != FALSE;
    for (int i = 0; i < nodeCount_; ++i) {
        SceneNode* node = scene_.NodeAt(i);
        if (!accepted_[size_t(i)] || (!showAll && (node->hidden || node->frozen)))
            continue;
        const LRESULT at = SendMessageA(list_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(node->NodeName()));
        if (at == LB_ERR || at == LB_ERRSPACE)
            break;
        listed_.Add(node);
    }
}

void SelectByNameRun::Preselect()
{
    if (!callback_.DoCustomHilite())
        return;
    bool first = true;
    for (size_t i = 0; i < listed_.size(); ++i) {
        if (!callback_.DoHilite(listed_[i]))
            continue;
        if (!single_)
            SendMessageA(list_, LB_SETSEL, TRUE, LPARAM(i));
        else if (first)
            SendMessageA(list_, LB_SETCURSEL, WPARAM(i), 0);
        first = false;
    }
}

void SelectByNameRun::Confirm()
{
    chosen_.Clear();
    if (single_) {
        const LRESULT at = SendMessageA(list_, LB_GETCURSEL, 0, 0);
        if (at >= 0 && size_t(at) < listed_.size())
            chosen_.Add(listed_[size_t(at)]);
    } else {
        // selection_ has room for every node of the scene, so for `count`.
        const LRESULT count = SendMessageA(list_, LB_GETSELCOUNT, 0, 0);
        if (count > 0 && size_t(count) <= listed_.size()) {
            int* indexes = selection_.data();
            const LRESULT got = SendMessageA(list_, LB_GETSELITEMS, WPARAM(count), reinterpret_cast<LPARAM>(indexes));
            for (LRESULT k = 0; k < got && k < count; ++k)
                if (indexes[k] >= 0 && size_t(indexes[k]) < listed_.size())
                    chosen_.Add(listed_[size_t(indexes[k])]);
        }
    }
    EndDialog(dialog_, 1);
}

}  // namespace

int RunSelectByNameDialog(Scene& scene, SelectByNameCallback& callback)
{
    SelectByNameRun run(scene, callback);
    if (!run.Reserve() || run.Run(GetActiveWindow()) != 1)
        return 0;
    if (run.UseProc()) {
        INodeTab chosen = run.Chosen();
        callback.Proc(chosen);
    }
    return 1;
}
