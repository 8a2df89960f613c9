// The library's code linked into the test program: its exports, its forms registry and
// sheet base, its application object and its system tools, with the fixture's seams.
#include "components/app/components_forms.h"
#include "components/driver_setup/driver_wizard.h"
#include "components/qpn_components.h"
#include "components/testing/components_testing.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/files/drives.h"
#include "platform/registry/registry.h"
#include "platform/shell/desktop_entry.h"
#include "platform/shell/opener.h"
#include "platform/shell/shell.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/help.h"
#include "platform/ui/hwnd.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/html/html_dialog.h"
#include "shared/sheets/base_sheet.h"

#include <QApplication>
#include <QTimer>
#include <QDialog>
#include <QTest>
#include <QTextBrowser>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace {
using hv::components::App;
using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

// Runs the library's exports, application object, forms registry and sheet base inside the test
// program. An export that opens a window blocks until it closes, so a test first arms a waiter or
// timer, then makes the call, and compares what was noted once it returns. Demo sheets and a
// recording wizard come from plain factory functions that InstallFormFactory puts in place of the
// real forms. Form factories, drive table sources, desktop selection, document opener and help
// viewer outlive a single test, so a test that changes one sets it back or clears it before it
// ends.
class DemoPage : public CPropertyPage {
public:
    explicit DemoPage(UINT id) : CPropertyPage(id) {}
};

class ThreePageSheet : public CBaseSheet {
public:
    // The argument may be 1 to 3: AddPages takes that many entries from the front of the page
    // array, which has three. The sheet is given pointers to these members, so the pages live
    // exactly as long as the sheet object.
    explicit ThreePageSheet(int pages) : CBaseSheet("Pages"), pages_(pages) {}
    BOOL AddPages() override {
        for (int i = 0; i < pages_; ++i) AddSheetPage(&page[i]);
        return TRUE;
    }
    DemoPage page[3] = {DemoPage(IDD_HV_DEMO_GENERAL), DemoPage(IDD_HV_DEMO_OPTIONS), DemoPage(IDD_HV_DEMO_DETAILS)};

private:
    int pages_;
};

class DemoWizard : public CBaseSheet {
public:
    DemoWizard() : CBaseSheet("Wizard") {}
    // Adds the three pages in a fixed order, so index 2, where one test starts the wizard, is the
    // options page.
    BOOL AddPages() override {
        AddSheetPage(&page[0]);
        AddSheetPage(&page[1]);
        AddSheetPage(&page[2]);
        return TRUE;
    }
    DemoPage page[3] = {DemoPage(IDD_HV_DEMO_WELCOME), DemoPage(IDD_HV_DEMO_DETAILS), DemoPage(IDD_HV_DEMO_OPTIONS)};
};

// Counts the sheets made by MakeDemoWizard. It keeps its value between tests, so a test that
// compares it must set it to 0 first.
int g_made = 0;
// Has the plain function form that the registry takes, without captures, hence the global counter.
// The sheet comes from new and belongs to whoever asked for the form; the tests delete it.
CBaseSheet* MakeDemoWizard(CWnd*) {
    ++g_made;
    return new DemoWizard;
}
// Used to show that an exception from a factory stays inside CreateForm, which then reports
// failure.
CBaseSheet* MakeThrowing(CWnd*) { throw std::runtime_error("no sheet"); }

// The driver setup wizard as the exports see it: what it was handed when it ran.
struct WizardRun {
    // The numbers start at values that no run is expected to give: -1 for mode and start page, 9
    // for the three flags. A wizard that was not run therefore fails the comparison. end_process
    // has no such value, so it means something only together with the others.
    int mode = -1;
    bool end_process = false;
    BYTE embedded = 9, show_help = 9, no_sys_menu = 9;
    int start_page = -1;
};
WizardRun g_wizard_run;
class RecordingWizard : public CInstallDriverWizard {
public:
    // Sets help, system menu and mode to the opposite of what the test expects or to an impossible
    // value. The expected TRUE, FALSE and 0 or 1 can then only come from the export that was
    // handed this wizard.
    RecordingWizard() : CInstallDriverWizard("Driver setup") {
        m_bShowHelp = FALSE;
        m_bNoSysMenu = TRUE;
        m_nMode = -1;
    }
    // Takes down the members at the moment the export runs the sheet, after it has set them, and
    // shows nothing. The record has to be global because the wizard is made out of the test's
    // reach. IDCANCEL stands for a user who gave up; the exports still return 1.
    INT_PTR DoModal() override {
        g_wizard_run.mode = m_nMode;
        g_wizard_run.end_process = m_bEndProcess != 0;
        g_wizard_run.embedded = m_bEmbedded;
        g_wizard_run.show_help = m_bShowHelp;
        g_wizard_run.no_sys_menu = m_bNoSysMenu;
        g_wizard_run.start_page = m_nStartPage;
        return IDCANCEL;
    }
};
CBaseSheet* MakeRecordingWizard(CWnd*) {
    return new RecordingWizard;
}

