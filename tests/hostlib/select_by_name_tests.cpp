// The stand-in's select-by-name dialog (Scene::SelectByNameDialog), run for real
// and driven from inside its modal loop.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hostlib/hostlib.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/fault_watch.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"

namespace {

using Names = std::vector<std::string>;

/// A callback that answers as told and records what it was asked.
class RecordingCallback : public SelectByNameCallback {
public:
    const char* title = "Pick a Node";
    const char* button = "Take";
    BOOL single = TRUE;
    BOOL useFilter = FALSE;
    std::set<std::string> refused;  ///< Filter answers 0 for these
    BOOL useProc = TRUE;
    BOOL customHilite = FALSE;
    std::set<std::string> hilited;  ///< DoHilite answers nonzero for these
    BOOL showHiddenAndFrozen = FALSE;

    Names calls;        ///< each question by name, a run of the same question once
    Names filterAsked;  ///< nodes Filter was asked about, in order
    Names hiliteAsked;
    int procCalls = 0;
    std::vector<INode*> procNodes;  ///< what the last Proc was given

    const char* DialogTitle() override { return Note("DialogTitle"), title; }
    const char* ButtonText() override { return Note("ButtonText"), button; }
    BOOL SingleSelect() override { return Note("SingleSelect"), single; }
    BOOL UseFilter() override { return Note("UseFilter"), useFilter; }
    int Filter(INode* node) override
    {
        Note("Filter");
        filterAsked.push_back(node->NodeName());
        return refused.count(node->NodeName()) ? 0 : 1;
    }
    BOOL UseProc() override { return Note("UseProc"), useProc; }
    void Proc(INodeTab& nodes) override
    {
        Note("Proc");
        ++procCalls;
        procNodes.clear();
        for (int i = 0; i < nodes.Count(); ++i)
            procNodes.push_back(nodes[i]);
    }
    BOOL DoCustomHilite() override { return Note("DoCustomHilite"), customHilite; }
    BOOL DoHilite(INode* node) override
    {
        Note("DoHilite");
        hiliteAsked.push_back(node->NodeName());
        return hilited.count(node->NodeName()) ? TRUE : FALSE;
    }
    BOOL ShowHiddenAndFrozen() override { return Note("ShowHiddenAndFrozen"), showHiddenAndFrozen; }

private:
    void Note(const char* question)
    {
        if (calls.empty() || calls.back() != question)
            calls.push_back(question);
    }
};

Names ListItems(HWND list)
{
    Names items;
    const int count = int(SendMessageA(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        char text[64] = {};
        SendMessageA(list, LB_GETTEXT, i, LPARAM(text));
        items.push_back(text);
    }
    return items;
}

Names SelectedItems(HWND list)
{
    const Names items = ListItems(list);
    Names selected;
    for (int i = 0; i < int(items.size()); ++i)
        if (SendMessageA(list, LB_GETSEL, i, 0) > 0)
            selected.push_back(items[size_t(i)]);
    return selected;
}

/// A scene of five nodes, one hidden and one frozen, and a recording callback.
/// After every test, no fault was raised.
class SelectByName : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"box", "hidden tag", "sphere", "frozen tag", "cone"})
            scene.AddNode(name);
        scene.NodeAt(1)->hidden = true;
        scene.NodeAt(3)->frozen = true;
    }
    void TearDown() override
    {
        EXPECT_TRUE(faults.ok());
        EXPECT_EQ(0, faults.Faults()) << "faults raised during the test";
    }

    /// Runs the dialog with the driver's steps; its answer.
    int RunDialog(Interface& host)
    {
        INT_PTR answer = driver.Run([&] { return INT_PTR(host.SelectByNameDialog(&callback)); });
        EXPECT_TRUE(driver.Completed()) << driver.Describe();
        return int(answer);
    }
    int RunDialog() { return RunDialog(scene); }

    /// The first dialog of the run; null before it opened.
    HWND Dialog() const { return driver.First(); }
    /// The owner of the first dialog when it was activated; null before it opened.
    HWND FirstOwner() const { return driver.Seen().empty() ? nullptr : driver.Seen().front().owner; }
    HWND List() const { return GetDlgItem(Dialog(), kSelectByNameList); }
    /// Names of what the last Proc was given.
    Names ProcNames() const
    {
        Names names;
        for (INode* node : callback.procNodes)
            names.push_back(node->NodeName());
        return names;
    }
    int ListIndex(const char* name) const
    {
        return int(SendMessageA(List(), LB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(name)));
    }
    void ClickOk() const { SendMessageA(GetDlgItem(Dialog(), IDOK), BM_CLICK, 0, 0); }

    Scene scene;
    RecordingCallback callback;
    DialogDriver driver;
    FaultWatch faults;
};

