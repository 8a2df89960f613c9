/*
 * Moves option records between member variables and registry values under one key. Save and Load
 * open the key and hand it to Exchange, where a single list of fields serves writing, reading and
 * setting defaults, so both directions use the same value names. The ExchangeString, ExchangeDword
 * and ExchangeBinary helpers each transfer one value and return the registry's error code;
 * Exchange decides whether that error ends the transfer or a fallback is used. The key path must
 * be set before Save or Load.
 */
#include "shared/core/option_record.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Text of a string value as returned: exactly `size` bytes, ending at the first NUL inside
// them; a value without a terminator is never read past its end.
std::string TextOf(const BYTE* data, DWORD size) {
    const void* nul = std::memchr(data, 0, size);
    const size_t n = nul ? static_cast<const BYTE*>(nul) - data : size;
    return std::string(reinterpret_cast<const char*>(data), n);
}

} // namespace

std::string COptionRecord::FormatKeyPath(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    // The measuring pass uses up the argument list it is given, so it runs on a copy and `args`
    // stays fresh for the second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    // One byte more than the text, for the terminator vsnprintf writes; the resize below drops it
    // again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

COptionRecord& COptionRecord::InitKey(COptionRecord& record, HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record.SetKey(root, FormatKeyPath(format, args));
    va_end(args);
    // Sets defaults only: no registry access, hence the null key.
    record.Exchange(nullptr, FALSE, TRUE);
    return record;
}

LONG COptionRecord::Save() {
    HKEY key = nullptr;
    const LONG rc = RegCreateKeyEx(m_hRoot, m_strKeyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const LONG result = Exchange(key, TRUE, FALSE);
    RegCloseKey(key);
    return result;
}

LONG COptionRecord::Load() {
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyEx(m_hRoot, m_strKeyPath.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        // Without a key the record still ends up with its defaults, while the caller gets the
        // error.
        Exchange(nullptr, FALSE, TRUE);
        return rc;
    }
    const LONG result = Exchange(key, FALSE, FALSE);
    RegCloseKey(key);
    return result;
}

LONG COptionRecord::ExchangeString(HKEY key, const char* name, std::string& member, BOOL save) {
    if (save)
        return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(member.c_str()),
                             static_cast<DWORD>(member.size() + 1));
    BYTE first[100];
    DWORD size = sizeof first;
    LONG rc = RegQueryValueEx(key, name, nullptr, nullptr, first, &size);
    if (rc == ERROR_SUCCESS) {
        member = TextOf(first, size);
        return rc;
    }
    // Here `size` has become the length the value needs, so 101 bytes take a second query while
    // 100 fit in the first. On an error the member is left as it was.
    if (rc != ERROR_MORE_DATA) return rc;
    std::vector<BYTE> larger(size);
    rc = RegQueryValueEx(key, name, nullptr, nullptr, larger.data(), &size);
    if (rc == ERROR_SUCCESS) member = TextOf(larger.data(), size);
    return rc;
}

LONG ExchangeRegDword(HKEY key, const char* name, DWORD* member, BOOL save) {
    if (save)
        return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(member), sizeof(DWORD));
    // A value shorter than 4 bytes fills only its own bytes: never leave stale ones above it.
    *member = 0;
    // A longer value fails with ERROR_MORE_DATA instead of overrunning the member, so the caller's
    // fallback applies.
    DWORD size = sizeof(DWORD);
    return RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(member), &size);
}

LONG COptionRecord::ExchangeDword(HKEY key, const char* name, DWORD* member, BOOL save) {
    return ExchangeRegDword(key, name, member, save);
}

LONG COptionRecord::ExchangeBinary(HKEY key, const char* name, CByteBuffer& member, BOOL save) {
    if (save) return RegSetValueEx(key, name, 0, REG_BINARY, member.GetData(), member.GetLength());
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size);
    if (rc != ERROR_SUCCESS || size == 0) return rc;
    // size + 1 would wrap to 0 below.
    if (size == 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
    // The value may be a secret: the working copy wipes itself as the member would.
    CByteBuffer temporary(size + 1, member.IsWiping());
    // The constructor cannot report a failed allocation; the length does.
    if (temporary.GetLength() != size + 1) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD got = size + 1;
    rc = RegQueryValueEx(key, name, nullptr, nullptr, temporary.GetData(), &got);
    if (rc == ERROR_SUCCESS) {
        // Write never shortens, so without this the tail of a longer old value would remain.
        member.Free(false);
        if (!member.Write(got, temporary.GetData(), 0)) rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    return rc;
}

CSmartcardOptions::CSmartcardOptions(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
    Exchange(nullptr, FALSE, TRUE);
}

LONG CSmartcardOptions::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    // Comes before any use of the key, which is null in this mode.
    if (defaultsOnly) {
        m_strSmartCardStore = "eToken";
        m_bEnableSmartcard = 1;
        m_bValidateCert = 0;
        m_PassphraseQuality = 1;
        return ERROR_SUCCESS; // the certificate has no default and stays as it is
    }
    if (save) OnBeforeSave();

    LONG rc = ExchangeString(key, "SmartCardStore", m_strSmartCardStore, save);
    if (rc != ERROR_SUCCESS) {
        // Saving stops at the first error, leaving earlier values written; loading replaces an
        // unreadable value and goes on.
        if (save) return rc;
        m_strSmartCardStore = "eToken";
    }
    struct Scalar {
        const char* name;
        DWORD* member;
        DWORD fallback;
    };
    // Keep these fallbacks equal to the defaults above, so that a missing value and a missing key
    // give the same settings.
    const Scalar scalars[] = {{"m_bEnableSmartcard", &m_bEnableSmartcard, 1},
                              {"m_bValidateCert", &m_bValidateCert, 0},
                              {"m_PassphraseQuality", &m_PassphraseQuality, 1}};
    for (const Scalar& s : scalars) {
        rc = ExchangeDword(key, s.name, s.member, save);
        // A failed load has left the member at 0, so the fallback must be stored after the call:
        // m_bEnableSmartcard goes from 0 to 1.
        if (rc != ERROR_SUCCESS) {
            if (save) return rc;
            *s.member = s.fallback;
        }
    }
    rc = ExchangeBinary(key, "m_SelectedSmartcardCert", m_SelectedSmartcardCert, save);
    // The certificate has no fallback: its error reaches the caller when loading too, and
    // OnAfterLoad is then not called.
    if (rc != ERROR_SUCCESS) return rc;

    if (!save) OnAfterLoad();
    return rc;
}