// Builds the message without posting it. The caller passes it straight to PreTranslateMessage, so
// the outcome does not depend on which window has the focus or on the message queue.
MSG KeyDown(CWnd& w, UINT key) {
    MSG m{};
    m.hwnd = w.m_hWnd;
    m.message = WM_KEYDOWN;
    m.wParam = key;
    return m;
}

using ExportTable = std::vector<std::pair<const char*, std::function<int()>>>;
// Wraps each call with fixed arguments so that one loop can run them all. Null parents are used
// throughout, and out pointers get a local that lives for the length of the call. QuickMountEx
// takes two values in one number: 'E' is 69, so the high word is 69 and the low word 1, together
// 4521985. A new export needs a row here to be covered by the loop.
ExportTable AllExports() {
    return {
        {"Automount", [] { return Automount(); }},
        {"BackupBriefcase", [] { return BackupBriefcase(nullptr); }},
        {"ChangePassword", [] { return ChangePassword(); }},
        {"ChangePasswordForDisk", [] { return ChangePasswordForDisk(); }},
        {"CloseBriefcase", [] { return CloseBriefcase(nullptr); }},
        {"ConfigSmartcards", [] { return ConfigSmartcards(); }},
        {"CreateBriefcase", [] { return CreateBriefcase(nullptr); }},
        {"DeleteBriefcase", [] { return DeleteBriefcase(nullptr); }},
        {"DismountAll", [] { return DismountAll(); }},
        {"DisplayBriefcaseOptions", [] { return DisplayBriefcaseOptions(nullptr); }},
        {"ExportBriefcase", [] { return ExportBriefcase(nullptr); }},
        {"FormatDisk", [] { return FormatDisk(nullptr, 2); }},
        {"ImportBriefcase", [] { return ImportBriefcase(nullptr); }},
        {"InstallNewDriverWizard", [] { return InstallNewDriverWizard(0); }},
        {"LaunchBriefcase", [] { return LaunchBriefcase(nullptr, 0); }},
        {"MediaPack", [] { return MediaPack(); }},
        {"NewDiskMountWizard", [] { int v = 5; return NewDiskMountWizard(&v); }},
        {"QuickMount", [] { return QuickMount(); }},
        {"QuickMountEx", [] { return QuickMountEx(('E' << 16) | 1); }},
        {"RestoreBriefcase", [] { return RestoreBriefcase(nullptr); }},
        {"ShowConfiguration", [] { return ShowConfiguration(); }},
        {"ShowHalvornConfigManager", [] { return ShowHalvornConfigManager(); }},
        {"ShowNewDiskCreationWizard", [] { int v = 5; return ShowNewDiskCreationWizard(&v); }},
        {"ShowNewHalvornProfile", [] { return ShowNewHalvornProfile(); }},
        {"ShowPartitionDlg", [] { return ShowPartitionDlg(); }},
        {"SimpleCreateDisk", [] { return SimpleCreateDisk(0); }},
        {"SimpleDismount", [] { return SimpleDismount(nullptr); }},
        {"SimpleMount", [] { return SimpleMount(0, 0); }},
        {"SimpleTrayStart", [] { return SimpleTrayStart(0); }},
        {"StartDeviceManager", [] { return StartDeviceManager(); }},
        {"StartDiskDefrag", [] { return StartDiskDefrag(); }},
        {"StartDiskManagement", [] { return StartDiskManagement(); }},
        {"StartSharedFolders", [] { return StartSharedFolders(); }},
        {"StartSysInfo", [] { return StartSysInfo(); }},
        {"UninstallNewDriverWizard", [] { return UninstallNewDriverWizard(0); }},
    };
}

class ComponentsExportTest : public ComponentsTest {};

// Closes whatever modal window the next call shows (an HTML box answered "No").
void CloseNextModal(const std::string& name) {
    // Only arms the waiter, so it has to come before the call that blocks. A page with a "No" link
    // is answered through that link. Any other dialog is closed with QDialog::reject named in
    // full, which skips an override in the derived class, such as one that would ask first. It
    // deals with one window; a call that shows several needs something else.
    uit::WhenModal(name, [](QWidget* w) {
        // (A wizard is closed as it is, without its question before cancelling.)
        if (!uit::ClickHtmlLink(w, "result:No"))
            if (auto* d = qobject_cast<QDialog*>(w)) d->QDialog::reject();
    }, 1500);
}

