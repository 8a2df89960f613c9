// The legacy disk profile as a user reaches it: the export opens the sheet, whose disk drives
// page lists and dismounts legacy drives and changes a legacy volume's password through the
// old dialog, against the legacy driver module in an in-process kernel host.
// Before Qt, whose "slots" keyword would take a member name of it.
#include "legacy/client/core_utils.h"

#include "certificates/smartcard_pages.h"
#include "components/tests/disk_test_support.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/tests/legacy_test_support.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "legacy/ui/disk_profile.h"
#include "legacy/ui/mount_list_settings.h"
#include "platform/kernel/host.h"
#include "platform/ui/gdi.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/win32/com_runtime.h"
#include "shared/core/security.h"
#include "uiext/app/uiext_app.h"
#include "uiext/hv_uiext.h"
#include "uiext/testing/uiext_testing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QTimer>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace hv::kernel;
using hv::components::testing::HtmlBoxes;
namespace uit = hv::ui::testing;

// Two stream iterators span the whole file, the empty braces being the end-of-stream one. A file
// that cannot be opened gives an empty vector, not an error, so a caller that needs content has to
// check the size.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Works on a copy of the file in memory, so the volume on disk is not touched. False covers both a
// file shorter than a header and a header that the password does not open.
bool HeaderOpens(const std::string& path, const char* password) {
    std::vector<uint8_t> bytes = FileBytes(path);
    if (bytes.size() < kLegacyHeaderSize) return false;
    int32_t type = 0;
    // Starts as null and is freed on both outcomes, so a failed open that sets no context does not
    // leave a wild pointer for the free below.
    LegacyKeyContext* context = nullptr;
    const bool opened = legacyHeaderOpen(bytes.data(), password, &type, &context) == 0;
    keyContextFree(context);
    return opened;
}

// The host's port, counting the driver requests that reach it.
class CountingPort : public legacy_testing::HostPort {
public:
    using HostPort::HostPort;
    // Counts before forwarding, so a request that the driver refuses is counted as well. The
    // arguments and the result pass through unchanged.
    BOOL Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                 DWORD* returned) override {
        ++controls;
        return HostPort::Control(handle, code, input, inputSize, output, outputSize, returned);
    }
    // Runs over the whole test, mounts and page loads included. Tests therefore compare a value
    // taken just before an action with one taken after it, not the total with a fixed number.
    int controls = 0;
};

// Gives each test its own kernel host with both driver modules loaded, a temporary directory and a
// counting port installed as the legacy client's port. The client calls made by the helpers and by
// the pages thus end in the same in-process driver, where a volume mounted by a helper shows up in
// the sheet.
class LegacyProfile : public hv::uiext::testing::UiExtTest {
protected:
    void SetUp() override {
        UiExtTest::SetUp();
        // A fatal assertion here or below skips the test body but not TearDown, which is why
        // TearDown checks host_ before using it.
        ASSERT_EQ(randomPoolOpen(), 0);
        dir_ = hv::testing::MakeTempDir("legacy-profile");
        host_ = std::make_unique<Host>();
        ASSERT_EQ(host_->LoadDriver(HV_MARROWIN_MODULE, "marrowin"), STATUS_SUCCESS) << host_->error();
        ASSERT_EQ(host_->LoadDriver(HV_HALVD10_MODULE, "halvd10"), STATUS_SUCCESS) << host_->error();
        port_ = std::make_unique<CountingPort>(host_.get());
        // The setter hands back the port it replaces, kept so that TearDown can put it back.
        previous_port_ = SetLegacyDriverPort(port_.get());
    }
    void TearDown() override {
        // Teardown runs against the order of construction: the global port pointer is restored
        // before the port it named is destroyed, and the port goes before the host it points to.
        SetLegacyDriverPort(previous_port_);
        port_.reset();
        if (host_) {
            host_->Shutdown();
            EXPECT_TRUE(host_->Unload()) << host_->error();
            host_.reset();
        }
        randomPoolClose();
        UiExtTest::TearDown();
    }

