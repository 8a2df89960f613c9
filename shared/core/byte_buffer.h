// A growable byte array that can wipe itself. Raw registry values, whole files and secrets
// travel in it; a buffer made with the wipe flag zero-fills every block before giving it up
// and keeps its blocks locked against paging where the system allows.
#pragma once

#include "platform/win32/oleauto.h"
#include "platform/win32/win32.h"

#include <cstddef>
#include <string>

class CByteBuffer {
public:
    explicit CByteBuffer(DWORD initialSize = 0, bool wipe = false);
    CByteBuffer(DWORD count, const void* source, bool wipe);
    // The copy takes the flag given here, never the source's.
    CByteBuffer(const CByteBuffer& source, bool wipe);
    CByteBuffer(const CByteBuffer& source) : CByteBuffer(source, false) {}
    virtual ~CByteBuffer();

    // Storage
    bool Allocate(DWORD n, bool zeroFill);
    bool Resize(DWORD n);
    bool Free(bool forceWipe = false);
    bool Zero();
    DWORD GetLength() const { return m_nLength; }
    BYTE* GetData() const { return m_pData; }
    BYTE* GetPointer(DWORD position) const;
    // The byte at `position`, 0 at or past the end (or without data): parsers of outside
    // files read single bytes through it and never past what the buffer holds.
    BYTE GetByte(DWORD position) const { return m_pData && position < m_nLength ? m_pData[position] : 0; }
    bool IsWiping() const { return m_bWipe; }

    // Writing
    bool Write(DWORD count, const void* source, DWORD position = 0);
    bool WriteBuffer(const CByteBuffer& source, DWORD position);
    bool Fill(BYTE value, DWORD position, DWORD count);
    bool Append(DWORD count, const void* source);
    bool AppendFill(BYTE value, DWORD count);
    CByteBuffer& operator+=(const CByteBuffer& other);
    CByteBuffer& operator+=(BYTE value);
    CByteBuffer& Assign(const CByteBuffer& other);
    CByteBuffer& operator=(const CByteBuffer& other) { return Assign(other); }
    bool Insert(const CByteBuffer& other, DWORD position);
    bool Swap(CByteBuffer& other);
    bool CopyTailTo(CByteBuffer& destination, DWORD offset) const;
    // Writes the string's bytes at `position`; frees the string afterwards when asked.
    bool WriteBstr(BSTR source, DWORD position, bool freeSource);
    // A new byte-length string of the bytes from `offset` to the end (the caller frees it);
    // false, leaving `out` untouched, when there is nothing at that offset.
    bool CopyToBstr(BSTR* out, DWORD offset) const;

    // Conversions
    bool ToDword(DWORD* out, bool bigEndian) const;
    void SetDword(DWORD value, bool compact);
    bool ToHex(std::string& text) const;
    // Upper-cases `text` in place (it is the caller's writable, zero-terminated text).
    bool FromHex(char* text);

    // Comparison and bits
    int operator==(const CByteBuffer& other) const;
    int operator!=(const CByteBuffer& other) const { return operator==(other) ? 0 : 1; }
    bool operator<(const CByteBuffer& other) const;
    bool operator>(const CByteBuffer& other) const { return other < *this; }
    bool SetBit(DWORD i) { return ChangeBit(i, true, false); }
    bool ClearBit(DWORD i) { return ChangeBit(i, false, false); }
    bool SetBitFromEnd(DWORD i) { return ChangeBit(i, true, true); }
    bool ClearBitFromEnd(DWORD i) { return ChangeBit(i, false, true); }
    bool XorOf(const CByteBuffer& a, const CByteBuffer& b);
    BYTE XorSum() const;
    bool Invert();
    bool ReverseBits();

private:
    bool ChangeBit(DWORD i, bool set, bool fromEnd);
    // Offset of p inside this buffer's block, or -1 when it points elsewhere.
    ptrdiff_t OffsetInBlock(const BYTE* p) const;
    BYTE* NewBlock(DWORD n) const;
    static void ReleaseBlock(BYTE* block, DWORD n, bool wipe, bool mapped);

    DWORD m_nLength = 0;
    BYTE* m_pData = nullptr;
    bool m_bWipe = false;
    bool m_bMapped = false; // m_pData is pages of its own (a wiping buffer's block)
};
