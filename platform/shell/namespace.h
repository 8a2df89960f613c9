// The desktop namespace: the tree of places a user browses, with item-id lists naming its
// objects, folder objects that enumerate, describe and compare them, and the task allocator
// every list is allocated with.
//
// The root (an empty list) is the desktop, whose folder is the XDG desktop folder. Its
// children are Documents (the personal folder, unless that is the home folder itself), Home,
// a virtual "Computer" (no folder; its children are the drives of the drive table, each with
// its root folder) and the desktop folder's own entries. Below a drive or a folder the items
// are file-system entries.
//
// Item-id lists keep the platform's outer format (each item starts with its 16-bit
// little-endian byte count, which includes the count; a 16-bit zero ends the list). The
// payload is ours: a kind byte, then the UTF-8 name and a NUL. Lists never leave the process.
#pragma once

#include "platform/shell/shell.h"
#include "platform/win32/com_types.h"
#include "platform/win32/utf8.h"

#include <functional>
#include <string>

#pragma pack(push, 1)
struct SHITEMID {
    USHORT cb;
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
#pragma pack(pop)
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;

struct HMENU__;
typedef HMENU__* HMENU;

// ---- task allocator -----------------------------------------------------------------------------
struct IMalloc : IUnknown {
    virtual void* Alloc(SIZE_T bytes) = 0;
    virtual void* Realloc(void* block, SIZE_T bytes) = 0;
    virtual void Free(void* block) = 0;
    // The size the block was allocated with ((SIZE_T)-1 for null).
    virtual SIZE_T GetSize(void* block) = 0;
    // 1 when the block is ours, 0 when not, -1 for null.
    virtual int DidAlloc(void* block) = 0;
    virtual void HeapMinimize() = 0;

protected:
    ~IMalloc() = default; // a reference's Release ends the object
};
inline constexpr IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The process's task allocator, with a reference for the caller.
HRESULT SHGetMalloc(IMalloc** malloc);

// ---- display names ------------------------------------------------------------------------------
#define STRRET_WSTR 0
#define STRRET_OFFSET 1
#define STRRET_CSTR 2
struct STRRET {
    UINT uType;
    union {
        LPWSTR pOleStr; // allocated with the task allocator; the caller frees it
        UINT uOffset;   // of a NUL-terminated UTF-8 name inside the item asked for
        char cStr[MAX_PATH];
    };
};

#define SHGDN_NORMAL 0x0000
#define SHGDN_INFOLDER 0x0001
#define SHGDN_FORPARSING 0x8000

// ---- enumeration and attributes -----------------------------------------------------------------
#define SHCONTF_FOLDERS 0x0020
#define SHCONTF_NONFOLDERS 0x0040
#define SHCONTF_INCLUDEHIDDEN 0x0080

#define SFGAO_LINK 0x00010000u
#define SFGAO_SHARE 0x00020000u
#define SFGAO_GHOSTED 0x00008000u
#define SFGAO_REMOVABLE 0x02000000u
#define SFGAO_FILESYSANCESTOR 0x10000000u
#define SFGAO_FOLDER 0x20000000u
#define SFGAO_FILESYSTEM 0x40000000u
#define SFGAO_HASSUBFOLDER 0x80000000u

struct IEnumIDList : IUnknown {
    // Up to `count` items (relative lists, caller frees them with the task allocator);
    // S_FALSE when fewer than asked were left.
    virtual HRESULT Next(ULONG count, LPITEMIDLIST* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumIDList** copy) = 0;

protected:
    ~IEnumIDList() = default; // a reference's Release ends the object
};
inline constexpr IID IID_IEnumIDList = {0x000214F2, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IShellFolder : IUnknown {
    // A relative list for a name: an absolute path on the desktop (Computer, its drive,
    // then its components), a relative one below a folder. Missing objects fail.
    virtual HRESULT ParseDisplayName(HWND owner, void* bind_context, LPWSTR name, ULONG* eaten,
                                     LPITEMIDLIST* list, ULONG* attributes) = 0;
    virtual HRESULT EnumObjects(HWND owner, DWORD flags, IEnumIDList** items) = 0;
    // The folder a relative list names (IID_IShellFolder only).
    virtual HRESULT BindToObject(LPCITEMIDLIST list, void* bind_context, REFIID iid, void** object) = 0;
    virtual HRESULT BindToStorage(LPCITEMIDLIST list, void* bind_context, REFIID iid, void** object) = 0;
    // Low 16 bits of the result: negative, zero or positive as a short.
    virtual HRESULT CompareIDs(LPARAM column, LPCITEMIDLIST a, LPCITEMIDLIST b) = 0;
    virtual HRESULT CreateViewObject(HWND owner, REFIID iid, void** object) = 0;
    // `*in_out` keeps the asked attributes that every listed item has.
    virtual HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, ULONG* in_out) = 0;
    // IID_IContextMenu for one item.
    virtual HRESULT GetUIObjectOf(HWND owner, UINT count, LPCITEMIDLIST* items, REFIID iid, UINT* reserved,
                                  void** object) = 0;
    virtual HRESULT GetDisplayNameOf(LPCITEMIDLIST list, DWORD flags, STRRET* name) = 0;
    virtual HRESULT SetNameOf(HWND owner, LPCITEMIDLIST list, LPCWSTR name, DWORD flags,
                              LPITEMIDLIST* out) = 0;

protected:
    ~IShellFolder() = default; // a reference's Release ends the object
};
inline constexpr IID IID_IShellFolder = {0x000214E6, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The desktop folder, with a reference for the caller.
HRESULT SHGetDesktopFolder(IShellFolder** folder);

// ---- context menus ------------------------------------------------------------------------------
#define CMF_NORMAL 0x0000
#define CMF_DEFAULTONLY 0x0001
#define CMF_NODEFAULT 0x0020
#define GCS_VERBA 0x0000
#define GCS_HELPTEXTA 0x0001
#define GCS_VERBW 0x0004
#define GCS_HELPTEXTW 0x0005
#define SW_SHOWNORMAL 1

struct CMINVOKECOMMANDINFO {
    DWORD cbSize;
    DWORD fMask;
    HWND hwnd;
    LPCSTR lpVerb; // a command offset in its low 16 bits (high bits zero), or a verb name
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    DWORD dwHotKey;
    HANDLE hIcon;
};

struct IContextMenu : IUnknown {
    // Adds the item's commands at `position`, with ids from `first`, as many as fit up to
    // `last`; the low 16 bits of a successful result are the count of ids used.
    virtual HRESULT QueryContextMenu(HMENU menu, UINT position, UINT first, UINT last, UINT flags) = 0;
    virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
    // Help texts and verbs; `text` holds `size` characters (WCHAR for the W forms).
    virtual HRESULT GetCommandString(UINT_PTR offset, UINT type, UINT* reserved, LPSTR text, UINT size) = 0;

protected:
    ~IContextMenu() = default; // a reference's Release ends the object
};
inline constexpr IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ---- details of a folder's items ---------------------------------------------------------------
#define LVCFMT_LEFT_DETAIL 0x0000
struct SHELLDETAILS {
    int fmt;    // alignment of the column
    int cxChar; // its width in characters
    STRRET str; // the column's heading (no item) or the item's text
};

// A folder that also describes its items column by column.
struct IShellFolder2 : IShellFolder {
    // Column `column` of the item, or its heading for a null item; E_FAIL past the last.
    virtual HRESULT GetDetailsOf(LPCITEMIDLIST list, UINT column, SHELLDETAILS* details) = 0;
    virtual HRESULT GetDefaultColumn(DWORD reserved, ULONG* sort, ULONG* display) = 0;

protected:
    ~IShellFolder2() = default; // a reference's Release ends the object
};
inline constexpr IID IID_IShellFolder2 = {0x93F2F68C, 0x1D1B, 0x11D3, {0xA3, 0x0E, 0x00, 0xC0, 0x4F, 0x79, 0xAB, 0xD1}};

// The same details as a view object of an older folder (CreateViewObject).
struct IShellDetails : IUnknown {
    virtual HRESULT GetDetailsOf(LPCITEMIDLIST list, UINT column, SHELLDETAILS* details) = 0;
    virtual HRESULT ColumnClick(UINT column) = 0;

protected:
    ~IShellDetails() = default; // a reference's Release ends the object
};
inline constexpr IID IID_IShellDetails = {0x000214EC, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#define CMIC_MASK_FLAG_NO_UI 0x00000400

// ---- special folders and paths ------------------------------------------------------------------
// The recycle bin: the user's freedesktop trash, a virtual folder whose items are the trashed
// entries (columns "Name", "Original Location", "Date Deleted", "Size"; in the order of
// deletion date, then name), with the verbs "undelete", "delete" and "properties".
#define CSIDL_BITBUCKET 0x000a
#define CSIDL_DRIVES 0x0011
// The absolute list of desktop (0x00), personal (0x05), favourites (0x06), recent (0x08),
// the recycle bin (0x0a),
// drives (0x11: Computer) or network places (0x13); the caller frees it.
HRESULT SHGetSpecialFolderLocation(HWND owner, int csidl, LPITEMIDLIST* list);
// The file-system path of an absolute list into `path` (MAX_PATH characters); FALSE with an
// empty path for virtual objects (Computer) and paths too long for the buffer.
BOOL SHGetPathFromIDList(LPCITEMIDLIST list, LPSTR path);

namespace hv::shell {

// Text conversions between the suite's UTF-8 and the interfaces' UTF-16, replacing what is
// broken as platform/win32/utf8.h says.
using win32::Utf16ToUtf8;
using win32::Utf8ToUtf16;

// The path of an absolute list, "" for one without (Computer) or one not ours.
std::string PathOfList(LPCITEMIDLIST list);
// The absolute list of an absolute path (null when it names nothing, is relative or goes
// through "." or ".."), allocated with the task allocator.
LPITEMIDLIST ListOfPath(const std::string& path);

// A menu item as the namespace adds it; the user-interface layer puts it into its menu.
struct MenuItem {
    UINT id;
    std::string text; // with "&" marking the mnemonic
    bool is_default;
};
// Inserts an item into `menu` at `position`; false when it could not.
using MenuInserter = std::function<bool(HMENU menu, UINT position, const MenuItem& item)>;
// Installed by the user-interface layer (and by tests). Returns the previous one.
MenuInserter SetMenuInserter(MenuInserter inserter);

// The trashed entry a list relative to the recycle bin names (its record read anew); false
// for any other list.
struct TrashItem;
bool TrashItemOfList(LPCITEMIDLIST relative, TrashItem* item);
// What the "properties" verb of a trashed item shows; installed by the user-interface
// layer (and tests). Without one the verb fails.
using TrashPropertiesHandler = std::function<bool(HWND owner, const TrashItem& item)>;
TrashPropertiesHandler SetTrashPropertiesHandler(TrashPropertiesHandler handler);

// Where Copy Path puts its text; installed by the user-interface layer (and tests).
using ClipboardWriter = std::function<bool(const std::string& text)>;
ClipboardWriter SetClipboardWriter(ClipboardWriter writer);

} // namespace hv::shell