    // The check is an EXPECT because gtest's fatal assertions only compile in functions returning
    // void. The path is returned even when creation failed, and it is also the name by which tests
    // mount, register and look up the volume.
    std::string NewVolume(const std::string& name, int32_t type, int32_t cipher, const char* password) {
        const std::string path = dir_ + "/" + name;
        LegacyFormatParams params{};
        EXPECT_EQ(coreCreateVolume(path, FALSE, 1048576, type, password, cipher, kLegacyPrfSha1, &params), 0);
        return path;
    }
    // Registers the containers in the mount list, each with its drive ("" when not mounted).
    static void Register(const std::vector<std::pair<std::string, std::string>>& disks) {
        // Entries are added behind whatever the record already holds, in the order given, and the
        // save happens inside the callback while the record is at hand.
        hv::legacy::UpdateMountList([&](hv::legacy::MountListSettings& record) {
            for (const auto& [path, drive] : disks) {
                CMountEntry entry;
                entry.FileName = path;
                entry.Drive = drive;
                record.m_List.Add(entry);
            }
            record.Save();
        });
    }
    // The drive is a zero-based index, so 4 is E: and 6 is G:. The client lives only for this
    // call, while the mount stays with the driver until Dismount, so each successful mount needs
    // its own dismount.
    bool Mount(int drive, const std::string& path, const char* password) {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        return client.OpenDriver() == 0 &&
               client.MountVolume(legacy_driver::DriveCode(drive, false), path, 0, password, FALSE);
    }
    // Takes the same zero-based index as Mount, but passes it on without a drive code. The error
    // and result values are only there to satisfy the call; a test learns no more than whether it
    // worked.
    bool Dismount(int drive) {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        DWORD error = 0;
        int result = 0;
        return client.OpenDriver() == 0 && client.DismountDrive(drive, &error, &result);
    }

    // Opens the profile through its export and runs `work` on its disk drives page.
    void WithProfile(const std::function<void(QWidget*, hv::legacy::CLegacyDiskProfileSheet&)>& work) {
        // Shows that the handler really ran. Without it, an export that returned without opening a
        // sheet would skip every check made inside the work.
        bool shown = false;
        // Has to be armed before the export is called, because the export returns only once the
        // sheet has closed. The sheet and its pages exist only while the work runs, so tests copy
        // out what they want to check afterwards.
        uit::WhenModal("legacy profile", [&](QWidget* w) {
            shown = true;
            auto* sheet =
                dynamic_cast<hv::legacy::CLegacyDiskProfileSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            // An EXPECT and not an ASSERT: a fatal one would leave the lambda before the cancel
            // click below, and the modal sheet would stay open with the export waiting on it.
            EXPECT_NE(sheet, nullptr);
            if (sheet) work(w, *sheet);
            uit::ClickControl(w, IDCANCEL);
        });
        EXPECT_EQ(ShowHalvornProfile(), 1);
        EXPECT_TRUE(shown);
    }

