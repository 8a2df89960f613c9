// Item-id lists and holders of the shell's objects: byte-level list functions, an owning
// list holder, an interface-pointer holder, a display-name buffer, the per-item record of
// the shell tree, and counted references to the process's task allocator and desktop folder.
// Every list made here is allocated with the task allocator. User-interface thread only.
#pragma once

#include "platform/shell/namespace.h"

#include <string>
#include <type_traits>

// ---- process-wide objects -----------------------------------------------------------------------
// Null until a reference is held; back to null after the last reference goes.
IMalloc* ShellMalloc();
IShellFolder* DesktopFolder();

// Holds the task allocator for its lifetime.
class CShellMallocRef {
public:
    CShellMallocRef();
    ~CShellMallocRef();
    CShellMallocRef(const CShellMallocRef&) = delete;
    CShellMallocRef& operator=(const CShellMallocRef&) = delete;
};

// Holds the desktop folder for its lifetime.
class CDesktopFolderRef {
public:
    CDesktopFolderRef();
    ~CDesktopFolderRef();
    CDesktopFolderRef(const CDesktopFolderRef&) = delete;
    CDesktopFolderRef& operator=(const CDesktopFolderRef&) = delete;
};

// ---- list functions -----------------------------------------------------------------------------
// Bytes of the items without the terminator; 0 for null.
UINT PidlGetSize(LPCITEMIDLIST list);
// The next item; null for null, the terminator, or when the next is the terminator.
LPITEMIDLIST PidlGetNext(LPCITEMIDLIST list);
// The last item; the argument itself for a one-item, empty or null list.
LPITEMIDLIST PidlGetLast(LPCITEMIDLIST list);
// A new list of the first's items then the second's; null when both are null.
LPITEMIDLIST PidlConcat(LPCITEMIDLIST first, LPCITEMIDLIST second);
// A new list of the first item only; null for null.
LPITEMIDLIST PidlCopyFirst(LPCITEMIDLIST list);
// A new list of every item but the last (empty for a one-item, empty or null list).
LPITEMIDLIST PidlCopyParent(LPCITEMIDLIST list);
// The absolute list of a path, or null.
LPITEMIDLIST PidlFromPath(LPCSTR path, HWND owner);
// Frees a list made here (null is fine).
void PidlFree(LPITEMIDLIST list);

// ---- CPidl --------------------------------------------------------------------------------------
class CPidl {
public:
    CPidl() = default;
    CPidl(int csidl, HWND owner);
    explicit CPidl(LPCITEMIDLIST list);
    CPidl(const CPidl& other);
    CPidl& operator=(const CPidl& other);
    virtual ~CPidl();

    // Copies the other's whole allocation, byte for byte.
    void Assign(const CPidl& other);
    void SetConcat(LPCITEMIDLIST first, LPCITEMIDLIST second);
    void SetParentOf(LPCITEMIDLIST list);
    void Free();
    operator LPITEMIDLIST() const { return m_pidl; }
    // Takes a list the caller allocated with the task allocator.
    void Attach(LPITEMIDLIST list);
    // Frees the held list and returns where a call may put a new one.
    LPITEMIDLIST* ResetForOutput();
    LPITEMIDLIST GetLast() const { return PidlGetLast(m_pidl); }
    // The list's file-system path, "" when it has none.
    std::string GetPath() const;
    // The list's index in the shell's image list (SHGFI_SMALLICON 1, small open icon 3);
    // -1 until the user-interface layer answers it.
    int GetIconIndex(UINT flags) const;

private:
    LPITEMIDLIST m_pidl = nullptr;
};

// Where GetIconIndex asks; installed by the layer that owns the image list.
using PidlIconSource = int (*)(LPCITEMIDLIST list, UINT flags);
PidlIconSource SetPidlIconSource(PidlIconSource source);

