// Property sheets and pages, tabbed and wizard (including the wizard-97 form with a
// watermark beside exterior pages and a header band above interior ones).
//
// The sheet is laid out the way the platform lays it out, with absolute positions: a tab
// control (id 0x3020) whose display area holds the active page (pages are siblings of
// the tab control), and the standard buttons by id (1 OK, 2 Cancel, 12321 Apply, 9 Help;
// wizards: 12323 Back, 12324 Next, 12325 Finish, 2 Cancel, 9 Help), each of which can be
// shown, hidden and moved. A page's window is made the first time it becomes active and
// is positioned in the display area at each activation.
#pragma once

#include "platform/ui/imagelist.h"
#include "platform/ui/wnd.h"

#include <memory>
#include <vector>

#define PSH_DEFAULT 0x00000000
#define PSH_PROPTITLE 0x00000001
#define PSH_USEHICON 0x00000002
#define PSH_PROPSHEETPAGE 0x00000008
#define PSH_WIZARDHASFINISH 0x00000010
#define PSH_WIZARD 0x00000020
#define PSH_USEPSTARTPAGE 0x00000040
#define PSH_NOAPPLYNOW 0x00000080
#define PSH_USECALLBACK 0x00000100
#define PSH_HASHELP 0x00000200
#define PSH_MODELESS 0x00000400
#define PSH_WATERMARK 0x00008000
#define PSH_USEHBMWATERMARK 0x00010000
#define PSH_HEADER 0x00080000
#define PSH_USEHBMHEADER 0x00100000
#define PSH_WIZARD97 0x01000000

#define PSP_DEFAULT 0x00000000
#define PSP_USETITLE 0x00000008
#define PSP_HASHELP 0x00000020
#define PSP_HIDEHEADER 0x00000800
#define PSP_USEHEADERTITLE 0x00001000
#define PSP_USEHEADERSUBTITLE 0x00002000

#define PSWIZB_BACK 0x00000001
#define PSWIZB_NEXT 0x00000002
#define PSWIZB_FINISH 0x00000004
#define PSWIZB_DISABLEDFINISH 0x00000008

#define PSBTN_BACK 0
#define PSBTN_NEXT 1
#define PSBTN_FINISH 2
#define PSBTN_OK 3
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define PSBTN_HELP 6

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_SETTITLE (WM_USER + 111)
#define PSM_SETWIZBUTTONS (WM_USER + 112)
#define PSM_PRESSBUTTON (WM_USER + 113)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)

#define ID_APPLY_NOW 0x3021
#define ID_WIZBACK 0x3023
#define ID_WIZNEXT 0x3024
#define ID_WIZFINISH 0x3025
#define AFX_IDC_TAB_CONTROL 0x3020

#define TCIF_TEXT 0x0001
#define TCIF_IMAGE 0x0002
#define TCIF_PARAM 0x0008
#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1)
#define TCN_SELCHANGING (TCN_FIRST - 2)

typedef struct tagTCITEM {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
} TCITEM, *LPTCITEM;

class CTabCtrl : public CWnd {
public:
    int GetItemCount() const;
    BOOL GetItem(int index, TCITEM* item) const;
    BOOL SetItem(int index, TCITEM* item);
    int InsertItem(int index, LPCTSTR text, int image = -1);
    BOOL DeleteItem(int index);
    int GetCurSel() const;
    int SetCurSel(int index);
    CImageList* SetImageList(CImageList* list);
    CImageList* GetImageList() const;
    // Display area for a window rectangle (FALSE) or the other way (TRUE).
    void AdjustRect(BOOL larger, LPRECT r) const;
};

typedef struct _PROPSHEETHEADER {
    DWORD dwSize = 0;
    DWORD dwFlags = 0;
    HWND hwndParent = nullptr;
    HINSTANCE hInstance = nullptr;
    LPCTSTR pszCaption = nullptr;
    UINT nPages = 0;
    UINT nStartPage = 0;
    HBITMAP hbmWatermark = nullptr;
    HPALETTE hplWatermark = nullptr;
    HBITMAP hbmHeader = nullptr;
} PROPSHEETHEADER;

