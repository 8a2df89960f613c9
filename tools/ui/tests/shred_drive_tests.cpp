// The drive combo box and the drive selection dialog on a fixture drive table, and the
// unused-space command that starts the sibling shredder.
#include "platform/files/drives.h"
#include "platform/testing/another_user.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"
#include "platform/shell/icons.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/shred_ids.h"
#include "tools/ui/drive_dlg.h"
#include "tools/ui/shred_forms.h"
#include "tools/ui/tests/tool_test_support.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace uit = hv::ui::testing;

namespace {

class DriveDialogTest : public tools_testing::ToolDialogTest {
protected:
    void SetUp() override {
        ToolDialogTest::SetUp();
        // A (removable, ours), C "/", D a CD-ROM, E a tmpfs, F a network share.
        for (const char* m : {"/cdrom", "/ram", "/share"})
            fs::create_directories(dir + m);
        std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                          << "22 21 11:0 / " << dir << "/cdrom ro - iso9660 /dev/sr0 ro\n"
                                          << "23 21 0:40 / " << dir << "/ram rw - tmpfs tmpfs rw\n"
                                          << "24 21 0:41 / " << dir << "/share rw - nfs4 server:/x rw\n";
        hv::files::DriveTableSources sources;
        sources.mountinfo = dir + "/mountinfo";
        sources.sysfs = dir;
        previous_ = hv::files::SetDriveTableSources(sources);
        ASSERT_EQ(hv::files::RegisterDrive('A', hv::files::DriveRegistration{"", true}), ERROR_SUCCESS);
        ASSERT_EQ(GetDriveType("A:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
        ASSERT_EQ(GetDriveType("D:\\"), static_cast<UINT>(DRIVE_CDROM));
        ASSERT_EQ(GetDriveType("E:\\"), static_cast<UINT>(DRIVE_RAMDISK));
        ASSERT_EQ(GetDriveType("F:\\"), static_cast<UINT>(DRIVE_REMOTE));
    }
    void TearDown() override {
        hv::files::UnregisterDrive('A');
        hv::files::SetDriveTableSources(previous_);
        ToolDialogTest::TearDown();
    }
    hv::files::DriveTableSources previous_;
};

TEST_F(DriveDialogTest, TheListTheSelectionAndTheFixedDrives) {
    DriveDlg dlg;
    Run(dlg, "drive_dialog", [&](QWidget* w) {
        CDriveComboBox& combo = dlg.m_cbDrives;
        EXPECT_EQ(combo.m_arrDrives, (std::vector<std::string>{"A:\\", "C:\\", "E:\\", " :\\"}));
        EXPECT_EQ(combo.GetCount(), 4);
        std::string root = "old";
        combo.GetSelectedDrive(root);
        EXPECT_EQ(root, ""); // nothing is chosen for the user on opening
        // Each drive says what it is: its letter, size, file system and folder.
        const std::string c_name = CDriveComboBox::DriveName("C:\\");
        EXPECT_EQ(c_name.rfind("Local Disk (C:", 0), 0u) << c_name;
        EXPECT_TRUE(c_name.find(" MB, ") != std::string::npos || c_name.find(" GB, ") != std::string::npos) << c_name;
        EXPECT_NE(c_name.find(", mounted at /)"), std::string::npos) << c_name;
        EXPECT_EQ(combo.SelectDrive("c:\\"), 1);
        EXPECT_EQ(combo.SelectDrive("Q:\\"), -1);
        combo.GetSelectedDrive(root);
        EXPECT_EQ(root, "C:\\");
        EXPECT_EQ(CDriveComboBox::DriveName(" :\\"), "Local Hard Drives");
        uit::SaveModalScreenshot(w);
        if (auto* box = qobject_cast<QComboBox*>(combo.widget())) {
            box->showPopup();
            uit::ProcessEvents(50);
            hv::testing::SaveScreenshot(w, "drive_dialog_open_list");
            box->hidePopup();
        }
        combo.SetCurSel(3);
        combo.GetSelectedDrive(root);
        EXPECT_EQ(root, " :\\");
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(dlg.m_strDrive, " :\\");
    std::vector<std::string> fixed = {"old"};
    CDriveComboBox::GetFixedDrives(fixed);
    EXPECT_EQ(fixed, (std::vector<std::string>{"C:\\", "E:\\"}));

    // A fresh combo box selects its first drive.
    DriveDlg second;
    Run(second, "", [&](QWidget*) {
        second.m_cbDrives.ResetContent();
        second.m_cbDrives.m_arrDrives.clear();
        second.m_cbDrives.FillDrives();
        std::string root;
        second.m_cbDrives.GetSelectedDrive(root);
        EXPECT_EQ(root, "A:\\");
    });
}

// Another user's volume, mounted at G: (its record his alone), is no drive of this user's:
// the list offers the user's own volume at A: and the local drives, never G:, and "all
// drives" leaves it out; yet G: stays taken. As root the dialog looks at the files as
// nobody (65534), who owns A:, while G: is user 4242's; as anybody else, a record he cannot
// read stands for the other user's.
TEST_F(DriveDialogTest, AnotherUsersVolumeIsNotOffered) {
    const bool root = hv::testing::CanSwitchUser();
    const uint32_t viewer = 65534;
    hv::files::DriveRegistration mine{"", true};
    if (root) mine.owner_uid = mine.owner_gid = static_cast<int>(viewer);
    ASSERT_EQ(hv::files::UnregisterDrive('A'), ERROR_SUCCESS);
    ASSERT_EQ(hv::files::RegisterDrive('A', mine), ERROR_SUCCESS);
    ASSERT_TRUE(hv::testing::RegisterAnotherUsersDrive('G', 4242, "/dev/other-users-volume"));
    auto as_viewer = std::make_unique<hv::testing::FilesSeenAs>(viewer, viewer);
    ASSERT_EQ(as_viewer->Active(), root);
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('G' - 'A'))) << "the letter stays taken";
    DriveDlg dlg;
    std::vector<std::string> listed, fixed;
    Run(dlg, "drive_dialog_other_users_volume", [&](QWidget* w) {
        listed = dlg.m_cbDrives.m_arrDrives;
        CDriveComboBox::GetFixedDrives(fixed);
        as_viewer.reset();
        uit::SaveModalScreenshot(w);
    });
    as_viewer.reset();
    EXPECT_EQ(listed, (std::vector<std::string>{"A:\\", "C:\\", "E:\\", " :\\"}));
    EXPECT_EQ(fixed, (std::vector<std::string>{"C:\\", "E:\\"}));
    EXPECT_EQ(hv::files::UnregisterDrive('G'), ERROR_SUCCESS);
}

TEST_F(DriveDialogTest, ItemsAreDrawnInTheirStateColours) {
    DriveDlg dlg;
    Run(dlg, "", [&](QWidget*) {
        struct Row {
            UINT state;
            int background;
        } rows[] = {{0, COLOR_WINDOW},
                    {ODS_SELECTED, COLOR_HIGHLIGHT},
                    {ODS_DISABLED, COLOR_BTNFACE},
                    {ODS_SELECTED | ODS_DISABLED, COLOR_BTNFACE}};
        for (const Row& row : rows) {
            QImage image(200, 20, QImage::Format_RGB32);
            image.fill(Qt::black);
            {
                QPainter painter(&image);
                CDC dc(&painter);
                DRAWITEMSTRUCT dis{};
                dis.itemID = 3; // " :\" with C's icon
                dis.itemAction = ODA_DRAWENTIRE;
                dis.itemState = row.state;
                dis.hDC = dc.GetSafeHdc();
                dis.rcItem = RECT{0, 0, 200, 20};
                dlg.m_cbDrives.DrawItem(&dis);
            }
            const COLORREF expected = GetSysColor(row.background);
            const QRgb pixel = image.pixel(190, 10);
            EXPECT_EQ(qRed(pixel), GetRValue(expected)) << row.state;
            EXPECT_EQ(qGreen(pixel), GetGValue(expected)) << row.state;
            EXPECT_EQ(qBlue(pixel), GetBValue(expected)) << row.state;
            // Item -1 draws nothing.
            QImage untouched(20, 20, QImage::Format_RGB32);
            untouched.fill(Qt::black);
            QPainter painter(&untouched);
            CDC dc(&painter);
            DRAWITEMSTRUCT none{};
            none.itemID = static_cast<UINT>(-1);
            none.itemAction = ODA_DRAWENTIRE;
            none.hDC = dc.GetSafeHdc();
            none.rcItem = RECT{0, 0, 20, 20};
            dlg.m_cbDrives.DrawItem(&none);
            EXPECT_EQ(untouched.pixel(10, 10), QColor(Qt::black).rgb());
        }
    });
}

TEST_F(DriveDialogTest, RefusalsWithTheFlagOnAndOff) {
    struct Row {
        int refuse;
        std::string choice;
        const char* message; // nullptr: accepted
    } rows[] = {
        {0, "C:\\", nullptr},
        {0, " :\\", nullptr},
        {1, "C:\\",
         "Windows Operating System is running on the selected Drive. \nYou cannot select this drive. "
         "Please select again."},
        {1, " :\\",
         "Windows Operating System is running on one of the Local Drives. \nYou cannot select this "
         "drive. Please select again."},
        {1, "", "Please select a drive."},
        {0, "", "Please select a drive."},
        {1, "E:\\", nullptr},
    };
    for (const Row& row : rows) {
        DriveDlg dlg;
        dlg.m_bRefuseSystemDrive = row.refuse;
        uit::FakeMessageBoxes boxes;
        const INT_PTR result = Run(dlg, "", [&](QWidget* w) {
            if (row.choice.empty())
                dlg.m_cbDrives.SetCurSel(-1);
            else
                dlg.m_cbDrives.SelectDrive(row.choice);
            uit::ClickControl(w, IDOK);
            EXPECT_EQ(w->isVisible(), row.message != nullptr) << row.choice;
        });
        EXPECT_EQ(result, row.message ? IDCANCEL : IDOK) << row.choice;
        if (row.message) {
            ASSERT_EQ(boxes.requests.size(), 1u);
            EXPECT_EQ(boxes.requests[0].text, row.message);
        } else {
            EXPECT_TRUE(boxes.requests.empty());
        }
    }
}

TEST_F(DriveDialogTest, UnusedSpaceStartsTheShredderOnOkOnly) {
    std::vector<win32::ProcessRequest> started;
    const win32::ProcessLauncher previous = win32::SetProcessLauncher([&](const win32::ProcessRequest& r) {
        started.push_back(r);
        return win32::ProcessResult{};
    });
    int out = 5;
    const auto choose = [](const char* root) {
        return [root](QWidget* w) {
            auto* dlg = dynamic_cast<DriveDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(dlg, nullptr);
            dlg->m_cbDrives.SelectDrive(root);
            uit::ClickControl(w, IDOK);
        };
    };
    // The question names the drives and needs a Yes: No starts nothing.
    {
        uit::FakeMessageBoxes boxes;
        boxes.Answer(IDNO);
        uit::WhenModal("unused_space_drive_no", choose("E:\\"));
        EXPECT_FALSE(ShredUnusedSpaceCommand(&out));
        ASSERT_EQ(boxes.requests.size(), 1u);
        EXPECT_EQ(boxes.requests[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
        EXPECT_NE(boxes.requests[0].text.find("E:, "), std::string::npos) << boxes.requests[0].text;
        EXPECT_TRUE(started.empty());
    }
    {
        uit::FakeMessageBoxes boxes;
        boxes.Answer(IDYES);
        uit::WhenModal("unused_space_drive", choose(" :\\"));
        EXPECT_TRUE(ShredUnusedSpaceCommand(&out));
        ASSERT_EQ(boxes.requests.size(), 1u);
        // All local hard drives: each is named (C: and the RAM disk E:).
        EXPECT_NE(boxes.requests[0].text.find("\nC:"), std::string::npos) << boxes.requests[0].text;
        EXPECT_NE(boxes.requests[0].text.find("\nE:"), std::string::npos) << boxes.requests[0].text;
    }
    EXPECT_EQ(out, 0);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "Vornash");
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"-disk", " :\\"}));
    // The question as the user sees it: Yes and No, No the default; closing it is a No.
    {
        std::vector<QString> buttons;
        QString default_button;
        uit::WhenModal("unused_space_drive_chosen", [&](QWidget* w) {
            choose("E:\\")(w);
            uit::WhenModal("unused_space_question", [&](QWidget* question) {
                auto* box = qobject_cast<QMessageBox*>(question);
                ASSERT_TRUE(box);
                for (QAbstractButton* b : box->buttons())
                    buttons.push_back(b->text().remove('&'));
                if (box->defaultButton()) default_button = box->defaultButton()->text().remove('&');
                uit::SaveModalScreenshot(question);
                box->button(QMessageBox::No)->click();
            });
        });
        EXPECT_FALSE(ShredUnusedSpaceCommand(&out));
        std::sort(buttons.begin(), buttons.end());
        EXPECT_EQ(buttons, (std::vector<QString>{"No", "Yes"}));
        EXPECT_EQ(default_button, "No");
        EXPECT_EQ(started.size(), 1u);
    }
    out = 5;
    uit::WhenModal("unused_space_cancel", [&](QWidget* w) { uit::ClickControl(w, IDCANCEL); });
    EXPECT_FALSE(ShredUnusedSpaceCommand(&out));
    EXPECT_EQ(out, 0);
    EXPECT_EQ(started.size(), 1u);
    win32::SetProcessLauncher(previous);
}

// A mount that goes away while the drive list is open can leave the letter the user picks
// to another file system (or to none). OK then chooses nothing: the user is told what the
// letter was and is now, and the list is filled again with nothing selected. A drive that
// stayed what it was is chosen with who it was, and the unused-space wipe carries that to
// the shredder.
TEST_F(DriveDialogTest, AMountGoingAwayWhileTheListIsOpenChoosesNothing) {
    std::vector<win32::ProcessRequest> started;
    const win32::ProcessLauncher previous = win32::SetProcessLauncher([&](const win32::ProcessRequest& r) {
        started.push_back(r);
        return win32::ProcessResult{};
    });
    const std::string seen = hv::files::DriveIdentity('E');
    ASSERT_FALSE(seen.empty());
    {
        DriveDlg dlg;
        uit::FakeMessageBoxes boxes;
        const INT_PTR result = Run(dlg, "drive_dialog_refilled_after_a_mount_went", [&](QWidget* w) {
            ASSERT_EQ(dlg.m_cbDrives.SelectDrive("E:\\"), 2);
            // Meanwhile the RAM disk is unmounted and another takes its place in the table.
            fs::create_directories(dir + "/ram2");
            std::ofstream(dir + "/mountinfo", std::ios::trunc)
                << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                << "22 21 11:0 / " << dir << "/cdrom ro - iso9660 /dev/sr0 ro\n"
                << "25 21 0:42 / " << dir << "/ram2 rw - tmpfs tmpfs rw\n"
                << "24 21 0:41 / " << dir << "/share rw - nfs4 server:/x rw\n";
            uit::ClickControl(w, IDOK);
            EXPECT_TRUE(w->isVisible());
            std::string root = "old";
            dlg.m_cbDrives.GetSelectedDrive(root);
            EXPECT_EQ(root, "");
            // The list is the table as it is now.
            EXPECT_EQ(std::count(dlg.m_cbDrives.m_arrDrives.begin(), dlg.m_cbDrives.m_arrDrives.end(), " :\\"), 1);
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        });
        EXPECT_EQ(result, IDCANCEL);
        ASSERT_EQ(boxes.requests.size(), 1u);
        const std::string& told = boxes.requests[0].text;
        EXPECT_EQ(told.rfind("The drives changed while this window was open: E: is no longer ", 0), 0u) << told;
        EXPECT_NE(told.find(dir + "/ram"), std::string::npos) << told; // what E: was
        EXPECT_NE(told.find("Please select again."), std::string::npos) << told;
        EXPECT_EQ(dlg.m_strDrive, "");
    }
    // A drive that stays itself (C:) is chosen with who it was, and the wipe carries it.
    const std::string c_seen = hv::files::DriveIdentity('C');
    ASSERT_FALSE(c_seen.empty());
    {
        uit::FakeMessageBoxes boxes;
        boxes.Answer(IDYES);
        uit::WhenModal("unused_space_drive_c", [](QWidget* w) {
            auto* dlg = dynamic_cast<DriveDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            ASSERT_NE(dlg, nullptr);
            dlg->m_cbDrives.SelectDrive("C:\\");
            uit::ClickControl(w, IDOK);
        });
        int out = 5;
        EXPECT_TRUE(ShredUnusedSpaceCommand(&out));
    }
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"-disk", "C:\\", "-identity", c_seen}));
    win32::SetProcessLauncher(previous);
}

