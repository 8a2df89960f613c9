// Fixed-buffer split of a path into drive, directory, file name and extension, as the
// run-time library's path split does it ('/' and '\' both separate; "C:" is a drive).
#pragma once

#include "platform/ui/cstring.h"

class CPathParts {
public:
    explicit CPathParts(const char* path = nullptr);
    // 0 for a null path, else 1 after splitting at most 259 bytes of it.
    int Split(const char* path);
    CString GetDrive() const { return m_szDrive; }
    CString GetDirectory() const { return m_szDir; }
    CString GetFileName() const { return m_szFileName; }
    CString GetExtension() const { return m_szExt; }
    CString GetPath() const { return m_szPath; }

    char m_szPath[260];
    char m_szDrive[3];
    char m_szDir[256];
    char m_szFileName[256];
    char m_szExt[256];
};

// The first occurrence of `pattern` in `text` as whole characters (UTF-8), or nullptr.
const char* FindMultibyteSubstring(const char* text, const char* pattern);
