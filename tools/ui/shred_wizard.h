// The shredder wizard: a welcome page, the selection page (some files, or one folder with
// everything in it) and a finish page that tells how it ended. Next on the selection page
// confirms, collects a folder's files, runs the progress dialog and removes the folder
// when it is empty afterwards.
#pragma once

#include "shared/controls/statics.h"
#include "shared/sheets/base_sheet.h"
#include "tools/shred_support.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CShredMainPage : public CPropertyPage {
public:
    CShredMainPage();
    BOOL OnSetActive() override;
};

class CShredFilesPage : public CPropertyPage {
public:
    CShredFilesPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;
    LRESULT OnWizardNext() override;

    void UpdateMode();
    void OnChooseFiles();
    void OnBrowse();
    // The folder Browse chose, judged and (when allowed) taken; FALSE when refused.
    BOOL TakeFolder(const std::string& folder);
    // The files a desktop handed over (a file manager's "Shred"): files go to the files
    // mode, one folder alone to the folder mode.
    void TakeDesktopSelection(const std::vector<std::string>& selection);

    CColorStatic m_label1;
    CColorStatic m_label2;
    int m_nSource = 0; // 0 files, 1 folder
    CString m_strFilesText;
    CString m_strShredFolder;
    // Who the folder was when it was taken (device and inode of the folder itself): a drive
    // or folder that another took the place of meanwhile is not shredded.
    std::string m_strTakenFolder;
    uint64_t m_nTakenDevice = 0;
    uint64_t m_nTakenInode = 0;
    std::vector<std::string> m_arrFiles;
    // The files of a chosen folder with what each was when collected.
    ShredCollectedFiles m_mapCollected;
    int m_nFileCount = 0;
    int m_nFolderCount = 0;
    int m_nShredMode = 1;

    // How the last run ended, for the finish page.
    std::string m_strOutcome;
};

class CShredFinishPage : public CPropertyPage {
public:
    CShredFinishPage();
    BOOL OnSetActive() override;
};

class CShredWizard : public CBaseSheet {
public:
    explicit CShredWizard(CWnd* parent = nullptr);
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    // The create function of the "CShredWizard" form.
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;

    CShredMainPage m_pageMain;
    CShredFilesPage m_pageFiles;
    CShredFinishPage m_pageFinish;
};

// How Browse asks for a folder: TRUE with the chosen path. Tests answer it; an empty
// function restores the folder browser.
using ShredFolderChooser = std::function<BOOL(CWnd* owner, std::string* folder)>;
ShredFolderChooser SetShredFolderChooser(ShredFolderChooser chooser);
