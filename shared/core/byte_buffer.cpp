/*
 * Keeps one heap or page block of exactly the buffer's length and does byte, hex, DWORD and bit
 * work on it. Writing methods funnel into Write or Append, which grow the block through Resize;
 * there is no spare capacity, so growth always moves the data and pointers from GetData go stale.
 * Writing never shortens a buffer, which is why Assign and SetDword call Free first. The wipe flag
 * is fixed at construction and decides how new blocks are made, while m_bMapped records how the
 * present one was made.
 */
#include "shared/core/byte_buffer.h"

#include "platform/win32/locked_pages.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string.h>

namespace {

// Bit i moves to bit 7 - i: 0x06 (bits 1 and 2) becomes 0x60 (bits 6 and 5).
BYTE ReverseByte(BYTE b) {
    BYTE r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r = static_cast<BYTE>(r | (0x80u >> i));
    return r;
}

} // namespace

// A wiping buffer's blocks are pages of their own (see locked_pages.h): locked where the
// limits allow and given back whole, so that freeing one never unlocks another block.
BYTE* CByteBuffer::NewBlock(DWORD n) const {
    if (!m_bWipe) return static_cast<BYTE*>(std::malloc(n));
    return static_cast<BYTE*>(hv::win32::AllocateLockedPages(n)); // best effort lock
}

void CByteBuffer::ReleaseBlock(BYTE* block, DWORD n, bool wipe, bool mapped) {
    if (!block) return;
    // Wiping must come before the block is given back. explicit_bzero is used because a plain
    // memset just before a free may be optimized away.
    if (wipe) explicit_bzero(block, n);
    if (mapped)
        hv::win32::FreeLockedPages(block, n);
    else
        std::free(block);
}

// A failed allocation leaves the buffer empty, so callers that need the space compare GetLength
// with what they asked for.
CByteBuffer::CByteBuffer(DWORD initialSize, bool wipe) : m_bWipe(wipe) {
    if (initialSize) Allocate(initialSize, wipe);
}

CByteBuffer::CByteBuffer(DWORD count, const void* source, bool wipe) : m_bWipe(wipe) {
    Write(count, source, 0);
}

CByteBuffer::CByteBuffer(const CByteBuffer& source, bool wipe) : m_bWipe(wipe) {
    Assign(source);
}

CByteBuffer::~CByteBuffer() {
    Free(false);
}

// Works only on an empty buffer; one that holds data must be freed first. Without zeroFill, an
// ordinary buffer's bytes start out undefined.
bool CByteBuffer::Allocate(DWORD n, bool zeroFill) {
    if (m_pData || n == 0) return false;
    BYTE* block = NewBlock(n);
    if (!block) return false;
    if (m_bWipe || zeroFill) std::memset(block, 0, n);
    m_pData = block;
    m_nLength = n;
    m_bMapped = m_bWipe;
    return true;
}

// Only grows: a smaller n succeeds and changes nothing. From 3 to 5 bytes, the 3 are copied and
// the last 2 zeroed. The old block is released only once the new one is filled, so a failure
// leaves the contents intact.
bool CByteBuffer::Resize(DWORD n) {
    if (n <= m_nLength) return true;
    BYTE* block = NewBlock(n);
    if (!block) return false;
    if (m_nLength) std::memcpy(block, m_pData, m_nLength);
    std::memset(block + m_nLength, 0, n - m_nLength);
    // m_bMapped still describes the old block here; it may be updated only after this call.
    ReleaseBlock(m_pData, m_nLength, m_bWipe, m_bMapped);
    m_pData = block;
    m_nLength = n;
    m_bMapped = m_bWipe;
    return true;
}

bool CByteBuffer::Free(bool forceWipe) {
    if (!m_pData) return false;
    ReleaseBlock(m_pData, m_nLength, m_bWipe || forceWipe, m_bMapped);
    m_pData = nullptr;
    m_nLength = 0;
    m_bMapped = false;
    return true;
}

bool CByteBuffer::Zero() {
    if (m_pData) explicit_bzero(m_pData, m_nLength);
    return true;
}

ptrdiff_t CByteBuffer::OffsetInBlock(const BYTE* p) const {
    // Compared as integers, since ordering pointers into different objects has no defined result.
    const auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(m_pData);
    return m_pData && p && at >= start && at < start + m_nLength ? static_cast<ptrdiff_t>(at - start) : -1;
}

BYTE* CByteBuffer::GetPointer(DWORD position) const {
    return m_pData && position < m_nLength ? m_pData + position : nullptr;
}

// A null source only makes room: existing bytes stay and new ones are zero, which Fill and XorOf
// build on. Writing past the end also leaves zeros in the gap.
bool CByteBuffer::Write(DWORD count, const void* source, DWORD position) {
    // Summed in 64 bits: position 0xFFFFFFFF with count 1 gives 0x100000000 and is refused, where
    // 32 bits would wrap to 0.
    const uint64_t end = uint64_t{position} + count;
    if (end > 0xFFFFFFFFu) return false; // lengths are 32-bit
    const BYTE* from = static_cast<const BYTE*>(source);
    // Must be worked out before Resize, which frees the block the source may point into.
    const ptrdiff_t inside = OffsetInBlock(from);
    if (end > m_nLength && !Resize(static_cast<DWORD>(end))) return false;
    // Growth moved the block: a source taken from this buffer moved with it.
    if (inside >= 0) from = m_pData + inside;
    if (from && count) std::memmove(m_pData + position, from, count);
    return true;
}

