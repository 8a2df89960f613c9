// The configuration sheet on the sandbox's hives (read back with the registry and sqlite3)
// and the disk space dialog on the drive table (checked against statvfs, as stat -f reads it).
#include "components/config/driver_config_sheet.h"
#include "components/diskspace/disk_space_dlg.h"
#include "components/qpn_components.h"
#include "components/records/settings_records.h"
#include "components/testing/components_testing.h"
#include "platform/files/drives.h"
#include "platform/registry/registry.h"
#include "platform/testing/another_user.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"

#include <QImage>
#include <QWidget>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace {
using hv::components::testing::ComponentsTest;
namespace uit = hv::ui::testing;

DWORD ReadDword(HKEY root, const char* path, const char* name, DWORD missing = 0xDEAD) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return missing;
    DWORD value = 0, size = sizeof value, type = 0;
    const LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? value : missing;
}

void WriteDword(HKEY root, const char* path, const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class ConfigSheetTest : public ComponentsTest {
protected:
    // Runs the sheet as ShowConfiguration does; `inside` acts on it while it is open (it may
    // end it with OK, which applies every page).
    void RunSheet(const std::string& screenshot, const std::function<void(CDriverConfigSheet&)>& inside) {
        hv::components::ExportScope scope;
        CFormsObjectProvider provider;
        CBaseSheet* made = nullptr;
        ASSERT_TRUE(provider.CreateForm("CDriverConfigSheet", nullptr, &made));
        std::unique_ptr<CBaseSheet> sheet(made);
        auto* config = dynamic_cast<CDriverConfigSheet*>(made);
        ASSERT_NE(config, nullptr);
        sheet->m_bEmbedded = FALSE;
        sheet->SetTitle("QUOVAN Configuration");
        sheet->m_bShowHelp = TRUE;
        sheet->m_bNoSysMenu = TRUE;
        sheet->AddPages();
        sheet->OnPagesAdded();
        bool ran = false;
        uit::WhenModal(screenshot, [&](QWidget*) {
            ran = true;
            inside(*config);
            if (config->m_hWnd) config->EndDialog(IDCANCEL);
        });
        sheet->DoModal();
        EXPECT_TRUE(ran);
    }
    static bool Checked(CWnd& page, int id) { return page.IsDlgButtonChecked(id) == BST_CHECKED; }
    static void Click(CWnd& page, int id) {
        QWidget* dialog = hv::ui::WidgetOf(page.m_hWnd);
        ASSERT_TRUE(uit::ClickControl(dialog, id)) << id;
    }
};

TEST_F(ConfigSheetTest, ShowConfigurationOpensTheSheet) {
    std::string title;
    uit::WhenModal("configuration from export", [&](QWidget* w) {
        title = w->windowTitle().toStdString();
        uit::ClickControl(w, IDCANCEL);
    });
    EXPECT_EQ(ShowConfiguration(), 1);
    EXPECT_EQ(title, "QUOVAN Configuration");
}

TEST_F(ConfigSheetTest, GeneralPageDefaultsAndApply) {
    WriteDword(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY, "m_bShowAtStartup", 0);
    RunSheet("configuration general page", [&](CDriverConfigSheet& sheet) {
        CWnd& page = sheet.m_General;
        EXPECT_TRUE(Checked(page, 1255));
        EXPECT_TRUE(Checked(page, 1253));
        EXPECT_TRUE(Checked(page, 1254));
        EXPECT_FALSE(Checked(page, 1257));
        Click(page, 1253);
        Click(page, 1257);
        EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(sheet.m_hWnd, ID_APPLY_NOW)));
        uit::ClickControl(hv::ui::WidgetOf(sheet.m_hWnd), IDOK);
    });
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY, "m_bMountStartup"), 1u);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY, "m_bQuickFormat"), 0u);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY, "m_bShredCache"), 1u);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY, "m_bAutoDetectSmartCard"), 1u);
    // The stored "show at start-up" survives any Apply.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, GENERAL_SETTINGS_KEY, "m_bShowAtStartup"), 0u);
    if (hv::testing::HaveProgram("sqlite3")) {
        hv::registry::CloseHives();
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER),
                                           "SELECT v.name || '=' || hex(v.data) FROM vals v JOIN keys k ON v.key = k.id "
                                           "WHERE k.name = 'General' ORDER BY v.name;"},
                                          &out),
                  0);
        EXPECT_EQ(out, "m_bAutoDetectSmartCard=01000000\nm_bMountStartup=01000000\nm_bQuickFormat=00000000\n"
                       "m_bShowAtStartup=00000000\nm_bShredCache=01000000\n");
    }
}

