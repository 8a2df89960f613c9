// The library's code linked into the test program: its application object, engine life,
// message boxes, forms, exports and services, with the fixture's seams.
#include "uiext/hv_uiext.h"

#include "certificates/sheet_objects.h"
#include "platform/files/locations.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/gdi.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/forms/forms_registry.h"
#include "shared/html/html_dialog.h"
#include "platform/ui/hwnd.h"
#include "shared/sheets/base_sheet.h"
#include "shredder/api.h"
#include "shredder/engine.h"
#include "tools/ui/drive_dlg.h"
#include "uiext/app/tools.h"
#include "uiext/testing/uiext_testing.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPainter>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {
using hv::uiext::App;
using hv::uiext::ExportScope;
using hv::uiext::testing::UiExtTest;
namespace uit = hv::ui::testing;

// Gives an empty string both for a null window and for one without a text browser, so a caller's
// check on the text fails as an ordinary expectation instead of dereferencing null.
std::string PageText(QWidget* w) {
    auto* browser = w ? w->findChild<QTextBrowser*>() : nullptr;
    return browser ? browser->toPlainText().toStdString() : std::string();
}

// Whether a modal window appears during `call` (closed at once when one does).
bool ShowsAModal(const std::string& name, const std::function<void()>& call) {
    bool shown = false;
    // The handler is set up before the call because the call can block in a modal loop; nothing
    // after it would run until the window is closed.
    uit::WhenModal(
        name,
        [&](QWidget* w) {
            shown = true;
            // A wizard asks before it closes: answered Yes.
            auto* sheet = dynamic_cast<CBaseSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
            // The cast gives null for a window that is not a sheet, and the test on it keeps plain
            // dialogs out of this branch. The answer to the question is set up before the reject
            // below, since the question opens while the wizard is closing.
            if (sheet && sheet->IsWizard())
                uit::WhenModal(name + " question", [](QWidget* q) { uit::ClickHtmlLink(q, "result:Yes"); }, 1500);
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
            else
                w->close();
        },
        300);
    call();
    // Events are pumped once more after the call returns, so a window opened from a queued event
    // can still set the flag before it is read.
    uit::ProcessEvents(400);
    return shown;
}

// ---- loading and the engine ----------------------------------------------------------------------

TEST_F(UiExtTest, LoadSetsItsFoldersResourcesAndEngine) {
    // The module folder carries its closing slash, so file names are appended to it directly, as
    // the help file's path on the next line shows.
    EXPECT_EQ(App().m_strModuleFolder, win32::ProgramFolder() + "/");
    EXPECT_EQ(App().m_pszHelpFilePath, App().m_strModuleFolder + "Brevolt.chm");
    EXPECT_NE(App().m_hResources, nullptr);
    EXPECT_EQ(hv::uiext::ModuleState().resources, App().m_hResources);
    const std::string disks = App().m_strVirtualDiskFolder;
    EXPECT_EQ(disks, hv::shell::SpecialFolderPath(CSIDL_PERSONAL) + "/My Secure Virtual Disks");
    EXPECT_TRUE(std::filesystem::is_directory(disks));
    // The main window is an object without a window.
    ASSERT_NE(App().m_pMainWnd, nullptr);
    EXPECT_EQ(App().m_pMainWnd->m_hWnd, nullptr);
    EXPECT_FALSE(App().m_bNT4OrEarlier);
    {
        // The scope makes the library the current module for as long as it lives. The inner braces
        // end it, so the check after them can show that the library's state is not left in place
        // for the program.
        ExportScope scope;
        EXPECT_EQ(&hv::ui::CurrentModuleState(), &hv::uiext::ModuleState());
        EXPECT_EQ(AfxGetApp(), &App());
        EXPECT_EQ(hv::shared::MessagePageFolder(), App().m_strModuleFolder);
    }
    EXPECT_NE(&hv::ui::CurrentModuleState(), &hv::uiext::ModuleState());
}

TEST_F(UiExtTest, TheFirstEntryStartsTheCertificatesLibrary) {
    ExportScope scope;
    // Sheets made from now on own a smartcard session and the enrolment settings.
    CBaseSheet sheet("Sheet");
    // Both objects are looked up by the sheet's address, and the sheet is built only after the
    // scope has been entered. Building it first would not test what the entry does.
    EXPECT_NE(GetSheetSmartcardSession(&sheet), nullptr);
    EXPECT_NE(GetSheetEnrolmentSettings(&sheet), nullptr);
}

