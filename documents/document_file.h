// The document file base: a 21-byte header, a type's body and a trailing SHA-1 digest of the
// body, with the class entries and registry by which the five document types are named.
// Every operation reports failure as FALSE (E_FAIL for GetPrefixWords); nothing is thrown.
#pragma once

#include "platform/win32/com_types.h"
#include "platform/win32/win32.h"
#include "shared/core/byte_buffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CBasePelloryFile;

// The header as it stands at the start of every document file (numbers big-endian there;
// the year is kept in host order here and turned at ReadHeader and WriteHeader).
#pragma pack(push, 1)
struct DocumentFileHeader {
    char magic[4];
    BYTE firstFlag;
    BYTE secondFlag;
    BYTE typeBytes[8]; // file bytes 6 to 13
    WORD year;
    BYTE month;
    BYTE day;
    BYTE hour;
    BYTE minute;
    BYTE second;
};
#pragma pack(pop)
static_assert(sizeof(DocumentFileHeader) == 21);
static_assert(offsetof(DocumentFileHeader, typeBytes) == 6);
static_assert(offsetof(DocumentFileHeader, year) == 14);
static_assert(offsetof(DocumentFileHeader, second) == 20);

inline constexpr DWORD kDocumentHeaderSize = 21;
inline constexpr DWORD kDocumentDigestSize = 20;

// What ComputeDigest hashes.
enum DigestMode : int {
    // The body without the digest region (GetDigestRegion), compared with the stored digest
    // when asked.
    DIGEST_WITHOUT_STORED = 0,
    // The whole body, as Save appends it.
    DIGEST_WHOLE_BODY = 1,
};

// One per document class. Only the destructor is virtual.
class CFileClassEntry {
public:
    using Factory = CBasePelloryFile* (*)();
    constexpr CFileClassEntry(const char* name, Factory factory, const CFileClassEntry* base, const char* magic)
        : m_pszName(name), m_pfnFactory(factory), m_pBase(base), m_pszMagic(magic) {}
    virtual ~CFileClassEntry() = default;

    const char* m_pszName;
    Factory m_pfnFactory;          // null for the base class
    const CFileClassEntry* m_pBase; // null for the base class
    const char* m_pszMagic;        // four characters, null for the base class
};

// The list of the library's document classes: filled by RegisterDocumentClasses (the
// components library calls it when it starts), emptied by UnregisterDocumentClasses.
class CFileClassRegistry {
public:
    CFileClassRegistry() { m_entries.reserve(10); }
    void Add(const CFileClassEntry* entry);
    void Clear() { m_entries.clear(); }
    size_t GetCount() const { return m_entries.size(); }
    const CFileClassEntry* GetAt(size_t index) const { return index < m_entries.size() ? m_entries[index] : nullptr; }
    // The entry whose magic equals the four bytes, or null.
    const CFileClassEntry* FindByMagic(const void* magic) const;

private:
    std::vector<const CFileClassEntry*> m_entries;
};

CFileClassRegistry& GetFileClassRegistry();
// Registers the five document types in their order (idempotent).
void RegisterDocumentClasses();
void UnregisterDocumentClasses();

// The hook through which a processor would turn a loaded image into a body. Nothing in the
// suite attaches one; without one the body is the image after its header.
class CDocumentProcessor {
public:
    virtual ~CDocumentProcessor() = default;
    virtual BOOL Prepare(CBasePelloryFile* file, BOOL flag) = 0;
    virtual BOOL Extract(CBasePelloryFile* file, CByteBuffer& body) = 0;
    virtual int GetLastError() = 0;
};

class CBasePelloryFile {
public:
    explicit CBasePelloryFile(BOOL hasPrefixWords);
    virtual ~CBasePelloryFile();
    CBasePelloryFile(const CBasePelloryFile&) = delete;
    CBasePelloryFile& operator=(const CBasePelloryFile&) = delete;

    virtual BOOL Parse(BOOL loading) = 0;
    virtual BOOL Build() = 0;
    virtual void SetUserFlag(BOOL flag);
    virtual BOOL GetUserFlag() const;
    virtual DWORD GetHeaderSize() const;
    virtual BOOL ComputeDigest(CByteBuffer& out, BOOL compare, DigestMode mode);
    virtual const BYTE* GetStoredDigest() const;
    virtual DWORD GetExtraSize() const;
    virtual BOOL RunProcessor(BOOL flag);
    virtual BOOL GetBody(CByteBuffer& out) const;
    virtual const CFileClassEntry* GetClassEntry() const;
    virtual BOOL HasClassEntry() const;
    virtual BOOL Save(const char* path);
    virtual BOOL Load(const char* path);
    virtual BOOL SaveToBuffer(CByteBuffer& out);
    virtual BOOL LoadHeader(const char* path);
    virtual BOOL LoadPrefixed(const char* path);
    virtual BOOL IsDateValid() const;
    virtual BOOL IsTimeValid() const;
    virtual BOOL IsFirstFlagSet() const;
    virtual BOOL IsSecondFlagSet() const;
    virtual DWORD GetBodyLength() const;
    // The two 4-byte words after the 32-bit number that follows the header, as stored.
    virtual HRESULT GetPrefixWords(CByteBuffer& firstWord, CByteBuffer& secondWord) const;
    // From the image when src is null; an explicit source must hold 21 bytes.
    virtual BOOL ReadHeader(const BYTE* src);
    virtual BOOL WriteHeader(BYTE* dst) const;
    virtual BOOL GetDigestRegion(DWORD& offset, DWORD& size) const;

    void SetPath(const char* path);
    BOOL ProcessLoaded();
    BOOL DigestOf(BOOL compare, CByteBuffer& out, DigestMode mode);

    // The load step shared by Load and LoadPrefixed (and the fuzz target, without a file):
    // the image becomes these bytes, then ProcessLoaded and Parse.
    BOOL LoadImage(const CByteBuffer& bytes);
    // The prefixed load on bytes already read: the first 21 + L + 4 of them, L from bytes 21
    // to 24; FALSE when L is 0 or reaches past the bytes.
    BOOL LoadPrefixedImage(const CByteBuffer& bytes);
    // How many bytes a prefixed load takes from a file of `fileSize` bytes whose first 25 are
    // `first`; 0 when L is 0 or 21 + L + 4 exceeds the file.
    static uint64_t PrefixedLength(const BYTE* first25, uint64_t fileSize);

    // The processor the loads and RunProcessor use from now on: one the file owns (destroyed
    // with it or when another is attached), or one the caller keeps.
    void AttachProcessor(std::unique_ptr<CDocumentProcessor> processor);
    void AttachProcessor(CDocumentProcessor& processor);

    // Header fields, in file order.
    DocumentFileHeader m_Header{};
    std::string m_strPath;
    std::string m_strFileName;
    CByteBuffer m_Image;
    CByteBuffer m_Body;
    BYTE m_bDigestEnabled = 0;
    CDocumentProcessor* m_pProcessor = nullptr; // the one attached, owned or not
    BYTE m_bHasPrefixWords = 0;
    std::unique_ptr<CDocumentProcessor> m_pOwnedProcessor;
    int m_nLastProcessorError = 0;
    BYTE m_bUserFlag = 0;

protected:
    // Presets the header's magic from the class entry (typed constructors call it).
    void PresetMagic(const CFileClassEntry& entry);
};

extern const CFileClassEntry g_BasePelloryFileEntry;
