/*
 * Reads a file into a buffer or replaces a file with a buffer's contents. The constructor chosen
 * fixes the direction: one opens a real file handle, the other checks the target and wraps a
 * PendingWrite in a handle. ReadAll and WriteAll tell the two apart by asking the handle for a
 * PendingWrite. A null m_hFile means not open, and both then fail.
 */
#include "shared/core/whole_file.h"

#include "platform/files/files.h"

#include <unistd.h>

#include <cerrno>

namespace {

// The write side: the target's path and everything written so far. Each complete
// WriteAll replaces the file with that as one step.
struct PendingWrite : win32::HandleObject {
    std::string path;
    // Changes only after a replacement has succeeded, so it matches what this object last put in
    // the file.
    CByteBuffer written{0, true};
};

// write may take fewer bytes than asked, so the loop moves on by what was taken. An interrupted
// call is repeated; any other error ends it with false.
bool WriteAllTo(int fd, const BYTE* data, size_t size) {
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

CWholeFile::CWholeFile(const char* path) {
    HANDLE file = CreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFile reports failure as INVALID_HANDLE_VALUE, which is not null, so it is filtered out
    // to keep null as the one sign of "not open".
    if (file != INVALID_HANDLE_VALUE) m_hFile = file;
}

CWholeFile::CWholeFile(const char* path, const CByteBuffer& contents) {
    if (!path || !*path) return;
    // Refuse now what the replacement would refuse later: a target outside the fence, a
    // folder, a read-only file or a missing folder.
    if (hv::files::CheckDestructivePath(path) != ERROR_SUCCESS) return;
    const DWORD attributes = GetFileAttributes(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return;
    const std::string text(path);
    const size_t slash = text.rfind('/');
    // "name" gives ".", "/name" gives "/" and "/a/name" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    const DWORD folder_attributes = GetFileAttributes(folder.c_str());
    if (folder_attributes == INVALID_FILE_ATTRIBUTES || !(folder_attributes & FILE_ATTRIBUTE_DIRECTORY))
        return;

    auto* pending = new PendingWrite;
    pending->path = text;
    m_hFile = win32::MakeHandle(pending);
    m_Contents.Assign(contents);
}

CWholeFile::~CWholeFile() {
    Close();
    m_Contents.Free(false);
}

BOOL CWholeFile::Close() {
    if (!m_hFile) return FALSE;
    CloseHandle(m_hFile);
    m_hFile = nullptr;
    return TRUE;
}

HRESULT CWholeFile::ReadAll(DWORD count) {
    if (!m_hFile || win32::HandleAs<PendingWrite>(m_hFile)) return E_FAIL;
    if (count == 0) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(m_hFile, &size)) return E_FAIL;
        // The buffer holds at most 4 GiB - 1 bytes: a larger file is refused, never cut.
        if (size.QuadPart < 0 || size.QuadPart > 0xFFFFFFFFLL) return E_FAIL;
        count = static_cast<DWORD>(size.QuadPart);
    }
    // Allocate also refuses a buffer that already holds data, so a second ReadAll fails here.
    if (!m_Contents.Allocate(count, true)) return E_FAIL;
    DWORD total = 0;
    while (total < count) {
        DWORD got = 0;
        if (!ReadFile(m_hFile, m_Contents.GetData() + total, count - total, &got, nullptr)) return E_FAIL;
        // Zero bytes without an error is the end of the file; leaving the loop here avoids
        // spinning when the file is shorter than count.
        if (got == 0) break;
        total += got;
    }
    return total == count ? S_OK : E_FAIL;
}

HRESULT CWholeFile::WriteAll(DWORD count) {
    auto* pending = win32::HandleAs<PendingWrite>(m_hFile);
    if (!pending) return E_FAIL;
    if (m_Contents.GetLength() == 0) return E_FAIL;
    if (count == 0) count = m_Contents.GetLength();
    if (count > m_Contents.GetLength()) return E_FAIL;

    // Works on a copy, so a failed append or replacement leaves the record as it was and a retry
    // does not add the same bytes twice.
    CByteBuffer next(pending->written, true);
    if (!next.Append(count, m_Contents.GetData())) return E_FAIL;
    // The whole accumulated text is written each time: after 70000 bytes, a WriteAll(3) replaces
    // the file with 70003.
    const DWORD rc = hv::files::ReplaceFileAtomically(
        pending->path, [&](int fd) { return WriteAllTo(fd, next.GetData(), next.GetLength()); });
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return E_FAIL;
    }
    pending->written.Swap(next);
    return S_OK;
}
