// The engine under the find files and file compare tools.
//
// CFileSearch walks a folder tree with a filter set (name mask, size range, three time
// ranges, attribute mask, contained text), collecting the full paths that pass and
// reporting each step to a callback. CFileRecordList scans a tree into records kept sorted
// by size or path; a record computes and keeps a 32-bit checksum or a CRC-32 of its file's
// first bytes, CompareFileContents compares two files byte by byte, and MatchFileLists
// pairs two size-sorted lists under one of four rules. Nothing here writes to a file.
//
// Paths are native ("/" separated); a folder found by a search is listed with a trailing
// "/". Name masks are those of the file layer's enumeration ('*' and '?', case ignored,
// "*.*" matches every name). Links are never followed (the enumeration lists them as
// reparse points, never as folders).
#pragma once

#include "platform/files/files.h"
#include "shared/core/path_name.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Seconds since 1970-01-01 00:00 UTC, as the class library's time value counts them.
typedef int64_t HvTime;

// A file-system time as a time value: through local time into calendar fields and back
// to seconds; 0 for a calendar year before 1900.
HvTime TimeFromFileTime(const FILETIME& ft);

// Filter bits of CFileSearchCriteria::filters.
constexpr uint32_t kSearchBySize = 0x01;
constexpr uint32_t kSearchByWritten = 0x02;
constexpr uint32_t kSearchByCreated = 0x04;
constexpr uint32_t kSearchByAccessed = 0x08;
constexpr uint32_t kSearchByAttributes = 0x10;
constexpr uint32_t kSearchByText = 0x20;

// Callback codes.
constexpr int kSearchEntryPassed = 0;
constexpr int kSearchEntryFailed = 1;
constexpr int kSearchFolderStarted = 2;
constexpr int kSearchReadingText = 3;

struct CFileSearchCriteria {
    std::string folder;
    std::string mask;
    std::string text;
    int32_t recurse = 0;
    uint32_t filters = 0;
    uint64_t minSize = 0, maxSize = 0;
    HvTime createdFrom = 0, createdTo = 0;
    HvTime writtenFrom = 0, writtenTo = 0;
    HvTime accessedFrom = 0, accessedTo = 0;
    uint32_t attributeMask = 0;

    CFileSearchCriteria() { Reset(); }
    // Folder and text empty, mask "*.*", no recursion or filters, sizes and attribute mask
    // 0, the six times the current time.
    void Reset();
};

class CFileSearch {
public:
    typedef void (*Callback)(CFileSearch* search, int code, void* context);

    CFileSearch() = default;
    virtual ~CFileSearch() = default;

    // One search; appends to the results (Clear first for a fresh list) and returns their count.
    int Run(const CFileSearchCriteria& criteria);
    // Folder, mask and recursion with the attribute filter on for read-only, hidden, system,
    // archive, temporary and compressed entries.
    int Search(const std::string& folder, const std::string& mask, BOOL recurse);

    int GetCount() const { return static_cast<int>(m_Results.size()); }
    // An empty path when the index is out of range.
    CPathName GetResult(int index) const;
    const std::string& GetResultText(int index) const;
    void RemoveResult(int index);
    // The index of the first result equal to the path, -1 when none. Paths are compared
    // exactly: names differ by case on this platform.
    int FindResult(const std::string& path) const;
    void Clear() { m_Results.clear(); }
    const std::string& GetCurrentFolder() const { return m_strCurrentFolder; }

    void SetCallback(Callback callback, void* context) {
        m_pfnCallback = callback;
        m_pContext = context;
    }
    // May be called from the callback or another thread.
    void Cancel() { m_bCancelled = true; }
    bool IsCancelled() const { return m_bCancelled; }

    // Whether the file contains the text, ignoring case and NUL bytes; FALSE when no text
    // is given or the file cannot be opened.
    BOOL ContainsText(const std::string& path, const std::string& text);

private:
    void RunLevel(const CFileSearchCriteria& criteria);
    bool Passes(const CFileSearchCriteria& c, const WIN32_FIND_DATAA& found, const std::string& path);
    void Notify(int code) {
        if (m_pfnCallback) m_pfnCallback(this, code, m_pContext);
    }

    std::vector<std::string> m_Results;
    std::atomic<bool> m_bCancelled{false};
    Callback m_pfnCallback = nullptr;
    void* m_pContext = nullptr;
    std::string m_strCurrentFolder;
    uint64_t m_nDevice = 0; // the file system of the starting folder
};

class CFileRecord {
public:
    CFileRecord() = default;
    CFileRecord(const CFileRecord&) = default;
    CFileRecord& operator=(const CFileRecord&) = default;

    void SetFromFindData(const WIN32_FIND_DATAA& found, const std::string& folder, int32_t tag);

