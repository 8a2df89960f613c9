// The legacy driver's setup as a user meets it: the UI extension library's exports run the
// setup wizard, whose worker installs "halvd10" into the sandbox's install folders and starts
// it in the real kernel host, or removes it again. The steps nothing calls are driven directly.
#include "components/mount/mount_common.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "legacy/ui/driver_setup.h"
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/shell/shell.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/win32/device_io.h"
#include "uiext/hv_uiext.h"
#include "uiext/testing/uiext_testing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using hv::uiext::testing::UiExtTest;
namespace uit = hv::ui::testing;

using uit::WaitFor;

// Sorted because a directory is read in no fixed order, while the tests compare whole lists. A
// folder that cannot be read gives an empty list, not an exception, since the iterator gets an
// error code.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every failure to open the key counts as absent, not just a missing key.
bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Reads a text value of a machine key; a null name means the key's default value. The two failures
// come back as different texts in brackets, so a failed comparison shows whether the key or the
// value was missing.
std::string TextValue(const char* path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
    char data[512] = {};
    // One byte less than the buffer is offered, so the zero fill still ends a text that was stored
    // without its terminator. A value of more than 511 bytes does not fit and reads as "(no
    // value)".
    DWORD size = sizeof data - 1, type = 0;
    const LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(data) : "(no value)";
}

// "key:value=data" lines of the two keys as sqlite3 reads the machine hive (numbers in hex,
// texts without their terminating 0).
std::string ServiceKeysDump() {
    // Another process is about to read the hive's database, so this one lets go of it first.
    hv::registry::CloseHives();
    // Type 4 is REG_DWORD. Its bytes are printed in stored order, lowest first, so a value of 2
    // reads 02000000 and not 00000002.
    const char* sql =
        "SELECT k.name || ':' || v.name || '=' || CASE v.type WHEN 4 THEN hex(v.data) "
        "ELSE CAST(substr(v.data, 1, length(v.data) - 1) AS TEXT) END FROM vals v JOIN keys k ON v.key = k.id "
        "WHERE k.name IN ('hv1nt4', 'halvd10') ORDER BY k.name, v.name;";
    std::string out;
    if (hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_LOCAL_MACHINE), sql}, &out) != 0)
        return "error: " + out;
    return out;
}

// Returns 0 when the manager, the service or the query fails. That cannot be mistaken for a state,
// as the lowest one, SERVICE_STOPPED, is 1.
DWORD ServiceState(const char* name) {
    DWORD state = 0;
    if (SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        if (SC_HANDLE s = OpenService(manager, name, SERVICE_QUERY_STATUS)) {
            SERVICE_STATUS st{};
            if (QueryServiceStatus(s, &st)) state = st.dwCurrentState;
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager);
    }
    return state;
}

