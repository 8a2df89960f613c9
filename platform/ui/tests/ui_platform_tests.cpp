/*
 * Exercises the window layer on top of Qt: resources, dialogs, menus, drawing, archives, window
 * relations, splitter layout, dates, list controls and the helpers for modal windows. Many tests
 * act through one side, a handle or wrapper class, and check the other, the widget or image behind
 * it. Tests that need the resource library share a fixture that loads it and puts it into the
 * module state used for lookups with a null instance. Modal tests register their action first,
 * because the call that opens the window does not return until it is closed. Tests that replace
 * the palette, a system colour or the menu chooser put it back afterwards.
 */
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/ui.h"
#include "resources/HVRes/hvres_ids.h"

#include <QApplication>
#include <QImage>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <cstring>
#include <QPainter>
#include <gtest/gtest.h>
#include <thread>

using namespace hv::ui;
namespace uit = hv::ui::testing;

namespace {
// Loads the resource library for each test. A failed load ends SetUp with a fatal failure, and the
// test body is then not run.
class UiPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test";
        scope_ = std::make_unique<ModuleStateScope>(state_);
        state_.resources = res_;
    }
    void TearDown() override {
        // The scope ends before the library is freed, so the state that names the library is no
        // longer in use when its handle goes.
        scope_.reset();
        FreeResourceLibrary(res_);
    }
    // Declared before scope_, which is built on it: members are destroyed in reverse order, so the
    // state outlives the scope.
    ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<ModuleStateScope> scope_;
};
} // namespace

TEST_F(UiPlatform, ResourcesLoadByNumber) {
    // A null instance means the library in the fixture's module state.
    HICON icon = LoadIcon(nullptr, IDI_HV_SHIELD);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(ImageOfIcon(icon)->size(), QSize(32, 32));
    DestroyIcon(icon);
    HBITMAP bmp = LoadBitmap(nullptr, IDB_WATERMARK_SHREDDER);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(ImageOfBitmap(bmp)->size(), QSize(164, 314));
    EXPECT_TRUE(DeleteObject(bmp));
    // An unknown number gives null for a bitmap, while an unknown string below gives empty text,
    // so a caller cannot tell a missing string from an empty one.
    EXPECT_EQ(LoadBitmap(nullptr, 4242), nullptr);
    EXPECT_NE(LoadDialogTemplate(nullptr, IDD_HV_DEMO_DIALOG), nullptr);
    EXPECT_NE(ResourceLibraryPath(res_).find("libHVRes.so"), std::string::npos);

    // The name may come with a .DLL ending, while the fixture loads its library by the bare name.
    // Text is then read by passing this handle explicitly, which leaves the fixture's library as
    // the default.
    HINSTANCE texts = LoadResourceLibrary("BVAddRes.DLL");
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(LoadStringText(32132, texts), "General");
    EXPECT_EQ(LoadStringText(1, texts), "");
    FreeResourceLibrary(texts);
    EXPECT_EQ(LoadResourceLibrary("NoSuchRes"), nullptr);
}

// A dialog from its template: controls by id, data exchange both ways, OK through a click.
class NameDialog : public CDialog {
public:
    NameDialog() : CDialog(IDD_HV_DEMO_DIALOG) {}
    // The exchange object carries the direction, so the same two lines fill the controls when the
    // dialog opens and read them back on OK.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Text(dx, IDC_HV_DEMO_NAME, name);
        DDX_Check(dx, IDC_HV_DEMO_CHECK, remember);
    }
    CString name = "initial";
    int remember = 1;
};