TEST_F(ConfigSheetTest, PolicyLocksTheGeneralPage) {
    struct PolicyCase {
        const char* name;
        int configuration_manager; // -1: value missing
        bool locked;
    };
    const PolicyCase cases[] = {{"right missing", -1, true}, {"right 0", 0, true}, {"right 1", 1, false}};
    for (const PolicyCase& c : cases) {
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellory\\Halvorn\\SecurityPolicy", 0, nullptr, 0, KEY_WRITE,
                           nullptr, &key, nullptr) != ERROR_SUCCESS)
            GTEST_SKIP() << "the machine hive cannot be written here";
        if (c.configuration_manager < 0) RegDeleteValue(key, "ConfigurationManager");
        else {
            const DWORD v = static_cast<DWORD>(c.configuration_manager);
            RegSetValueEx(key, "ConfigurationManager", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        }
        RegCloseKey(key);
        RunSheet(std::string("configuration general page ") + c.name, [&](CDriverConfigSheet& sheet) {
            CWnd& page = sheet.m_General;
            EXPECT_EQ(!::IsWindowEnabled(::GetDlgItem(page.m_hWnd, 1255)), c.locked) << c.name;
            EXPECT_EQ(!::IsWindowEnabled(::GetDlgItem(page.m_hWnd, 1257)), c.locked) << c.name;
            for (HWND h = ::GetWindow(page.m_hWnd, GW_CHILD); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
                char cls[32] = {};
                ::GetClassName(h, cls, sizeof cls);
                if (std::string(cls) == "Static") {
                    EXPECT_TRUE(::IsWindowEnabled(h)) << c.name;
                }
            }
        });
    }
}

TEST_F(ConfigSheetTest, ShredderPageDefaultsSlowPollAndSwap) {
    RunSheet("configuration shredder page", [&](CDriverConfigSheet& sheet) {
        sheet.SetActivePage(1);
        uit::ProcessEvents(20);
        hv::testing::SaveScreenshot(hv::ui::WidgetOf(sheet.m_hWnd), "configuration shredder page shown");
        CWnd& page = sheet.m_Shredder;
        for (int id : {1052, 1045, 1044, 1039, 1040}) EXPECT_TRUE(Checked(page, id)) << id;
        for (int id : {1043, 1053}) EXPECT_FALSE(Checked(page, id)) << id;
        // Nothing on this system clears the swap space at shutdown: the check cannot be
        // changed by anyone, root included, and the page says why beside it.
        EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(page.m_hWnd, 1039)));
        const HWND why = ::GetDlgItem(page.m_hWnd, 1041);
        ASSERT_NE(why, nullptr);
        EXPECT_TRUE(::IsWindowVisible(why));
        char text[256] = {};
        ::GetWindowText(why, text, sizeof text);
        EXPECT_NE(std::string(text).find("Not available on this system"), std::string::npos) << text;
        Click(page, 1053);
        Click(page, 1043);
        uit::ClickControl(hv::ui::WidgetOf(sheet.m_hWnd), IDOK);
    });
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, SHREDDER_SETTINGS_KEY, "ShredderSlowPollEnabled"), 0u);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, SHREDDER_SETTINGS_KEY, "ShredResultsOnlyWhenFailed"), 1u);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, SHREDDER_SETTINGS_KEY, "ShredderDesktopAddinEnabled"), 1u);
    // The user's value is kept as it was; no machine value that nothing reads is written.
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, SHREDDER_SETTINGS_KEY, "ClearSwap"), 1u);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, PAGE_FILE_SETTINGS_KEY, "ClearPageFileAtShutdown"), 0xDEADu);
}

TEST_F(ConfigSheetTest, DriverPageStartsFromItsOwnValuesEveryTime) {
    for (int round = 0; round < 2; ++round) {
        RunSheet("configuration driver page", [&](CDriverConfigSheet& sheet) {
            sheet.SetActivePage(2);
            uit::ProcessEvents(20);
            // The second round shows the same picture; it is saved once.
            if (round == 0)
                hv::testing::SaveScreenshot(hv::ui::WidgetOf(sheet.m_hWnd), "configuration driver page shown");
            CWnd& page = sheet.m_Driver;
            for (int id : {1031, 1029, 1030}) EXPECT_TRUE(Checked(page, id)) << id;
            for (int id : {1033, 1003, 1004}) EXPECT_FALSE(Checked(page, id)) << id;
            Click(page, 1031);
            Click(page, 1033);
            uit::ClickControl(hv::ui::WidgetOf(sheet.m_hWnd), IDOK);
        });
    }
}

// ---- disk space --------------------------------------------------------------------------------------

TEST(DiskSpaceText, Units) {
    EXPECT_EQ(CDiskSpaceChart::SizeText("Capacity", 1073741824ull), "Capacity: 1024.00 MB");
    EXPECT_EQ(CDiskSpaceChart::SizeText("Capacity", 1073741825ull), "Capacity: 1.00 GB");
    EXPECT_EQ(CDiskSpaceChart::SizeText("Used", 1048576ull), "Used: 1024.00 KB");
    EXPECT_EQ(CDiskSpaceChart::SizeText("Free", 3ull << 30), "Free: 3.00 GB");
    EXPECT_EQ(CDiskSpaceChart::SizeText("Free", 0), "Free: 0.00 KB");
}