    // Changes a password through the page's button; the dialog gets the texts given.
    void ChangeThroughPage(hv::legacy::CDiskProfileListPage& page, const std::string& disk, const char* old_pw,
                           const char* new_pw, const char* verify, std::vector<std::string>* listed = nullptr) {
        // Armed before the command is sent, since that send does not return until the dialog has
        // closed.
        uit::WhenModal("change password", [&](QWidget* d) {
            CWnd* dialog = CWnd::FromHandlePermanent(hv::ui::HwndOf(d));
            ASSERT_NE(dialog, nullptr);
            CComboBox combo;
            // Binds a local object to the dialog's existing combo box so that its entries can be
            // read and selected. It is unbound again below, before the object goes out of scope
            // and while the dialog still needs the control.
            combo.SubclassDlgItem(1000, dialog);
            if (listed) {
                for (int i = 0; i < combo.GetCount(); ++i) {
                    CString text;
                    combo.GetLBText(i, text);
                    listed->push_back(text);
                }
            }
            // The index is negative when the disk is not offered. The fields are still filled and
            // pictured then, but the dialog is cancelled instead of confirmed, so no other disk's
            // password is changed by mistake.
            const int index = combo.FindStringExact(-1, disk.c_str());
            if (index >= 0) combo.SetCurSel(index);
            combo.UnsubclassWindow();
            dialog->SetDlgItemText(1095, old_pw);
            dialog->SetDlgItemText(2007, new_pw);
            dialog->SetDlgItemText(1082, verify);
            // The number keeps pictures apart when one test opens the dialog repeatedly; the seven
            // cases of RefusedChangesWriteNothing count from 1 to 7.
            hv::testing::SaveScreenshot(d, "legacy change password " + std::to_string(++shots_));
            if (index < 0) {
                uit::ClickControl(d, IDCANCEL);
                return;
            }
            uit::ClickControl(d, IDOK);
            // A refused entry keeps the dialog: closed here.
            uit::ProcessEvents(300);
            if (d->isVisible()) uit::ClickControl(d, IDCANCEL);
        });
        // The command goes straight to the page, so this path does not depend on the state of the
        // button. Press goes through the control instead.
        page.SendMessage(WM_COMMAND, MAKEWPARAM(2063, BN_CLICKED), 0);
        uit::ProcessEvents(100);
    }

    int shots_ = 0;
    std::string dir_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<CountingPort> port_;
    LegacyDriverPort* previous_port_ = nullptr;
};

// The texts are copied while the sheet is open and compared after it has closed. The smartcards
// page is looked up by count minus one, so its place at the end is checked apart from the number
// of pages.
TEST_F(LegacyProfile, TheSheetShowsTheLegacyPagesAndTheSmartcardsPageLast) {
    std::string info, title;
    int pages = 0;
    WithProfile([&](QWidget* w, hv::legacy::CLegacyDiskProfileSheet& sheet) {
        title = w->windowTitle().toStdString();
        pages = sheet.GetPageCount();
        EXPECT_EQ(sheet.GetPage(0), &sheet.m_Drives);
        EXPECT_NE(dynamic_cast<CSmartcardProfile*>(sheet.GetPage(pages - 1)), nullptr);
        hv::testing::SaveScreenshot(w, "legacy profile drives");
        info = sheet.m_Info.m_strText;
    });
    EXPECT_EQ(title, "Halvorn Profile");
    EXPECT_EQ(pages, 4);
    // A search from the back limited to position 0 can only match at the start, so this is a
    // prefix test: 0 means that the text begins with this line.
    EXPECT_EQ(info.rfind("Pentrel Intelligenece Client Edition 1.1\r\n", 0), 0u);
    // The line breaks at both ends and in the middle pin two whole, adjacent lines, so a longer
    // code or a line between them would fail.
    EXPECT_NE(info.find("\r\nProduct Code: HV-LD-1010\r\nProduct Manufacturer: Pellory Solutions\r\n"),
              std::string::npos);
}

// Holds the texts of one list row by column, 0 to 3 in member order. The defaulted comparison lets
// whole lists be compared at once.
struct Row {
    std::string letter, use, device, permission;
    bool operator==(const Row&) const = default;
};
// Found by gtest through the argument's namespace, so a failed comparison prints readable rows
// instead of raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.letter << "|" << row.use << "|" << row.device << "|" << row.permission;
}
std::vector<Row> Rows(hv::legacy::CDiskProfileListPage& page) {
    std::vector<Row> rows;
    for (int r = 0; r < page.m_List.GetItemCount(); ++r)
        rows.push_back({page.m_List.GetItemText(r, 0), page.m_List.GetItemText(r, 1), page.m_List.GetItemText(r, 2),
                        page.m_List.GetItemText(r, 3)});
    return rows;
}
// The result follows the order of the ids in the loop, and expected vectors must keep to it:
// {true, false, false, true, true} means that 2076 and 2082 are disabled and the other three
// enabled.
std::vector<bool> Buttons(hv::legacy::CDiskProfileListPage& page) {
    std::vector<bool> enabled;
    for (int id : {2071, 2076, 2082, 23081, 2063})
        enabled.push_back(page.GetDlgItem(id)->IsWindowEnabled() != FALSE);
    return enabled;
}

