/*
 * Stores and loads big-endian numbers, fixed-width texts and length-prefixed items at offsets the
 * caller works out. The Put functions write into a CByteBuffer, and the list writer builds on the
 * 32-bit one. The reader's methods test Fits before they touch the bytes, and the list reader goes
 * through them. A false result stops the work but does not undo what was already written.
 */
#include "documents/coding.h"

#include "volume/endian.h"

#include <cstring>

namespace hv::documents {

bool PutByte(CByteBuffer& buffer, DWORD offset, BYTE value) {
    return buffer.Write(1, &value, offset);
}

bool PutBe16(CByteBuffer& buffer, DWORD offset, WORD value) {
    const BYTE bytes[2] = {static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
    return buffer.Write(2, bytes, offset);
}

bool PutBe32(CByteBuffer& buffer, DWORD offset, DWORD value) {
    BYTE bytes[4];
    hv::StoreBe32(bytes, value);
    return buffer.Write(4, bytes, offset);
}

// The byte tested is the first one cut off: if it is a continuation byte, its character began
// earlier and has to go whole. With bytes 61 62 C3 A9 and width 3, byte 3 is A9, so n drops to 2,
// where C3 starts a character, and 2 is returned.
size_t FittingTextLength(const std::string& text, size_t width) {
    if (text.size() <= width) return text.size();
    size_t n = width;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

bool PutText(CByteBuffer& buffer, DWORD offset, const std::string& text, DWORD width) {
    if (width == 0) return true;
    const size_t n = FittingTextLength(text, width);
    if (!buffer.Write(static_cast<DWORD>(n), text.data(), offset)) return false;
    if (n < width && !buffer.Fill(0, offset + static_cast<DWORD>(n), width - static_cast<DWORD>(n))) return false;
    return true;
}

bool CFieldReader::Be16(uint64_t offset, WORD* out) const {
    if (!Fits(offset, 2)) return false;
    *out = static_cast<WORD>(m_pData[offset] << 8 | m_pData[offset + 1]);
    return true;
}

bool CFieldReader::Be32(uint64_t offset, DWORD* out) const {
    if (!Fits(offset, 4)) return false;
    *out = hv::LoadBe32(m_pData + offset);
    return true;
}

bool CFieldReader::Text(uint64_t offset, DWORD width, std::string* out) const {
    if (!Fits(offset, width)) return false;
    const char* start = reinterpret_cast<const char*>(m_pData + offset);
    const void* zero = std::memchr(start, 0, width);
    out->assign(start, zero ? static_cast<const char*>(zero) - start : width);
    return true;
}

bool CFieldReader::Bytes(uint64_t offset, uint64_t count, void* out) const {
    if (!Fits(offset, count)) return false;
    if (count) std::memcpy(out, m_pData + offset, count);
    return true;
}

bool CFieldReader::Blob(uint64_t offset, uint64_t count, CByteBuffer& out) const {
    if (!Fits(offset, count)) return false;
    // Freed first so that a shorter blob leaves no old bytes behind; out must therefore not be the
    // buffer being read.
    out.Free();
    return count == 0 || out.Write(static_cast<DWORD>(count), m_pData + offset, 0);
}

uint64_t ItemsSize(const std::vector<CByteBuffer>& items) {
    uint64_t size = 0;
    for (const auto& item : items)
        size += 4 + uint64_t{item.GetLength()};
    return size;
}

bool PutItems(CByteBuffer& buffer, DWORD offset, const std::vector<CByteBuffer>& items, DWORD* end) {
    uint64_t at = offset;
    for (const auto& item : items) {
        // Tested in 64 bits before the casts below, which would otherwise wrap a large offset
        // round to the start of the buffer.
        if (at + 4 + item.GetLength() > 0xFFFFFFFFu) return false;
        if (!PutBe32(buffer, static_cast<DWORD>(at), item.GetLength())) return false;
        if (item.GetLength() && !buffer.Write(item.GetLength(), item.GetData(), static_cast<DWORD>(at + 4)))
            return false;
        at += 4 + uint64_t{item.GetLength()};
    }
    if (end) *end = static_cast<DWORD>(at);
    return true;
}

bool ReadItems(const CFieldReader& reader, uint64_t offset, uint64_t count, std::vector<CByteBuffer>& out,
               uint64_t* end) {
    uint64_t at = offset;
    for (uint64_t i = 0; i < count; ++i) {
        DWORD length = 0;
        if (!reader.Be32(at, &length) || !reader.Fits(at + 4, length)) return false;
        // Empty items still use up their count and four bytes, so fewer items than count may be
        // added: lengths 5, 0 and 2 add two items and move at by 4+5+4+4+2 = 19.
        if (length) {
            CByteBuffer item;
            if (!reader.Blob(at + 4, length, item)) return false;
            out.push_back(std::move(item));
        }
        at += 4 + uint64_t{length};
    }
    if (end) *end = at;
    return true;
}

} // namespace hv::documents
