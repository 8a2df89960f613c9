// A file written in text mode, as the run-time library of the platform the reports were
// designed for writes one: every line feed written becomes carriage return and line feed.
// This platform has no text mode, so reports that readers expect with CR LF line ends
// (the file compare report, the shred results report) are written through this class.
//
// The file is created (or an existing one replaced in place) through the file layer's
// fenced open, never through a link. Writing stops at the first failure; what was written
// stays in the file.
#pragma once

#include "platform/files/unique_fd.h"

#include <cstddef>
#include <string>
#include <string_view>

class CTextFileWriter {
public:
    CTextFileWriter() = default;
    ~CTextFileWriter() { Close(); }
    CTextFileWriter(const CTextFileWriter&) = delete;
    CTextFileWriter& operator=(const CTextFileWriter&) = delete;

    // Creates the file, emptying one that exists. FALSE (with the Win32 error in
    // GetLastError) when it cannot be opened.
    bool Create(const std::string& path);
    // Writes the text with every "\n" turned into "\r\n"; false once a write has failed
    // (later writes do nothing).
    bool WriteString(std::string_view text);
    // Flushes and closes; false when a write or the close failed.
    bool Close();
    bool IsOpen() const { return static_cast<bool>(m_fd); }
    bool Failed() const { return m_bFailed; }

private:
    bool Flush();

    hv::files::UniqueFd m_fd;
    std::string m_buffer;
    bool m_bFailed = false;
};
