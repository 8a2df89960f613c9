/*
 * Moves a document between its file and two buffers: m_Image, the file's bytes, and m_Body, the
 * part a type parses or builds. Loading fills the image, lets ProcessLoaded derive the body and
 * then calls the type's Parse. Saving calls Build, which must leave header and content in m_Body,
 * and makes the image from it, with a SHA-1 digest at the end when m_bDigestEnabled is set. The
 * date, time, flag and length queries read the image, not m_Header, so they need a load or save
 * first.
 */
#include "documents/document_file.h"

#include "documents/layouts.h"

#include "platform/files/files.h"
#include "shared/core/whole_file.h"
#include "volume/hashes.h"
#include "volume/endian.h"

#include <cstring>

const CFileClassEntry g_BasePelloryFileEntry("CBasePelloryFile", nullptr, nullptr, nullptr);

namespace {

using hv::documents::PrefixedFileStart;
constexpr DWORD kMagicAt = offsetof(DocumentFileHeader, magic);
constexpr DWORD kFirstFlagAt = offsetof(DocumentFileHeader, firstFlag);
constexpr DWORD kSecondFlagAt = offsetof(DocumentFileHeader, secondFlag);
constexpr DWORD kTypeBytesAt = offsetof(DocumentFileHeader, typeBytes);
constexpr DWORD kYearAt = offsetof(DocumentFileHeader, year); // big-endian in the file
constexpr DWORD kMonthAt = offsetof(DocumentFileHeader, month);
constexpr DWORD kDayAt = offsetof(DocumentFileHeader, day);
constexpr DWORD kHourAt = offsetof(DocumentFileHeader, hour);
constexpr DWORD kMinuteAt = offsetof(DocumentFileHeader, minute);
constexpr DWORD kSecondAt = offsetof(DocumentFileHeader, second);
constexpr DWORD kBodyLengthAt = offsetof(PrefixedFileStart, bodyLength);
constexpr DWORD kFirstPrefixWordAt = offsetof(PrefixedFileStart, firstPrefixWord);
constexpr DWORD kSecondPrefixWordAt = offsetof(PrefixedFileStart, secondPrefixWord);
// The length has to follow the header directly, because PrefixedLength adds header, length field
// and content as 21 + 4 + L.
static_assert(kBodyLengthAt == kDocumentHeaderSize);

} // namespace

// Keeps the pointer, not a copy, so an entry has to outlive its registration. Duplicates are not
// filtered out; FindByMagic answers with the one added first.
void CFileClassRegistry::Add(const CFileClassEntry* entry) {
    if (entry) m_entries.push_back(entry);
}

const CFileClassEntry* CFileClassRegistry::FindByMagic(const void* magic) const {
    // Exactly four bytes are compared, with no terminator expected, so the caller must supply at
    // least four readable bytes.
    if (!magic) return nullptr;
    for (const auto* entry : m_entries)
        if (entry->m_pszMagic && std::memcmp(entry->m_pszMagic, magic, 4) == 0) return entry;
    return nullptr;
}

CFileClassRegistry& GetFileClassRegistry() {
    // Built at the first call, so static initializers in other sources can already use it. The
    // list itself has no lock.
    static CFileClassRegistry registry;
    return registry;
}

CBasePelloryFile::CBasePelloryFile(BOOL hasPrefixWords) : m_bHasPrefixWords(hasPrefixWords ? 1 : 0) {}

CBasePelloryFile::~CBasePelloryFile() {
    m_Image.Free();
    m_Body.Free();
}

void CBasePelloryFile::PresetMagic(const CFileClassEntry& entry) {
    if (entry.m_pszMagic) std::memcpy(m_Header.magic, entry.m_pszMagic, 4);
}

void CBasePelloryFile::AttachProcessor(std::unique_ptr<CDocumentProcessor> processor) {
    // Taken before the move, which leaves the parameter null. Passing a null pointer detaches the
    // processor, and loads go back to the plain copy.
    m_pProcessor = processor.get();
    m_pOwnedProcessor = std::move(processor);
}