TEST_F(UiPlatform, DialogTemplateDataExchangeAndModalRun) {
    NameDialog dlg;
    // The action is registered before DoModal and runs while DoModal is waiting. The click on OK
    // at its end is what lets DoModal return.
    uit::WhenModal("dialog_from_template", [](QWidget* w) {
        auto* edit = qobject_cast<QLineEdit*>(WidgetOf(::GetDlgItem(HwndOf(w), IDC_HV_DEMO_NAME)));
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(), "initial");
        // 146 dialog units wide with the dialog font's average width.
        const SIZE base = DialogBaseUnits(w->font());
        // A horizontal dialog unit is a quarter of the average character width: with a base of 6
        // pixels, 146 units are 146 * 6 / 4 = 219 pixels.
        EXPECT_EQ(edit->width(), MulDiv(146, base.cx, 4));
        uit::SaveModalScreenshot(w);
        edit->setText("secret.hvd");
        ::SendMessage(::GetDlgItem(HwndOf(w), IDC_HV_DEMO_CHECK), BM_SETCHECK, BST_UNCHECKED, 0);
        uit::ClickControl(w, IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The edited text and the cleared check box have arrived in the members, and the window itself
    // is gone: members outlive the handle.
    EXPECT_EQ(dlg.name, "secret.hvd");
    EXPECT_EQ(dlg.remember, 0);
    EXPECT_EQ(dlg.m_hWnd, nullptr);

    NameDialog cancelled;
    uit::WhenModal("dialog_cancel", [](QWidget* w) { uit::ClickControl(w, IDCANCEL); });
    EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
    EXPECT_EQ(cancelled.name, "initial");
}

// A radio group runs to the next control that starts a group: the edit and button of one
// choice may stand between its buttons (the file-or-device pages), and the next group's
// buttons are not counted.
TEST_F(UiPlatform, RadioGroupsPassOverOtherControlsAndEndAtTheNextGroup) {
    // Two groups, started by WS_GROUP on 201 and on 206. A value is a button's position among the
    // radio buttons of its group, so 204 is 1 in the first group although it is the fourth
    // control, and 207 is 1 in the second.
    const HvDialogItem items[] = {
        {201, "Button", "file", WS_CHILD | WS_VISIBLE | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 7, 60, 10},
        {202, "Edit", "", WS_CHILD | WS_VISIBLE, 0, 7, 20, 60, 12},
        {203, "Button", "browse", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 70, 20, 40, 14},
        {204, "Button", "device", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0, 7, 40, 60, 10},
        {205, "Edit", "", WS_CHILD | WS_VISIBLE, 0, 7, 53, 60, 12},
        {206, "Button", "other A", WS_CHILD | WS_VISIBLE | WS_GROUP | BS_AUTORADIOBUTTON, 0, 7, 70, 60, 10},
        {207, "Button", "other B", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0, 70, 70, 60, 10},
    };
    const HvDialogTemplate t{0, 0, 0, 0, 140, 90, "Radio groups", "MS Shell Dlg", 8, 7, items};
    QWidget* w = BuildDialogWidget(t, nullptr, false);
    CWnd dialog;
    // The wrapper borrows the window for the exchange calls. It is detached again at the end,
    // before the widget is deleted directly.
    dialog.Attach(HwndOf(w));
    const auto checked = [&](int id) { return ::SendMessage(::GetDlgItem(HwndOf(w), id), BM_GETCHECK, 0, 0); };

    int value = 1; // the device
    CDataExchange load(&dialog, FALSE);
    DDX_Radio(&load, 201, value);
    EXPECT_EQ(checked(201), BST_UNCHECKED);
    EXPECT_EQ(checked(204), BST_CHECKED);

    int other = 1;
    DDX_Radio(&load, 206, other);
    EXPECT_EQ(checked(204), BST_CHECKED) << "loading one group leaves the other alone";
    EXPECT_EQ(checked(207), BST_CHECKED);
    CDataExchange save(&dialog, TRUE);
    // Neither 7 nor any other leftover can pass for a result here: the group has the values 0 and
    // 1, so the 1 below must have been written by the save.
    value = 7;
    DDX_Radio(&save, 201, value);
    EXPECT_EQ(value, 1) << "the other group's button does not count in this one";
    other = 7;
    DDX_Radio(&save, 206, other);
    EXPECT_EQ(other, 1);

    ::SendMessage(::GetDlgItem(HwndOf(w), 204), BM_SETCHECK, BST_UNCHECKED, 0);
    value = 7;
    DDX_Radio(&save, 201, value);
    // With nothing checked the save writes -1, and the button still checked in the second group
    // must not be picked up instead.
    EXPECT_EQ(value, -1) << "no button of the group checked";
    dialog.Detach();
    delete w;
}

// A control whose template style lacks WS_VISIBLE starts hidden, as its dialog expects.
TEST_F(UiPlatform, TemplateControlsStartVisibleOnlyWhenMarked) {
    const HvDialogItem items[] = {
        {101, "Static", "shown", WS_CHILD | WS_VISIBLE, 0, 7, 7, 60, 8},
        {102, "Button", "hidden", WS_CHILD | BS_PUSHBUTTON, 0, 7, 20, 60, 14},
    };
    const HvDialogTemplate t{0, 0, 0, 0, 100, 50, "Visibility", "MS Shell Dlg", 8, 2, items};
    QWidget* w = BuildDialogWidget(t, nullptr, false);
    // Qt counts a child as visible only when its parents are shown too. Without this call the
    // first check would fail, and the hidden button would pass for the wrong reason.
    w->show();
    EXPECT_TRUE(WidgetOf(::GetDlgItem(HwndOf(w), 101))->isVisible());
    QWidget* hidden = WidgetOf(::GetDlgItem(HwndOf(w), 102));
    EXPECT_FALSE(hidden->isVisible());
    ::ShowWindow(HwndOf(hidden), SW_SHOW);
    EXPECT_TRUE(hidden->isVisible());
    delete w;
}

TEST(UiDrawing, LinesLeaveOutTheirEndAndInversionUndoes) {
    QImage img(20, 20, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        // The block ends the drawing context before the pixels are read.
        CDC dc(static_cast<QPaintDevice*>(&img));
        dc.MoveTo(2, 5);
        dc.LineTo(10, 5);
    }
    // The line from x = 2 to x = 10 covers 2 to 9; pixel 10 keeps the background.
    EXPECT_EQ(img.pixel(2, 5), qRgb(0, 0, 0));
    EXPECT_EQ(img.pixel(9, 5), qRgb(0, 0, 0));
    EXPECT_EQ(img.pixel(10, 5), qRgb(255, 255, 255));
    const QImage before = img.copy();
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        // R2_NOT flips what is already there and ignores the pen colour. A second identical pass
        // flips the same pixels back, including those at corners where segments meet.
        dc.SetROP2(R2_NOT);
        POINT pts[] = {{1, 1}, {15, 3}, {12, 17}, {1, 1}};
        dc.Polyline(pts, 4);
        dc.Polyline(pts, 4);
    }
    EXPECT_EQ(img, before);
}

TEST(UiDrawing, ThreeDRectAndEdgesUseTheClassicColours) {
    QImage img(10, 10, QImage::Format_RGB32);
    img.fill(Qt::black);
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        dc.Draw3dRect(0, 0, 10, 10, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    }
    const QRgb light = hv::ui::ToQColor(GetSysColor(COLOR_BTNHIGHLIGHT)).rgb();
    const QRgb shadow = hv::ui::ToQColor(GetSysColor(COLOR_BTNSHADOW)).rgb();
    // The light colour has the top and left edges, the shadow the right and bottom ones. Two
    // shared corners go to the shadow: (9, 0) and (0, 9), while (0, 8) just above is still light.
    // The inside is not painted.
    EXPECT_EQ(img.pixel(0, 0), light);
    EXPECT_EQ(img.pixel(0, 8), light);
    EXPECT_EQ(img.pixel(9, 0), shadow); // the right column is the shadow's
    EXPECT_EQ(img.pixel(0, 9), shadow);
    EXPECT_EQ(img.pixel(5, 5), qRgb(0, 0, 0));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), hv::ui::FromQColor(QApplication::palette().color(QPalette::Button)));
    EXPECT_EQ(GetSysColor(COLOR_WINDOW), hv::ui::FromQColor(QApplication::palette().color(QPalette::Base)));
}