// The library is already started when the test begins, which is why the start count is 1 without a
// start here. The test stops it several times and must hand it back running, so it ends with a
// start.
TEST_F(UiExtTest, TheEngineRunsFromLoadToUnloadAndDropsItsTasks) {
    EXPECT_TRUE(g_bPlatformNT());
    HSHREDTASK task = kShredNoTask;
    ASSERT_EQ(ShredCreateTask(&task), 0);
    EXPECT_EQ(ShredCheckTask(task), 0);
    EXPECT_EQ(ShredStartCount(), 1);
    hv::uiext::StopLibrary();
    // The task left in the table is gone, and the engine answers that it is stopped.
    for (int slot = 0; slot < kShredTaskSlots; ++slot)
        EXPECT_FALSE(ShredTaskTable()[slot]) << slot;
    // The old handle is kept on purpose. After the stop both the check of an existing task and the
    // creation of a new one answer with the not-started code, so a caller holding a stale handle
    // gets a definite error.
    EXPECT_EQ(ShredCheckTask(task), kShredNotStarted);
    EXPECT_EQ(ShredCreateTask(&task), kShredNotStarted);
    EXPECT_EQ(ShredStartCount(), 0);
    // Loaded and unloaded again: the count starts from 0 each time.
    for (int round = 0; round < 2; ++round) {
        std::string error;
        ASSERT_TRUE(hv::uiext::StartLibrary(&error)) << error;
        // A count of 1 in both rounds shows that the stop took the count back to 0; had one been
        // left over, the second round would read 2.
        EXPECT_EQ(ShredStartCount(), 1) << round;
        ASSERT_EQ(ShredCreateTask(&task), 0) << round;
        hv::uiext::StopLibrary();
        EXPECT_EQ(ShredStartCount(), 0) << round;
        EXPECT_EQ(ShredCheckTask(task), kShredNotStarted) << round;
    }
    // Puts the engine back into the running state in which the test found it.
    std::string error;
    ASSERT_TRUE(hv::uiext::StartLibrary(&error)) << error;
}

// ---- message boxes -------------------------------------------------------------------------------

TEST_F(UiExtTest, MessageBoxKindsGoToTheirPagesOrTheStandardBox) {
    ExportScope scope;
    // One row is one call of the message box: its button kind, who answers it and the value the
    // caller must get back.
    struct Case {
        UINT kind;
        const char* link; // the page link clicked; nullptr: the standard box answers
        int expected;
    };
    // The OK page gives 0, not IDOK, so code that calls with MB_OK cannot test for IDOK. Kinds
    // with several possible answers appear more than once to show that the answer is passed
    // through and is not a fixed value.
    const Case cases[] = {
        {MB_OK, "result:OK", 0},
        // OK and Cancel are no page's buttons: the standard box shows both and answers either.
        {MB_OKCANCEL, nullptr, IDCANCEL},
        {MB_OKCANCEL, nullptr, IDOK},
        {MB_ABORTRETRYIGNORE, nullptr, IDRETRY},
        {MB_YESNOCANCEL, "result:Yes", IDYES},
        {MB_YESNOCANCEL, "result:No", IDNO},
        {MB_YESNO, "result:Yes", IDYES},
        {MB_YESNO, "result:No", IDNO},
        {MB_RETRYCANCEL, nullptr, IDCANCEL},
        {6, nullptr, 11}, // Cancel/Try Again/Continue: the standard box, answered Continue
    };
    for (const Case& c : cases) {
        const std::string label =
            "kind " + std::to_string(c.kind) + (c.link ? std::string(" ") + c.link : "");
        // The recorder belongs to the fixture and outlives a row. Clearing it lets the later
        // checks for no request or exactly one request speak of this row alone.
        boxes_->requests.clear();
        uit::BeepCounter beeps;
        bool shown = false, clicked = false;
        if (c.link) {
            // The row's index goes into the name because kinds repeat: MB_YESNO has two rows, and
            // the kind alone would give both the same name.
            uit::WhenModal("message kind " + std::to_string(&c - cases), [&](QWidget* w) {
                shown = true;
                clicked = uit::ClickHtmlLink(w, c.link);
                // If the page lacks the expected link the window is closed anyway, so the modal
                // loop ends and the row fails on its expectations instead of waiting.
                if (!clicked) w->close();
            });
        } else {
            // The answer is handed over before the call, since the standard box is asked for and
            // answered inside it.
            boxes_->Answer(c.expected);
        }
        EXPECT_EQ(AfxMessageBox("Shred the files?", c.kind | MB_ICONQUESTION), c.expected) << label;
        if (c.link) {
            // The yes/no page has Yes and No, the one-button page OK; both beep first.
            EXPECT_TRUE(shown) << label;
            EXPECT_TRUE(clicked) << label;
            EXPECT_TRUE(boxes_->requests.empty()) << label;
            EXPECT_EQ(beeps.beeps, std::vector<UINT>{0xFFFFFFFF}) << label;
        } else {
            ASSERT_EQ(boxes_->requests.size(), 1u) << label;
            EXPECT_EQ(boxes_->requests[0].text, "Shred the files?") << label;
            // The low four bits hold the button kind and the icon lies above them. MB_RETRYCANCEL
            // is 5 and MB_ICONQUESTION is 0x20, so the request carries 0x25, and masking with 0xF
            // gives back 5.
            EXPECT_EQ(boxes_->requests[0].type & 0xF, c.kind) << label;
            EXPECT_TRUE(beeps.beeps.empty()) << label;
        }
    }
}