// The windows other than message boxes that came up over `over` while `act` ran: each
// pictured under `shot` (when one is given), recorded by its title and closed.
std::vector<std::string> WindowsShownDuring(QWidget* over, const std::string& shot, const std::function<void()>& act) {
    // A window opened modally holds up the action in its own event loop. The timer still fires in
    // that loop and closes the window, which is what lets the action return. Only modal windows
    // are noticed.
    std::vector<std::string> titles;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // The window passed as over is itself modal and would otherwise be closed by the first
        // tick. Message boxes, known by their title, are left to HtmlBoxes, so a question that was
        // asked never counts as a window here.
        if (!modal || modal == over || !modal->isVisible() || modal->windowTitle() == "Brevolt") return;
        titles.push_back(modal->windowTitle().toStdString());
        if (!shot.empty()) hv::testing::SaveScreenshot(modal, shot);
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    });
    watch.start();
    act();
    // Gives the 10 ms timer several more ticks, so a window that comes up just after the action
    // has returned is still recorded and closed.
    uit::ProcessEvents(100);
    return titles;
}

void Press(hv::legacy::CDiskProfileListPage& page, int id) {
    EXPECT_TRUE(uit::ClickControl(hv::ui::WidgetOf(page.m_hWnd), id)) << id;
    uit::ProcessEvents(50);
}

