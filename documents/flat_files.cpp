/*
 * Converts signature files and audit logs between their members and their file bytes. Build writes
 * an image into m_Body that starts with the header and leaves out the digest, while Parse works on
 * a loaded m_Body that lacks the header and ends in the digest. The layout offsets therefore serve
 * Build as they are and go through InBody in Parse. Parse calls ReadHeader first, then ContentOf
 * splits off the digest, and the fields are read from what remains. A FALSE from either direction
 * can leave m_Body or the members partly filled.
 */
#include "documents/flat_files.h"

#include "documents/coding.h"
#include "documents/layouts.h"

#include <cstring>
#include <new>

using namespace hv::documents;

// The entry ties the class name and factory to the magic; the constructor presets its magic from
// here, and GetClassEntry leads from an object back to it.
const CFileClassEntry g_SignatureFileEntry("CSignatureFile", &CSignatureFile::CreateObject, &g_BasePelloryFileEntry,
                                           "ZSGR");
const CFileClassEntry g_AuditLogFileEntry("CAuditLogFile", &CAuditLogFile::CreateObject, &g_BasePelloryFileEntry,
                                          "ZALF");

namespace {

// Signature file fields: offsets from the start of the file, widths from the layout.
constexpr DWORD kFirstShortAt = offsetof(SignatureFileLayout, firstShortText);
constexpr DWORD kSecondShortAt = offsetof(SignatureFileLayout, secondShortText);
constexpr DWORD kDetailsFlagAt = offsetof(SignatureFileLayout, detailsFlag);
constexpr DWORD kFirstDetailAt = offsetof(SignatureFileLayout, firstDetailText);
constexpr DWORD kSecondDetailAt = offsetof(SignatureFileLayout, secondDetailText);
constexpr DWORD kThirdDetailAt = offsetof(SignatureFileLayout, thirdDetailText);
constexpr DWORD kSignatureLengthAt = offsetof(SignatureFileLayout, signatureLength);
// The blob starts right after the fixed part, at file offset 891, so a 100-byte signature makes an
// image of 991 bytes.
constexpr DWORD kSignatureAt = sizeof(SignatureFileLayout);
constexpr DWORD kShortWidth = sizeof(SignatureFileLayout::firstShortText);
constexpr DWORD kDetailWidth = sizeof(SignatureFileLayout::firstDetailText);
// A loaded body starts after the header.
constexpr DWORD InBody(DWORD fileOffset) { return fileOffset - kDocumentHeaderSize; }

// Audit log fields.
constexpr DWORD kRecordCountAt = offsetof(AuditLogFileLayout, recordCount);
constexpr DWORD kRecordsAt = sizeof(AuditLogFileLayout);

// The body of a loaded file less its trailing digest; false when it cannot hold one.
bool ContentOf(const CByteBuffer& body, CFieldReader& content, std::array<BYTE, 20>& digest) {
    // Keeps the unsigned subtraction below from wrapping: a 10-byte body would otherwise give an
    // end close to 4 GB.
    if (body.GetLength() < kDocumentDigestSize) return false;
    const DWORD end = body.GetLength() - kDocumentDigestSize;
    content = CFieldReader(body.GetData(), end);
    std::memcpy(digest.data(), body.GetData() + end, kDocumentDigestSize);
    return true;
}

} // namespace

// ---- signature file ----------------------------------------------------------------------------

CSignatureFile::CSignatureFile() : CBasePelloryFile(TRUE) { PresetMagic(g_SignatureFileEntry); }

// A failed allocation gives null instead of an exception, so the caller, who owns the object, has
// to check for it.
CBasePelloryFile* CSignatureFile::CreateObject() { return new (std::nothrow) CSignatureFile; }

const CFileClassEntry* CSignatureFile::GetClassEntry() const { return &g_SignatureFileEntry; }

BOOL CSignatureFile::Build() {
    m_bDigestEnabled = 1;
    m_Body.Free();
    const DWORD length = m_Signature.GetLength();
    // Summed in 64 bits because the image length must fit a DWORD: with 891 fixed bytes the
    // longest signature is 4294966404 bytes, and one byte more would wrap the 32-bit sum to 0.
    if (uint64_t{length} + kSignatureAt > 0xFFFFFFFFu) return FALSE;
    if (!m_Body.Allocate(kSignatureAt + length, true) || !WriteHeader(m_Body.GetData())) return FALSE;
    bool ok = PutText(m_Body, kFirstShortAt, m_strFirstShort, kShortWidth) &&
              PutText(m_Body, kSecondShortAt, m_strSecondShort, kShortWidth);
    // With the flag clear the three detail fields are not written but keep their place, so the
    // signature length stays at offset 887 either way.
    if (ok && m_bDetails)
        ok = PutByte(m_Body, kDetailsFlagAt, 1) && PutText(m_Body, kFirstDetailAt, m_strFirstDetail, kDetailWidth) &&
             PutText(m_Body, kSecondDetailAt, m_strSecondDetail, kDetailWidth) &&
             PutText(m_Body, kThirdDetailAt, m_strThirdDetail, kDetailWidth);
    else if (ok)
        ok = PutByte(m_Body, kDetailsFlagAt, 0);
    // An empty signature is valid: its length is stored as 0 and the write is skipped.
    ok = ok && PutBe32(m_Body, kSignatureLengthAt, length) &&
         (length == 0 || m_Body.Write(length, m_Signature.GetData(), kSignatureAt));
    return ok ? TRUE : FALSE;
}