// ---- forms ---------------------------------------------------------------------------------------

class CountingPage : public CPropertyPage {
public:
    explicit CountingPage(UINT id) : CPropertyPage(id) {}
    BOOL OnSetActive() override {
        // Counted before the base class runs, so an activation is recorded whatever the base
        // answers.
        ++activations;
        return CPropertyPage::OnSetActive();
    }
    int activations = 0;
};

// Outlives the sheet it describes, so the test can read it after RunForm has returned. The three
// flags start at 9, which is neither FALSE nor TRUE: a handler that never ran or found no sheet
// cannot pass for one that read a real flag.
struct SheetRecord {
    int made = 0, add_pages = 0, pages_added = 0, activations = 0;
    BYTE embedded = 9, show_help = 9, no_system_menu = 9;
    std::string title;
};
// Global because a form factory is a plain function that receives only the parent window and has
// no way to take a record. A test resets it before use.
SheetRecord g_record;

// Stands in for a real form and notes the steps RunForm takes it through: construction, adding
// pages, the call after they are added, and destruction.
class RecordingSheet : public CBaseSheet {
public:
    explicit RecordingSheet(CWnd* parent) : CBaseSheet("Recording", parent) { ++g_record.made; }
    // The page is a member and is destroyed right after this body, so its count is copied out
    // here. As nothing else writes this field, a test that finds it at 1 also knows that the sheet
    // was deleted.
    ~RecordingSheet() override { g_record.activations = page_.activations; }
    BOOL AddPages() override {
        ++g_record.add_pages;
        // The sheet gets a pointer to its own member, so the page lives exactly as long as the
        // sheet and must not be deleted separately.
        AddSheetPage(&page_);
        return TRUE;
    }
    BOOL OnPagesAdded() override {
        ++g_record.pages_added;
        return CBaseSheet::OnPagesAdded();
    }
    CountingPage page_{IDD_HV_DEMO_GENERAL};
};
CBaseSheet* MakeRecordingSheet(CWnd* parent) {
    // The sheet is created on the heap and the caller of the factory takes it over; the test
    // itself never deletes it.
    return new RecordingSheet(parent);
}

class ThrowingSheet : public CBaseSheet {
public:
    explicit ThrowingSheet(CWnd* parent) : CBaseSheet("Throwing", parent) {}
    // Fails after construction but before there is a page, so the form exists as an object when
    // the exception has to be dealt with.
    BOOL AddPages() override { throw std::runtime_error("no pages"); }
};
CBaseSheet* MakeThrowingSheet(CWnd* parent) {
    return new ThrowingSheet(parent);
}

