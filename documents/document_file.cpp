#include "documents/document_file.h"

#include "platform/files/files.h"
#include "shared/core/whole_file.h"
#include "volume/hashes.h"
#include "volume/endian.h"

#include <cstring>

const CFileClassEntry g_BasePelloryFileEntry("CBasePelloryFile", nullptr, nullptr, nullptr);

void CFileClassRegistry::Add(const CFileClassEntry* entry) {
    if (entry) m_entries.push_back(entry);
}

const CFileClassEntry* CFileClassRegistry::FindByMagic(const void* magic) const {
    if (!magic) return nullptr;
    for (const auto* entry : m_entries)
        if (entry->m_pszMagic && std::memcmp(entry->m_pszMagic, magic, 4) == 0) return entry;
    return nullptr;
}

CFileClassRegistry& GetFileClassRegistry() {
    static CFileClassRegistry registry;
    return registry;
}

CBasePelloryFile::CBasePelloryFile(BOOL hasPrefixWords) : m_bHasPrefixWords(hasPrefixWords ? 1 : 0) {}

CBasePelloryFile::~CBasePelloryFile() {
    if (m_bOwnsProcessor) delete m_pProcessor;
    m_pProcessor = nullptr;
    m_Image.Free();
    m_Body.Free();
}

void CBasePelloryFile::PresetMagic(const CFileClassEntry& entry) {
    if (entry.m_pszMagic) std::memcpy(m_Header.magic, entry.m_pszMagic, 4);
}

void CBasePelloryFile::AttachProcessor(CDocumentProcessor* processor, BOOL owns) {
    if (m_bOwnsProcessor && m_pProcessor != processor) delete m_pProcessor;
    m_pProcessor = processor;
    m_bOwnsProcessor = owns ? 1 : 0;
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

const CFileClassEntry* CBasePelloryFile::GetClassEntry() const { return &g_BasePelloryFileEntry; }
BOOL CBasePelloryFile::HasClassEntry() const { return GetClassEntry() != nullptr; }

void CBasePelloryFile::SetPath(const char* path) {
    m_strPath = path ? path : "";
    // Native paths: the name follows the last "/" (a backslash belongs to the name).
    const size_t slash = m_strPath.rfind('/');
    m_strFileName = slash == std::string::npos ? m_strPath : m_strPath.substr(slash + 1);
}

BOOL CBasePelloryFile::ComputeDigest(CByteBuffer& out, BOOL compare, int mode) {
    return DigestOf(compare, out, mode);
}

BOOL CBasePelloryFile::DigestOf(BOOL compare, CByteBuffer& out, int mode) {
    const BYTE* stored = GetStoredDigest();
    if (!stored || !compare) {
        if (m_Body.GetLength() == 0) return FALSE;
        compare = FALSE;
    }
    DWORD offset = 0, size = 0;
    if (GetDigestRegion(offset, size) && offset && size && mode == 0) {
        const DWORD length = m_Body.GetLength();
        if (length == 0 || length < offset || uint64_t{offset} + size > length) return FALSE;
        Sha1Context context;
        sha1Init(&context);
        sha1Update(&context, m_Body.GetData(), offset);
        sha1Update(&context, m_Body.GetData() + offset + size, length - offset - size);
        BYTE digest[kDocumentDigestSize];
        sha1Final(digest, &context);
        out.Free();
        if (!out.Write(kDocumentDigestSize, digest, 0)) return FALSE;
        if (!compare) return TRUE;
        return stored && std::memcmp(stored, digest, kDocumentDigestSize) == 0;
    }
    // Asked to compare but nothing was compared: never report a match that was not checked.
    if (compare) return FALSE;
    if (mode != 1) return TRUE;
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
        if (m_Image.Allocate(kDocumentHeaderSize, true) && WriteHeader(m_Image.GetData()) &&
            m_Body.GetLength() > kDocumentHeaderSize) {
            CByteBuffer rest;
            if (!m_Body.CopyTailTo(rest, kDocumentHeaderSize)) return FALSE;
            m_Body.Swap(rest);
            CByteBuffer digest;
            if (!ComputeDigest(digest, FALSE, 1) || digest.GetLength() != kDocumentDigestSize) return FALSE;
            m_Body += digest;
            if (m_Body.GetLength() != rest.GetLength() - kDocumentHeaderSize + kDocumentDigestSize) return FALSE;
            m_Image += m_Body;
            if (m_Image.GetLength() != kDocumentHeaderSize + m_Body.GetLength()) return FALSE;
        }
    } else {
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
    if (m_Image.GetLength() != bytes.GetLength()) return FALSE;
    if (!ProcessLoaded()) return FALSE;
    return Parse(TRUE);
}

BOOL CBasePelloryFile::Load(const char* path) {
    SetPath(path);
    if (!path) return FALSE;
    CWholeFile file(path);
    if (!file.IsOpen() || FAILED(file.ReadAll(0))) return FALSE;
    return LoadImage(file.m_Contents);
}

uint64_t CBasePelloryFile::PrefixedLength(const BYTE* first25, uint64_t fileSize) {
    if (!first25 || fileSize < kDocumentHeaderSize + 4) return 0;
    const uint64_t length = hv::LoadBe32(first25 + kDocumentHeaderSize);
    if (length == 0) return 0;
    // In 64 bits: 21 + L + 4 must not wrap, and must lie inside the file.
    const uint64_t total = kDocumentHeaderSize + length + 4;
    return total <= fileSize ? total : 0;
}

BOOL CBasePelloryFile::LoadPrefixedImage(const CByteBuffer& bytes) {
    const uint64_t total = PrefixedLength(bytes.GetData(), bytes.GetLength());
    if (total == 0) return FALSE;
    const CByteBuffer prefix(static_cast<DWORD>(total), bytes.GetData(), false);
    return LoadImage(prefix);
}

BOOL CBasePelloryFile::LoadPrefixed(const char* path) {
    SetPath(path);
    if (!path) return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!GetFileAttributesEx(path, GetFileExInfoStandard, &info)) return FALSE;
    const uint64_t fileSize = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    CByteBuffer first;
    {
        CWholeFile file(path);
        if (!file.IsOpen() || FAILED(file.ReadAll(kDocumentHeaderSize + 4))) return FALSE;
        first.Swap(file.m_Contents);
    }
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
    m_Image.Assign(file.m_Contents);
    return ReadHeader(nullptr);
}

