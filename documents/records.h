// The records and lists inside documents: the time stamp, the cipher information, the signer
// entry, the audit record and the lists of byte buffers, certificates, texts and audit
// records, with the byte layouts in which they travel (big-endian numbers, zero-padded 8-bit
// text fields of fixed width).
#pragma once

#include "certificates/cert_pki.h"
#include "platform/win32/win32.h"
#include "shared/core/byte_buffer.h"

#include <array>
#include <string>
#include <vector>

// The common base of the polymorphic record classes.
class CDocumentRecord {
public:
    virtual ~CDocumentRecord() = default;
};

// Serialized: date text 255, stamp flag 1, first text 1024, second text 1024, short text 50.
class CStampRecord {
public:
    static constexpr DWORD kSize = 2354;
    // Takes the local time and formats it as the date text (the user's date form).
    CStampRecord();
    BOOL Parse(const BYTE* bytes, DWORD length);
    BOOL Build(CByteBuffer& target, DWORD offset) const;

    std::string m_strDate;
    BYTE m_bStampFlag = 1;
    std::string m_strFirst;
    std::string m_strSecond;
    std::string m_strShort;
    SYSTEMTIME m_stCreated{}; // not serialized
};

// Serialized (1022 bytes): the fourth text array as stored, cipher id, key length code, zeros.
class CCipherInfoRecord : public CDocumentRecord {
public:
    static constexpr DWORD kSize = 1022;
    CCipherInfoRecord();
    BOOL Parse(const BYTE* bytes, DWORD length);
    BOOL Build(CByteBuffer& target) const;

    std::array<std::array<BYTE, 255>, 4> m_Texts{};
    BYTE m_nCipherId = 0xFF;      // none
    BYTE m_nKeyLengthCode = 0xFF; // none
};

class CBlobList {
public:
    CBlobList() { m_items.reserve(10); }
    void Add(const CByteBuffer& item) { m_items.push_back(item); }
    BOOL GetAt(size_t index, CByteBuffer& out) const;
    size_t GetCount() const { return m_items.size(); }
    void RemoveAll() { m_items.clear(); }
    const std::vector<CByteBuffer>& Items() const { return m_items; }
    std::vector<CByteBuffer>& Items() { return m_items; }

private:
    std::vector<CByteBuffer> m_items;
};

class CCertificateList {
public:
    CCertificateList() { m_items.reserve(10); }
    // Copies the wrapper; the certificate itself is shared.
    void Add(const CPkiCertificate& certificate) { m_items.push_back(certificate); }
    BOOL GetAt(size_t index, CPkiCertificate& out) const;
    size_t GetCount() const { return m_items.size(); }
    void RemoveAll() { m_items.clear(); }

private:
    std::vector<CPkiCertificate> m_items;
};

class CTextList {
public:
    CTextList() { m_items.reserve(10); }
    void Add(const std::string& text) { m_items.push_back(text); }
    BOOL GetAt(size_t index, std::string& out) const;
    std::string GetAt(size_t index) const { return index < m_items.size() ? m_items[index] : std::string(); }
    size_t GetCount() const { return m_items.size(); }
    void RemoveAll() { m_items.clear(); }

private:
    std::vector<std::string> m_items;
};

// In memory: first text (255), short text (50), second text (255), long text (1024).
// Serialized (1584 bytes): first, second, short, long.
class CAuditRecord : public CDocumentRecord {
public:
    static constexpr DWORD kSize = 1584;
    void Clear();
    BOOL Build(CByteBuffer& target, DWORD offset) const;
    BOOL Parse(const BYTE* bytes, DWORD length);

    std::string m_strFirst;
    std::string m_strShort;
    std::string m_strSecond;
    std::string m_strLong;
};

class CAuditRecordList {
public:
    CAuditRecordList() { m_items.reserve(10); }
    void Add(const CAuditRecord& record) { m_items.push_back(record); }
    BOOL GetAt(size_t index, CAuditRecord& out) const;
    size_t GetCount() const { return m_items.size(); }
    void RemoveAll() { m_items.clear(); }

private:
    std::vector<CAuditRecord> m_items;
};

// Serialized: N1 (one byte), 3 zeros, N1 items; N2, 3 zeros, N2 items. A list of more than
// 255 items cannot be counted in its byte and is refused.
class CBlobListPair : public CDocumentRecord {
public:
    DWORD GetSerializedSize() const;
    BOOL Serialize(CByteBuffer& target) const;
    BOOL ParseFrom(const BYTE* bytes, DWORD length);

    CBlobList m_First;
    CBlobList m_Second;
};

// A signer of a binary document: read only (no operation writes one).
class CSignerEntry : public CDocumentRecord {
public:
    BOOL Parse(const BYTE* bytes, DWORD length);
    // 0 without the stamp; else 5176 + L1 + L2 + 4 + the list's items.
    uint64_t GetSerializedSize(BOOL withStamp) const;

    CStampRecord m_Stamp;
    BYTE m_bSignerFlag = 0;
    std::string m_strName;          // 255
    CByteBuffer m_FirstBlob;
    std::string m_strFirstLong;     // 1024
    std::string m_strSecondLong;    // 1024
    std::string m_strFirstShort;    // 255
    std::string m_strSecondShort;   // 255
    CByteBuffer m_SecondBlob;
    CBlobList m_SignedMessages;
};
