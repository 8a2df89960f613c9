#include "documents/flat_files.h"

#include "documents/coding.h"

#include <cstring>
#include <new>

using namespace hv::documents;

const CFileClassEntry g_SignatureFileEntry("CSignatureFile", &CSignatureFile::CreateObject, &g_BasePelloryFileEntry,
                                           "ZSGR");
const CFileClassEntry g_AuditLogFileEntry("CAuditLogFile", &CAuditLogFile::CreateObject, &g_BasePelloryFileEntry,
                                          "ZALF");

namespace {

// The body of a loaded file less its trailing digest; false when it cannot hold one.
bool ContentOf(const CByteBuffer& body, CFieldReader& content, std::array<BYTE, 20>& digest) {
    if (body.GetLength() < kDocumentDigestSize) return false;
    const DWORD end = body.GetLength() - kDocumentDigestSize;
    content = CFieldReader(body.GetData(), end);
    std::memcpy(digest.data(), body.GetData() + end, kDocumentDigestSize);
    return true;
}

} // namespace

// ---- signature file ----------------------------------------------------------------------------

CSignatureFile::CSignatureFile() : CBasePelloryFile(TRUE) { PresetMagic(g_SignatureFileEntry); }

CBasePelloryFile* CSignatureFile::CreateObject() { return new (std::nothrow) CSignatureFile; }

const CFileClassEntry* CSignatureFile::GetClassEntry() const { return &g_SignatureFileEntry; }

BOOL CSignatureFile::Build() {
    m_bDigestEnabled = 1;
    m_Body.Free();
    const DWORD length = m_Signature.GetLength();
    if (uint64_t{length} + 891 > 0xFFFFFFFFu) return FALSE;
    if (!m_Body.Allocate(891 + length, true) || !WriteHeader(m_Body.GetData())) return FALSE;
    bool ok = PutText(m_Body, 21, m_strFirstShort, 50) && PutText(m_Body, 71, m_strSecondShort, 50);
    if (ok && m_bDetails)
        ok = PutByte(m_Body, 121, 1) && PutText(m_Body, 122, m_strFirstDetail, 255) &&
             PutText(m_Body, 377, m_strSecondDetail, 255) && PutText(m_Body, 632, m_strThirdDetail, 255);
    else if (ok)
        ok = PutByte(m_Body, 121, 0);
    ok = ok && PutBe32(m_Body, 887, length) && (length == 0 || m_Body.Write(length, m_Signature.GetData(), 891));
    return ok ? TRUE : FALSE;
}

BOOL CSignatureFile::Parse(BOOL) {
    if (!ReadHeader(nullptr) || m_Body.GetLength() == 0) return FALSE;
    CFieldReader r(nullptr, 0);
    if (!ContentOf(m_Body, r, m_StoredDigest)) return FALSE;
    DWORD length = 0;
    if (!r.Text(0, 50, &m_strFirstShort) || !r.Text(50, 50, &m_strSecondShort)) return FALSE;
    m_bDetails = r.Flag(100) ? 1 : 0;
    if (!r.Text(101, 255, &m_strFirstDetail) || !r.Text(356, 255, &m_strSecondDetail) ||
        !r.Text(611, 255, &m_strThirdDetail) || !r.Be32(866, &length))
        return FALSE;
    // The blob must end where the digest begins at the latest.
    return r.Blob(870, length, m_Signature) ? TRUE : FALSE;
}

// ---- audit log file ----------------------------------------------------------------------------

CAuditLogFile::CAuditLogFile() : CBasePelloryFile(TRUE) { PresetMagic(g_AuditLogFileEntry); }

CBasePelloryFile* CAuditLogFile::CreateObject() { return new (std::nothrow) CAuditLogFile; }

const CFileClassEntry* CAuditLogFile::GetClassEntry() const { return &g_AuditLogFileEntry; }

BOOL CAuditLogFile::Build() {
    m_bDigestEnabled = 1;
    m_Body.Free();
    const uint64_t count = m_Records.GetCount();
    const uint64_t size = 25 + CAuditRecord::kSize * count;
    if (size > 0xFFFFFFFFu) return FALSE;
    if (!m_Body.Allocate(static_cast<DWORD>(size), true) || !WriteHeader(m_Body.GetData())) return FALSE;
    if (!PutBe32(m_Body, 21, static_cast<DWORD>(count))) return FALSE;
    for (size_t i = 0; i < count; ++i) {
        CAuditRecord record;
        if (!m_Records.GetAt(i, record) || !record.Build(m_Body, static_cast<DWORD>(25 + CAuditRecord::kSize * i)))
            return FALSE;
    }
    return TRUE;
}

BOOL CAuditLogFile::Parse(BOOL) {
    if (!ReadHeader(nullptr) || m_Body.GetLength() == 0) return FALSE;
    CFieldReader r(nullptr, 0);
    if (!ContentOf(m_Body, r, m_StoredDigest)) return FALSE;
    DWORD count = 0;
    if (!r.Be32(0, &count)) return FALSE;
    m_Records.RemoveAll();
    // N records must fit before the digest: checked once, before any is read.
    if (!r.Fits(4, uint64_t{count} * CAuditRecord::kSize)) return FALSE;
    for (DWORD i = 0; i < count; ++i) {
        CAuditRecord record;
        if (!record.Parse(r.Data() + 4 + uint64_t{CAuditRecord::kSize} * i, CAuditRecord::kSize)) return FALSE;
        m_Records.Add(record);
    }
    return TRUE;
}