TEST_F(LegacyProfile, ThePageListsFreeLettersOrMountedVolumesAndAsksBeforeClearingTheCache) {
    const std::string path = NewVolume("listed.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "listed");
    ASSERT_TRUE(Mount(4, path, "listed"));
    std::vector<Row> free_rows, mounted_rows;
    std::vector<bool> free_buttons, mounted_buttons;
    // The two start out different, so the later comparison fails if the work never ran.
    int controls_after_no = -1, controls_before = 0;
    HtmlBoxes boxes;
    WithProfile([&](QWidget* w, hv::legacy::CLegacyDiskProfileSheet& sheet) {
        auto& page = sheet.m_Drives;
        free_rows = Rows(page);
        free_buttons = Buttons(page);
        // Setting a check state from code sends no click notification, and sending the
        // notification does not move the check. Both are therefore done by hand, the states first,
        // so that the page finds them when it refills the list.
        page.CheckDlgButton(1010, BST_UNCHECKED);
        page.CheckDlgButton(1021, BST_CHECKED);
        page.SendMessage(WM_COMMAND, MAKEWPARAM(1021, BN_CLICKED), 0);
        uit::ProcessEvents(50);
        mounted_rows = Rows(page);
        mounted_buttons = Buttons(page);
        hv::testing::SaveScreenshot(w, "legacy profile mounted");
        // Taken after the list was refilled, so only requests caused by the clear-cache command
        // can make a difference.
        controls_before = port_->controls;
        boxes.answers = {"No"};
        page.SendMessage(WM_COMMAND, MAKEWPARAM(23081, BN_CLICKED), 0);
        uit::ProcessEvents(50);
        controls_after_no = port_->controls;
        boxes.answers = {"Yes"};
        page.SendMessage(WM_COMMAND, MAKEWPARAM(23081, BN_CLICKED), 0);
        uit::ProcessEvents(50);
    });
    // Without this, the loop below would pass on an empty list.
    ASSERT_FALSE(free_rows.empty());
    for (const Row& row : free_rows) {
        EXPECT_EQ(row.use, "Not in Use");
        EXPECT_EQ(row.device, "Not Assigned");
        EXPECT_EQ(row.permission, getuid() == 0 ? "Yes" : "No");
    }
    // Mount, Dismount, Format, Clear cache, Change password.
    EXPECT_EQ(free_buttons, (std::vector<bool>{true, false, false, true, true}));
    // Exactly one row is expected, for drive index 4. The device column holds at most the first 63
    // characters of the path; a shorter path appears whole.
    EXPECT_EQ(mounted_rows, (std::vector<Row>{{"E:", "In Use", path.substr(0, 63), getuid() == 0 ? "Yes" : "No"}}));
    EXPECT_EQ(mounted_buttons, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_EQ(controls_after_no, controls_before) << "No sends nothing to the driver";
    EXPECT_TRUE(boxes.Saw("Do you wish to clear the cache of Halvorn Driver Services?"));
    EXPECT_TRUE(boxes.Saw("Operation Completed successfully"));
    EXPECT_TRUE(Dismount(4));
}

// The volume to change sits between two mounted ones, so the dialog has to leave out entries on
// both sides of it. The result is then checked twice: on the file's header directly, and by
// mounting through the driver.
TEST_F(LegacyProfile, APasswordChangeKeepsTheVolumeAndItsDataAndLeavesOutMountedDisks) {
    const std::string mounted_first = NewVolume("first.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "busy");
    const std::string target = NewVolume("target.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_DES, "old secret");
    const std::string mounted_last = NewVolume("last.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "busy");
    ASSERT_TRUE(Mount(4, mounted_first, "busy"));
    ASSERT_TRUE(Mount(6, mounted_last, "busy"));
    // Mounted disks before and after the one to change, their drive in either case.
    Register({{mounted_first, "E:\\"}, {target, ""}, {mounted_last, "g:\\"}});
    const std::vector<uint8_t> before = FileBytes(target);

    HtmlBoxes boxes;
    std::vector<std::string> listed;
    WithProfile([&](QWidget*, hv::legacy::CLegacyDiskProfileSheet& sheet) {
        ChangeThroughPage(sheet.m_Drives, target, "old secret", "New Secret", "New Secret", &listed);
    });
    EXPECT_EQ(listed, std::vector<std::string>{target});
    EXPECT_TRUE(boxes.Saw("Password changed.")) << boxes.Last();

    EXPECT_TRUE(HeaderOpens(target, "New Secret"));
    EXPECT_FALSE(HeaderOpens(target, "old secret"));
    // Only the header's key material changed: the data is the same.
    const std::vector<uint8_t> after = FileBytes(target);
    ASSERT_EQ(after.size(), before.size());
    // Bytes 0 to 511 may differ and are counted below; from offset 512 on the file must be
    // identical, or the stored data would be lost with the password change.
    EXPECT_TRUE(std::equal(before.begin() + 512, before.end(), after.begin() + 512));
    size_t changed = 0;
    for (size_t i = 0; i < 512; ++i)
        changed += before[i] != after[i];
    // A range and not an exact count, since a rewritten byte can come out equal to the old one.
    // Zero would mean that nothing was written at all.
    EXPECT_GT(changed, 0u);
    EXPECT_LE(changed, 290u);
    // The driver mounts it with the new password only.
    EXPECT_FALSE(Mount(5, target, "old secret"));
    // Uses the same drive as the refused attempt above, so it also shows that the refusal left the
    // drive free.
    ASSERT_TRUE(Mount(5, target, "New Secret"));
    EXPECT_TRUE(Dismount(5));
    EXPECT_TRUE(Dismount(4));
    EXPECT_TRUE(Dismount(6));
}

// The first two cases give the right old password, so their refusal comes from the volume type.
// The other five share one volume, whose password must still be the original after each refusal
// for the next case to mean what it says.
TEST_F(LegacyProfile, RefusedChangesWriteNothing) {
    const std::string cav = NewVolume("cav.vol", LEGACY_VOLUME_CAV, LEGACY_CIPHER_MDCSHA, "family one");
    const std::string sfs = NewVolume("sfs.vol", LEGACY_VOLUME_SFS, LEGACY_CIPHER_MDCSHA, "family two");
    const std::string hv10 = NewVolume("hv10.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_TRIPLEDES, "kept");
    Register({{cav, ""}, {sfs, ""}, {hv10, ""}});
    // One byte past the limit of 100. It is used for both the new and the verify text, so a
    // mismatch between them cannot be the reason for the refusal.
    const std::string too_long(101, 'x');
    const struct {
        const char* name;
        std::string disk, old_pw, new_pw, verify, message;
    } cases[] = {
        {"family 1", cav, "family one", "new", "new", "Password change operation failed. Please make sure that you "
                                                      "enter old passwords correctly"},
        {"family 2", sfs, "family two", "new", "new", "Password change operation failed"},
        {"wrong old password", hv10, "wrong", "new", "new", "Password change operation failed"},
        {"verify differs in case", hv10, "kept", "Secret", "secret",
         "New and Verify passwords do not match. Please re-enter."},
        {"empty old password", hv10, "", "new", "new", "Please enter the password"},
        {"empty verify", hv10, "kept", "new", "", "Please enter the verify password"},
        {"above 100 bytes", hv10, "kept", too_long, too_long, "longer than 100 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> before = FileBytes(c.disk);
        // Made anew for each case, so a message from an earlier case cannot satisfy this one.
        HtmlBoxes boxes;
        WithProfile([&](QWidget*, hv::legacy::CLegacyDiskProfileSheet& sheet) {
            ChangeThroughPage(sheet.m_Drives, c.disk, c.old_pw.c_str(), c.new_pw.c_str(), c.verify.c_str());
        });
        EXPECT_TRUE(boxes.Saw(c.message)) << boxes.Last();
        EXPECT_FALSE(boxes.Saw("Password changed."));
        // Compares the whole file, header and data, against the copy read just before the attempt.
        EXPECT_EQ(FileBytes(c.disk), before);
    }
}

// The dialog grows out of its origin and goes back to it: zooming rectangles when its style
// flag is set, else the system's caption animation; nothing without an origin.
TEST_F(LegacyProfile, TheChangePasswordDialogAnimatesFromAndToItsOrigin) {
    // Replaces the flush without calling the base, so it only counts; the outlines are drawn into
    // the image that the surface wraps.
    struct FlushCounter : hv::ui::ImageSurface {
        explicit FlushCounter(QImage* image) : ImageSurface(image) {}
        void Flush() override { ++flushes; }
        int flushes = 0;
    };
    QImage screen(1600, 1200, QImage::Format_ARGB32);
    screen.fill(Qt::white);
    FlushCounter surface(&screen);
    hv::ui::ScreenSurface* previous = hv::ui::SetScreenSurface(&surface);
    // The record of calls is shared, so anything left from before is dropped to make the later
    // count of two exact.
    hv::ui::AnimatedRectsCalls().clear();
    const RECT origin{10, 10, 60, 30};
    // In the library's state, as its exports run.
    hv::uiext::ExportScope scope;
    // The flush count is read while the dialog is open, before the cancel click, which separates
    // the opening animation from the closing one.
    const auto run = [&](const RECT& from, BYTE zoom, int* opened, RECT* window) {
        hv::legacy::CLegacyChangePasswordDlg dialog;
        dialog.m_rcOrigin = from;
        dialog.m_bZoomAnimation = zoom;
        uit::WhenModal("animated dialog", [&](QWidget* d) {
            if (opened) *opened = surface.flushes;
            if (window) dialog.GetWindowRect(window);
            uit::ClickControl(d, IDCANCEL);
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    };
    EXPECT_EQ(hv::legacy::CLegacyChangePasswordDlg().m_bZoomAnimation, 0);
    run(RECT{0, 0, 0, 0}, 1, nullptr, nullptr);
    EXPECT_EQ(surface.flushes, 0) << "an empty origin: no animation";
    int opened = 0;
    run(origin, 1, &opened, nullptr);
    // Ten outlines drawn and erased on open and again on close.
    EXPECT_EQ(opened, 22);
    // The count adds up over the runs: 0 from the empty origin, 22 on opening and 22 on closing.
    // The next run must leave it at 44, since the caption animation does not flush this surface.
    EXPECT_EQ(surface.flushes, 44);
    EXPECT_TRUE(hv::ui::AnimatedRectsCalls().empty());
    RECT window{};
    run(origin, 0, nullptr, &window);
    EXPECT_EQ(surface.flushes, 44);
    // Entry 0 is the opening, from the origin to the window, and entry 1 the closing, from the
    // window to the origin.
    const auto& calls = hv::ui::AnimatedRectsCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].animation, IDANI_CAPTION);
    EXPECT_EQ(calls[0].from.left, origin.left);
    // To the window as it is made (the system places it once shown), back from where it stood.
    EXPECT_FALSE(IsRectEmpty(&calls[0].to));
    EXPECT_EQ(calls[1].from.right, window.right);
    EXPECT_EQ(calls[1].to.bottom, origin.bottom);
    // The installed surface is a local object, so the previous one has to be back before the test
    // returns.
    hv::ui::SetScreenSurface(previous);
}

// Rows of the drives A: to C: are neither dismounted nor formatted: the commands return before
// they ask anything, make no server and send nothing to the driver, and the list stays. A row
// of D: is asked about (No keeps it).
TEST_F(LegacyProfile, DismountAndFormatOfARowBelowDDoNothing) {
    const std::string path = NewVolume("low.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "low");
    int servers = 0;
    // Every request for a COM server is counted and refused, so an attempt to start the formatter
    // would show up in the count without running anything. The callback refers to a local counter
    // and is taken out again at the end.
    const auto previous = win32::SetComServerLocator([&](REFCLSID, std::string*) {
        ++servers;
        return REGDB_E_CLASSNOTREG;
    });
    const struct {
        const char* name;
        int drive;
        int command;
        bool asks;
    } cases[] = {
        {"dismount of A:", 0, 2076, false}, {"dismount of B:", 1, 2076, false}, {"dismount of C:", 2, 2076, false},
        {"format of C:", 2, 2082, false},   {"dismount of D:", 3, 2076, true},
    };
    // C: occurs in two cases, dismount and format, but its row is pictured only once.
    std::set<std::string> pictured;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string letter = std::string(1, static_cast<char>('A' + c.drive)) + ":";
        // The same volume moves from drive to drive: each case mounts it here and dismounts it at
        // its end, which frees it for the next.
        ASSERT_TRUE(Mount(c.drive, path, "low"));
        HtmlBoxes boxes;
        boxes.answers = {"No"};
        boxes.on_box = [&](const std::string&, QWidget* box) {
            hv::testing::SaveScreenshot(box, std::string("question on the ") + c.name);
        };
        std::vector<Row> before, after;
        std::vector<std::string> windows;
        // Starts at -1, so the check for 0 fails if the work never reached the measurement.
        int controls = -1;
        WithProfile([&](QWidget* w, hv::legacy::CLegacyDiskProfileSheet& sheet) {
            auto& page = sheet.m_Drives;
            Press(page, 1021);
            before = Rows(page);
            // Selects the row by its letter, because both commands act on the selected row. The
            // events processed afterwards let the page take in the selection before the button is
            // pressed.
            for (int row = 0; row < page.m_List.GetItemCount(); ++row)
                if (page.m_List.GetItemText(row, 0) == letter)
                    page.m_List.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
            uit::ProcessEvents(20);
            if (pictured.insert(letter).second) hv::testing::SaveScreenshot(w, "legacy profile row of " + letter);
            // Taken after the list was switched and the row selected, so the difference covers the
            // command alone.
            const int sent = port_->controls;
            windows = WindowsShownDuring(w, std::string("unexpected window after ") + c.name,
                                         [&] { Press(page, c.command); });
            controls = port_->controls - sent;
            after = Rows(page);
        });
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0].letter, letter);
        EXPECT_EQ(after, before);
        EXPECT_EQ(windows, std::vector<std::string>{});
        EXPECT_EQ(servers, 0);
        EXPECT_EQ(controls, 0) << "nothing reaches the driver";
        EXPECT_EQ(boxes.texts.size(), c.asks ? 1u : 0u) << boxes.Last();
        EXPECT_EQ(boxes.Saw("Do you wish to dismount this disk?"), c.asks);
        EXPECT_TRUE(Dismount(c.drive));
    }
    win32::SetComServerLocator(previous);
}

// Change password is locked while smartcard mode is on and the office product's security policy
// grants smartcard profiles: its button is disabled in both list modes and a click opens
// nothing. Without the policy key, with the right denied or with smartcard mode off, the
// button opens the dialog.
TEST_F(LegacyProfile, SmartcardModeUnderThePolicyLocksChangePassword) {
    const std::string path = NewVolume("locked.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "locked");
    ASSERT_TRUE(Mount(4, path, "locked"));
    // The order matters: the case without a policy key comes first because later cases save one
    // and nothing here removes it. Each later case overwrites the policy and the smartcard value
    // of the one before.
    const struct {
        const char* name;
        int policy; // -1: no policy key; else the SmartcardProfile right written
        DWORD smartcards;
        bool locked;
    } cases[] = {
        {"no policy key, smartcard mode on", -1, 1, false},
        {"right denied, smartcard mode on", 0, 1, false},
        {"right granted, smartcard mode off", 1, 0, false},
        {"right granted, smartcard mode on", 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.policy >= 0) {
            CSecurityPolicy policy;
            policy.m_bSmartcardProfile = static_cast<BYTE>(c.policy);
            if (!policy.Save()) GTEST_SKIP() << "the machine hive cannot be written here";
        }
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\Smartcards", 0, nullptr, 0,
                                 KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(key, "m_bEnableSmartcard", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.smartcards),
                                sizeof c.smartcards),
                  ERROR_SUCCESS);
        RegCloseKey(key);

        // Both states are read in one session of the sheet: first with the free letters listed,
        // then after pressing 1021 with the mounted volumes.
        bool free_enabled = false, mounted_enabled = false;
        std::vector<std::string> windows;
        WithProfile([&](QWidget* w, hv::legacy::CLegacyDiskProfileSheet& sheet) {
            auto& page = sheet.m_Drives;
            free_enabled = page.GetDlgItem(2063)->IsWindowEnabled() != FALSE;
            Press(page, 1021);
            mounted_enabled = page.GetDlgItem(2063)->IsWindowEnabled() != FALSE;
            // The page looks the same in every case but the locked one.
            const bool pictured = c.policy < 0 || c.locked;
            // Pictures are taken for the first and the last case only. For the others an empty
            // name is passed on, with which the window is still recorded and closed but not
            // pictured.
            if (pictured) hv::testing::SaveScreenshot(w, std::string("legacy profile, ") + c.name);
            windows = WindowsShownDuring(w, pictured ? std::string("change password, ") + c.name : std::string(),
                                         [&] { Press(page, 2063); });
        });
        EXPECT_EQ(free_enabled, !c.locked);
        EXPECT_EQ(mounted_enabled, !c.locked);
        EXPECT_EQ(windows.size(), c.locked ? 0u : 1u) << "the change-password dialog";
    }
    EXPECT_TRUE(Dismount(4));
}

} // namespace