// Every drive kind has its picture, never a blank one, and every listed drive its name, on a
// machine with drives well past H: (one of each kind, then fixed disks up to P:). A drive
// that goes away while the list is open keeps the icon and name it was listed with.
TEST_F(DriveDialogTest, EveryDriveHasItsIconAndItsName) {
    std::ostringstream table;
    table << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          << "22 21 11:0 / " << dir << "/cdrom ro - iso9660 /dev/sr0 ro\n"
          << "23 21 0:40 / " << dir << "/ram rw - tmpfs tmpfs rw\n"
          << "24 21 0:41 / " << dir << "/share rw - nfs4 server:/x rw\n";
    for (int i = 0; i < 10; ++i) {
        const std::string folder = dir + "/disk" + std::to_string(i);
        fs::create_directories(folder);
        table << 30 + i << " 21 8:" << 16 * (i + 2) + 1 << " / " << folder << " rw - ext4 /dev/sd"
              << static_cast<char>('c' + i) << "1 rw\n";
    }
    std::ofstream(dir + "/mountinfo", std::ios::trunc) << table.str();
    ASSERT_EQ(GetDriveType("P:\\"), static_cast<UINT>(DRIVE_FIXED));

    auto blank = [](int icon) {
        const QImage* image = hv::shell::SystemImageList().Image(icon);
        if (!image) return true;
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x)
                if (qAlpha(image->pixel(x, y)) != 0) return false;
        return true;
    };
    struct Kind {
        char letter;
        UINT type;
    } kinds[] = {{'A', DRIVE_REMOVABLE}, {'C', DRIVE_FIXED}, {'D', DRIVE_CDROM},
                 {'E', DRIVE_RAMDISK},   {'F', DRIVE_REMOTE}, {'N', DRIVE_FIXED}};
    std::map<UINT, int> by_type;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(std::string(1, k.letter));
        ASSERT_EQ(GetDriveType((std::string(1, k.letter) + ":\\").c_str()), k.type);
        const int icon = hv::shell::DriveIconIndex(k.letter);
        ASSERT_GE(icon, 0);
        EXPECT_FALSE(blank(icon));
        by_type[k.type == DRIVE_RAMDISK ? DRIVE_FIXED : k.type] = icon;
        EXPECT_EQ(hv::shell::DriveIconIndex(k.letter), icon); // one picture per kind
    }
    // Removable, fixed, optical and network drives each look like what they are.
    EXPECT_EQ(std::set<int>({by_type[DRIVE_REMOVABLE], by_type[DRIVE_FIXED], by_type[DRIVE_CDROM],
                             by_type[DRIVE_REMOTE]})
                  .size(),
              4u);
    EXPECT_EQ(hv::shell::DriveIconIndex('Q'), -1);

    DriveDlg dlg;
    Run(dlg, "drive_dialog_many_drives", [&](QWidget* w) {
        CDriveComboBox& combo = dlg.m_cbDrives;
        ASSERT_EQ(combo.m_arrDrives.size(), 14u); // A, C, E, G..P and all local drives
        ASSERT_EQ(combo.m_arrIcons.size(), combo.m_arrDrives.size());
        for (size_t i = 0; i < combo.m_arrDrives.size(); ++i) {
            const std::string& root = combo.m_arrDrives[i];
            SCOPED_TRACE(root);
            const std::string name = combo.m_arrNames[i];
            const std::string expected = root == " :\\"                           ? "Local Hard Drives"
                                         : root == "A:\\"                         ? "Removable Disk (A:"
                                         : root == "E:\\"                         ? "RAM Disk (E:"
                                                                                    : "Local Disk (" + root.substr(0, 2);
            EXPECT_EQ(name.rfind(expected, 0), 0u) << name;
            EXPECT_EQ(combo.m_arrIcons[i], hv::shell::DriveIconIndex(root == " :\\" ? 'C' : root[0]));
            EXPECT_FALSE(blank(combo.m_arrIcons[i]));
            // The closed box shows the same icon and name.
            auto* box = qobject_cast<QComboBox*>(hv::ui::WidgetOf(combo.m_hWnd));
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->itemText(static_cast<int>(i)).toStdString(), name);
            EXPECT_FALSE(box->itemIcon(static_cast<int>(i)).isNull());
            // The open list is wide enough for the whole name beside its icon.
            EXPECT_GE(box->view()->minimumWidth(),
                      QFontMetrics(box->font()).horizontalAdvance(QString::fromStdString(name)) + 22);
        }
        if (auto* box = qobject_cast<QComboBox*>(hv::ui::WidgetOf(combo.m_hWnd))) {
            box->showPopup();
            uit::ProcessEvents(50);
            hv::testing::SaveScreenshot(box->view()->window(), "drive_dialog_many_drives_open_list");
            // Each row of the open list shows its icon.
            QWidget* popup = box->view()->window();
            const QImage list = popup->grab().toImage();
            for (int row = 0; row < box->count(); ++row) {
                const QRect r = box->view()->visualRect(box->model()->index(row, 0))
                                    .translated(box->view()->viewport()->mapTo(popup, QPoint(0, 0)));
                const QRgb window = list.pixel(r.right() - 1, r.center().y());
                int icon_pixels = 0;
                for (int y = r.top(); y < r.top() + 16 && y < list.height(); ++y)
                    for (int x = r.left() + 2; x < r.left() + 18; ++x)
                        if (list.pixel(x, y) != window) ++icon_pixels;
                EXPECT_GT(icon_pixels, 10) << "open list row " << row << " at " << r.top();
            }
            box->hidePopup();
        }
        const int k_row = combo.SelectDrive("K:\\");
        ASSERT_GE(k_row, 0);
        const std::string k_name = combo.m_arrNames[static_cast<size_t>(k_row)];
        // K: goes away; its row still shows its icon (drawn left of the text).
        std::string rest;
        for (const std::string& line : {std::string("21 1 8:1 / / rw - ext4 /dev/sda1 rw")})
            rest += line + "\n";
        std::ofstream(dir + "/mountinfo", std::ios::trunc) << rest;
        ASSERT_EQ(hv::files::DriveDirectory('K'), "");
        // Its row, and the row of all local drives (C's icon), are drawn with their icons.
        for (const int row : {k_row, combo.GetCount() - 1}) {
            QImage image(300, 20, QImage::Format_RGB32);
            image.fill(Qt::black);
            {
                QPainter painter(&image);
                CDC dc(&painter);
                DRAWITEMSTRUCT dis{};
                dis.itemID = static_cast<UINT>(row);
                dis.itemAction = ODA_DRAWENTIRE;
                dis.hDC = dc.GetSafeHdc();
                dis.rcItem = RECT{0, 0, 300, 20};
                combo.DrawItem(&dis);
            }
            const QRgb window = image.pixel(299, 19);
            int icon_pixels = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 2; x < 18; ++x)
                    if (image.pixel(x, y) != window) ++icon_pixels;
            EXPECT_GT(icon_pixels, 10) << "row " << row;
        }
        EXPECT_EQ(combo.GetSelectedName(), k_name);
        uit::SaveModalScreenshot(w);
    });
}

} // namespace

