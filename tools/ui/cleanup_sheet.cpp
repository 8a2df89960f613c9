/*
 * Shows a two-page property sheet: one page removes traces of browsing and everyday use by
 * category, the other lists the recycle bin and restores, inspects or empties it. The first page
 * turns the user's choice into a bit mask, stores it in the shared settings object and starts the
 * trace engine there. The second binds to the shell's bin folder, keeps an item ID list behind
 * each row and runs commands through that item's own context menu. Optional watchers post messages
 * that rebuild the list. InitCleanupTools registers the sheet and its helpers with the rest of the
 * program.
 */
#include "tools/ui/cleanup_sheet.h"

#include "platform/files/drives.h"
#include "platform/shell/icons.h"
#include "platform/ui/resources.h"
#include "platform/win32/win32.h"
#include "resources/HVRes/cleanup_ids.h"
#include "shared/shell/pidl.h"
#include "tools/trace_cleanup.h"
#include "tools/velkrist_settings.h"

#include <QCursor>
#include <QSocketNotifier>

#include <cstdio>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>

// A row holds the list text (title, line break, description), an index into kCleanupCategoryIcons
// and one bit of the engine's mask. The sixteen bits add up to 0x1FF07F; kTraceAll also has 0x80,
// the autodial addresses, which have no row here. A new row needs a bit the engine knows, because
// that bit becomes the whole mask when the row is shredded.
const CleanupCategory kCleanupCategories[16] = {
    {"Internet URL History\n Selecting this will shred all the links stored on your computer. This is also useful in "
     "making your browser experience secure",
     0, 0x1},
    {"Typed Links\nSelecting this will shred all the website links that you may have typed on this machine", 1, 0x2},
    {"Temporary Internet Files\nInternet temporary files may also include those Spyware scripts that get downloaed. "
     "Shred these regularly",
     3, 0x4},
    {"Internet Cookies\nInternet cookies are used for storing Credit Cards and Password information. Shredder can "
     "shred these for you",
     4, 0x8},
    {"AutoComplete Forms History\nMost portals have AutoComplete forms options that may include your personal "
     "information",
     4, 0x10},
    {"AutoComplete Passwords\nShred ALL the AutoComplete passwords", 5, 0x20},
    {"Internet Favorites\nShred your favorite and private links. This can be useful if you are transferring your "
     "machine to someone else",
     6, 0x40},
    {"Process Temp Files\nWhile browsing, Internet Explorer creates lot of temporary files. Shred these regularly", 7,
     0x1000},
    {"Shred Recycle Bin \nThis option allows you to shred recycle bin contents", 8, 0x100000},
    {"Shred Run History \nWindows stores your Run programs history. You can shred it here", 9, 0x2000},
    {"Document History \nWindows stores your Document history. You can shred it here", 10, 0x4000},
    {"Last Logon User\nWindows stores your Logon history. You can shred it here", 11, 0x8000},
    {"Find Files\nWindows stores your Find Files history. You can shred it here", 12, 0x10000},
    {"Find Computer\nWindows stores your Find Computer history. You can shred it here", 13, 0x20000},
    {"Network Connections\nWindows stores network connections cache. You can shred it here", 14, 0x40000},
    {"Telnet and FTP History\nWindows stores Telnet and FTP links. You can shred it here", 15, 0x80000},
};

// Icon ids in image-list order, so the position is what counts: the recycle bin row has image 8
// and gets icon 1107. Inserting or removing an entry in the middle shifts the pictures of the rows
// that point past it.
const UINT kCleanupCategoryIcons[18] = {188,  1071, 1073, 1078,  1092, 1098, 1099, 1106, 1107,
                                        1112, 1113, 1114, 1115, 25005, 178,  181,  172,  169};

