#include "tools/file_search.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

constexpr DWORD kReadBlock = 16384;

struct FindHandle {
    HANDLE h;
    explicit FindHandle(HANDLE handle) : h(handle) {}
    ~FindHandle() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

struct FileHandle {
    HANDLE h;
    explicit FileHandle(HANDLE handle) : h(handle) {}
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

bool IsDots(const char* name) {
    return !std::strcmp(name, ".") || !std::strcmp(name, "..");
}

uint64_t FoundSize(const WIN32_FIND_DATAA& f) {
    return (static_cast<uint64_t>(f.nFileSizeHigh) << 32) | f.nFileSizeLow;
}

bool Cancelled(const std::atomic<LONG>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed) != 0;
}

const uint32_t* CrcTable() {
    static const auto table = [] {
        std::unique_ptr<uint32_t[]> t(new uint32_t[256]);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table.get();
}

} // namespace

HvTime TimeFromFileTime(const FILETIME& ft) {
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st) || st.wYear < 1900)
        return 0;
    std::tm t{};
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    t.tm_isdst = -1;
    return static_cast<HvTime>(mktime(&t));
}

// ---- search ---------------------------------------------------------------------------------

void CFileSearchCriteria::Reset() {
    folder.clear();
    mask = "*.*";
    text.clear();
    recurse = 0;
    filters = 0;
    minSize = maxSize = 0;
    attributeMask = 0;
    const HvTime now = static_cast<HvTime>(time(nullptr));
    createdFrom = createdTo = writtenFrom = writtenTo = accessedFrom = accessedTo = now;
}

int CFileSearch::Run(const CFileSearchCriteria& criteria) {
    // Cleared once per run, not per folder level, so that a cancel from another thread
    // cannot be lost between two levels.
    m_bCancelled = false;
    RunLevel(criteria);
    return GetCount();
}

int CFileSearch::Search(const std::string& folder, const std::string& mask, BOOL recurse) {
    CFileSearchCriteria c;
    c.folder = folder;
    c.mask = mask;
    c.recurse = recurse;
    c.filters = kSearchByAttributes;
    c.attributeMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_COMPRESSED;
    return Run(c);
}

void CFileSearch::RunLevel(const CFileSearchCriteria& criteria) {
    CFileSearchCriteria c = criteria;
    c.folder = AddTrailingSlash(c.folder);
    WIN32_FIND_DATAA found;
    // Subfolders first, each subtree completely before the next.
    if (c.recurse) {
        FindHandle find(FindFirstFile((c.folder + "*.*").c_str(), &found));
        for (bool more = find.ok(); more && !m_bCancelled; more = FindNextFile(find.h, &found)) {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDots(found.cFileName)) continue;
            CFileSearchCriteria sub = c;
            sub.folder = c.folder + found.cFileName;
            RunLevel(sub);
        }
    }
    if (m_bCancelled) return;
    m_strCurrentFolder = c.folder;
    Notify(kSearchFolderStarted);
    FindHandle find(FindFirstFile((c.folder + c.mask).c_str(), &found));
    for (bool more = find.ok(); more && !m_bCancelled; more = FindNextFile(find.h, &found)) {
        if (IsDots(found.cFileName)) continue;
        std::string path = c.folder + found.cFileName;
        if (Passes(c, found, path)) {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) path += '/';
            m_Results.push_back(path);
            Notify(kSearchEntryPassed);
        } else {
            Notify(kSearchEntryFailed);
        }
    }
}

bool CFileSearch::Passes(const CFileSearchCriteria& c, const WIN32_FIND_DATAA& f, const std::string& path) {
    if ((c.filters & kSearchByAttributes) && !(f.dwFileAttributes & c.attributeMask)) return false;
    if (c.filters & kSearchBySize) {
        const uint64_t size = FoundSize(f);
        if (size < c.minSize || size > c.maxSize) return false;
    }
    auto inRange = [](const FILETIME& ft, HvTime from, HvTime to) {
        const HvTime t = TimeFromFileTime(ft);
        return from <= t && t <= to;
    };
    if ((c.filters & kSearchByWritten) && !inRange(f.ftLastWriteTime, c.writtenFrom, c.writtenTo))
        return false;
    if ((c.filters & kSearchByCreated) && !inRange(f.ftCreationTime, c.createdFrom, c.createdTo))
        return false;
    if ((c.filters & kSearchByAccessed) && !inRange(f.ftLastAccessTime, c.accessedFrom, c.accessedTo))
        return false;
    if ((c.filters & kSearchByText) && !ContainsText(path, c.text)) return false;
    return true;
}

