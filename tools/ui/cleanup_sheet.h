// The cleanup sheet "Internet Cleanup Manager": a page that shreds sixteen kinds of
// internet and system traces through the trace-cleanup engine, and a page that lists the
// recycle bin (the user's trash) through the desktop namespace, restores its items, shows
// their properties and context menus, and empties it by starting the sibling shredding
// program.
#pragma once

#include "platform/shell/namespace.h"
#include "platform/shell/trash.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/ui.h"
#include "shared/controls/menu_button.h"
#include "shared/controls/shade_button.h"
#include "shared/controls/statics.h"
#include "shared/lists/icon_list_box.h"
#include "shared/lists/list_ctrl.h"
#include "shared/sheets/base_sheet.h"

#include <memory>
#include <string>

class QSocketNotifier;

// The shell's notifications to the recycle-bin page (WM_USER + 5 and + 6).
constexpr UINT WM_RECYCLE_BIN_CHANGED = 0x0400 + 5;
constexpr UINT WM_RECYCLE_FOLDER_CHANGED = 0x0400 + 6;
// The event kinds of those notifications (the shell's numbers).
constexpr LONG kShellEventUpdateDir = 0x00001000;

// One category row of the internet-trace page.
struct CleanupCategory {
    const char* text;
    int image;
    DWORD bit;
};
// The sixteen rows, in list order.
extern const CleanupCategory kCleanupCategories[16];
// The eighteen icons of the page's image list, index 0 first.
extern const UINT kCleanupCategoryIcons[18];

class CCMInternetPage : public CPropertyPage {
public:
    CCMInternetPage();
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnShred();
    void OnShredAll();

    CColorStatic m_Note;
    CShadeButton m_btnShred;
    CShadeButton m_btnShredAll;
    CIconListBox m_List;
    CImageList m_Images;

private:
    void Clean(DWORD mask);
};

class CCMRecyclePage;

// The item list: its context menu goes to the page.
class CRecycleListCtrl : public CListCtrl {
public:
    void OnListContextMenu(POINT at) override;
    CCMRecyclePage* m_pPage = nullptr;
};

class CCMRecyclePage : public CPropertyPage {
public:
    CCMRecyclePage();
    ~CCMRecyclePage() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL DestroyWindow() override;

    void Refresh();
    void OnRestore();
    void OnRestoreAll();
    void OnProperties();
    // The context menu of the row under a screen point.
    void OnRClickList(POINT at);
    void OnEmptyCommand(UINT id);
    void OnMonitorBin();
    void OnMonitorFolders();
    // A change notification: refreshes the list for the kinds that change it.
    void OnShellNotify(LONG event);
    // Invokes a verb of a row's context menu; TRUE when an entry of that verb ran.
    BOOL InvokeVerb(int row, const char* verb);
    void UpdateButtons();

    CRecycleListCtrl m_List;
    BOOL m_bMonitorFolders = TRUE;
    BOOL m_bMonitorBin = TRUE;
    CShadeButton m_btnRestore;
    CShadeButton m_btnProperties;
    CMenuButton m_btnEmpty;
    // The folder bound (the bin, CSIDL_BITBUCKET; tests bind others).
    int m_nBinFolder = CSIDL_BITBUCKET;
    IShellFolder2* m_pFolder2 = nullptr;
    IShellFolder* m_pFolder = nullptr;
    IShellDetails* m_pDetails = nullptr;
    // Registrations: the bin's, and one per drive trash (32 at most).
    std::unique_ptr<hv::shell::TrashWatcher> m_pBinWatch;
    QSocketNotifier* m_pBinNotifier = nullptr;
    struct FolderWatch {
        std::unique_ptr<hv::shell::TrashWatcher> watcher;
        QSocketNotifier* notifier = nullptr;
    };
    FolderWatch m_Folders[32];

private:
    void Bind();
    void AddColumns();
    void FreeRows();
    void StopBinWatch();
    void StopFolderWatches();
    std::string DetailText(LPCITEMIDLIST item, UINT column, bool* ok);
};

class CCleanupSheet : public CBaseSheet {
public:
    CCleanupSheet(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    CCleanupSheet(UINT caption_id, CWnd* parent = nullptr, UINT select_page = 0);
    ~CCleanupSheet() override;
    // The create function of the form "CCleanupSheet".
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;

    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;

    CCMRecyclePage m_RecyclePage;
    CCMInternetPage m_InternetPage;
};

// The properties of a trashed item: name, original location, date deleted, size and type.
class CTrashPropertiesDlg : public CDialog {
public:
    CTrashPropertiesDlg(const hv::shell::TrashItem& item, CWnd* parent = nullptr);
    BOOL OnInitDialog() override;

    hv::shell::TrashItem m_Item;
};

// Called once by the library that carries the cleanup sheet when it starts: installs the
// create function of the form "CCleanupSheet" in its forms registry, the properties dialog
// of the bin's items, and the privacy tool's texts from the string library `strings`
// (BVAddRes; null leaves them as they are).
void InitCleanupTools(HINSTANCE strings);
