// A whole file read into a byte buffer, or a byte buffer written out as a whole file, in
// one call. Writing never leaves a half-written file: the bytes go to a temporary file
// beside the target, which replaces the target only once every byte is on disk.
#pragma once

#include "platform/win32/com_types.h"
#include "platform/win32/win32.h"
#include "shared/core/byte_buffer.h"

#include <string>


class CWholeFile {
public:
    // Opens an existing file for reading; on failure no file is held.
    explicit CWholeFile(const char* path);
    // Prepares to write the file (its folder must exist and the file must be writable);
    // on success the contents become a copy of `contents`, else they stay empty.
    CWholeFile(const char* path, const CByteBuffer& contents);
    virtual ~CWholeFile();
    CWholeFile(const CWholeFile&) = delete;
    CWholeFile& operator=(const CWholeFile&) = delete;

    virtual BOOL IsOpen() const { return m_hFile != nullptr; }
    // count 0: the whole file. E_FAIL for an empty file, a file too large for the buffer,
    // contents that already hold data, or a short read.
    virtual HRESULT ReadAll(DWORD count);
    // count 0: the whole contents. The file becomes what has been written through this
    // object so far; E_FAIL (the file as it was) when any byte could not be written.
    virtual HRESULT WriteAll(DWORD count);
    BOOL Close();

    CByteBuffer m_Contents{0, false};

private:
    HANDLE m_hFile = nullptr;
};
