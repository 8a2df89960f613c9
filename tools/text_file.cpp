/*
 * Gathers text in memory, puts a carriage return before every line feed, and writes the buffer out
 * once it holds 64 KB or on Close. After a failed write nothing more goes out until Create clears
 * the flag.
 */
#include "tools/text_file.h"

#include "platform/files/changes.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}

bool CTextFileWriter::Create(const std::string& path) {
    Close();
    m_bFailed = false;
    m_buffer.clear();
    const DWORD rc = hv::files::OpenForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, &m_fd);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return false;
    }
    return true;
}

bool CTextFileWriter::WriteString(std::string_view text) {
    if (!m_fd || m_bFailed) return false;
    for (char ch : text) {
        // A carriage return already in the text stays, so "a\r\n" comes out as "a\r\r\n".
        if (ch == '\n') m_buffer += '\r';
        m_buffer += ch;
    }
    return m_buffer.size() < kFlushAt || Flush();
}

bool CTextFileWriter::Flush() {
    size_t done = 0;
    while (!m_bFailed && done < m_buffer.size()) {
        const ssize_t n = write(m_fd.get(), m_buffer.data() + done, m_buffer.size() - done);
        // A signal cut in before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) m_bFailed = true;
        else done += static_cast<size_t>(n);
    }
    m_buffer.erase(0, done);
    return !m_bFailed;
}

bool CTextFileWriter::Close() {
    if (!m_fd) return !m_bFailed;
    Flush();
    if (close(m_fd.release()) != 0) m_bFailed = true;
    m_buffer.clear();
    return !m_bFailed;
}
