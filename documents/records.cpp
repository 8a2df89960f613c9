/*
 * Turns the records nested in documents into fixed-width fields and back, and handles the counted
 * lists of blobs that go with them. Offsets and widths come from the layout structures, so a Build
 * and its Parse share one set of constants. The plain records have a fixed size; a signer entry
 * starts with a stamp record and continues with blobs and a list, so its later offsets depend on
 * lengths read earlier. Parse methods refuse null or short input before reading, and those of the
 * fixed-size records ignore bytes beyond their size.
 */
#include "documents/records.h"

#include "documents/coding.h"
#include "documents/layouts.h"
#include "platform/certstore/com.h"

#include <cstring>

using namespace hv::documents;

namespace {
// These widths are shared between records: the 1024 and 50 taken from the stamp layout also size
// the audit record's long and short texts, and the name width of 255 also sizes the signer's two
// short texts. Changing one layout field therefore affects other records.
constexpr DWORD kDateWidth = sizeof(StampRecordLayout::dateText), kLongWidth = sizeof(StampRecordLayout::firstText);
constexpr DWORD kShortWidth = sizeof(StampRecordLayout::shortText), kNameWidth = sizeof(SignerEntryHead::name);

constexpr DWORD kStampFlagAt = offsetof(StampRecordLayout, stampFlag);
constexpr DWORD kStampFirstAt = offsetof(StampRecordLayout, firstText);
constexpr DWORD kStampSecondAt = offsetof(StampRecordLayout, secondText);
constexpr DWORD kStampShortAt = offsetof(StampRecordLayout, shortText);
// Ties the size callers use to the layout, so a field added to one without the other stops the
// build.
static_assert(CStampRecord::kSize == sizeof(StampRecordLayout));

constexpr DWORD kCipherTextWidth = sizeof(CipherInfoRecordLayout::fourthText);
constexpr DWORD kCipherIdAt = offsetof(CipherInfoRecordLayout, cipherId);
constexpr DWORD kKeyLengthCodeAt = offsetof(CipherInfoRecordLayout, keyLengthCode);
static_assert(CCipherInfoRecord::kSize == sizeof(CipherInfoRecordLayout));

constexpr DWORD kAuditTextWidth = sizeof(AuditRecordLayout::firstText);
constexpr DWORD kAuditSecondAt = offsetof(AuditRecordLayout, secondText);
constexpr DWORD kAuditShortAt = offsetof(AuditRecordLayout, shortText);
constexpr DWORD kAuditLongAt = offsetof(AuditRecordLayout, longText);
static_assert(CAuditRecord::kSize == sizeof(AuditRecordLayout));

// Signer entry fields after its stamp record (which may not parse: they then start at 0).
constexpr DWORD kAfterStamp = sizeof(StampRecordLayout);
// Relative to the end of the stamp: the flag is at 0, the name at 1, the first blob's length at
// 256 and the blob itself at 260.
constexpr DWORD kSignerNameAt = offsetof(SignerEntryHead, name) - kAfterStamp;
constexpr DWORD kFirstBlobLengthAt = offsetof(SignerEntryHead, firstBlobLength) - kAfterStamp;
constexpr DWORD kFirstBlobAt = sizeof(SignerEntryHead) - kAfterStamp;
// Fields after the first blob.
constexpr DWORD kSecondLongAt = offsetof(SignerEntryTexts, secondLongText);
constexpr DWORD kFirstShortAt = offsetof(SignerEntryTexts, firstShortText);
constexpr DWORD kSecondShortAt = offsetof(SignerEntryTexts, secondShortText);
constexpr DWORD kSecondBlobLengthAt = offsetof(SignerEntryTexts, secondBlobLength);
constexpr DWORD kSecondBlobAt = sizeof(SignerEntryTexts);
// Both fixed parts: what an entry with empty blobs takes before its list's count.
constexpr DWORD kSignerEntryFixedSize = sizeof(SignerEntryHead) + sizeof(SignerEntryTexts);
static_assert(kSignerEntryFixedSize == 5176);
} // namespace

// ---- stamp record ----------------------------------------------------------------------------

CStampRecord::CStampRecord() {
    // A new record carries the current local time and the same moment as text in the user's locale
    // format. If a conversion fails, the date text stays empty.
    GetLocalTime(&m_stCreated);
    DATE date = 0;
    BSTR text = nullptr;
    if (hv::com::SystemTimeToVariantTime(&m_stCreated, &date) &&
        SUCCEEDED(hv::com::VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, &text)) && text) {
        m_strDate = hv::com::BstrToUtf8(text);
        // The BSTR belongs to this function once VarBstrFromDate succeeds; it is freed after its
        // text has been copied as UTF-8.
        SysFreeString(text);
    }
}