namespace {

// A COLORREF keeps red in the low byte and blue in the third, so this is pure blue.
constexpr COLORREF kBlue = 0x00FF0000;
// Command ids from here to kEmptyLast are taken by the empty button and its menu. Refresh hands
// out IDC_RECYCLE_EMPTY + 128 * n, and OnCommand recognises the choice by this range.
constexpr UINT kEmptyFirst = IDC_RECYCLE_EMPTY;
constexpr UINT kEmptyLast = 32000;
// Context-menu ids start at 1 because 0 means "nothing chosen" from TrackPopupMenu and "no match"
// in InvokeVerb. A context menu handler expects the offset from the first id, so a chosen id of 5
// is passed on as command 4.
constexpr UINT kMenuFirst = 1;
constexpr UINT kMenuLast = 0x7FFF;

void StyleButton(CShadeButton& button, UINT icon) {
    button.SetIcon(icon, 0);
    button.SetBtnCursor(IDC_CLEANUP_HAND, TRUE);
    button.SetShade(0, 8, 10, 0, 0);
    button.SetColor(1, kBlue, TRUE);
    button.SetFlat(TRUE, FALSE);
}

// The sibling shredding program shreds the recycle bin and shows its results; it is started
// without waiting, and a failed start is not reported.
void StartRecycleShredder() {
    win32::ProcessRequest request;
    request.program = "Vornash";
    request.args = {"-recycled", "-results"};
    win32::StartProcess(request);
}

// The context menu of one item fills a menu of the class library.
bool InsertIntoMenu(HMENU handle, UINT position, const hv::shell::MenuItem& item) {
    CMenu* menu = CMenu::FromHandle(handle);
    return menu && menu->InsertMenu(position, MF_BYPOSITION | MF_STRING, item.id, item.text.c_str());
}

// The inserter is state shared through the shell layer. It is replaced just while a context menu
// is being filled, and the destructor puts the previous one back on every way out of the block.
struct MenuInserterScope {
    MenuInserterScope() : previous(hv::shell::SetMenuInserter(&InsertIntoMenu)) {}
    ~MenuInserterScope() { hv::shell::SetMenuInserter(previous); }
    hv::shell::MenuInserter previous;
};

// The shell allocator is fetched once, on first use, and kept without a release. Item ID lists
// that the shell hands out must go back through it, not through delete or free.
IMalloc* Malloc() {
    static IMalloc* malloc = [] {
        IMalloc* m = nullptr;
        SHGetMalloc(&m);
        return m;
    }();
    return malloc;
}

// The kinds of change that alter the bin's list.
bool RefreshesList(LONG event) {
    // The bits join to 0x7FFFF. An event of 0x1000 therefore rebuilds the list, while 0x80000
    // shares no bit with the mask and ends in the message box of OnShellNotify.
    constexpr LONG kKinds = 0x00000001 /* rename item */ | 0x00000002 /* create */ | 0x00000004 /* delete */ |
                            0x00000008 /* make folder */ | 0x00000010 /* remove folder */ |
                            0x00000020 /* media inserted */ | 0x00000040 /* media removed */ |
                            0x00000080 /* drive removed */ | 0x00000100 /* drive added */ |
                            0x00000200 /* net share */ | 0x00000400 /* net unshare */ | 0x00000800 /* attributes */ |
                            0x00001000 /* update folder */ | 0x00002000 /* update item */ |
                            0x00004000 /* server disconnect */ | 0x00008000 /* update image */ |
                            0x00010000 /* drive added (shell) */ | 0x00020000 /* rename folder */ |
                            0x00040000 /* free space */;
    return (event & kKinds) != 0;
}

} // namespace

// ---- the internet-trace page -------------------------------------------------------------------

CCMInternetPage::CCMInternetPage() : CPropertyPage(IDD_CLEANUP_INTERNET) {}

void CCMInternetPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_CLEANUP_NOTE, m_Note);
    DDX_Control(dx, IDC_CLEANUP_SHRED, m_btnShred);
    DDX_Control(dx, IDC_CLEANUP_SHRED_ALL, m_btnShredAll);
    DDX_Control(dx, IDC_CLEANUP_CATEGORIES, m_List);
}

BOOL CCMInternetPage::OnInitDialog() {
    // Must come first: in MFC the base call runs the data exchange that attaches m_List and the
    // buttons to their windows, and everything below uses them.
    CPropertyPage::OnInitDialog();
    m_Images.Create(32, 32, ILC_COLOR32 | ILC_MASK, 5, 1);
    for (UINT id : kCleanupCategoryIcons) {
        HICON icon = LoadIcon(nullptr, id);
        m_Images.Add(icon);
        // The image list keeps its own copy of the picture, so the loaded handle is released here
        // or it would leak.
        if (icon) DestroyIcon(icon);
    }
    m_List.SetImageList(&m_Images);
    for (const CleanupCategory& c : kCleanupCategories) {
        const int row = m_List.AddItem(c.text, c.image);
        // The mask bit travels with the row, so OnShred needs no lookup in the table and does not
        // depend on the row order.
        m_List.SetItemData(row, static_cast<int>(c.bit));
    }
    StyleButton(m_btnShred, IDI_CLEANUP_SHRED);
    StyleButton(m_btnShredAll, IDI_CLEANUP_SHRED_ALL);
    OnCommandId(IDC_CLEANUP_SHRED, [this] { OnShred(); });
    OnCommandId(IDC_CLEANUP_SHRED_ALL, [this] { OnShredAll(); });
    return TRUE;
}

// The engine takes its categories from the settings object, not from an argument, so the mask has
// to be stored before the call. It replaces the previous mask, which is not put back here.
void CCMInternetPage::Clean(DWORD mask) {
    CVelkristSettings& settings = GetVelkristSettings();
    settings.ClearSettings = static_cast<int32_t>(mask);
    settings.CleanInternetTraces();
}

