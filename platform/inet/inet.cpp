/*
 * Keeps a URL cache and a URL history in two SQLite files and serves the cache through Win32-style
 * calls. Each cache call that needs the store opens it with OpenStore, runs a Statement and
 * reports failures as Win32 errors, while a UrlHistoryStore holds one connection for its whole
 * life. An enumeration copies the matching rows into a CacheFind at the first call, so later steps
 * read memory and not the database. Deleting an entry reads its file path first, then removes the
 * row, and only then the file, if IsStoreFile accepts the path.
 */
#include "platform/inet/inet.h"

#include "platform/files/files.h"
#include "platform/files/locations.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace hv::inet {
namespace {

constexpr const char* kCacheSchema =
    "CREATE TABLE IF NOT EXISTS entries(url TEXT PRIMARY KEY, local_file TEXT NOT NULL DEFAULT '',"
    " type INTEGER NOT NULL, size INTEGER NOT NULL DEFAULT 0, accessed INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kHistorySchema =
    "CREATE TABLE IF NOT EXISTS visits(url TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',"
    " visited INTEGER NOT NULL DEFAULT 0)";

// One connection per call: the stores are small and several processes share them.
struct Db {
    // Owned here and closed by the destructor. Callers declare the Db before their Statement, so
    // the statement is finalized first; sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3* db = nullptr;
    ~Db() {
        if (db) sqlite3_close(db);
    }
};

DWORD ErrorFromSqlite(int rc) {
    // The low byte holds the primary result code, so extended codes fall into the same cases: 517
    // (SQLITE_BUSY_SNAPSHOT) & 0xFF is 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_LOCK_VIOLATION;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return ERROR_PATH_NOT_FOUND;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Only writers make a missing store (and its folder): reading, deleting and cleaning find
// nothing there and leave nothing behind, wherever XDG_DATA_HOME points.
DWORD OpenStore(const char* file, const char* schema, Db* out, bool create = false) {
    const std::string folder = StoreFolder();
    const std::string path = folder + "/" + file;
    // This test is what keeps a reader from making the store, because the open below passes
    // SQLITE_OPEN_CREATE in both cases.
    if (!create && access(path.c_str(), F_OK) != 0) return ERROR_FILE_NOT_FOUND;
    if (create && !hv::locations::EnsureDirectory(folder, 0700)) return ERROR_PATH_NOT_FOUND;
    int rc = sqlite3_open_v2(path.c_str(), &out->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still leave a connection in out->db; the caller's Db closes it.
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    // Another process may hold the lock, so SQLite retries for up to five seconds before the call
    // ends in ERROR_LOCK_VIOLATION.
    sqlite3_busy_timeout(out->db, 5000);
    // The result is ignored: write-ahead logging lets readers go on beside a writer, but the store
    // also works in another journal mode.
    sqlite3_exec(out->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    rc = sqlite3_exec(out->db, schema, nullptr, nullptr, nullptr);
    return ErrorFromSqlite(rc);
}

// One prepared statement, finalized with its scope. If preparing fails, st stays null and Step
// gives SQLITE_ERROR, so callers need to check only the result of Step.
struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
    ~Statement() { sqlite3_finalize(st); }
    // Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, so `s` may go
    // away before Step; the length -1 ends the text at its first NUL.
    void Text(int i, const std::string& s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); }
    void Int(int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
    int Step() { return st ? sqlite3_step(st) : SQLITE_ERROR; }
};

struct CacheEntry {
    std::string url, localFile;
    DWORD type = 0;
    uint64_t size = 0;
    int64_t accessed = 0;
};

// The state behind an enumeration handle: the rows found at the start and the index of the one to
// hand out next.
struct CacheFind : win32::HandleObject {
    std::vector<CacheEntry> entries;
    size_t next = 0;
};

// Lays the record and its two texts into the caller's buffer, as the internet library does.
BOOL FillEntry(const CacheEntry& e, LPINTERNET_CACHE_ENTRY_INFOA out, LPDWORD size) {
    const DWORD needed =
        static_cast<DWORD>(sizeof(INTERNET_CACHE_ENTRY_INFOA) + e.url.size() + 1 + e.localFile.size() + 1);
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // On entry *size is the room in the buffer, on return the bytes needed. A null buffer takes
    // the same path, which is how a caller asks for the size.
    if (!out || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Fields the store has no value for, such as the use count and the expiry time, stay zero.
    std::memset(out, 0, sizeof(*out));
    out->dwStructSize = sizeof(INTERNET_CACHE_ENTRY_INFOA);
    // The texts start right behind the record, and the record's pointers lead into this same
    // buffer, so they last only as long as the caller keeps it unchanged.
    char* text = reinterpret_cast<char*>(out + 1);
    std::memcpy(text, e.url.c_str(), e.url.size() + 1);
    out->lpszSourceUrlName = text;
    text += e.url.size() + 1;
    std::memcpy(text, e.localFile.c_str(), e.localFile.size() + 1);
    out->lpszLocalFileName = text;
    out->CacheEntryType = e.type;
    // The 64-bit size is split in two halves: 0x100000007 gives low 7 and high 1.
    out->dwSizeLow = static_cast<DWORD>(e.size);
    out->dwSizeHigh = static_cast<DWORD>(e.size >> 32);
    win32::FileTimeFromUnix(e.accessed, 0, &out->LastAccessTime);
    out->LastModifiedTime = out->LastAccessTime;
    *size = needed;
    return TRUE;
}

} // namespace

namespace {
// An XDG base folder: the variable when it holds an absolute path, else its place in the home.
std::string XdgBase(const char* variable, const char* fallback) {
    if (const char* v = getenv(variable); v && v[0] == '/') return v;
    const char* home = getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(geteuid());
        home = pw && pw->pw_dir ? pw->pw_dir : "/";
    }
    return std::string(home) + "/" + fallback;
}

// True when `file` lies below `folder` (both resolved; the file's own last name is not).
bool LiesBelow(const std::string& file, const std::string& folder) {
    char parent[PATH_MAX], root[PATH_MAX];
    const size_t slash = file.find_last_of('/');
    // realpath fails on a folder that does not exist, and the answer is then false, so the file
    // stays.
    if (slash == std::string::npos || !realpath(folder.c_str(), root)) return false;
    // Links in the parent path are followed, so a linked subfolder counts by where it really
    // leads. For a file directly under the root the part before the slash is empty, hence "/".
    if (!realpath(slash == 0 ? "/" : file.substr(0, slash).c_str(), parent)) return false;
    const std::string p = parent, r = root;
    // The slash added to the root keeps siblings apart: "/c/Cache2" starts with "/c/Cache" but not
    // with "/c/Cache/".
    return p == r || p.compare(0, r.size() + 1, r + "/") == 0;
}

// A cached copy the store may delete with its entry: an absolute path without ".." inside
// the cache, cookies or history folder. An entry is content: one pointing elsewhere in the
// home must not take that file with it.
bool IsStoreFile(const std::string& file) {
    if (file.empty() || file[0] != '/' || hv::files::HasParentComponent(file)) return false;
    for (const std::string& folder :
         {XdgBase("XDG_CACHE_HOME", ".cache") + "/halvorn/inet/Cache", StoreFolder() + "/Cookies",
          StoreFolder() + "/History"})
        if (LiesBelow(file, folder)) return true;
    return false;
}
} // namespace

std::string StoreFolder() {
    return XdgBase("XDG_DATA_HOME", ".local/share") + "/halvorn/inet";
}

DWORD AddUrlCacheEntry(const std::string& url, const std::string& localFile, DWORD type, uint64_t size) {
    Db db;
    if (DWORD err = OpenStore("urlcache.db", kCacheSchema, &db, true)) return err;
    Statement st(
        db.db,
        "INSERT OR REPLACE INTO entries(url, local_file, type, size, accessed) VALUES(?1,?2,?3,?4,?5)");
    st.Text(1, url);
    st.Text(2, localFile);
    st.Int(3, type);
    st.Int(4, static_cast<int64_t>(size));
    st.Int(5, static_cast<int64_t>(time(nullptr)));
    return ErrorFromSqlite(st.Step());
}

long UrlCacheEntryCount() {
    Db db;
    // A store that was never made counts as empty; other failures give -1.
    if (const DWORD err = OpenStore("urlcache.db", kCacheSchema, &db)) return err == ERROR_FILE_NOT_FOUND ? 0 : -1;
    Statement st(db.db, "SELECT COUNT(*) FROM entries");
    if (st.Step() != SQLITE_ROW) return -1;
    return static_cast<long>(sqlite3_column_int64(st.st, 0));
}

std::unique_ptr<UrlHistoryStore> UrlHistoryStore::Open(bool create) {
    auto db = std::make_unique<Db>();
    if (OpenStore("history.db", kHistorySchema, db.get(), create) != ERROR_SUCCESS) return nullptr;
    // The connection moves to the new object. Clearing db->db keeps the Db destructor from closing
    // it as this function returns.
    sqlite3* raw = db->db;
    db->db = nullptr;
    return std::unique_ptr<UrlHistoryStore>(new UrlHistoryStore(raw));
}

UrlHistoryStore::~UrlHistoryStore() {
    sqlite3_close(static_cast<sqlite3*>(m_db));
}

DWORD UrlHistoryStore::AddUrl(const std::string& url, const std::string& title) {
    // The URL is the primary key, so a repeated visit replaces the title and time, and Count gives
    // distinct URLs rather than visits.
    Statement st(static_cast<sqlite3*>(m_db),
                 "INSERT OR REPLACE INTO visits(url, title, visited) VALUES(?1,?2,?3)");
    st.Text(1, url);
    st.Text(2, title);
    st.Int(3, static_cast<int64_t>(time(nullptr)));
    return ErrorFromSqlite(st.Step());
}

DWORD UrlHistoryStore::ClearHistory() {
    return ErrorFromSqlite(
        sqlite3_exec(static_cast<sqlite3*>(m_db), "DELETE FROM visits", nullptr, nullptr, nullptr));
}

long UrlHistoryStore::Count() {
    Statement st(static_cast<sqlite3*>(m_db), "SELECT COUNT(*) FROM visits");
    if (st.Step() != SQLITE_ROW) return -1;
    return static_cast<long>(sqlite3_column_int64(st.st, 0));
}

} // namespace hv::inet

using namespace hv::inet;

HANDLE FindFirstUrlCacheEntry(LPCSTR pattern, LPINTERNET_CACHE_ENTRY_INFOA entry, LPDWORD size) {
    Db db;
    if (DWORD err = OpenStore("urlcache.db", kCacheSchema, &db)) {
        SetLastError(err == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : err);
        return nullptr;
    }
    auto find = std::make_unique<CacheFind>();
    const std::string prefix = pattern && std::strcmp(pattern, "*") != 0 ? pattern : "";
    // A prefix is compared as bytes, so '%' and '_' in it mean nothing special.
    Statement st(db.db, "SELECT url, local_file, type, size, accessed FROM entries"
                        " WHERE substr(url, 1, length(?1)) = ?1 ORDER BY rowid");
    // With "cookie:" the query compares the first 7 characters of each URL. Rows come in rowid
    // order, and replacing an entry gives it a new rowid at the end.
    st.Text(1, prefix);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        CacheEntry e;
        // SQLite's text pointers hold only until the next step, so the columns are copied at once.
        e.url = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 0));
        e.localFile = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 1));
        e.type = static_cast<DWORD>(sqlite3_column_int64(st.st, 2));
        e.size = static_cast<uint64_t>(sqlite3_column_int64(st.st, 3));
        e.accessed = sqlite3_column_int64(st.st, 4);
        find->entries.push_back(std::move(e));
    }
    // The loop also ends on an error; the rows read so far are then dropped rather than passed off
    // as the full list.
    if (rc != SQLITE_DONE) {
        SetLastError(ErrorFromSqlite(rc));
        return nullptr;
    }
    if (find->entries.empty()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    // When the buffer is too small the whole search is discarded and no handle exists yet, so the
    // caller repeats this first call, which queries again.
    if (!FillEntry(find->entries[0], entry, size)) return nullptr;
    find->next = 1;
    return win32::MakeHandle(find.release());
}

