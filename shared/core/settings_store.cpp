/*
 * Reads and writes named values grouped in sections, in an INI file while m_pszIniFile is set and
 * otherwise in registry keys below a base key. UseIniFile can switch the form between calls, and
 * values are not carried over. In the registry form each call builds the section path, opens or
 * creates that key, handles one value and closes the key again. Getters never create a section
 * there; writers create a missing one.
 */
#include "shared/core/settings_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kTextBuffer = 256;
constexpr DWORD kTextLimit = 255;   // bytes read, terminator included
constexpr DWORD kBinaryLimit = 256; // bytes read

char* CopyText(const char* text) {
    const size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

} // namespace

CSettingsStore::CSettingsStore(HKEY root, const char* baseKey) : m_hRoot(root) {
    m_pszBaseKey = CopyText(baseKey ? baseKey : "");
    m_nBaseKeyLength = m_pszBaseKey ? static_cast<int>(std::strlen(m_pszBaseKey)) : 0;
}

// Frees the two owned text copies; the root key handle is not closed here and stays with whoever
// opened it.
CSettingsStore::~CSettingsStore() {
    std::free(m_pszIniFile);
    std::free(m_pszBaseKey);
}

void CSettingsStore::UseIniFile(const char* path) {
    std::free(m_pszIniFile);
    m_pszIniFile = path ? CopyText(path) : nullptr;
}

char* CSettingsStore::SectionKey(const char* section) const {
    if (!m_pszBaseKey) return nullptr;
    if (!section || !*section) return CopyText(m_pszBaseKey);
    // Counts the base key, one backslash and the section; the terminator is added in malloc. "A"
    // and "B" give 3, so 4 bytes for "A\B". The caller frees the result.
    const size_t n = static_cast<size_t>(m_nBaseKeyLength) + 1 + std::strlen(section);
    char* key = static_cast<char*>(std::malloc(n + 1));
    if (key) std::snprintf(key, n + 1, "%s\\%s", m_pszBaseKey, section);
    return key;
}

// A missing section and a failed allocation both give null. The caller closes a key it gets.
HKEY CSettingsStore::OpenSection(const char* section) const {
    char* path = SectionKey(section);
    if (!path) return nullptr;
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyEx(m_hRoot, path, 0, KEY_READ, &key);
    std::free(path);
    return rc == ERROR_SUCCESS ? key : nullptr;
}

HKEY CSettingsStore::CreateSection(const char* section) const {
    char* path = SectionKey(section);
    if (!path) return nullptr;
    HKEY key = nullptr;
    const LONG rc = RegCreateKeyEx(m_hRoot, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                   &key, nullptr);
    std::free(path);
    return rc == ERROR_SUCCESS ? key : nullptr;
}

