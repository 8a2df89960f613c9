// The places-bar file dialog driven headless on a sandboxed home: places, the open/save
// button and its menu, the picture preview, and the places buttons' painting.
#include "platform/shell/shell.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/app.h"
#include "platform/ui/module_state.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/lists/places_file_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QThread>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace fs = std::filesystem;
namespace uit = hv::ui::testing;

namespace {

// Each test starts with HVRes as the current resource library, with the special folders in place
// except Web Folders, and with one text file in the documents folder. Tests refer to the places
// buttons by index: 1 is the documents folder, 2 the desktop, 3 Favourites and 4 Web Folders.
class PlacesDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test program";
        state_.name = "places-dialog-tests";
        state_.resources = res_;
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
        documents = hv::shell::SpecialFolderPath(CSIDL_PERSONAL);
        desktop = hv::shell::SpecialFolderPath(CSIDL_DESKTOP);
        web_folders = hv::shell::SpecialFolderPath(CSIDL_NETHOOD);
        fs::create_directories(documents);
        fs::create_directories(desktop);
        fs::create_directories(hv::shell::SpecialFolderPath(CSIDL_RECENT));
        fs::create_directories(hv::shell::SpecialFolderPath(CSIDL_FAVORITES));
        // The tests count on button 4 being inactive, which it is only while this folder doesn't
        // exist.
        fs::remove_all(web_folders);
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a dialog lists the folder.
        std::ofstream(documents + "/letter.txt") << "Dear reader";
        // The style is a static that outlives a dialog, and the painting test changes it, so each
        // test sets it again.
        BXFileDialog::s_bFlatStyle = TRUE;
    }
    void TearDown() override {
        // The scope ends first, so that the library is no longer the current one when it is freed.
        scope_.reset();
        // TearDown also runs after a failed ASSERT in SetUp, when res_ can still be null.
        if (res_) hv::ui::FreeResourceLibrary(res_);
    }
    // Puts the list on `path`, as a click on it does.
    static void Select(QFileDialog* dlg, const std::string& path) {
        // The view and the model are looked up among the children of Qt's own dialog. A failed
        // ASSERT below leaves only this helper; the calling test goes on.
        auto* view = dlg->findChild<QListView*>("listView");
        auto* model = dlg->findChild<QFileSystemModel*>();
        ASSERT_TRUE(view && model);
        view->setCurrentIndex(model->index(QString::fromStdString(path)));
        uit::ProcessEvents();
    }
    // The preview is read on a worker: waits for its answer (with a generous bound).
    static void WaitForPreview(BXFileDialog& dlg) {
        // Each pass sleeps 1 ms, so the loop gives up after 30 seconds or somewhat more, and the
        // check after it then reports a failure instead of a hang.
        for (int i = 0; i < 30000 && dlg.PreviewPending(); ++i) {
            uit::ProcessEvents();
            QThread::msleep(1);
        }
        EXPECT_FALSE(dlg.PreviewPending());
    }
    // A null point stands for the centre. QPoint(0, 0) counts as null too, so the top-left pixel
    // can't be clicked through this helper. The move comes first so that the button sees the mouse
    // arrive before the press.
    static void Click(QWidget* w, QPoint at = QPoint()) {
        if (at.isNull()) at = w->rect().center();
        QTest::mouseMove(w, at);
        QTest::mousePress(w, Qt::LeftButton, {}, at);
        QTest::mouseRelease(w, Qt::LeftButton, {}, at);
        uit::ProcessEvents(); // the command is posted
    }
    // Gives the flags of all five buttons in order; comparing the whole vector also catches a
    // second button left selected.
    static std::vector<BOOL> Selected(BXFileDialog& dlg) {
        std::vector<BOOL> out;
        for (int i = 0; i < 5; ++i)
            out.push_back(dlg.PlacesButton(i)->m_bSelected);
        return out;
    }

    std::string documents, desktop, web_folders;
    HINSTANCE res_ = nullptr;
    hv::ui::ModuleState state_;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
};