bool CByteBuffer::WriteBuffer(const CByteBuffer& source, DWORD position) {
    if (&source == this) {
        // The copy takes this buffer's flag, so wiped contents are not duplicated into ordinary
        // memory.
        const CByteBuffer copy(source, m_bWipe);
        return Write(copy.m_nLength, copy.m_pData, position);
    }
    return Write(source.m_nLength, source.m_pData, position);
}

bool CByteBuffer::Fill(BYTE value, DWORD position, DWORD count) {
    if (count == 0) return false;
    if (!Write(count, nullptr, position)) return false;
    std::memset(m_pData + position, value, count);
    return true;
}

// A null source appends zeros. As in Write, the source's offset is taken before growth and turned
// back into a pointer afterwards.
bool CByteBuffer::Append(DWORD count, const void* source) {
    if (count == 0) return true;
    if (uint64_t{m_nLength} + count > 0xFFFFFFFFu) return false;
    const DWORD end = m_nLength;
    const BYTE* from = static_cast<const BYTE*>(source);
    const ptrdiff_t inside = OffsetInBlock(from);
    if (!Resize(end + count)) return false;
    if (inside >= 0) from = m_pData + inside;
    if (from) std::memmove(m_pData + end, from, count);
    return true;
}

bool CByteBuffer::AppendFill(BYTE value, DWORD count) {
    if (count == 1) return Append(1, &value);
    return Fill(value, m_nLength, count);
}

CByteBuffer& CByteBuffer::operator+=(const CByteBuffer& other) {
    if (&other == this) {
        // The source would move under its own growth: append from a copy.
        const CByteBuffer copy(other, m_bWipe);
        Append(copy.m_nLength, copy.m_pData);
    } else {
        Append(other.m_nLength, other.m_pData);
    }
    return *this;
}

CByteBuffer& CByteBuffer::operator+=(BYTE value) {
    AppendFill(value, 1);
    return *this;
}

CByteBuffer& CByteBuffer::Assign(const CByteBuffer& other) {
    // Without this check, Free would destroy the bytes about to be copied.
    if (&other == this) return *this;
    Free(false);
    Write(other.m_nLength, other.m_pData, 0);
    return *this;
}

bool CByteBuffer::Insert(const CByteBuffer& other, DWORD position) {
    if (position > m_nLength) return false; // a gap would have no meaning
    // The result is built aside and swapped in last, so a failure leaves this buffer unchanged.
    // Inserting XY at 1 into ABC joins A, XY and BC; the old block goes away with `joined`.
    CByteBuffer joined(0, m_bWipe);
    if (!joined.Append(position, m_pData) || !joined.Append(other.m_nLength, other.m_pData) ||
        !joined.Append(m_nLength - position, m_pData ? m_pData + position : nullptr))
        return false;
    Swap(joined);
    return true;
}

bool CByteBuffer::Swap(CByteBuffer& other) {
    // A block keeps how it was made: a swap may bring a wiping buffer's pages to one that
    // does not wipe, and they are still given back as pages.
    std::swap(m_nLength, other.m_nLength);
    std::swap(m_pData, other.m_pData);
    std::swap(m_bMapped, other.m_bMapped);
    return true;
}

// Overwrites the destination from its start; a longer destination keeps its length and its
// remaining bytes. With 5 bytes and offset 2, 3 bytes are written.
bool CByteBuffer::CopyTailTo(CByteBuffer& destination, DWORD offset) const {
    if (!m_pData || offset >= m_nLength) return false;
    return destination.Write(m_nLength - offset, m_pData + offset, 0);
}

bool CByteBuffer::WriteBstr(BSTR source, DWORD position, bool freeSource) {
    const bool ok = Write(SysStringByteLen(source), source, position);
    // The string is freed even when the write failed, so the caller must not use it again.
    if (freeSource) SysFreeString(source);
    return ok;
}

bool CByteBuffer::CopyToBstr(BSTR* out, DWORD offset) const {
    if (!out || !m_pData || offset >= m_nLength) return false;
    BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(m_pData + offset), m_nLength - offset);
    if (!copy) return false;
    *out = copy;
    return true;
}

bool CByteBuffer::ToDword(DWORD* out, bool bigEndian) const {
    *out = 0;
    // More than 4 bytes fail with `out` already 0, and an empty buffer gives 0 with success. Bytes
    // 01 02 read as 0x0102 big-endian and 0x0201 little-endian.
    if (m_nLength > 4) return false;
    DWORD v = 0;
    for (DWORD i = 0; i < m_nLength; ++i) {
        if (bigEndian)
            v = (v << 8) | m_pData[i];
        else
            v |= static_cast<DWORD>(m_pData[i]) << (8 * i);
    }
    *out = v;
    return true;
}