BOOL CFileSearch::ContainsText(const std::string& path, const std::string& text) {
    if (text.empty()) return FALSE;
    FileHandle file(CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.ok()) return FALSE;
    const size_t L = text.size();
    const size_t W = std::max<size_t>(128, 2 * L);
    const DWORD chunk = static_cast<DWORD>(W - L);
    std::string needle = text;
    for (char& ch : needle)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The carried part lets a match that crosses a block boundary be found; it starts as
    // blanks, so a text of blanks only is found in any file that opens.
    std::string carry(L, ' ');
    std::string window;
    std::vector<char> block(chunk);
    for (unsigned blocks = 1;; ++blocks) {
        DWORD got = 0;
        if (!ReadFile(file.h, block.data(), chunk, &got, nullptr)) got = 0;
        window = carry;
        for (DWORD i = 0; i < got; ++i)
            if (block[i] != '\0')
                window += static_cast<char>(std::toupper(static_cast<unsigned char>(block[i])));
        if (window.find(needle) != std::string::npos) return TRUE;
        if (got < chunk) return FALSE;
        carry = window.substr(window.size() - L);
        if (blocks % 10 == 0) Notify(kSearchReadingText);
    }
}

CPathName CFileSearch::GetResult(int index) const {
    if (index < 0 || index >= GetCount()) return CPathName();
    return CPathName(m_Results[index], FALSE, FALSE);
}

const std::string& CFileSearch::GetResultText(int index) const {
    static const std::string empty;
    if (index < 0 || index >= GetCount()) return empty;
    return m_Results[index];
}

void CFileSearch::RemoveResult(int index) {
    if (index >= 0 && index < GetCount()) m_Results.erase(m_Results.begin() + index);
}

int CFileSearch::FindResult(const std::string& path) const {
    for (int i = 0; i < GetCount(); ++i)
        if (m_Results[i] == path) return i;
    return -1;
}

// ---- records --------------------------------------------------------------------------------

void CFileRecord::SetFromFindData(const WIN32_FIND_DATAA& found, const std::string& folder, int32_t tag) {
    m_strPath = folder + found.cFileName;
    m_dwAttributes = found.dwFileAttributes;
    m_nSize = FoundSize(found);
    m_tCreated = TimeFromFileTime(found.ftCreationTime);
    m_tAccessed = TimeFromFileTime(found.ftLastAccessTime);
    m_tWritten = TimeFromFileTime(found.ftLastWriteTime);
    m_nCrcPosition = 0;
    m_nChecksumPosition = 0;
    m_nTag = tag;
}

std::string CFileRecord::GetFolder() const {
    const size_t slash = m_strPath.rfind('/');
    return slash == std::string::npos ? std::string() : m_strPath.substr(0, slash + 1);
}