void CCMInternetPage::OnShred() {
    // The selection is read before the question, so the answer applies to the row that was
    // selected when the button was pressed.
    const int row = m_List.GetCurSel();
    if (AfxMessageBox("Do you wish to shred this information?", MB_YESNO) != IDYES) return;
    // No row: nothing (the value of no row, -1, would be every category).
    if (row < 0) return;
    Clean(static_cast<DWORD>(m_List.GetItemData(row)));
}

void CCMInternetPage::OnShredAll() {
    if (AfxMessageBox("Do you wish to shred ALL information?", MB_YESNO) != IDYES) return;
    // Covers more than the rows one by one would: kTraceAll includes the autodial bit, which the
    // list does not offer.
    Clean(kTraceAll);
}

// ---- the recycle-bin page ----------------------------------------------------------------------

void CRecycleListCtrl::OnListContextMenu(POINT at) {
    if (m_pPage) m_pPage->OnRClickList(at);
}

CCMRecyclePage::CCMRecyclePage() : CPropertyPage(IDD_CLEANUP_RECYCLE) {
    // The list reports right clicks through this pointer. It is a member of the page, so the
    // pointer cannot outlive its target.
    m_List.m_pPage = this;
}

// The watches stop first, because their callbacks use this page. Stopping them again after
// DestroyWindow does no harm. The item ID lists of the rows are not released here but in
// DestroyWindow, while the list control still exists.
CCMRecyclePage::~CCMRecyclePage() {
    StopBinWatch();
    StopFolderWatches();
    if (m_pDetails) m_pDetails->Release();
    if (m_pFolder2) m_pFolder2->Release();
    if (m_pFolder) m_pFolder->Release();
}

void CCMRecyclePage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_RECYCLE_LIST, m_List);
    DDX_Control(dx, IDC_RECYCLE_RESTORE, m_btnRestore);
    DDX_Control(dx, IDC_RECYCLE_PROPERTIES, m_btnProperties);
    // DDX_Check works on int references, so the flags pass through locals. They are copied back in
    // both directions: on loading this changes nothing, on saving it stores the state of the
    // boxes.
    int folders = m_bMonitorFolders, bin = m_bMonitorBin;
    DDX_Check(dx, IDC_RECYCLE_MONITOR_FOLDERS, folders);
    DDX_Check(dx, IDC_RECYCLE_MONITOR_BIN, bin);
    m_bMonitorFolders = folders;
    m_bMonitorBin = bin;
}

BOOL CCMRecyclePage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_List.SetExtendedStyle(m_List.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
    m_List.SetImageList(&hv::shell::SystemImageList(), LVSIL_SMALL);

    // The empty button goes under Restore All, as far below it as Restore All is below Restore.
    RECT restore{}, restoreAll{};
    GetDlgItem(IDC_RECYCLE_RESTORE)->GetWindowRect(&restore);
    GetDlgItem(IDC_RECYCLE_RESTORE_ALL)->GetWindowRect(&restoreAll);
    // Window rectangles are in screen coordinates, but a child window is created in the client
    // coordinates of its parent.
    ScreenToClient(&restore);
    ScreenToClient(&restoreAll);
    const LONG gap = restoreAll.top - restore.bottom;
    const LONG height = restoreAll.bottom - restoreAll.top;
    RECT empty = restoreAll;
    // With Restore at 10 to 30 and Restore All at 40 to 60, the gap is 10 and the height 20, so
    // the new button goes to 70 to 90.
    empty.top += gap + height;
    empty.bottom += gap + height;
    m_btnEmpty.Create("&Empty...", WS_CHILD | WS_VISIBLE | WS_TABSTOP, empty, this, IDC_RECYCLE_EMPTY);

    StyleButton(m_btnRestore, IDI_CLEANUP_RESTORE);
    StyleButton(m_btnProperties, IDI_CLEANUP_PROPERTIES);
    OnCommandId(IDC_RECYCLE_RESTORE, [this] { OnRestore(); });
    OnCommandId(IDC_RECYCLE_RESTORE_ALL, [this] { OnRestoreAll(); });
    OnCommandId(IDC_RECYCLE_PROPERTIES, [this] { OnProperties(); });
    OnCommandId(IDC_RECYCLE_MONITOR_BIN, [this] { OnMonitorBin(); });
    OnCommandId(IDC_RECYCLE_MONITOR_FOLDERS, [this] { OnMonitorFolders(); });

    // The order matters: the column headings come from the bound folder, and the rows need the
    // columns to put their texts in. Refresh also fills the menu of the empty button, which
    // therefore has to be created earlier.
    Bind();
    AddColumns();
    Refresh();
    return TRUE;
}

