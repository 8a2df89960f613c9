// The shredder's wrapper round one open registry key. Every operation leaves the
// registry's result code as the thread's last error and returns TRUE exactly when it is 0.
#pragma once

#include "platform/registry/registry.h"
#include "platform/win32/win32.h"

#include <string>

// The key that holds the shredder's settings and its method library.
inline constexpr const char* kShredderKeyPath = "Software\\Pellory\\Shredder\\1.0";

class CShredRegKey {
public:
    CShredRegKey() = default;
    ~CShredRegKey() { Close(); }
    CShredRegKey(const CShredRegKey&) = delete;
    CShredRegKey& operator=(const CShredRegKey&) = delete;

    void Close();
    BOOL Open(HKEY root, LPCSTR subKey, BOOL create);

    BOOL WriteString(LPCSTR text, LPCSTR name);
    BOOL WriteInt(int value, LPCSTR name);
    BOOL WriteDword(DWORD value, LPCSTR name);
    BOOL WriteBinary(const void* data, LPCSTR name, DWORD size);

    BOOL ReadString(std::string& text, LPCSTR name, LPCSTR defaultText);
    BOOL ReadInt(int* value, LPCSTR name, int defaultValue);
    BOOL ReadDword(DWORD* value, LPCSTR name, DWORD defaultValue);
    // The buffer must hold the whole value (ask GetValueSize first).
    BOOL ReadBinary(void* buffer, LPCSTR name);

    DWORD GetValueSize(LPCSTR name);
    BOOL DeleteValue(LPCSTR name);
    BOOL HasNoSubkeys();

    HKEY Handle() const { return m_hKey; }

private:
    HKEY m_hKey = nullptr;
};

// Deletes a subkey with everything below it, deepest first.
BOOL ShredDeleteKeyTree(HKEY parent, LPCSTR subKey);
