// The legacy core's boxes run as a user meets them: the usage text, the device choice over
// the legacy driver module and the host's allow-list, the open-file dialog, the password
// fields, the splash and notice boxes of the core's own classes; the start-up's fatal paths.
#include "legacy/client/core_dialogs.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "legacy/client/tests/legacy_test_support.h"
#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/gdi.h"
#include "platform/ui/help.h"
#include "platform/ui/module_state.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/win32/device_io.h"
#include "platform/win32/mutex.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/lists/tests/lists_test_support.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace uit = hv::ui::testing;
using namespace hv::kernel;

namespace {

std::vector<std::string> g_messages;
// Stands in for the message box: a message with an id is kept as its number, one without as its
// text. Answering VOLUME_IDOK at once keeps a test from waiting for a user.
int RecordMessage(HWND, unsigned id, const char* text, const char*, unsigned) {
    g_messages.push_back(id ? std::to_string(id) : (text ? text : ""));
    return VOLUME_IDOK;
}

// Goes from the dialog's widget to its window handle, finds the control by id and comes back to a
// widget. The result is null when the control is not a T.
template <class T> T* Control(QWidget* dialog, int id) {
    return qobject_cast<T*>(hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(dialog), id)));
}

// Puts the message recorder in place and registers the core's window classes for each test.
// Registration must succeed, so the classes have to be gone again after every test; coreCleanup in
// TearDown removes them. A test that unregisters them itself registers them again before it ends.
class CoreDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = SetVolumeMessageFunction(RecordMessage);
        g_messages.clear();
        ASSERT_TRUE(coreRegisterClasses());
    }
    void TearDown() override {
        coreCleanup(core_);
        SetVolumeMessageFunction(previous_);
    }
    hv::lists::testing::WithResources resources_;
    VolumeMessageFunction previous_ = nullptr;
    LegacyCoreContext core_;
};