BOOL CStampRecord::Parse(const BYTE* bytes, DWORD length) {
    if (!bytes || length < kSize) return FALSE;
    const CFieldReader r(bytes, length);
    // The texts go into locals first, so a failed read leaves the record as it was. A signer entry
    // can then go on with its previous stamp.
    std::string date, first, second, shortText;
    if (!r.Text(0, kDateWidth, &date) || !r.Text(kStampFirstAt, kLongWidth, &first) ||
        !r.Text(kStampSecondAt, kLongWidth, &second) || !r.Text(kStampShortAt, kShortWidth, &shortText))
        return FALSE;
    m_strDate = std::move(date);
    m_bStampFlag = r.Flag(kStampFlagAt) ? 1 : 0;
    m_strFirst = std::move(first);
    m_strSecond = std::move(second);
    m_strShort = std::move(shortText);
    return TRUE;
}

BOOL CStampRecord::Build(CByteBuffer& target, DWORD offset) const {
    // Built in a buffer of its own and copied in one piece, so target is not touched unless every
    // field was written and the record is still exactly 2354 bytes long.
    CByteBuffer record;
    if (!record.Allocate(kSize, true)) return FALSE;
    const bool ok = PutText(record, 0, m_strDate, kDateWidth) && PutByte(record, kStampFlagAt, m_bStampFlag ? 1 : 0) &&
                    PutText(record, kStampFirstAt, m_strFirst, kLongWidth) &&
                    PutText(record, kStampSecondAt, m_strSecond, kLongWidth) &&
                    PutText(record, kStampShortAt, m_strShort, kShortWidth);
    return ok && record.GetLength() == kSize && target.WriteBuffer(record, offset);
}

// ---- cipher information ------------------------------------------------------------------------

CCipherInfoRecord::CCipherInfoRecord() = default;

BOOL CCipherInfoRecord::Parse(const BYTE* bytes, DWORD length) {
    if (!bytes || length < kSize) return FALSE;
    // Of the texts, only the one at index 3 is in the file form. Its 255 bytes are copied raw,
    // without looking for a terminator; the zero area after the key length code is not examined.
    std::memcpy(m_Texts[3].data(), bytes, kCipherTextWidth);
    m_nCipherId = bytes[kCipherIdAt];
    m_nKeyLengthCode = bytes[kKeyLengthCodeAt];
    return TRUE;
}

BOOL CCipherInfoRecord::Build(CByteBuffer& target) const {
    // The record replaces whatever target held, unlike the stamp and audit records, which are
    // written at an offset into a larger buffer.
    target.Free();
    if (!target.Allocate(kSize, true)) return FALSE;
    const bool ok = target.Write(kCipherTextWidth, m_Texts[3].data(), 0);
    PutByte(target, kCipherIdAt, m_nCipherId);
    PutByte(target, kKeyLengthCodeAt, m_nKeyLengthCode);
    return ok;
}

// ---- lists -------------------------------------------------------------------------------------

BOOL CBlobList::GetAt(size_t index, CByteBuffer& out) const {
    // An index past the end returns FALSE and leaves out unchanged; the other lists' GetAt methods
    // do the same.
    if (index >= m_items.size()) return FALSE;
    out.Assign(m_items[index]);
    return TRUE;
}

BOOL CCertificateList::GetAt(size_t index, CPkiCertificate& out) const {
    if (index >= m_items.size()) return FALSE;
    out = m_items[index];
    return TRUE;
}

BOOL CTextList::GetAt(size_t index, std::string& out) const {
    if (index >= m_items.size()) return FALSE;
    out = m_items[index];
    return TRUE;
}

BOOL CAuditRecordList::GetAt(size_t index, CAuditRecord& out) const {
    if (index >= m_items.size()) return FALSE;
    out = m_items[index];
    return TRUE;
}

// ---- audit record ------------------------------------------------------------------------------

void CAuditRecord::Clear() {
    m_strFirst.clear();
    m_strShort.clear();
    m_strSecond.clear();
    m_strLong.clear();
}

BOOL CAuditRecord::Build(CByteBuffer& target, DWORD offset) const {
    // Keeps offset plus the field offsets below from wrapping around 32 bits, which would put
    // later fields near the start of target.
    if (uint64_t{offset} + kSize > 0xFFFFFFFFu) return FALSE;
    return PutText(target, offset, m_strFirst, kAuditTextWidth) &&
           PutText(target, offset + kAuditSecondAt, m_strSecond, kAuditTextWidth) &&
           PutText(target, offset + kAuditShortAt, m_strShort, kShortWidth) &&
           PutText(target, offset + kAuditLongAt, m_strLong, kLongWidth);
}

BOOL CAuditRecord::Parse(const BYTE* bytes, DWORD length) {
    if (!bytes || length < kSize) return FALSE;
    const CFieldReader r(bytes, length);
    // Cleared first, so after a failed read the remaining texts are empty rather than left from an
    // earlier record. Unlike the stamp record, the old contents are lost.
    Clear();
    return r.Text(0, kAuditTextWidth, &m_strFirst) && r.Text(kAuditSecondAt, kAuditTextWidth, &m_strSecond) &&
           r.Text(kAuditShortAt, kShortWidth, &m_strShort) && r.Text(kAuditLongAt, kLongWidth, &m_strLong);
}

