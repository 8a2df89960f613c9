// The find files tool: a name fragment, a folder, optional size bounds in KB and an optional
// text to look for. The search runs on the GUI thread and keeps the dialog alive by handling
// waiting events from its progress callback; the Search button cancels it while it runs.
// Found files are listed with name, folder, size and modification time; a double click
// opens one with the desktop's program for it.
#pragma once

#include "platform/ui/imagelist.h"
#include "platform/ui/ui.h"
#include "shared/controls/shade_button.h"
#include "shared/lists/list_ctrl.h"
#include "tools/file_search.h"

#include <string>

// What a search does to the list (the radio group's value).
constexpr int kFindNewList = 0;
constexpr int kFindAddToList = 1;
constexpr int kFindRemoveFromList = 2;

class CFindFilesDlg : public CDialog {
public:
    explicit CFindFilesDlg(CWnd* parent = nullptr);
    ~CFindFilesDlg() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    // Search, or cancel the search that runs.
    void OnOK() override;
    // Ignored while a search runs.
    void OnCancel() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnShowWindow(BOOL show, UINT status) override;

    void OnBySize();
    void OnBrowse();
    // Opens the item at the list's selection mark.
    void OnOpenItem();
    bool IsSearching() const { return m_bSearching; }

    // The texts of a list item for a path: name, folder, size, modification time.
    static std::string SizeText(ULONGLONG size);
    static std::string TimeText(int64_t seconds);

    CListCtrl m_List;
    CShadeButton m_btnSearch;
    CString m_strName;
    CString m_strFolder;
    CString m_strText;
    int m_bRecurse = 1;
    int m_bBySize = 0;
    int m_nMinSize = 0;
    int m_nMaxSize = 0;
    int m_nMode = kFindNewList;
    CFileSearch m_Search;

private:
    static void Progress(CFileSearch* search, int code, void* context);
    void AddItem(const std::string& path);
    int FindItem(const std::string& path) const;
    std::string ItemPath(int row) const;
    void ShowProgress();
    void Search();

    CImageList m_Images;
    HICON m_hIcon = nullptr;
    bool m_bSearching = false;
};

// Runs the find files dialog under the foreground window; *cancelled = 1 when it ended with
// Cancel, else 0.
void ShowFindFiles(int* cancelled);