TEST(UiDrawing, SystemColoursFollowTheApplicationsPalette) {
    struct Case {
        int index;
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
    };
    // Several rows share a palette role, for example the button face and COLOR_3DLIGHT. The grey
    // text takes the same role as the window text but from the disabled group, which is why a row
    // names a group as well.
    const Case cases[] = {
        {COLOR_BTNFACE, QPalette::Active, QPalette::Button},
        {COLOR_3DFACE, QPalette::Active, QPalette::Button},
        {COLOR_WINDOW, QPalette::Active, QPalette::Base},
        {COLOR_WINDOWTEXT, QPalette::Active, QPalette::Text},
        {COLOR_BTNTEXT, QPalette::Active, QPalette::ButtonText},
        {COLOR_HIGHLIGHT, QPalette::Active, QPalette::Highlight},
        {COLOR_HIGHLIGHTTEXT, QPalette::Active, QPalette::HighlightedText},
        {COLOR_BTNHIGHLIGHT, QPalette::Active, QPalette::Light},
        {COLOR_3DLIGHT, QPalette::Active, QPalette::Button},
        {COLOR_BTNSHADOW, QPalette::Active, QPalette::Dark},
        {COLOR_3DDKSHADOW, QPalette::Active, QPalette::Shadow},
        {COLOR_GRAYTEXT, QPalette::Disabled, QPalette::Text},
    };
    const QPalette original = QApplication::palette();
    QPalette custom = original;
    int shade = 10;
    // Gives the rows different colours so that mixed-up roles show. Where a role repeats the last
    // row wins: Button ends with the ninth row's shade, 10 + 8 * 13 = 114. The largest component
    // stays in range, as the last row has shade 153 and a blue of 166.
    for (const Case& c : cases) {
        custom.setColor(c.group, c.role, QColor(shade, 255 - shade, shade + 13));
        shade += 13;
    }
    // The order matters: the custom palette is the last one set and stays in force for the
    // pinned-colour check after the loop.
    for (const QPalette& palette : {original, custom}) {
        QApplication::setPalette(palette);
        for (const Case& c : cases) {
            EXPECT_EQ(GetSysColor(c.index), hv::ui::FromQColor(QApplication::palette().color(c.group, c.role)))
                << "colour " << c.index;
        }
    }
    // A pinned entry stays until the colours are reset.
    const COLORREF before = hv::ui::SetSysColorValue(COLOR_BTNFACE, RGB(1, 2, 3));
    // Setting a colour returns the one it replaces, here still the custom palette's button colour.
    EXPECT_EQ(before, hv::ui::FromQColor(custom.color(QPalette::Button)));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(1, 2, 3));
    // Drops the pinned value before the palette is restored. The last check would fail if either
    // step were left out.
    hv::ui::ResetSysColors();
    QApplication::setPalette(original);
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), hv::ui::FromQColor(original.color(QPalette::Button)));
}

TEST(UiDrawing, DrawTextWrapsMeasuresAndEllipsizes) {
    QImage img(300, 100, QImage::Format_RGB32);
    CDC dc(static_cast<QPaintDevice*>(&img));
    const SIZE one = dc.GetTextExtent("word");
    // Three words with their two spaces are wider than three bare words, so a line takes two at
    // most and six words have to wrap.
    RECT r{0, 0, one.cx * 3, 1000};
    const int h = dc.DrawText("word word word word word word", &r, DT_WORDBREAK | DT_CALCRECT);
    EXPECT_GE(h, 2 * one.cy);
    // The measured height is a whole number of lines.
    EXPECT_EQ(h % one.cy, 0);
    RECT single{0, 0, 1000, 50};
    // DT_CALCRECT measures instead of drawing and pulls the right side in to the text. The
    // ampersand marks the underlined letter and takes no width, so "&File" is as wide as "File".
    EXPECT_EQ(dc.DrawText("&File", &single, DT_SINGLELINE | DT_CALCRECT), one.cy);
    EXPECT_EQ(single.right, dc.GetTextExtent("File").cx);
}

TEST(UiArchive, StringLengthPrefixesAndWideStrings) {
    std::vector<uint8_t> buf;
    {
        CArchive ar(&buf, CArchive::store);
        ar.WriteString("abc");
        ar.WriteString(std::string(300, 'x'));
    }
    // A short string has one length byte: 1 + 3 for "abc". The 300 characters do not fit in one,
    // so 0xFF and a two-byte length come first: 3 + 300, together 307 bytes.
    ASSERT_EQ(buf.size(), 1u + 3 + 3 + 300);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[4], 0xFF);
    // The long length is stored low byte first: 300 is 0x2C, 0x01, or 44 + 256.
    EXPECT_EQ(buf[5] | (buf[6] << 8), 300);
    // The wide form: 0xFF, 0xFFFE, then the length in characters and UTF-16 text.
    std::vector<uint8_t> wide = {0xFF, 0xFE, 0xFF, 2, 'h', 0, 0xE9, 0};
    CArchive in(&wide, CArchive::load);
    // Wide text comes back as UTF-8: the two characters h and U+00E9 become three bytes.
    EXPECT_EQ(in.ReadString(), "h\xC3\xA9");
    // The prefix promises five characters and one follows. The read must throw and not hand back a
    // shortened string.
    std::vector<uint8_t> shortbuf = {5, 'a'};
    CArchive cut(&shortbuf, CArchive::load);
    EXPECT_THROW(cut.ReadString(), CArchiveException);
}

