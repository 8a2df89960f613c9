/*
 * Writes and reads three binary document types that share one body layout and differ in what
 * follows it. CKavexBinaryBase handles the shared part: the header fields, three texts, a signer
 * section, two entry sections and an optional envelope, with a big-endian length ahead of each
 * variable block. BuildCommon lays these out in m_Body and leaves their end in m_nEndOffset. A
 * derived Build appends its own data there, and FinishBody then cuts off the unused room. Parse
 * takes the same path backwards into m_Document and sets m_nEndOffset again, so derived parsers
 * must run it first.
 */
#include "documents/binary_files.h"

#include "certificates/engine_protected_data.h"
#include "documents/coding.h"
#include "documents/layouts.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace hv::documents;

// Each entry ties a class name to its factory, the base entry and a four-character code. The
// constructors below hand the same entry to PresetMagic, and GetClassEntry returns it, so the
// three uses must stay in step.
const CFileClassEntry g_KavexBinaryFileEntry("CKavexBinaryFile", &CKavexBinaryFile::CreateObject,
                                             &g_BasePelloryFileEntry, "BVRD");
const CFileClassEntry g_TapwiseFileEntry("CTapwiseFile", &CTapwiseFile::CreateObject, &g_BasePelloryFileEntry,
                                         "ZCLK");
const CFileClassEntry g_EncryptedKavexBinaryFileEntry("CEncryptedKavexBinaryFile",
                                                      &CEncryptedKavexBinaryFile::CreateObject,
                                                      &g_BasePelloryFileEntry, "ZEVD");

namespace {

// One entry row is three fixed columns of 50 bytes, 150 in all. Builder and parser both step by
// kRowSize, so changing a width changes the stored format.
constexpr DWORD kTextWidth = sizeof(BinaryDocumentFixedPart::firstText), kColumnWidth = 50, kRowSize = 3 * kColumnWidth;
constexpr DWORD kSecondTextAt = offsetof(BinaryDocumentFixedPart, secondText);
constexpr DWORD kThirdTextAt = offsetof(BinaryDocumentFixedPart, thirdText);
constexpr DWORD kFormatMarkerAt = offsetof(BinaryDocumentFixedPart, formatMarker);
constexpr DWORD kContentFlagAt = offsetof(BinaryDocumentFixedPart, contentFlag);
constexpr DWORD kSignerSectionLengthAt = offsetof(BinaryDocumentFixedPart, signerSectionLength);
// Offsets in this group count from the first byte after the document header. The signer section
// starts right behind the fixed part.
constexpr DWORD kSignerSectionAt = sizeof(BinaryDocumentFixedPart);

// These offsets count from the start of the signer section, not of the document.
constexpr DWORD kAlgorithmAt = offsetof(SignerSectionLayout, algorithm);
constexpr DWORD kHashNameAt = offsetof(SignerSectionLayout, hashName);
constexpr DWORD kSignerZeroAt = offsetof(SignerSectionLayout, zero);
constexpr DWORD kCipherInfoLengthAt = offsetof(SignerSectionLayout, cipherInfoLength);
constexpr DWORD kCipherInfoAt = offsetof(SignerSectionLayout, cipherInfo);
constexpr DWORD kStampAt = offsetof(SignerSectionLayout, stamp);
constexpr DWORD kOptionFlags = sizeof(SignerSectionLayout::optionFlags);
constexpr DWORD kHashNameWidth = sizeof(SignerSectionLayout::hashName);
static_assert(CKavexBinaryBase::kSignerSectionSize == sizeof(SignerSectionLayout));
// The stamp must directly follow the cipher record: the parser jumps to kStampAt whenever a cipher
// record is present.
static_assert(kCipherInfoAt + CCipherInfoRecord::kSize == kStampAt);
// The fixed part and the entry sections' and envelope's length fields.
static_assert(CKavexBinaryBase::kFixedSize == sizeof(BinaryDocumentFixedPart) + 2 * 4);

// The longest column decides: columns of 3, 1 and 0 items give 3 rows. The builder therefore asks
// the shorter columns for indexes past their end.
size_t RowCount(const CEntrySection& section) {
    return std::max({section.m_First.GetCount(), section.m_Second.GetCount(), section.m_Third.GetCount()});
}

// The binary documents' fields among the header's type bytes.
constexpr int kEnvelopeByte = offsetof(BinaryDocumentTypeBytes, hasEnvelope);
constexpr int kNumberByte = offsetof(BinaryDocumentTypeBytes, headerNumber);
constexpr int kHeaderByte12 = offsetof(BinaryDocumentTypeBytes, headerByte12);
constexpr int kHeaderByte13 = offsetof(BinaryDocumentTypeBytes, headerByte13);

} // namespace