TEST_F(UiExtTest, TheRegistryHoldsTheEightFormsWithoutPlaceholders) {
    const FormsRegistry& r = GetFormsRegistry();
    const char* names[] = {"CDiskCreatorWizard", "CInstallDriverWizard", "CDiskMountWizard",
                           "CDiskProfileSheet",  "CShredOptionSheet",    "CCleanupSheet",
                           "CShredWizard",       "CSmartCertSheet"};
    ASSERT_EQ(r.GetCount(), 8);
    // The order is part of what is checked: the checks after the loop reach CShredWizard by its
    // position, 6, so inserting or moving a form means changing them as well.
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(r.GetAt(i)->m_pszName, names[i]);
        EXPECT_STREQ(r.GetAt(i)->m_pBaseEntry->m_szCaption, "Brevolt");
    }
    EXPECT_STREQ(r.GetAt(6)->m_szCaption, "Pentrel Shredder Wizard");
    EXPECT_EQ(r.GetAt(6)->m_nWatermarkId, 8260u);
    EXPECT_EQ(r.GetAt(6)->m_nHeaderId, 8256u);
    EXPECT_FALSE(CurrentSheetBase().placeholders);
    // The tools' sheets and the four legacy disk forms are in the library.
    for (const char* name : {"CShredWizard", "CShredOptionSheet", "CCleanupSheet", "CDiskProfileSheet",
                             "CDiskMountWizard", "CInstallDriverWizard", "CDiskCreatorWizard"})
        EXPECT_NE(FindFormEntry(name)->m_pfnCreate, nullptr) << name;
}

TEST_F(UiExtTest, RunFormOpensTheCertificateSheetByNameInAnyCase) {
    ExportScope scope;
    // The registry is shared by the tests of this program, so the former factory is kept and put
    // back after the run; otherwise later tests would open the recording sheet.
    const FormCreateFunction previous = InstallFormFactory("CSmartCertSheet", &MakeRecordingSheet);
    g_record = {};
    uit::WhenModal("certificate sheet", [&](QWidget* w) {
        // The plain cast relies on the factory installed above, which makes nothing but a
        // CBaseSheet. The null test after it covers a window that has no permanent object.
        auto* sheet = static_cast<CBaseSheet*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        g_record.title = w->windowTitle().toStdString();
        if (sheet) {
            g_record.embedded = sheet->m_bEmbedded;
            g_record.show_help = sheet->m_bShowHelp;
            g_record.no_system_menu = sheet->m_bNoSysMenu;
        }
        // Not embedded: OK and Cancel are shown.
        EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(hv::ui::HwndOf(w), IDOK)));
        uit::SaveModalScreenshot(w);
        uit::ClickControl(w, IDCANCEL);
    });
    // The name is given in lower case although the form is registered as CSmartCertSheet. The
    // sheet calls itself Recording, so finding Card Certificates as the window title shows that
    // the caption passed here replaces its own.
    App().RunForm("csmartcertsheet", FALSE, TRUE, TRUE, "Card Certificates", FALSE);
    InstallFormFactory("CSmartCertSheet", previous);
    EXPECT_EQ(g_record.made, 1);
    EXPECT_EQ(g_record.add_pages, 1);
    EXPECT_EQ(g_record.pages_added, 1);
    // The page is activated once and, because the number is copied only by the destructor, the
    // sheet is already gone when RunForm returns.
    EXPECT_EQ(g_record.activations, 1);
    EXPECT_EQ(g_record.title, "Card Certificates");
    EXPECT_EQ(g_record.embedded, 0);
    EXPECT_EQ(g_record.show_help, 1);
    EXPECT_EQ(g_record.no_system_menu, 1);
    EXPECT_TRUE(boxes_->requests.empty());
}

TEST_F(UiExtTest, RunFormShowsNothingForAnUnknownNameOrAFormWithoutItsClass) {
    ExportScope scope;
    for (const char* name :
         {"CNoSuchSheet", "CBaseSheet"}) {
        // Both names must end quietly. The helper reports whether a window opened during the call
        // or while the events after it were pumped.
        EXPECT_FALSE(ShowsAModal(std::string("nothing for ") + name, [&] {
            App().RunForm(name, FALSE, TRUE, TRUE, nullptr, FALSE);
        })) << name;
    }
    // Standard message boxes are kept in this recorder instead of opening a window, so the helper
    // above would not notice one; hence the separate check.
    EXPECT_TRUE(boxes_->requests.empty());
}