TEST(UiSeams, MessageBoxBeepAndMenu) {
    uit::FakeMessageBoxes boxes;
    // The answer is set before the call, since AfxMessageBox has to return it with nobody there to
    // click; the request is kept for checking.
    boxes.Answer(IDNO);
    EXPECT_EQ(AfxMessageBox("Delete it?", MB_YESNO), IDNO);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Delete it?");
    uit::BeepCounter beeps;
    MessageBeep(0xFFFFFFFF);
    EXPECT_EQ(beeps.beeps, std::vector<UINT>{0xFFFFFFFF});

    CMenu menu;
    menu.CreatePopupMenu();
    menu.AppendMenu(MF_STRING, 7, "Seven");
    menu.AppendMenu(MF_SEPARATOR);
    menu.AppendMenu(MF_STRING | MF_GRAYED, 8, "Eight");
    // The chooser decides in place of the user. Setting one returns the one before it, which has
    // to be put back because it serves later menus too.
    auto previous = SetMenuChooser([](const CMenu& m, POINT) { return m.GetMenuItemID(0); });
    // With TPM_RETURNCMD the result is the chosen id itself, so no owner window is needed.
    EXPECT_EQ(menu.TrackPopupMenu(TPM_RETURNCMD, 0, 0, nullptr), 7);
    SetMenuChooser(previous);
    // The item is looked up by its id 8; its position is 2, because the separator takes a place as
    // well.
    EXPECT_EQ(menu.GetMenuState(8, MF_BYCOMMAND) & MF_GRAYED, static_cast<UINT>(MF_GRAYED));
}

TEST_F(UiPlatform, MenusLoadFromTheResourceLibrary) {
    CMenu bar;
    ASSERT_TRUE(bar.LoadMenu(IDR_HV_DEMO_MENU));
    CMenu* popup = bar.GetSubMenu(0);
    ASSERT_NE(popup, nullptr);
    // Separators count as items: the one at position 2 is among the four and reports id 0.
    EXPECT_EQ(popup->GetMenuItemCount(), 4u);
    EXPECT_EQ(popup->GetMenuItemID(1), 2002u);
    EXPECT_EQ(popup->GetMenuItemID(2), 0u); // separator
    CString text;
    popup->GetMenuString(2001, text, MF_BYCOMMAND);
    // The menu text keeps its ampersand, unlike the width measured for drawing.
    EXPECT_EQ(text, "&Mount");
    // Without a choice the owner gets no command; with one it does (posted).
    CWnd owner;
    owner.CreateEx(0, nullptr, "owner", WS_POPUP, 0, 0, 10, 10, nullptr, 0);
    UINT got = 0;
    owner.OnCommandId(2002, [&] { got = 2002; });
    auto previous = SetMenuChooser([](const CMenu&, POINT) { return 2002u; });
    // Without TPM_RETURNCMD the result says only that the call worked, and the choice goes to the
    // owner as a posted command. Events must therefore be processed before got is checked.
    EXPECT_TRUE(popup->TrackPopupMenu(TPM_LEFTALIGN, 5, 5, &owner));
    SetMenuChooser(previous);
    uit::ProcessEvents(10);
    EXPECT_EQ(got, 2002u);
}

namespace {
// A control that paints itself in place of a template control.
class Swatch : public CWnd {
public:
    QWidget* CreateControlWidget(QWidget* parent) override {
        // The plain window is made through a local wrapper and detached, so the widget outlives it
        // and is left to its Qt parent. The size of 1 by 1 does not last: the control must end up
        // with the rectangle of the one it replaces.
        CWnd plain;
        plain.CreateEx(0, nullptr, nullptr, WS_CHILD, 0, 0, 1, 1, HwndOf(parent), 0);
        return WidgetOf(plain.Detach());
    }
    void OnPaint() override {
        CPaintDC dc(this);
        RECT r;
        GetClientRect(&r);
        dc.FillSolidRect(r, RGB(200, 30, 40));
    }
    void OnTimer(UINT_PTR id) override { timer_ids.push_back(id); }
    std::vector<UINT_PTR> timer_ids;
};

class PageWithCommands : public CDialog {
public:
    PageWithCommands() {
        // Registered in the constructor, so the handler is there before the dialog window is
        // created.
        OnCommandId(IDC_HV_DEMO_BUTTON, [this] { ++clicks; });
    }
    int clicks = 0;
};
} // namespace

TEST_F(UiPlatform, OwnControlReplacesTemplateControlAndGetsTimersAndCommands) {
    CWnd host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, "host", WS_POPUP, 0, 0, 500, 300, nullptr, 0));
    PageWithCommands page;
    ASSERT_TRUE(page.Create(IDD_HV_DEMO_GENERAL, &host));
    HWND old = ::GetDlgItem(page.m_hWnd, IDC_HV_DEMO_CUSTOM);
    // Taken before the swap, because afterwards the id leads to the new control and the old handle
    // is no longer the one in the dialog.
    RECT before;
    ::GetWindowRect(old, &before);
    Swatch swatch;
    // Replaces the template control by a widget from CreateControlWidget. From here the control's
    // id in the dialog must find the swatch, at the same place and size.
    ASSERT_TRUE(swatch.SubclassDlgItem(IDC_HV_DEMO_CUSTOM, &page));
    EXPECT_EQ(::GetDlgItem(page.m_hWnd, IDC_HV_DEMO_CUSTOM), swatch.m_hWnd);
    RECT after;
    swatch.GetWindowRect(&after);
    EXPECT_EQ(after, before);
    // Grabbing renders the widget into an image without its being on screen, which runs OnPaint;
    // the middle pixel must have its fill colour.
    const QImage img = swatch.widget()->grab().toImage();
    EXPECT_EQ(img.pixel(img.width() / 2, img.height() / 2), qRgb(200, 30, 40));

    // A click on a template button reaches the dialog's handler for its id.
    EXPECT_TRUE(uit::ClickControl(page.widget(), IDC_HV_DEMO_BUTTON));
    EXPECT_EQ(page.clicks, 1);

    swatch.SetTimer(7, 5);
    // With an interval of 5 ms, 60 ms leave room for several ticks. Their number depends on the
    // machine, so the test asks for at least one and checks its id.
    uit::ProcessEvents(60);
    swatch.KillTimer(7);
    ASSERT_FALSE(swatch.timer_ids.empty());
    EXPECT_EQ(swatch.timer_ids.front(), 7u);

    // Work posted from another thread runs on the GUI thread.
    bool ran_on_gui = false;
    std::thread worker([&] { PostToGuiThread([&] { ran_on_gui = IsGuiThread(); }); });
    // The join makes sure the work has been posted before events are processed. The posted
    // function writes to a local variable by reference, so it has to run before this test ends.
    worker.join();
    uit::ProcessEvents(20);
    EXPECT_TRUE(ran_on_gui);
    // Destroying the host takes the page and the swatch inside it along, and their wrappers must
    // notice by clearing their handles.
    host.DestroyWindow();
    EXPECT_EQ(page.m_hWnd, nullptr);
    EXPECT_EQ(swatch.m_hWnd, nullptr);
}