CKavexBinaryBase::CKavexBinaryBase() : CBasePelloryFile(FALSE) {}

// The shared base has no entry of its own; each concrete type overrides this with its own.
const CFileClassEntry* CKavexBinaryBase::GetClassEntry() const { return &g_BasePelloryFileEntry; }

// Must match what BuildSignerSection writes. The signer list exists only while the first entry
// section is enabled; its 4 extra bytes hold the one-byte count and the gap before the items.
uint64_t CKavexBinaryBase::SignerSectionSize() const {
    const CSignerSection& signer = m_Document.m_Signer;
    if (!m_Document.m_FirstEntries.m_bEnabled) return kSignerSectionSize;
    return kSignerSectionSize + 4 + ItemsSize(signer.m_Signers.Items());
}

// A disabled section takes no bytes. Otherwise the fixed cost is 1 enabled flag, 2 row count, 1
// closing flag and 4 content length, so 8, plus 1 for the second section's extra flag. With 3 rows
// and 10 content bytes the first section needs 450 + 10 + 8 = 468 bytes, the second 469.
uint64_t CKavexBinaryBase::EntrySectionSize(bool second) const {
    const CEntrySection& section = second ? m_Document.m_SecondEntries : m_Document.m_FirstEntries;
    if (!section.m_bEnabled) return 0;
    return uint64_t{kRowSize} * RowCount(section) + section.m_Content.GetLength() + (second ? 9 : 8);
}

// Writes at offsets relative to the given start and stops at the first failed write. The cipher
// record is built in a buffer of its own and then copied into place. Its length field is written
// as the constant record size, so the parser finds it non-zero and expects the record.
BOOL CKavexBinaryBase::BuildSignerSection(CByteBuffer& target, DWORD offset) {
    const CSignerSection& s = m_Document.m_Signer;
    bool ok = true;
    for (DWORD i = 0; i < kOptionFlags && ok; ++i)
        ok = PutByte(target, offset + i, s.m_Options[i] ? 1 : 0);
    ok = ok && PutByte(target, offset + kAlgorithmAt, s.m_nAlgorithm) &&
         target.Write(kHashNameWidth, s.m_HashName.data(), offset + kHashNameAt);
    ok = ok && PutBe16(target, offset + kSignerZeroAt, 0) &&
         PutBe16(target, offset + kCipherInfoLengthAt, CCipherInfoRecord::kSize);
    CByteBuffer cipher;
    const bool cipherOk = s.m_CipherInfo.Build(cipher) && target.WriteBuffer(cipher, offset + kCipherInfoAt);
    ok = ok && cipherOk && s.m_Stamp.Build(target, offset + kStampAt);
    if (ok && m_Document.m_FirstEntries.m_bEnabled) {
        // The count travels in one byte: a longer list cannot be written truthfully.
        if (s.m_Signers.GetCount() > 255) return FALSE;
        ok = PutByte(target, offset + kSignerSectionSize, static_cast<BYTE>(s.m_Signers.GetCount())) &&
             PutItems(target, offset + kSignerSectionSize + 4, s.m_Signers.Items());
    }
    return ok ? TRUE : FALSE;
}

// BuildCommon calls this only when the section's size is non-zero, that is, when it is enabled.
// Any change to the order or width of fields here must be repeated in EntrySectionSize and
// ParseEntrySection.
BOOL CKavexBinaryBase::BuildEntrySection(bool second, CByteBuffer& target, DWORD offset) {
    const CEntrySection& e = second ? m_Document.m_SecondEntries : m_Document.m_FirstEntries;
    const size_t rows = RowCount(e);
    // The row count is stored in 16 bits, so 65535 rows are the most a section can carry.
    if (rows > 0xFFFF) return FALSE;
    DWORD at = offset;
    bool ok = PutByte(target, at++, e.m_bEnabled ? 1 : 0);
    if (second) ok = ok && PutByte(target, at++, e.m_bSecondFlag ? 1 : 0);
    ok = ok && PutBe16(target, at, static_cast<WORD>(rows));
    at += 2;
    for (size_t i = 0; i < rows && ok; ++i, at += kRowSize)
        ok = PutText(target, at, e.m_First.GetAt(i), kColumnWidth) &&
             PutText(target, at + kColumnWidth, e.m_Second.GetAt(i), kColumnWidth) &&
             PutText(target, at + 2 * kColumnWidth, e.m_Third.GetAt(i), kColumnWidth);
    ok = ok && PutByte(target, at, e.m_bClosing ? 1 : 0) && PutBe32(target, at + 1, e.m_Content.GetLength());
    if (ok && e.m_Content.GetLength()) ok = target.WriteBuffer(e.m_Content, at + 5);
    return ok ? TRUE : FALSE;
}