void CBasePelloryFile::AttachProcessor(CDocumentProcessor& processor) {
    m_pProcessor = &processor;
    // Drops an owned processor that is being replaced, but not when the caller passes that same
    // object, since m_pProcessor would then point at a destroyed one.
    if (m_pOwnedProcessor.get() != &processor) m_pOwnedProcessor.reset();
}

void CBasePelloryFile::SetUserFlag(BOOL flag) { m_bUserFlag = flag ? 1 : 0; }
BOOL CBasePelloryFile::GetUserFlag() const { return m_bUserFlag; }
DWORD CBasePelloryFile::GetHeaderSize() const { return kDocumentHeaderSize; }
const BYTE* CBasePelloryFile::GetStoredDigest() const { return nullptr; }
DWORD CBasePelloryFile::GetExtraSize() const { return 0; }

BOOL CBasePelloryFile::RunProcessor(BOOL flag) {
    if (!m_pProcessor) return FALSE;
    const BOOL ok = m_pProcessor->Prepare(this, flag);
    m_nLastProcessorError = m_pProcessor->GetLastError();
    return ok;
}

// Turns m_Image into m_Body. Without a processor, an image of 100 bytes gives a body of 79, and
// one of 21 bytes or fewer gives an empty body and still TRUE, which leaves the judgement to
// Parse.
BOOL CBasePelloryFile::ProcessLoaded() {
    if (!m_pProcessor) {
        // No processor: the body is the image after its header.
        m_nLastProcessorError = 0;
        m_Body.Free();
        return m_Image.GetLength() <= kDocumentHeaderSize || m_Image.CopyTailTo(m_Body, kDocumentHeaderSize);
    }
    const BOOL ok = m_pProcessor->Extract(this, m_Body);
    m_nLastProcessorError = m_pProcessor->GetLastError();
    return ok;
}

BOOL CBasePelloryFile::GetBody(CByteBuffer& out) const {
    out.Assign(m_Body);
    return TRUE;
}

// The entry is not null here, so HasClassEntry holds unless a type overrides this to return null;
// the date, time and flag checks fail for such a type.
const CFileClassEntry* CBasePelloryFile::GetClassEntry() const { return &g_BasePelloryFileEntry; }
BOOL CBasePelloryFile::HasClassEntry() const { return GetClassEntry() != nullptr; }

void CBasePelloryFile::SetPath(const char* path) {
    m_strPath = path ? path : "";
    // Native paths: the name follows the last "/" (a backslash belongs to the name).
    const size_t slash = m_strPath.rfind('/');
    // "docs/a.bin" gives "a.bin", a path that ends in a slash gives an empty name, and a null path
    // clears both strings.
    m_strFileName = slash == std::string::npos ? m_strPath : m_strPath.substr(slash + 1);
}

BOOL CBasePelloryFile::ComputeDigest(CByteBuffer& out, BOOL compare, DigestMode mode) {
    return DigestOf(compare, out, mode);
}