namespace {
// A replacement whose widget is a push button, recording what it sees when attached.
struct AttachedButton : CButton {
    QWidget* CreateControlWidget(QWidget* parent) override {
        auto* b = new QPushButton(parent);
        b->setMouseTracking(true); // moves without a button held
        return b;
    }
    // Copies the caption and id at the moment of the call, so a test can tell whether they were in
    // place by then or arrived later.
    void OnWidgetAttached() override {
        ++attached;
        text_at_attach = GetWindowTextString();
        id_at_attach = GetDlgCtrlID();
    }
    void OnMouseMove(UINT flags, POINT p) override { moves.emplace_back(flags, p); }
    int attached = 0;
    std::string text_at_attach;
    // The value -1 means the hook has not run.
    int id_at_attach = -1;
    std::vector<std::pair<UINT, POINT>> moves;
};
} // namespace

TEST_F(UiPlatform, SubclassedButtonKeepsCaptionAndRunsTheAttachHook) {
    CWnd host;
    ASSERT_TRUE(host.CreateEx(0, nullptr, "host", WS_POPUP, 0, 0, 500, 300, nullptr, 0));
    CDialog page;
    ASSERT_TRUE(page.Create(IDD_HV_DEMO_GENERAL, &host));
    const std::string caption = ::GetWindowTextString(::GetDlgItem(page.m_hWnd, IDC_HV_DEMO_BUTTON));
    // An empty caption would let the comparisons below pass without proving that anything was
    // carried over.
    ASSERT_FALSE(caption.empty());
    AttachedButton button;
    ASSERT_TRUE(button.SubclassDlgItem(IDC_HV_DEMO_BUTTON, &page));
    EXPECT_EQ(button.attached, 1);
    // The caption and id must already be set when the hook runs, so a derived control can rely on
    // them there.
    EXPECT_EQ(button.text_at_attach, caption);
    EXPECT_EQ(button.id_at_attach, IDC_HV_DEMO_BUTTON);
    EXPECT_EQ(button.GetWindowTextString(), caption);
    // The text must have reached the Qt button too, since that is what draws it.
    EXPECT_EQ(qobject_cast<QPushButton*>(button.widget())->text().toStdString(), caption);

    // Mouse moves carry the buttons and keys held.
    QMouseEvent held(QEvent::MouseMove, QPointF(3, 4), QPointF(3, 4), Qt::NoButton, Qt::LeftButton | Qt::RightButton,
                     Qt::ShiftModifier);
    // sendEvent delivers at once, so no event loop is needed before the moves are counted. The
    // flags combine to 1 | 2 | 4 = 7 for left, right and Shift.
    QApplication::sendEvent(button.widget(), &held);
    QMouseEvent free(QEvent::MouseMove, QPointF(5, 6), QPointF(5, 6), Qt::NoButton, Qt::NoButton, Qt::ControlModifier);
    // Qt passes a move with no button held only to a widget that tracks the mouse, so this entry
    // depends on the tracking set in CreateControlWidget.
    QApplication::sendEvent(button.widget(), &free);
    ASSERT_EQ(button.moves.size(), 2u);
    EXPECT_EQ(button.moves[0].first, static_cast<UINT>(MK_LBUTTON | MK_RBUTTON | MK_SHIFT));
    EXPECT_EQ(button.moves[0].second, (POINT{3, 4}));
    EXPECT_EQ(button.moves[1].first, static_cast<UINT>(MK_CONTROL));
    // The same through the message.
    button.SendMessage(WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(7, 8));
    // The message packs the position into one number, x in the low word and y in the high one: 7 +
    // 8 * 65536. It must come apart into the same point and reach the same handler.
    ASSERT_EQ(button.moves.size(), 3u);
    EXPECT_EQ(button.moves[2].first, static_cast<UINT>(MK_LBUTTON));
    EXPECT_EQ(button.moves[2].second, (POINT{7, 8}));
    host.DestroyWindow();
}

// A child's parent is the window it sits in; a top-level window's parent widget is its owner,
// which only a pop-up names as its parent (an overlapped window has none); the owner is
// what GW_OWNER gives either way.
TEST(UiWindows, ParentOfChildrenPopUpsAndOverlappedWindows) {
    CWnd owner, child, popup, overlapped;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, "owner", WS_OVERLAPPED, 0, 0, 200, 100, nullptr, 0));
    ASSERT_TRUE(child.CreateEx(0, nullptr, "child", WS_CHILD, 0, 0, 50, 20, owner.m_hWnd, 7));
    ASSERT_TRUE(popup.CreateEx(0, nullptr, "popup", WS_POPUP, 0, 0, 50, 20, owner.m_hWnd, 0));
    ASSERT_TRUE(overlapped.CreateEx(0, nullptr, "owned", WS_OVERLAPPED, 0, 0, 50, 20, owner.m_hWnd, 0));
    // For each window, the answers expected from GetParent and GetWindow. The pop-up and the
    // overlapped window are created with the same owner and differ in style alone, which decides
    // whether GetParent names it.
    const struct {
        const char* what;
        HWND window, parent, owner;
    } cases[] = {
        {"child", child.m_hWnd, owner.m_hWnd, nullptr},
        {"pop-up", popup.m_hWnd, owner.m_hWnd, owner.m_hWnd},
        {"owned overlapped", overlapped.m_hWnd, nullptr, owner.m_hWnd},
        {"unowned overlapped", owner.m_hWnd, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(::GetParent(c.window), c.parent) << c.what;
        EXPECT_EQ(::GetWindow(c.window, GW_OWNER), c.owner) << c.what;
    }
    // The lookup gives back the very wrapper object the test holds, not another one for the same
    // window.
    EXPECT_EQ(child.GetParent(), &owner);
    // The owner goes last, after the windows that depend on it.
    for (CWnd* w : {&child, &popup, &overlapped, &owner}) w->DestroyWindow();
}

