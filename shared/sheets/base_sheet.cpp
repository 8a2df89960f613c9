/*
 * Builds a property sheet whose pages, icons, titles and descriptions are matched by page index
 * alone. Flags set between construction and window creation choose the layout: OnInitDialog reads
 * them to show or hide buttons, label the tabs, form the button column and push the controls below
 * the banner. From then on UpdateBanner follows the active page, driven by tab notifications and
 * by the paging keys. A wizard leaves the setup early, without button column or attached banner.
 */
#include "shared/sheets/base_sheet.h"

#include "shared/html/html_dialog.h"

#include <stdexcept>
#include <strings.h>

CBaseSheet::CBaseSheet(UINT caption_id, CWnd* parent, UINT select_page)
    : CPropertySheet(caption_id, parent, select_page) {
    SetDefaults();
}

CBaseSheet::CBaseSheet(LPCTSTR caption, CWnd* parent, UINT select_page)
    : CPropertySheet(caption, parent, select_page) {
    SetDefaults();
    // Without this configuration flag the edition fields keep their initial values, two empty
    // strings and 0.
    if (!CurrentSheetBase().edition_members) return;
    m_strEditionTitle = "Brevolt Corporate Edition";
    m_nEditionNumber = 188;
    m_strEditionSubtitle = "Desktop Security Solution";
}

CBaseSheet::CBaseSheet(CWnd* parent, UINT select_page, HBITMAP watermark, HPALETTE palette, HBITMAP header)
    : CPropertySheet("Wizard", parent, select_page, watermark, palette, header) {
    SetDefaults();
    // A virtual call made during construction reaches this class's GetFormEntry, not an override
    // in a derived sheet, so the base entry decides here whether the sheet becomes a wizard.
    const FormEntry* entry = GetFormEntry();
    if (entry && entry->m_bWizard) {
        m_psh.dwFlags |= PSH_WIZARD97;
        SetWizardMode();
    }
}

CBaseSheet::~CBaseSheet() {
    // The qualified call goes straight to CPropertySheet and passes over this class's own
    // DestroyWindow.
    if (m_hWnd) CPropertySheet::DestroyWindow();
    if (m_hBannerIcon) DestroyIcon(m_hBannerIcon);
}

void CBaseSheet::SetDefaults() {
    m_bBanner = FALSE;
    m_bButtonColumn = FALSE;
    m_bPageKeys = TRUE;
    m_bEmbedded = TRUE;
    m_bExtraFlag = TRUE;
    m_bShowHelp = TRUE;
    m_nStartPage = 0;
    m_bNoSysMenu = FALSE;
}

// The caller receives a plain pointer from new; nothing here keeps or deletes the sheet.
CBaseSheet* CBaseSheet::CreateBaseSheet(CWnd* parent) {
    return new CBaseSheet(BaseSheetFormEntry().m_szCaption, parent, 0);
}

const FormEntry* CBaseSheet::GetFormEntry() const { return &BaseSheetFormEntry(); }
BOOL CBaseSheet::AddPages() { return FALSE; }
BOOL CBaseSheet::OnPagesAdded() { return FALSE; }

// A default header is stored so that m_headers stays in step with the pages. That holds only if
// ShowHeaderBanner(TRUE) comes before the first page is added.
void CBaseSheet::AddSheetPage(CPropertyPage* page) {
    AddPage(page);
    if (m_bBanner) m_headers.push_back(SheetHeaderInfo{});
}

void CBaseSheet::AddSheetPage(CPropertyPage* page, const SheetHeaderInfo& header) {
    AddPage(page);
    if (m_bBanner) m_headers.push_back(header);
}

// UpdateBanner looks up icon, title and description by page index, so pages belong here in order
// from the first. The third page added returns 2 and finds its texts at position 2 if the two
// before it also came this way.
int CBaseSheet::AddPageInfo(CPropertyPage* page, UINT icon_id, LPCTSTR title, LPCTSTR description) {
    AddSheetPage(page);
    CWinApp* app = AfxGetApp();
    HICON icon = app ? app->LoadIcon(icon_id) : ::LoadIcon(nullptr, icon_id);
    if (icon) {
        // Lists not yet created leave the icons out; titles still follow the pages.
        if (m_imgSmall.IsCreated()) m_imgSmall.Add(icon);
        if (m_imgLarge.IsCreated()) m_imgLarge.Add(icon);
        // An image list keeps its own copy of an added icon, so the handle is no longer needed.
        DestroyIcon(icon);
    }
    m_pageTitles.emplace_back(title ? title : "");
    m_pageDescriptions.emplace_back(description ? description : "");
    return GetPageCount() - 1;
}