TEST_F(UiExtTest, ASheetWhosePagesCannotBeMadeSaysSoOnce) {
    ExportScope scope;
    // The throwing factory replaces the real one only for this call and is taken out again before
    // the expectations are checked.
    const FormCreateFunction previous = InstallFormFactory("CCleanupSheet", &MakeThrowingSheet);
    int shown = 0;
    std::string text;
    uit::WhenModal("form exception", [&](QWidget* w) {
        ++shown;
        text = PageText(w);
        uit::ClickHtmlLink(w, "result:OK");
    });
    App().RunForm("CCleanupSheet", FALSE, TRUE, TRUE, "Internet Cleanup Manager", FALSE);
    // Lets events still queued after the failure run first, so the loop over the top-level windows
    // sees the final state and not a half-closed sheet.
    uit::ProcessEvents(100);
    InstallFormFactory("CCleanupSheet", previous);
    EXPECT_EQ(shown, 1);
    // The page's wording is matched letter for letter; a change to that text has to be made here
    // too.
    EXPECT_NE(text.find("Execption in creating the Module"), std::string::npos) << text;
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << w->windowTitle().toStdString();
}

// ---- exports -------------------------------------------------------------------------------------

TEST_F(UiExtTest, ExportsOpenTheirToolsAndClearTheirOutValue) {
    using OutExport = int (*)(int*);
    // Each export with an out value opens its tool (closed here), answers 1 and stores 0: the
    // shredding and cleanup tools, the disk creation and mount wizards and the driver setup.
    const struct {
        const char* name;
        OutExport call;
    } with_out[] = {
        {"ShowShredderWizard", &ShowShredderWizard}, {"ShredUnusedSpace", &ShredUnusedSpace},
        {"ShowCleanupWizard", &ShowCleanupWizard},   {"ShowDiskCreationWizard", &ShowDiskCreationWizard},
        {"DiskMountWizard", &DiskMountWizard},       {"ShowDriverWizard", &ShowDriverWizard},
    };
    for (const auto& c : with_out) {
        // The out value starts at 7, which no export in the table stores, so reading 0 afterwards
        // proves that the export wrote it and did not just leave it alone.
        int out = 7, result = 0;
        // The exports are called without an ExportScope around them, unlike the RunForm tests,
        // just as an outside program would call them.
        EXPECT_TRUE(ShowsAModal(c.name, [&] { result = c.call(&out); })) << c.name;
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(out, 0) << c.name;
    }
    int result = 0;
    // These two exports take no out value, so their window and their return value are all there is
    // to check.
    EXPECT_TRUE(ShowsAModal("ShowShredderOptions", [&] { result = ShowShredderOptions(); }));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(ShowsAModal("ShowHalvornProfile", [&] { result = ShowHalvornProfile(); }));
    EXPECT_EQ(result, 1);
    // (DriverWizard runs the setup at once: its tests are the setup's.)
    // Closing the drive dialog starts no shredder.
    EXPECT_TRUE(launched_.empty());
}

TEST_F(UiExtTest, FindAndCompareReportHowTheyEnded) {
    struct Case {
        const char* name;
        int (*call)(int*);
        bool accept;
        int expected;
    };
    // Find files: 1 only for Cancel. File compare: 1 for any modal result but 0.
    const Case cases[] = {{"find files cancelled", &ShowFindFiles, false, 1},
                          {"file compare cancelled", &ShowFileCompare, false, 1}};
    for (const Case& c : cases) {
        std::string title;
        uit::WhenModal(c.name, [&](QWidget* w) {
            title = w->windowTitle().toStdString();
            uit::SaveModalScreenshot(w);
            uit::ClickControl(w, IDCANCEL);
        });
        // Starts at 7 so that a value left unwritten shows up. The two results mean different
        // things: the return value is the export's own answer, while the out value tells how the
        // dialog ended.
        int out = 7;
        EXPECT_EQ(c.call(&out), 1) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_FALSE(title.empty()) << c.name;
    }
}

TEST_F(UiExtTest, UnusedSpaceGoesToTheSiblingShredderOnTheChosenDrive) {
    uit::WhenModal("unused space", [&](QWidget* w) {
        // The cast to the dialog's class gives access to its drive list, so the drive is chosen
        // through the dialog's own control before OK is clicked.
        auto* dlg = dynamic_cast<DriveDlg*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
        ASSERT_NE(dlg, nullptr);
        dlg->m_cbDrives.SelectDrive(" :\\");
        uit::ClickControl(w, IDOK);
    });
    int out = 7;
    // Given before the call because the export does not return between the drive dialog and this
    // question. Without an answer of Yes nothing would be launched.
    boxes_->Answer(IDYES); // the question naming the drives
    EXPECT_EQ(ShredUnusedSpace(&out), 1);
    EXPECT_EQ(out, 0);
    ASSERT_EQ(boxes_->requests.size(), 1u);
    EXPECT_NE(boxes_->requests[0].text.find("Shred the unused space of:"), std::string::npos);
    // Launches are recorded by the fixture, so the program and its arguments can be compared. The
    // string selected in the dialog must come back unchanged as the argument after -disk, and the
    // export must not wait for the program.
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].program, "Vornash");
    EXPECT_EQ(launched_[0].args, (std::vector<std::string>{"-disk", " :\\"}));
    EXPECT_FALSE(launched_[0].wait);
}