// Sizes everything first, allocates once, then fills the body from front to back. The old body is
// freed at the start, so a failed call does not bring it back.
BOOL CKavexBinaryBase::BuildCommon() {
    m_bDigestEnabled = 1;
    m_Body.Free();
    CBinaryDocumentRecord& d = m_Document;
    if (d.m_FirstEntries.m_bEnabled && d.m_Signer.m_Signers.GetCount() > 255) return FALSE;
    // The sizes are summed in 64 bits so that the check against the 32-bit limit sees the true
    // total before any cast.
    const uint64_t la = SignerSectionSize(), lb = EntrySectionSize(false), lc = EntrySectionSize(true);
    // The flag alone is not enough: with an empty envelope neither its length field nor its data
    // is written.
    const bool envelope = m_bHasEnvelope && d.m_Envelope.GetLength();
    const uint64_t ld = envelope ? d.m_Envelope.GetLength() : 0;

    if (m_bHasEnvelope) m_Header.typeBytes[kEnvelopeByte] = m_bHasEnvelope;
    // The number is stored high byte first: 0x0102 becomes 1, then 2. Zero leaves the header's
    // present bytes as they are.
    if (m_nHeaderNumber) {
        m_Header.typeBytes[kNumberByte] = static_cast<BYTE>(m_nHeaderNumber >> 8);
        m_Header.typeBytes[kNumberByte + 1] = static_cast<BYTE>(m_nHeaderNumber);
    }
    m_Header.typeBytes[kHeaderByte12] = m_nHeaderByte12;
    m_Header.typeBytes[kHeaderByte13] = m_nHeaderByte13;

    // GetExtraSize reserves room beyond the common part; FinishBody drops whatever of it stays
    // unused.
    const uint64_t total = kDocumentHeaderSize + la + lb + lc + GetExtraSize() + kFixedSize + (envelope ? 4 + ld : 0);
    if (total > 0xFFFFFFFFu) return FALSE;
    if (!m_Body.Allocate(static_cast<DWORD>(total), true) || !WriteHeader(m_Body.GetData())) return FALSE;

    constexpr DWORD h = kDocumentHeaderSize;
    bool ok = PutText(m_Body, h, d.m_strFirst, kTextWidth) &&
              PutText(m_Body, h + kSecondTextAt, d.m_strSecond, kTextWidth) &&
              PutText(m_Body, h + kThirdTextAt, d.m_strThird, kTextWidth);
    CProtectedDataSettings settings(HKEY_CURRENT_USER, "%s", kProtectedDataKey);
    settings.Load();
    // The last byte follows the stored format version: 3 gives 2, while 1 or 0 gives 1. The
    // leading 1 matters to ParseSignerSection, which reads the signer list only when it finds it.
    // The marker is also updated in the record itself.
    d.m_FormatMarker = {1, 0, 0, static_cast<BYTE>(settings.m_nFormatVersion > 1 ? 2 : 1)};
    ok = ok && m_Body.Write(4, d.m_FormatMarker.data(), h + kFormatMarkerAt);
    ok = ok && PutByte(m_Body, h + kContentFlagAt, d.m_bContentFlag ? 1 : 0) &&
         PutBe32(m_Body, h + kSignerSectionLengthAt, static_cast<DWORD>(la));
    ok = ok && BuildSignerSection(m_Body, h + kSignerSectionAt);
    // From here on, at is the running position after the header. Both entry length fields are
    // always written, even as 0, because the parser reads each of them to find the next part.
    DWORD at = static_cast<DWORD>(kSignerSectionAt + la);
    ok = ok && PutBe32(m_Body, h + at, static_cast<DWORD>(lb)) && (lb == 0 || BuildEntrySection(false, m_Body, h + at + 4));
    at += static_cast<DWORD>(4 + lb);
    ok = ok && PutBe32(m_Body, h + at, static_cast<DWORD>(lc)) && (lc == 0 || BuildEntrySection(true, m_Body, h + at + 4));
    at += static_cast<DWORD>(4 + lc);
    if (ok && envelope) {
        ok = PutBe32(m_Body, h + at, static_cast<DWORD>(ld)) && m_Body.WriteBuffer(d.m_Envelope, h + at + 4);
        at += static_cast<DWORD>(4 + ld);
    }
    m_nEndOffset = at;
    return ok ? TRUE : FALSE;
}