// Compact form is big-endian without leading zero bytes, the other is 4 bytes little-endian, so
// ToDword needs the matching bigEndian to read it back. Compact 0x00012000 is stored as 01 20 00;
// compact 0 leaves the buffer empty.
void CByteBuffer::SetDword(DWORD value, bool compact) {
    Free(false);
    BYTE bytes[4];
    if (compact) {
        int n = 0;
        bool started = false;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const BYTE b = static_cast<BYTE>(value >> shift);
            // `started` keeps zero bytes that follow the first nonzero one.
            if (b || started) {
                bytes[n++] = b;
                started = true;
            }
        }
        Write(static_cast<DWORD>(n), bytes, 0);
    } else {
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<BYTE>(value >> (8 * i));
        Write(4, bytes, 0);
    }
}

// Appends to `text` without clearing it; an empty buffer adds nothing and returns false.
bool CByteBuffer::ToHex(std::string& text) const {
    static const char kDigits[] = "0123456789ABCDEF";
    for (DWORD i = 0; i < m_nLength; ++i) {
        text.push_back(kDigits[m_pData[i] >> 4]);
        text.push_back(kDigits[m_pData[i] & 0xF]);
    }
    return m_nLength > 0;
}

bool CByteBuffer::FromHex(char* text) {
    const size_t chars = std::strlen(text);
    for (size_t i = 0; i < chars; ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    // Allocate also refuses text under two characters and a buffer that already holds data.
    if (chars / 2 > 0xFFFFFFFFu || !Allocate(static_cast<DWORD>(chars / 2), true)) return false;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < chars; i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        // Pairs decoded so far stay in the buffer, followed by zeros.
        if (hi < 0 || lo < 0) return false;
        Fill(static_cast<BYTE>(hi << 4 | lo), static_cast<DWORD>(i / 2), 1);
    }
    // An odd last digit stores nothing, but it must still be a digit.
    return chars % 2 == 0 || nibble(text[chars - 1]) >= 0;
}

int CByteBuffer::operator==(const CByteBuffer& other) const {
    if (&other == this) return 1;
    if (m_nLength != other.m_nLength) return 0;
    if (!m_pData || !other.m_pData) return m_pData == other.m_pData ? 1 : 0;
    return std::memcmp(m_pData, other.m_pData, m_nLength) == 0 ? 1 : 0;
}

// Length decides before content: the single byte FF sorts before 00 00.
bool CByteBuffer::operator<(const CByteBuffer& other) const {
    if (&other == this) return false;
    if (m_nLength != other.m_nLength) return m_nLength < other.m_nLength;
    if (!m_pData || !other.m_pData) return false;
    return std::memcmp(m_pData, other.m_pData, m_nLength) < 0;
}

// Counted from the front, bit 0 is the top bit of the first byte; from the end, it is the low bit
// of the last. In 4 bytes, bit 9 is mask 0x40 in byte 1, or mask 0x02 in byte 2 from the end.
bool CByteBuffer::ChangeBit(DWORD i, bool set, bool fromEnd) {
    if (uint64_t{i} >= uint64_t{m_nLength} * 8) return false;
    const DWORD index = fromEnd ? m_nLength - 1 - i / 8 : i / 8;
    const BYTE mask = static_cast<BYTE>(fromEnd ? 1u << (i % 8) : 0x80u >> (i % 8));
    m_pData[index] = static_cast<BYTE>(set ? m_pData[index] | mask : m_pData[index] & ~mask);
    return true;
}

// Either operand may be this buffer: the lengths then match, so Write does not move the block.
bool CByteBuffer::XorOf(const CByteBuffer& a, const CByteBuffer& b) {
    if (a.m_nLength != b.m_nLength) return false;
    const DWORD n = a.m_nLength;
    if (n == 0) return true;
    if (!Write(n, nullptr, 0)) return false;
    for (DWORD i = 0; i < n; ++i)
        m_pData[i] = static_cast<BYTE>(a.m_pData[i] ^ b.m_pData[i]);
    return true;
}

BYTE CByteBuffer::XorSum() const {
    BYTE sum = 0;
    for (DWORD i = 0; i < m_nLength; ++i)
        sum ^= m_pData[i];
    return sum;
}

bool CByteBuffer::Invert() {
    for (DWORD i = 0; i < m_nLength; ++i)
        m_pData[i] = static_cast<BYTE>(~m_pData[i]);
    return true;
}

// Reverses the bit order of the whole array, bytes and the bits in them: 01 02 becomes 40 80.
bool CByteBuffer::ReverseBits() {
    if (m_nLength == 0) return true;
    const CByteBuffer copy(*this, m_bWipe);
    // A copy that could not be allocated is empty, which shows up here as a length mismatch.
    if (copy.m_nLength != m_nLength) return false;
    for (DWORD i = 0; i < m_nLength; ++i)
        m_pData[i] = ReverseByte(copy.m_pData[m_nLength - 1 - i]);
    return true;
}
