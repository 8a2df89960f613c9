/*
 * Walks, copies and joins item-id lists as raw bytes: each item starts with a two-byte size that
 * counts itself, and a zero size ends the list. CPidl owns one such list through the free
 * functions, and CStrRetBuffer turns a folder's name answer into UTF-8. The task allocator sits in
 * one shared pointer that is set while a CShellMallocRef lives, so code that allocates or frees
 * here makes such a reference first. The desktop folder is shared in the same way.
 */
#include "shared/shell/pidl.h"

#include <algorithm>
#include <cstring>

namespace {

IMalloc* g_malloc = nullptr;
IShellFolder* g_desktop = nullptr;
PidlIconSource g_icon_source = nullptr;

// Items follow each other with no padding and may start at odd addresses, so the size is copied
// out instead of read through a USHORT pointer.
USHORT ItemSize(const BYTE* item) {
    USHORT cb;
    std::memcpy(&cb, item, sizeof cb); // little-endian, as the platform keeps it
    return cb;
}

// The allocator reference ends with this call but the block lives on; PidlFree makes its own
// reference to free it.
LPITEMIDLIST Alloc(UINT bytes) {
    CShellMallocRef malloc;
    return ShellMalloc() ? static_cast<LPITEMIDLIST>(ShellMalloc()->Alloc(bytes)) : nullptr;
}

void Terminate(BYTE* at) {
    at[0] = at[1] = 0;
}

} // namespace

IMalloc* ShellMalloc() {
    return g_malloc;
}
IShellFolder* DesktopFolder() {
    return g_desktop;
}

CShellMallocRef::CShellMallocRef() {
    if (g_malloc)
        g_malloc->AddRef();
    else
        SHGetMalloc(&g_malloc);
}
CShellMallocRef::~CShellMallocRef() {
    if (g_malloc && g_malloc->Release() == 0) g_malloc = nullptr;
}

CDesktopFolderRef::CDesktopFolderRef() {
    if (g_desktop)
        g_desktop->AddRef();
    else
        SHGetDesktopFolder(&g_desktop);
}
CDesktopFolderRef::~CDesktopFolderRef() {
    if (g_desktop && g_desktop->Release() == 0) g_desktop = nullptr;
}

// Items of 20 and 12 bytes give 32. The terminator is left out, so every copy below allocates two
// bytes more.
UINT PidlGetSize(LPCITEMIDLIST list) {
    if (!list) return 0;
    const auto* p = reinterpret_cast<const BYTE*>(list);
    UINT size = 0;
    for (USHORT cb; (cb = ItemSize(p + size)) != 0;)
        size += cb;
    return size;
}

// Looks one item ahead and gives null instead of a pointer to the terminator, which is what stops
// PidlGetLast on the last real item.
LPITEMIDLIST PidlGetNext(LPCITEMIDLIST list) {
    if (!list) return nullptr;
    const USHORT cb = ItemSize(reinterpret_cast<const BYTE*>(list));
    if (cb == 0) return nullptr;
    auto* next = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(list)) + cb;
    return ItemSize(next) == 0 ? nullptr : reinterpret_cast<LPITEMIDLIST>(next);
}

// The result points into the argument's own memory, so it must not be freed and ends with that
// list.
LPITEMIDLIST PidlGetLast(LPCITEMIDLIST list) {
    auto* last = const_cast<LPITEMIDLIST>(list);
    while (LPITEMIDLIST next = PidlGetNext(last))
        last = next;
    return last;
}

// A null argument counts as zero bytes, so PidlConcat(nullptr, list) is a plain copy, as the CPidl
// constructor uses it. Parts of 32 and 14 bytes allocate 48, with the terminator at offset 46.
LPITEMIDLIST PidlConcat(LPCITEMIDLIST first, LPCITEMIDLIST second) {
    if (!first && !second) return nullptr;
    const UINT a = PidlGetSize(first), b = PidlGetSize(second);
    LPITEMIDLIST list = Alloc(a + b + 2);
    if (!list) return nullptr;
    auto* out = reinterpret_cast<BYTE*>(list);
    if (a) std::memcpy(out, first, a);
    if (b) std::memcpy(out + a, second, b);
    Terminate(out + a + b);
    return list;
}

LPITEMIDLIST PidlCopyFirst(LPCITEMIDLIST list) {
    if (!list) return nullptr;
    const UINT size = ItemSize(reinterpret_cast<const BYTE*>(list));
    LPITEMIDLIST copy = Alloc(size + 2);
    if (!copy) return nullptr;
    auto* out = reinterpret_cast<BYTE*>(copy);
    if (size) std::memcpy(out, list, size);
    Terminate(out + size);
    return copy;
}

LPITEMIDLIST PidlCopyParent(LPCITEMIDLIST list) {
    // The distance from the start to the last item is the size of all items before it: with items
    // of 20, 12 and 8 bytes the last starts at 32, so 32 bytes are copied. For a single item the
    // distance is 0 and only a terminator is written.
    const UINT size = list ? static_cast<UINT>(reinterpret_cast<const BYTE*>(PidlGetLast(list)) -
                                               reinterpret_cast<const BYTE*>(list))
                           : 0;
    LPITEMIDLIST copy = Alloc(size + 2);
    if (!copy) return nullptr;
    auto* out = reinterpret_cast<BYTE*>(copy);
    if (size) std::memcpy(out, list, size);
    Terminate(out + size);
    return copy;
}

