#include "tools/file_search.h"

#include "platform/files/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <endian.h>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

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

// Opens a file for reading only when it is a regular file: never through a link in its last
// component and never waiting (a FIFO or a device could block the caller for good). -1 for
// anything else.
int OpenRegularFile(const std::string& path) {
    hv::files::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd.release();
}

// Reads until `size` bytes are in or the file ends; -1 on a read error.
ssize_t ReadFully(int fd, void* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The device of a folder; false when the path is no folder (a link is none unless `follow`).
// An empty path is the current folder, as the enumeration takes it.
bool FolderDevice(const std::string& path, bool follow, uint64_t* device) {
    if (!follow && !path.empty()) {
        // A subfolder met on the way: told from what is already known of it, so the mount
        // point of another file system (which may not answer) is recognised and passed by
        // without a question to that file system, and an automount is not set off.
        struct statx sx {};
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_TYPE,
                  &sx) != 0 ||
            !S_ISDIR(sx.stx_mode))
            return false;
        *device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        return true;
    }
    hv::files::FileInfo info;
    if (hv::files::GetFileInfo(path.empty() ? "." : path, &info, follow) != ERROR_SUCCESS ||
        !(info.attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    *device = info.device;
    return true;
}

// A name mask holding '/' would move the enumeration to another folder; it finds nothing.
bool MaskNamesFolder(const std::string& mask) {
    return mask.find('/') != std::string::npos;
}

// Reads happen in large buffers; the checksum's blocks and the text test's windows are laid
// over them exactly as if each block had been read on its own.
constexpr size_t kBigRead = 1 << 20;

// ANSI upper case of the C locale, with NUL mapped to itself (dropped by the caller).
const unsigned char* UpperTable() {
    static const auto table = [] {
        std::array<unsigned char, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[i] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 'a' + 'A' : i);
        return t;
    }();
    return table.data();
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
    // Every mount is a drive of its own here: the search stays on the starting folder's.
    if (!FolderDevice(AddTrailingSlash(criteria.folder), true, &m_nDevice)) return GetCount();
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
    auto otherFileSystem = [&](const std::string& path) {
        uint64_t device = 0;
        return !FolderDevice(path, false, &device) || device != m_nDevice;
    };
    // Subfolders first, each subtree completely before the next.
    if (c.recurse) {
        FindHandle find(FindFirstFile((c.folder + "*.*").c_str(), &found));
        for (bool more = find.ok(); more && !m_bCancelled; more = FindNextFile(find.h, &found)) {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || IsDots(found.cFileName)) continue;
            CFileSearchCriteria sub = c;
            sub.folder = c.folder + found.cFileName;
            if (otherFileSystem(sub.folder)) continue;
            RunLevel(sub);
        }
    }
    if (m_bCancelled) return;
    m_strCurrentFolder = c.folder;
    Notify(kSearchFolderStarted);
    if (MaskNamesFolder(c.mask)) return;
    FindHandle find(FindFirstFile((c.folder + c.mask).c_str(), &found));
    for (bool more = find.ok(); more && !m_bCancelled; more = FindNextFile(find.h, &found)) {
        if (IsDots(found.cFileName)) continue;
        std::string path = c.folder + found.cFileName;
        const bool folder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        if (folder && otherFileSystem(path)) continue;
        if (Passes(c, found, path)) {
            if (folder) path += '/';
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
    hv::files::UniqueFd file(OpenRegularFile(path));
    if (!file) return FALSE;
    const unsigned char* upper = UpperTable();
    // The file is read in blocks of W - L bytes, each searched in a window of the L characters
    // carried from the previous window followed by the block without its NUL bytes. Many blocks
    // are read at once; the windows, the carried characters and the callback every tenth block
    // come out exactly as block by block.
    const size_t L = text.size();
    const size_t W = std::max<size_t>(128, 2 * L);
    const size_t B = W - L;
    const size_t blocksPerRead = std::max<size_t>(1, kBigRead / B);
    std::string needle = text;
    for (char& ch : needle)
        ch = static_cast<char>(upper[static_cast<unsigned char>(ch)]);
    std::vector<char> raw(blocksPerRead * B);
    // The carried part starts as blanks, so a text of blanks only is found in any file that opens.
    std::string window(L, ' ');
    window.reserve(L + raw.size());
    std::vector<size_t> blockEnds(blocksPerRead + 1); // where each block's characters end in the window
    uint64_t blocksDone = 0;
    auto notifyFullBlocks = [&](size_t count) {
        for (size_t k = 1; k <= count; ++k)
            if ((blocksDone + k) % 10 == 0) Notify(kSearchReadingText);
    };
    for (;;) {
        ssize_t got = ReadFully(file.get(), raw.data(), raw.size());
        if (got < 0) got = 0; // a failed read ends the test like a short one
        const size_t full = static_cast<size_t>(got) / B;
        const bool last = static_cast<size_t>(got) < raw.size();
        const size_t blocks = full + (last ? 1 : 0);
        const char* in = raw.data();
        for (size_t b = 0; b < blocks; ++b) {
            const size_t n = std::min(B, static_cast<size_t>(got) - b * B);
            const char* p = in + b * B;
            if (!std::memchr(p, 0, n)) {
                const size_t at = window.size();
                window.resize(at + n);
                char* out = window.data() + at;
                for (size_t i = 0; i < n; ++i) {
                    const unsigned char ch = static_cast<unsigned char>(p[i]);
                    out[i] = static_cast<char>(static_cast<unsigned>(ch - 'a') < 26u ? ch - ('a' - 'A') : ch);
                }
            } else {
                for (size_t i = 0; i < n; ++i)
                    if (p[i] != '\0') window += static_cast<char>(upper[static_cast<unsigned char>(p[i])]);
            }
            blockEnds[b] = window.size();
        }
        if (const void* hit = memmem(window.data(), window.size(), needle.data(), needle.size())) {
            // The block whose window found it: the one holding the end of the first occurrence.
            const size_t end = static_cast<size_t>(static_cast<const char*>(hit) - window.data()) + L;
            size_t b = 0;
            while (b + 1 < blocks && blockEnds[b] < end)
                ++b;
            notifyFullBlocks(b);
            return TRUE;
        }
        notifyFullBlocks(full);
        if (last) return FALSE;
        blocksDone += full;
        window.erase(0, window.size() - L);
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
bool CFileRecord::Walk(uint64_t end, uint64_t* position, const std::atomic<LONG>* cancel,
                       std::atomic<LONG>* progress, Step step) {
    if (*position >= end) return true;
    hv::files::UniqueFd file(OpenRegularFile(m_strPath));
    if (!file || lseek(file.get(), static_cast<off_t>(*position), SEEK_SET) < 0) return false;
    // Every block asks for min(end, 16384) bytes, so a limit above one block is covered up to
    // the end of the block that reaches it. Whole blocks are read many at a time.
    const uint64_t request = std::min<uint64_t>(end, kReadBlock);
    const uint64_t goal = (end + request - 1) / request * request;
    const uint64_t chunk = std::max<uint64_t>(1, kBigRead / request) * request;
    std::vector<BYTE> buffer(static_cast<size_t>(std::min(chunk, goal - *position)));
    while (*position < end && !Cancelled(cancel)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), goal - *position));
        const ssize_t got = ReadFully(file.get(), buffer.data(), want);
        if (got < 0) return false;
        if (got == 0) break;
        step(buffer.data(), static_cast<size_t>(got));
        if (progress) progress->fetch_add(static_cast<LONG>(got));
        *position += static_cast<uint64_t>(got);
        if (static_cast<size_t>(got) < want) break;
    }
    // Short of the recorded size (the file shrank or went): the value covers other bytes.
    return Cancelled(cancel) || *position >= std::min(end, m_nSize);
}