TEST(UiResources, CursorsAndMetrics) {
    HCURSOR hand = LoadCursor(nullptr, IDC_HAND);
    ASSERT_NE(hand, nullptr);
    ASSERT_NE(CursorOf(hand), nullptr);
    EXPECT_EQ(CursorOf(hand)->shape(), Qt::PointingHandCursor);
    EXPECT_EQ(CursorOf(nullptr), nullptr);
    // Clears the error first, so the code read below must come from the failed load.
    SetLastError(0);
    EXPECT_EQ(LoadCursor(nullptr, 12345), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetSystemMetrics(SM_CXDRAG), 4);
    EXPECT_EQ(GetSystemMetrics(SM_CYDRAG), 4);
}

TEST(UiDrawing, BrushesRectanglesRegionsAndMemoryContexts) {
    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        CPen pen(PS_SOLID, 1, RGB(255, 0, 0));
        CBrush brush(RGB(0, 0, 255));
        dc.SelectObject(&pen);
        dc.SelectObject(&brush);
        dc.Rectangle(2, 2, 12, 10); // outline up to 11,9; interior 3..10 x 3..8
        CBrush hollow;
        // A null brush draws no interior, so the second rectangle is an outline around untouched
        // white.
        ASSERT_TRUE(hollow.CreateStockObject(NULL_BRUSH));
        dc.SelectObject(&hollow);
        dc.Rectangle(20, 2, 30, 10);

        // A memory context: drawing lands on its bitmap and is copied in one block.
        CDC mem;
        ASSERT_TRUE(mem.CreateCompatibleDC(&dc));
        CBitmap bitmap;
        ASSERT_TRUE(bitmap.CreateCompatibleBitmap(&dc, 10, 10));
        mem.SelectObject(&bitmap);
        mem.FillSolidRect(0, 0, 10, 10, RGB(0, 200, 0));
        EXPECT_EQ(mem.GetPixel(5, 5), RGB(0, 200, 0));
        // Copies 4 by 4 pixels to x 30 to 33 and y 20 to 23, so (33, 23) is the last green pixel
        // and (34, 24) is already outside.
        EXPECT_TRUE(dc.BitBlt(30, 20, 4, 4, &mem, 2, 2, SRCCOPY));
        // The bitmap is declared after the memory context and so destroyed before it. Deselecting
        // it first keeps the context from holding a bitmap that is gone.
        mem.SelectObject(static_cast<CBitmap*>(nullptr));
    }
    auto px = [&](int x, int y) { return FromQColor(img.pixelColor(x, y)); };
    EXPECT_EQ(px(2, 2), RGB(255, 0, 0));
    EXPECT_EQ(px(11, 9), RGB(255, 0, 0));
    // The right and bottom coordinates are exclusive: the rectangle to (12, 10) has its last
    // outline pixel at (11, 9).
    EXPECT_EQ(px(12, 10), RGB(255, 255, 255));
    EXPECT_EQ(px(5, 5), RGB(0, 0, 255));
    EXPECT_EQ(px(25, 5), RGB(255, 255, 255)); // the null brush leaves the inside
    EXPECT_EQ(px(20, 5), RGB(255, 0, 0));
    EXPECT_EQ(px(30, 20), RGB(0, 200, 0));
    EXPECT_EQ(px(33, 23), RGB(0, 200, 0));
    EXPECT_EQ(px(34, 24), RGB(255, 255, 255));

    CRgn a, b, c;
    a.CreateRectRgn(0, 0, 10, 10);
    b.CreateRectRgn(5, 5, 20, 20);
    // The target must exist before regions are combined into it, even if it is empty. The region
    // without this step, further down, gets RGN_ERROR.
    c.CreateRectRgn(0, 0, 0, 0);
    // The overlap of 0 to 10 and 5 to 20 is the single rectangle from 5 to 10, hence a simple
    // region.
    EXPECT_EQ(c.CombineRgn(&a, &b, RGN_AND), SIMPLEREGION);
    RECT box;
    c.GetRgnBox(&box);
    EXPECT_EQ(box, (RECT{5, 5, 10, 10}));
    EXPECT_EQ(c.CombineRgn(&a, &b, RGN_OR), COMPLEXREGION);
    EXPECT_TRUE(c.PtInRegion(19, 19));
    // The point lies within the bounding box of the union but in neither square, so the test must
    // use the real shape.
    EXPECT_FALSE(c.PtInRegion(15, 2));
    EXPECT_EQ(c.CombineRgn(&a, &a, RGN_DIFF), NULLREGION);
    CRgn none;
    EXPECT_EQ(none.CombineRgn(&a, &b, RGN_AND), RGN_ERROR);
}