BOOL CSettingsStore::GetString(const char* section, const char* key, std::string& out,
                               const char* defaultValue) {
    out.clear();
    char buffer[kTextBuffer] = {};
    size_t length = 0;
    if (m_pszIniFile) {
        length = GetPrivateProfileString(section, key, defaultValue ? defaultValue : "", buffer, kTextLimit,
                                         m_pszIniFile);
    } else {
        if (!m_pszBaseKey) return FALSE;
        if (HKEY k = OpenSection(section)) {
            DWORD size = kTextLimit;
            // The type is not asked for, so a value of another type is also taken as text. One
            // longer than 255 bytes makes the query fail, and the default is used.
            if (RegQueryValueEx(k, key, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS) {
                // Exactly the bytes returned, up to the first terminator: an empty value is
                // empty, a value without a terminator is not read past its end.
                const void* nul = std::memchr(buffer, 0, size);
                length = nul ? static_cast<const char*>(nul) - buffer : size;
            }
            RegCloseKey(k);
        }
        // An empty stored value also falls back to the default. A default of 255 or more
        // characters is not used, and the call then gives FALSE with out empty.
        if (length == 0 && defaultValue && std::strlen(defaultValue) < kTextLimit) {
            length = std::strlen(defaultValue);
            std::memcpy(buffer, defaultValue, length);
        }
    }
    if (length == 0) return FALSE;
    out.assign(buffer, length);
    return TRUE;
}

BOOL CSettingsStore::GetInt(const char* section, const char* key, int* out, int defaultValue) {
    if (m_pszIniFile) {
        *out = static_cast<int>(GetPrivateProfileInt(section, key, defaultValue, m_pszIniFile));
        return TRUE;
    }
    bool read = false;
    if (HKEY k = OpenSection(section)) {
        // Into a cleared word first: a short value must not leave stale bytes in *out.
        DWORD value = 0, size = sizeof value;
        if (RegQueryValueEx(k, key, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS) {
            *out = static_cast<int>(value);
            read = true;
        }
        RegCloseKey(k);
    }
    if (read) return TRUE;
    // A default of 0 counts as no default in the registry form: the result is FALSE and *out keeps
    // its old value. The INI form gives TRUE even then.
    if (defaultValue != 0) {
        *out = defaultValue;
        return TRUE;
    }
    return FALSE;
}

BOOL CSettingsStore::GetBinary(const char* section, const char* key, CByteBuffer& out) {
    out.Free(false);
    if (m_pszIniFile) {
        char buffer[kTextBuffer];
        GetPrivateProfileString(section, key, "", buffer, kTextBuffer, m_pszIniFile);
        return FALSE; // the INI form keeps no bytes
    }
    HKEY k = OpenSection(section);
    if (!k) return FALSE;
    // The temporary buffer takes over the wiping setting of out, as it holds the same bytes for a
    // while.
    CByteBuffer local(kBinaryLimit, out.IsWiping());
    DWORD size = kBinaryLimit;
    const LONG rc = RegQueryValueEx(k, key, nullptr, nullptr, local.GetData(), &size);
    RegCloseKey(k);
    // A value longer than 256 bytes fails the query. The length test also rejects a buffer that
    // did not get its full size, even if the query reported success.
    if (rc != ERROR_SUCCESS || local.GetLength() != kBinaryLimit) return FALSE;
    if (size == 0) return TRUE;
    return out.Write(size, local.GetData(), 0) ? TRUE : FALSE;
}

BOOL CSettingsStore::WriteString(const char* section, const char* key, const std::string& text) {
    if (m_pszIniFile) return WritePrivateProfileString(section, key, text.c_str(), m_pszIniFile) == 1;
    HKEY k = CreateSection(section);
    if (!k) return FALSE;
    // The terminator is stored too, so the longest text GetString can read back has 254
    // characters; with 255 the value takes 256 bytes and exceeds its limit.
    const LONG rc = RegSetValueEx(k, key, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>(text.size() + 1));
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

BOOL CSettingsStore::WriteInt(const char* section, const char* key, long value) {
    if (m_pszIniFile) {
        char text[32];
        std::snprintf(text, sizeof text, "%ld", value);
        return WritePrivateProfileString(section, key, text, m_pszIniFile) == 1;
    }
    HKEY k = CreateSection(section);
    if (!k) return FALSE;
    // The registry form keeps 32 bits. -1 is stored as 0xFFFFFFFF, and the cast in GetInt turns it
    // back into -1.
    const DWORD v = static_cast<DWORD>(value);
    const LONG rc = RegSetValueEx(k, key, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}

BOOL CSettingsStore::WriteBinary(const char* section, const char* key, const CByteBuffer& bytes) {
    if (m_pszIniFile) return FALSE;
    HKEY k = CreateSection(section);
    if (!k) return FALSE;
    // GetBinary reads at most 256 bytes, so a longer value is stored but cannot be read back
    // through this class.
    const LONG rc = RegSetValueEx(k, key, 0, REG_BINARY, bytes.GetData(), bytes.GetLength());
    RegCloseKey(k);
    return rc == ERROR_SUCCESS;
}