// ---- blob list pair ----------------------------------------------------------------------------

DWORD CBlobListPair::GetSerializedSize() const {
    // Each list has a 4-byte count slot before its items, so two empty lists take 8 bytes. That
    // leaves 0 free to mean that the size does not fit a DWORD.
    const uint64_t size = 4 + ItemsSize(m_First.Items()) + 4 + ItemsSize(m_Second.Items());
    return size > 0xFFFFFFFFu ? 0 : static_cast<DWORD>(size);
}

BOOL CBlobListPair::Serialize(CByteBuffer& target) const {
    // A count is stored in a single byte, the first of its 4-byte slot; 256 would be written as 0.
    if (m_First.GetCount() > 255 || m_Second.GetCount() > 255) return FALSE;
    const DWORD size = GetSerializedSize();
    target.Free();
    if (size == 0 || !target.Allocate(size, true)) return FALSE;
    DWORD at = 0;
    // PutItems reports through at where the first list ends; the second count goes there and its
    // items 4 bytes further on.
    if (!PutByte(target, 0, static_cast<BYTE>(m_First.GetCount())) || !PutItems(target, 4, m_First.Items(), &at))
        return FALSE;
    if (!PutByte(target, at, static_cast<BYTE>(m_Second.GetCount()))) return FALSE;
    // The length check catches a disagreement between the computed size and what was actually
    // written.
    return PutItems(target, at + 4, m_Second.Items()) && target.GetLength() == size;
}

BOOL CBlobListPair::ParseFrom(const BYTE* bytes, DWORD length) {
    if (!bytes || length == 0) return FALSE;
    const CFieldReader r(bytes, length);
    m_First.RemoveAll();
    m_Second.RemoveAll();
    uint64_t at = 0;
    if (!ReadItems(r, 4, r.Byte(0), m_First.Items(), &at)) return FALSE;
    const BYTE second = r.Byte(at);
    // With no second list the parse ends here, without needing the rest of its count slot.
    if (second == 0) return TRUE;
    return ReadItems(r, at + 4, second, m_Second.Items());
}

// ---- signer entry ------------------------------------------------------------------------------

uint64_t CSignerEntry::GetSerializedSize(BOOL withStamp) const {
    if (!withStamp) return 0;
    // The 4 is the message count, so an entry with empty blobs and no messages takes 5180 bytes.
    // The sum is 64-bit because two blob lengths together can exceed a DWORD.
    return kSignerEntryFixedSize + uint64_t{m_FirstBlob.GetLength()} + m_SecondBlob.GetLength() + 4 +
           ItemsSize(m_SignedMessages.Items());
}

BOOL CSignerEntry::Parse(const BYTE* bytes, DWORD length) {
    if (!bytes || length < GetSerializedSize(TRUE)) return FALSE;
    const CFieldReader r(bytes, length);
    m_FirstBlob.Free();
    m_SecondBlob.Free();
    m_SignedMessages.RemoveAll();
    const uint64_t t = m_Stamp.Parse(bytes, length) ? CStampRecord::kSize : 0;
    DWORD l1 = 0, l2 = 0, n = 0;
    m_bSignerFlag = r.Flag(t) ? 1 : 0;
    if (!r.Text(t + kSignerNameAt, kNameWidth, &m_strName) || !r.Be32(t + kFirstBlobLengthAt, &l1) ||
        !r.Blob(t + kFirstBlobAt, l1, m_FirstBlob))
        return FALSE;
    // The offsets are 64-bit so that large stored lengths cannot wrap them. With the stamp parsed
    // and l1 = 100, q is 2354 + 260 + 100 = 2714 and the second blob's length is read at 5272.
    const uint64_t q = t + kFirstBlobAt + l1;
    if (!r.Text(q, kLongWidth, &m_strFirstLong) || !r.Text(q + kSecondLongAt, kLongWidth, &m_strSecondLong) ||
        !r.Text(q + kFirstShortAt, kNameWidth, &m_strFirstShort) ||
        !r.Text(q + kSecondShortAt, kNameWidth, &m_strSecondShort) || !r.Be32(q + kSecondBlobLengthAt, &l2) ||
        !r.Blob(q + kSecondBlobAt, l2, m_SecondBlob))
        return FALSE;
    // Continuing that example with l2 = 50, the count is at 2714 + 2562 + 50 = 5326 and the items
    // start at 5330. This count is a full 32-bit number, not a single byte as in the blob list
    // pair.
    const uint64_t at = q + kSecondBlobAt + l2;
    if (!r.Be32(at, &n)) return FALSE;
    // Every item takes at least its 4-byte length: a count the input cannot hold is refused
    // before anything is read.
    if (!r.Fits(at + 4, uint64_t{n} * 4)) return FALSE;
    return ReadItems(r, at + 4, n, m_SignedMessages.Items());
}
