/*
 * Shows property sheets, tabbed or as wizards, with Qt widgets behind the class library's window
 * calls and messages. Building the sheet makes its frame, tabs and buttons at once, but a page
 * gets its own window only when it is first activated. Tab clicks come in as notifications and
 * button clicks as WM_COMMAND; changes of page from either go through SetActivePage, which lets
 * the page being left refuse. The index of the page last activated is kept apart from the tab
 * control's selection, which has already moved when a click is reported.
 */
#include "platform/ui/property_sheet.h"

#include "platform/ui/app.h"
#include "platform/ui/resources.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QPainter>
#include <QPushButton>
#include <QTabBar>
#include <QWidget>
#include <stdexcept>

using hv::ui::HwndOf;
using hv::ui::WidgetOf;

namespace hv::ui {
namespace {
// Layout measures in pixels. Building the window and PageRect both use them, so a change here
// moves the frame and the pages together.
constexpr int kMargin = 7;
constexpr int kButtonW = 75;
constexpr int kButtonH = 23;
constexpr int kButtonGap = 6;
constexpr int kHeaderH = 58;
constexpr int kWatermarkW = 164;

// The tab control: a tab bar over a framed display area in which the sheet places pages.
class TabWidget : public QWidget {
public:
    // A change of the bar's current tab becomes TCN_SELCHANGE to the parent, as a tab control
    // would send it. Qt raises the same signal for changes made by code, so those set `quiet`
    // around their calls.
    explicit TabWidget(QWidget* parent) : QWidget(parent), bar(new QTabBar(this)) {
        bar->setDrawBase(false);
        bar->setExpanding(false);
        QObject::connect(bar, &QTabBar::currentChanged, this, [this](int) {
            if (quiet) return;
            NMHDR h{HwndOf(this), static_cast<UINT_PTR>(ControlId(this)), TCN_SELCHANGE};
            SendNotifyToParent(this, &h);
        });
    }
    int BarHeight() const { return bar->sizeHint().height(); }
    QTabBar* bar;
    // Borrowed: the list stays the caller's and must live as long as it is set here.
    CImageList* images = nullptr;
    // True while the program itself changes the bar, so that only the user's changes are notified.
    bool quiet = false;

protected:
    void resizeEvent(QResizeEvent*) override { bar->setGeometry(0, 0, width(), BarHeight()); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        CDC dc(&p);
        // The frame starts 2 pixels above the bar's lower edge, so that tabs and frame join
        // without a gap.
        RECT r{0, BarHeight() - 2, width(), height()};
        dc.DrawEdge(&r, EDGE_RAISED, BF_RECT | BF_SOFT);
    }
};

class SheetWidget : public QDialog {
public:
    using QDialog::QDialog;
    // Escape and the window's close button both end in QDialog::reject. They are turned into a
    // click on Cancel, so that the pages are asked and told in OnCommand as for the button itself.
    // EndDialog closes through done(), so this does not call itself again.
    void reject() override {
        if (CWnd* wnd = CWnd::FromHandlePermanent(HwndOf(this)))
            wnd->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        else QDialog::reject();
    }
};

// Null when the control has no such widget, which the methods below answer with a neutral value.
// It is a dynamic_cast because TabWidget has no Q_OBJECT, which qobject_cast needs.
TabWidget* TabOf(const CTabCtrl* t) { return dynamic_cast<TabWidget*>(t->widget()); }

// Made through the control factory, so that the button has a window handle and an id and
// GetDlgItem can find it. The parent widget owns it.
QPushButton* MakeButton(QWidget* parent, int id, const char* text, int x, int y) {
    auto* b = qobject_cast<QPushButton*>(CreateControlOfClass("Button", BS_PUSHBUTTON | WS_TABSTOP, text, parent));
    SetControlId(b, id);
    b->setGeometry(x, y, kButtonW, kButtonH);
    b->show();
    return b;
}
} // namespace
} // namespace hv::ui

using namespace hv::ui;