// The type is compared whole, so an added icon flag changes the route: MB_YESNO alone opens the
// HTML box, while MB_YESNO with MB_ICONQUESTION goes to the platform's box. A null text is shown
// as an empty one.
int CBaseSheet::HtmlMessageBox(LPCTSTR text, UINT type) {
    if (type == MB_OK) return hv::shared::ShowHtmlMessageBox(m_hWnd, text ? text : "", false);
    if (type == MB_YESNO) return hv::shared::ShowHtmlMessageBox(m_hWnd, text ? text : "", true);
    // Other buttons than the pages have: the platform's box shows them and answers the one
    // pressed (a question never answers itself).
    MessageBeep(0xFFFFFFFF);
    return MessageBox(m_hWnd, text ? text : "", kHtmlMessageProduct, type);
}

// Only the header flag changes. LayoutButtons reads it once from OnInitDialog, so a later call
// does not rearrange the button column.
void CBaseSheet::SetNoApplyButton(BOOL on) {
    if (on) m_psh.dwFlags |= PSH_NOAPPLYNOW;
    else m_psh.dwFlags &= ~static_cast<DWORD>(PSH_NOAPPLYNOW);
}

// This flag gives Help its place in the button column; whether the button is visible is decided
// separately by m_bShowHelp.
void CBaseSheet::SetHasHelp(BOOL on) {
    if (on) m_psh.dwFlags |= PSH_HASHELP;
    else m_psh.dwFlags &= ~static_cast<DWORD>(PSH_HASHELP);
}

static void ShowIfPresent(CWnd* sheet, int id, int cmd) {
    if (HWND h = ::GetDlgItem(sheet->m_hWnd, id)) ::ShowWindow(h, cmd);
}