std::string PageText(QWidget* w) {
    // Gives an empty string when there is no widget or no text browser in it, so a test that met
    // the wrong window fails on its text search and does not crash.
    auto* browser = w ? w->findChild<QTextBrowser*>() : nullptr;
    return browser ? browser->toPlainText().toStdString() : std::string();
}

// The briefcases' media pack is burnt by a person: once the library has started, the
// toolkit offers the machine's real writers, not only image files.
TEST_F(ComponentsExportTest, TheStartedLibraryOffersTheMachinesRealWriters) {
    EXPECT_TRUE(hv::burn::ScansRealDrives());
}

TEST_F(ComponentsExportTest, EveryExportReturnsOne) {
    // DismountAll is answered No, the tools are not found; the about box is tested apart.
    // Every window an export shows is closed (some show two: the smartcard configuration says
    // the card is missing, then opens its sheet).
    launch_result_.error = ERROR_FILE_NOT_FOUND;
    // A repeating timer, not a single waiter, because an export may show several windows in turn.
    // Each blocking call runs its own event loop, in which the timer goes on firing, so every 50
    // ms the window then on top is answered or rejected and the loop over the exports can move on.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || uit::ClickHtmlLink(w, "result:No")) return;
        if (auto* d = qobject_cast<QDialog*>(w)) d->QDialog::reject();
    });
    closer.start(50);
    for (const auto& [name, call] : AllExports()) {
        EXPECT_EQ(call(), 1) << name;
        // Lets events left over from the closed windows run before the next export starts, so that
        // they do not fall into its dialogs.
        uit::ProcessEvents(20);
    }
}