// Shortens the body to the header plus m_nEndOffset. An end beyond the allocated length means the
// layout outgrew its computed size and fails. An exact fit needs no copy.
BOOL CKavexBinaryBase::FinishBody() {
    const uint64_t end = uint64_t{kDocumentHeaderSize} + m_nEndOffset;
    if (end > m_Body.GetLength()) return FALSE;
    if (end == m_Body.GetLength()) return TRUE;
    CByteBuffer cut(static_cast<DWORD>(end), m_Body.GetData(), false);
    // A shorter copy means the buffer could not be filled, and m_Body is then left untouched.
    if (cut.GetLength() != end) return FALSE;
    m_Body.Swap(cut);
    return TRUE;
}

BOOL CKavexBinaryBase::Build() { return BuildCommon() && FinishBody(); }

// Relies on m_FirstEntries.m_bEnabled and m_FormatMarker being set already, since they decide
// whether a signer list follows. m_bOverrun marks data that ends too early, which Parse treats as
// fatal whatever the later sections return.
BOOL CKavexBinaryBase::ParseSignerSection(const BYTE* bytes, DWORD length) {
    if (!bytes || length == 0) return FALSE;
    const CFieldReader r(bytes, length);
    CSignerSection& s = m_Document.m_Signer;
    WORD cipherLength = 0;
    if (!r.Be16(kCipherInfoLengthAt, &cipherLength)) {
        m_bOverrun = true;
        return FALSE;
    }
    for (DWORD i = 0; i < kOptionFlags; ++i)
        s.m_Options[i] = r.Flag(i) ? 1 : 0;
    s.m_nAlgorithm = r.Byte(kAlgorithmAt);
    r.Bytes(kHashNameAt, kHashNameWidth, s.m_HashName.data());
    uint64_t at = kCipherInfoAt;
    // The length serves only as a present or absent mark. When it is 0 the stamp starts where the
    // cipher record would have been.
    if (cipherLength) {
        s.m_CipherInfo.Parse(bytes + kCipherInfoAt, length - kCipherInfoAt);
        at = kStampAt;
    }
    // A stamp that does not parse is not an error; the position just stays where it is.
    if (at <= length && s.m_Stamp.Parse(bytes + at, static_cast<DWORD>(length - at))) at += CStampRecord::kSize;
    if (m_Document.m_FirstEntries.m_bEnabled && m_Document.m_FormatMarker[0] == 1) {
        s.m_Signers.RemoveAll();
        // The count is the first of 4 bytes and the items start after them, mirroring the builder.
        if (!r.Fits(at, 4) || !ReadItems(r, at + 4, r.Byte(at), s.m_Signers.Items())) {
            m_bOverrun = true;
            return FALSE;
        }
    }
    return TRUE;
}

// Appends rows to the column lists, so they must be empty beforehand; Parse ensures this by
// replacing the whole record.
BOOL CKavexBinaryBase::ParseEntrySection(bool second, const BYTE* bytes, DWORD length) {
    if (!bytes || length == 0) return FALSE;
    const CFieldReader r(bytes, length);
    CEntrySection& e = second ? m_Document.m_SecondEntries : m_Document.m_FirstEntries;
    uint64_t at = 0;
    e.m_bEnabled = r.Flag(at++) ? 1 : 0;
    if (second) e.m_bSecondFlag = r.Flag(at++) ? 1 : 0;
    WORD rows = 0;
    // All rows are checked against the section length at once, so the loop needs no checks of its
    // own: 3 rows require 450 bytes after the count.
    if (!r.Be16(at, &rows) || !r.Fits(at + 2, uint64_t{kRowSize} * rows)) {
        m_bOverrun = true;
        return FALSE;
    }
    at += 2;
    for (WORD i = 0; i < rows; ++i, at += kRowSize) {
        std::string a, b, c;
        r.Text(at, kColumnWidth, &a);
        r.Text(at + kColumnWidth, kColumnWidth, &b);
        r.Text(at + 2 * kColumnWidth, kColumnWidth, &c);
        e.m_First.Add(a);
        e.m_Second.Add(b);
        e.m_Third.Add(c);
    }
    DWORD contentLength = 0;
    if (!r.Fits(at, 1) || !r.Be32(at + 1, &contentLength) || !r.Fits(at + 5, contentLength)) {
        m_bOverrun = true;
        return FALSE;
    }
    e.m_bClosing = r.Flag(at) ? 1 : 0;
    // Empty content gives FALSE for the first section and TRUE for the second. Neither sets
    // m_bOverrun, so Parse can still go on to the next section.
    if (contentLength == 0) return second ? TRUE : FALSE;
    return r.Blob(at + 5, contentLength, e.m_Content) ? TRUE : FALSE;
}