BOOL CBaseSheet::OnInitDialog() {
    // An exception from any step below, the base's initialisation included, ends in a message and
    // FALSE; steps already done are not undone.
    try {
        m_bModeless = FALSE;
        const BOOL result = CPropertySheet::OnInitDialog();
        // With this style the Tab key moves into the controls of the child pages instead of
        // stopping at the page window.
        ModifyStyleEx(0, WS_EX_CONTROLPARENT);
        // The system menu survives only on an embedded sheet with m_bNoSysMenu off; every other
        // combination strips it.
        if (!(m_bEmbedded && !m_bNoSysMenu)) ModifyStyle(WS_SYSMENU, 0);
        if (m_bEmbedded) {
            m_bModeless = TRUE;
            ShowIfPresent(this, IDOK, SW_HIDE);
            ShowIfPresent(this, IDCANCEL, SW_HIDE);
        } else {
            UpdateTabTitles();
            ShowIfPresent(this, IDOK, SW_SHOW);
            ShowIfPresent(this, IDCANCEL, SW_SHOW);
        }
        ShowIfPresent(this, IDHELP, m_bShowHelp ? SW_SHOW : SW_HIDE);
        if (IsWizard()) {
            // Posted rather than sent, so it is handled after this initialisation has returned to
            // the message loop.
            PostMessage(PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
            ShowIfPresent(this, IDCANCEL, m_bEmbedded ? SW_HIDE : SW_SHOW);
            if (m_nStartPage > 0) SetActivePage(m_nStartPage);
            return result;
        }
        // The column has to be formed before the banner loop, which then shifts the buttons from
        // their new places. In the other order LayoutButtons would measure an already shifted OK
        // button and set the column from the top again, without the banner's height.
        if (m_bButtonColumn) LayoutButtons();
        m_banner.SetBannerHeight(m_banner.GetBannerHeight());
        if (m_bBanner) {
            m_banner.AttachToDialog(this);
            const int h = m_banner.GetBannerHeight();
            std::vector<HWND> moved;
            if (CTabCtrl* tab = GetTabControl()) moved.push_back(tab->m_hWnd);
            if (CPropertyPage* first = GetPage(0); first && first->m_hWnd) moved.push_back(first->m_hWnd);
            for (int id : {IDOK, IDCANCEL, IDHELP, ID_APPLY_NOW})
                if (HWND b = ::GetDlgItem(m_hWnd, id)) moved.push_back(b);
            for (HWND w : moved) {
                RECT r;
                ::GetWindowRect(w, &r);
                // SetWindowPos takes a child's position in its parent's client coordinates, while
                // GetWindowRect gives screen ones. With a banner 60 high, a control at client top
                // 10 moves to 70 and keeps its size.
                ScreenToClient(&r);
                ::SetWindowPos(w, nullptr, r.left, r.top + h, r.right - r.left, r.bottom - r.top,
                               SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
        UpdateBanner();
        CenterWindow();
        return result;
    } catch (...) {
        AfxMessageBox("Exception...", MB_OK);
        return FALSE;
    }
}

void CBaseSheet::UpdateBanner() {
    if (!m_bBanner) return;
    const int index = GetActiveIndex();
    HICON icon = m_imgLarge.ExtractIcon(index);
    if (m_hBannerIcon) DestroyIcon(m_hBannerIcon);
    m_hBannerIcon = icon;
    const bool in_range = index >= 0;
    // Pages added through AddSheetPage have no texts, so the index can lie past the end: with
    // three pages and two titles, index 2 gives an empty title. A negative index, for no active
    // page, does the same.
    const CString title = in_range && index < static_cast<int>(m_pageTitles.size()) ? m_pageTitles[static_cast<size_t>(index)] : CString();
    const CString desc = in_range && index < static_cast<int>(m_pageDescriptions.size())
                             ? m_pageDescriptions[static_cast<size_t>(index)]
                             : CString();
    m_banner.SetHeader(icon, title.c_str(), desc.c_str());
    m_banner.SetStyle(0);
    m_banner.SetStyle(0);
    m_banner.SetBkColor(GetSysColor(COLOR_WINDOW));
}

void CBaseSheet::UpdateTabTitles() {
    CTabCtrl* tab = GetTabControl();
    if (!tab) return;
    tab->SetImageList(&m_imgSmall);
    for (size_t i = 0; i < m_tabTitles.size(); ++i) {
        char buffer[256] = {};
        TCITEM item{};
        // Only the image is asked for first, so iImage holds the tab's present image for the
        // choice below; the text is then put in the same item.
        item.mask = TCIF_IMAGE;
        item.pszText = buffer;
        item.cchTextMax = sizeof buffer;
        if (!tab->GetItem(static_cast<int>(i), &item)) continue;
        item.mask |= TCIF_TEXT | TCIF_IMAGE;
        // The buffer starts zeroed and at most 255 characters are copied, so the text stays
        // terminated; a longer title is cut.
        strncpy(buffer, m_tabTitles[i].c_str(), sizeof buffer - 1);
        item.cchTextMax = static_cast<int>(m_tabTitles[i].size());
        // Tab i shows small image i (in one configuration only unless it already has one).
        if (CurrentSheetBase().tab_image_is_index) item.iImage = static_cast<int>(i);
        else if (item.iImage < 0 && static_cast<int>(i) < m_imgSmall.GetImageCount()) item.iImage = static_cast<int>(i);
        tab->SetItem(static_cast<int>(i), &item);
    }
}

// Moves the buttons from the bottom row to a column on the right, measured from the OK button. For
// a sheet 400 by 300 with a 75 by 23 button ending 11 above the bottom edge, the width becomes 400
// + 75 + 11 = 486 and the height 266, where the row began. The buttons then stand at x 400 and y
// 11, 45, 79 and so on.
void CBaseSheet::LayoutButtons() {
    CWnd* ok = GetDlgItem(IDOK);
    if (!ok) return;
    RECT sheet, button;
    GetWindowRect(&sheet);
    ok->GetWindowRect(&button);
    const int w = button.right - button.left, h = button.bottom - button.top;
    const int g = sheet.bottom - button.bottom;
    const int former_width = sheet.right - sheet.left;
    SetWindowPos(nullptr, sheet.left, sheet.top, former_width + w + g, button.top - sheet.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    std::vector<int> ids = {IDOK, IDCANCEL};
    if (!(m_psh.dwFlags & PSH_NOAPPLYNOW)) ids.push_back(ID_APPLY_NOW);
    if (m_psh.dwFlags & PSH_HASHELP) ids.push_back(IDHELP);
    int y = g;
    for (int id : ids) {
        if (HWND b = ::GetDlgItem(m_hWnd, id)) ::SetWindowPos(b, nullptr, former_width, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        // The position advances even for a button that does not exist, which leaves its place
        // empty.
        y += g + h;
    }
}

BOOL CBaseSheet::OnCommand(WPARAM wp, LPARAM lp) {
    const UINT id = LOWORD(wp);
    // Only a standalone wizard asks. Any answer but Yes returns TRUE, which marks the command as
    // handled and keeps the wizard open.
    if (!m_bEmbedded && IsWizard() && id == IDCANCEL) {
        if (HtmlMessageBox("Do you want to cancel the wizard?", MB_YESNO) == IDYES)
            return CPropertySheet::OnCommand(wp, lp);
        return TRUE;
    }
    if (id == IDHELP) {
        // Without an active page window the Help command falls through to the base.
        if (CPropertyPage* page = GetActivePage(); page && page->m_hWnd)
            return static_cast<BOOL>(page->SendMessage(WM_COMMANDHELP, 0, 0));
    }
    return CPropertySheet::OnCommand(wp, lp);
}

BOOL CBaseSheet::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* h = reinterpret_cast<NMHDR*>(lp);
    if (h && h->code == TCN_SELCHANGE) UpdateBanner();
    return CPropertySheet::OnNotify(wp, lp, result);
}

// Page Down obeys m_bPageKeys, whereas Page Up does so only where page_up_honours_page_keys is
// set. A tab control sends no TCN_SELCHANGE for a selection made by code, so the banner is
// refreshed by hand after each switch.
BOOL CBaseSheet::PreTranslateMessage(MSG* msg) {
    if (msg && msg->message == WM_KEYDOWN) {
        const int count = GetPageCount();
        if (msg->wParam == VK_NEXT && m_bPageKeys && count > 1) {
            // Page Down goes back, from the first page round to the last.
            const int i = GetActiveIndex();
            SetActivePage(i <= 0 ? count - 1 : i - 1);
            UpdateBanner();
        } else if (msg->wParam == VK_PRIOR && count > 1 &&
                   (m_bPageKeys || !CurrentSheetBase().page_up_honours_page_keys)) {
            const int i = GetActiveIndex();
            // Page Up goes forward: of four pages, index 1 leads to 2, and 3 leads round to 0.
            SetActivePage(i >= count - 1 ? 0 : i + 1);
            UpdateBanner();
        }
    }
    // The key is not consumed by a page switch; the base still sees it.
    return CPropertySheet::PreTranslateMessage(msg);
}

BOOL CBaseSheet::DestroyWindow() {
    m_imgSmall.DeleteImageList();
    return CPropertySheet::DestroyWindow();
}

BOOL EnablePageControls(CWnd* page, BOOL lock) {
    if (!page) return FALSE;
    // The walk covers direct children only. No earlier state is remembered, so unlocking also
    // enables controls that were disabled before the lock.
    for (HWND h = ::GetWindow(page->m_hWnd, GW_CHILD); h; h = ::GetWindow(h, GW_HWNDNEXT)) {
        char cls[256] = {};
        ::GetClassName(h, cls, sizeof cls);
        // Window class names ignore case, hence the comparison without it.
        if (strcasecmp(cls, "static") == 0) {
            ::EnableWindow(h, TRUE);
        } else if (strcasecmp(cls, "edit") == 0) {
            ::EnableWindow(h, !lock);
            ::SendMessage(h, EM_SETREADONLY, lock ? TRUE : FALSE, 0);
        } else {
            ::EnableWindow(h, !lock);
        }
    }
    return TRUE;
}