// Started for a disk file (the default program of the disk files' type), the simple mount
// dialog holds that file.
TEST_F(ComponentsExportTest, SimpleMountTakesTheDiskFileTheDesktopHandedOver) {
    // The name has a space in it, so a path cut at the blank would show up in the final
    // comparison.
    const std::string disk = hv::testing::MakeTempDir("disks") + "/Travel Disk.HVD";
    std::ofstream(disk) << "random";
    hv::shell::SetDesktopSelection({disk});
    std::string shown;
    uit::WhenModal("simple mount of a disk file", [&](QWidget* w) {
        // Gives null when no permanent window object belongs to the handle. In that case shown
        // stays empty and the comparison after the call fails.
        if (CWnd* dialog = CWnd::FromHandlePermanent(hv::ui::HwndOf(w))) {
            CString text;
            dialog->GetDlgItemText(1031, text);
            shown = text;
        }
        uit::SaveModalScreenshot(w);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    EXPECT_EQ(SimpleMount(0, 0), 1);
    // The selection would still be there for later calls of SimpleMount, so it is emptied once the
    // dialog has been read.
    hv::shell::SetDesktopSelection({});
    EXPECT_EQ(shown, disk);
}

TEST_F(ComponentsExportTest, AboutBox) {
    bool shown = false;
    // The box lays out its page before it shows, which a loaded machine can put off for many
    // seconds: its waiter looks for it as long as the call that shows it may take.
    uit::WhenModal(
        "about box",
        [&](QWidget* w) {
            shown = true;
            if (auto* d = qobject_cast<QDialog*>(w)) d->accept();
        },
        120000);
    EXPECT_EQ(DisplayNewAboutBox(), 1);
    EXPECT_TRUE(shown);
}

TEST_F(ComponentsExportTest, OutPointerExportsStoreZeroWhenNoFormIsMade) {
    // Start values other than zero, so that the zeros found later must have been written by the
    // exports.
    int created = 7, mounted = 9;
    // The creation wizard is in the library: closed as soon as it shows.
    CloseNextModal("creation wizard closed");
    EXPECT_EQ(ShowNewDiskCreationWizard(&created), 1);
    CloseNextModal("mount wizard closed");
    EXPECT_EQ(NewDiskMountWizard(&mounted), 1);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(mounted, 0);
    CloseNextModal("creation wizard closed again");
    // The out pointer may be null: the wizard is still shown and closed, and the export returns 1.
    EXPECT_EQ(ShowNewDiskCreationWizard(nullptr), 1);
}

TEST_F(ComponentsExportTest, DoNothingExportsShowNothing) {
    EXPECT_EQ(ShowHalvornConfigManager(), 1);
    EXPECT_EQ(SimpleTrayStart(42), 1);
    EXPECT_TRUE(boxes_->requests.empty());
    EXPECT_TRUE(launched_.empty());
}

TEST_F(ComponentsExportTest, FormatDiskRefusesBadNumbersSilently) {
    // Drives count from 0 for A:, as 3 is D: in the next test. So 26 is one past Z:, -1 lies below
    // the range, and 1 and 2 are B: and C:, which are refused without a message too.
    for (int drive : {-1, 1, 2, 26, 1000}) {
        EXPECT_EQ(FormatDisk(nullptr, drive), 1) << drive;
        EXPECT_TRUE(boxes_->requests.empty()) << drive;
    }
}

TEST_F(ComponentsExportTest, FormatDiskRefusesAFixedDriveNotOurs) {
    // A drive table of the root and one more fixed file system (D:).
    const std::string dir = hv::testing::MakeTempDir("drives");
    std::filesystem::create_directories(dir + "/sys");
    std::ofstream(dir + "/mountinfo") << "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                                         "23 22 8:1 / /usr rw,relatime shared:2 - ext4 /dev/sda1 rw\n";
    hv::files::DriveTableSources sources;
    sources.mountinfo = dir + "/mountinfo";
    sources.sysfs = dir + "/sys";
    // Returns the sources used until now. They are put back right after FormatDisk, before the
    // text is compared, so a failed comparison does not leave the made-up drives in place.
    const hv::files::DriveTableSources previous = hv::files::SetDriveTableSources(sources);
    hv::files::DriveEntry d;
    // Makes sure that the table really yields a fixed D:. Without this the refusal below could
    // come from a missing drive and the test would prove something else.
    ASSERT_TRUE(hv::files::FindDrive('D', &d));
    ASSERT_EQ(d.type, static_cast<UINT>(DRIVE_FIXED));
    std::string text;
    uit::WhenModal("format refused", [&](QWidget* w) {
        text = PageText(w);
        if (auto* dialog = qobject_cast<QDialog*>(w)) dialog->reject();
    });
    // 3 is the drive number of D: (0 is A:). Unlike the numbers in the silent test this one gets
    // as far as a message.
    EXPECT_EQ(FormatDisk(nullptr, 3), 1);
    hv::files::SetDriveTableSources(previous);
    EXPECT_NE(text.find("Drive D: is not a secure drive or removable medium"), std::string::npos) << text;
}

TEST_F(ComponentsExportTest, DismountAllAskesFirst) {
    std::string text;
    uit::WhenModal("dismount all question", [&](QWidget* w) {
        text = PageText(w);
        uit::ClickHtmlLink(w, "result:No");
    });
    EXPECT_EQ(DismountAll(), 1);
    EXPECT_NE(text.find("Do you want to dismount all secure drives?"), std::string::npos) << text;
}

// The system tools through the recording launcher.
struct ToolCase {
    const char* name;
    std::function<int()> call;
    const char* program;
};

TEST_F(ComponentsExportTest, SystemToolsStartTheirPrograms) {
    const ToolCase cases[] = {
        {"device manager", [] { return StartDeviceManager(); }, "lshw-gtk"},
        {"disk management", [] { return StartDiskManagement(); }, "gnome-disks"},
        {"system information", [] { return StartSysInfo(); }, "hardinfo"},
    };
    for (const ToolCase& c : cases) {
        // The recorder adds to its list with each start, so it is emptied before each case; the
        // check for exactly one entry then speaks of this tool alone.
        launched_.clear();
        EXPECT_EQ(c.call(), 1);
        // An ASSERT, since the next lines read element 0, which an empty list does not have.
        ASSERT_EQ(launched_.size(), 1u) << c.name;
        EXPECT_EQ(launched_[0].program, c.program) << c.name;
        EXPECT_TRUE(launched_[0].args.empty()) << c.name;
    }
    // Without a program: nothing is started, and the user hears what is missing.
    launched_.clear();
    std::string text;
    uit::WhenModal("defragmentation missing", [&](QWidget* w) {
        text = PageText(w);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    // No program is set for this tool here, so nothing reaches the launcher. With an entry in the
    // user's SystemTools key the same call starts a program, as a later test shows.
    EXPECT_EQ(StartDiskDefrag(), 1);
    EXPECT_TRUE(launched_.empty());
    EXPECT_NE(text.find("Disk Defragmentation component is not installed."), std::string::npos) << text;
}

TEST_F(ComponentsExportTest, MissingToolsSayWhatIsMissingAndSharedDocumentsOpensAFolder) {
    // No GNOME Disks: said, as System Information says it.
    launch_result_.error = ERROR_FILE_NOT_FOUND;
    std::string text;
    uit::WhenModal("disk management missing", [&](QWidget* w) {
        text = PageText(w);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    EXPECT_EQ(StartDiskManagement(), 1);
    EXPECT_NE(text.find("gnome-disks"), std::string::npos) << text;
    // Shared Documents opens the public folder, else the documents, with the one opener.
    std::vector<std::string> opened;
    // Records the path and reports success without opening anything. It refers to a local list, so
    // the previous opener is put back before the results are compared.
    auto previous = hv::shell::SetDocumentOpener([&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    const std::string documents = hv::shell::XdgUserDir("DOCUMENTS", "Documents");
    const std::string shared = hv::shell::XdgUserDir("PUBLICSHARE", "Public");
    // The order matters: with the public folder gone the first call must fall back to the
    // documents, and once the folder has been created the second call must choose it. The two
    // recorded paths therefore come as documents, then shared.
    std::filesystem::remove_all(shared);
    EXPECT_EQ(StartSharedFolders(), 1);
    std::filesystem::create_directories(shared);
    EXPECT_EQ(StartSharedFolders(), 1);
    hv::shell::SetDocumentOpener(previous);
    EXPECT_EQ(opened, (std::vector<std::string>{documents, shared}));
}

TEST_F(ComponentsExportTest, SystemToolFromTheUsersTable) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0\\SystemTools", 0, nullptr, 0,
                             KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A list of strings, each ended by a zero, with one more zero to end the list. The last zero
    // is the literal's own terminator, which sizeof counts: 12 bytes for defrag-tool, 6 for --all,
    // 3 for -v and 1 at the end make 22. The first string becomes the program and the others its
    // arguments.
    const char value[] = "defrag-tool\0--all\0-v\0";
    ASSERT_EQ(RegSetValueEx(key, "dfrg.msc", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(StartDiskDefrag(), 1);
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].program, "defrag-tool");
    EXPECT_EQ(launched_[0].args, (std::vector<std::string>{"--all", "-v"}));
}

TEST_F(ComponentsExportTest, SystemInformationTriesBothThenSays) {
    launch_result_.error = ERROR_FILE_NOT_FOUND;
    CloseNextModal("system information tries both");
    EXPECT_EQ(StartSysInfo(), 1);
    // The launcher is set to answer that the file was not found, so the first program fails and
    // the second is tried. Both attempts are recorded, in the order of preference.
    ASSERT_EQ(launched_.size(), 2u);
    EXPECT_EQ(launched_[0].program, "hardinfo");
    EXPECT_EQ(launched_[1].program, "gnome-system-monitor");
}

TEST_F(ComponentsExportTest, SystemInformationMissingSaysSo) {
    launch_result_.error = ERROR_FILE_NOT_FOUND;
    std::string text;
    uit::WhenModal("system information missing", [&](QWidget* w) {
        text = PageText(w);
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
    EXPECT_EQ(StartSysInfo(), 1);
    EXPECT_NE(text.find("System Information component is not installed."), std::string::npos) << text;
}

// ---- application object ------------------------------------------------------------------------

TEST_F(ComponentsTest, LoadMakesTheFoldersAndValue) {
    const std::string folder = App().m_strVirtualDiskFolder;
    EXPECT_NE(folder.find("/My Secure Virtual Disks"), std::string::npos) << folder;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt\\HalvornVirtualStore", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char value[1024] = {};
    // size goes in as the room in the buffer and comes back as the length read. The buffer is
    // filled with zeros beforehand, so a shorter value ends properly when it is made into a
    // string.
    DWORD size = sizeof value, type = 0;
    ASSERT_EQ(RegQueryValueEx(key, "VirtualDiskFolder", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::string(value), folder);
    EXPECT_EQ(App().m_strModuleFolder, win32::ProgramFolder() + "/");
    EXPECT_EQ(App().m_pszHelpFilePath, App().m_strModuleFolder + "QUOVAN.chm");
    EXPECT_NE(App().m_hResources, nullptr);
}

TEST_F(ComponentsTest, ExportsUseTheLibrarysModuleStateAndHiddenWindow) {
    {
        // The inner block ends the scope on purpose: while it lives the library's module state is
        // the current one, and the check after the block shows that its destructor has switched
        // back.
        hv::components::ExportScope scope;
        EXPECT_EQ(&hv::ui::CurrentModuleState(), &hv::components::ModuleState());
        EXPECT_EQ(hv::shared::MessagePageFolder(), App().m_strModuleFolder);
        EXPECT_TRUE(std::filesystem::exists(App().m_strModuleFolder + "HELP/mbox.htm"));
        ASSERT_NE(App().m_pMainWnd, nullptr);
        // The main window must exist, since its handle and title are used, but it must not show on
        // the screen.
        QWidget* hidden = hv::ui::WidgetOf(App().m_pMainWnd->m_hWnd);
        ASSERT_NE(hidden, nullptr);
        EXPECT_FALSE(hidden->isVisible());
        char title[16] = {};
        ::GetWindowText(App().m_pMainWnd->m_hWnd, title, sizeof title);
        EXPECT_STREQ(title, "HVX");
    }
    EXPECT_NE(&hv::ui::CurrentModuleState(), &hv::components::ModuleState());
}

TEST_F(ComponentsTest, HelpOpensTheLibrarysHelpFile) {
    std::vector<std::string> shown;
    // Notes the file and returns a null window, as no viewer is opened. It refers to the local
    // list, hence the reset to nullptr right after the call.
    hv::ui::SetHelpViewer([&](const std::string& file) {
        shown.push_back(file);
        return static_cast<HWND>(nullptr);
    });
    // The two numbers do not show up in what the viewer gets: it is handed the help file's path
    // alone, and once.
    App().WinHelp(17, 3);
    hv::ui::SetHelpViewer(nullptr);
    EXPECT_EQ(shown, std::vector<std::string>{App().m_strModuleFolder + "QUOVAN.chm"});
}

// ---- forms registry and sheet base -------------------------------------------------------------------

TEST_F(ComponentsTest, RegistryHoldsTheSixFormsInOrder) {
    const FormsRegistry& r = GetFormsRegistry();
    const char* names[] = {"CDiskCreatorWizard", "CInstallDriverWizard", "CDiskMountWizard",
                           "CDiskProfileSheet",  "CSmartCertSheet",      "CDriverConfigSheet"};
    // Stops the test if the count differs, because the loop and the checks after it read entries 0
    // to 5 by index.
    ASSERT_EQ(r.GetCount(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(r.GetAt(i)->m_pszName, names[i]);
    EXPECT_STREQ(r.GetAt(5)->m_szCaption, "Configuration Manager");
    EXPECT_EQ(r.GetAt(0)->m_nWatermarkId, 8257u);
    EXPECT_EQ(r.GetAt(1)->m_nWatermarkId, 8259u);
    EXPECT_EQ(r.GetAt(2)->m_nWatermarkId, 8258u);
    EXPECT_EQ(r.GetAt(0)->m_nHeaderId, 8256u);
    // The entry of the base sheet is held apart from the six. The next test shows that asking the
    // provider for "CBaseSheet" makes nothing.
    EXPECT_STREQ(BaseSheetFormEntry().m_szCaption, "Brevolt");
}

TEST_F(ComponentsTest, FormsAreFoundByNameWithoutCase) {
    hv::components::ExportScope scope; // the wizard's bitmaps come from the library's resources
    // Returns the factory that was installed. It is kept and put back at the end, since the
    // registry is shared with the other tests.
    const FormCreateFunction old = InstallFormFactory("CDiskCreatorWizard", &MakeDemoWizard);
    CFormsObjectProvider provider;
    CBaseSheet* sheet = nullptr;
    g_made = 0;
    // The registered name is CDiskCreatorWizard; all lower case must find the same form, and
    // further down all upper case does too.
    EXPECT_TRUE(provider.CreateForm("cdiskcreatorwizard", nullptr, &sheet));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(g_made, 1);
    // A wizard form gets the three wizard flags.
    EXPECT_EQ(sheet->m_psh.dwFlags & (PSH_WIZARD97 | PSH_WIZARD | PSH_HASHELP),
              static_cast<DWORD>(PSH_WIZARD97 | PSH_WIZARD | PSH_HASHELP));
    EXPECT_EQ(sheet->GetPageCount(), 3);
    EXPECT_TRUE(sheet->m_strEditionTitle.empty());
    delete sheet;
    // A pointer that is not null and points to no object. It must not be used or deleted; it only
    // shows that a failed CreateForm writes nullptr and does not leave the caller's variable as it
    // was.
    sheet = reinterpret_cast<CBaseSheet*>(1);
    EXPECT_FALSE(provider.CreateForm("CBaseSheet", nullptr, &sheet));
    EXPECT_EQ(sheet, nullptr);
    // The smartcard store sheet comes with the certificates library.
    EXPECT_TRUE(provider.CreateForm("CSmartCertSheet", nullptr, &sheet));
    delete sheet;
    // Forms whose class is not in the library make nothing.
    const FormCreateFunction smartcards = InstallFormFactory("CSmartCertSheet", nullptr);
    // With a null factory the name is still registered but no sheet can be made, so the result is
    // the same as for an unknown name: FALSE and a null pointer.
    EXPECT_FALSE(provider.CreateForm("CSmartCertSheet", nullptr, &sheet));
    EXPECT_EQ(sheet, nullptr);
    InstallFormFactory("CSmartCertSheet", smartcards);
    // After a reset every form is found again.
    ResetFormsRegistry();
    EXPECT_EQ(GetFormsRegistry().GetCount(), 6);
    EXPECT_TRUE(provider.CreateForm("CDISKCREATORWIZARD", nullptr, &sheet));
    delete sheet;
    InstallFormFactory("CDiskCreatorWizard", old);
}

// The two driver wizard exports hand the wizard its mode and the end-process flag (any
// non-zero argument), then run it from its third page as a stand-alone sheet with help.
TEST_F(ComponentsTest, DriverWizardExportsHandOverModeAndEndProcessFlag) {
    const FormCreateFunction old = InstallFormFactory("CInstallDriverWizard", &MakeRecordingWizard);
    struct Case {
        const char* name;
        int (*run)(int);
        int argument;
        int mode;
        bool end_process;
    };
    const Case cases[] = {{"install", InstallNewDriverWizard, 0, 0, false},
                          {"install, then end", InstallNewDriverWizard, 1, 0, true},
                          {"uninstall", UninstallNewDriverWizard, 0, 1, false},
                          {"uninstall, then end", UninstallNewDriverWizard, 7, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so that values left by the case before cannot pass for
        // those of this run.
        g_wizard_run = WizardRun();
        EXPECT_EQ(c.run(c.argument), 1);
        EXPECT_EQ(g_wizard_run.mode, c.mode);
        EXPECT_EQ(g_wizard_run.end_process, c.end_process);
        EXPECT_EQ(g_wizard_run.embedded, FALSE);
        EXPECT_EQ(g_wizard_run.show_help, TRUE);
        EXPECT_EQ(g_wizard_run.no_sys_menu, FALSE);
        // Pages count from 0, so 2 is the third page.
        EXPECT_EQ(g_wizard_run.start_page, 2);
    }
    InstallFormFactory("CInstallDriverWizard", old);
}

TEST_F(ComponentsTest, AFormWhoseSheetThrowsGivesNoSheet) {
    const FormCreateFunction old = InstallFormFactory("CDiskMountWizard", &MakeThrowing);
    CFormsObjectProvider provider;
    // Again a value that is not null, so the nullptr checked below must have been written after
    // the factory threw.
    CBaseSheet* sheet = reinterpret_cast<CBaseSheet*>(1);
    EXPECT_FALSE(provider.CreateForm("CDiskMountWizard", nullptr, &sheet));
    EXPECT_EQ(sheet, nullptr);
    InstallFormFactory("CDiskMountWizard", old);
}

TEST_F(ComponentsTest, HtmlMessageBoxOfAnotherTypeAsksWithThePlatformsBox) {
    hv::components::ExportScope scope;
    uit::BeepCounter beeps;
    CBaseSheet sheet("Sheet");
    // The answer is laid down before the question is asked, as HtmlMessageBox returns only once it
    // has one. MB_OKCANCEL then goes to the recorded platform box and not to an HTML page, with
    // one beep.
    boxes_->Answer(IDCANCEL);
    EXPECT_EQ(sheet.HtmlMessageBox("text", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(beeps.beeps.size(), 1u);
    ASSERT_EQ(boxes_->requests.size(), 1u);
    EXPECT_EQ(boxes_->requests[0].type, static_cast<UINT>(MB_OKCANCEL));
}

struct PageKeyCase {
    int pages;
    BOOL page_keys;
    int start;
    UINT key;
    int expected;
};

TEST_F(ComponentsTest, PageKeysSwitchPages) {
    hv::components::ExportScope scope;
    // With three pages VK_NEXT leads to (start + 2) % 3 and VK_PRIOR to (start + 1) % 3, so both
    // wrap around: from page 0 VK_NEXT gives 2, from page 1 it gives 0, and VK_PRIOR from page 2
    // gives 0. A single page stays where it is, and with page keys switched off the start page 1
    // remains active for both keys.
    const PageKeyCase cases[] = {
        {1, TRUE, 0, VK_NEXT, 0},  {1, TRUE, 0, VK_PRIOR, 0},  {3, TRUE, 0, VK_NEXT, 2},
        {3, TRUE, 2, VK_PRIOR, 0}, {3, TRUE, 1, VK_PRIOR, 2},  {3, TRUE, 1, VK_NEXT, 0},
        {3, FALSE, 1, VK_NEXT, 1}, {3, FALSE, 1, VK_PRIOR, 1},
    };
    for (const PageKeyCase& c : cases) {
        ThreePageSheet sheet(c.pages);
        sheet.AddPages();
        sheet.m_bPageKeys = c.page_keys;
        sheet.m_bEmbedded = FALSE;
        // No row expects -1, so a sheet that did not come up fails the comparison.
        int active = -1;
        uit::WhenModal("page keys sheet", [&](QWidget*) {
            // Done inside the modal call, where the sheet has its window and pages. The active
            // index is read before EndDialog, which takes the sheet down and lets DoModal return.
            sheet.SetActivePage(c.start);
            MSG m = KeyDown(sheet, c.key);
            sheet.PreTranslateMessage(&m);
            active = sheet.GetActiveIndex();
            sheet.EndDialog(IDCANCEL);
        });
        sheet.DoModal();
        EXPECT_EQ(active, c.expected) << c.pages << " pages, keys " << c.page_keys << ", from " << c.start
                                      << ", key " << c.key;
    }
}

TEST_F(ComponentsTest, TabTitlesTakeTheirIndexAsImage) {
    hv::components::ExportScope scope;
    ThreePageSheet sheet(3);
    // Room for three 16 by 16 pictures. The icons are added in the order of the tabs, so picture i
    // belongs to title i; the titles themselves carry no picture number.
    sheet.m_imgSmall.Create(16, 16, ILC_COLOR32 | ILC_MASK, 0, 3);
    for (UINT icon : {IDI_HV_DISK, IDI_HV_KEY, IDI_HV_GEAR}) sheet.m_imgSmall.Add(App().LoadIcon(icon));
    sheet.AddPages();
    sheet.m_tabTitles = {"One", "Two", "Three"};
    sheet.m_bEmbedded = FALSE;
    std::vector<int> images;
    uit::WhenModal("tab titles sheet", [&](QWidget*) {
        CTabCtrl* tab = sheet.GetTabControl();
        for (int i = 0; i < 3; ++i) {
            // Cleared for each tab, and the mask asks for the picture number only, so no text
            // buffer is needed.
            TCITEM item{};
            item.mask = TCIF_IMAGE;
            tab->GetItem(i, &item);
            images.push_back(item.iImage);
        }
        sheet.EndDialog(IDCANCEL);
    });
    sheet.DoModal();
    EXPECT_EQ(images, (std::vector<int>{0, 1, 2}));
}

TEST_F(ComponentsTest, EmbeddedAndOwnSheets) {
    hv::components::ExportScope scope;
    for (BYTE embedded : {TRUE, FALSE}) {
        ThreePageSheet sheet(2);
        sheet.AddPages();
        // An embedded sheet hides its OK and Cancel buttons, while a sheet of its own shows both.
        // The flag has to be set before DoModal, and the buttons are read while the sheet is up,
        // since their windows are gone afterwards.
        sheet.m_bEmbedded = embedded;
        bool ok_visible = true, cancel_visible = true;
        DWORD style = 0;
        uit::WhenModal(embedded ? "embedded sheet" : "own sheet", [&](QWidget*) {
            ok_visible = ::IsWindowVisible(::GetDlgItem(sheet.m_hWnd, IDOK));
            cancel_visible = ::IsWindowVisible(::GetDlgItem(sheet.m_hWnd, IDCANCEL));
            style = sheet.GetStyle();
            sheet.EndDialog(IDCANCEL);
        });
        sheet.DoModal();
        EXPECT_EQ(ok_visible, !embedded);
        EXPECT_EQ(cancel_visible, !embedded);
        // The system menu is checked for the stand-alone sheet only; nothing is claimed here about
        // the embedded one.
        if (!embedded) {
            EXPECT_EQ(style & WS_SYSMENU, 0u);
        }
    }
}

TEST_F(ComponentsTest, WizardStartedOnItsThirdPage) {
    hv::components::ExportScope scope;
    const FormCreateFunction old = InstallFormFactory("CDiskCreatorWizard", &MakeDemoWizard);
    CFormsObjectProvider provider;
    CBaseSheet* made = nullptr;
    ASSERT_TRUE(provider.CreateForm("CDiskCreatorWizard", nullptr, &made));
    // The provider hands over ownership, so the smart pointer deletes the sheet on each way out of
    // the test.
    std::unique_ptr<CBaseSheet> sheet(made);
    sheet->m_bEmbedded = FALSE;
    sheet->m_nStartPage = 2;
    int active = -1;
    uit::WhenModal("wizard on third page", [&](QWidget*) {
        // Lets waiting events run first, so that the index is read after a page change that may
        // still be queued.
        uit::ProcessEvents(50);
        active = sheet->GetActiveIndex();
        sheet->EndDialog(IDCANCEL);
    });
    sheet->DoModal();
    EXPECT_EQ(active, 2);
    InstallFormFactory("CDiskCreatorWizard", old);
}

} // namespace