// With a mount of another program that stops answering, the drive dialog opens at once and
// lists that drive as not answering (its letter kept, its icon crossed); once the mount
// answers again, the next opening shows it as any drive.
class StalledDriveDialogTest : public tools_testing::ToolDialogTest {};

TEST_F(StalledDriveDialogTest, ListsTheDriveAsNotAnsweringUntilItAnswers) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    char letter = 0;
    for (const hv::files::DriveEntry& e : hv::files::DriveTable())
        if (e.directory == mount.MountPoint()) letter = e.letter;
    ASSERT_NE(letter, 0);
    const std::string root = std::string(1, letter) + ":\\";
    const int answering_icon = hv::shell::DriveIconIndex(letter);

    mount.Stall();
    DriveDlg dlg;
    Run(dlg, "drive_dialog_not_answering", [&](QWidget* w) {
        const auto& drives = dlg.m_cbDrives.m_arrDrives;
        EXPECT_NE(std::find(drives.begin(), drives.end(), root), drives.end());
        const std::string name = CDriveComboBox::DriveName(root);
        EXPECT_NE(name.find("(not answering)"), std::string::npos) << name;
        EXPECT_NE(name.find("mounted at " + mount.MountPoint()), std::string::npos) << name;
        EXPECT_NE(hv::shell::DriveIconIndex(letter), answering_icon);
        uit::SaveModalScreenshot(w);
    });

    mount.Answer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hv::files::DriveAnswers(letter) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    DriveDlg again;
    Run(again, "", [&](QWidget*) {
        const std::string name = CDriveComboBox::DriveName(root);
        EXPECT_EQ(name.find("not answering"), std::string::npos) << name;
        EXPECT_NE(name.find(", 10 MB, "), std::string::npos) << name;
        EXPECT_EQ(hv::shell::DriveIconIndex(letter), answering_icon);
    });
}