BOOL CBasePelloryFile::DigestOf(BOOL compare, CByteBuffer& out, DigestMode mode) {
    const BYTE* stored = GetStoredDigest();
    if (!stored || !compare) {
        if (m_Body.GetLength() == 0) return FALSE;
        compare = FALSE;
    }
    DWORD offset = 0, size = 0;
    // A region at offset 0 counts as none, so a body of just the 20 digest bytes does not enter
    // this branch.
    if (GetDigestRegion(offset, size) && offset && size && mode == DIGEST_WITHOUT_STORED) {
        const DWORD length = m_Body.GetLength();
        // The sum is made in 64 bits so that an overriding GetDigestRegion cannot wrap it past the
        // length check.
        if (length == 0 || length < offset || uint64_t{offset} + size > length) return FALSE;
        Sha1Context context;
        sha1Init(&context);
        // Hashes around the region, which a type may place anywhere after the body's first byte.
        // With the default region a body of 120 bytes hashes bytes 0 to 99, and the second update
        // gets length 0. These are the same bytes SaveToBuffer hashed before it appended the
        // digest.
        sha1Update(&context, m_Body.GetData(), offset);
        sha1Update(&context, m_Body.GetData() + offset + size, length - offset - size);
        BYTE digest[kDocumentDigestSize];
        sha1Final(digest, &context);
        out.Free();
        if (!out.Write(kDocumentDigestSize, digest, 0)) return FALSE;
        if (!compare) return TRUE;
        // GetStoredDigest must point at 20 readable bytes. The computed digest stays in out even
        // when the two differ.
        return stored && std::memcmp(stored, digest, kDocumentDigestSize) == 0;
    }
    // Asked to compare but nothing was compared: never report a match that was not checked.
    if (compare) return FALSE;
    if (mode != DIGEST_WHOLE_BODY) return TRUE;
    BYTE digest[kDocumentDigestSize];
    DWORD digestLength = 0;
    if (!ComputeSha1Digest(digest, &digestLength, m_Body.GetData(), m_Body.GetLength())) return FALSE;
    out.Free();
    return out.Write(digestLength, digest, 0);
}

BOOL CBasePelloryFile::GetDigestRegion(DWORD& offset, DWORD& size) const {
    if (m_Body.GetLength() < kDocumentDigestSize) return FALSE;
    offset = m_Body.GetLength() - kDocumentDigestSize;
    size = kDocumentDigestSize;
    return TRUE;
}

BOOL CBasePelloryFile::SaveToBuffer(CByteBuffer& out) {
    if (!Build() || m_Body.GetLength() == 0) return FALSE;
    if (m_bDigestEnabled) {
        m_Image.Free();
        // The header is written afresh from m_Header; the one Build put at the front of m_Body is
        // cut off below.
        if (m_Image.Allocate(kDocumentHeaderSize, true) && WriteHeader(m_Image.GetData()) &&
            m_Body.GetLength() > kDocumentHeaderSize) {
            CByteBuffer rest;
            if (!m_Body.CopyTailTo(rest, kDocumentHeaderSize)) return FALSE;
            // From here m_Body is the content alone and rest is the full built body, whose length
            // the check below needs. A build of 121 bytes leaves 100, the digest makes it 120 =
            // 121 - 21 + 20, and the image comes to 141.
            m_Body.Swap(rest);
            CByteBuffer digest;
            // Must run before the digest is appended, as this mode hashes all of m_Body.
            if (!ComputeDigest(digest, FALSE, DIGEST_WHOLE_BODY) || digest.GetLength() != kDocumentDigestSize)
                return FALSE;
            m_Body += digest;
            if (m_Body.GetLength() != rest.GetLength() - kDocumentHeaderSize + kDocumentDigestSize) return FALSE;
            m_Image += m_Body;
            if (m_Image.GetLength() != kDocumentHeaderSize + m_Body.GetLength()) return FALSE;
        }
    } else {
        // Without a digest the built body is already the whole file, so its header is the one
        // Build wrote.
        m_Image.Assign(m_Body);
    }
    out.Assign(m_Image);
    return out.GetLength() == m_Image.GetLength();
}

BOOL CBasePelloryFile::Save(const char* path) {
    CByteBuffer image;
    if (!path || !SaveToBuffer(image)) return FALSE;
    // The whole file replaces the old one only once every byte is written.
    CWholeFile file(path, image);
    return file.IsOpen() && SUCCEEDED(file.WriteAll(0));
}

BOOL CBasePelloryFile::LoadImage(const CByteBuffer& bytes) {
    m_Image.Assign(bytes);
    // The length comparison is how a copy that failed is noticed. A later failure does not restore
    // the previous image or body.
    if (m_Image.GetLength() != bytes.GetLength()) return FALSE;
    if (!ProcessLoaded()) return FALSE;
    return Parse(TRUE);
}