BOOL CCMRecyclePage::OnSetActive() {
    // The bin may have changed while the other page was in front, so the list is read again on
    // each activation.
    Refresh();
    UpdateButtons();
    return CPropertyPage::OnSetActive();
}

BOOL CCMRecyclePage::OnCommand(WPARAM wp, LPARAM lp) {
    const UINT id = LOWORD(wp);
    // Catches the button itself and its drive entries, for example IDC_RECYCLE_EMPTY + 256 for the
    // second drive listed. These commands do not reach the handlers registered with OnCommandId.
    if (id >= kEmptyFirst && id <= kEmptyLast) {
        OnEmptyCommand(id);
        return TRUE;
    }
    return CPropertyPage::OnCommand(wp, lp);
}

BOOL CCMRecyclePage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lp);
    if (header && header->idFrom == IDC_RECYCLE_LIST && header->code == LVN_ITEMCHANGED) {
        UpdateButtons();
        if (result) *result = 0;
        return TRUE;
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

LRESULT CCMRecyclePage::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    // Both watches lead to the same handling; the event kind arrives in lp and wp is not used.
    if (msg == WM_RECYCLE_BIN_CHANGED || msg == WM_RECYCLE_FOLDER_CHANGED) {
        OnShellNotify(static_cast<LONG>(lp));
        return 0;
    }
    return CPropertyPage::WindowProc(msg, wp, lp);
}

void CCMRecyclePage::OnShellNotify(LONG event) {
    if (RefreshesList(event)) {
        Refresh();
        UpdateButtons();
        return;
    }
    char text[64];
    snprintf(text, sizeof text, "EventID: %08x %d", static_cast<unsigned>(event), static_cast<int>(event));
    AfxMessageBox(text, MB_OK);
}

// Binds the page to the bin folder and leaves exactly one of m_pFolder2 and m_pFolder set on
// success. The old interfaces are released and cleared first, so a failure leaves the page without
// a folder; Refresh then shows an empty list and InvokeVerb returns FALSE. The bin's display name
// becomes the page's window text.
void CCMRecyclePage::Bind() {
    if (m_pDetails) m_pDetails->Release();
    if (m_pFolder2) m_pFolder2->Release();
    if (m_pFolder) m_pFolder->Release();
    m_pDetails = nullptr;
    m_pFolder2 = nullptr;
    m_pFolder = nullptr;
    IShellFolder* desktop = nullptr;
    if (FAILED(SHGetDesktopFolder(&desktop))) return;
    LPITEMIDLIST bin = nullptr;
    IShellFolder* folder = nullptr;
    if (SUCCEEDED(SHGetSpecialFolderLocation(m_hWnd, m_nBinFolder, &bin)) &&
        SUCCEEDED(desktop->BindToObject(bin, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder)))) {
        // The second generation when the folder has it, else the first with its details view.
        if (FAILED(folder->QueryInterface(IID_IShellFolder2, reinterpret_cast<void**>(&m_pFolder2)))) {
            m_pFolder2 = nullptr;
            // The reference moves to the member, and clearing the local keeps the Release below
            // from dropping it. When the second generation is found, QueryInterface has added its
            // own reference and the first one is released there.
            m_pFolder = folder;
            folder = nullptr;
            if (FAILED(m_pFolder->CreateViewObject(m_hWnd, IID_IShellDetails, reinterpret_cast<void**>(&m_pDetails))))
                m_pDetails = nullptr;
        }
        if (folder) folder->Release();
        CStrRetBuffer name;
        if (SUCCEEDED(desktop->GetDisplayNameOf(bin, SHGDN_NORMAL, name.Prepare(bin, STRRET_WSTR))))
            SetWindowText(name.ToString().c_str());
    }
    if (bin) Malloc()->Free(bin);
    desktop->Release();
}

// Reads one column of an item, or the column's heading when item is null. A false *ok means that
// there is no such column or no bound source; the column loops of AddColumns and Refresh rely on
// it to end, so an empty text with *ok true must not be taken for the end.
std::string CCMRecyclePage::DetailText(LPCITEMIDLIST item, UINT column, bool* ok) {
    SHELLDETAILS details{};
    HRESULT hr = E_FAIL;
    if (m_pFolder2)
        hr = m_pFolder2->GetDetailsOf(item, column, &details);
    else if (m_pDetails)
        hr = m_pDetails->GetDetailsOf(item, column, &details);
    *ok = SUCCEEDED(hr);
    if (!*ok) return {};
    // Wide, narrow and offset answers alike, the wide text given back to the allocator.
    CStrRetBuffer text;
    *text.Prepare(item, details.str.uType) = details.str;
    return text.ToString();
}

