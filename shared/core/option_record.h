// Settings records: objects whose members are bound to named values under one registry key.
// A record lists its members once, in Exchange, which serves to save them, to load them (a
// value that cannot be read takes the member's default) and to set the defaults without
// touching the registry.
#pragma once

#include "platform/registry/registry.h"
#include "shared/core/byte_buffer.h"

#include <cstdarg>
#include <string>

class COptionRecord {
public:
    COptionRecord() = default;
    // Records are not copied through the base; derived records that allow it say so.
    COptionRecord(const COptionRecord&) = default;
    COptionRecord& operator=(const COptionRecord&) = default;

    // save: write every member; !save && !defaultsOnly: read every member; defaultsOnly:
    // assign the defaults (key is null and unused). Returns a registry error (0 success).
    virtual LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) = 0;
    virtual void OnBeforeSave() {}
    virtual void OnAfterLoad() {}

    // Creates or opens the key and writes every member; the first failing value stops it.
    LONG Save();
    // Reads every member. A key that cannot be opened gives the defaults and its error.
    LONG Load();

    // Points the record at root\key path (the path formatted from `format` and the
    // arguments) and puts it back to its defaults, as a freshly constructed record.
    static COptionRecord& InitKey(COptionRecord& record, HKEY root, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    const std::string& GetKeyPath() const { return m_strKeyPath; }
    HKEY GetRoot() const { return m_hRoot; }

    // Value helpers: each makes the one call (or pair of calls) its value needs and returns
    // that registry error.
    static LONG ExchangeString(HKEY key, const char* name, std::string& member, BOOL save);
    static LONG ExchangeDword(HKEY key, const char* name, DWORD* member, BOOL save);
    static LONG ExchangeBinary(HKEY key, const char* name, CByteBuffer& member, BOOL save);

protected:
    virtual ~COptionRecord() = default;
    void SetKey(HKEY root, std::string keyPath) {
        m_hRoot = root;
        m_strKeyPath = std::move(keyPath);
    }
    static std::string FormatKeyPath(const char* format, va_list args);

    std::string m_strKeyPath;
    HKEY m_hRoot = nullptr;
};

// The DWORD helper as a free function, for code that is not a record.
LONG ExchangeRegDword(HKEY key, const char* name, DWORD* member, BOOL save);

// The record of smartcard use: HKEY_CURRENT_USER "Software\Pellory\Halvorn\1.0\Smartcards".
class CSmartcardOptions : public COptionRecord {
public:
    // Formats the key path (when a format is given) and sets the defaults; reads nothing.
    CSmartcardOptions(HKEY root, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~CSmartcardOptions() = default;

    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    DWORD m_bEnableSmartcard = 1;
    DWORD m_bValidateCert = 0;
    DWORD m_PassphraseQuality = 1;
    std::string m_strSmartCardStore = "eToken";
    // Has no default: loading it when the value is missing ends the load with that error.
    CByteBuffer m_SelectedSmartcardCert{0, false};
};