std::string CFileRecord::GetName() const {
    const std::string name = m_strPath.substr(GetFolder().size());
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string CFileRecord::GetExtension() const {
    const std::string name = m_strPath.substr(GetFolder().size());
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

template <class Step>
void CFileRecord::Walk(uint64_t limit, uint64_t* position, const std::atomic<LONG>* cancel,
                       std::atomic<LONG>* progress, Step step) {
    const uint64_t end = (limit == 0 || limit > m_nSize) ? m_nSize : ((limit + 3) & ~uint64_t{3});
    if (*position >= end) return;
    FileHandle file(CreateFile(m_strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.ok()) return;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(*position);
    if (!SetFilePointerEx(file.h, at, nullptr, FILE_BEGIN)) return;
    // Every read asks for a whole block (or the limit when smaller), so a limit above one
    // block is covered up to the end of the block that reaches it.
    const DWORD request = static_cast<DWORD>(std::min<uint64_t>(end, kReadBlock));
    std::vector<BYTE> block(request);
    while (*position < end && !Cancelled(cancel)) {
        DWORD got = 0;
        if (!ReadFile(file.h, block.data(), request, &got, nullptr) || got == 0) break;
        step(block.data(), got);
        if (progress) progress->fetch_add(static_cast<LONG>(got));
        *position += got;
    }
}

uint32_t CFileRecord::GetChecksum(uint64_t limit, BOOL reset, const std::atomic<LONG>* cancel,
                                  std::atomic<LONG>* progress) {
    if (reset) {
        m_nChecksumPosition = 0;
        m_dwChecksum = 0;
    }
    Walk(limit, &m_nChecksumPosition, cancel, progress, [this](const BYTE* p, DWORD n) {
        DWORD i = 0;
        for (; i + 4 <= n; i += 4)
            m_dwChecksum += static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8) |
                            (static_cast<uint32_t>(p[i + 2]) << 16) | (static_cast<uint32_t>(p[i + 3]) << 24);
        uint32_t last = 0;
        for (DWORD k = 0; i + k < n; ++k)
            last |= static_cast<uint32_t>(p[i + k]) << (8 * k);
        m_dwChecksum += last;
    });
    return m_dwChecksum;
}

uint32_t CFileRecord::GetCrc32(uint64_t limit, BOOL reset, const std::atomic<LONG>* cancel,
                               std::atomic<LONG>* progress) {
    if (reset) {
        m_nCrcPosition = 0;
        m_dwCrc = 0xFFFFFFFF;
    }
    const bool wasComplete = m_nCrcPosition >= m_nSize;
    const uint32_t* table = CrcTable();
    Walk(limit, &m_nCrcPosition, cancel, progress, [this, table](const BYTE* p, DWORD n) {
        uint32_t c = m_dwCrc;
        for (DWORD i = 0; i < n; ++i)
            c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
        m_dwCrc = c;
    });
    // Finished once, when the walk that reaches the end of the file completes it; the
    // stored value is then final and later calls give it unchanged.
    if (!wasComplete && m_nSize > 0 && m_nCrcPosition >= m_nSize) m_dwCrc = ~m_dwCrc;
    return m_dwCrc;
}

// ---- record lists -----------------------------------------------------------------------------

int CFileRecordList::AddSorted(const CFileRecord& record, int order) {
    size_t at = m_Records.size();
    for (size_t i = 0; i < m_Records.size(); ++i) {
        const CFileRecord& r = m_Records[i];
        bool stop = false;
        switch (order) {
        case kOrderSizeAscending:
            stop = r.m_nSize >= record.m_nSize;
            break;
        case kOrderSizeDescending:
            stop = r.m_nSize <= record.m_nSize;
            break;
        case kOrderPathAscending:
            stop = r.m_strPath.compare(record.m_strPath) >= 0;
            break;
        case kOrderPathDescending:
            stop = r.m_strPath.compare(record.m_strPath) <= 0;
            break;
        default:
            break;
        }
        if (stop) {
            at = i;
            break;
        }
        if (order < kOrderSizeAscending || order > kOrderPathDescending) break;
    }
    if (m_Records.size() == m_Records.capacity()) m_Records.reserve(m_Records.size() + kGrowBy);
    m_Records.insert(m_Records.begin() + static_cast<std::ptrdiff_t>(at), record);
    return static_cast<int>(at);
}

int CFileRecordList::AddFile(const std::string& path, int order) {
    CFileRecord record;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFile(path.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        const size_t slash = path.rfind('/');
        record.SetFromFindData(found, slash == std::string::npos ? std::string() : path.substr(0, slash + 1),
                               0);
    } else {
        record.m_strPath.clear();
        record.m_nSize = 0;
    }
    return AddSorted(record, order);
}

int CFileRecordList::ScanFolder(const FolderScanRequest& request) {
    int added = 0;
    WIN32_FIND_DATAA found;
    auto add = [&](const std::string& folder) {
        CFileRecord record;
        record.SetFromFindData(found, folder, 0);
        AddSorted(record, request.order);
        if (request.counter) request.counter->fetch_add(1);
        ++added;
    };
    {
        FindHandle find(FindFirstFile((request.folder + "*").c_str(), &found));
        for (bool more = find.ok(); more; more = FindNextFile(find.h, &found)) {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsDots(found.cFileName)) {
                if (request.includeFolders) add(request.folder);
                if (request.recurse) {
                    FolderScanRequest sub = request;
                    sub.folder = request.folder + found.cFileName + "/";
                    added += ScanFolder(sub);
                }
            }
            if (Cancelled(request.cancel)) break;
        }
    }
    if (Cancelled(request.cancel)) return added;
    FindHandle find(FindFirstFile((request.folder + request.mask).c_str(), &found));
    for (bool more = find.ok(); more; more = FindNextFile(find.h, &found)) {
        // Links are left out: their contents belong to whatever they name, outside the scan.
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            add(request.folder);
        if (Cancelled(request.cancel)) break;
    }
    return added;
}

CFileRecord& CFileRecordList::ElementAt(int index) {
    if (index < 0 || index >= GetCount()) throw std::invalid_argument("record index out of range");
    return m_Records[index];
}

const CFileRecord& CFileRecordList::ElementAt(int index) const {
    if (index < 0 || index >= GetCount()) throw std::invalid_argument("record index out of range");
    return m_Records[index];
}

// ---- comparing and matching ----------------------------------------------------------------------

bool CompareFileContents(const CFileRecord& source, const CFileRecord& target, uint64_t limit,
                         const std::atomic<LONG>* cancel) {
    uint64_t n = (limit != 0 && limit <= source.m_nSize) ? limit : source.m_nSize;
    std::unique_ptr<FILE, int (*)(FILE*)> a(fopen(source.m_strPath.c_str(), "rb"), fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> b(fopen(target.m_strPath.c_str(), "rb"), fclose);
    if (!a || !b) return n == 0;
    std::vector<unsigned char> ba(1 << 20), bb(1 << 20);
    while (n > 0 && !Cancelled(cancel)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, ba.size()));
        const size_t ga = fread(ba.data(), 1, want, a.get());
        const size_t gb = fread(bb.data(), 1, want, b.get());
        const size_t common = std::min(ga, gb);
        const auto diff = std::mismatch(ba.begin(), ba.begin() + common, bb.begin());
        n -= static_cast<uint64_t>(diff.first - ba.begin());
        if (diff.first != ba.begin() + common || ga != want || gb != want) break;
    }
    return n == 0;
}