void CCMRecyclePage::AddColumns() {
    bool ok = true;
    for (UINT column = 0;; ++column) {
        const std::string heading = DetailText(nullptr, column, &ok);
        if (!ok) break;
        m_List.InsertColumn(static_cast<int>(column), heading.c_str(), LVCFMT_LEFT, 100);
    }
}

void CCMRecyclePage::FreeRows() {
    // The row's item data is the one pointer the page keeps to the item ID list, so the lists are
    // freed before the rows go. Any list pointer taken from a row earlier is invalid afterwards.
    for (int row = 0; row < m_List.GetItemCount(); ++row)
        Malloc()->Free(reinterpret_cast<void*>(m_List.GetItemData(row)));
    m_List.DeleteAllItems();
}

// Rebuilds the drive menu and the rows from the current state of the bin. It frees the item ID
// lists of the old rows, so callers finish their work on a row first. The state of Restore and
// Properties is left to UpdateButtons.
void CCMRecyclePage::Refresh() {
    m_btnEmpty.ClearMenu();
    m_btnEmpty.AddMenuItem(IDC_RECYCLE_EMPTY, "Empty All", MF_STRING);
    UINT n = 0;
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable()) {
        const char root[] = {drive.letter, ':', '\\', 0};
        SHQUERYRBINFO info{sizeof info, 0, 0};
        if (SHQueryRecycleBinA(root, &info) != S_OK || info.i64NumItems < 1) continue;
        ++n;
        // The number counts listed drives, not letters: if C: is empty and D: holds three items,
        // D: gets IDC_RECYCLE_EMPTY + 128. An id may therefore stand for another drive after the
        // next refresh.
        m_btnEmpty.AddMenuItem(IDC_RECYCLE_EMPTY + 128 * n, root, MF_STRING);
    }

    FreeRows();
    IShellFolder* folder = m_pFolder2 ? static_cast<IShellFolder*>(m_pFolder2) : m_pFolder;
    IEnumIDList* items = nullptr;
    if (folder && SUCCEEDED(folder->EnumObjects(m_hWnd, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN,
                                                &items)) &&
        items) {
        LPITEMIDLIST item = nullptr;
        ULONG fetched = 0;
        while (items->Next(1, &item, &fetched) == S_OK && fetched == 1) {
            // Without an image of its own a row keeps -1. An icon is looked up when the folder has
            // the second-generation interface and the item can be traced to its stored file under
            // "files" in the trash folder.
            int image = -1;
            hv::shell::TrashItem trashed;
            if (m_pFolder2 && hv::shell::TrashItemOfList(item, &trashed))
                image = hv::shell::SmallIconIndexOfPath(trashed.trash_folder + "/files/" + trashed.name, 0);
            // Each item goes on top: the list shows the enumeration in reverse.
            const int row = m_List.InsertItem(0, "", image);
            // The enumerator gives the list to its caller; from here the row owns it until
            // FreeRows.
            m_List.SetItemData(row, reinterpret_cast<DWORD_PTR>(item));
            bool ok = true;
            for (UINT column = 0;; ++column) {
                const std::string text = DetailText(item, column, &ok);
                if (!ok) break;
                m_List.SetItemText(row, static_cast<int>(column), text.c_str());
            }
        }
        items->Release();
    }
    const BOOL any = m_List.GetItemCount() > 0;
    GetDlgItem(IDC_RECYCLE_RESTORE_ALL)->EnableWindow(any);
    m_btnEmpty.EnableWindow(any);
}

void CCMRecyclePage::UpdateButtons() {
    const BOOL selected = m_List.GetItemCount() > 0 && m_List.GetSelectedCount() > 0;
    m_btnRestore.EnableWindow(selected);
    m_btnProperties.EnableWindow(selected);
}

