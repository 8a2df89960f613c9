/*
 * Shows shell folders and files in a tree control, with one CShellItemData per tree item kept in
 * its lParam. FillFolder enumerates a folder and hands each object to InsertShellItem, which makes
 * the record and inserts the item. FillItemInfo works out text, icons and expand button from the
 * record, either at insertion or later on TVN_GETDISPINFO for the parts named in m_callbackMask.
 * LoadChildren fills an item from the list and flags in its record, and TVN_DELETEITEM frees the
 * record.
 */
#include "shared/shell/shell_tree.h"

#include "platform/files/drives.h"
#include "platform/shell/icons.h"
#include "shared/shell/shell_context_menu.h"

#include <algorithm>
#include <vector>

namespace {
// Enough for any native path: names are not cut at the platform's 260 characters.
constexpr int kTextBuffer = 32768;
constexpr UINT kAttributeMask = TVIF_TEXT | TVIF_IMAGE | TVIF_PARAM | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
} // namespace

CShellTreeCtrl::CShellTreeCtrl() = default;

CShellTreeCtrl::~CShellTreeCtrl() {
    // Here, while the records' owner still hears TVN_DELETEITEM.
    DeleteAllItems();
}

void CShellTreeCtrl::InitImageList() {
    SetImageList(&hv::shell::SystemImageList(), TVSIL_NORMAL);
}

// A given folder is not shown itself: its contents become the root items. With null, the desktop
// becomes a single root item.
void CShellTreeCtrl::ShowFolder(LPCITEMIDLIST list, int flags) {
    if (list) {
        SetRedraw(FALSE);
        FillFolder(TVI_ROOT, list, flags);
        SetRedraw(TRUE);
        return;
    }
    CPidl desktop(CSIDL_DESKTOP, m_hWnd);
    // DesktopFolder() is null unless some CDesktopFolderRef is alive, and this method makes none.
    // FillItemInfo fills nothing for a record without a folder.
    InsertShellItem(TVI_ROOT, DesktopFolder(), desktop, desktop, flags);
}

CTreeCursor CShellTreeCtrl::AddRootItem(LPCITEMIDLIST list, int flags) {
    if (!list) return {};
    CPidl parent;
    // A record needs the parent folder and an item relative to it, so the absolute list is split.
    // For a one-item list the parent is empty, and BindToFolder then gives the desktop folder
    // itself.
    parent.SetParentOf(list);
    CShellPtr<IShellFolder> folder;
    if (!folder.BindToFolder(DesktopFolder(), parent)) return {};
    return InsertShellItem(TVI_ROOT, folder, parent, PidlGetLast(list), flags);
}

// FALSE means that the folder could not be opened; one that opens but gives no enumeration still
// returns TRUE.
BOOL CShellTreeCtrl::FillFolder(HTREEITEM parent, LPCITEMIDLIST list, int flags) {
    CShellPtr<IShellFolder> folder;
    if (!folder.BindToFolder(DesktopFolder(), list)) return FALSE;
    DWORD what = SHCONTF_FOLDERS;
    if (flags & SHELLTREE_FILES) what |= SHCONTF_NONFOLDERS;
    if (flags & SHELLTREE_HIDDEN) what |= SHCONTF_INCLUDEHIDDEN;
    CShellPtr<IEnumIDList> items(folder, m_hWnd, what);
    if (items) {
        SetProgressState(FALSE, 0);
        LPITEMIDLIST relative = nullptr;
        ULONG fetched = 0;
        while (items->Next(1, &relative, &fetched) == S_OK) {
            // The mask passes on the files and hidden flags but drops the two name flags, so 0x13
            // becomes 0x03 and children show their short names.
            InsertShellItem(parent, folder, list, relative, flags & 0x0F);
            AddProgress(1);
            // InsertShellItem has copied the list into its record, so the enumerated one is freed
            // on each round.
            PidlFree(relative);
            relative = nullptr;
        }
        if (GetProgress() > 0) {
            // Items are appended in the order they arrive, so sorting waits until all are in.
            TVSORTCB sort{parent, &CShellTreeCtrl::CompareItems, 0};
            SortChildrenCB(&sort);
        }
    }
    SetProgressState(TRUE, 1);
    return TRUE;
}