BOOL CBasePelloryFile::ReadHeader(const BYTE* src) {
    if (m_Image.GetLength() < kDocumentHeaderSize) return FALSE;
    const BYTE* from = src ? src : m_Image.GetData();
    std::memcpy(m_Header.magic, from, 4);
    m_Header.firstFlag = from[4];
    m_Header.secondFlag = from[5];
    std::memcpy(m_Header.typeBytes, from + 6, 8);
    m_Header.year = static_cast<WORD>(from[14] << 8 | from[15]);
    m_Header.month = from[16];
    m_Header.day = from[17];
    m_Header.hour = from[18];
    m_Header.minute = from[19];
    m_Header.second = from[20];
    return TRUE;
}

BOOL CBasePelloryFile::WriteHeader(BYTE* dst) const {
    if (!dst) return FALSE;
    std::memcpy(dst, m_Header.magic, 4);
    dst[4] = m_Header.firstFlag;
    dst[5] = m_Header.secondFlag;
    std::memcpy(dst + 6, m_Header.typeBytes, 8);
    dst[14] = static_cast<BYTE>(m_Header.year >> 8);
    dst[15] = static_cast<BYTE>(m_Header.year);
    dst[16] = m_Header.month;
    dst[17] = m_Header.day;
    dst[18] = m_Header.hour;
    dst[19] = m_Header.minute;
    dst[20] = m_Header.second;
    return TRUE;
}

BOOL CBasePelloryFile::IsDateValid() const {
    if (!HasClassEntry() || m_Image.GetLength() < kDocumentHeaderSize) return FALSE;
    const unsigned year = m_Image.GetByte(14) << 8 | m_Image.GetByte(15);
    const unsigned month = m_Image.GetByte(16), day = m_Image.GetByte(17);
    return year >= 1996 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

BOOL CBasePelloryFile::IsTimeValid() const {
    if (!HasClassEntry() || m_Image.GetLength() < kDocumentHeaderSize) return FALSE;
    return m_Image.GetByte(18) <= 23 && m_Image.GetByte(19) <= 59 && m_Image.GetByte(20) <= 59;
}

BOOL CBasePelloryFile::IsFirstFlagSet() const {
    return HasClassEntry() && m_Image.GetLength() && m_Image.GetByte(4) == 1;
}

BOOL CBasePelloryFile::IsSecondFlagSet() const {
    return HasClassEntry() && m_Image.GetLength() && m_Image.GetByte(5) == 1;
}

DWORD CBasePelloryFile::GetBodyLength() const {
    if (m_Image.GetLength() < kDocumentHeaderSize + 4) return 0;
    return hv::LoadBe32(m_Image.GetData() + kDocumentHeaderSize);
}

HRESULT CBasePelloryFile::GetPrefixWords(CByteBuffer& out1, CByteBuffer& out2) const {
    // The two words sit at 25 and 29: an image that ends before 33 has no second word.
    if (!m_bHasPrefixWords || m_Image.GetLength() < 33) return E_FAIL;
    if (!out1.Write(4, m_Image.GetData() + 25, 0) || !out2.Write(4, m_Image.GetData() + 29, 0)) return E_FAIL;
    return S_OK;
}