    // The running sum of the little-endian 32-bit words of the file's first bytes (limit 0:
    // the whole file), continued from what the record already consumed unless `reset`. The
    // stored value belongs to one length: a call for another length starts from the start.
    uint32_t GetChecksum(uint64_t limit, BOOL reset, const std::atomic<LONG>* cancel,
                         std::atomic<LONG>* progress);
    // The same walk with CRC-32 (the register is complemented once the whole file is read).
    uint32_t GetCrc32(uint64_t limit, BOOL reset, const std::atomic<LONG>* cancel,
                      std::atomic<LONG>* progress);

    // Whether the last walk read the file as far as its length asked (not so for a file that
    // could not be opened or read, or shrank): only then is the value the file's.
    bool ChecksumKnown() const;
    bool CrcKnown() const;

    const std::string& GetPath() const { return m_strPath; }
    uint64_t GetSize() const { return m_nSize; }
    std::string GetFolder() const;
    std::string GetName() const;
    std::string GetExtension() const;

    int32_t m_nTag = 0;
    std::string m_strPath;
    uint32_t m_dwAttributes = 0xFFFFFFFF;
    uint64_t m_nSize = 0;
    HvTime m_tCreated = 0, m_tAccessed = 0, m_tWritten = 0;
    uint32_t m_dwChecksum = 0;
    uint32_t m_dwCrc = 0xFFFFFFFF;
    // 64-bit so that files of 4 GiB and more are walked to their end.
    uint64_t m_nCrcPosition = 0;
    uint64_t m_nChecksumPosition = 0;

private:
    static constexpr uint64_t kNoEnd = ~uint64_t{0};
    // The length each stored value was taken over, and whether its walk failed.
    uint64_t m_nChecksumEnd = kNoEnd;
    uint64_t m_nCrcEnd = kNoEnd;
    bool m_bChecksumFailed = false;
    bool m_bCrcFailed = false;

    uint64_t SumEnd(uint64_t limit) const;
    // Feeds the bytes from *position up to the walk's goal to `step`; false when the file
    // could not be opened or read, or ended before the recorded size.
    template <class Step>
    bool Walk(uint64_t end, uint64_t* position, const std::atomic<LONG>* cancel,
              std::atomic<LONG>* progress, Step step);
};

// Sort orders of CFileRecordList::AddSorted.
constexpr int kOrderSizeAscending = 2;
constexpr int kOrderSizeDescending = 3;
constexpr int kOrderPathAscending = 4;
constexpr int kOrderPathDescending = 5;

struct FolderScanRequest {
    std::string folder; // ends in "/"
    std::string mask = "*";
    int32_t recurse = 0;
    int32_t order = kOrderSizeAscending;
    int32_t includeFolders = 0;
    const std::atomic<LONG>* cancel = nullptr;
    std::atomic<LONG>* counter = nullptr;
};

class CFileRecordList {
public:
    CFileRecordList() { m_Records.reserve(kGrowBy); }
    virtual ~CFileRecordList() = default;

    int ScanFolder(const FolderScanRequest& request);
    // Inserts a copy before the first record that the order stops at (among equal keys the
    // newest comes first); another order appends. Returns the index.
    virtual int AddSorted(const CFileRecord& record, int order);
    // A record for one path (an empty record when it does not exist), added in that order.
    int AddFile(const std::string& path, int order);

    int GetCount() const { return static_cast<int>(m_Records.size()); }
    int GetSize() const { return GetCount(); }
    // std::invalid_argument for an index out of range.
    CFileRecord& ElementAt(int index);
    const CFileRecord& ElementAt(int index) const;
    CFileRecord& operator[](int index) { return ElementAt(index); }
    void RemoveAll() { m_Records.clear(); }

private:
    static constexpr size_t kGrowBy = 50;
    int ScanLevel(const FolderScanRequest& request, uint64_t device);
    std::vector<CFileRecord> m_Records;
};

struct FileMatch {
    CFileRecord* source;
    CFileRecord* target;
};
// Pointers into two record lists: empty it before either list changes.
typedef std::vector<FileMatch> CFileMatchArray;

// Match rules.
constexpr int kMatchSize = 0;
constexpr int kMatchChecksum = 1;
constexpr int kMatchCrc = 2;
constexpr int kMatchBytes = 3;

// Whether the first N bytes of the two files are equal (N = limit when it is non-zero and
// not above the source's size, else the source's size). Nothing is opened when N is 0; a
// file that cannot be opened, is not a regular file or is shorter than N differs.
bool CompareFileContents(const CFileRecord& source, const CFileRecord& target, uint64_t limit,
                         const std::atomic<LONG>* cancel);

struct FileMatchResult {
    int pairs = 0;
    ULONGLONG bytes = 0; // sum of the matched targets' sizes
};
// Both lists in ascending size. Every source is tried against every target of its size;
// unless allowSamePath, a file is never paired with itself. `pairsFound`, when given,
// counts the pairs as they are found (for a progress display on another thread).
FileMatchResult MatchFileLists(CFileRecordList& sources, CFileRecordList& targets, int rule, uint32_t limit,
                               BOOL allowSamePath, const std::atomic<LONG>* cancel,
                               std::atomic<LONG>* progress, CFileMatchArray& matches,
                               std::atomic<LONG>* pairsFound = nullptr);