TEST(UiDrawing, ClippingAndTextAlignment) {
    QImage img(100, 40, QImage::Format_RGB32);
    img.fill(Qt::white);
    CDC dc(static_cast<QPaintDevice*>(&img));
    RECT box;
    EXPECT_EQ(dc.GetClipBox(&box), SIMPLEREGION);
    EXPECT_EQ(box, (RECT{0, 0, 100, 40}));
    // Takes away the top ten rows over the full width, which leaves one rectangle. The black fill
    // below covers the whole image but may change only rows 10 and down.
    dc.ExcludeClipRect(0, 0, 100, 10);
    dc.GetClipBox(&box);
    EXPECT_EQ(box, (RECT{0, 10, 100, 40}));
    dc.FillSolidRect(0, 0, 100, 40, RGB(0, 0, 0));
    // A null region lifts the clipping; without this the white fill further down would miss the
    // top rows.
    dc.SelectClipRgn(nullptr);
    EXPECT_EQ(FromQColor(img.pixelColor(50, 5)), RGB(255, 255, 255));
    EXPECT_EQ(FromQColor(img.pixelColor(50, 15)), RGB(0, 0, 0));

    // Right and bottom alignment put the text's far corner on the reference point.
    dc.FillSolidRect(0, 0, 100, 40, RGB(255, 255, 255));
    // An opaque background paints the text's whole box in blue, which makes its edges visible in
    // single pixels.
    dc.SetBkMode(OPAQUE);
    dc.SetBkColor(RGB(0, 0, 255));
    EXPECT_EQ(dc.SetTextAlign(TA_RIGHT | TA_BOTTOM), static_cast<UINT>(TA_LEFT));
    EXPECT_EQ(dc.GetTextAlign(), static_cast<UINT>(TA_RIGHT | TA_BOTTOM));
    const SIZE e = dc.GetTextExtent(std::string("Wg"));
    dc.TextOut(90, 35, "Wg");
    // With the reference point (90, 35) at the far corner, the box ends at (89, 34) and starts one
    // text size before the point. The point itself and the column left of the box stay white.
    EXPECT_EQ(FromQColor(img.pixelColor(89, 34)), RGB(0, 0, 255));
    EXPECT_EQ(FromQColor(img.pixelColor(90 - e.cx, 35 - e.cy)), RGB(0, 0, 255));
    EXPECT_EQ(FromQColor(img.pixelColor(90, 35)), RGB(255, 255, 255));
    EXPECT_EQ(FromQColor(img.pixelColor(90 - e.cx - 1, 34)), RGB(255, 255, 255));
}

TEST(UiDrawing, FontsKeepTheirDescription) {
    LOGFONT lf{};
    // A negative height asks for the character height, not that of the whole cell, so the sign has
    // to survive the round trip. The escapement is in tenths of a degree: 900 is a quarter turn.
    lf.lfHeight = -12;
    lf.lfWeight = FW_BOLD;
    lf.lfEscapement = 900;
    lf.lfUnderline = TRUE;
    lf.lfOutPrecision = OUT_TT_PRECIS;
    strcpy(lf.lfFaceName, "Arial");
    CFont f;
    ASSERT_TRUE(f.CreateFontIndirect(&lf));
    EXPECT_EQ(f.GetEscapement(), 900);
    LOGFONT back{};
    ASSERT_EQ(f.GetLogFont(&back), static_cast<int>(sizeof(LOGFONT)));
    EXPECT_EQ(back.lfHeight, -12);
    EXPECT_EQ(back.lfWeight, FW_BOLD);
    EXPECT_EQ(back.lfEscapement, 900);
    EXPECT_EQ(back.lfUnderline, 1);
    EXPECT_EQ(back.lfOutPrecision, OUT_TT_PRECIS);
    CFont none;
    // The return value is the size of the structure when there is a font and 0 when there is none.
    EXPECT_EQ(none.GetLogFont(&back), 0);
}

#include "platform/ui/splitter_layout.h"

TEST(UiSplitter, LayoutRuleTable) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> min_ideal; // the last one's ideal is not used
        int size;
        int gap;
        std::vector<int> expected;
    };
    // The last row takes what is left: 300 - 100 - 4 - 50 - 4 = 142. In the second case 120 - 100
    // - 4 leaves 16, less than the minimum of 50, so the last row gets 0 and the first grows to
    // 118. A row hidden for its small ideal still costs a gap: 200 - 4 = 196.
    const Case cases[] = {
        {"rows that fit", {{10, 100}, {10, 50}, {10, 0}}, 300, 4, {100, 50, 142}},
        {"the last below its minimum gives its room to the previous", {{10, 100}, {50, 0}}, 120, 4, {118, 0}},
        {"a middle row below its minimum", {{10, 100}, {40, 60}, {10, 0}}, 130, 4, {128, 0, 0}},
        {"no room for a gap", {{10, 100}, {10, 0}}, 102, 4, {100, 0}},
        {"an ideal below the minimum is not shown", {{30, 20}, {10, 0}}, 200, 4, {0, 196}},
        {"the first is shown below its minimum, less the gap it has no room for", {{50, 100}, {10, 0}}, 30, 4, {28, 0}},
        {"no room at all", {{10, 100}, {10, 0}}, 0, 4, {0, 0}},
        {"a negative size is none", {{10, 100}, {10, 0}}, -5, 4, {0, 0}},
        {"one row takes it all", {{10, 0}}, 77, 4, {77}},
    };
    for (const Case& c : cases) {
        std::vector<hv::ui::SplitterRowColInfo> info;
        // No case expects -1, the third value a record starts with.
        for (auto [min, ideal] : c.min_ideal) info.push_back({min, ideal, -1});
        hv::ui::LayoutRowCol(info.data(), static_cast<int>(info.size()), c.size, c.gap);
        std::vector<int> got;
        for (const auto& i : info) got.push_back(i.nCurSize);
        EXPECT_EQ(got, c.expected) << c.what;
    }
    EXPECT_EQ(hv::ui::SplitterPaneId(0, 0), 0xE900);
    // Ids run by row in steps of 16, with the column added: row 2, column 1 gives 0xE900 + 33 =
    // 0xE921.
    EXPECT_EQ(hv::ui::SplitterPaneId(2, 1), 0xE900 + 2 * 16 + 1);
}

#include "platform/ui/ole_date.h"

#include <QDateTime>