TEST_F(CoreDialogs, TheUsageBoxListsEachOptionAndAnyButtonEndsIt) {
    const LegacyOption table[] = {{"/volume", "/v"}, {"/password", "/p"}, {"/help", "/h"}};
    std::string shown;
    // The action is set up before the call, because argumentUsageDialog does not return until the
    // box is closed; the lambda then runs while the box is open.
    uit::WhenModal("usage", [&](QWidget* w) {
        shown = Control<QPlainTextEdit>(w, IDC_LEGACY_USAGE_TEXT)->toPlainText().toStdString();
        EXPECT_FALSE(w->windowIcon().isNull()) << "the core's class icon";
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(argumentUsageDialog(nullptr, table, 3), IDOK);
    // Each option is a line of long name, a fixed run of spaces and short name, so the second
    // column does not line up.
    EXPECT_EQ(shown, "/volume       /v\n/password       /p\n/help       /h\n");
    // Closing it answers as the platform's close does.
    uit::WhenModal("usage closed", [](QWidget* w) { w->close(); });
    EXPECT_EQ(argumentUsageDialog(nullptr, table, 1), IDCANCEL);
}

TEST_F(CoreDialogs, ABoxOfAnUnregisteredClassDoesNotOpenAndClassesRegisterOnce) {
    // SetUp has registered the classes already, so this second call is the one refused; 1410 is
    // the Win32 code for a class that already exists.
    EXPECT_FALSE(coreRegisterClasses());
    EXPECT_EQ(GetLastError(), 1410u);
    coreUnregisterClasses();
    EXPECT_EQ(corePlainDialog(nullptr, IDD_LEGACY_SPLASH), -1);
    // 1407 is the Win32 code for a window class that cannot be found; the box answers -1 instead
    // of opening.
    EXPECT_EQ(GetLastError(), 1407u);
    EXPECT_TRUE(coreRegisterClasses());
}

// The splash box: the splash class paints its version in red where the class puts it, and
// the box keeps showing the wait cursor the core shows.
TEST_F(CoreDialogs, TheSplashPaintsItsVersionAndTheBoxShowsTheWaitCursor) {
    EXPECT_EQ(CCoreSplash::VersionText(), "Version V1.0.1");
    SetBusyCursor();
    int red = 0;
    Qt::CursorShape shape = Qt::ArrowCursor;
    uit::WhenModal("splash", [&](QWidget* w) {
        uit::ProcessEvents(20);
        QWidget* splash = hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(w), IDC_LEGACY_SPLASH_VERSION));
        ASSERT_NE(splash, nullptr);
        const QImage picture = splash->grab().toImage();
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                // The comparison adds 1 or 0. The wide margins accept shades of red and leave out
                // white and grey pixels.
                red += c.red() > 200 && c.green() < 80 && c.blue() < 80;
            }
        shape = w->cursor().shape();
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(corePlainDialog(nullptr, IDD_LEGACY_SPLASH), IDOK);
    SetArrowCursor();
    // A lower bound, since the exact number of red pixels depends on font and rendering.
    EXPECT_GT(red, 20) << "the version is painted in red";
    EXPECT_EQ(shape, Qt::WaitCursor);
}

TEST_F(CoreDialogs, TheNoticeAnswersByItsCheckBox) {
    // The tick decides and the way of leaving does not: OK without the tick answers IDCANCEL, and
    // closing the box with the tick answers IDOK.
    const struct {
        bool tick;
        bool close;
        INT_PTR answer;
    } cases[] = {{false, false, IDCANCEL}, {true, false, IDOK}, {true, true, IDOK}, {false, true, IDCANCEL}};
    for (const auto& c : cases) {
        std::string text;
        uit::WhenModal(c.tick && !c.close ? "notice" : "", [&](QWidget* w) {
            text = Control<QWidget>(w, IDC_LEGACY_NOTICE_TEXT)->property("text").toString().toStdString();
            if (c.tick) Control<QAbstractButton>(w, IDC_LEGACY_NOTICE_CHECK)->click();
            uit::SaveModalScreenshot(w);
            if (c.close) w->close();
            else uit::ClickControl(w, IDOK);
        });
        EXPECT_EQ(coreNoticeDialog(nullptr, "Back up the volume header first."), c.answer)
            << c.tick << " " << c.close;
        EXPECT_EQ(text, "Back up the volume header first.");
    }
}

TEST_F(CoreDialogs, TheOpenFileDialogAsksForAVolumeInAnExistingFolder) {
    const std::string dir = hv::testing::MakeTempDir("open-file");
    close(open((dir + "/disk.vol").c_str(), O_WRONLY | O_CREAT, 0600));
    // Answers for id 4711 alone, so the title checked below can only come from the id given to
    // coreOpenFileDialog.
    ResourceTextLoader previous = SetResourceTextLoader([](unsigned id) {
        return id == 4711 ? std::string("Open a Halvorn Volume") : std::string();
    });
    std::string title, suffix;
    QStringList filters;
    uit::WhenModal("open-file", [&](QWidget* w) {
        auto* f = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(f, nullptr);
        title = f->windowTitle().toStdString();
        suffix = f->defaultSuffix().toStdString();
        filters = f->nameFilters();
        EXPECT_EQ(f->fileMode(), QFileDialog::AnyFile) << "a new volume may be named";
        uit::SaveModalScreenshot(w);
        uit::ChooseFile(dir + "/disk")(w); // the default extension completes the name
    });
    std::string path;
    EXPECT_TRUE(coreOpenFileDialog(nullptr, 4711, &path));
    EXPECT_EQ(path, dir + "/disk.vol");
    EXPECT_EQ(title, "Open a Halvorn Volume");
    EXPECT_EQ(suffix, "vol");
    EXPECT_EQ(filters, QStringList{"Halvorn Files (*.vol)"});
    // fresh.vol is never created: a name for a volume still to be made is accepted and completed
    // the same way.
    uit::WhenModal("open-file chosen", uit::ChooseFile(dir + "/fresh"));
    EXPECT_TRUE(coreOpenFileDialog(nullptr, 4711, &path));
    EXPECT_EQ(path, dir + "/fresh.vol");
    uit::WhenModal("open-file cancelled", [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    // A marker value shows that cancelling leaves the caller's path as it was.
    path = "kept";
    EXPECT_FALSE(coreOpenFileDialog(nullptr, 4711, &path));
    EXPECT_EQ(path, "kept");
    // The loader is global. The checks above are not fatal to the test body, so this line is
    // reached even when one fails.
    SetResourceTextLoader(previous);
}

// Types both entries; answers whether OK could be pressed, and presses OK or Cancel.
struct Typed {
    bool okEnabled = false;
    // The starting values differ from everything the test expects, so a box that never ran its
    // action cannot pass as one with emptied fields.
    std::string firstAfter = "?", secondAfter = "?";
    int firstLength = -1;
};

TEST_F(CoreDialogs, ThePasswordFieldsGiveWhatWasTypedAndEmptyThemselves) {
    // Family 4 takes eight characters and refuses seven, and both entries must match. The two
    // family 2 passwords both have eleven characters: the one with a space after the fourth is
    // accepted, the one without is refused.
    const struct {
        int family;
        std::string first, second;
        bool ok;
    } cases[] = {
        {4, "12345678", "12345678", true},
        {4, "1234567", "1234567", false},
        {4, "12345678", "12345679", false},
        {1, "correct horse", "correct horse", true},
        {2, "abcd efghij", "abcd efghij", true},
        {2, "abcdefghijk", "abcdefghijk", false},
        {4, std::string(105, 'x'), std::string(105, 'x'), true}, // each entry stops at 100
    };
    bool saved = false;
    for (const auto& c : cases) {
        Typed typed;
        uit::WhenModal(saved ? "" : "password", [&](QWidget* w) {
            auto* first = Control<QLineEdit>(w, IDC_LEGACY_PASSWORD);
            auto* second = Control<QLineEdit>(w, IDC_LEGACY_PASSWORD_REPEAT);
            auto* ok = Control<QAbstractButton>(w, IDOK);
            EXPECT_FALSE(ok->isEnabled()) << "nothing typed yet";
            QTest::keyClicks(first, QString::fromStdString(c.first));
            QTest::keyClicks(second, QString::fromStdString(c.second));
            typed.okEnabled = ok->isEnabled();
            typed.firstLength = static_cast<int>(first->text().size());
            if (!saved && c.ok) {
                uit::SaveModalScreenshot(w);
                saved = true;
            }
            uit::ClickControl(w, c.ok ? IDOK : IDCANCEL);
            // Read after the button was pressed but inside the action, while the two entries still
            // exist.
            typed.firstAfter = first->text().toStdString();
            typed.secondAfter = second->text().toStdString();
        });
        // One byte more than the limit holds the terminator. Zeroed, so the cancelled cases find
        // an empty string even if the box does not write to them.
        char password[kLegacyCorePasswordMax + 1] = {}, repeated[kLegacyCorePasswordMax + 1] = {};
        const INT_PTR answer = corePasswordDialog(nullptr, c.family, password, repeated);
        const std::string expected = c.first.substr(0, kLegacyCorePasswordMax);
        SCOPED_TRACE(c.family);
        SCOPED_TRACE(c.first);
        EXPECT_EQ(typed.okEnabled, c.ok);
        EXPECT_EQ(typed.firstLength, static_cast<int>(std::min(c.first.size(), kLegacyCorePasswordMax)));
        EXPECT_EQ(typed.firstAfter, "") << "the fields are emptied";
        EXPECT_EQ(typed.secondAfter, "");
        EXPECT_EQ(answer, c.ok ? IDOK : IDCANCEL);
        EXPECT_EQ(std::string(password), c.ok ? expected : "");
        EXPECT_EQ(std::string(repeated), c.ok ? expected : "");
    }
}

// ---- the device choice against the legacy driver module --------------------------------------------
// The client's port into the in-process host; the floppy drives are the fixture's.
class FloppyPort : public legacy_testing::HostPort {
public:
    using HostPort::HostPort;
    // Only the floppy query is answered from the set; the other calls go to HostPort.
    BOOL QueryDosName(const std::string& name) override { return floppies.count(name) ? TRUE : FALSE; }
    std::set<std::string> floppies;
};

// Adds the driver host under the core's dialogs. The order is host, driver module, port, then the
// core's driver, as each needs the one before it; TearDown goes back the other way.
class DeviceDialog : public CoreDialogs {
protected:
    void SetUp() override {
        CoreDialogs::SetUp();
        dir_ = hv::testing::MakeTempDir("device-dialog");
        host_ = std::make_unique<Host>();
        ASSERT_EQ(host_->LoadDriver(HV_HALVD10_MODULE, "halvd10"), STATUS_SUCCESS) << host_->error();
        port_ = std::make_unique<FloppyPort>(host_.get());
        previousPort_ = SetLegacyDriverPort(port_.get());
        ASSERT_EQ(coreOpenDriver(core_), 0) << "the start-up opens the driver for the core";
    }
    void TearDown() override {
        coreCleanup(core_); // closes the core's device before the host goes
        // The former port goes back before reset destroys this one, so no pointer to a dead port
        // stays behind.
        SetLegacyDriverPort(previousPort_);
        port_.reset();
        host_->Shutdown();
        EXPECT_TRUE(host_->Unload()) << host_->error();
        host_.reset();
        // This cleans up core_ a second time, so coreCleanup has to accept a context it has
        // already emptied.
        CoreDialogs::TearDown();
    }
    // An image file the allow-list names as a partition.
    void Allow(const std::string& partition) {
        const std::string image = dir_ + "/" + std::to_string(images_++) + ".img";
        const int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        AllowRawDevice(partition, image);
    }
    std::string dir_;
    int images_ = 0;
    std::unique_ptr<Host> host_;
    std::unique_ptr<FloppyPort> port_;
    LegacyDriverPort* previousPort_ = nullptr;
};

// The allow-list belongs to the process: the test goes from none to some.
TEST_F(DeviceDialog, ListsExactlyTheAllowedPartitionsThenTheFloppies) {
    // No device at all: the user is told, and the box cancels before it shows.
    bool shown = false;
    // This action is expected not to run; if the box did open, it would record that and close it
    // so that the test does not hang.
    uit::WhenModal("devices none", [&](QWidget* w) {
        shown = true;
        w->close();
    }, 300);
    std::string device = "kept";
    EXPECT_EQ(coreDeviceDialog(core_, nullptr, &device), IDCANCEL);
    EXPECT_FALSE(shown) << "the box ends before it shows";
    EXPECT_EQ(device, "kept");
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_NE(g_messages[0], "") << "the system's text for the failed open";
    EXPECT_EQ(g_messages[1], "25014");
    // Waits longer than the 300 granted to the action above, so it cannot fire on the next box.
    uit::ProcessEvents(400); // the unused action runs out
    g_messages.clear();

    Allow("\\Device\\Harddisk0\\Partition1");
    Allow("\\Device\\Harddisk0\\Partition2");
    Allow("\\Device\\Harddisk0\\Partition4"); // beyond a gap: the disk's list ends at 3
    Allow("\\Device\\Harddisk2\\Partition1"); // beyond a missing disk
    port_->floppies = {"A:"};
    std::vector<std::string> listed;
    uit::WhenModal("devices", [&](QWidget* w) {
        auto* combo = Control<QComboBox>(w, IDC_LEGACY_DEVICE_COMBO);
        ASSERT_NE(combo, nullptr);
        for (int i = 0; i < combo->count(); ++i) listed.push_back(combo->itemText(i).toStdString());
        // Index 1 is the second entry, Partition2, which is the name expected back.
        combo->setCurrentIndex(1);
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(coreDeviceDialog(core_, nullptr, &device), IDOK);
    EXPECT_EQ(listed, (std::vector<std::string>{"\\Device\\Harddisk0\\Partition1",
                                                "\\Device\\Harddisk0\\Partition2", "Floppy (A:)"}));
    EXPECT_EQ(device, "\\Device\\Harddisk0\\Partition2");
    EXPECT_TRUE(g_messages.empty());

    // A double click on the list chooses as OK does; Cancel chooses nothing.
    uit::WhenModal("devices double click", [&](QWidget* w) {
        auto* combo = Control<QComboBox>(w, IDC_LEGACY_DEVICE_COMBO);
        combo->setCurrentIndex(2);
        QTest::mouseDClick(combo, Qt::LeftButton);
    });
    EXPECT_EQ(coreDeviceDialog(core_, nullptr, &device), IDOK);
    EXPECT_EQ(device, "Floppy (A:)");
    uit::WhenModal("devices cancelled", [](QWidget* w) { uit::ClickControl(w, IDCANCEL); });
    device = "kept";
    EXPECT_EQ(coreDeviceDialog(core_, nullptr, &device), IDCANCEL);
    EXPECT_EQ(device, "kept");
}

// ---- painting and the clean-up -------------------------------------------------------------------------
TEST_F(CoreDialogs, ABitmapDrawnIsKeptUntilTheCleanUp) {
    QImage canvas(400, 300, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        CDC dc(&canvas);
        EXPECT_TRUE(coreDrawBitmap(core_, &dc, IDB_SPLASH_LOGO1, 0, 0));
        EXPECT_FALSE(coreDrawBitmap(core_, &dc, 9999, 0, 0)) << "no such bitmap";
    }
    EXPECT_NE(canvas.pixelColor(5, 5), QColor(Qt::white)) << "the bitmap was drawn";
    // One object: the load that failed added nothing to the core's list.
    EXPECT_EQ(coreGdiObjectCount(core_), 1);
    coreCleanup(core_);
    EXPECT_EQ(coreGdiObjectCount(core_), 0);
    EXPECT_FALSE(coreClassRegistered(kCoreDialogClass));
    EXPECT_FALSE(coreClassRegistered(kCoreSplashClass));
    EXPECT_EQ(coreHelpFile(core_), "");
    EXPECT_TRUE(coreRegisterClasses()); // for the fixture's clean-up
}

TEST_F(CoreDialogs, TheHelpFileBesideTheProgramOpensAndCloses) {
    std::string shown;
    QWidget window;
    // Replaces the viewer with one that notes the file and shows a plain window; coreShowHelp must
    // hand that window's handle back, and coreCloseHelp must close it.
    hv::ui::HelpViewer previous = hv::ui::SetHelpViewer([&](const std::string& file) {
        shown = file;
        window.show();
        return hv::ui::HwndOf(&window);
    });
    coreStartupState(core_, 12, nullptr, win32::ProgramFolder() + "/MANUAL.hlp");
    EXPECT_EQ(coreShowHelp(core_, nullptr), hv::ui::HwndOf(&window));
    EXPECT_EQ(shown, win32::ProgramFolder() + "/MANUAL.hlp");
    coreCloseHelp(core_);
    EXPECT_FALSE(window.isVisible());
    coreCloseHelp(core_); // nothing left to close
    hv::ui::SetHelpViewer(previous);
}

// ---- the start-up's fatal paths -------------------------------------------------------------------------
using CoreStartupDeathTest = CoreDialogs;
// Each start-up runs in a child process, so the exits leave this one alive. The three cases go in
// the order the start-up meets its obstacles: classes, mutex, helper service.
TEST_F(CoreStartupDeathTest, EachFailureBeepsShowsItsTextAndEnds) {
    // The threadsafe style starts the test program again for each child and repeats the test up to
    // the statement under test, so everything set up before it is in place there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child's recorded messages would be lost with it, so they go to stderr, which EXPECT_EXIT
    // matches against the pattern.
    SetVolumeMessageFunction(legacy_testing::MessageIdToStderr);
    // The fixture registered the classes: a second start-up in the process cannot.
    EXPECT_EXIT(coreStartup(core_), ::testing::ExitedWithCode(1), "\a.*message 25008");
    coreUnregisterClasses();
    // A mutex of this name makes the next start-up end with 25018; it has to be closed again
    // before the last case can get past that point.
    HANDLE other = CreateMutex(nullptr, TRUE, "Halvorn 1.0");
    EXPECT_EXIT(coreStartup(core_), ::testing::ExitedWithCode(1), "\a.*message 25018");
    CloseHandle(other);
    // Alone, it gets as far as the helper service, which cannot run here.
    EXPECT_EXIT(coreStartup(core_), ::testing::ExitedWithCode(1), "\a.*message 25015");
    // The start-ups ran in children and registered nothing here, so the classes are still missing
    // after the call to coreUnregisterClasses.
    EXPECT_TRUE(coreRegisterClasses());
}

} // namespace
