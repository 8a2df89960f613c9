// The three binary document types sharing one body: a document record with three texts, a
// format marker, a signer section, two entry sections and an optional envelope blob.
// "BVRD" adds nothing, "ZCLK" appends a blob-list pair, "ZEVD" three parameter bytes and a
// payload. Signature verification is the types' last virtual operation.
#pragma once

#include "certificates/cert_pki.h"
#include "documents/document_file.h"
#include "documents/records.h"

#include <array>
#include <string>

class CSignerSection {
public:
    CSignerSection() { m_HashName = {'S', 'H', 'A', '-', '1'}; }
    std::array<BYTE, 6> m_Options{};
    BYTE m_nAlgorithm = 1;
    std::array<char, 10> m_HashName{}; // as stored
    CCipherInfoRecord m_CipherInfo;
    CStampRecord m_Stamp;
    CBlobList m_Signers; // each item a serialized CSignerEntry
};

class CEntrySection {
public:
    BYTE m_bEnabled = 0;
    BYTE m_bSecondFlag = 0; // travels in the second section only
    CTextList m_First;
    CTextList m_Second;
    CTextList m_Third;
    BYTE m_bClosing = 0;
    CByteBuffer m_Content;
};

class CBinaryDocumentRecord {
public:
    std::string m_strFirst;  // 255
    std::string m_strSecond; // 255
    std::string m_strThird;  // 255
    std::array<BYTE, 4> m_FormatMarker{};
    BYTE m_bContentFlag = 0;
    CSignerSection m_Signer;
    CEntrySection m_FirstEntries;
    CEntrySection m_SecondEntries;
    CBlobListPair m_Pair; // serialized by CTapwiseFile only
    CByteBuffer m_Envelope;
};

// What the caller gives verification to read the document's content from: Read gives the
// whole content (FALSE when it cannot), Restart puts the source back as it was before.
class CDocumentContentSource {
public:
    virtual ~CDocumentContentSource() = default;
    virtual BOOL Read(CByteBuffer& content) = 0;
    virtual void Restart() {}
};

// Content held in memory.
class CBufferContentSource : public CDocumentContentSource {
public:
    explicit CBufferContentSource(const CByteBuffer& content) : m_Content(content) {}
    BOOL Read(CByteBuffer& content) override;
    void Restart() override { m_bRead = false; }

private:
    CByteBuffer m_Content;
    bool m_bRead = false;
};

// Content read from a file, whole, at each read.
class CFileContentSource : public CDocumentContentSource {
public:
    explicit CFileContentSource(std::string path) : m_strPath(std::move(path)) {}
    BOOL Read(CByteBuffer& content) override;
    void Restart() override { m_bRead = false; }

private:
    std::string m_strPath;
    bool m_bRead = false;
};

class CKavexBinaryBase : public CBasePelloryFile {
public:
    static constexpr DWORD kFixedSize = 782;      // texts, marker, content flag, LA, LB, LC
    static constexpr DWORD kSignerSectionSize = 3397;

    CKavexBinaryBase();

    BOOL Parse(BOOL loading) override;
    BOOL Build() override;
    const BYTE* GetStoredDigest() const override { return m_StoredDigest.data(); }
    const CFileClassEntry* GetClassEntry() const override;
    // Opens the envelope, recovers the content and verifies the signers against it.
    virtual BOOL VerifySignatures(CDocumentContentSource* source, std::string& errorText);

    // Validates a certificate by the user's check options and the trust policy: `valid` tells
    // the verdict and `message` why; TRUE once the validation ran to its end.
    BOOL VerifyCertificate(const CPkiCertificate& certificate, std::string& message, BOOL& valid);
    // The message of a trust or digital-signature error code; FALSE (and "") for any other.
    BOOL GetTrustErrorText(HRESULT code, std::string& text);

    BOOL BuildSignerSection(CByteBuffer& target, DWORD offset);
    BOOL ParseSignerSection(const BYTE* bytes, DWORD length);
    BOOL BuildEntrySection(bool second, CByteBuffer& target, DWORD offset);
    BOOL ParseEntrySection(bool second, const BYTE* bytes, DWORD length);
    BOOL ParseSignerListItem(size_t index, CSignerEntry& entry) const;
    // Section sizes as Build writes them (0: the section is left out).
    uint64_t SignerSectionSize() const;
    uint64_t EntrySectionSize(bool second) const;