// The legacy driver's version as its control device answers it (0: no device).
DWORD DriverVersion() {
    // Asks for neither read nor write access: the handle is needed for the version request alone.
    HANDLE device = CreateFile(legacy_driver::kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return 0;
    // Serves as both input and output of the request. It starts at 0, so a request that writes
    // nothing reads the same as no device.
    uint32_t version = 0;
    DWORD n = 0;
    DeviceIoControl(device, legacy_driver::IOCTL_VERSION, &version, sizeof version, &version, sizeof version, &n,
                    nullptr);
    CloseHandle(device);
    return version;
}

// Joins the texts of the recorded message boxes, for the failure output of tests that expected
// other boxes or none.
std::string AllTexts(const uit::FakeMessageBoxes& boxes) {
    std::string all;
    for (const auto& r : boxes.requests) all += "[" + r.text + "] ";
    return all;
}

// Keys written when WriteRegistry is given the file class and uninstall entry flags. Subkeys are
// listed before their parents, and the tests look up every key by itself, so a leftover is
// reported by its own path.
constexpr const char* kClassKeys[] = {
    "SOFTWARE\\Classes\\hv1_volume\\Shell\\open\\command",
    "SOFTWARE\\Classes\\hv1_volume\\Shell\\open",
    "SOFTWARE\\Classes\\hv1_volume\\Shell",
    "SOFTWARE\\Classes\\hv1_volume\\DefaultIcon",
    "SOFTWARE\\Classes\\hv1_volume",
    "SOFTWARE\\Classes\\.HVD",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HV1",
};
// Unlike the keys above, this one is expected to outlive RemoveRegistry and the uninstall wizard.
constexpr char kDriverKey[] = "SYSTEM\\CurrentControlSet\\Services\\hv1nt4";

// Fixture for the tests that install the driver for real. It swaps the wizard's pauses and its
// process exit for hooks, offers one runner for each of the two exports, and removes the service
// again after the test. Both runners hand the progress page to FinishRun and return what it
// counted.
class LegacySetupTest : public UiExtTest {
protected:
    // The skips come before the base class is set up, so a machine that cannot host the driver is
    // left untouched. A skip returns from here with started_ still false, which TearDown relies
    // on.
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the setup installs a driver service";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        UiExtTest::SetUp();
        started_ = true;
        win32::SetProcessLauncher(nullptr);
        // The wizard's pauses return at once, so a run takes as long as its real work.
        previous_sleeper_ = hv::components::SetWizardSleeper([](int) {});
        // A silent run that completes ends its process, which here would be the test program. The
        // hook counts the calls and keeps the exit code instead.
        previous_exit_ = hv::components::SetProcessExitFunction([this](int code) {
            ++ended_;
            exit_code_ = code;
        });
    }
    // GoogleTest calls this after a skipped SetUp too. Without the check it would undo hooks and a
    // base setup that were never made.
    void TearDown() override {
        if (!started_) return;
        {
            // Whatever the test left installed goes (the host ends with its last driver).
            CLegacyDriverClient client;
            client.m_bInteractive = 0;
            client.RemoveService(nullptr, legacy_driver::kDriverServiceName);
        }
        // The exit hook holds a pointer to this fixture, so it has to be gone before the fixture
        // is destroyed.
        hv::components::SetProcessExitFunction(previous_exit_);
        hv::components::SetWizardSleeper(previous_sleeper_);
        hv::registry::CloseHives();
        UiExtTest::TearDown();
    }

    // What a finished progress page showed: the rows in its list, how many were ticked, and
    // whether Finish was enabled. A complete run has ticked equal to rows, 6 of 6 for an install
    // and 5 of 5 for an uninstall; a smaller count tells how far a failed run came.
    struct Run {
        int ticked = 0;
        int rows = 0;
        bool finish = false;
    };
    // Waits for the progress page's worker, reads the rows and the Finish button, saves the
    // page and presses Finish.
    static Run FinishRun(hv::legacy::CInstallDriverWizard* wizard, QWidget* w, const std::string& shot) {
        Run run;
        // The worker runs beside the window, so its end is polled for, up to a minute. The events
        // processed afterwards let the page catch up before its rows are read.
        EXPECT_TRUE(WaitFor([&] { return wizard->m_Finish.HasWorked(); }, 60000));
        uit::ProcessEvents(100);
        run.rows = wizard->m_Finish.m_List.GetItemCount();
        // A list item keeps its state image number in bits 12 to 15, and with check boxes image 2
        // is the ticked one: 0x2000 >> 12 is 2, while an unticked row gives 0x1000 >> 12, or 1.
        for (int i = 0; i < run.rows; ++i)
            if ((wizard->m_Finish.m_List.GetItemState(i, LVIS_STATEIMAGEMASK) >> 12) == 2) ++run.ticked;
        run.finish = ::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZFINISH));
        EXPECT_FALSE(wizard->m_Finish.TimerRunning()) << "the progress display stops with the worker";
        hv::testing::SaveScreenshot(w, shot);
        // Pressed last: it closes the wizard and lets the export that opened it return, so
        // everything read from the window has to be read before.
        wizard->PressButton(PSBTN_FINISH);
        return run;
    }
    // Gives null when the window belongs to something other than the install wizard; the callers
    // assert on that before they use it.
    static hv::legacy::CInstallDriverWizard* WizardOf(QWidget* w) {
        return dynamic_cast<hv::legacy::CInstallDriverWizard*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
    }
    // DriverWizard(silent): the progress page at once, in install mode.
    Run RunDriverWizard(int silent, const char* shot) {
        // Filled by the handler below while DriverWizard is still blocked in its modal loop. An
        // assertion that fails in the handler leaves just the handler, so the run then comes back
        // with zero rows and ticks and the caller's counts fail as well.
        Run run;
        // The handler has to be registered before the export is called, because the call does not
        // return until the wizard closes. Its 90 seconds leave room for the 60 that FinishRun may
        // wait for the worker.
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                auto* wizard = WizardOf(w);
                ASSERT_NE(wizard, nullptr);
                // Pages count from 0: start, options, progress. DriverWizard skips the first two.
                EXPECT_EQ(wizard->GetActiveIndex(), 2);
                EXPECT_EQ(wizard->m_bSilent, silent ? 1 : 0);
                run = FinishRun(wizard, w, shot);
            },
            90000);
        EXPECT_EQ(DriverWizard(silent), 1);
        return run;
    }
    // ShowDriverWizard through its pages: the start page, the options page with the chosen
    // operation, then the progress page.
    Run RunShowDriverWizard(int mode, const std::string& shot) {
        // Mode 1 is the uninstall. The handler walks all three pages, checking the index after
        // every Next, so a page that refuses to go on is caught there and not in FinishRun's long
        // wait.
        Run run;
        uit::WhenModal(
            shot,
            [&](QWidget* w) {
                auto* wizard = WizardOf(w);
                ASSERT_NE(wizard, nullptr);
                hv::testing::SaveScreenshot(w, shot + " start page");
                wizard->PressButton(PSBTN_NEXT);
                uit::ProcessEvents(50);
                ASSERT_EQ(wizard->GetActiveIndex(), 1);
                CPropertyPage* options = wizard->GetActivePage();
                // Both buttons are set explicitly, so exactly one is checked whatever the page had
                // preselected: 1199 for the uninstall, 1198 for the other mode.
                options->CheckDlgButton(1198, mode == 1 ? BST_UNCHECKED : BST_CHECKED);
                options->CheckDlgButton(1199, mode == 1 ? BST_CHECKED : BST_UNCHECKED);
                uit::ProcessEvents(50);
                hv::testing::SaveScreenshot(w, shot + " options page");
                wizard->PressButton(PSBTN_NEXT);
                uit::ProcessEvents(50);
                ASSERT_EQ(wizard->GetActiveIndex(), 2);
                EXPECT_EQ(wizard->m_nMode, mode);
                run = FinishRun(wizard, w, shot + " progress page");
            },
            90000);
        // Starts at a value the export does not return, so the 0 expected afterwards proves that
        // it was written.
        int out = 7;
        EXPECT_EQ(ShowDriverWizard(&out), 1);
        EXPECT_EQ(out, 0);
        return run;
    }

    // True once the base class is set up, and so tells TearDown whether there is anything to undo.
    bool started_ = false;
    // Atomic because the exit hook may be called from the wizard's worker while the test reads the
    // count.
    std::atomic<int> ended_{0};
    // -1 means the hook was not called, which a plain 0 could not be told from.
    std::atomic<int> exit_code_{-1};
    // The hooks that were in place before SetUp, handed back by TearDown.
    hv::components::WizardSleeper previous_sleeper_;
    hv::components::ProcessExitFunction previous_exit_;
};

