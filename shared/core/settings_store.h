// Single typed values addressed by a section and a key: in the registry a section is a
// subkey of the base key and a key is a value name; in INI mode, a section and key of the
// file. Every operation opens what it needs, makes one call and closes it again; failures
// are FALSE, never thrown.
#pragma once

#include "platform/registry/registry.h"
#include "shared/core/byte_buffer.h"

#include <string>

class CSettingsStore {
public:
    CSettingsStore(HKEY root, const char* baseKey);
    virtual ~CSettingsStore();
    CSettingsStore(const CSettingsStore&) = delete;
    CSettingsStore& operator=(const CSettingsStore&) = delete;

    // Switches the store to an INI file (nothing in the suite does; the INI branches are
    // part of the class all the same). Null goes back to the registry.
    void UseIniFile(const char* path);
    bool IsIniBacked() const { return m_pszIniFile != nullptr; }

    // Base key alone for an empty section, else base key + "\" + section; the caller frees
    // the block with free(). Null when it cannot be allocated.
    char* SectionKey(const char* section) const;

    BOOL GetString(const char* section, const char* key, std::string& out, const char* defaultValue);
    BOOL GetInt(const char* section, const char* key, int* out, int defaultValue);
    BOOL GetBinary(const char* section, const char* key, CByteBuffer& out);
    BOOL WriteString(const char* section, const char* key, const std::string& text);
    BOOL WriteInt(const char* section, const char* key, long value);
    BOOL WriteBinary(const char* section, const char* key, const CByteBuffer& bytes);

private:
    // Opens the section key for reading, or creates it for setting values; null on failure.
    HKEY OpenSection(const char* section) const;
    HKEY CreateSection(const char* section) const;

    char* m_pszIniFile = nullptr;
    char* m_pszBaseKey = nullptr;
    HKEY m_hRoot;
    int m_nBaseKeyLength = 0;
};