FileMatchResult MatchFileLists(CFileRecordList& sources, CFileRecordList& targets, int rule, uint32_t limit,
                               BOOL allowSamePath, const std::atomic<LONG>* cancel,
                               std::atomic<LONG>* progress, CFileMatchArray& matches) {
    FileMatchResult result;
    int i = 0, j0 = 0;
    auto pairPasses = [&](CFileRecord& s, CFileRecord& t) {
        // Paths compare exactly: two names that differ by case are two files here.
        if (!allowSamePath && s.m_strPath == t.m_strPath) return false;
        switch (rule) {
        case kMatchChecksum:
            return s.GetChecksum(limit, FALSE, cancel, nullptr) ==
                   t.GetChecksum(limit, FALSE, cancel, nullptr);
        case kMatchCrc:
            return s.GetCrc32(limit, FALSE, cancel, nullptr) == t.GetCrc32(limit, FALSE, cancel, nullptr);
        case kMatchBytes:
            return CompareFileContents(s, t, limit, cancel);
        default:
            return true;
        }
    };
    while (!Cancelled(cancel) && i < sources.GetCount() && j0 < targets.GetCount()) {
        CFileRecord& s = sources.ElementAt(i);
        for (int j = j0; j < targets.GetCount() && targets.ElementAt(j).m_nSize == s.m_nSize; ++j) {
            CFileRecord& t = targets.ElementAt(j);
            if (pairPasses(s, t)) {
                matches.push_back({&s, &t});
                ++result.pairs;
                result.bytes += t.m_nSize;
            }
        }
        if (targets.ElementAt(j0).m_nSize < s.m_nSize)
            ++j0;
        else
            ++i;
        if (progress) progress->fetch_add(1);
    }
    return result;
}