// Installs an image as the screen and keeps a copy after every flush.
class ImageScreen {
public:
    // The surface keeps the address of the image, which works because the image is declared, and
    // so built, before it. The flush callback holds this object's address as well, so an
    // ImageScreen must stay where it was created.
    ImageScreen() : image(640, 480, QImage::Format_RGB32), surface(&image) {
        image.fill(qRgb(40, 90, 160));
        initial = image.copy();
        // A deep copy is taken at each flush because the same image is drawn on again; the frames
        // would otherwise not keep what was visible at that moment.
        surface.on_flush = [this](const QImage& img) { frames.push_back(img.copy()); };
        previous = hv::ui::SetScreenSurface(&surface);
    }
    // Puts the former screen back before the members go, so the global surface never points at a
    // destroyed image.
    ~ImageScreen() { hv::ui::SetScreenSurface(previous); }
    // The bounding box of every pixel some frame changed.
    QRect Touched() const {
        QRect box;
        // The limits start inside out, so the first changed pixel sets all four. A single change
        // at (5, 7) gives left and right 5, top and bottom 7. If no pixel differs, right stays at
        // -1 and an empty rectangle is returned.
        int left = initial.width(), top = initial.height(), right = -1, bottom = -1;
        for (const QImage& f : frames)
            for (int y = 0; y < f.height(); ++y) {
                // The images are Format_RGB32, 32 bits for each pixel, which is what allows a scan
                // line to be read as an array of QRgb.
                const auto* row = reinterpret_cast<const QRgb*>(f.constScanLine(y));
                const auto* before = reinterpret_cast<const QRgb*>(initial.constScanLine(y));
                for (int x = 0; x < f.width(); ++x)
                    if (row[x] != before[x]) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
            }
        // Both corners belong to the rectangle, so one changed pixel yields a box of 1 by 1 and
        // not an empty one.
        return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
    }
    QImage image, initial;
    hv::ui::ImageSurface surface;
    std::vector<QImage> frames;
    hv::ui::ScreenSurface* previous;
};

TEST_F(UiExtTest, TheAboutBoxAnimatesAroundTheActiveWindowOrTheScreen) {
    struct Case {
        const char* name;
        bool window;
        QRect expected; // the rectangle the frames turn around
    };
    const Case cases[] = {{"about box over a window", true, QRect(100, 80, 240, 160)},
                          {"about box over the screen", false, QRect(0, 0, 640, 480)}};
    for (const Case& c : cases) {
        ImageScreen screen;
        std::unique_ptr<QWidget> window;
        if (c.window) {
            window = std::make_unique<QWidget>();
            window->setWindowTitle("Host");
            window->setGeometry(c.expected);
            window->show();
            window->activateWindow();
            QApplication::setActiveWindow(window.get());
            uit::ProcessEvents(50);
            // A precondition of the row: if the window were not the active one, the animation
            // would have no reason to run around it and the position checks would mislead.
            ASSERT_EQ(hv::ui::WidgetOf(GetActiveWindow()), window.get());
        } else {
            ASSERT_EQ(GetActiveWindow(), nullptr);
        }
        bool shown = false;
        size_t frames_before = 0;
        std::string text;
        uit::WhenModal(c.name, [&](QWidget* w) {
            shown = true;
            // Taken while the box is open, this number separates the frames of the opening from
            // those of the closing, which can only raise it further.
            frames_before = screen.frames.size();
            text = PageText(w);
            if (c.window) uit::SaveModalScreenshot(w); // the same box both times
            if (auto* d = qobject_cast<QDialog*>(w)) d->accept();
        });
        EXPECT_EQ(DisplayAboutBox(), 1);
        EXPECT_TRUE(shown) << c.name;
        EXPECT_FALSE(text.empty()) << c.name;
        // Frames before the box opened and after it closed, all erased at the end.
        EXPECT_GT(frames_before, 0u) << c.name;
        EXPECT_GT(screen.frames.size(), frames_before) << c.name;
        EXPECT_EQ(screen.image, screen.initial) << c.name;
        // Measured over the kept frames, because the final image equals the initial one and bears
        // no trace of the animation.
        const QRect touched = screen.Touched();
        ASSERT_FALSE(touched.isEmpty()) << c.name;
        // Centres are compared with a tolerance of 3 pixels. The window from x 100 with width 240
        // ends at 339, so its centre is (219, 159); for the 640 by 480 screen it is (319, 239).
        // The two cases are too far apart to be confused.
        EXPECT_LE(std::abs(touched.center().x() - c.expected.center().x()), 3) << c.name;
        EXPECT_LE(std::abs(touched.center().y() - c.expected.center().y()), 3) << c.name;
        EXPECT_TRUE(touched.intersects(c.expected)) << c.name;
        if (window) window->close();
        window.reset();
        // Lets the closing of the window take effect, since the next row demands that no window is
        // active.
        uit::ProcessEvents(50);
    }
}