typedef struct _PROPSHEETPAGE {
    DWORD dwSize = 0;
    DWORD dwFlags = 0;
    HINSTANCE hInstance = nullptr;
    UINT pszTemplate = 0;
    LPCTSTR pszTitle = nullptr;
    LPCTSTR pszHeaderTitle = nullptr;
    LPCTSTR pszHeaderSubTitle = nullptr;
} PROPSHEETPAGE;

class CPropertySheet;

class CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(UINT template_id = 0, UINT caption_id = 0);
    CPropertyPage(UINT template_id, UINT caption_id, UINT header_title_id, UINT header_subtitle_id);
    ~CPropertyPage() override;
    void Construct(UINT template_id, UINT caption_id = 0);

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual BOOL OnApply();
    virtual void OnReset();
    virtual void OnOK();
    virtual void OnCancel();
    virtual BOOL OnQueryCancel();
    // Wizard buttons: 0 to go on, -1 to stay, or the template id of the page to show.
    virtual LRESULT OnWizardBack();
    virtual LRESULT OnWizardNext();
    virtual BOOL OnWizardFinish();
    void SetModified(BOOL changed = TRUE);
    BOOL IsModified() const { return modified_; }
    CPropertySheet* GetSheet() const { return sheet_; }
    CString GetCaption() const;

    PROPSHEETPAGE m_psp;
    CString m_strCaption;
    CString m_strHeaderTitle;
    CString m_strHeaderSubTitle;

private:
    friend class CPropertySheet;
    CPropertySheet* sheet_ = nullptr;
    bool modified_ = false;
};

class CPropertySheet : public CWnd {
public:
    CPropertySheet();
    explicit CPropertySheet(UINT caption_id, CWnd* parent = nullptr, UINT select_page = 0);
    explicit CPropertySheet(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    CPropertySheet(LPCTSTR caption, CWnd* parent, UINT select_page, HBITMAP watermark, HPALETTE palette,
                   HBITMAP header);
    ~CPropertySheet() override;
    void Construct(UINT caption_id, CWnd* parent = nullptr, UINT select_page = 0);
    void Construct(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    void Construct(LPCTSTR caption, CWnd* parent, UINT select_page, HBITMAP watermark, HPALETTE palette,
                   HBITMAP header);

    void AddPage(CPropertyPage* page);
    void RemovePage(int index);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    CPropertyPage* GetPage(int index) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const;
    int GetPageIndex(const CPropertyPage* page) const;
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);
    void SetTitle(LPCTSTR title, UINT style = 0);
    CString GetTitle() const { return title_; }
    void SetWizardMode();
    void SetWizardButtons(DWORD flags);
    void SetFinishText(LPCTSTR text);
    BOOL PressButton(int button);
    CTabCtrl* GetTabControl() const;
    void EndDialog(int result);

    // IDOK (OK, or a wizard's Finish) or IDCANCEL.
    virtual INT_PTR DoModal();
    BOOL Create(CWnd* parent = nullptr, DWORD style = (DWORD)-1, DWORD ex_style = 0);
    using CWnd::Create;
    virtual BOOL OnInitDialog();

    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

    PROPSHEETHEADER m_psh;
    BOOL m_bModeless = FALSE;
    CWnd* m_pParentWnd = nullptr;

protected:
    BOOL BuildSheetWindow(QWidget* parent);
    bool IsWizardStyle() const { return (m_psh.dwFlags & (PSH_WIZARD | PSH_WIZARD97)) != 0; }
    RECT PageRect(const CPropertyPage* page) const;
    void UpdateWizardHeader();
    bool ApplyAll(bool closing);

private:
    friend class SheetDecor;
    std::vector<CPropertyPage*> pages_;
    CString title_;
    int active_ = -1;
    int result_ = IDCANCEL;
    DWORD wizard_buttons_ = PSWIZB_NEXT;
    CTabCtrl tab_;
    std::unique_ptr<CWnd> header_;
    std::unique_ptr<CWnd> watermark_;
    bool modal_ = false;
    SIZE page_size_{0, 0};
};
