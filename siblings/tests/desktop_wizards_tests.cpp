// Wizards and dialogs as the desktop starts them, on an X server of the test's own with a
// window manager: the launcher runs the older driver generation's Disk Creation Wizard and
// Disk Mount Wizard (their menu entries) in this process, and the briefcase creator's dialog
// comes from the components library the way Satchmake loads it. The dialogs are answered
// from inside as the user would: fields typed, files chosen in the file dialog, buttons
// clicked, every message box read and closed.
#include "platform/testing/sandbox.h"
#include "platform/ui/property_sheet.h"
#include "siblings/components_loader.h"
#include "siblings/launcher.h"
#include "siblings/tests/desktop_dialogs.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace uit = hv::ui::testing;
using hv::siblings::testing::Boxes;
using hv::siblings::testing::Control;
using hv::siblings::testing::Enabled;
using hv::siblings::testing::Press;
using hv::siblings::testing::SaveScreen;

class DesktopWizards : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = hv::testing::TestDesktopMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        dir_ = hv::testing::MakeTempDir("wizard-disks");
    }
    std::string dir_;
};

std::string Text(QWidget* root, int id) {
    auto* w = Control(root, id);
    if (!w) return "<none>";
    CString text;
    CWnd::FromHandle(hv::ui::HwndOf(w))->GetWindowText(text);
    return text;
}

// The names a file dialog lists in its folder, once the folder has been read.
std::vector<std::string> ListedFiles(QWidget* dialog) {
    std::vector<std::string> names;
    auto* file_dialog = qobject_cast<QFileDialog*>(dialog);
    auto* model = dialog->findChild<QFileSystemModel*>();
    auto* view = dialog->findChild<QAbstractItemView*>("listView");
    if (!file_dialog || !model || !view) return names;
    uit::WaitFor([&] { return view->model() && view->model()->rowCount(view->rootIndex()) > 0; }, 5000);
    uit::ProcessEvents(100);
    QAbstractItemModel* shown = view->model();
    for (int row = 0; row < shown->rowCount(view->rootIndex()); ++row)
        names.push_back(shown->index(row, 0, view->rootIndex()).data().toString().toStdString());
    return names;
}

