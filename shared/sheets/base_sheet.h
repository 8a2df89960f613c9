// The property-sheet base of every wizard and tabbed settings sheet: per-page icons,
// titles and descriptions in a header banner, tab titles, an embedded mode without OK
// and Cancel, a question before a wizard is cancelled, Help sent to the active page,
// page switching with Page Up and Page Down, and HTML message boxes.
#pragma once

#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/forms/forms_registry.h"
#include "shared/sheets/sheet_owned.h"

#include <memory>
#include <vector>

struct SheetHeaderInfo {
    HICON hIcon = nullptr;
    CString strTitle;
    CString strDescription;
    COLORREF clrBackground = GetSysColor(COLOR_WINDOW);
    int nFlags = 0;
};

class CBaseSheet : public CPropertySheet {
public:
    CBaseSheet(UINT caption_id, CWnd* parent = nullptr, UINT select_page = 0);
    CBaseSheet(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    CBaseSheet(CWnd* parent, UINT select_page, HBITMAP watermark, HPALETTE palette, HBITMAP header);
    ~CBaseSheet() override;

    // The create function of the "CBaseSheet" form entry.
    static CBaseSheet* CreateBaseSheet(CWnd* parent);

    // ---- the sheet's own virtual operations, in their order ----
    virtual const FormEntry* GetFormEntry() const;
    virtual BOOL AddPages();
    virtual BOOL OnPagesAdded();
    virtual BOOL ReservedHook4() { return FALSE; }
    virtual BOOL ReservedHook5() { return FALSE; }
    virtual BOOL ReservedHook6() { return FALSE; }
    virtual void UpdateTabTitles();
    virtual BOOL ReservedHook8() { return FALSE; }
    virtual void AddSheetPage(CPropertyPage* page);
    virtual void AddSheetPage(CPropertyPage* page, const SheetHeaderInfo& header);
    virtual BOOL ReservedQuery(int) { return TRUE; }
    virtual void ReservedAction() {}
    virtual void DoSaveSettings() {}
    // Saves what the sheet keeps (the shredder options sheet overrides it).
    virtual void SaveSettings() { DoSaveSettings(); }

    // Adds the page with its icon (appended to both image lists), title and description;
    // returns the new page's index.
    int AddPageInfo(CPropertyPage* page, UINT icon_id, LPCTSTR title, LPCTSTR description);
    int HtmlMessageBox(LPCTSTR text, UINT type);
    void SetNoApplyButton(BOOL on);
    void SetHasHelp(BOOL on);
    void SetWizardMode() { CPropertySheet::SetWizardMode(); }
    BOOL IsWizard() const { return (m_psh.dwFlags & (PSH_WIZARD | PSH_WIZARD97)) != 0; }
    void ShowHeaderBanner(BOOL on) { m_bBanner = on; }
    void EnablePageKeys(BOOL on) { m_bPageKeys = on; }
    void SetButtonColumn(BOOL on) { m_bButtonColumn = on; }
    void SetBannerHeight(int height) { m_banner.SetBannerHeight(height); }
    CTabCtrl* GetTabControl() const { return CPropertySheet::GetTabControl(); }
    void UpdateBanner();
    void LayoutButtons();

    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL DestroyWindow() override;

    // The certificates library's objects this sheet owns (its smartcard session and enrolment
    // settings), made and destroyed with the sheet; the base does not use them.
    CSheetOwnedObjects* GetOwnedObjects() const { return m_pOwnedObjects.get(); }

    CImageList m_imgLarge;
    std::unique_ptr<CSheetOwnedObjects> m_pOwnedObjects = MakeSheetOwnedObjects();
    BOOL m_bBanner = FALSE;
    BOOL m_bButtonColumn = FALSE;
    BOOL m_bPageKeys = TRUE;
    CBannerCtrl m_banner;
    std::vector<SheetHeaderInfo> m_headers;
    DWORD m_dwReserved = 0;
    BYTE m_bEmbedded = TRUE;
    BYTE m_bExtraFlag = TRUE;
    BYTE m_bShowHelp = TRUE;
    int m_nStartPage = 0;
    BYTE m_bNoSysMenu = FALSE;
    CString m_strEditionTitle;
    int m_nEditionNumber = 0;
    CString m_strEditionSubtitle;
    CImageList m_imgSmall;
    std::vector<CString> m_pageTitles;
    CBitmap m_bmpWatermark;
    CBitmap m_bmpHeader;
    std::vector<CString> m_tabTitles;
    std::vector<CString> m_pageDescriptions;

private:
    void SetDefaults();
    HICON m_hBannerIcon = nullptr; // extracted from the large list; the sheet owns it
};

// Locks (TRUE) or unlocks the controls of a page: static texts stay enabled, edits are
// disabled and read-only when locked, every other control is disabled. FALSE for no page.
BOOL EnablePageControls(CWnd* page, BOOL lock);