TEST_F(PlacesDialogTest, PlacesMoveTheDialogAndOnlyOneIsSelected) {
    BXFileDialog dlg(TRUE, TRUE, TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, "All Files (*.*)|*.*||");
    bool checked = false;
    // Registered before DoModal, which doesn't return until the dialog is closed; the callback
    // therefore has to end with reject or accept. The checked flag proves afterwards that the
    // checks inside really ran.
    uit::WhenModal("places", [&](QWidget* w) {
        checked = true;
        auto* f = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(f, nullptr);
        uit::ProcessEvents();
        // At opening: My Documents, its button selected; the sidebar and OK give way.
        EXPECT_EQ(dlg.GetFolderPath(), documents);
        EXPECT_EQ(Selected(dlg), (std::vector<BOOL>{FALSE, TRUE, FALSE, FALSE, FALSE}));
        EXPECT_FALSE(f->findChild<QWidget*>("sidebar")->isVisible());
        EXPECT_TRUE(dlg.OpenSaveButton().IsWindowVisible());
        EXPECT_EQ(dlg.OpenSaveButton().GetWindowTextString(), "&Open");
        EXPECT_EQ(dlg.OpenSaveButton().GetMenu().GetMenuItemCount(), 2u);
        EXPECT_EQ(dlg.GetDlgItem(IDC_PLACES_PREVIEW)->GetWindowTextString(), "&Preview");
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(dlg.PlacesButton(i)->m_bActive, i != 4) << i; // no web folders here

        // Desktop: the dialog moves there, the name field stays empty, one button selected.
        f->findChild<QLineEdit*>("fileNameEdit")->setText("typed");
        Click(dlg.PlacesButton(2)->widget());
        EXPECT_EQ(dlg.GetFolderPath(), desktop);
        EXPECT_EQ(f->findChild<QLineEdit*>("fileNameEdit")->text(), "");
        EXPECT_EQ(Selected(dlg), (std::vector<BOOL>{FALSE, FALSE, TRUE, FALSE, FALSE}));

        // Web Folders has no folder: inactive, nothing changes.
        Click(dlg.PlacesButton(4)->widget());
        EXPECT_EQ(dlg.GetFolderPath(), desktop);
        EXPECT_EQ(Selected(dlg), (std::vector<BOOL>{FALSE, FALSE, TRUE, FALSE, FALSE}));
        QTest::mouseMove(dlg.PlacesButton(3)->widget()); // hover on Favourites
        uit::ProcessEvents();
        uit::SaveModalScreenshot(w);
        f->reject();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(checked);
}

TEST_F(PlacesDialogTest, WithoutDocumentsTheDialogOpensAtHome) {
    // With its folder gone, button 1 can be neither active nor selected, and the dialog falls back
    // to the home folder. SetUp creates the folder again for the next test.
    fs::remove_all(documents);
    BXFileDialog dlg(TRUE, FALSE, FALSE);
    uit::WhenModal("places dialog at home", [&](QWidget* w) {
        uit::ProcessEvents();
        EXPECT_EQ(dlg.GetFolderPath(), QDir::homePath().toStdString());
        EXPECT_EQ(Selected(dlg), (std::vector<BOOL>{FALSE, FALSE, FALSE, FALSE, FALSE}));
        EXPECT_FALSE(dlg.PlacesButton(1)->m_bActive);
        EXPECT_FALSE(dlg.PreviewWidget()->isVisible()); // no preview asked for
        // SendMessage returns after the command is handled, so the change can be checked without
        // running events.
        dlg.SendMessage(WM_COMMAND, ID_PLACES_TOGGLE_PREVIEW, 0);
        EXPECT_TRUE(dlg.PreviewWidget()->isVisible());
        EXPECT_TRUE(dlg.GetDlgItem(IDC_PLACES_PREVIEW)->IsWindowVisible());
        qobject_cast<QDialog*>(w)->reject();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(PlacesDialogTest, OpenOpenWithFilterAndReturnAllAcceptTheSelectedFile) {
    const std::string file = documents + "/letter.txt";
    enum How { kButton, kMenuCommand, kReturnKey };
    // One dialog run three times: each run builds its widgets afresh.
    BXFileDialog dlg(TRUE, FALSE, FALSE, nullptr, nullptr, OFN_FILEMUSTEXIST, "Text (*.txt)|*.txt||");
    for (const How how : {kButton, kMenuCommand, kReturnKey}) {
        SCOPED_TRACE(how);
        uit::WhenModal("places dialog accepting " + std::to_string(how), [&](QWidget* w) {
            uit::ProcessEvents();
            // Still two on the second and third run: a menu that was added to instead of rebuilt
            // would show 4 and then 6.
            EXPECT_EQ(dlg.OpenSaveButton().GetMenu().GetMenuItemCount(), 2u);
            EXPECT_TRUE(dlg.PlacesButton(1)->m_bSelected);
            auto* f = qobject_cast<QFileDialog*>(w);
            Select(f, file);
            EXPECT_EQ(dlg.GetPathName(), file); // the running dialog's current item
            if (how == kMenuCommand) {
                dlg.SendMessage(WM_COMMAND, ID_PLACES_OPEN_FILTER, 0); // "Open with &Filter"
            } else if (how == kButton) {
                QWidget* button = dlg.OpenSaveButton().widget();
                Click(button, QPoint(10, button->height() / 2)); // the main part, not the arrow
            } else {
                // Here the name is typed without its folder; the full path expected below comes
                // from the folder the dialog is in.
                auto* name = f->findChild<QLineEdit*>("fileNameEdit");
                name->setText("letter.txt");
                name->setFocus();
                QTest::keyClick(name, Qt::Key_Return);
            }
            uit::ProcessEvents();
        });
        ASSERT_EQ(dlg.DoModal(), IDOK);
        // Inside the callback the path came from the running dialog; now it must still be there
        // after the dialog has closed.
        EXPECT_EQ(dlg.GetPathName(), file);
    }
}

TEST_F(PlacesDialogTest, ThePreviewShowsPicturesAndNothingElse) {
    const std::string dir = hv::testing::MakeTempDir("pictures");
    // A picture: left half red, right half blue.
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(QColor(255, 0, 0));
    for (int y = 0; y < 30; ++y)
        for (int x = 20; x < 40; ++x)
            picture.setPixelColor(x, y, QColor(0, 0, 255));
    ASSERT_TRUE(picture.save(QString::fromStdString(dir + "/halves.png")));
    fs::create_symlink(dir + "/halves.png", dir + "/link.png");
    // A bitmap whose header claims 60000 x 60000 pixels.
    {
        // The block closes the stream, and so completes the file, before the dialog reads it.
        std::ofstream bmp(dir + "/huge.bmp", std::ios::binary);
        // BMP fields are stored low byte first: 60000 is 0xEA60 and is written as 60 EA 00 00.
        auto le32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                bmp.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        auto le16 = [&](uint16_t v) {
            bmp.put(static_cast<char>(v & 0xFF));
            bmp.put(static_cast<char>(v >> 8));
        };
        bmp << "BM";
        // The file size is truthful: 14 bytes of file header, 40 of info header and 64 of pixel
        // data make 118. Only the dimensions are not, as 60000 x 60000 pixels at 3 bytes each
        // would need 10.8 GB.
        le32(54 + 64);
        le32(0);
        le32(54);
        le32(40);
        le32(60000);
        le32(60000);
        le16(1);
        le16(24);
        // Six zero fields of 4 bytes fill the info header up to its 40 bytes, after 16 bytes of
        // size, width, height, planes and bit depth.
        for (int i = 0; i < 6; ++i)
            le32(0);
        for (int i = 0; i < 64; ++i)
            bmp.put('\x7f');
    }
    // A picture cut off in the middle of its data.
    {
        // The varied pattern keeps the PNG from shrinking to almost nothing, so that half the file
        // still ends inside the pixel data. The header at the front survives the cut, and the
        // damage shows only on decoding.
        QImage noise(200, 200, QImage::Format_RGB32);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x)
                noise.setPixel(x, y, qRgb((x * 7 + y * 13) & 0xFF, (x * y) & 0xFF, (x ^ y) & 0xFF));
        ASSERT_TRUE(noise.save(QString::fromStdString(dir + "/cut.png")));
        fs::resize_file(dir + "/cut.png", fs::file_size(dir + "/cut.png") / 2);
    }
    // A small file that decodes to more pixels than a preview is given for it.
    {
        // 4100 x 4100 is 16.81 million pixels, yet one bit each and all alike they compress very
        // well. The size check below makes sure that this case is about the pixel count and not
        // the length of the file.
        QImage many(4100, 4100, QImage::Format_Mono);
        many.fill(0);
        ASSERT_TRUE(many.save(QString::fromStdString(dir + "/many.png"), "PNG"));
        ASSERT_LT(fs::file_size(dir + "/many.png"), 100000u);
    }
    // A large file that is no picture (sparse: nothing is written).
    {
        std::ofstream(dir + "/big.dat") << "not a picture";
        // 3 GiB, or 3221225472 bytes; the ull suffix is needed because the value doesn't fit in an
        // int.
        fs::resize_file(dir + "/big.dat", 3ull << 30);
    }

    // The two pictures come first on purpose for the cases after them: a picture left standing in
    // the pane would show up as red and blue where the plain face colour is expected.
    const struct {
        const char* name;
        bool shows;
    } cases[] = {
        {"halves.png", true}, {"link.png", true},  {"huge.bmp", false},
        {"cut.png", false},   {"many.png", false}, {"big.dat", false},
    };
    BXFileDialog dlg(TRUE, TRUE, TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, nullptr);
    // Only the pointer is stored, so dir must stay alive and unchanged until DoModal returns.
    dlg.m_ofn.lpstrInitialDir = dir.c_str();
    uit::WhenModal("preview", [&](QWidget* w) {
        uit::ProcessEvents();
        auto* f = qobject_cast<QFileDialog*>(w);
        EXPECT_EQ(dlg.GetFolderPath(), dir); // a folder given is where it opens
        QWidget* pane = dlg.PreviewWidget();
        ASSERT_NE(pane, nullptr);
        const QColor face =
            QColor::fromRgb(GetRValue(GetSysColor(COLOR_BTNFACE)), GetGValue(GetSysColor(COLOR_BTNFACE)),
                            GetBValue(GetSysColor(COLOR_BTNFACE)));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Select(f, dir + "/" + c.name);
            WaitForPreview(dlg);
            // A link shows its target.
            EXPECT_EQ(std::string(dlg.PreviewPath()), std::string(c.name) == "link.png"
                                                          ? fs::canonical(dir + "/halves.png").string()
                                                          : dir + "/" + c.name);
            EXPECT_EQ(!dlg.PreviewPicture().isNull(), c.shows);
            // The samples are taken at a quarter and three quarters of the width, at mid-height,
            // which lie in the red and the blue half of a picture centred in the pane.
            const QImage shown = pane->grab().toImage();
            const int cx = shown.width(), cy = shown.height();
            if (c.shows) {
                EXPECT_EQ(shown.pixelColor(cx / 4, cy / 2), QColor(255, 0, 0));
                EXPECT_EQ(shown.pixelColor(3 * cx / 4, cy / 2), QColor(0, 0, 255));
                if (std::string(c.name) == "halves.png") uit::SaveModalScreenshot(w);
            } else {
                EXPECT_EQ(shown.pixelColor(cx / 4, cy / 2), face);
                EXPECT_EQ(shown.pixelColor(3 * cx / 4, cy / 2), face);
            }
        }
        // "&Preview" off: the picture goes, the frame stays.
        Select(f, dir + "/halves.png");
        QTest::mouseClick(dlg.GetDlgItem(IDC_PLACES_PREVIEW)->widget(), Qt::LeftButton);
        uit::ProcessEvents();
        const QImage off = pane->grab().toImage();
        EXPECT_EQ(off.pixelColor(off.width() / 4, off.height() / 2), face);
        f->reject();
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

// The four looks of a places button in both styles, against the colours they are drawn in.
TEST_F(PlacesDialogTest, PlacesButtonsPaintTheirStates) {
    auto colour = [](COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); };
    const QColor face = colour(GetSysColor(COLOR_BTNFACE));
    const QColor shadow = colour(GetSysColor(COLOR_BTNSHADOW));
    const QColor text = colour(GetSysColor(COLOR_BTNTEXT));
    // Five is added to each channel and the sum is capped: 100 becomes 105, but 252 becomes 255
    // and not 257.
    const QColor shadow5(std::min(255, shadow.red() + 5), std::min(255, shadow.green() + 5),
                         std::min(255, shadow.blue() + 5));
    const QColor flat_border(10, 36, 106), flat_hover(133, 146, 181), flat_selected(182, 189, 210);
    // The value also serves as the index into buttons and sets the place in the row: kPressed is
    // 3, so its button starts at x = 270.
    enum State { kNormal, kHover, kSelected, kPressed };
    const struct {
        bool flat;
        State state;
        QColor corner; // top-left pixel
        QColor inside; // inside the edge, away from icon and caption
        QColor right;  // the 4-pixel strip at the right
    } cases[] = {
        {true, kNormal, face, face, face},
        {true, kHover, flat_border, flat_hover, flat_hover},
        {true, kSelected, flat_border, flat_selected, flat_selected},
        {true, kPressed, flat_border, flat_selected, flat_selected},
        {false, kNormal, shadow, shadow, shadow},
        {false, kHover, face, shadow, shadow},
        {false, kSelected, text, shadow5, shadow},
        {false, kPressed, text, shadow5, shadow},
    };
    // The strip is cut into icons 32 pixels wide, and magenta is the colour treated as
    // transparent.
    CImageList icons;
    ASSERT_TRUE(icons.Create(IDB_PLACES_ICONS, 32, 1, RGB(255, 0, 255)));
    for (const bool flat : {true, false}) {
        // This dialog is never run; it is there for SetStyle, which sets the static style that the
        // buttons are drawn in.
        BXFileDialog dlg(TRUE, FALSE, FALSE);
        dlg.SetStyle(flat ? 1 : 2);
        EXPECT_EQ(BXFileDialog::s_bFlatStyle, flat ? TRUE : FALSE);
        CWnd top;
        ASSERT_TRUE(
            top.CreateEx(0, nullptr, "Places", WS_OVERLAPPED | WS_VISIBLE, 40, 40, 4 * 90, 100, nullptr, 0));
        CWnd area;
        ASSERT_TRUE(
            area.CreateEx(0, nullptr, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 4 * 90, 100}, &top, 1432));
        // Declared after top and area, so the buttons are destroyed before the windows they sit
        // in.
        CPlacesBarButton buttons[4];
        for (const auto& c : cases) {
            if (c.flat != flat) continue;
            SCOPED_TRACE(testing::Message() << (flat ? "flat " : "classic ") << c.state);
            CPlacesBarButton& b = buttons[c.state];
            // The button is 84 pixels wide in a slot of 90: 80 for icon and caption, then the
            // strip of 4 at the right.
            ASSERT_TRUE(b.Create("Desktop", WS_CHILD | WS_VISIBLE,
                                 RECT{c.state * 90, 0, c.state * 90 + 84, 80}, &area, 4099, &icons, 1));
            EXPECT_EQ(b.m_pNotify, &top); // the parent's parent
            // The flags are set directly, without mouse events, so that each look is drawn with
            // exactly one state or none.
            b.m_bHover = c.state == kHover;
            b.m_bSelected = c.state == kSelected;
            b.m_bPressed = c.state == kPressed;
            const QImage img = b.widget()->grab().toImage();
            EXPECT_EQ(img.pixelColor(0, 0), c.corner);
            EXPECT_EQ(img.pixelColor(3, 3), c.inside);
            // In a button 84 pixels wide this is x = 82, inside the strip that runs from 80 to 83.
            EXPECT_EQ(img.pixelColor(img.width() - 2, 3), c.right);
            // The icon centred in the 80 pixels left of the strip, its top 8 + 16 pixels above
            // the middle (40): the top edge of the desktop icon's screen is 4 pixels down.
            const int shift = (c.state == kSelected || c.state == kPressed) ? 1 : 0;
            // At rest the icon starts at (24, 16) and the pixel read below is (40, 20). Selected
            // or pressed, the icon moves one pixel right and down, and the pixel becomes (41, 21).
            const int icon_x = (80 - 32) / 2 + shift, icon_y = 40 - 16 - 8 + shift;
            EXPECT_EQ(img.pixelColor(icon_x + 16, icon_y + 4), QColor(60, 60, 70));
        }
        uit::ProcessEvents();
        hv::testing::SaveScreenshot(top.widget(), flat ? "flat" : "classic");
    }
}

// An inactive button draws its icon disabled and answers no click.
TEST_F(PlacesDialogTest, AnInactiveButtonIgnoresTheMouse) {
    CImageList icons;
    ASSERT_TRUE(icons.Create(IDB_PLACES_ICONS, 32, 1, RGB(255, 0, 255)));
    // Stands in for the dialog: a button sends its command to the parent of its parent, and the
    // ids are kept here in order of arrival.
    struct Top : CWnd {
        std::vector<UINT> commands;
        BOOL OnCommand(WPARAM wp, LPARAM) override {
            commands.push_back(LOWORD(wp));
            return TRUE;
        }
    } top;
    ASSERT_TRUE(top.CreateEx(0, nullptr, "Places", WS_OVERLAPPED | WS_VISIBLE, 40, 40, 200, 100, nullptr, 0));
    CWnd area;
    ASSERT_TRUE(area.CreateEx(0, nullptr, "", WS_CHILD | WS_VISIBLE, RECT{0, 0, 200, 100}, &top, 1432));
    CPlacesBarButton active, inactive;
    ASSERT_TRUE(active.Create("Desktop", WS_CHILD | WS_VISIBLE, RECT{0, 0, 84, 80}, &area, 4099, &icons, 1));
    ASSERT_TRUE(
        inactive.Create("Web Folders", WS_CHILD | WS_VISIBLE, RECT{90, 0, 174, 80}, &area, 4101, &icons, 4));
    inactive.m_bActive = FALSE;
    // The inactive button is clicked first, while the list of commands is still empty, so that a
    // command it sent couldn't be taken for one of the active button.
    Click(inactive.widget());
    EXPECT_FALSE(inactive.m_bSelected);
    EXPECT_TRUE(top.commands.empty());
    Click(active.widget());
    EXPECT_TRUE(active.m_bSelected);
    // One click gives exactly one command, and it carries the id passed to Create.
    EXPECT_EQ(top.commands, (std::vector<UINT>{4099}));
    // Moving away ends the hover and gives the mouse back.
    QTest::mouseMove(active.widget(), QPoint(10, 10));
    // x = 150 is past the button's width of 84, so this move counts as leaving it.
    QTest::mouseMove(active.widget(), QPoint(150, 10));
    EXPECT_FALSE(active.m_bHover);
    EXPECT_EQ(GetCapture(), nullptr);
}

} // namespace

// The callers give the default extension as a pattern ("*.HVD"): a typed name gets ".HVD".
TEST_F(PlacesDialogTest, ATypedNameGetsTheExtensionOfThePattern) {
    // FALSE makes this a save dialog, so the name needn't exist yet. The star of the pattern must
    // be dropped: "travel" becomes "travel.HVD" and not "travel*.HVD".
    CFileDialog dlg(FALSE, "*.HVD", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                    "QUOVAN Virtual Disk Files (*.HVD)|*.HVD||");
    uit::WhenModal("save dialog typed name", uit::ChooseFile(documents + "/travel"));
    ASSERT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(std::string(dlg.GetPathName()), documents + "/travel.HVD");
}
