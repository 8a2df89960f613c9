// The shredder profile: the method and options for files and for unused space, on two pages
// that also create, edit and delete custom methods; hosted by the "CShredOptionSheet" form
// (saved to the registry on OK) and by the engine's plain options sheet COptionsDlg.
#pragma once

#include "shared/lists/list_ctrl.h"
#include "shared/sheets/base_sheet.h"
#include "shredder/library.h"

#include <string>

class COptionsPage : public CPropertyPage {
public:
    COptionsPage(UINT templateId, bool files);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnApply() override;
    void OnOK() override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    void FillList();
    // Selects the row of a method and builds the selected-method text; the row or -1.
    int SelectMethod(BYTE id);
    void EnableButtons();
    void OnSelectionChanged(int row);
    void OnEdit();
    void OnNew();
    void OnDelete();
    void Refill();
    void Store();
    WORD& PassCount() const { return m_bFiles ? m_pLibrary->m_nFilesPasses : m_pLibrary->m_nFreeSpacePasses; }
    BYTE& MethodId() const { return m_bFiles ? m_pLibrary->m_nFilesMethod : m_pLibrary->m_nFreeSpaceMethod; }

    CShredLibrary* m_pLibrary = nullptr;
    COptionsPage* m_pSibling = nullptr;
    BYTE m_nMethod;
    int m_nSelectedRow = -1;
    CListCtrl m_List;
    CString m_strSelected;
    int m_bBox1 = 0; // files: 1052; free space: 1026
    int m_bBox2 = 0; // files: 1053; free space: 1027
    int m_bBox3 = 0; // files: 1054; free space: 1028

private:
    UINT Box(int n) const;
    BYTE Flag(int n) const;
    bool m_bFiles;
    bool m_bInitialised = false;
};

class COptionsForFiles : public COptionsPage {
public:
    COptionsForFiles();
};

class COptionsForFreeSpace : public COptionsPage {
public:
    COptionsForFreeSpace();
};

class CShredOptionSheet : public CBaseSheet {
public:
    CShredOptionSheet(LPCTSTR caption, CWnd* parent = nullptr, UINT startPage = 0);
    CShredOptionSheet(UINT captionId, CWnd* parent = nullptr, UINT startPage = 0);
    ~CShredOptionSheet() override;
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    void SaveSettings() override;
    INT_PTR DoModal() override;
    // The create function of the "CShredOptionSheet" form.
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;

    COptionsForFiles m_pageFiles;
    COptionsForFreeSpace m_pageFreeSpace;
    CShredLibrary m_library;
    BOOL m_bSaved = FALSE;

private:
    void Wire();
};

// The engine's options sheet over a library it owns elsewhere (ShredShowOptions).
class COptionsDlg : public CPropertySheet {
public:
    COptionsDlg(CWnd* parent, CShredLibrary* library);
    COptionsForFiles m_pageFiles;
    COptionsForFreeSpace m_pageFreeSpace;
};

class CShredPassCountDlg : public CDialog {
public:
    explicit CShredPassCountDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnChange();

    DWORD m_nPasses = 1;
    BOOL m_bInitialising = TRUE;
};