class DiskSpaceTest : public ComponentsTest {};

TEST_F(DiskSpaceTest, CountsOfTheRootDriveMatchStatvfs) {
    CDiskSpaceChart chart;
    chart.SetDrive("c:\\");
    struct statvfs st {};
    ASSERT_EQ(statvfs("/", &st), 0);
    EXPECT_EQ(chart.m_nTotal, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
    // Free space moves while the machine works; allow a little.
    const uint64_t free_now = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    EXPECT_LT(chart.m_nFree > free_now ? chart.m_nFree - free_now : free_now - chart.m_nFree, 64ull << 20);
    EXPECT_EQ(chart.m_nUsed, chart.m_nTotal - chart.m_nFree);
    chart.SetDrive("q:\\");
    EXPECT_EQ(chart.m_nTotal, 0u);
}

// The dialog over two fixture machines: one whose only file system is the root (a fresh
// root or a container), and one with a second mount (a folder of the sandbox).
TEST_F(DiskSpaceTest, DialogListsDrivesAndChartsTheSelection) {
    const char* sandbox = getenv("HV_ROOT");
    ASSERT_NE(sandbox, nullptr);
    const std::string second = std::string(sandbox) + "/second-disk";
    std::filesystem::create_directories(second);
    std::filesystem::create_directories(std::string(sandbox) + "/sys");
    struct Machine {
        const char* name;
        std::string mountinfo;
        size_t entries;
        int selected;
    };
    const std::string root_line = "21 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n";
    const Machine machines[] = {
        {"root only", root_line + "22 21 0:21 / /proc rw - proc proc rw\n", 1, -1},
        {"root and a second disk",
         root_line + "23 21 8:17 / " + second +
             " rw - ext4 /dev/sdb1 rw\n",
         2, 1},
    };
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        const std::string mountinfo = std::string(sandbox) + "/mountinfo";
        std::ofstream(mountinfo) << m.mountinfo;
        hv::files::DriveTableSources sources = hv::files::SetDriveTableSources({});
        hv::files::DriveTableSources fixture = sources;
        fixture.mountinfo = mountinfo;
        fixture.sysfs = std::string(sandbox) + "/sys";
        hv::files::SetDriveTableSources(fixture);

        hv::components::ExportScope scope;
        CDiskSpaceInfoDlg dialog(nullptr, 30067, 142);
        std::vector<std::string> entries;
        int selected = -2;
        QImage chart;
        uint64_t total = 0;
        uit::WhenModal(std::string("disk space dialog, ") + m.name, [&](QWidget*) {
            for (int i = 0; i < dialog.m_Drives.GetCount(); ++i) {
                CString text;
                dialog.m_Drives.GetLBText(i, text);
                entries.push_back(text);
            }
            selected = dialog.m_Drives.GetCurSel();
            // Show the root drive's space.
            dialog.m_Drives.SetCurSel(0);
            dialog.OnSelectionChange();
            total = dialog.m_Chart.m_nTotal;
            QWidget* w = hv::ui::WidgetOf(dialog.m_Chart.m_hWnd);
            w->repaint();
            chart = w->grab().toImage();
            // The picture shows the last drive listed: the machines differ there (with the
            // root drive chosen on both, their pictures would be the same).
            dialog.m_Drives.SetCurSel(dialog.m_Drives.GetCount() - 1);
            dialog.OnSelectionChange();
            hv::testing::SaveScreenshot(hv::ui::WidgetOf(dialog.m_hWnd),
                                        std::string("disk space dialog last drive, ") + m.name);
            dialog.EndDialog(IDOK);
        });
        dialog.DoModal();
        hv::files::SetDriveTableSources(sources);
        ASSERT_EQ(entries.size(), m.entries);
        EXPECT_EQ(entries[0].substr(0, 3), "c:\\");
        if (m.entries > 1) {
            EXPECT_EQ(entries[1].substr(0, 3), "d:\\");
        }
        for (const std::string& e : entries) {
            EXPECT_TRUE(e.size() == 3 || e.substr(3, 2) == " (") << e;
        }
        // The second entry is selected when there is one; with only C: nothing is.
        EXPECT_EQ(selected, m.selected);
        EXPECT_GT(total, 0u);
        ASSERT_FALSE(chart.isNull());
    }
}

