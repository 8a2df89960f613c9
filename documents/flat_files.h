// The two flat document types: the signature file ("ZSGR": identifying texts and one
// signature blob) and the audit log file ("ZALF": a counted list of audit records).
#pragma once

#include "documents/document_file.h"
#include "documents/records.h"

#include <array>
#include <string>

class CSignatureFile : public CBasePelloryFile {
public:
    CSignatureFile();
    static CBasePelloryFile* CreateObject();

    BOOL Parse(BOOL loading) override;
    BOOL Build() override;
    const BYTE* GetStoredDigest() const override { return m_StoredDigest.data(); }
    const CFileClassEntry* GetClassEntry() const override;

    std::string m_strFirstShort;  // 50
    std::string m_strSecondShort; // 50
    BYTE m_bDetails = 0;
    std::string m_strFirstDetail;  // 255
    std::string m_strSecondDetail; // 255
    std::string m_strThirdDetail;  // 255
    CByteBuffer m_Signature;
    std::array<BYTE, 20> m_StoredDigest{};
};

class CAuditLogFile : public CBasePelloryFile {
public:
    CAuditLogFile();
    static CBasePelloryFile* CreateObject();

    BOOL Parse(BOOL loading) override;
    BOOL Build() override;
    const BYTE* GetStoredDigest() const override { return m_StoredDigest.data(); }
    const CFileClassEntry* GetClassEntry() const override;

    CAuditRecordList m_Records;
    std::array<BYTE, 20> m_StoredDigest{};
};

extern const CFileClassEntry g_SignatureFileEntry;
extern const CFileClassEntry g_AuditLogFileEntry;