    CBinaryDocumentRecord m_Document;
    std::array<BYTE, 20> m_StoredDigest{};
    DWORD m_nEndOffset = 0; // body offset where the common body ends
    BYTE m_nHeaderByte12 = 0;
    BYTE m_nHeaderByte13 = 0;
    BYTE m_bHasEnvelope = 0;
    WORD m_nHeaderNumber = 0;
    CPkiCertificate m_FailedCertificate;
    std::string m_strErrorText;

    // The trust checks of a signer's chain (positions 1, the signer, to N, the root). Each
    // answers whether the chain passes and leaves a message saying which check it was. The
    // first six pass when the trust policy ("DoD_JICT") is off; the CRL check always applies.
    // They read the trust settings afresh and no member state. Library failures outside the
    // key usage and policy checks reach the caller as _com_error.
    BOOL CheckRootIsTrustPoint(const CPkiChain& chain, std::string& message);
    BOOL CheckChainNames(const CPkiChain& chain, std::string& message);
    BOOL CheckChainKeyUsage(const CPkiChain& chain, std::string& message);
    BOOL CheckChainPolicyConstraints(const CPkiChain& chain, std::string& message);
    BOOL CheckChainBasicConstraints(const CPkiChain& chain, std::string& message);
    BOOL CheckChainPathLength(const CPkiChain& chain, std::string& message);
    BOOL CheckChainCrls(const CPkiChain& chain, std::string& message);
    BOOL IsJitcTrustPoint(const CPkiCertificate& certificate, std::string& message);
    BOOL CheckCaKeyUsage(const CPkiCertificate& certificate, std::string& message);
    BOOL CheckPolicyConstraints(const CPkiCertificate& certificate, LONG limit, std::string& message);
    BOOL CheckBasicConstraints(const CPkiCertificate& certificate, std::string& message);
    BOOL CheckPathLength(const CPkiCertificate& certificate, LONG limit, LONG position, const CPkiChain& chain,
                         std::string& message);
    BOOL CheckIssuerCrl(const CPkiCertificate& certificate, LONG limit, LONG position, const CPkiChain& chain,
                        std::string& message);

protected:
    // Set by a section parser when a length or count reaches past its section: the whole
    // parse then ends with FALSE, whatever later sections answer.
    bool m_bOverrun = false;
    // The common body into m_Body (header first); `extra` bytes more are reserved for the
    // type's trailing part, which the type writes at m_nEndOffset.
    BOOL BuildCommon();
    // Cuts the body to the header and the end offset (the reserve may exceed what was written).
    BOOL FinishBody();

private:
    // Verification's steps. The key material the envelope holds for the user (false when it
    // does not open); the content decrypted with it into the first entry section (false when
    // it does not decrypt; a library failure is raised); every certificate of the list checked
    // (false at the first that fails, kept with its message).
    bool OpenEnvelope(CByteBuffer& keyMaterial);
    bool DecryptContent(const CByteBuffer& content, const CByteBuffer& keyMaterial);
    bool VerifyCertificates(const CCertificateList& certificates, std::string& errorText);
    // The message from a format with "%1"-style text inserts; raises _com_error(E_OUTOFMEMORY)
    // when formatting fails or gives nothing.
    void FormatMessageText(std::string& message, const char* format, ...);
};

class CKavexBinaryFile : public CKavexBinaryBase {
public:
    CKavexBinaryFile();
    static CBasePelloryFile* CreateObject();
    const CFileClassEntry* GetClassEntry() const override;
};

class CTapwiseFile : public CKavexBinaryBase {
public:
    CTapwiseFile();
    static CBasePelloryFile* CreateObject();
    const CFileClassEntry* GetClassEntry() const override;
    DWORD GetExtraSize() const override { return m_Document.m_Pair.GetSerializedSize(); }
    BOOL Build() override;
    BOOL Parse(BOOL loading) override;
};

class CEncryptedKavexBinaryFile : public CKavexBinaryBase {
public:
    CEncryptedKavexBinaryFile();
    static CBasePelloryFile* CreateObject();
    const CFileClassEntry* GetClassEntry() const override;
    DWORD GetExtraSize() const override { return m_Payload.GetLength() + 9; }
    BOOL Build() override;
    BOOL Parse(BOOL loading) override;

    int m_nFirstParameter = 0;  // one byte in the file
    int m_nSecondParameter = 0; // one byte in the file
    BYTE m_nThirdParameter = 0;
    CByteBuffer m_Payload;
};

extern const CFileClassEntry g_KavexBinaryFileEntry;
extern const CFileClassEntry g_TapwiseFileEntry;
extern const CFileClassEntry g_EncryptedKavexBinaryFileEntry;