TEST_F(SelectByName, AsksTheCallbackInOrderAndShowsItsTitleButtonAndVisibleNodes)
{
    HWND owner = CreateWindowExA(0, "STATIC", "owner", WS_POPUP | WS_VISIBLE | WS_CAPTION, 50, 0, 300, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
    SetActiveWindow(owner);
    ASSERT_EQ(owner, GetActiveWindow());
    RECT dialogBox = {};
    driver.ThenOnCurrent([&](HWND) {
        GetWindowRect(Dialog(), &dialogBox);
        EXPECT_EQ("Pick a Node", WindowText(Dialog()));
        EXPECT_EQ("Take", ItemText(Dialog(), IDOK));
        EXPECT_EQ("Cancel", ItemText(Dialog(), IDCANCEL));
        const LONG style = GetWindowLongA(List(), GWL_STYLE);
        EXPECT_FALSE(style & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) << "one choice";
        EXPECT_EQ((Names{"box", "sphere", "cone"}), ListItems(List()));
        EXPECT_EQ(Names{}, SelectedItems(List()));
        SendMessageA(List(), LB_SETCURSEL, ListIndex("sphere"), 0);
        ClickOk();
    });
    EXPECT_EQ(1, RunDialog());
    EXPECT_EQ(owner, FirstOwner()) << "over the active window";
    RECT work;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_LE(work.top, dialogBox.top) << "taller than its owner near the top: the caption stays on screen";
    DestroyWindow(owner);
    EXPECT_EQ((Names{"DialogTitle", "ButtonText", "SingleSelect", "UseFilter", "ShowHiddenAndFrozen", "DoCustomHilite",
                     "UseProc", "Proc"}),
              callback.calls);
    EXPECT_EQ(Names{}, callback.filterAsked) << "no filter asked for";
    EXPECT_EQ(Names{}, callback.hiliteAsked) << "no highlight asked for";
    ASSERT_EQ(1, callback.procCalls);
    ASSERT_EQ(1u, callback.procNodes.size());
    EXPECT_EQ(scene.NodeAt(2), callback.procNodes[0]) << "the scene's own node";
}

TEST_F(SelectByName, HiddenAndFrozenNodesAreListedOnlyWhenAsked)
{
    for (BOOL show : {FALSE, TRUE}) {
        SCOPED_TRACE(show);
        callback.showHiddenAndFrozen = show;
        Names listed;
        DialogDriver again;
        again.ThenOnCurrent([&](HWND dialog) {
            listed = ListItems(GetDlgItem(dialog, kSelectByNameList));
            EndDialog(dialog, IDCANCEL);
        });
        EXPECT_EQ(0, again.Run([&] { return INT_PTR(scene.SelectByNameDialog(&callback)); }));
        EXPECT_TRUE(again.Completed()) << again.Describe();
        const Names expected =
            show ? Names{"box", "hidden tag", "sphere", "frozen tag", "cone"} : Names{"box", "sphere", "cone"};
        EXPECT_EQ(expected, listed);
    }
}

TEST_F(SelectByName, FilterIsAskedAboutEveryNodeAndListsOnlyWhatItAccepts)
{
    callback.useFilter = TRUE;
    callback.refused = {"sphere", "hidden tag"};
    callback.showHiddenAndFrozen = TRUE;
    driver.ThenOnCurrent([this](HWND) {
        EXPECT_EQ((Names{"box", "frozen tag", "cone"}), ListItems(List()));
        ClickOk();
    });
    EXPECT_EQ(1, RunDialog());
    EXPECT_EQ((Names{"box", "hidden tag", "sphere", "frozen tag", "cone"}), callback.filterAsked);
    EXPECT_EQ((Names{"DialogTitle", "ButtonText", "SingleSelect", "UseFilter", "Filter", "ShowHiddenAndFrozen",
                     "DoCustomHilite", "UseProc", "Proc"}),
              callback.calls);
}

struct ChoiceCase {
    const char* label;
    BOOL single;
    bool customHilite;  ///< the callback highlights "sphere" and "cone"
    Names preselected;  ///< what the list shows chosen at opening
    Names clicked;      ///< then chosen by the test (LB_SETSEL, or LB_SETCURSEL for one choice)
    Names handedOver;   ///< what Proc gets after OK
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }

class SelectByNameChoice : public SelectByName, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(SelectByNameChoice, PreselectsTheHighlightedAndHandsOverWhatIsChosenOnOk)
{
    const ChoiceCase& c = GetParam();
    callback.single = c.single;
    callback.customHilite = c.customHilite;
    callback.hilited = {"sphere", "cone"};
    driver.ThenOnCurrent([&](HWND) {
        const LONG style = GetWindowLongA(List(), GWL_STYLE);
        EXPECT_EQ(!c.single, (style & LBS_EXTENDEDSEL) != 0);
        EXPECT_EQ((Names{"box", "sphere", "cone"}), ListItems(List())) << "the same list either way";
        EXPECT_EQ(c.preselected, SelectedItems(List()));
        for (const std::string& name : c.clicked) {
            if (c.single)
                SendMessageA(List(), LB_SETCURSEL, ListIndex(name.c_str()), 0);
            else
                SendMessageA(List(), LB_SETSEL, TRUE, ListIndex(name.c_str()));
        }
        ClickOk();
    });
    EXPECT_EQ(1, RunDialog());
    const Names asked = c.customHilite ? Names{"box", "sphere", "cone"} : Names{};
    EXPECT_EQ(asked, callback.hiliteAsked) << "each listed node, when asked for";
    EXPECT_EQ(1, callback.procCalls);
    EXPECT_EQ(c.handedOver, ProcNames());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectByNameChoice,
    ::testing::Values(
        ChoiceCase{"OneChoiceNothingChosen", TRUE, false, {}, {}, {}},
        ChoiceCase{"SeveralNothingChosen", FALSE, false, {}, {}, {}},
        ChoiceCase{"OneChoiceTakesTheLastClicked", TRUE, false, {}, {"box", "cone"}, {"cone"}},
        ChoiceCase{"SeveralInListOrder", FALSE, false, {}, {"cone", "box"}, {"box", "cone"}},
        ChoiceCase{"OneChoicePreselectsTheFirstHighlighted", TRUE, true, {"sphere"}, {}, {"sphere"}},
        ChoiceCase{"SeveralPreselectsEveryHighlighted", FALSE, true, {"sphere", "cone"}, {}, {"sphere", "cone"}},
        ChoiceCase{
            "SeveralAddedToThePreselection", FALSE, true, {"sphere", "cone"}, {"box"}, {"box", "sphere", "cone"}}),
    LabelAsName());

enum class Close { kOkButton, kEnter, kDoubleClick, kCancelButton, kEscape, kCloseBox };

struct CloseCase {
    const char* label;
    Close how;
    int answer;  ///< 1: confirmed, and Proc gets handedOver
    Names handedOver;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.label; }

class SelectByNameClose : public SelectByName, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SelectByNameClose, ConfirmingAnswersOneAndCallsProcCancellingAnswersZero)
{
    const CloseCase& c = GetParam();
    driver.ThenOnCurrent([&](HWND) {
        SendMessageA(List(), LB_SETCURSEL, ListIndex("sphere"), 0);
        SetFocus(List());
        RECT item;
        SendMessageA(List(), LB_GETITEMRECT, ListIndex("cone"), LPARAM(&item));
        const LPARAM at = MAKELPARAM(item.left + 3, (item.top + item.bottom) / 2);
        switch (c.how) {
        case Close::kOkButton: ClickOk(); break;
        case Close::kEnter: PostMessageA(List(), WM_KEYDOWN, VK_RETURN, 1); break;
        case Close::kDoubleClick:
            PostMessageA(List(), WM_LBUTTONDOWN, MK_LBUTTON, at);
            PostMessageA(List(), WM_LBUTTONUP, 0, at);
            PostMessageA(List(), WM_LBUTTONDBLCLK, MK_LBUTTON, at);
            PostMessageA(List(), WM_LBUTTONUP, 0, at);
            break;
        case Close::kCancelButton: SendMessageA(GetDlgItem(Dialog(), IDCANCEL), BM_CLICK, 0, 0); break;
        case Close::kEscape: PostMessageA(List(), WM_KEYDOWN, VK_ESCAPE, 1); break;
        case Close::kCloseBox: SendMessageA(Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0); break;
        }
    });
    EXPECT_EQ(c.answer, RunDialog());
    EXPECT_EQ(c.answer == 1 ? 1 : 0, callback.procCalls);
    EXPECT_EQ(c.handedOver, ProcNames());
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectByNameClose,
                         ::testing::Values(CloseCase{"OkButton", Close::kOkButton, 1, {"sphere"}},
                                           CloseCase{"Enter", Close::kEnter, 1, {"sphere"}},
                                           CloseCase{"DoubleClickOnAnItem", Close::kDoubleClick, 1, {"cone"}},
                                           CloseCase{"CancelButton", Close::kCancelButton, 0, {}},
                                           CloseCase{"Escape", Close::kEscape, 0, {}},
                                           CloseCase{"CloseBox", Close::kCloseBox, 0, {}}),
                         LabelAsName());

