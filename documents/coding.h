// The field coders of the document formats: big-endian numbers, fixed-width 8-bit texts and
// length-prefixed items, written into a CByteBuffer and read from a bounded byte range.
// Every read is checked against the bytes that remain, in 64 bits, before anything is
// copied or allocated: a length from a hostile file can never reach past its input.
#pragma once

#include "platform/win32/win32.h"
#include "shared/core/byte_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hv::documents {

// Writing (the buffer grows as CByteBuffer::Write grows it; false when it cannot).
bool PutByte(CByteBuffer& buffer, DWORD offset, BYTE value);
bool PutBe16(CByteBuffer& buffer, DWORD offset, WORD value);
bool PutBe32(CByteBuffer& buffer, DWORD offset, DWORD value);
// The text's bytes cut to `width` at the last whole UTF-8 character that fits, then zeros
// up to `width` (a text that fills the field has no terminating zero).
bool PutText(CByteBuffer& buffer, DWORD offset, const std::string& text, DWORD width);
// The longest prefix of `text` of at most `width` bytes that ends on a character boundary.
size_t FittingTextLength(const std::string& text, size_t width);

// A read-only view of `size` bytes; reads past the end fail and change nothing.
class CFieldReader {
public:
    CFieldReader(const BYTE* data, uint64_t size) : m_pData(data), m_nSize(data ? size : 0) {}
    explicit CFieldReader(const CByteBuffer& buffer) : CFieldReader(buffer.GetData(), buffer.GetLength()) {}

    uint64_t Size() const { return m_nSize; }
    const BYTE* Data() const { return m_pData; }
    bool Fits(uint64_t offset, uint64_t count) const { return offset <= m_nSize && count <= m_nSize - offset; }
    // The byte at the offset, 0 at or past the end (as CByteBuffer::GetByte).
    BYTE Byte(uint64_t offset) const { return offset < m_nSize ? m_pData[offset] : 0; }
    bool Flag(uint64_t offset) const { return Byte(offset) == 1; }
    bool Be16(uint64_t offset, WORD* out) const;
    bool Be32(uint64_t offset, DWORD* out) const;
    // Up to the first zero or the full width; false when the field reaches past the end.
    bool Text(uint64_t offset, DWORD width, std::string* out) const;
    bool Bytes(uint64_t offset, uint64_t count, void* out) const;
    // Replaces `out` with `count` bytes from the offset (an empty buffer for 0).
    bool Blob(uint64_t offset, uint64_t count, CByteBuffer& out) const;
    CFieldReader Sub(uint64_t offset, uint64_t count) const {
        return Fits(offset, count) ? CFieldReader(m_pData + offset, count) : CFieldReader(nullptr, 0);
    }

private:
    const BYTE* m_pData;
    uint64_t m_nSize;
};

// Items as they travel in lists: a 4-byte length M and M bytes each.
uint64_t ItemsSize(const std::vector<CByteBuffer>& items);
// Writes the items from the offset on; false at the first write that fails.
bool PutItems(CByteBuffer& buffer, DWORD offset, const std::vector<CByteBuffer>& items, DWORD* end = nullptr);
// Reads `count` items from the offset; items of length 0 add nothing. False when a length
// reaches past the reader's end (the items read so far stay in `out`).
bool ReadItems(const CFieldReader& reader, uint64_t offset, uint64_t count, std::vector<CByteBuffer>& out,
               uint64_t* end = nullptr);

} // namespace hv::documents