// Takes the driver through a whole life. DriverWizard installs it, then files, registry, service
// state and control device are checked one by one; ShowDriverWizard in mode 1 removes it, and the
// same places are checked again.
TEST_F(LegacySetupTest, InstallsTheDriverThenUninstallRemovesIt) {
    // With a driver already answering, the version check after the install would prove nothing.
    ASSERT_EQ(DriverVersion(), 0u) << "a legacy driver already answers in the sandbox";
    const Run install = RunDriverWizard(0, "legacy driver setup install");
    EXPECT_EQ(install.rows, 6);
    EXPECT_EQ(install.ticked, 6);
    EXPECT_TRUE(install.finish);
    EXPECT_TRUE(boxes_->requests.empty()) << AllTexts(*boxes_);
    EXPECT_EQ(ended_.load(), 0) << "only a silent run ends the process";

    // Exactly the service program and the driver (and the host that serves the driver).
    EXPECT_EQ(Names(hv::kernel::HostInstallDir()), (std::vector<std::string>{"halvdnt.exe", "kernel-host"}));
    EXPECT_EQ(Names(hv::kernel::DriverInstallDir()), std::vector<std::string>{"halvd10.sys"});
    const std::string bin = std::string(HV_BINARY_DIR) + "/bin/";
    std::string out;
    // cmp exits with 0 when the two files are the same byte for byte, so this covers a copy cut
    // short as well as a wrong file.
    EXPECT_EQ(hv::testing::RunCommand({"cmp", bin + "halvd10.sys", hv::kernel::DriverInstallDir() + "/halvd10.sys"}, &out),
              0)
        << out;
    EXPECT_EQ(hv::testing::RunCommand({"cmp", bin + "halvdnt.exe", hv::kernel::HostInstallDir() + "/halvdnt.exe"}, &out),
              0)
        << out;
    const std::string keys = ServiceKeysDump();
    // Searched for with the newline at the end, so a longer value that merely begins alike does
    // not match. The two Start values differ: 01000000 is 1, a system start, and 02000000 is 2, an
    // automatic one.
    for (const std::string& line : std::vector<std::string>{"hv1nt4:ErrorControl=01000000", "hv1nt4:Group=Primary disk", "hv1nt4:Start=01000000",
          "hv1nt4:Type=01000000", "halvd10:DisplayName=Halvorn Driver Services", "halvd10:ErrorControl=01000000",
          "halvd10:ImagePath=" + hv::kernel::DriverInstallDir() + "/halvd10.sys", "halvd10:Start=02000000",
          "halvd10:Type=01000000"})
        EXPECT_NE(keys.find(line + "\n"), std::string::npos) << line << " in\n" << keys;
    EXPECT_EQ(ServiceState("halvd10"), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(DriverVersion(), 0x101u);
    // The wizard asks for neither the file class nor the uninstall entry, so a plain install must
    // leave these keys out.
    for (const char* key : kClassKeys) EXPECT_FALSE(KeyExists(key)) << key;
    EXPECT_FALSE(fs::exists(CLegacyDriverClient::ProgramsFolder(nullptr) + "/HV1"));

    // The file class and uninstall entry that only a caller asking for them gets go with the
    // uninstall too.
    {
        CLegacyDriverClient client;
        // Written straight through the client, since the wizard's own install leaves them out.
        // Without this step the check of these keys after the uninstall would pass with nothing to
        // remove.
        ASSERT_TRUE(client.WriteRegistry(nullptr, bin, CLegacyDriverClient::WITH_FILE_CLASS,
                                         CLegacyDriverClient::WITH_UNINSTALL_ENTRY));
    }
    const Run uninstall = RunShowDriverWizard(1, "legacy driver setup uninstall");
    EXPECT_EQ(uninstall.rows, 5);
    EXPECT_EQ(uninstall.ticked, 5);
    EXPECT_TRUE(uninstall.finish);
    EXPECT_TRUE(boxes_->requests.empty()) << AllTexts(*boxes_);
    EXPECT_EQ(ServiceState("halvd10"), 0u) << "the service is gone";
    EXPECT_EQ(DriverVersion(), 0u);
    EXPECT_FALSE(fs::exists(hv::kernel::DriverInstallDir() + "/halvd10.sys"));
    EXPECT_FALSE(fs::exists(hv::kernel::HostInstallDir() + "/halvdnt.exe"));
    for (const char* key : kClassKeys) EXPECT_FALSE(KeyExists(key)) << key;
    EXPECT_TRUE(KeyExists(kDriverKey)) << "the driver's key stays";
    EXPECT_EQ(ended_.load(), 0);
}

// The same six rows as a good install, stopped by the user at the file step. Compare the silent
// test below, where the same obstacle gets no question and the run goes further.
TEST_F(LegacySetupTest, ACopyThatFailsAnsweredNoStopsAfterTheServiceRows) {
    // A folder where the driver's file goes: the copy cannot replace it.
    fs::create_directories(hv::kernel::DriverInstallDir() + "/halvd10.sys");
    // Set before the wizard starts, because the question comes up while the export is still
    // running.
    boxes_->Answer(IDNO);
    const Run run = RunDriverWizard(0, "legacy driver setup copy refused");
    EXPECT_EQ(run.ticked, 2) << "rows 0 and 1";
    EXPECT_TRUE(run.finish);
    ASSERT_EQ(boxes_->requests.size(), 1u) << AllTexts(*boxes_);
    const auto& box = boxes_->requests[0];
    // rfind with position 0 tests for a prefix. The beginning and the closing question are fixed;
    // whatever the message says between them is left open.
    EXPECT_EQ(box.text.rfind("The installation of '" + hv::kernel::DriverInstallDir() + "/halvd10.sys' has failed. ", 0),
              0u)
        << box.text;
    EXPECT_NE(box.text.find(" Do you want to continue with the Install?"), std::string::npos) << box.text;
    // The lowest four bits of the type hold the buttons and the next four the icon: MB_YESNO is
    // 0x04 and MB_ICONERROR 0x10. Other flags, such as the default button, are not compared.
    EXPECT_EQ(box.type & 0xF, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(box.type & 0xF0, static_cast<UINT>(MB_ICONERROR));
    EXPECT_FALSE(KeyExists(kDriverKey)) << "nothing after the file step";
    EXPECT_EQ(ServiceState("halvd10"), 0u);
}

// Runs the silent setup twice in one sandbox, first against a blocked driver file and then with
// the way free, so the exit hook is seen both unused and used.
TEST_F(LegacySetupTest, SilentSetupEndsTheProcessOnlyAfterACompleteRun) {
    // A failed silent run: no question and no Win32 error text, the device-driver message
    // all the same, and the process goes on.
    fs::create_directories(hv::kernel::DriverInstallDir() + "/halvd10.sys");
    Run run = RunDriverWizard(1, "legacy driver setup silent failure");
    // Two rows more than after the refused copy above: silent mode passes the file step and fails
    // later, at the driver.
    EXPECT_EQ(run.ticked, 4) << "the file step went on without asking";
    EXPECT_TRUE(run.finish);
    ASSERT_EQ(boxes_->requests.size(), 1u) << AllTexts(*boxes_);
    EXPECT_EQ(boxes_->requests[0].text,
              "The installation of the device driver has failed. \nIf you had previously uninstalled the driver, "
              "please reboot your system ");
    EXPECT_EQ(ended_.load(), 0);
    {
        // Takes away the service that the failed run may have left, so the second run starts
        // without it.
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        client.RemoveService(nullptr, legacy_driver::kDriverServiceName);
    }
    // Works on the folder because it is empty. Left in place, it would block the second copy too.
    fs::remove(hv::kernel::DriverInstallDir() + "/halvd10.sys");
    // The first run's box would otherwise fail the check for none after the second.
    boxes_->requests.clear();

    run = RunDriverWizard(1, "legacy driver setup silent");
    EXPECT_EQ(run.ticked, 6);
    EXPECT_TRUE(boxes_->requests.empty()) << AllTexts(*boxes_);
    EXPECT_EQ(ended_.load(), 1);
    EXPECT_EQ(exit_code_.load(), 0);
    EXPECT_EQ(DriverVersion(), 0x101u);
}

// Looks for the path as a whole field of mountinfo. The spaces around it keep /m/N from matching
// /m/N2. The path itself must contain no space, since mountinfo writes one as \040.
bool IsMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

// Gives 0 for a missing key and a missing value alike, as the number is preset to 0 and a failed
// query leaves it so. A test that needs the service to be marked therefore compares with 1.
DWORD DeleteFlag(const char* service) {
    HKEY key = nullptr;
    const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + service;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, size = sizeof value, type = 0;
    RegQueryValueEx(key, "DeleteFlag", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
}

// Runs the setup over a driver whose volume has an open file. The driver has to go on serving that
// volume, marked for deletion, until the dismount lets it end; a fresh install must then mount the
// same container with both writes in it.
TEST_F(LegacySetupTest, ADriverServingAVolumeInUseIsNotPulledFromUnderIt) {
    ASSERT_EQ(RunDriverWizard(0, "legacy driver setup first install").ticked, 6);
    const std::string container = hv::testing::MakeTempDir("disks") + "/held.vol";
    LegacyFormatParams params{};
    {
        // The random pool is open just for the creation of the volume. It is closed before the
        // result is asserted, because a failed assertion leaves the test at once and would skip
        // the close.
        ASSERT_EQ(randomPoolOpen(), 0);
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        const int created = client.CreateVolume(container, FALSE, 4 << 20, LEGACY_VOLUME_HV10, "held pass",
                                      LEGACY_CIPHER_BLOWFISH, kLegacyPrfSha1, &params, nullptr);
        randomPoolClose();
        ASSERT_EQ(created, 0);
    }
    // The client takes a drive index counted from A, so N is 78 - 65 = 13, while the mount folder
    // is looked up by the letter itself.
    constexpr int kDrive = 'N' - 'A';
    const std::string drive = hv::files::DriveMountDirectory('N');
    {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        ASSERT_TRUE(client.MountVolume(legacy_driver::DriveCode(kDrive, false), container, 0, "held pass", FALSE))
            << GetLastError();
    }
    // Without this check the file below could be created in a plain folder, and the test would
    // pass with no volume in use.
    ASSERT_TRUE(IsMountPoint(drive));
    // A program keeps a file open on the drive and goes on writing while the setup runs.
    const std::string file = drive + "/KEPT.TXT";
    // Stays open until after the setup run; this open file is what makes the volume busy. The
    // flush hands the first line over before the setup starts.
    std::ofstream kept(file, std::ios::binary);
    ASSERT_TRUE(kept.good());
    kept << "written before the setup\n" << std::flush;

    boxes_->requests.clear();
    const Run run = RunDriverWizard(0, "legacy driver setup while mounted");
    EXPECT_EQ(run.ticked, 4) << "the steps go on to the service, which cannot be made again";
    EXPECT_TRUE(run.finish);
    std::vector<std::string> texts;
    for (const auto& r : boxes_->requests) texts.push_back(r.text);
    // Just the first and last boxes are compared, so the number of messages between them may
    // change without breaking the test.
    ASSERT_GE(texts.size(), 2u) << AllTexts(*boxes_);
    EXPECT_EQ(texts.front(),
              "Volumes are still mounted; all volumes must be unmounted before uninstallation can continue");
    EXPECT_EQ(texts.back(),
              "The installation of the device driver has failed. \nIf you had previously uninstalled the driver, "
              "please reboot your system ");
    // The removal is accepted but not finished: the service is stopping and marked, while its
    // device still answers. Both last until the volume goes.
    EXPECT_EQ(ServiceState("halvd10"), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(DeleteFlag("halvd10"), 1u) << "marked for deletion";
    EXPECT_EQ(DriverVersion(), 0x101u) << "the driver still serves its volume";

    kept << "written after the setup\n" << std::flush;
    kept.close();
    // Checked after the close, which also reports a failure to write out what was still buffered.
    EXPECT_TRUE(kept.good());
    {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        DWORD error = 0;
        int result = -1;
        // This client has mounted nothing, so it opens the driver itself before the dismount; the
        // client at the end of the test dismounts right after its own mount.
        ASSERT_EQ(client.OpenDriver(), 0);
        ASSERT_TRUE(client.DismountDrive(kDrive, &error, &result)) << error << " " << result;
    }
    EXPECT_FALSE(IsMountPoint(drive));
    // The driver goes some time after the dismount has returned, so its device is polled for up to
    // 20 seconds. Installing sooner could meet the old service still on its way out.
    EXPECT_TRUE(WaitFor([] { return DriverVersion() == 0; }, 20000)) << "the last volume gone, the driver goes";

    // Installed again, the volume mounts with everything written.
    boxes_->requests.clear();
    EXPECT_EQ(RunDriverWizard(0, "legacy driver setup after the volume").ticked, 6) << AllTexts(*boxes_);
    {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        ASSERT_TRUE(client.MountVolume(legacy_driver::DriveCode(kDrive, false), container, 0, "held pass", FALSE))
            << GetLastError();
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "written before the setup\nwritten after the setup\n");
        // Closed before the dismount, since an open file would keep the volume in use, just as the
        // earlier one did.
        in.close();
        DWORD error = 0;
        int result = -1;
        EXPECT_TRUE(client.DismountDrive(kDrive, &error, &result)) << error << " " << result;
    }
}

// ---- the steps nothing calls ------------------------------------------------------------------------

// The steps' messages reach windows once the library is loaded.
class LegacySetupSteps : public UiExtTest {};

// For an ordinary user the older Driver Setup Wizard's options page locks both choices and
// Next, and says why (and whether the driver services run).
TEST_F(LegacySetupSteps, TheOptionsPageSaysWhyItIsLockedForAnOrdinaryUser) {
    // The body runs as an ordinary user and reports through its return value, compared with 0
    // below. Each check has its own bit: 1 for the radio buttons, 4 for Next, 8 for the text. A
    // page that locks everything but gives the wrong reason returns 8.
    const int status = hv::testing::RunAsUnprivileged([] {
        // Kept if the handler does not reach its checks, so a wizard that fails to appear or stays
        // on its start page cannot pass for a locked one.
        int locked = 16;
        uit::WhenModal("legacy driver options for an ordinary user", [&](QWidget* w) {
            auto* wizard =
                dynamic_cast<hv::legacy::CInstallDriverWizard*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            if (!wizard) return;
            wizard->PressButton(PSBTN_NEXT);
            uit::ProcessEvents(50);
            if (wizard->GetActiveIndex() != 1) {
                // The dialog has to be ended even on the wrong page, or ShowDriverWizard would not
                // return.
                wizard->EndDialog(IDCANCEL);
                return;
            }
            const HWND page = wizard->m_Options.m_hWnd;
            const bool radios_off =
                !::IsWindowEnabled(::GetDlgItem(page, 1198)) && !::IsWindowEnabled(::GetDlgItem(page, 1199));
            const bool next_off = !::IsWindowEnabled(::GetDlgItem(wizard->m_hWnd, ID_WIZNEXT));
            CString why;
            wizard->m_Options.GetDlgItemText(1060, why);
            const bool said =
                why.find("Only the administrator (root) may install or remove") != std::string::npos &&
                why.find("The Halvorn Driver Services are not running.") != std::string::npos;
            locked = (radios_off ? 0 : 1) | (next_off ? 0 : 4) | (said ? 0 : 8);
            hv::testing::SaveScreenshot(w, "legacy driver options for an ordinary user");
            // With Next locked the wizard cannot be finished through its pages, so it is cancelled
            // here.
            wizard->EndDialog(IDCANCEL);
        });
        int out = 7;
        ShowDriverWizard(&out);
        return locked;
    });
    EXPECT_EQ(status, 0);
}

// Writes the registry first without and then with the two flags, which shows that the extra keys
// come from the flags and not from the call itself, and then removes them.
TEST_F(LegacySetupSteps, TheFileClassAndUninstallEntryAreWrittenWithTheirFlags) {
    const std::string folder = "/opt/halvorn";
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    HKEY probe = nullptr;
    // Tries out write access to the machine hive. The key is a parent of those tested and not one
    // of them, so creating it does not disturb the checks for absent keys.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes", 0, nullptr, 0, KEY_WRITE, nullptr, &probe, nullptr) !=
        ERROR_SUCCESS)
        GTEST_SKIP() << "needs root: the keys are the machine's";
    RegCloseKey(probe);
    ASSERT_TRUE(client.WriteRegistry(nullptr, folder, CLegacyDriverClient::WITHOUT_FILE_CLASS,
                                     CLegacyDriverClient::WITHOUT_UNINSTALL_ENTRY));
    for (const char* key : kClassKeys) EXPECT_FALSE(KeyExists(key)) << key;
    ASSERT_TRUE(client.WriteRegistry(nullptr, folder, CLegacyDriverClient::WITH_FILE_CLASS,
                                     CLegacyDriverClient::WITH_UNINSTALL_ENTRY));
    // The null name reads the key's default value, where Windows looks for a class's icon and
    // command.
    EXPECT_EQ(TextValue("SOFTWARE\\Classes\\hv1_volume\\DefaultIcon", nullptr), "/opt/halvorn/Plinthar.exe");
    EXPECT_EQ(TextValue("SOFTWARE\\Classes\\hv1_volume\\Shell\\open\\command", nullptr),
              "/opt/halvorn/Plinthar.exe /e /b /v %1");
    EXPECT_EQ(TextValue("SOFTWARE\\Classes\\.HVD", nullptr), "hv1_volume");
    const char* uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HV1";
    // This path starts from the machine folder, not from the folder passed to WriteRegistry as the
    // two above do.
    EXPECT_EQ(TextValue(uninstall, "UninstallString"), hv::locations::MachineDir() + "/Vavuzadev.exe /u");
    EXPECT_EQ(TextValue(uninstall, "DisplayName"), "HV1");
    EXPECT_EQ(TextValue(kDriverKey, "Group"), "Primary disk");

    EXPECT_TRUE(client.RemoveRegistry(nullptr));
    for (const char* key : kClassKeys) EXPECT_FALSE(KeyExists(key)) << key;
    EXPECT_TRUE(KeyExists(kDriverKey));
    hv::registry::CloseHives();
}

// Goes through the cases in order: no create flag, folder refused, folder accepted, removed,
// removed again. Each step starts from the folder state the one before has left.
TEST_F(LegacySetupSteps, ShortcutsAreDesktopEntriesThatValidateAndGoAgain) {
    if (!hv::testing::HaveProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
    uit::FakeMessageBoxes& boxes = *boxes_;
    // The programs the links start are there; the license and manual are documents, opened.
    const std::string program = hv::testing::MakeTempDir("program");
    for (const char* name : {"Ombrule.exe", "Tessaly.exe"}) {
        ASSERT_TRUE(std::ofstream(program + "/" + name).good());
        fs::permissions(program + "/" + name, fs::perms(0755));
    }
    const std::string folder = CLegacyDriverClient::ProgramsFolder(nullptr) + "/HV1";
    EXPECT_EQ(CLegacyDriverClient::ProgramsFolder(nullptr), hv::shell::SpecialFolderPath(CSIDL_PROGRAMS));
    CLegacyDriverClient client;

    EXPECT_TRUE(client.CreateShortcuts(nullptr, program, CLegacyDriverClient::SKIP_SHORTCUTS,
                                       CLegacyDriverClient::SETUP_INSTALL));
    EXPECT_FALSE(fs::exists(folder)) << "nothing without the create flag";
    // A refusal must make the call return false and leave no folder behind, unlike the skipped
    // case above, which counts as success.
    boxes.Answer(IDNO);
    EXPECT_FALSE(client.CreateShortcuts(nullptr, program, CLegacyDriverClient::MAKE_SHORTCUTS,
                                        CLegacyDriverClient::SETUP_INSTALL));
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text,
              "The program folder '" + folder + "' does not exist. Do you want to create this folder?");
    EXPECT_FALSE(fs::exists(folder));

    boxes.Answer(IDYES);
    ASSERT_TRUE(client.CreateShortcuts(nullptr, program, CLegacyDriverClient::MAKE_SHORTCUTS,
                                       CLegacyDriverClient::SETUP_INSTALL));
    // Written in sorted order, because Names sorts what it finds and the lists are compared
    // element by element.
    const std::vector<std::string> entries = {"Create Volume.desktop", "License.desktop", "Manual.hlp.desktop",
                                              "Mount Volume.desktop", "Unmount Volume.desktop"};
    EXPECT_EQ(Names(folder), entries);
    for (const std::string& entry : entries) {
        std::string out;
        EXPECT_EQ(hv::testing::RunCommand({"desktop-file-validate", folder + "/" + entry}, &out), 0)
            << entry << ": " << out;
    }
    std::ifstream in(folder + "/Mount Volume.desktop");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline belongs to the match: it shows that the command ends after /b, with no file
    // argument.
    EXPECT_NE(text.find("Exec=" + program + "/Ombrule.exe /e /b\n"), std::string::npos) << text;
    std::ifstream license(folder + "/License.desktop");
    const std::string link((std::istreambuf_iterator<char>(license)), std::istreambuf_iterator<char>());
    // The license is a link entry with a file URL, as it is a document to be opened and has no
    // command to run.
    EXPECT_NE(link.find("URL=file://" + program + "/License.txt\n"), std::string::npos) << link;

    // Removal goes by the second flag alone: the folder disappears even though shortcuts are to be
    // skipped.
    EXPECT_TRUE(client.CreateShortcuts(nullptr, program, CLegacyDriverClient::SKIP_SHORTCUTS,
                                       CLegacyDriverClient::SETUP_REMOVE));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(client.CreateShortcuts(nullptr, program, CLegacyDriverClient::SKIP_SHORTCUTS,
                                       CLegacyDriverClient::SETUP_REMOVE))
        << "a folder that is not there counts as removed";
}

// EnsureFolder reports success as 0, while the delete and remove helpers return true, so the
// expectations below read in opposite senses.
TEST_F(LegacySetupSteps, FolderHelpers) {
    const std::string dir = hv::testing::MakeTempDir("folders");
    // The last argument decides whether missing folders are made. With FALSE the call just tells
    // that the path is not there; with TRUE it makes all three levels, and the closing slash does
    // no harm.
    EXPECT_NE(CLegacyDriverClient::EnsureFolder(dir + "/a/b/c/", FALSE), 0);
    EXPECT_EQ(CLegacyDriverClient::EnsureFolder(dir + "/a/b/c/", TRUE), 0);
    EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));
    EXPECT_EQ(CLegacyDriverClient::EnsureFolder(dir + "/a/b", FALSE), 0);
    CLegacyDriverClient::MakeFolderPath(dir + "/a\\x/y");
    EXPECT_TRUE(fs::is_directory(dir + "/a/x/y")) << "backslashes split a path too";

    // Something that is not there counts as removed, so a removal can be repeated without failing.
    EXPECT_TRUE(CLegacyDriverClient::DeleteIfPresent(dir + "/none"));
    EXPECT_TRUE(CLegacyDriverClient::RemoveFolderIfPresent(dir + "/none"));
    ASSERT_TRUE(std::ofstream(dir + "/a/file").good());
    EXPECT_TRUE(CLegacyDriverClient::DeleteIfPresent(dir + "/a/file"));
    EXPECT_FALSE(fs::exists(dir + "/a/file"));
    // Folder a still holds b and x at this point, so the refusal must leave them alone; c, which
    // is empty, can go next.
    EXPECT_FALSE(CLegacyDriverClient::RemoveFolderIfPresent(dir + "/a")) << "only an empty folder goes";
    EXPECT_TRUE(CLegacyDriverClient::RemoveFolderIfPresent(dir + "/a/b/c"));
    EXPECT_FALSE(fs::exists(dir + "/a/b/c"));
}

} // namespace