// Another user's volume, mounted at M: (its record his alone), is nothing this user can look
// into: the dialog lists the drives without it. As root the dialog looks at the files as
// nobody (65534) while the volume is user 4242's; as anybody else, a record he cannot read
// stands for it.
TEST_F(DiskSpaceTest, AnotherUsersVolumeIsNotListed) {
    const std::string sandbox = hv::testing::SandboxDir();
    std::filesystem::create_directories(sandbox + "/sys");
    std::ofstream(sandbox + "/mountinfo") << "21 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n";
    hv::files::DriveTableSources fixture;
    fixture.mountinfo = sandbox + "/mountinfo";
    fixture.sysfs = sandbox + "/sys";
    const hv::files::DriveTableSources sources = hv::files::SetDriveTableSources(fixture);
    ASSERT_TRUE(hv::testing::RegisterAnotherUsersDrive('M', 4242, "/dev/other-users-volume"));
    auto as_viewer = std::make_unique<hv::testing::FilesSeenAs>(65534, 65534);
    hv::components::ExportScope scope;
    CDiskSpaceInfoDlg dialog(nullptr, 30067, 142);
    std::vector<std::string> entries;
    uit::WhenModal("disk space dialog beside another user's volume", [&](QWidget*) {
        for (int i = 0; i < dialog.m_Drives.GetCount(); ++i) {
            CString text;
            dialog.m_Drives.GetLBText(i, text);
            entries.push_back(text);
        }
        as_viewer.reset();
        hv::testing::SaveScreenshot(hv::ui::WidgetOf(dialog.m_hWnd), "disk space dialog beside another user's volume");
        dialog.EndDialog(IDOK);
    });
    dialog.DoModal();
    as_viewer.reset();
    hv::files::SetDriveTableSources(sources);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].substr(0, 3), "c:\\");
    EXPECT_EQ(hv::files::UnregisterDrive('M'), ERROR_SUCCESS);
}

// A mount of another program that stops answering: the dialog opens, lists it as not
// answering and says so in place of its chart; the others are charted as before.
TEST_F(DiskSpaceTest, ADriveThatDoesNotAnswerIsListedAsSuch) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    char letter = 0;
    for (const hv::files::DriveEntry& e : hv::files::DriveTable())
        if (e.directory == mount.MountPoint()) letter = static_cast<char>(tolower(e.letter));
    ASSERT_NE(letter, 0);
    const std::string root = std::string(1, letter) + ":\\";
    mount.Stall();
    hv::components::ExportScope scope;
    CDiskSpaceInfoDlg dialog(nullptr, 30067, 142);
    std::vector<std::string> entries;
    bool not_answering = false;
    uint64_t root_total = 0;
    uit::WhenModal("disk space dialog, a drive not answering", [&](QWidget*) {
        for (int i = 0; i < dialog.m_Drives.GetCount(); ++i) {
            CString text;
            dialog.m_Drives.GetLBText(i, text);
            entries.push_back(text);
            if (text.substr(0, 3) == root) {
                dialog.m_Drives.SetCurSel(i);
                dialog.OnSelectionChange();
                not_answering = dialog.m_Chart.m_bNotAnswering;
                hv::ui::WidgetOf(dialog.m_Chart.m_hWnd)->repaint();
                hv::testing::SaveScreenshot(hv::ui::WidgetOf(dialog.m_hWnd),
                                            "disk space dialog, the drive not answering");
            }
        }
        dialog.m_Drives.SetCurSel(0);
        dialog.OnSelectionChange();
        root_total = dialog.m_Chart.m_nTotal;
        dialog.EndDialog(IDOK);
    });
    dialog.DoModal();
    EXPECT_NE(std::find(entries.begin(), entries.end(), root + " (not answering)"), entries.end());
    EXPECT_TRUE(not_answering);
    EXPECT_GT(root_total, 0u);
}

TEST_F(DiskSpaceTest, NothingUsedPaintsTheWholeCircleFree) {
    hv::components::ExportScope scope;
    CDiskSpaceInfoDlg dialog(nullptr, 30067, 142);
    QImage image;
    uit::WhenModal("disk space nothing used", [&](QWidget*) {
        dialog.m_Chart.m_strRoot = "x:\\";
        dialog.m_Chart.m_nTotal = 1 << 30;
        dialog.m_Chart.m_nFree = 1 << 30;
        dialog.m_Chart.m_nUsed = 0;
        QWidget* w = hv::ui::WidgetOf(dialog.m_Chart.m_hWnd);
        w->repaint();
        image = w->grab().toImage();
        dialog.EndDialog(IDOK);
    });
    dialog.DoModal();
    ASSERT_FALSE(image.isNull());
    int used = 0, free = 0;
    for (int y = image.height() / 2; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c == QColor(0x42, 0x42, 0xFF)) ++used;
            if (c == QColor(0xFF, 0x14, 0xFF)) ++free;
        }
    EXPECT_EQ(used, 0);
    EXPECT_GT(free, 1000);
}

} // namespace