TEST_F(SelectByName, WithoutUseProcConfirmingAnswersOneAndCallsNoProc)
{
    callback.useProc = FALSE;
    driver.ThenOnCurrent([this](HWND) {
        SendMessageA(List(), LB_SETCURSEL, 0, 0);
        ClickOk();
    });
    EXPECT_EQ(1, RunDialog());
    EXPECT_EQ(0, callback.procCalls);
}

TEST_F(SelectByName, TheHostsOwnEmptySceneListsNothing)
{
    SetHostInterface(nullptr);
    Names listed{"not read"};
    driver.ThenOnCurrent([&](HWND) {
        listed = ListItems(List());
        ClickOk();
    });
    EXPECT_EQ(1, RunDialog(*HostInterface()));
    EXPECT_EQ(Names{}, listed);
    EXPECT_EQ(1, callback.procCalls);
    EXPECT_EQ(Names{}, ProcNames());
}

INT_PTR WINAPI RefuseDialog(HINSTANCE, LPCSTR, HWND, DLGPROC, LPARAM) { return -1; }

TEST_F(SelectByName, AnswersZeroWithoutACallbackOrWhenTheDialogCannotBeShown)
{
    EXPECT_EQ(0, scene.SelectByNameDialog(nullptr));
    ImportPatch refuse(GetModuleHandleA("VMHOST.DLL"), "user32.dll", "DialogBoxParamA",
                       reinterpret_cast<const void*>(&RefuseDialog));
    ASSERT_TRUE(refuse.ok());
    EXPECT_EQ(0, scene.SelectByNameDialog(&callback));
    EXPECT_EQ(0, callback.procCalls);
}

}  // namespace