// The older generation's creation wizard from its menu entry: a container chosen in the file
// dialog, a passphrase, 2 MB. Its last page then shows what was made and how it ended, the
// container is its owner's alone, and the older mount wizard's file dialog offers it.
TEST_F(DesktopWizards, OlderCreationWizardShowsWhatItMadeAndTheMountWizardOffersIt) {
    const std::string chosen = dir_ + "/Legacy Disk";
    std::map<int, std::string> summary;
    std::string ended;
    bool shown = false, finished = false;
    Boxes boxes("legacy_creation");
    uit::WhenModal(
        "legacy creation wizard",
        [&](QWidget* w) {
            shown = true;
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 1031)); // the file or device
            auto* name = Control<QLineEdit>(w, 1031);
            ASSERT_NE(name, nullptr);
            if (name->isReadOnly()) {
                // A file is chosen in the file dialog.
                uit::WhenModal("legacy creation file", uit::ChooseFile(chosen), 30000);
                auto* browse = Control<QAbstractButton>(w, 1078);
                ASSERT_NE(browse, nullptr);
                browse->click();
                ASSERT_TRUE(uit::WaitFor([&] { return Text(w, 1031) != ""; }, 10000));
            } else {
                // A name is typed: the disk goes into the virtual-disk folder.
                name->setText("Legacy Disk");
            }
            SaveScreen("legacy_creation_file");
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 1038)); // the encryption
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 1218)); // the passphrase
            Control<QLineEdit>(w, 1218)->setText("password");
            Control<QLineEdit>(w, 1071)->setText("password");
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 1070)); // the size
            Control<QLineEdit>(w, 1070)->setText("2");
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 1191)); // at work
            ASSERT_TRUE(uit::WaitFor([&] { return Enabled(w, ID_WIZFINISH); }, 120000));
            uit::ProcessEvents(200);
            SaveScreen("legacy_creation_done");
            for (int id : {1200, 1201, 1202, 1203})
                summary[id] = Text(w, id);
            ended = Text(w, 1060);
            finished = uit::ClickControl(w, ID_WIZFINISH) && uit::WaitFor([&] { return !w->isVisible(); }, 30000);
            if (!finished)
                if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        180000);
    EXPECT_EQ(hv::siblings::RunDesktopExport({"ShowDiskCreationWizard"}), 0);
    ASSERT_TRUE(shown) << "the wizard was not shown";
    EXPECT_TRUE(finished);
    // Where the disk went: the chosen folder, or the virtual-disk folder for a typed name.
    std::string made;
    const char* root = getenv("HV_ROOT");
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             root ? root : dir_.c_str(), std::filesystem::directory_options::skip_permission_denied, error))
        if (entry.path().filename() == "Legacy Disk.HVD") made = entry.path().string();
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << "no container " << made << ": " << boxes.All();
    EXPECT_EQ(st.st_size, 2 << 20);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(ended, "The virtual disk was created.");
    EXPECT_EQ(summary[1200], "FAT12");
    EXPECT_EQ(summary[1201], "512 Bytes");
    EXPECT_EQ(summary[1202], "512 Bytes");
    EXPECT_EQ(summary[1203], "Triple DES with 192 bits");

    // The older mount wizard's file dialog, opened in the same folder, lists it.
    std::vector<std::string> listed;
    shown = false;
    uit::WhenModal(
        "legacy mount wizard",
        [&](QWidget* w) {
            shown = true;
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 2018)); // mount or dismount
            ASSERT_TRUE(Press(w, ID_WIZNEXT, 1031)); // the disk
            uit::WhenModal(
                "legacy mount file",
                [&](QWidget* dialog) {
                    if (auto* d = qobject_cast<QFileDialog*>(dialog))
                        d->setDirectory(QString::fromStdString(std::filesystem::path(made).parent_path().string()));
                    listed = ListedFiles(dialog);
                    SaveScreen("legacy_mount_file_dialog");
                    if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
                },
                30000);
            auto* browse = Control<QAbstractButton>(w, 1078);
            ASSERT_NE(browse, nullptr);
            browse->click();
            // Closed without the question whether to cancel the wizard.
            if (auto* d = qobject_cast<QDialog*>(w)) d->QDialog::reject();
        },
        120000);
    hv::siblings::RunDesktopExport({"DiskMountWizard"});
    ASSERT_TRUE(shown) << "the mount wizard was not shown";
    EXPECT_EQ(listed, std::vector<std::string>{"Legacy Disk.HVD"});
}

// The briefcase creator's dialog, as Satchmake runs it: two passwords that differ are said
// to differ, and both fields are then empty to be typed again.
TEST_F(DesktopWizards, CreateBriefcaseEmptiesBothPasswordsWhenTheyDiffer) {
    void* library = hv::siblings::LoadComponentsLibrary("Satchmake", "briefcase");
    ASSERT_NE(library, nullptr);
    using CreateFunction = int (*)(struct HWND__*);
    auto create = reinterpret_cast<CreateFunction>(dlsym(library, "CreateBriefcase"));
    ASSERT_NE(create, nullptr);
    Boxes boxes("create_briefcase");
    std::string password, confirmation, name;
    bool shown = false;
    uit::WhenModal(
        "create briefcase",
        [&](QWidget* w) {
            shown = true;
            Control<QLineEdit>(w, 1031)->setText("Travel");
            Control<QLineEdit>(w, 1218)->setText("password one");
            Control<QLineEdit>(w, 1219)->setText("password two");
            uit::ProcessEvents(100);
            SaveScreen("create_briefcase_typed");
            uit::ClickControl(w, IDOK);
            uit::WaitFor([&] { return !boxes.texts.empty(); }, 10000);
            uit::WaitFor([&] { return QApplication::activeModalWidget() == w; }, 10000);
            uit::ProcessEvents(100);
            SaveScreen("create_briefcase_after_mismatch");
            password = Text(w, 1218);
            confirmation = Text(w, 1219);
            name = Text(w, 1031);
            if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        },
        60000);
    create(nullptr);
    dlclose(library);
    ASSERT_TRUE(shown) << "the dialog was not shown";
    EXPECT_TRUE(boxes.Saw("Passwords do not match.")) << boxes.All();
    EXPECT_EQ(password, "");
    EXPECT_EQ(confirmation, "");
    EXPECT_EQ(name, "Travel"); // what was right stays
}

} // namespace
