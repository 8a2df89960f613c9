/*
 * Implements text formatting, slicing, searching and editing on top of std::string, followed by
 * plain functions on rectangles. The formatting members all build their result in StrFormatV
 * before touching the string. Positions and counts are ints in bytes, with -1 for not found, and
 * out-of-range arguments are clamped or answered with -1 instead of reaching std::string, which
 * would throw.
 */
#include "platform/ui/cstring.h"

#include "platform/ui/resources.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <strings.h>

std::string StrFormatV(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // pass that writes.
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    // The extra byte is for the terminator, which lands in the string's own terminator slot. For
    // "%d" with 42, n is 2 and the limit is 3.
    vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string StrFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = StrFormatV(format, args);
    va_end(args);
    return s;
}

void CString::FormatV(LPCTSTR format, va_list args) { assign(StrFormatV(format, args)); }

void CString::Format(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::AppendFormat(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    append(StrFormatV(format, args));
    va_end(args);
}

int CString::CompareNoCase(LPCTSTR other) const { return strcasecmp(c_str(), other ? other : ""); }
int CString::Compare(LPCTSTR other) const { return compare(other ? other : ""); }

CString CString::Left(int n) const { return substr(0, static_cast<size_t>(std::clamp(n, 0, GetLength()))); }
CString CString::Right(int n) const {
    n = std::clamp(n, 0, GetLength());
    return substr(size() - static_cast<size_t>(n));
}
// Clamping first keeps substr from throwing. A negative n means up to the end, and a too large n
// is cut by substr.
CString CString::Mid(int first, int n) const {
    first = std::clamp(first, 0, GetLength());
    if (n < 0) return substr(static_cast<size_t>(first));
    return substr(static_cast<size_t>(first), static_cast<size_t>(n));
}
int CString::Find(char c, int start) const {
    if (start < 0 || start > GetLength()) return -1;
    const size_t p = find(c, static_cast<size_t>(start));
    return p == npos ? -1 : static_cast<int>(p);
}
int CString::Find(LPCTSTR sub, int start) const {
    if (!sub || start < 0 || start > GetLength()) return -1;
    const size_t p = find(sub, static_cast<size_t>(start));
    return p == npos ? -1 : static_cast<int>(p);
}
int CString::ReverseFind(char c) const {
    const size_t p = rfind(c);
    return p == npos ? -1 : static_cast<int>(p);
}
CString& CString::MakeUpper() {
    // The cast matters because toupper is undefined for negative char values. Conversion goes byte
    // by byte, so multi-byte UTF-8 letters are not converted as characters.
    for (auto& ch : *this) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return *this;
}
CString& CString::MakeLower() {
    for (auto& ch : *this) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return *this;
}
CString& CString::TrimLeft() {
    size_t i = 0;
    while (i < size() && isspace(static_cast<unsigned char>((*this)[i]))) ++i;
    erase(0, i);
    return *this;
}
CString& CString::TrimRight() {
    while (!empty() && isspace(static_cast<unsigned char>(back()))) pop_back();
    return *this;
}
CString& CString::Trim() { return TrimRight().TrimLeft(); }
int CString::Replace(LPCTSTR from, LPCTSTR to) {
    if (!from || !*from) return 0;
    // Copies are taken because the arguments may point into this string, whose buffer changes
    // below.
    const std::string f(from), t(to ? to : "");
    int count = 0;
    // The search resumes after the inserted text, so a replacement containing the searched text
    // cannot loop: "a" to "aa" turns "aba" into "aabaa" and returns 2.
    for (size_t p = find(f); p != npos; p = find(f, p + t.size())) {
        replace(p, f.size(), t);
        ++count;
    }
    return count;
}
BOOL CString::LoadString(UINT id) {
    const HvResourceEntry* e = hv::ui::FindResource(nullptr, RT_STRING, id);
    if (!e) {
        clear();
        return FALSE;
    }
    assign(static_cast<const char*>(e->data), e->size);
    return TRUE;
}

// ---- rectangles -------------------------------------------------------------------------
#include "platform/ui/win_types.h"

BOOL SetRect(LPRECT r, int left, int top, int right, int bottom) {
    if (!r) return FALSE;
    *r = RECT{left, top, right, bottom};
    return TRUE;
}
BOOL SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
BOOL OffsetRect(LPRECT r, int dx, int dy) {
    if (!r) return FALSE;
    r->left += dx;
    r->right += dx;
    r->top += dy;
    r->bottom += dy;
    return TRUE;
}
BOOL InflateRect(LPRECT r, int dx, int dy) {
    if (!r) return FALSE;
    r->left -= dx;
    r->right += dx;
    r->top -= dy;
    r->bottom += dy;
    return TRUE;
}
BOOL IsRectEmpty(const RECT* r) { return !r || r->right <= r->left || r->bottom <= r->top; }
// The right and bottom edges lie outside, so adjoining rectangles never both contain a point.
BOOL PtInRect(const RECT* r, POINT p) {
    return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return FALSE;
    // Built in a local so that out may be the same rectangle as a or b. Rectangles that merely
    // touch, such as 0..10 and 10..20, give left equal to right and count as empty.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        SetRectEmpty(out);
        return FALSE;
    }
    *out = r;
    return TRUE;
}