// Runs a command on one row by its canonical name, such as "undelete". The item's context menu is
// built without being shown, each entry is asked for its verb, and the matching one is invoked by
// offset. FALSE when there is no folder, the row is out of range, no entry matches or the command
// fails.
BOOL CCMRecyclePage::InvokeVerb(int row, const char* verb) {
    IShellFolder* folder = m_pFolder2 ? static_cast<IShellFolder*>(m_pFolder2) : m_pFolder;
    if (!folder || row < 0 || row >= m_List.GetItemCount()) return FALSE;
    LPCITEMIDLIST item[] = {reinterpret_cast<LPCITEMIDLIST>(m_List.GetItemData(row))};
    IContextMenu* menu = nullptr;
    if (FAILED(folder->GetUIObjectOf(m_hWnd, 1, item, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu))))
        return FALSE;
    CMenu popup;
    popup.CreatePopupMenu();
    {
        MenuInserterScope scope;
        menu->QueryContextMenu(popup.GetSafeHmenu(), 0, kMenuFirst, kMenuLast, CMF_NORMAL);
    }
    UINT found = 0;
    for (const CMenu::Item& entry : popup.items()) {
        // Separators and entries without a command have no verb to ask for. For the others the
        // name is compared without regard to case, and the last match counts.
        if (entry.id == 0 || entry.id == static_cast<UINT>(-1)) continue;
        char name[MAX_PATH] = {};
        if (SUCCEEDED(menu->GetCommandString(entry.id - kMenuFirst, GCS_VERBA, nullptr, name, MAX_PATH)) &&
            !strcasecmp(name, verb))
            found = entry.id;
    }
    BOOL ok = FALSE;
    if (found) {
        // The verb is passed as a number in the pointer field: entry id 3 becomes offset 2. The
        // flag asks the handler not to show its own dialogs or messages.
        CMINVOKECOMMANDINFO info{sizeof info,
                                 CMIC_MASK_FLAG_NO_UI,
                                 m_hWnd,
                                 reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(found - kMenuFirst)),
                                 nullptr,
                                 nullptr,
                                 SW_SHOWNORMAL,
                                 0,
                                 nullptr};
        ok = SUCCEEDED(menu->InvokeCommand(&info));
    }
    menu->Release();
    return ok;
}

void CCMRecyclePage::OnRestore() {
    if (m_List.GetItemCount() == 0) return;
    // Searching from -1 finds the first selected row, and just that one is restored. The verb runs
    // before Refresh, because Refresh frees the item ID list that it works on.
    const int row = m_List.GetNextItem(-1, LVNI_SELECTED);
    if (row >= 0) InvokeVerb(row, "undelete");
    Refresh();
    if (m_List.GetItemCount() > 0) UpdateButtons();
}

void CCMRecyclePage::OnRestoreAll() {
    if (m_List.GetItemCount() == 0) return;
    // InvokeVerb takes no row out of the list, so the indexes stay valid through the loop and one
    // Refresh at the end is enough. An item that could not be restored is still in the bin and
    // shows up again.
    for (int row = 0; row < m_List.GetItemCount(); ++row)
        InvokeVerb(row, "undelete");
    Refresh();
    if (m_List.GetItemCount() > 0) UpdateButtons();
}

void CCMRecyclePage::OnProperties() {
    if (m_List.GetItemCount() == 0) return;
    const int row = m_List.GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) return;
    InvokeVerb(row, "properties");
    // The properties command can take the focus away, so the row is marked again and the list gets
    // the focus back.
    m_List.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
    m_List.SetFocus();
}

void CCMRecyclePage::OnRClickList(POINT at) {
    if (m_List.GetItemCount() == 0) return;
    // Both coordinates are -1 when the menu was asked for from the keyboard; the mouse position is
    // used instead.
    if (at.x == -1 && at.y == -1) {
        const QPoint p = QCursor::pos();
        at = {p.x(), p.y()};
    }
    // The hit test needs client coordinates, while the menu is placed in screen coordinates, so
    // the original point is kept in "at".
    POINT client = at;
    m_List.ScreenToClient(&client);
    const int row = m_List.HitTest(client);
    IShellFolder* folder = m_pFolder2 ? static_cast<IShellFolder*>(m_pFolder2) : m_pFolder;
    if (row < 0 || !folder) return;
    LPCITEMIDLIST item[] = {reinterpret_cast<LPCITEMIDLIST>(m_List.GetItemData(row))};
    IContextMenu* menu = nullptr;
    if (FAILED(folder->GetUIObjectOf(m_hWnd, 1, item, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu))))
        return;
    CMenu popup;
    popup.CreatePopupMenu();
    {
        MenuInserterScope scope;
        menu->QueryContextMenu(popup.GetSafeHmenu(), 0, kMenuFirst, kMenuLast, CMF_NORMAL);
    }
    const UINT chosen = popup.TrackPopupMenu(TPM_LEFTALIGN | TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, this);
    // A result of 0 means that the menu was closed without a choice. Unlike InvokeVerb, this call
    // sets no flag against dialogs, since the user picked the command.
    if (chosen) {
        CMINVOKECOMMANDINFO info{sizeof info,
                                 0,
                                 m_hWnd,
                                 reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(chosen - kMenuFirst)),
                                 nullptr,
                                 nullptr,
                                 SW_SHOWNORMAL,
                                 0,
                                 nullptr};
        menu->InvokeCommand(&info);
    }
    menu->Release();
}

