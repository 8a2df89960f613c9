// The class library's text type: a std::string (UTF-8) with the few members the suite's
// code calls on it. Anything std::string offers works as well.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/win32/win32.h"

class CString : public std::string {
public:
    CString() = default;
    CString(const char* s) : std::string(s ? s : "") {}
    CString(const char* s, size_t n) : std::string(s ? s : "", s ? n : 0) {}
    CString(const std::string& s) : std::string(s) {}
    CString(std::string&& s) : std::string(std::move(s)) {}
    CString(size_t n, char c) : std::string(n, c) {}

    int GetLength() const { return static_cast<int>(size()); }
    BOOL IsEmpty() const { return empty(); }
    void Empty() { clear(); }
    LPCTSTR GetString() const { return c_str(); }
    char GetAt(int i) const { return at(static_cast<size_t>(i)); }
    // printf-style formatting that replaces the text.
    void Format(LPCTSTR format, ...);
    void FormatV(LPCTSTR format, va_list args);
    void AppendFormat(LPCTSTR format, ...);
    // 0 when equal ignoring ASCII case, else <0 or >0 like strcasecmp.
    int CompareNoCase(LPCTSTR other) const;
    int Compare(LPCTSTR other) const;
    CString Left(int n) const;
    CString Right(int n) const;
    CString Mid(int first, int n = -1) const;
    int Find(char c, int start = 0) const;
    int Find(LPCTSTR sub, int start = 0) const;
    int ReverseFind(char c) const;
    CString& MakeUpper();
    CString& MakeLower();
    CString& Trim();
    CString& TrimLeft();
    CString& TrimRight();
    int Replace(LPCTSTR from, LPCTSTR to);
    // The text of string resource `id` from the current resource library; FALSE when
    // there is none (the text is then empty).
    BOOL LoadString(UINT id);
};

// printf-style formatting into a new std::string.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* format, va_list args);

// The class library's array of texts.
using CStringArray = std::vector<CString>;
