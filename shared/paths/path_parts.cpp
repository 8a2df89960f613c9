/*
 * Cuts a path into its parts in fixed buffers, and finds a substring that lies on character
 * boundaries. Split copies the path into m_szPath first and works on that copy, going from the
 * drive to the last separator and then to the last dot.
 */
#include "shared/paths/path_parts.h"

#include <cstring>

namespace {
// A part too long for its buffer is cut to size - 1 bytes, which leaves room for the terminator.
void CopyPart(char* out, size_t size, const char* begin, const char* end) {
    size_t n = static_cast<size_t>(end - begin);
    if (n >= size) n = size - 1;
    memcpy(out, begin, n);
    out[n] = 0;
}
} // namespace

CPathParts::CPathParts(const char* path) {
    memset(m_szPath, 0, sizeof m_szPath);
    memset(m_szDrive, 0, sizeof m_szDrive);
    memset(m_szDir, 0, sizeof m_szDir);
    memset(m_szFileName, 0, sizeof m_szFileName);
    memset(m_szExt, 0, sizeof m_szExt);
    if (path) Split(path);
}

int CPathParts::Split(const char* path) {
    if (!path) return 0;
    strncpy(m_szPath, path, sizeof m_szPath - 1);
    m_szPath[sizeof m_szPath - 1] = 0;
    const char* p = m_szPath;
    const char* end = p + strlen(p);
    m_szDrive[0] = m_szDir[0] = m_szFileName[0] = m_szExt[0] = 0;
    if (end - p >= 2 && p[1] == ':') {
        CopyPart(m_szDrive, sizeof m_szDrive, p, p + 2);
        p += 2;
    }
    const char* last_sep = nullptr;
    for (const char* q = p; q < end; ++q)
        if (*q == '/' || *q == '\\') last_sep = q;
    const char* name = p;
    if (last_sep) {
        CopyPart(m_szDir, sizeof m_szDir, p, last_sep + 1);
        name = last_sep + 1;
    }
    // The search starts after the last separator, so a dot in a folder name is not taken for an
    // extension. "C:\dir.d\a.tar.gz" gives "C:", "\dir.d\", "a.tar" and ".gz"; a name such as
    // ".abc" is all extension.
    const char* dot = nullptr;
    for (const char* q = name; q < end; ++q)
        if (*q == '.') dot = q;
    CopyPart(m_szFileName, sizeof m_szFileName, name, dot ? dot : end);
    if (dot) CopyPart(m_szExt, sizeof m_szExt, dot, end);
    return 1;
}

namespace {
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
} // namespace

const char* FindMultibyteSubstring(const char* text, const char* pattern) {
    if (!text || !pattern) return nullptr;
    // UTF-8 is self-synchronising: a byte match that starts and ends on character
    // boundaries is a match of whole characters (a pattern that is not valid UTF-8 could
    // otherwise match inside one).
    const size_t length = strlen(pattern);
    for (const char* found = strstr(text, pattern); found; found = strstr(found + 1, pattern)) {
        // found[length] is at most the text's terminator, so the read stays inside the string. The
        // single byte A9 is found within C3 A9 but passed over, as it is a continuation byte.
        if (!IsContinuationByte(found[0]) && !IsContinuationByte(found[length])) return found;
        if (!found[0]) break;
    }
    return nullptr;
}