LPITEMIDLIST PidlFromPath(LPCSTR path, HWND owner) {
    if (!path) return nullptr;
    CShellMallocRef malloc;
    CDesktopFolderRef desktop;
    if (!DesktopFolder()) return nullptr;
    std::u16string wide = hv::shell::Utf8ToUtf16(path);
    // Starts null, so a parse that stores nothing is returned as null.
    LPITEMIDLIST list = nullptr;
    ULONG eaten = 0;
    DesktopFolder()->ParseDisplayName(owner, nullptr, wide.data(), &eaten, &list, nullptr);
    return list;
}

void PidlFree(LPITEMIDLIST list) {
    if (!list) return;
    CShellMallocRef malloc;
    if (ShellMalloc()) ShellMalloc()->Free(list);
}

// ---- CPidl --------------------------------------------------------------------------------------
CPidl::CPidl(int csidl, HWND owner) {
    CShellMallocRef malloc;
    if (FAILED(SHGetSpecialFolderLocation(owner, csidl, &m_pidl))) m_pidl = nullptr;
}

CPidl::CPidl(LPCITEMIDLIST list) : m_pidl(PidlConcat(nullptr, list)) {}

CPidl::CPidl(const CPidl& other) {
    Assign(other);
}

CPidl& CPidl::operator=(const CPidl& other) {
    Assign(other);
    return *this;
}

CPidl::~CPidl() {
    Free();
}

void CPidl::Assign(const CPidl& other) {
    // Without this test, assigning a holder to itself would free the list before it is copied.
    if (&other == this) return;
    Free();
    if (!other.m_pidl) return;
    CShellMallocRef malloc;
    if (!ShellMalloc()) return;
    // The size is that of the allocated block, not of the walked items. The old list is already
    // gone here, so each early return leaves the holder empty.
    const SIZE_T size = ShellMalloc()->GetSize(other.m_pidl);
    if (size == static_cast<SIZE_T>(-1)) return;
    m_pidl = static_cast<LPITEMIDLIST>(ShellMalloc()->Alloc(size));
    if (m_pidl) std::memcpy(m_pidl, other.m_pidl, size);
}

// The held list is freed before the arguments are read, so neither may point into it. SetParentOf
// has the same rule.
void CPidl::SetConcat(LPCITEMIDLIST first, LPCITEMIDLIST second) {
    Free();
    m_pidl = PidlConcat(first, second);
}

void CPidl::SetParentOf(LPCITEMIDLIST list) {
    Free();
    m_pidl = PidlCopyParent(list);
}

void CPidl::Free() {
    PidlFree(m_pidl);
    m_pidl = nullptr;
}

void CPidl::Attach(LPITEMIDLIST list) {
    // Attaching the list already held must do nothing, or Free would leave the holder with a dead
    // pointer.
    if (list == m_pidl) return;
    Free();
    m_pidl = list;
}

LPITEMIDLIST* CPidl::ResetForOutput() {
    Free();
    return &m_pidl;
}

std::string CPidl::GetPath() const {
    // Unbounded: not through a MAX_PATH buffer.
    return m_pidl ? hv::shell::PathOfList(m_pidl) : std::string();
}

int CPidl::GetIconIndex(UINT flags) const {
    return g_icon_source && m_pidl ? g_icon_source(m_pidl, flags) : -1;
}

PidlIconSource SetPidlIconSource(PidlIconSource source) {
    // After the swap the parameter holds the earlier source, so the caller can put it back later.
    std::swap(g_icon_source, source);
    return source;
}

// ---- CStrRetBuffer ------------------------------------------------------------------------------
CStrRetBuffer::CStrRetBuffer() = default;

CStrRetBuffer::~CStrRetBuffer() {
    Free();
}

void CStrRetBuffer::Free() {
    // Only a wide answer has memory of its own: an offset points into m_pidl, and a C string lies
    // inside the record.
    if (m_str.uType == STRRET_WSTR && m_str.pOleStr) {
        CShellMallocRef malloc;
        if (ShellMalloc()) ShellMalloc()->Free(m_str.pOleStr);
    }
    // With the pointer zeroed, a second Free finds nothing to release.
    std::memset(&m_str, 0, sizeof m_str);
}

STRRET* CStrRetBuffer::Prepare(LPCITEMIDLIST relative, UINT type) {
    Free();
    m_pidl.Free();
    m_pidl = CPidl(relative);
    m_str.uType = type;
    return &m_str;
}

std::string CStrRetBuffer::ToString() const {
    switch (m_str.uType) {
    case STRRET_WSTR: {
        if (!m_str.pOleStr) return {};
        std::u16string wide;
        for (const WCHAR* p = m_str.pOleStr; *p; ++p)
            wide.push_back(*p);
        return hv::shell::Utf16ToUtf8(wide);
    }
    case STRRET_OFFSET: {
        const auto* base = reinterpret_cast<const char*>(static_cast<LPITEMIDLIST>(m_pidl));
        const UINT size = PidlGetSize(m_pidl);
        // With a 30-byte list and offset 14, at most 16 bytes are read, fewer if a zero comes
        // first.
        if (!base || m_str.uOffset >= size) return {};
        // Within the copied list only, whatever the offset claims.
        return std::string(base + m_str.uOffset, strnlen(base + m_str.uOffset, size - m_str.uOffset));
    }
    case STRRET_CSTR:
        // The text may fill the whole array with no closing zero, so the array's size bounds the
        // search.
        return std::string(m_str.cStr, strnlen(m_str.cStr, sizeof m_str.cStr));
    default:
        return {};
    }
}