TEST(UiOleDate, QDateTimeBridgeTable) {
    struct Case {
        DATE date;
        QDateTime time;
    };
    // The whole part counts days from 30 December 1899 and the fraction is the time of day, which
    // runs forward for negative dates as well. So -1.25 is one day back at a quarter of the day,
    // 29 December at 6:00, and not 18:00 on the 28th. The last two rows are the first and last
    // dates of the range.
    const Case cases[] = {
        {-1.25, QDateTime(QDate(1899, 12, 29), QTime(6, 0))},
        {0.0, QDateTime(QDate(1899, 12, 30), QTime(0, 0))},
        {36526.75, QDateTime(QDate(2000, 1, 1), QTime(18, 0))},
        {-657434.0, QDateTime(QDate(100, 1, 1), QTime(0, 0))},
        {2958465.0 + 86399.0 / 86400, QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(COleDateTime(c.date).ToQDateTime(), c.time) << c.date;
        const COleDateTime back(c.time);
        EXPECT_EQ(back.GetStatus(), COleDateTime::valid) << c.date;
        // Compared with a tolerance because fractions of a day are not exact in binary; 1e-9 of a
        // day is under a tenth of a millisecond.
        EXPECT_NEAR(back.m_dt, c.date, 1e-9) << c.date;
    }
    EXPECT_EQ(COleDateTime(QDateTime()).GetStatus(), COleDateTime::invalid);
    // The year 50 is a proper QDateTime but lies before the year 100, where the range begins.
    EXPECT_EQ(COleDateTime(QDateTime(QDate(50, 1, 1), QTime(0, 0))).GetStatus(), COleDateTime::invalid);
    COleDateTime bad(1.0);
    // The status outweighs the number: 1.0 would be a proper date, yet the conversion must give an
    // invalid time.
    bad.SetStatus(COleDateTime::invalid);
    EXPECT_FALSE(bad.ToQDateTime().isValid());
    EXPECT_FALSE(COleDateTime(-700000.0).ToQDateTime().isValid()) << "before year 100";
    const COleDateTime now = COleDateTime::GetCurrentTime();
    EXPECT_EQ(now.GetStatus(), COleDateTime::valid);
    EXPECT_EQ(now.ToQDateTime().time().msec(), 0);
    // The current time has whole seconds only, and the clock moves on between the two readings, so
    // two seconds of difference are allowed.
    EXPECT_LE(std::abs(now.ToQDateTime().secsTo(QDateTime::currentDateTime())), 2);
}

// SetCurSel out of range: a combo box clears its selection and answers CB_ERR; a list box
// answers LB_ERR and clears only for -1. Each case starts with the first entry selected.
TEST(UiControls, SetCurSelOutOfRangeTable) {
    struct Case {
        int entries;
        int index;
        int answer;
        int combo_after;  // -2: the selection before the call
        int list_after;
    };
    // Clearing with -1 also answers -1, so the answer alone does not tell a cleared selection from
    // a refused index. The row with -7 shows that the list box treats -1 specially and not
    // negative numbers in general.
    const Case cases[] = {
        {0, -1, -1, -1, -1}, {0, 0, -1, -1, -1},  {0, 1, -1, -1, -1},
        {1, -1, -1, -1, -1}, {1, 1, -1, -1, -2},  {1, 2, -1, -1, -2}, {1, 0, 0, 0, 0},
        {5, -1, -1, -1, -1}, {5, 5, -1, -1, -2},  {5, 6, -1, -1, -2}, {5, 4, 4, 4, 4},
        {5, -7, -1, -1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.entries << " entries, index " << c.index);
        QComboBox combo_widget;
        QListWidget list_widget;
        CComboBox combo;
        CListBox list;
        // The wrappers borrow widgets that live on the stack. The handles are set directly and
        // cleared at the end of the pass, so the wrappers' destructors find no window that is not
        // theirs.
        combo.m_hWnd = HwndOf(&combo_widget);
        list.m_hWnd = HwndOf(&list_widget);
        for (int i = 0; i < c.entries; ++i) {
            const std::string text = "entry " + std::to_string(i);
            combo.AddString(text.c_str());
            list.AddString(text.c_str());
        }
        // With no entries even index 0 is out of range, which is why the selection before the
        // tested call counts as -1 in that case.
        combo.SetCurSel(0);
        list.SetCurSel(0);
        const int before = c.entries > 0 ? 0 : -1;
        EXPECT_EQ(combo.SetCurSel(c.index), c.answer);
        EXPECT_EQ(combo.GetCurSel(), c.combo_after == -2 ? before : c.combo_after);
        EXPECT_EQ(list.SetCurSel(c.index), c.answer);
        EXPECT_EQ(list.GetCurSel(), c.list_after == -2 ? before : c.list_after);
        combo.m_hWnd = nullptr;
        list.m_hWnd = nullptr;
    }
}

#include <QMessageBox>
#include <gtest/gtest-spi.h>

// A window that comes after its waiter gave up would otherwise hold the test in its modal loop
// for ever: it fails the test at once and is closed. One that a live waiter takes is that
// waiter's, however many waiters gave up before.
TEST(UiTesting, AWindowAfterItsWaiterGaveUpFailsTheTestAndCloses) {
    namespace uit = hv::ui::testing;
    // Passes only if the block produces exactly one non-fatal failure containing the given text.
    // The waiter gives up after 50 ms and events run for 200 ms, so it is gone when the box opens;
    // exec returns because the box is closed for it.
    EXPECT_NONFATAL_FAILURE(
        {
            uit::WhenModal("too late", [](QWidget* w) { w->close(); }, 50);
            uit::ProcessEvents(200);
            QMessageBox late(QMessageBox::Information, "Late", "came too late");
            late.exec();
        },
        "came after the waiter for \"too late\" gave up");

    // Stands outside the expected-failure block on purpose of the check: a waiter that gives up
    // must not fail the test by itself, nor spoil the next window.
    uit::WhenModal("gave up", [](QWidget* w) { w->close(); }, 50);
    uit::ProcessEvents(200);
    std::string taken;
    // Registered before exec, so it is waiting when the box appears. The title shows that this
    // waiter took the window, and closing it lets exec return.
    uit::WhenModal("in time", [&](QWidget* w) {
        taken = w->windowTitle().toStdString();
        w->close();
    });
    QMessageBox box(QMessageBox::Information, "In time", "a live waiter's");
    box.exec();
    EXPECT_EQ(taken, "In time");
}