uint64_t CFileRecord::SumEnd(uint64_t limit) const {
    return (limit == 0 || limit > m_nSize) ? m_nSize : ((limit + 3) & ~uint64_t{3});
}

uint32_t CFileRecord::GetChecksum(uint64_t limit, BOOL reset, const std::atomic<LONG>* cancel,
                                  std::atomic<LONG>* progress) {
    const uint64_t end = SumEnd(limit);
    // A stored sum belongs to the length it was taken over; another length starts afresh.
    if (reset || end != m_nChecksumEnd) {
        m_nChecksumPosition = 0;
        m_dwChecksum = 0;
        m_nChecksumEnd = end;
        m_bChecksumFailed = false;
    }
    if (m_bChecksumFailed) return m_dwChecksum;
    // Blocks hold whole words except the last one of the walk, whose missing high bytes count as 0.
    m_bChecksumFailed = !Walk(end, &m_nChecksumPosition, cancel, progress, [this](const BYTE* p, size_t n) {
        uint32_t sum = m_dwChecksum;
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            uint32_t word;
            std::memcpy(&word, p + i, 4);
            sum += le32toh(word);
        }
        uint32_t last = 0;
        for (size_t k = 0; i + k < n; ++k)
            last |= static_cast<uint32_t>(p[i + k]) << (8 * k);
        m_dwChecksum = sum + last;
    });
    return m_dwChecksum;
}