int CShellTreeCtrl::CompareItems(LPARAM first, LPARAM second, LPARAM) {
    CShellItemData* a = DataOf(first);
    CShellItemData* b = DataOf(second);
    if (!a || !b || !b->folder) return 0;
    // The items compared are siblings, so the folder of one can compare the last ids of both.
    const HRESULT hr = b->folder->CompareIDs(0, a->pidl.GetLast(), b->pidl.GetLast());
    if (FAILED(hr)) return 0;
    // The order is a signed 16-bit number in the code part of the result: 0xFFFF reads as 65535
    // until the cast makes it -1, first before second.
    const auto code = static_cast<short>(HRESULT_CODE(hr));
    return code < 0 ? -1 : code > 0 ? 1 : 0;
}

CTreeCursor CShellTreeCtrl::InsertShellItem(HTREEITEM parent, IShellFolder* folder, LPCITEMIDLIST parent_list,
                                            LPCITEMIDLIST relative, int flags) {
    // Once InsertItem succeeds the tree item owns the record, and the delete notification frees
    // it.
    auto* data = new CShellItemData;
    data->pidl.SetConcat(parent_list, relative);
    data->folder = folder;
    data->flags = flags;
    std::vector<char> text(kTextBuffer, 0);
    TVINSERTSTRUCT insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.pszText = text.data();
    insert.item.cchTextMax = kTextBuffer;
    insert.item.lParam = reinterpret_cast<LPARAM>(data);
    // Leaves out the parts that are answered on demand, so FillItemInfo spends no time on them
    // now. They are given callback values below, and the mask is then widened with |= to keep a
    // state bit FillItemInfo may have added.
    insert.item.mask = kAttributeMask & ~static_cast<UINT>(m_callbackMask);
    FillItemInfo(&insert.item);
    if (m_callbackMask & TVIF_TEXT) insert.item.pszText = LPSTR_TEXTCALLBACK;
    if (m_callbackMask & TVIF_IMAGE) insert.item.iImage = I_IMAGECALLBACK;
    if (m_callbackMask & TVIF_SELECTEDIMAGE) insert.item.iSelectedImage = I_IMAGECALLBACK;
    if (m_callbackMask & TVIF_CHILDREN) insert.item.cChildren = I_CHILDRENCALLBACK;
    insert.item.mask |= kAttributeMask;
    CTreeCursor item = InsertItem(&insert);
    if (!item) delete data; // no item owns it
    return item;
}

void CShellTreeCtrl::FillItemInfo(TVITEM* item) {
    CShellItemData* data = item ? DataOf(item->lParam) : nullptr;
    if (!data || !data->folder) return;
    LPCITEMIDLIST last = data->pidl.GetLast();
    if ((item->mask & TVIF_TEXT) && item->pszText && item->cchTextMax > 0) {
        std::string text;
        // With path names on, "/data/docs/a.txt" shows as "a.txt", or whole if full names are on
        // too. Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole
        // text. An empty outcome, as for "/", falls through to the folder's display name.
        if (data->flags & SHELLTREE_PATHNAMES) {
            text = data->pidl.GetPath();
            if (!text.empty() && !(data->flags & SHELLTREE_FULLNAMES))
                text = text.substr(text.rfind('/') + 1);
        }
        if (text.empty()) {
            CStrRetBuffer name;
            STRRET* answer = name.Prepare(last, STRRET_WSTR);
            const DWORD form = (data->flags & SHELLTREE_FULLNAMES) ? SHGDN_NORMAL : SHGDN_INFOLDER;
            if (SUCCEEDED(data->folder->GetDisplayNameOf(last, form, answer))) text = name.ToString();
        }
        // One place is kept for the closing zero: a buffer of 260 takes at most 259 bytes of text.
        const size_t n = std::min(text.size(), static_cast<size_t>(item->cchTextMax - 1));
        std::copy_n(text.data(), n, item->pszText);
        item->pszText[n] = 0;
    }
    if (item->mask & (TVIF_IMAGE | TVIF_SELECTEDIMAGE)) {
        ULONG attributes = SFGAO_FOLDER | SFGAO_SHARE | SFGAO_LINK | SFGAO_GHOSTED;
        // The variable carries the question in and the answer out, so after a failure it is
        // cleared, or the bits asked for would pass as set.
        if (FAILED(data->folder->GetAttributesOf(1, &last, &attributes))) attributes = 0;
        if (attributes & SFGAO_GHOSTED) {
            item->mask |= TVIF_STATE;
            item->state |= TVIS_CUT;
            item->stateMask |= TVIS_CUT;
        }
        if (attributes & (SFGAO_SHARE | SFGAO_LINK)) {
            item->mask |= TVIF_STATE;
            // The overlay is a number inside the state, not a flag, so the old one is masked out
            // first. An item that is both shared and a link gets the share overlay, 1.
            item->state =
                (item->state & ~TVIS_OVERLAYMASK) | INDEXTOOVERLAYMASK((attributes & SFGAO_SHARE) ? 1u : 2u);
            item->stateMask |= TVIS_OVERLAYMASK;
        }
        if (item->mask & TVIF_IMAGE) {
            const int icon = hv::shell::SmallIconIndex(data->pidl, SHGFI_SMALLICON);
            // Sets both icons, with 0 in place of a missing one (-1). The open-folder icon below
            // must come after this, since it replaces the selected icon for folders.
            item->iImage = item->iSelectedImage = std::max(icon, 0);
        }
        if ((item->mask & TVIF_SELECTEDIMAGE) && (attributes & SFGAO_FOLDER)) {
            const int open = hv::shell::SmallIconIndex(data->pidl, SHGFI_SMALLICON | SHGFI_OPENICON);
            item->iSelectedImage = std::max(open, 0);
        }
    }
    if (item->mask & TVIF_CHILDREN) {
        ULONG attributes = SFGAO_FOLDER | SFGAO_REMOVABLE;
        if (FAILED(data->folder->GetAttributesOf(1, &last, &attributes))) attributes = 0;
        item->cChildren = 0;
        if (attributes & SFGAO_FOLDER) {
            // When files are shown or the medium is removable, the button appears without a look
            // inside. Only the remaining folders are asked about subfolders, a question that can
            // be slow to answer.
            if ((data->flags & SHELLTREE_FILES) || (attributes & SFGAO_REMOVABLE)) {
                item->cChildren = 1;
            } else {
                ULONG probe = SFGAO_HASSUBFOLDER;
                if (SUCCEEDED(data->folder->GetAttributesOf(1, &last, &probe)))
                    item->cChildren = (probe & SFGAO_HASSUBFOLDER) ? 1 : 0;
            }
        }
    }
}