BOOL FindNextUrlCacheEntry(HANDLE handle, LPINTERNET_CACHE_ENTRY_INFOA entry, LPDWORD size) {
    CacheFind* find = win32::HandleAs<CacheFind>(handle);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (!FillEntry(find->entries[find->next], entry, size)) return FALSE;
    // Advances only after a successful fill, so a call that failed for lack of room can be
    // repeated for the same entry.
    ++find->next;
    return TRUE;
}

BOOL FindCloseUrlCache(HANDLE handle) {
    // The type is checked before closing, so a handle that is not a cache search gets an error
    // here instead of being closed.
    if (!win32::HandleAs<CacheFind>(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}

BOOL DeleteUrlCacheEntry(LPCSTR url) {
    if (!url) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Db db;
    if (DWORD err = OpenStore("urlcache.db", kCacheSchema, &db)) {
        // A missing store gives ERROR_FILE_NOT_FOUND, the same answer as a URL without an entry.
        SetLastError(err);
        return FALSE;
    }
    // The path has to be copied out before the row goes. The inner block finalizes the query,
    // which ends its read before the delete starts writing.
    std::string localFile;
    {
        Statement st(db.db, "SELECT local_file FROM entries WHERE url = ?1");
        st.Text(1, url);
        if (st.Step() != SQLITE_ROW) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        localFile = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 0));
    }
    Statement del(db.db, "DELETE FROM entries WHERE url = ?1");
    del.Text(1, url);
    if (DWORD err = ErrorFromSqlite(del.Step())) {
        SetLastError(err);
        return FALSE;
    }
    // The cached copy goes with its entry; one already gone or refused by the fence leaves
    // the entry deleted all the same, as the library does with a file in use.
    if (IsStoreFile(localFile)) DeleteFile(localFile.c_str());
    return TRUE;
}