// Header band of a wizard-97 interior page, and the watermark beside exterior pages.
class SheetDecor : public CWnd {
public:
    // `header` chooses the band above interior pages; otherwise this is the picture beside
    // exterior pages. The sheet is borrowed and owns this window, so it outlives it.
    SheetDecor(CPropertySheet* sheet, bool header) : sheet_(sheet), header_(header) {}
    // OnPaint fills the whole client area, so erasing first would only flicker.
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void OnPaint() override {
        CPaintDC dc(this);
        RECT r;
        GetClientRect(&r);
        dc.FillSolidRect(r, GetSysColor(COLOR_WINDOW));
        if (!header_) {
            // A page taller than the picture: the picture's bottom colour goes on below it,
            // so no white block is left under it.
            if (const QImage* img = ImageOfBitmap(sheet_->m_psh.hbmWatermark);
                img && img->height() < r.bottom) {
                // The bottom row's average colour: for two pixels with red 100 and 200 the fill
                // has red 150. The 64-bit sums cannot overflow for any width an image can have.
                qint64 red = 0, green = 0, blue = 0;
                for (int x = 0; x < img->width(); ++x) {
                    const QRgb pixel = img->pixel(x, img->height() - 1);
                    red += qRed(pixel), green += qGreen(pixel), blue += qBlue(pixel);
                }
                // Keeps the division valid for an image without columns.
                const qint64 n = std::max(1, img->width());
                dc.FillSolidRect(0, img->height(), r.right, r.bottom - img->height(),
                                 RGB(red / n, green / n, blue / n));
            }
            dc.DrawBitmap(0, 0, sheet_->m_psh.hbmWatermark);
            return;
        }
        CPropertyPage* page = sheet_->GetActivePage();
        // The picture sits one margin from the right edge, centred in height, and is drawn before
        // the text.
        if (const QImage* img = ImageOfBitmap(sheet_->m_psh.hbmHeader))
            dc.DrawBitmap(r.right - img->width() - kMargin, (r.bottom - img->height()) / 2, sheet_->m_psh.hbmHeader);
        if (page) {
            CFont bold, normal;
            bold.CreateFont(-12, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
            normal.CreateFont(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
            dc.SetBkMode(TRANSPARENT);
            dc.SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
            dc.SelectObject(&bold);
            // Both texts stop 70 pixels short of the right edge. With the margin of 7 this leaves
            // a picture up to 63 pixels wide free of text.
            RECT t{3 * kMargin, 10, r.right - 70, 26};
            dc.DrawText(page->m_strHeaderTitle, &t, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
            dc.SelectObject(&normal);
            RECT s{5 * kMargin, 28, r.right - 70, r.bottom - 2};
            dc.DrawText(page->m_strHeaderSubTitle, &s, DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX | DT_EDITCONTROL);
        }
        // A dark line over a light one gives the band an etched lower edge.
        dc.FillSolidRect(r.left, r.bottom - 2, r.right, 1, GetSysColor(COLOR_BTNSHADOW));
        dc.FillSolidRect(r.left, r.bottom - 1, r.right, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    }

private:
    CPropertySheet* sheet_;
    bool header_;
};

// ---- tab control ----------------------------------------------------------------------------------
int CTabCtrl::GetItemCount() const {
    auto* t = TabOf(this);
    return t ? t->bar->count() : 0;
}

// Fills only what the mask asks for. The text is cut to fit with its terminating zero: with
// cchTextMax 5, "General" comes back as "Gene".
BOOL CTabCtrl::GetItem(int index, TCITEM* item) const {
    auto* t = TabOf(this);
    if (!t || !item || index < 0 || index >= t->bar->count()) return FALSE;
    if ((item->mask & TCIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        const std::string s = t->bar->tabText(index).toStdString();
        const size_t n = std::min<size_t>(s.size(), static_cast<size_t>(item->cchTextMax - 1));
        memcpy(item->pszText, s.data(), n);
        item->pszText[n] = 0;
    }
    // The image number is kept as the tab's data, since the bar itself knows only the finished
    // icon. A tab without one reports -1.
    if (item->mask & TCIF_IMAGE) item->iImage = t->bar->tabData(index).isValid() ? t->bar->tabData(index).toInt() : -1;
    return TRUE;
}

// Changes only what the mask names. The image number is stored even when there is no image list
// yet, so that SetImageList can make the icon later.
BOOL CTabCtrl::SetItem(int index, TCITEM* item) {
    auto* t = TabOf(this);
    if (!t || !item || index < 0 || index >= t->bar->count()) return FALSE;
    if ((item->mask & TCIF_TEXT) && item->pszText) t->bar->setTabText(index, QString::fromUtf8(item->pszText));
    if (item->mask & TCIF_IMAGE) {
        t->bar->setTabData(index, item->iImage);
        const QImage* img = t->images ? t->images->Image(item->iImage) : nullptr;
        t->bar->setTabIcon(index, img ? QIcon(QPixmap::fromImage(*img)) : QIcon());
    }
    t->update();
    return TRUE;
}

int CTabCtrl::InsertItem(int index, LPCTSTR text, int image) {
    auto* t = TabOf(this);
    if (!t) return -1;
    // The first tab put into an empty bar becomes current, which would otherwise be notified as
    // the user's choice.
    t->quiet = true;
    // Qt appends when the index is out of range, so the place it returns is used from here on, not
    // the one asked for.
    const int i = t->bar->insertTab(index, QString::fromUtf8(text ? text : ""));
    t->bar->setTabData(i, image);
    t->quiet = false;
    return i;
}

BOOL CTabCtrl::DeleteItem(int index) {
    auto* t = TabOf(this);
    if (!t || index < 0 || index >= t->bar->count()) return FALSE;
    // Removing the current tab makes Qt select a neighbour; RemovePage chooses the next page
    // itself and must not be told of this one.
    t->quiet = true;
    t->bar->removeTab(index);
    t->quiet = false;
    return TRUE;
}

int CTabCtrl::GetCurSel() const {
    auto* t = TabOf(this);
    return t ? t->bar->currentIndex() : -1;
}

// Gives the selection before the change, or -1 when the index is out of range and nothing was
// changed.
int CTabCtrl::SetCurSel(int index) {
    auto* t = TabOf(this);
    if (!t || index < 0 || index >= t->bar->count()) return -1;
    const int old = t->bar->currentIndex();
    t->quiet = true; // a selection made by the program sends no notification
    t->bar->setCurrentIndex(index);
    t->quiet = false;
    return old;
}

// Makes every tab's icon anew from its stored image number; a null list clears them. The list
// before is handed back and not deleted.
CImageList* CTabCtrl::SetImageList(CImageList* list) {
    auto* t = TabOf(this);
    if (!t) return nullptr;
    CImageList* old = t->images;
    t->images = list;
    for (int i = 0; i < t->bar->count(); ++i) {
        const int image = t->bar->tabData(i).isValid() ? t->bar->tabData(i).toInt() : -1;
        const QImage* img = list ? list->Image(image) : nullptr;
        t->bar->setTabIcon(i, img ? QIcon(QPixmap::fromImage(*img)) : QIcon());
    }
    return old;
}

CImageList* CTabCtrl::GetImageList() const {
    auto* t = TabOf(this);
    return t ? t->images : nullptr;
}

// Turns the display area into the whole control's rectangle (`larger`) or the other way round.
// With a bar 24 high, a control of 0,0,308,232 has the display area 4,28,304,228, which is 300 by
// 200. BuildSheetWindow adds the same 4 pixels a side, so the two must change together.
void CTabCtrl::AdjustRect(BOOL larger, LPRECT r) const {
    auto* t = TabOf(this);
    if (!t || !r) return;
    const int bar = t->BarHeight();
    if (larger) {
        r->left -= 4;
        r->right += 4;
        r->top -= bar + 4;
        r->bottom += 4;
    } else {
        r->left += 4;
        r->right -= 4;
        r->top += bar + 4;
        r->bottom -= 4;
    }
}

// ---- pages --------------------------------------------------------------------------------------------
CPropertyPage::CPropertyPage(UINT template_id, UINT caption_id) { Construct(template_id, caption_id); }
// Each header text is optional: with id 0 its string stays empty and its flag unset, and the
// header band draws nothing for it.
CPropertyPage::CPropertyPage(UINT template_id, UINT caption_id, UINT title_id, UINT subtitle_id) {
    Construct(template_id, caption_id);
    if (title_id) m_strHeaderTitle.LoadString(title_id);
    if (subtitle_id) m_strHeaderSubTitle.LoadString(subtitle_id);
    if (title_id) m_psp.dwFlags |= PSP_USEHEADERTITLE;
    if (subtitle_id) m_psp.dwFlags |= PSP_USEHEADERSUBTITLE;
}
CPropertyPage::~CPropertyPage() = default;

void CPropertyPage::Construct(UINT template_id, UINT caption_id) {
    // The template's number is also the page's identity: templates are loaded by it, and
    // OnWizardBack and OnWizardNext name a page to go to by it.
    m_nIDHelp = template_id;
    m_psp.pszTemplate = template_id;
    if (caption_id) {
        m_strCaption.LoadString(caption_id);
        m_psp.dwFlags |= PSP_USETITLE;
    }
}

// The page's own caption comes first, then the one in its dialog template, and an empty text when
// there is neither.
CString CPropertyPage::GetCaption() const {
    if (!m_strCaption.empty()) return m_strCaption;
    const HvDialogTemplate* t = LoadDialogTemplate(m_hResource, m_nIDHelp);
    return t && t->caption ? CString(t->caption) : CString();
}

BOOL CPropertyPage::OnSetActive() { return TRUE; }
// Reads the controls into the page's members. A field that fails its check gives FALSE, which
// keeps this page active and stops OK and Apply as well.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
// OnOK is where a page stores its values; the modified mark is cleared only after it has run.
BOOL CPropertyPage::OnApply() {
    OnOK();
    modified_ = false;
    return TRUE;
}
void CPropertyPage::OnReset() {}
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() { OnReset(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
// The answer steers the wizard: 0 goes to the neighbouring page, -1 stays, and any other value is
// the template number of the page to show.
LRESULT CPropertyPage::OnWizardBack() { return 0; }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }
void CPropertyPage::SetModified(BOOL changed) {
    // Set before the message goes out, because the sheet's answer to PSM_UNCHANGED reads this mark
    // from every page.
    modified_ = changed != FALSE;
    if (sheet_ && sheet_->m_hWnd) sheet_->SendMessage(changed ? PSM_CHANGED : PSM_UNCHANGED, 0, 0);
}

// ---- sheet -------------------------------------------------------------------------------------------------
CPropertySheet::CPropertySheet() = default;
CPropertySheet::CPropertySheet(UINT caption_id, CWnd* parent, UINT select_page) {
    Construct(caption_id, parent, select_page);
}
CPropertySheet::CPropertySheet(LPCTSTR caption, CWnd* parent, UINT select_page) {
    Construct(caption, parent, select_page);
}
CPropertySheet::CPropertySheet(LPCTSTR caption, CWnd* parent, UINT select_page, HBITMAP watermark,
                               HPALETTE palette, HBITMAP header) {
    Construct(caption, parent, select_page, watermark, palette, header);
}
CPropertySheet::~CPropertySheet() {
    if (m_hWnd) DestroyWindow();
}

void CPropertySheet::Construct(UINT caption_id, CWnd* parent, UINT select_page) {
    CString caption;
    caption.LoadString(caption_id);
    Construct(caption.c_str(), parent, select_page);
}

void CPropertySheet::Construct(LPCTSTR caption, CWnd* parent, UINT select_page) {
    title_ = caption ? caption : "";
    // Points into title_, so it has to be set again whenever title_ changes, as SetTitle does.
    m_psh.pszCaption = title_.c_str();
    m_pParentWnd = parent;
    m_psh.hwndParent = parent ? parent->m_hWnd : nullptr;
    m_psh.nStartPage = select_page;
}

void CPropertySheet::Construct(LPCTSTR caption, CWnd* parent, UINT select_page, HBITMAP watermark, HPALETTE palette,
                               HBITMAP header) {
    Construct(caption, parent, select_page);
    m_psh.hbmWatermark = watermark;
    m_psh.hplWatermark = palette;
    m_psh.hbmHeader = header;
    // A flag is set only for a picture that was given; the palette needs none.
    if (watermark) m_psh.dwFlags |= PSH_WATERMARK | PSH_USEHBMWATERMARK;
    if (header) m_psh.dwFlags |= PSH_HEADER | PSH_USEHBMHEADER;
}

// The page is borrowed, not copied or deleted here, so it must live as long as the sheet uses it.
// On a tabbed sheet already on the screen it gets its tab at once; its window is still made on
// first activation.
void CPropertySheet::AddPage(CPropertyPage* page) {
    if (!page) return;
    page->sheet_ = this;
    pages_.push_back(page);
    if (m_hWnd && !IsWizardStyle()) tab_.InsertItem(GetPageCount() - 1, page->GetCaption().c_str());
}

void CPropertySheet::RemovePage(int index) {
    if (index < 0 || index >= GetPageCount()) return;
    CPropertyPage* page = pages_[static_cast<size_t>(index)];
    // Destroyed while the page is still in the list, before the indexes shift.
    if (page->m_hWnd) page->DestroyWindow();
    pages_.erase(pages_.begin() + index);
    if (m_hWnd && !IsWizardStyle()) tab_.DeleteItem(index);
    if (active_ == index) {
        // Cleared first: the index now stands for another page or none, which SetActivePage must
        // not ask to leave. Removing the active last page of three (index 2) then activates index
        // 1.
        active_ = -1;
        if (m_hWnd && !pages_.empty()) SetActivePage(std::min(index, GetPageCount() - 1));
    } else if (active_ > index) {
        // Pages behind the removed one move up: with page 3 active, removing page 1 makes it page
        // 2.
        --active_;
    }
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
    return index >= 0 && index < GetPageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

int CPropertySheet::GetActiveIndex() const {
    // While the window exists the tab control's selection is the active page, as it is
    // on the platform (also during a selection change notification).
    if (m_hWnd && !IsWizardStyle() && tab_.m_hWnd) return tab_.GetCurSel();
    // Without a window the start page counts as active, the same value SetActivePage sets then.
    if (!m_hWnd) return static_cast<int>(m_psh.nStartPage);
    return active_;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

// Gives -1 for a page that is not in this sheet, which SetActivePage refuses.
int CPropertySheet::GetPageIndex(const CPropertyPage* page) const {
    for (size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] == page) return static_cast<int>(i);
    return -1;
}

// Where a page goes, in the sheet's client coordinates: the tab control's display area, or a place
// worked out from the wizard's kind. A plain wizard page starts at 14,7, a wizard-97 interior page
// at 14,65 below the header, and an exterior one at 171,7 beside the watermark.
RECT CPropertySheet::PageRect(const CPropertyPage* page) const {
    if (!IsWizardStyle()) {
        RECT r;
        tab_.GetWindowRect(&r);
        ScreenToClient(&r);
        tab_.AdjustRect(FALSE, &r);
        return r;
    }
    const bool wiz97 = (m_psh.dwFlags & PSH_WIZARD97) != 0;
    const bool exterior = wiz97 && (page->m_psp.dwFlags & PSP_HIDEHEADER);
    RECT client;
    GetClientRect(&client);
    const int top = wiz97 && !exterior ? kHeaderH + kMargin : kMargin;
    const int left = exterior ? kWatermarkW + kMargin : 2 * kMargin;
    return RECT{left, top, left + page_size_.cx, top + page_size_.cy};
}

// Shows the header for interior pages and the watermark for exterior ones, never both. It goes by
// active_, so that must be set before the call. The header is painted again each time because its
// texts belong to the page.
void CPropertySheet::UpdateWizardHeader() {
    if (!IsWizardStyle() || !(m_psh.dwFlags & PSH_WIZARD97)) return;
    CPropertyPage* page = GetPage(active_);
    const bool exterior = page && (page->m_psp.dwFlags & PSP_HIDEHEADER);
    if (header_ && header_->m_hWnd) {
        header_->ShowWindow(exterior ? SW_HIDE : SW_SHOW);
        header_->Invalidate();
    }
    if (watermark_ && watermark_->m_hWnd) watermark_->ShowWindow(exterior ? SW_SHOW : SW_HIDE);
}

// Before the window exists this only chooses the start page. Afterwards the old page may refuse to
// be left, the new one is built if needed, placed, told and shown. Activating the page that is
// already active does not ask it to leave, but places it and calls its OnSetActive again.
BOOL CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount()) return FALSE;
    if (!m_hWnd) {
        m_psh.nStartPage = static_cast<UINT>(index);
        return TRUE;
    }
    if (active_ >= 0 && active_ != index && active_ < GetPageCount()) {
        CPropertyPage* old = pages_[static_cast<size_t>(active_)];
        if (old->m_hWnd && !old->OnKillActive()) {
            // A click has already moved the tab selection, so it is put back to the page that
            // would not be left.
            if (!IsWizardStyle()) tab_.SetCurSel(active_);
            return FALSE;
        }
        if (old->m_hWnd) old->ShowWindow(SW_HIDE);
    }
    CPropertyPage* page = pages_[static_cast<size_t>(index)];
    // First visit: the window is built now and kept until it is destroyed, so controls hold their
    // contents between visits. A page never visited has no window, which the loops for Apply and
    // Cancel rely on.
    if (!page->m_hWnd) {
        page->sheet_ = this;
        // A page without a resource module of its own takes its template from the sheet's.
        if (page->m_hResource == nullptr) page->m_hResource = m_psh.hInstance;
        if (!page->BuildFromTemplate(widget(), true)) return FALSE;
        // Kept hidden until it has been filled and placed, so that it is not seen in the wrong
        // spot.
        page->widget()->hide();
        page->OnInitDialog();
    }
    const RECT r = PageRect(page);
    page->MoveWindow(&r);
    // Set before the header is updated and OnSetActive runs, since both may ask for the active
    // page.
    active_ = index;
    if (!IsWizardStyle()) tab_.SetCurSel(index);
    UpdateWizardHeader();
    // Runs while the page is still hidden, so what it changes is there when the page first
    // appears.
    page->OnSetActive();
    page->ShowWindow(SW_SHOW);
    return TRUE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

void CPropertySheet::SetTitle(LPCTSTR title, UINT) {
    title_ = title ? title : "";
    m_psh.pszCaption = title_.c_str();
    if (QWidget* w = widget()) w->setWindowTitle(QString::fromStdString(title_));
}

// Has to come before the window is built, which chooses between tabs and wizard buttons by this
// flag.
void CPropertySheet::SetWizardMode() { m_psh.dwFlags |= PSH_WIZARD; }

// The flags are kept even without a window, and BuildSheetWindow applies them. Next and Finish
// share one place, so exactly one is shown: either Finish flag replaces Next, and
// PSWIZB_DISABLEDFINISH alone shows Finish greyed. Back is greyed unless its flag is given.
void CPropertySheet::SetWizardButtons(DWORD flags) {
    wizard_buttons_ = flags;
    if (!m_hWnd) return;
    ::EnableWindow(::GetDlgItem(m_hWnd, ID_WIZBACK), (flags & PSWIZB_BACK) != 0);
    HWND next = ::GetDlgItem(m_hWnd, ID_WIZNEXT), finish = ::GetDlgItem(m_hWnd, ID_WIZFINISH);
    if (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) {
        ::ShowWindow(next, SW_HIDE);
        ::ShowWindow(finish, SW_SHOW);
        ::EnableWindow(finish, (flags & PSWIZB_FINISH) != 0);
    } else {
        ::ShowWindow(finish, SW_HIDE);
        ::ShowWindow(next, SW_SHOW);
        ::EnableWindow(next, (flags & PSWIZB_NEXT) != 0);
    }
}

// Naming the Finish button also puts it in Next's place, as on a wizard's last page.
void CPropertySheet::SetFinishText(LPCTSTR text) {
    HWND finish = ::GetDlgItem(m_hWnd, ID_WIZFINISH);
    ::SetWindowText(finish, text);
    ::ShowWindow(::GetDlgItem(m_hWnd, ID_WIZNEXT), SW_HIDE);
    ::ShowWindow(finish, SW_SHOW);
}

BOOL CPropertySheet::PressButton(int button) {
    // Indexed by the PSBTN_ numbers, so the order must stay theirs.
    static const int ids[] = {ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDOK, ID_APPLY_NOW, IDCANCEL, IDHELP};
    if (button < 0 || button > PSBTN_HELP || !m_hWnd) return FALSE;
    const int id = ids[button];
    // Sent as the command a real click gives, so that OnCommand treats both alike.
    SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                reinterpret_cast<LPARAM>(::GetDlgItem(m_hWnd, id)));
    return TRUE;
}

// Null for a wizard and before the window is built, since the tab control is attached only for a
// tabbed sheet.
CTabCtrl* CPropertySheet::GetTabControl() const {
    return tab_.m_hWnd ? const_cast<CTabCtrl*>(&tab_) : nullptr;
}

// Ends DoModal's loop, or only hides a modeless sheet, whose window then stays until it is
// destroyed. The result is kept in result_, from which DoModal takes it.
void CPropertySheet::EndDialog(int result) {
    result_ = result;
    if (auto* d = qobject_cast<QDialog*>(widget())) {
        if (modal_) d->QDialog::done(result);
        else d->hide();
    }
}

// Makes the whole sheet and activates the start page, without showing the window. Fails when there
// is a window already or no page to show. The widget is attached first because the children made
// below need the sheet's handle as their parent.
BOOL CPropertySheet::BuildSheetWindow(QWidget* parent) {
    if (m_hWnd || pages_.empty()) return FALSE;
    auto* w = new SheetWidget(parent);
    w->setProperty("hvClass", "#32770");
    w->setWindowTitle(QString::fromStdString(title_));
    w->setSizeGripEnabled(false);
    SetStyleBits(w, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME);
    SetControlId(w, 0);
    AttachWidget(w);
    owns_widget_ = true;

    // Every page gets the display area of the largest one.
    page_size_ = SIZE{0, 0};
    for (CPropertyPage* p : pages_) {
        // Measured from the templates, since no page has a window yet. A page whose template
        // cannot be loaded does not count.
        const HvDialogTemplate* t = LoadDialogTemplate(p->m_hResource ? p->m_hResource : m_psh.hInstance, p->m_nIDHelp);
        if (!t) continue;
        const SIZE s = TemplateSizeInPixels(*t);
        page_size_.cx = std::max(page_size_.cx, s.cx);
        page_size_.cy = std::max(page_size_.cy, s.cy);
    }
    // No template gave a width, so the sheet gets a size that can still be used.
    if (page_size_.cx == 0) page_size_ = SIZE{300, 200};

    std::vector<std::pair<int, const char*>> buttons;
    int width = 0, buttons_y = 0;
    if (!IsWizardStyle()) {
        auto* tw = new TabWidget(w);
        tw->setProperty("hvClass", "SysTabControl32");
        SetControlId(tw, AFX_IDC_TAB_CONTROL);
        tab_.Attach(HwndOf(tw));
        for (size_t i = 0; i < pages_.size(); ++i)
            tab_.InsertItem(static_cast<int>(i), pages_[i]->GetCaption().c_str());
        // The 8 pixels are the 4 on each side that AdjustRect takes off again, leaving the pages
        // exactly page_size_.
        const int tab_w = page_size_.cx + 8, tab_h = tw->BarHeight() + page_size_.cy + 8;
        tw->setGeometry(kMargin, kMargin, tab_w, tab_h);
        tw->show();
        buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
        if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, "&Apply"});
        if (m_psh.dwFlags & PSH_HASHELP) buttons.push_back({IDHELP, "Help"});
        width = tab_w + 2 * kMargin;
        buttons_y = kMargin + tab_h + kMargin;
    } else {
        const bool wiz97 = (m_psh.dwFlags & PSH_WIZARD97) != 0;
        // Two margins on each side of the page, matching where PageRect starts it. An exterior
        // page needs more: for a page 300 wide this gives 328, but beside the watermark 478.
        width = page_size_.cx + 4 * kMargin;
        if (wiz97) width = std::max<int>(width, kWatermarkW + page_size_.cx + 2 * kMargin);
        const int area_h = page_size_.cy + 2 * kMargin + (wiz97 ? kHeaderH : 0);
        if (wiz97) {
            header_ = std::make_unique<SheetDecor>(this, true);
            header_->CreateEx(0, nullptr, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, width, kHeaderH, m_hWnd, 0);
            watermark_ = std::make_unique<SheetDecor>(this, false);
            // Created hidden, unlike the header; UpdateWizardHeader shows it when an exterior page
            // becomes active.
            watermark_->CreateEx(0, nullptr, nullptr, WS_CHILD, 0, 0, kWatermarkW, area_h, m_hWnd, 0);
        }
        auto* line = new QFrame(w);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        line->setGeometry(0, area_h, width, 2);
        line->show();
        buttons_y = area_h + kMargin;
        buttons = {{ID_WIZBACK, "< &Back"}, {ID_WIZNEXT, "&Next >"}, {IDCANCEL, "Cancel"}};
        if (m_psh.dwFlags & PSH_HASHELP) buttons.push_back({IDHELP, "Help"});
    }
    // The button row may be wider than the pages: three buttons need 3 * 81 - 6 + 14 = 251 pixels,
    // and the sheet grows to that.
    const int row = static_cast<int>(buttons.size()) * (kButtonW + kButtonGap) - kButtonGap + 2 * kMargin;
    width = std::max(width, row);
    // The row is set to the right: in a tabbed sheet 322 wide, three buttons start at 322 - 7 -
    // 237 = 78 and the last ends at 315, one margin from the edge.
    int x = width - kMargin - (static_cast<int>(buttons.size()) * (kButtonW + kButtonGap) - kButtonGap);
    for (auto& [id, text] : buttons) {
        QPushButton* b = MakeButton(w, id, text, x, buttons_y);
        if (id == ID_WIZNEXT) {
            // Finish shares Next's place; Back sits right against Next.
            QPushButton* f = MakeButton(w, ID_WIZFINISH, "Finish", x, buttons_y);
            f->hide();
        }
        if (id == IDOK || id == ID_WIZNEXT) b->setDefault(true);
        // There is nothing to apply until a page reports a change through PSM_CHANGED.
        if (id == ID_APPLY_NOW) b->setEnabled(false);
        x += kButtonW + (id == ID_WIZBACK ? 0 : kButtonGap);
    }
    w->resize(width, buttons_y + kButtonH + kMargin);
    // The header was made before the width was final; the button row may have widened the sheet
    // since.
    if (header_) header_->MoveWindow(0, 0, width, kHeaderH);
    // Before the first page is activated, so that a page's OnSetActive can set the buttons
    // differently.
    if (IsWizardStyle()) SetWizardButtons(wizard_buttons_);
    // No page is active yet, so SetActivePage asks none to leave.
    active_ = -1;
    // A start page past the end falls back to the first: 5 with three pages gives 0.
    const int start = static_cast<int>(m_psh.nStartPage) < GetPageCount() ? static_cast<int>(m_psh.nStartPage) : 0;
    SetActivePage(start);
    return TRUE;
}

BOOL CPropertySheet::OnInitDialog() { return TRUE; }

// Builds the sheet, runs it until EndDialog and destroys its window before returning, so the same
// sheet can be run again. Gives the result passed to EndDialog, or -1 when the sheet could not be
// built.
INT_PTR CPropertySheet::DoModal() {
    QWidget* parent = m_pParentWnd ? m_pParentWnd->widget() : WidgetOf(GetActiveWindow());
    // The dialog belongs to the top-level window, even when the parent given is a control inside
    // it.
    if (parent) parent = parent->window();
    if (!BuildSheetWindow(parent)) return -1;
    auto* d = qobject_cast<QDialog*>(widget());
    modal_ = true;
    // What the caller gets if the sheet goes away without EndDialog.
    result_ = IDCANCEL;
    bool ended = false;
    // OnInitDialog may already end the sheet. exec() would then show it again and wait for a
    // second end, so it is skipped.
    QObject::connect(d, &QDialog::finished, d, [&ended](int) { ended = true; });
    CenterWindow();
    OnInitDialog();
    if (!ended && m_hWnd) {
        d->setWindowModality(Qt::ApplicationModal);
        d->exec();
    }
    modal_ = false;
    const int result = result_;
    if (m_hWnd) DestroyWindow();
    active_ = -1;
    // The decorations belonged to the window just destroyed; the next run makes new ones.
    header_.reset();
    watermark_.reset();
    return result;
}

// Shows the sheet and returns at once. The object must outlive the window, which its destructor
// takes down.
BOOL CPropertySheet::Create(CWnd* parent, DWORD, DWORD) {
    m_bModeless = TRUE;
    if (!BuildSheetWindow(parent ? parent->widget() : nullptr)) return FALSE;
    OnInitDialog();
    widget()->show();
    return TRUE;
}

// The active page is checked first, as it is when left; other visited pages were checked when the
// user left them. Then the pages that have a window apply in order. A page that refuses is brought
// to the front and stops the rest, but those before it have applied already. Apply is greyed only
// when all went well.
bool CPropertySheet::ApplyAll(bool) {
    CPropertyPage* active = GetPage(active_);
    if (active && active->m_hWnd && !active->OnKillActive()) return false;
    for (size_t i = 0; i < pages_.size(); ++i) {
        CPropertyPage* p = pages_[i];
        if (!p->m_hWnd) continue;
        if (!p->OnApply()) {
            SetActivePage(static_cast<int>(i));
            return false;
        }
    }
    ::EnableWindow(::GetDlgItem(m_hWnd, ID_APPLY_NOW), FALSE);
    return true;
}

BOOL CPropertySheet::OnCommand(WPARAM wp, LPARAM lp) {
    // A handler for the command comes first, so a derived sheet can take over any of these
    // buttons.
    if (CWnd::OnCommand(wp, lp)) return TRUE;
    if (HIWORD(wp) != BN_CLICKED) return FALSE;
    CPropertyPage* page = GetActivePage();
    switch (LOWORD(wp)) {
    case IDOK:
        // The sheet stays open when a page refuses.
        if (ApplyAll(true)) EndDialog(IDOK);
        return TRUE;
    case ID_APPLY_NOW: ApplyAll(false); return TRUE;
    case IDCANCEL:
        // Only the active page can refuse the cancel; after that each page with a window is told.
        if (page && page->m_hWnd && !page->OnQueryCancel()) return TRUE;
        for (CPropertyPage* p : pages_)
            if (p->m_hWnd) p->OnCancel();
        EndDialog(IDCANCEL);
        return TRUE;
    case IDHELP:
        if (page && page->m_hWnd) page->SendMessage(WM_COMMANDHELP, 0, 0);
        return TRUE;
    case ID_WIZBACK:
    case ID_WIZNEXT: {
        if (!page) return TRUE;
        const bool back = LOWORD(wp) == ID_WIZBACK;
        const LRESULT r = back ? page->OnWizardBack() : page->OnWizardNext();
        if (r == -1) return TRUE;
        // The step is taken from the page last activated: with page 1 active, Next aims at page 2.
        // Past either end the target fails the range check below and the page stays.
        int target = active_ + (back ? -1 : 1);
        if (r != 0) {
            // The page is looked up by its template number. When none has it the target stays -1
            // and nothing changes; when several do, the last one is taken.
            target = -1;
            for (size_t i = 0; i < pages_.size(); ++i)
                if (pages_[i]->m_nIDHelp == static_cast<UINT>(r)) target = static_cast<int>(i);
        }
        if (target >= 0 && target < GetPageCount()) SetActivePage(target);
        return TRUE;
    }
    case ID_WIZFINISH:
        // Finish closes with IDOK, as the OK button does, unless the page refuses.
        if (!page || page->OnWizardFinish()) EndDialog(IDOK);
        return TRUE;
    default: return FALSE;
    }
}

BOOL CPropertySheet::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* h = reinterpret_cast<NMHDR*>(lp);
    if (h && tab_.m_hWnd && h->hwndFrom == tab_.m_hWnd && h->code == TCN_SELCHANGE) {
        // The selection has moved by now, while active_ still names the page being left, so
        // SetActivePage can ask that page and restore the tab if it refuses.
        SetActivePage(tab_.GetCurSel());
        return TRUE;
    }
    return CWnd::OnNotify(wp, lp, result);
}

LRESULT CPropertySheet::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case PSM_SETWIZBUTTONS: SetWizardButtons(static_cast<DWORD>(lp)); return 0;
    case PSM_SETCURSEL: {
        // A page's window handle takes precedence over the index in `wp`. Only pages that have
        // been visited have a handle to be found by.
        if (lp) {
            for (int i = 0; i < GetPageCount(); ++i)
                if (GetPage(i)->m_hWnd == reinterpret_cast<HWND>(lp)) return SetActivePage(i);
            return FALSE;
        }
        return SetActivePage(static_cast<int>(wp));
    }
    case PSM_GETTABCONTROL: return reinterpret_cast<LRESULT>(tab_.m_hWnd);
    case PSM_GETCURRENTPAGEHWND: {
        CPropertyPage* p = GetActivePage();
        return reinterpret_cast<LRESULT>(p ? p->m_hWnd : nullptr);
    }
    case PSM_PRESSBUTTON: return PressButton(static_cast<int>(wp));
    case PSM_SETTITLE: SetTitle(reinterpret_cast<LPCTSTR>(lp)); return 0;
    case PSM_CHANGED: ::EnableWindow(::GetDlgItem(m_hWnd, ID_APPLY_NOW), TRUE); return 0;
    // One page taking back its change is not enough: Apply stays enabled while another page is
    // still modified.
    case PSM_UNCHANGED: {
        bool any = false;
        for (CPropertyPage* p : pages_) any = any || p->IsModified();
        ::EnableWindow(::GetDlgItem(m_hWnd, ID_APPLY_NOW), any);
        return 0;
    }
    case WM_ERASEBKGND: return TRUE;
    default: return CWnd::WindowProc(msg, wp, lp);
    }
}
