// A disk file double-clicked in a file manager: the desktop starts the disk files' default
// program with the file (the desktop entry's Exec line, %f filled in), which is the launcher
// running the simple mount dialog. Here the launcher runs in this process, against a real
// kernel host, so the dialog is answered from inside: the password typed, OK pressed. The
// volume is then mounted with that file.
#include "components/tests/host_fixture.h"
#include "platform/shell/desktop_entry.h"
#include "platform/shell/shell.h"
#include "platform/shell/tests/desktop_entry_reading.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"
#include "siblings/desktop_entries.h"
#include "siblings/launcher.h"
#include "volume/testing/fat_container.h"

#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace uit = hv::ui::testing;
using desktop_entry_testing::ReadAll;
using desktop_entry_testing::Value;

const std::string kBin = std::string(HV_BINARY_DIR) + "/bin";

class DesktopOpenDisk : public hv::components::testing::OnKernelHost<::testing::Test> {};

TEST_F(DesktopOpenDisk, DoubleClickedDiskFileMountsWithItsFile) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs FUSE: /dev/fuse cannot be opened here";
    // A name with a space and no other dot than its extension's, as users name them.
    const std::string file = dir_ + "/Travel Disk.HVD";
    ASSERT_EQ(hv::volume::testing::CreateFatContainer(file), 0);

    // The entries as scripts/run installs them for the user; the disk files' program is the
    // one whose entry takes their type.
    std::vector<std::string> report;
    ASSERT_EQ(hv::siblings::InstallSuiteDesktopEntries(kBin, &report), 0u);
    std::string exec;
    for (const auto& entry : hv::siblings::SuiteDesktopEntries(kBin)) {
        const std::string text = ReadAll(hv::shell::UserApplicationsFolder() + "/" + entry.id + ".desktop");
        if (Value(text, "MimeType").find(hv::siblings::kDiskMimeType) != std::string::npos) exec = Value(text, "Exec");
    }
    ASSERT_FALSE(exec.empty()) << "no desktop entry opens disk files";
    std::vector<std::string> args;
    ASSERT_TRUE(hv::shell::ExpandExecValue(exec, {file}, &args)) << exec;
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], kBin + "/hv-launch");

    // The dialog as the user sees it: the file filled in; the password typed and OK.
    std::string shown_file;
    bool shown = false;
    uit::WhenModal(
        "simple mount of a double-clicked disk file",
        [&](QWidget* w) {
            shown = true;
            CWnd* dialog = CWnd::FromHandle(hv::ui::HwndOf(w));
            CString text;
            dialog->GetDlgItemText(1031, text);
            shown_file = text;
            dialog->SetDlgItemText(1218, "password");
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDOK);
            // A dialog still open after OK said why in a box; it is closed for the test to end.
            if (w->isVisible())
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        60000);
    const int rc = hv::siblings::RunDesktopExport(std::vector<std::string>(args.begin() + 1, args.end()));
    ASSERT_TRUE(shown) << "the mount dialog was not shown";
    EXPECT_EQ(shown_file, file);
    EXPECT_EQ(rc, 0);

    CDriverClient client;
    DriveTextList letters, paths;
    DriveValueList values;
    ASSERT_TRUE(client.GetMountedDrives(letters, values, paths));
    ASSERT_EQ(paths.size(), 1u) << host_.Log();
    EXPECT_EQ(paths[0], file);
}

} // namespace