// Reads the body from offset 0, where Build wrote behind kDocumentHeaderSize: after ReadHeader,
// positions count from the first byte past the header.
BOOL CKavexBinaryBase::Parse(BOOL) {
    if (!ReadHeader(nullptr)) return FALSE;
    m_bHasEnvelope = m_Header.typeBytes[kEnvelopeByte];
    m_nHeaderNumber = static_cast<WORD>(m_Header.typeBytes[kNumberByte] << 8 | m_Header.typeBytes[kNumberByte + 1]);
    m_nHeaderByte12 = m_Header.typeBytes[kHeaderByte12];
    m_nHeaderByte13 = m_Header.typeBytes[kHeaderByte13];
    // Keeps the subtraction for contentEnd below from wrapping around.
    if (m_Body.GetLength() < kDocumentDigestSize) return FALSE;
    // A parse fills the record afresh: nothing of an earlier load stays behind.
    m_Document = CBinaryDocumentRecord();
    m_bOverrun = false;
    const DWORD contentEnd = m_Body.GetLength() - kDocumentDigestSize;
    // The reader ends before the trailing digest, so digest bytes cannot be taken for fields.
    const CFieldReader r(m_Body.GetData(), contentEnd);
    CBinaryDocumentRecord& d = m_Document;
    DWORD la = 0, lb = 0, lc = 0;
    if (!r.Text(0, kTextWidth, &d.m_strFirst) || !r.Text(kSecondTextAt, kTextWidth, &d.m_strSecond) ||
        !r.Text(kThirdTextAt, kTextWidth, &d.m_strThird) || !r.Bytes(kFormatMarkerAt, 4, d.m_FormatMarker.data()) ||
        !r.Be32(kSignerSectionLengthAt, &la) || !r.Be32(kSignerSectionAt + uint64_t{la}, &lb))
        return FALSE;
    d.m_bContentFlag = r.Flag(kContentFlagAt) ? 1 : 0;
    // Holds the outcome of the last section present. If all three lengths are 0, it stays FALSE
    // and the parse fails.
    BOOL result = FALSE;
    const uint64_t firstAt = kSignerSectionAt + uint64_t{la} + 4;
    // The first entry section is parsed before the signer section, although it is stored after it,
    // because its enabled flag tells ParseSignerSection whether to expect signers.
    if (lb) {
        if (!r.Fits(firstAt, lb)) return FALSE;
        result = ParseEntrySection(false, r.Data() + firstAt, lb);
    }
    if (la) {
        if (!r.Fits(kSignerSectionAt, la)) return FALSE;
        result = ParseSignerSection(r.Data() + kSignerSectionAt, la);
    }
    uint64_t at = firstAt + lb;
    if (!r.Be32(at, &lc)) return FALSE;
    at += 4;
    if (lc) {
        if (!r.Fits(at, lc)) return FALSE;
        result = ParseEntrySection(true, r.Data() + at, lc);
        at += lc;
    }
    if (m_bOverrun) return FALSE;
    if (result && m_bHasEnvelope == 1 && at < contentEnd) {
        DWORD ld = 0;
        if (!r.Be32(at, &ld)) return FALSE;
        // An empty envelope is never written, so a zero here is the next part's first bytes.
        if (ld) {
            result = r.Blob(at + 4, ld, d.m_Envelope) ? TRUE : FALSE;
            if (!result) return FALSE;
            at += 4 + uint64_t{ld};
        }
    }
    // Marks the end of the common part; the derived parsers start reading here.
    m_nEndOffset = static_cast<DWORD>(at);
    std::memcpy(m_StoredDigest.data(), m_Body.GetData() + contentEnd, kDocumentDigestSize);
    return result;
}

// Signers are kept as raw blobs and decoded only on request. An index past the end returns FALSE
// and leaves entry untouched.
BOOL CKavexBinaryBase::ParseSignerListItem(size_t index, CSignerEntry& entry) const {
    const CBlobList& list = m_Document.m_Signer.m_Signers;
    if (index >= list.GetCount()) return FALSE;
    const CByteBuffer& item = list.Items()[index];
    return entry.Parse(item.GetData(), item.GetLength());
}