// ---- services ------------------------------------------------------------------------------------

TEST_F(UiExtTest, EncryptionPackPathFollowsTheSystemsVersion) {
    struct Case {
        const char* name;
        DWORD platform, major, minor;
        const char* tail;
        BOOL result;
        BYTE nt4;
    };
    // An empty tail means the path stops at the pack's folder. The return value is separate from
    // it: Windows Me and XP answer TRUE with the bare folder, and Win32s answers FALSE but still
    // has the folder in its path.
    const Case cases[] = {
        {"Win32s", PLATFORM_WIN32S, 3, 10, "", FALSE, FALSE},
        {"Windows 95", PLATFORM_WIN9X, 4, 0, "Windows 95_98_NT/ie5dom.exe", TRUE, FALSE},
        {"Windows 98", PLATFORM_WIN9X, 4, 10, "Windows 95_98_NT/ie5dom.exe", TRUE, FALSE},
        {"Windows Me", PLATFORM_WIN9X, 4, 90, "", TRUE, FALSE},
        {"NT 4.0", PLATFORM_NT, 4, 0, "Windows 95_98_NT/ie5dom.exe", TRUE, TRUE},
        {"2000", PLATFORM_NT, 5, 0, "Windows 2000/ENCPACK.EXE", TRUE, FALSE},
        {"XP", PLATFORM_NT, 5, 1, "", TRUE, FALSE},
    };
    const std::string base = win32::ProgramFolder() + "/High Encryption Pack/";
    for (const Case& c : cases) {
        OsVersionInfo version{};
        version.dwUnderlyingPlatformId = c.platform;
        version.dwUnderlyingMajorVersion = c.major;
        version.dwUnderlyingMinorVersion = c.minor;
        // The application object is shared by the rows, so the flag is cleared each time;
        // otherwise TRUE from the NT 4.0 row could not be told from a value set for 2000.
        App().m_bNT4OrEarlier = FALSE;
        CString path;
        EXPECT_EQ(App().GetEncryptionPackPath(path, version), c.result) << c.name;
        EXPECT_EQ(path, base + c.tail) << c.name;
        EXPECT_EQ(App().m_bNT4OrEarlier, c.nt4) << c.name;
    }
    // This system's own record: XP.
    CString path;
    EXPECT_TRUE(App().GetEncryptionPackPath(path));
    EXPECT_EQ(path, base);
}

