/*
 * Keeps one registry key handle, which the object owns from a successful Open until Close, the
 * destructor or the next successful Open. The writers hand the registry's result straight to
 * Report, while the readers first query type and size with a null buffer and fetch the data in a
 * second query. ShredDeleteKeyTree stands apart from the class and works on handles it opens and
 * closes itself.
 */
#include "shredder/reg_key.h"

#include "shredder/se_exception.h"

#include <cstring>
#include <new>
#include <vector>

namespace {
// Sets the last error on success too, so a 0 there belongs to this call and not to an earlier one.
BOOL Report(LONG result) {
    SetLastError(static_cast<DWORD>(result));
    return result == ERROR_SUCCESS;
}
} // namespace

void CShredRegKey::Close() {
    if (m_hKey) {
        RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }
}

BOOL CShredRegKey::Open(HKEY root, LPCSTR subKey, BOOL create) {
    HKEY key = nullptr;
    LONG result;
    if (create) {
        // The API takes the class name as a pointer to non-const characters, so a string literal
        // cannot be passed directly.
        char klass[] = "";
        result = RegCreateKeyEx(root, subKey, 0, klass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
    } else {
        result = RegOpenKeyEx(root, subKey, 0, KEY_ALL_ACCESS, &key);
    }
    if (result == ERROR_SUCCESS) {
        // The old key is given up only once the new one is open; a failed open leaves the object
        // on the key it had.
        Close();
        m_hKey = key;
    }
    return Report(result);
}

BOOL CShredRegKey::WriteString(LPCSTR text, LPCSTR name) {
    const char* t = text ? text : "";
    // The stored size counts the terminator: "abc" is written as 4 bytes. A null text is stored as
    // an empty string.
    return Report(RegSetValueEx(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t),
                                static_cast<DWORD>(strlen(t) + 1)));
}

BOOL CShredRegKey::WriteInt(int value, LPCSTR name) {
    return WriteDword(static_cast<DWORD>(value), name);
}

BOOL CShredRegKey::WriteDword(DWORD value, LPCSTR name) {
    return Report(
        RegSetValueEx(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

BOOL CShredRegKey::WriteBinary(const void* data, LPCSTR name, DWORD size) {
    return Report(RegSetValueEx(m_hKey, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size));
}

BOOL CShredRegKey::ReadDword(DWORD* value, LPCSTR name, DWORD defaultValue) {
    DWORD type = 0, size = 0;
    const LONG query = RegQueryValueEx(m_hKey, name, nullptr, &type, nullptr, &size);
    // The size is checked as well as the type, because the second query writes into a DWORD of 4
    // bytes. Anything else gives the default.
    if (query == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD v = 0;
        size = sizeof v;
        const LONG result = RegQueryValueEx(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
        if (result == ERROR_SUCCESS)
            *value = v;
        else
            *value = defaultValue;
        return Report(result);
    }
    *value = defaultValue;
    SetLastError(static_cast<DWORD>(query));
    return FALSE;
}

// Negative numbers survive the trip through DWORD: -1 is stored as 0xFFFFFFFF and cast back to -1.
BOOL CShredRegKey::ReadInt(int* value, LPCSTR name, int defaultValue) {
    DWORD copy = static_cast<DWORD>(*value);
    const BOOL ok = ReadDword(&copy, name, static_cast<DWORD>(defaultValue));
    *value = static_cast<int>(copy);
    return ok;
}

BOOL CShredRegKey::ReadBinary(void* buffer, LPCSTR name) {
    DWORD type = 0, size = 0;
    const LONG query = RegQueryValueEx(m_hKey, name, nullptr, &type, nullptr, &size);
    if (query == ERROR_SUCCESS && type == REG_BINARY) {
        return Report(RegQueryValueEx(m_hKey, name, nullptr, &type, static_cast<BYTE*>(buffer), &size));
    }
    SetLastError(static_cast<DWORD>(query));
    return FALSE;
}

BOOL CShredRegKey::ReadString(std::string& text, LPCSTR name, LPCSTR defaultText) {
    text.clear();
    DWORD type = 0, size = 0;
    const LONG query = RegQueryValueEx(m_hKey, name, nullptr, &type, nullptr, &size);
    if (query != ERROR_SUCCESS) {
        text = defaultText ? defaultText : "";
        SetLastError(static_cast<DWORD>(query));
        return FALSE;
    }
    std::vector<char> buf;
    try {
        // One zero byte beyond the reported size keeps the buffer terminated even when the stored
        // data is not, and gives an empty value a buffer to point to.
        buf.assign(static_cast<size_t>(size) + 1, 0);
    } catch (const std::bad_alloc&) {
        ShredReportError("Out of memory.", MB_ICONERROR);
        text = defaultText ? defaultText : "";
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const LONG result =
        RegQueryValueEx(m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    // Stops at the first zero or at the size read: 4 bytes "abc" with terminator and 3 bytes
    // without one both give "abc".
    if (result == ERROR_SUCCESS) text.assign(buf.data(), strnlen(buf.data(), size));
    return Report(result);
}

// A missing value and an empty one both return 0; the last error tells them apart.
DWORD CShredRegKey::GetValueSize(LPCSTR name) {
    DWORD type = 0, size = 0;
    const LONG result = RegQueryValueEx(m_hKey, name, nullptr, &type, nullptr, &size);
    SetLastError(static_cast<DWORD>(result));
    return result == ERROR_SUCCESS ? size : 0;
}

BOOL CShredRegKey::DeleteValue(LPCSTR name) {
    return Report(RegDeleteValue(m_hKey, name));
}

BOOL CShredRegKey::HasNoSubkeys() {
    if (!m_hKey) return FALSE;
    char child[256];
    DWORD chars = sizeof child;
    // Only the first index is asked for: one subkey is enough to answer no, and any failure also
    // counts as no.
    const LONG result = RegEnumKeyEx(m_hKey, 0, child, &chars, nullptr, nullptr, nullptr, nullptr);
    SetLastError(static_cast<DWORD>(result));
    return result == ERROR_NO_MORE_ITEMS;
}

BOOL ShredDeleteKeyTree(HKEY parent, LPCSTR subKey) {
    if (!subKey || !*subKey) {
        SetLastError(ERROR_BADKEY);
        return FALSE;
    }
    HKEY key = nullptr;
    LONG result = RegOpenKeyEx(parent, subKey, 0, KEY_ENUMERATE_SUB_KEYS | DELETE, &key);
    if (result != ERROR_SUCCESS) return Report(result);
    for (;;) {
        char child[256];
        DWORD chars = sizeof child;
        // The index stays 0 because each pass deletes the child it found, which moves the next one
        // to the front.
        if (RegEnumKeyEx(key, 0, child, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (!ShredDeleteKeyTree(key, child)) {
            // The child's error is saved across the close so that the caller learns why the
            // deletion stopped.
            const DWORD error = GetLastError();
            RegCloseKey(key);
            SetLastError(error);
            return FALSE;
        }
    }
    RegCloseKey(key);
    return Report(RegDeleteKey(parent, subKey));
}