BOOL CSignatureFile::Parse(BOOL) {
    if (!ReadHeader(nullptr) || m_Body.GetLength() == 0) return FALSE;
    CFieldReader r(nullptr, 0);
    // The digest is copied out before the fields are read, so GetStoredDigest has it even when a
    // later field fails. It is kept here, not compared.
    if (!ContentOf(m_Body, r, m_StoredDigest)) return FALSE;
    DWORD length = 0;
    if (!r.Text(InBody(kFirstShortAt), kShortWidth, &m_strFirstShort) ||
        !r.Text(InBody(kSecondShortAt), kShortWidth, &m_strSecondShort))
        return FALSE;
    m_bDetails = r.Flag(InBody(kDetailsFlagAt)) ? 1 : 0;
    // Read whatever the flag says, because the fixed part holds these fields in both cases.
    if (!r.Text(InBody(kFirstDetailAt), kDetailWidth, &m_strFirstDetail) ||
        !r.Text(InBody(kSecondDetailAt), kDetailWidth, &m_strSecondDetail) ||
        !r.Text(InBody(kThirdDetailAt), kDetailWidth, &m_strThirdDetail) ||
        !r.Be32(InBody(kSignatureLengthAt), &length))
        return FALSE;
    // The blob must end where the digest begins at the latest.
    return r.Blob(InBody(kSignatureAt), length, m_Signature) ? TRUE : FALSE;
}

// ---- audit log file ----------------------------------------------------------------------------

CAuditLogFile::CAuditLogFile() : CBasePelloryFile(TRUE) { PresetMagic(g_AuditLogFileEntry); }

CBasePelloryFile* CAuditLogFile::CreateObject() { return new (std::nothrow) CAuditLogFile; }

const CFileClassEntry* CAuditLogFile::GetClassEntry() const { return &g_AuditLogFileEntry; }

BOOL CAuditLogFile::Build() {
    m_bDigestEnabled = 1;
    m_Body.Free();
    const uint64_t count = m_Records.GetCount();
    const uint64_t size = kRecordsAt + CAuditRecord::kSize * count;
    // The limit is 2711469 records (25 + 1584 * 2711469 = 4294966921). Passing it also makes the
    // DWORD casts of size, count and record offsets below lossless.
    if (size > 0xFFFFFFFFu) return FALSE;
    if (!m_Body.Allocate(static_cast<DWORD>(size), true) || !WriteHeader(m_Body.GetData())) return FALSE;
    if (!PutBe32(m_Body, kRecordCountAt, static_cast<DWORD>(count))) return FALSE;
    for (size_t i = 0; i < count; ++i) {
        CAuditRecord record;
        // Record 2, for example, starts at 25 + 1584 * 2 = 3193.
        const DWORD at = static_cast<DWORD>(kRecordsAt + CAuditRecord::kSize * i);
        if (!m_Records.GetAt(i, record) || !record.Build(m_Body, at))
            return FALSE;
    }
    return TRUE;
}

BOOL CAuditLogFile::Parse(BOOL) {
    if (!ReadHeader(nullptr) || m_Body.GetLength() == 0) return FALSE;
    CFieldReader r(nullptr, 0);
    if (!ContentOf(m_Body, r, m_StoredDigest)) return FALSE;
    DWORD count = 0;
    if (!r.Be32(InBody(kRecordCountAt), &count)) return FALSE;
    // Without this a second Parse on the same object would add to the records of the first.
    m_Records.RemoveAll();
    // N records must fit before the digest: checked once, before any is read.
    if (!r.Fits(InBody(kRecordsAt), uint64_t{count} * CAuditRecord::kSize)) return FALSE;
    for (DWORD i = 0; i < count; ++i) {
        CAuditRecord record;
        // The raw pointer relies on the Fits check above. Records start 4 bytes into the body,
        // right after the count, so record 1 is at 4 + 1584 = 1588.
        if (!record.Parse(r.Data() + InBody(kRecordsAt) + uint64_t{CAuditRecord::kSize} * i, CAuditRecord::kSize))
            return FALSE;
        m_Records.Add(record);
    }
    return TRUE;
}