BOOL CBasePelloryFile::Load(const char* path) {
    // Runs before the null check, so the names change even when the load then fails.
    SetPath(path);
    if (!path) return FALSE;
    CWholeFile file(path);
    if (!file.IsOpen() || FAILED(file.ReadAll(0))) return FALSE;
    return LoadImage(file.m_Contents);
}

// The caller must supply 25 readable bytes whenever fileSize is 25 or more. L = 100 gives 21 + 100
// + 4 = 125, and a file of 124 bytes gives 0.
uint64_t CBasePelloryFile::PrefixedLength(const BYTE* first25, uint64_t fileSize) {
    if (!first25 || fileSize < kBodyLengthAt + 4) return 0;
    const uint64_t length = hv::LoadBe32(first25 + kBodyLengthAt);
    if (length == 0) return 0;
    // In 64 bits: 21 + L + 4 must not wrap, and must lie inside the file.
    const uint64_t total = kDocumentHeaderSize + length + 4;
    return total <= fileSize ? total : 0;
}

BOOL CBasePelloryFile::LoadPrefixedImage(const CByteBuffer& bytes) {
    const uint64_t total = PrefixedLength(bytes.GetData(), bytes.GetLength());
    if (total == 0) return FALSE;
    // The cast loses nothing, because total is at most the length of bytes. Whatever follows the
    // prefix is left out of the image.
    const CByteBuffer prefix(static_cast<DWORD>(total), bytes.GetData(), false);
    return LoadImage(prefix);
}

// Reads the file twice: the first 25 bytes to learn the length, then just the prefix that length
// describes. The inner scope ends the first CWholeFile before the second one is made.
BOOL CBasePelloryFile::LoadPrefixed(const char* path) {
    SetPath(path);
    if (!path) return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesEx(path, GetFileExInfoStandard, &info)) return FALSE;
    const uint64_t fileSize = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    CByteBuffer first;
    {
        CWholeFile file(path);
        if (!file.IsOpen() || FAILED(file.ReadAll(kBodyLengthAt + 4))) return FALSE;
        first.Swap(file.m_Contents);
    }
    // Lets GetBodyLength, which looks at the image, see the length field; LoadImage later replaces
    // these bytes.
    m_Image.Assign(first);
    // Compared with the file's size before reading again: ReadAll sizes its buffer first.
    const uint64_t total = PrefixedLength(first.GetData(), fileSize);
    if (GetBodyLength() == 0 || total == 0) return FALSE;
    CWholeFile file(path);
    if (!file.IsOpen() || FAILED(file.ReadAll(static_cast<DWORD>(total)))) return FALSE;
    return LoadImage(file.m_Contents);
}

BOOL CBasePelloryFile::LoadHeader(const char* path) {
    SetPath(path);
    if (!path) return FALSE;
    CWholeFile file(path);
    if (!file.IsOpen() || FAILED(file.ReadAll(0))) return FALSE;
    // Keeps the image so that the date, time and flag checks work afterwards. Parse is not run and
    // m_Body keeps its former content.
    m_Image.Assign(file.m_Contents);
    return ReadHeader(nullptr);
}

BOOL CBasePelloryFile::ReadHeader(const BYTE* src) {
    // Applies to the image even when src is given.
    if (m_Image.GetLength() < kDocumentHeaderSize) return FALSE;
    const BYTE* from = src ? src : m_Image.GetData();
    std::memcpy(m_Header.magic, from + kMagicAt, sizeof m_Header.magic);
    m_Header.firstFlag = from[kFirstFlagAt];
    m_Header.secondFlag = from[kSecondFlagAt];
    std::memcpy(m_Header.typeBytes, from + kTypeBytesAt, sizeof m_Header.typeBytes);
    // The high byte comes first: 07 CC gives 0x07CC = 1996. No field is range-checked here;
    // IsDateValid and IsTimeValid do that on the image.
    m_Header.year = static_cast<WORD>(from[kYearAt] << 8 | from[kYearAt + 1]);
    m_Header.month = from[kMonthAt];
    m_Header.day = from[kDayAt];
    m_Header.hour = from[kHourAt];
    m_Header.minute = from[kMinuteAt];
    m_Header.second = from[kSecondAt];
    return TRUE;
}

