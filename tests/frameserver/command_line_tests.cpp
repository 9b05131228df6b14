// How vmbatch.exe's commands end, in-process: whatever is thrown ends as one
// line and the documented status, and nothing of ours leaves a callback that
// the platform or the plug-in calls as an exception.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "batch/frameserver/cli.h"
#include "batch/frameserver/plugin_host.h"
#include "tests/support/import_patch.h"
#include "tests/support/test_consoles.h"

namespace {

TEST(CommandLine, AnExceptionOfAnyKindEndsAsOneLineAndStatus2)
{
    FailingConsole<std::runtime_error> library(std::runtime_error("stdout is gone"));
    EXPECT_EQ(RunCommandLine({"settings", "--help"}, library), 2);
    EXPECT_EQ(library.errors, "vellumark: internal error: stdout is gone\n");
    FailingConsole<int> unknown(7);
    EXPECT_EQ(RunCommandLine({"settings", "--help"}, unknown), 2);
    EXPECT_EQ(unknown.errors, "vellumark: internal error: an exception of unknown type\n");
}

int WINAPI LengthBeyondAnyString(HWND) { return 0x7FFFFFF0; }

TEST(MessageBoxGuard, ABoxWhoseTextCannotBeKeptIsStillAnsweredAndCounted)
{
    MessageBoxGuard guard;
    EXPECT_EQ(MessageBoxW(nullptr, L"the text", L"the caption", MB_OK), IDOK);
    std::vector<MessageBoxGuard::Box> boxes = guard.TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "the caption");
    EXPECT_EQ(boxes[0].text, "the text");

    // The guard's hook runs inside MessageBox, in the platform's code: the
    // string it cannot make must not unwind through it.
    ImportPatch patch(GetModuleHandleW(nullptr), "user32.dll", "GetWindowTextLengthW",
                      reinterpret_cast<const void*>(&LengthBeyondAnyString));
    ASSERT_TRUE(patch.ok()) << "the guard no longer imports GetWindowTextLengthW";
    EXPECT_EQ(MessageBoxW(nullptr, L"the text", L"the caption", MB_OKCANCEL), IDOK);
    boxes = guard.TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "");
    EXPECT_EQ(boxes[0].text, "(its caption and text could not be kept)");
}

}  // namespace