// ---- CShellPtr ----------------------------------------------------------------------------------
template <class T> struct ShellIid;
template <> struct ShellIid<IUnknown> { static constexpr const IID& value = IID_IUnknown; };
template <> struct ShellIid<IShellFolder> { static constexpr const IID& value = IID_IShellFolder; };
template <> struct ShellIid<IContextMenu> { static constexpr const IID& value = IID_IContextMenu; };
template <> struct ShellIid<IEnumIDList> { static constexpr const IID& value = IID_IEnumIDList; };
template <> struct ShellIid<IMalloc> { static constexpr const IID& value = IID_IMalloc; };

template <class T> class CShellPtr {
public:
    CShellPtr() = default;
    CShellPtr(T* p) : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    CShellPtr(const CShellPtr& other) : CShellPtr(other.m_p) {}
    // The object's interface T (whose id is `iid`), through QueryInterface.
    CShellPtr(IUnknown* object, REFIID iid) {
        if (object) object->QueryInterface(iid, reinterpret_cast<void**>(&m_p));
    }
    // The UI object T of one or more items of a folder.
    CShellPtr(IShellFolder* folder, HWND owner, UINT count, LPCITEMIDLIST* items) {
        if (folder)
            folder->GetUIObjectOf(owner, count, items, ShellIid<T>::value, nullptr,
                                  reinterpret_cast<void**>(&m_p));
    }
    // The enumeration of a folder's objects.
    CShellPtr(IShellFolder* folder, HWND owner, DWORD flags) {
        static_assert(std::is_same_v<T, IEnumIDList>);
        if (folder) folder->EnumObjects(owner, flags, &m_p);
    }
    ~CShellPtr() { Release(); }
    CShellPtr& operator=(const CShellPtr& other) { return *this = other.m_p; }
    CShellPtr& operator=(T* p) {
        if (p) p->AddRef(); // before releasing, in case p is the one held
        Release();
        m_p = p;
        return *this;
    }
    void Release() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    explicit operator bool() const { return m_p != nullptr; }
    BOOL IsValid() const { return m_p != nullptr; }
    T* operator->() const { return m_p; }
    operator T*() const { return m_p; }
    T* Get() const { return m_p; }
    // Where a call may put a new pointer (its reference is taken over).
    T** ResetForOutput() {
        Release();
        return &m_p;
    }
    // The folder a relative list names; the parent itself for an empty list.
    BOOL BindToFolder(IShellFolder* parent, LPCITEMIDLIST list) {
        static_assert(std::is_same_v<T, IShellFolder>);
        Release();
        if (!parent) return FALSE;
        if (list && PidlGetSize(list) == 0) {
            *this = parent;
            return TRUE;
        }
        parent->BindToObject(list, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&m_p));
        return m_p != nullptr;
    }

private:
    T* m_p = nullptr;
};

// ---- CStrRetBuffer ------------------------------------------------------------------------------
class CStrRetBuffer {
public:
    CStrRetBuffer();
    virtual ~CStrRetBuffer();
    CStrRetBuffer(const CStrRetBuffer&) = delete;
    CStrRetBuffer& operator=(const CStrRetBuffer&) = delete;

    void Free();
    // Keeps a copy of the relative list the name is asked for (an offset answer points into
    // it) and returns the answer record to fill.
    STRRET* Prepare(LPCITEMIDLIST relative, UINT type);
    // The answer as UTF-8 text ("" for an unknown type).
    std::string ToString() const;

private:
    CPidl m_pidl;
    STRRET m_str{};
};

// ---- CShellItemData -----------------------------------------------------------------------------
// Display flags of the shell tree.
#define SHELLTREE_FILES 0x01
#define SHELLTREE_HIDDEN 0x02
#define SHELLTREE_FULLNAMES 0x10
#define SHELLTREE_PATHNAMES 0x20

struct CShellItemData {
    CShellPtr<IShellFolder> folder; // the item's parent folder
    CPidl pidl;                     // the item's absolute list
    int flags = 0;
};