void CCMRecyclePage::OnEmptyCommand(UINT id) {
    if (m_List.GetItemCount() == 0) return;
    CString text;
    // An id inside the claimed range that has no menu entry starts nothing. The program is not
    // waited for, so the refresh below may still find items in the bin.
    if (m_btnEmpty.GetMenuText(id, text)) StartRecycleShredder();
    Refresh();
    UpdateButtons();
}

void CCMRecyclePage::StopBinWatch() {
    // The notifier goes first: it listens on the watcher's descriptor and is also the context of
    // the connection, so deleting it ends the callback before the watcher disappears. The pointer
    // is cleared, which makes a second call harmless.
    delete m_pBinNotifier;
    m_pBinNotifier = nullptr;
    m_pBinWatch.reset();
}

void CCMRecyclePage::StopFolderWatches() {
    for (FolderWatch& slot : m_Folders) {
        delete slot.notifier;
        slot.notifier = nullptr;
        slot.watcher.reset();
    }
}

// Both flags are read again, whichever box was clicked, so the members match the dialog. The old
// watch is dropped before a new one is made, so repeated clicks never leave two running.
void CCMRecyclePage::OnMonitorBin() {
    m_bMonitorBin = IsDlgButtonChecked(IDC_RECYCLE_MONITOR_BIN) == BST_CHECKED;
    m_bMonitorFolders = IsDlgButtonChecked(IDC_RECYCLE_MONITOR_FOLDERS) == BST_CHECKED;
    if (!m_bMonitorBin) {
        StopBinWatch();
        return;
    }
    LPITEMIDLIST bin = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(m_hWnd, CSIDL_BITBUCKET, &bin)))
        AfxMessageBox("Failed to get the location of Recycle Bin Folder", MB_OK);
    if (bin) Malloc()->Free(bin);
    StopBinWatch();
    m_pBinWatch = std::make_unique<hv::shell::TrashWatcher>();
    // A negative value is no descriptor to listen on; the page then works without notices for the
    // bin.
    if (m_pBinWatch->Pending() < 0) return;
    m_pBinNotifier = new QSocketNotifier(m_pBinWatch->Pending(), QSocketNotifier::Read);
    QObject::connect(m_pBinNotifier, &QSocketNotifier::activated, m_pBinNotifier, [this] {
        // The message is posted rather than handled here, so the list is rebuilt from the message
        // loop after this callback has returned.
        if (m_pBinWatch && m_pBinWatch->Drain()) PostMessage(WM_RECYCLE_BIN_CHANGED, 0, kShellEventUpdateDir);
    });
}

void CCMRecyclePage::OnMonitorFolders() {
    m_bMonitorBin = IsDlgButtonChecked(IDC_RECYCLE_MONITOR_BIN) == BST_CHECKED;
    m_bMonitorFolders = IsDlgButtonChecked(IDC_RECYCLE_MONITOR_FOLDERS) == BST_CHECKED;
    StopFolderWatches();
    if (!m_bMonitorFolders) return;
    // The drives' own trashes stand for their "Recycler" and "Recycled" folders.
    size_t slot = 0;
    // Each trash folder is matched to a drive by its letter and gets a watcher of its own, until
    // the slots of m_Folders are used up; further folders are not watched. A drive whose bin
    // cannot be queried is skipped.
    const std::vector<std::string> trashes = hv::shell::TrashFolders();
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable()) {
        const char root[] = {drive.letter, ':', '\\', 0};
        SHQUERYRBINFO info{sizeof info, 0, 0};
        if (SHQueryRecycleBinA(root, &info) != S_OK) continue;
        for (const std::string& trash : trashes) {
            if (slot >= std::size(m_Folders) || hv::files::DriveOfPath(trash) != drive.letter) continue;
            FolderWatch& watch = m_Folders[slot++];
            watch.watcher = std::make_unique<hv::shell::TrashWatcher>(std::vector<std::string>{trash});
            // The slot stays taken, with a watcher but no notifier; StopFolderWatches copes with
            // that, since deleting null does nothing.
            if (watch.watcher->Pending() < 0) continue;
            watch.notifier = new QSocketNotifier(watch.watcher->Pending(), QSocketNotifier::Read);
            // The callback keeps a plain pointer to the watcher. It stays valid because
            // StopFolderWatches deletes the notifier, and with it the connection, before it resets
            // the watcher.
            hv::shell::TrashWatcher* watcher = watch.watcher.get();
            QObject::connect(watch.notifier, &QSocketNotifier::activated, watch.notifier, [this, watcher] {
                if (watcher->Drain()) PostMessage(WM_RECYCLE_FOLDER_CHANGED, 0, kShellEventUpdateDir);
            });
        }
    }
}

BOOL CCMRecyclePage::DestroyWindow() {
    // Watches stop before the window goes, so that no new change is posted to it, and the rows are
    // freed while the list control can still return their item data.
    StopBinWatch();
    StopFolderWatches();
    FreeRows();
    return CPropertyPage::DestroyWindow();
}