// ---- the three types -----------------------------------------------------------------------------

CKavexBinaryFile::CKavexBinaryFile() { PresetMagic(g_KavexBinaryFileEntry); }
// Returns null when the object cannot be allocated; otherwise the caller receives a new object to
// own.
CBasePelloryFile* CKavexBinaryFile::CreateObject() { return new (std::nothrow) CKavexBinaryFile; }
const CFileClassEntry* CKavexBinaryFile::GetClassEntry() const { return &g_KavexBinaryFileEntry; }

CTapwiseFile::CTapwiseFile() { PresetMagic(g_TapwiseFileEntry); }
CBasePelloryFile* CTapwiseFile::CreateObject() { return new (std::nothrow) CTapwiseFile; }
const CFileClassEntry* CTapwiseFile::GetClassEntry() const { return &g_TapwiseFileEntry; }

// Appends the serialized pair to the common body. The end offset is moved past the pair only for
// FinishBody, which would otherwise cut the pair off.
BOOL CTapwiseFile::Build() {
    if (!BuildCommon()) return FALSE;
    CByteBuffer pair;
    if (!m_Document.m_Pair.Serialize(pair) || !m_Body.WriteBuffer(pair, kDocumentHeaderSize + m_nEndOffset))
        return FALSE;
    const DWORD end = m_nEndOffset;
    m_nEndOffset += pair.GetLength();
    const BOOL ok = FinishBody();
    m_nEndOffset = end; // the pair follows the common body; the end offset stays its end
    return ok;
}

// The base parse must come first, as it sets m_nEndOffset, where the pair begins.
BOOL CTapwiseFile::Parse(BOOL loading) {
    if (!CKavexBinaryBase::Parse(loading)) return FALSE;
    if (m_nEndOffset >= m_Body.GetLength()) return FALSE;
    return m_Document.m_Pair.ParseFrom(m_Body.GetData() + m_nEndOffset, m_Body.GetLength() - m_nEndOffset);
}

CEncryptedKavexBinaryFile::CEncryptedKavexBinaryFile() { PresetMagic(g_EncryptedKavexBinaryFileEntry); }
CBasePelloryFile* CEncryptedKavexBinaryFile::CreateObject() { return new (std::nothrow) CEncryptedKavexBinaryFile; }
const CFileClassEntry* CEncryptedKavexBinaryFile::GetClassEntry() const { return &g_EncryptedKavexBinaryFileEntry; }

// Adds three single-byte parameters and then the payload, if there is one. The payload has no
// length field, so it must remain the last part.
BOOL CEncryptedKavexBinaryFile::Build() {
    if (!BuildCommon()) return FALSE;
    const DWORD at = kDocumentHeaderSize + m_nEndOffset;
    const bool ok = PutByte(m_Body, at, static_cast<BYTE>(m_nFirstParameter)) &&
                    PutByte(m_Body, at + 1, static_cast<BYTE>(m_nSecondParameter)) &&
                    PutByte(m_Body, at + 2, m_nThirdParameter) &&
                    (m_Payload.GetLength() == 0 || m_Body.WriteBuffer(m_Payload, at + 3));
    if (!ok) return FALSE;
    // Without this step FinishBody would cut the parameters and payload away.
    m_nEndOffset += 3 + m_Payload.GetLength();
    return FinishBody();
}

BOOL CEncryptedKavexBinaryFile::Parse(BOOL loading) {
    if (!CKavexBinaryBase::Parse(loading)) return FALSE;
    const DWORD at = m_nEndOffset;
    m_nFirstParameter = m_Body.GetByte(at);
    m_nSecondParameter = m_Body.GetByte(at + 1);
    m_nThirdParameter = m_Body.GetByte(at + 2);
    m_Payload.Free();
    // The payload is everything between the parameters and the digest. With at = 500 and
    // contentEnd = 600 it starts at 503 and has 97 bytes. If nothing lies between them, the
    // payload stays empty and the parse still succeeds.
    const uint64_t payloadAt = uint64_t{at} + 3, contentEnd = m_Body.GetLength() - kDocumentDigestSize;
    if (payloadAt < contentEnd)
        return m_Payload.Write(static_cast<DWORD>(contentEnd - payloadAt), m_Body.GetData() + payloadAt, 0);
    return TRUE;
}