TEST_F(UiExtTest, DllVersionAndRegistration) {
    const std::string server = "libuiext_test_server.so";
    const std::string server_path = App().m_strModuleFolder + server;
    ASSERT_TRUE(std::filesystem::exists(server_path));
    // The major version sits in the high 16 bits and the minor in the low 16: 5 and 82, which is
    // 0x52, make 0x00050052. The bare name and the full path in the module folder must give the
    // same.
    EXPECT_EQ(App().GetDllVersion(server.c_str()), 0x00050052u);
    EXPECT_EQ(App().GetDllVersion(server_path.c_str()), 0x00050052u);
    // Zero stands for no version. The name with a parent step in it gives 0 although it ends in
    // the server's file name, so a relative path is not treated like a bare name.
    for (const char* none : {"libHVRes.so", "libnothing-here.so", "../bin/libuiext_test_server.so", "", "."})
        EXPECT_EQ(App().GetDllVersion(none), 0u) << none;
    EXPECT_EQ(App().GetDllVersion(nullptr), 0u);

    // Held open here, so the count the library keeps is the one these calls change.
    void* held = dlopen(server_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr) << dlerror();
    auto calls = reinterpret_cast<int (*)()>(dlsym(held, "UiExtTestRegisterCalls"));
    ASSERT_NE(calls, nullptr);
    // The count is taken first and compared as a difference, so the test does not depend on
    // registrations made before it.
    const int before = calls();
    EXPECT_TRUE(App().RegisterServerDll(server.c_str(), FALSE));
    EXPECT_EQ(calls(), before + 1);
    EXPECT_FALSE(App().RegisterServerDll("libnothing-here.so", FALSE));
    // The full path that GetDllVersion accepts is refused here: registration takes the bare name.
    // The count after it shows that neither refused call reached the library's entry point.
    EXPECT_FALSE(App().RegisterServerDll(server_path.c_str(), FALSE));
    EXPECT_EQ(calls(), before + 1);
    // Closed only after the last use of the function pointer, which would be invalid once the
    // library is unloaded.
    dlclose(held);

    // Copied to the machine-level library folder first, where the machine state may be
    // written (an ordinary user may not).
    const std::string copy = hv::locations::MachineLibraryDir() + "/" + server;
    // Success depends on the user's rights, so the answer is compared with whether the copy
    // exists. Only for root, who may write there, is TRUE demanded.
    const BOOL copied = App().RegisterServerDll(server.c_str(), TRUE);
    EXPECT_EQ(copied != FALSE, std::filesystem::exists(copy));
    if (geteuid() == 0) {
        EXPECT_TRUE(copied);
    }
    EXPECT_FALSE(App().RegisterServerDll("libnothing-here.so", TRUE));
}

TEST_F(UiExtTest, SystemInformationStartsOneOfItsProgramsOrSaysItIsMissing) {
    // Follows the ShellExecute convention, in which a value above 32 means the program was
    // started.
    EXPECT_GT(App().LaunchSystemInfo(), 32);
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].program, "hardinfo");

    launched_.clear();
    // From here on each launch fails with file not found, so both candidates are tried in turn,
    // and only after the second one fails does the message appear.
    launch_result_.error = ERROR_FILE_NOT_FOUND;
    std::string text;
    uit::WhenModal("system information missing", [&](QWidget* w) {
        text = PageText(w);
        uit::ClickHtmlLink(w, "result:OK");
    });
    {
        // The library is made the current module for this call because it ends in a message page;
        // the successful call above shows none and is made without a scope.
        ExportScope scope;
        EXPECT_EQ(App().LaunchSystemInfo(), 0);
    }
    ASSERT_EQ(launched_.size(), 2u);
    EXPECT_EQ(launched_[1].program, "gnome-system-monitor");
    EXPECT_NE(text.find("System Information component is not installed."), std::string::npos) << text;
}

TEST_F(UiExtTest, SystemInformationPathFromTheMachineHive) {
    CString path;
    // Checked before the registry value is written, so the later TRUE can be put down to that
    // value.
    EXPECT_FALSE(App().GetSystemInfoPath(path));
    const std::string program = hv::testing::MakeTempDir("msinfo") + "/MSInfo32.exe";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the path is asked for.
    std::ofstream(program) << "#!/bin/sh\n";
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Shared Tools Location", 0, nullptr, 0,
                       KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "the machine hive cannot be written here";
    const std::string folder = std::filesystem::path(program).parent_path().string();
    // The value holds only the folder; the program's name is added by the lookup, as the final
    // comparison shows. The size is one more than the text's length because a REG_SZ value
    // includes its closing null.
    RegSetValueEx(key, "MSInfo", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                  static_cast<DWORD>(folder.size() + 1));
    RegCloseKey(key);
    EXPECT_TRUE(App().GetSystemInfoPath(path));
    EXPECT_EQ(path, program);
}

TEST_F(UiExtTest, PumpingRunsWhatIsWaiting) {
    bool ran = false;
    // A timer of 0 does not run its function here but leaves it for the event loop, so the flag
    // can turn true only through the pumping below.
    QTimer::singleShot(0, [&] { ran = true; });
    EXPECT_TRUE(App().PumpWaitingMessages());
    EXPECT_TRUE(ran);
}

} // namespace