// FALSE comes back only when the path lies on a drive of the table that is not fixed; a missing
// record, an unopened folder or an item without a path gives TRUE.
BOOL CShellTreeCtrl::LoadChildren(HTREEITEM item) {
    if (item == TVI_ROOT) return TRUE;
    CShellItemData* data = DataOf(static_cast<LPARAM>(GetItemData(item)));
    if (!data) return TRUE;
    if (!FillFolder(item, data->pidl, data->flags)) return TRUE;
    const std::string path = data->pidl.GetPath();
    if (path.empty()) return TRUE;
    // The drive of the table that holds the path: an empty folder on a removable, optical or
    // remote drive keeps its expand button, as media may come.
    const char letter = hv::files::DriveOfPath(path);
    if (!letter) return TRUE;
    // GetDriveType takes a root such as "C:\", so one is built from the letter.
    const char root[] = {letter, ':', '\\', 0};
    return GetDriveType(root) == DRIVE_FIXED;
}

// Returns a copy that stays valid after the tree item is deleted. TVI_ROOT is a marker with no
// record, so it gives an empty holder, as null does.
CPidl CShellTreeCtrl::GetItemPidl(HTREEITEM item) const {
    CShellItemData* data =
        item && item != TVI_ROOT ? DataOf(static_cast<LPARAM>(GetItemData(item))) : nullptr;
    return data ? CPidl(data->pidl) : CPidl();
}

BOOL CShellTreeCtrl::PrepareContextMenu(HTREEITEM item, CShellContextMenu& menu) {
    CShellItemData* data =
        item && item != TVI_ROOT ? DataOf(static_cast<LPARAM>(GetItemData(item))) : nullptr;
    if (!data || !data->folder || !static_cast<LPITEMIDLIST>(data->pidl)) return FALSE;
    // The menu is asked from the parent folder, so only the last id is passed, not the absolute
    // list.
    return menu.SetObject(data->folder, data->pidl.GetLast());
}

BOOL CShellTreeCtrl::OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    if (msg == WM_NOTIFY && lp) {
        auto* header = reinterpret_cast<NMHDR*>(lp);
        if (header->code == TVN_DELETEITEM) {
            // The record of the item being deleted arrives in itemOld.
            delete DataOf(reinterpret_cast<NMTREEVIEW*>(lp)->itemOld.lParam);
            if (result) *result = 0;
            return TRUE;
        }
        if (header->code == TVN_GETDISPINFO) {
            // The answer is written into the notification's own item, limited to the parts its
            // mask asks for, plus state bits for cut or overlay.
            FillItemInfo(&reinterpret_cast<NMTVDISPINFO*>(lp)->item);
            if (result) *result = 0;
            return TRUE;
        }
    }
    return CLoadingTreeCtrl::OnChildNotify(msg, wp, lp, result);
}