// ---- the sheet ----------------------------------------------------------------------------------

CCleanupSheet::CCleanupSheet(LPCTSTR caption, CWnd* parent, UINT select_page)
    : CBaseSheet(caption, parent, select_page) {
    ShowHeaderBanner(TRUE);
}

CCleanupSheet::CCleanupSheet(UINT caption_id, CWnd* parent, UINT select_page)
    : CBaseSheet(caption_id, parent, select_page) {
    ShowHeaderBanner(TRUE);
}

CCleanupSheet::~CCleanupSheet() = default;

namespace {
// Falls back to the base sheet's entry when the form table has none for this sheet, so the callers
// can use the result without a check.
const FormEntry& CleanupFormEntry() {
    const FormEntry* entry = FindFormEntry("CCleanupSheet");
    return entry ? *entry : BaseSheetFormEntry();
}
} // namespace

CBaseSheet* CCleanupSheet::Create(CWnd* parent) {
    // Returns null when memory runs out instead of throwing. The last argument selects the first
    // page.
    return new (std::nothrow) CCleanupSheet(CleanupFormEntry().m_szCaption, parent, 0);
}

const FormEntry* CCleanupSheet::GetFormEntry() const {
    return &CleanupFormEntry();
}

BOOL CCleanupSheet::AddPages() {
    m_imgSmall.Create(16, 16, 0, 1, 1);
    m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    // The pages are members of the sheet and are passed by address, so they live exactly as long
    // as the sheet does.
    AddPageInfo(&m_InternetPage, IDI_CLEANUP_INTERNET_PAGE, "Shred Internet Information",
                "Securely destroy sensitive internet information");
    AddPageInfo(&m_RecyclePage, IDI_CLEANUP_RECYCLE_PAGE, "Clean Recycle Bin", "Shred and empty Recycle Bin");
    return TRUE;
}

// ---- the properties of a trashed item -----------------------------------------------------------

CTrashPropertiesDlg::CTrashPropertiesDlg(const hv::shell::TrashItem& item, CWnd* parent)
    : CDialog(IDD_TRASH_PROPERTIES, parent), m_Item(item) {}

BOOL CTrashPropertiesDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const std::string& path = m_Item.original_path;
    // "/home/u/a.txt" gives the name "a.txt" and the location "/home/u". For "/a.txt" the slash is
    // at 0 and the location would come out empty, hence the separate "/". Without a slash, npos +
    // 1 wraps to 0 and the whole text becomes the name.
    const size_t slash = path.find_last_of('/');
    SetDlgItemText(IDC_TRASH_PROP_NAME, path.substr(slash + 1).c_str());
    SetDlgItemText(IDC_TRASH_PROP_LOCATION, slash == 0 ? "/" : path.substr(0, slash).c_str());
    struct tm local {};
    localtime_r(&m_Item.deleted, &local);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    // A time of 0 stands for an unknown date and leaves the field empty instead of showing 1970.
    SetDlgItemText(IDC_TRASH_PROP_DELETED, m_Item.deleted ? when : "");
    char size[64];
    snprintf(size, sizeof size, "%llu bytes", static_cast<unsigned long long>(m_Item.size));
    SetDlgItemText(IDC_TRASH_PROP_SIZE, size);
    struct stat st {};
    const std::string stored = m_Item.trash_folder + "/files/" + m_Item.name;
    // The type comes from the stored file, not from the original path. It is read with lstat, so a
    // link is reported as a link and not as its target; if the file cannot be read, "File" stays.
    const char* type = "File";
    if (lstat(stored.c_str(), &st) == 0)
        type = S_ISDIR(st.st_mode) ? "File folder" : S_ISLNK(st.st_mode) ? "Link" : S_ISREG(st.st_mode) ? "File" : "Special file";
    SetDlgItemText(IDC_TRASH_PROP_TYPE, type);
    return TRUE;
}

// Connects this module to the program: the sheet can then be created by name, and the shell layer
// opens the properties dialog through the handler. The name must match the one CleanupFormEntry
// looks up.
void InitCleanupTools(HINSTANCE strings) {
    InstallFormFactory("CCleanupSheet", &CCleanupSheet::Create);
    hv::shell::SetTrashPropertiesHandler([](HWND owner, const hv::shell::TrashItem& item) {
        CTrashPropertiesDlg dialog(item, CWnd::FromHandle(owner));
        dialog.DoModal();
        return true;
    });
    // The loader keeps the module handle by value, so the module has to stay loaded as long as
    // texts are read. With a null handle the loader in place is left alone.
    if (strings) SetVelkristTextLoader([strings](UINT id) { return LoadStringText(id, strings); });
}