// The reverse of ReadHeader; dst must have room for 21 bytes. The year 2024, 0x07E8, is written as
// 07 E8.
BOOL CBasePelloryFile::WriteHeader(BYTE* dst) const {
    if (!dst) return FALSE;
    std::memcpy(dst + kMagicAt, m_Header.magic, sizeof m_Header.magic);
    dst[kFirstFlagAt] = m_Header.firstFlag;
    dst[kSecondFlagAt] = m_Header.secondFlag;
    std::memcpy(dst + kTypeBytesAt, m_Header.typeBytes, sizeof m_Header.typeBytes);
    dst[kYearAt] = static_cast<BYTE>(m_Header.year >> 8);
    dst[kYearAt + 1] = static_cast<BYTE>(m_Header.year);
    dst[kMonthAt] = m_Header.month;
    dst[kDayAt] = m_Header.day;
    dst[kHourAt] = m_Header.hour;
    dst[kMinuteAt] = m_Header.minute;
    dst[kSecondAt] = m_Header.second;
    return TRUE;
}

BOOL CBasePelloryFile::IsDateValid() const {
    if (!HasClassEntry() || m_Image.GetLength() < kDocumentHeaderSize) return FALSE;
    const unsigned year = m_Image.GetByte(kYearAt) << 8 | m_Image.GetByte(kYearAt + 1);
    const unsigned month = m_Image.GetByte(kMonthAt), day = m_Image.GetByte(kDayAt);
    // Each part is tested on its own, so day 31 passes in any month.
    return year >= 1996 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

BOOL CBasePelloryFile::IsTimeValid() const {
    if (!HasClassEntry() || m_Image.GetLength() < kDocumentHeaderSize) return FALSE;
    return m_Image.GetByte(kHourAt) <= 23 && m_Image.GetByte(kMinuteAt) <= 59 && m_Image.GetByte(kSecondAt) <= 59;
}

BOOL CBasePelloryFile::IsFirstFlagSet() const {
    // Only the value 1 counts as set; 0 and 2 to 255 do not.
    return HasClassEntry() && m_Image.GetLength() && m_Image.GetByte(kFirstFlagAt) == 1;
}

BOOL CBasePelloryFile::IsSecondFlagSet() const {
    return HasClassEntry() && m_Image.GetLength() && m_Image.GetByte(kSecondFlagAt) == 1;
}

// Gives the stored number without comparing it with the image's size. The result 0 can mean a
// short image or a stored zero.
DWORD CBasePelloryFile::GetBodyLength() const {
    if (m_Image.GetLength() < kBodyLengthAt + 4) return 0;
    return hv::LoadBe32(m_Image.GetData() + kBodyLengthAt);
}

HRESULT CBasePelloryFile::GetPrefixWords(CByteBuffer& firstWord, CByteBuffer& secondWord) const {
    // An image that ends before the second word's end has no second word.
    if (!m_bHasPrefixWords || m_Image.GetLength() < sizeof(PrefixedFileStart)) return E_FAIL;
    // When the second write fails, firstWord has already been changed, so callers should use
    // neither buffer after E_FAIL.
    if (!firstWord.Write(4, m_Image.GetData() + kFirstPrefixWordAt, 0) ||
        !secondWord.Write(4, m_Image.GetData() + kSecondPrefixWordAt, 0))
        return E_FAIL;
    return S_OK;
}