uint32_t CFileRecord::GetCrc32(uint64_t limit, BOOL reset, const std::atomic<LONG>* cancel,
                               std::atomic<LONG>* progress) {
    const uint64_t end = SumEnd(limit);
    if (reset || end != m_nCrcEnd) {
        m_nCrcPosition = 0;
        m_dwCrc = 0xFFFFFFFF;
        m_nCrcEnd = end;
        m_bCrcFailed = false;
    }
    if (m_bCrcFailed) return m_dwCrc;
    const bool wasComplete = m_nCrcPosition >= m_nSize;
    // zlib keeps its value complemented at both ends (the finished CRC); the record keeps the
    // bare running register, so the register goes in and comes out complemented.
    m_bCrcFailed = !Walk(end, &m_nCrcPosition, cancel, progress, [this](const BYTE* p, size_t n) {
        m_dwCrc = ~static_cast<uint32_t>(crc32_z(~m_dwCrc & 0xFFFFFFFFu, p, n));
    });
    // Finished once, when the walk that reaches the end of the file completes it; the
    // stored value is then final and later calls give it unchanged.
    if (!m_bCrcFailed && !wasComplete && m_nSize > 0 && m_nCrcPosition >= m_nSize) m_dwCrc = ~m_dwCrc;
    return m_dwCrc;
}

bool CFileRecord::ChecksumKnown() const {
    return !m_bChecksumFailed && m_nChecksumEnd != kNoEnd && m_nChecksumPosition >= std::min(m_nChecksumEnd, m_nSize);
}

bool CFileRecord::CrcKnown() const {
    return !m_bCrcFailed && m_nCrcEnd != kNoEnd && m_nCrcPosition >= std::min(m_nCrcEnd, m_nSize);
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
    uint64_t device = 0;
    if (!FolderDevice(request.folder, true, &device)) return 0;
    return ScanLevel(request, device);
}

int CFileRecordList::ScanLevel(const FolderScanRequest& request, uint64_t device) {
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
            uint64_t subDevice = 0;
            // A folder of another file system is another drive: neither listed nor entered.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsDots(found.cFileName) &&
                FolderDevice(request.folder + found.cFileName, false, &subDevice) && subDevice == device) {
                if (request.includeFolders) add(request.folder);
                if (request.recurse) {
                    FolderScanRequest sub = request;
                    sub.folder = request.folder + found.cFileName + "/";
                    added += ScanLevel(sub, device);
                }
            }
            if (Cancelled(request.cancel)) break;
        }
    }
    if (Cancelled(request.cancel) || MaskNamesFolder(request.mask)) return added;
    FindHandle find(FindFirstFile((request.folder + request.mask).c_str(), &found));
    for (bool more = find.ok(); more; more = FindNextFile(find.h, &found)) {
        // Regular files only (the file layer gives them, and nothing else, the archive bit):
        // a link's contents belong to whatever it names, and a FIFO, socket or device has no
        // contents to compare.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) &&
            !(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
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
    // Nothing to compare: no file is opened, so nothing that is not a file can stall us.
    if (n == 0) return true;
    hv::files::UniqueFd a(OpenRegularFile(source.m_strPath));
    hv::files::UniqueFd b(OpenRegularFile(target.m_strPath));
    if (!a || !b) return false;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kBigRead));
    std::vector<unsigned char> ba(chunk), bb(chunk);
    while (n > 0 && !Cancelled(cancel)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, chunk));
        if (ReadFully(a.get(), ba.data(), want) != static_cast<ssize_t>(want) ||
            ReadFully(b.get(), bb.data(), want) != static_cast<ssize_t>(want) ||
            std::memcmp(ba.data(), bb.data(), want) != 0)
            return false;
        n -= want;
    }
    return n == 0;
}

FileMatchResult MatchFileLists(CFileRecordList& sources, CFileRecordList& targets, int rule, uint32_t limit,
                               BOOL allowSamePath, const std::atomic<LONG>* cancel,
                               std::atomic<LONG>* progress, CFileMatchArray& matches,
                               std::atomic<LONG>* pairsFound) {
    FileMatchResult result;
    int i = 0, j0 = 0;
    auto pairPasses = [&](CFileRecord& s, CFileRecord& t) {
        // Paths compare exactly: two names that differ by case are two files here.
        if (!allowSamePath && s.m_strPath == t.m_strPath) return false;
        switch (rule) {
        // A file that could not be read has no sum: it matches nothing.
        case kMatchChecksum: {
            const uint32_t a = s.GetChecksum(limit, FALSE, cancel, nullptr);
            if (!s.ChecksumKnown()) return false;
            const uint32_t b = t.GetChecksum(limit, FALSE, cancel, nullptr);
            return t.ChecksumKnown() && a == b;
        }
        case kMatchCrc: {
            const uint32_t a = s.GetCrc32(limit, FALSE, cancel, nullptr);
            if (!s.CrcKnown()) return false;
            const uint32_t b = t.GetCrc32(limit, FALSE, cancel, nullptr);
            return t.CrcKnown() && a == b;
        }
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
                if (pairsFound) pairsFound->fetch_add(1);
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
