#include "platform/registry/internal.h"
#include "platform/files/changes.h"

#include "platform/files/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace hv::registry::detail {
namespace {

// "HVRG": marks a database as a hive, so that another program's database is not taken for one.
constexpr int kApplicationId = 0x48565247;
constexpr int kSchemaVersion = 1;
// Several processes share a hive; a writer waits this long for another's transaction.
constexpr int kBusyTimeoutMs = 30000;

const char* const kSchema = R"sql(
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    class TEXT NOT NULL DEFAULT '',
    security BLOB,
    last_write INTEGER NOT NULL DEFAULT 0,
    volatile INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX keys_by_name ON keys(parent, fold);
CREATE TABLE vals(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    fold TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL
);
CREATE UNIQUE INDEX vals_by_name ON vals(key, fold);
INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');
)sql";

int IntPragma(sqlite3* db, const char* sql, int* value) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            *value = sqlite3_column_int(stmt, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Runs `sql`, waiting out other processes that hold the locks it needs (some statements,
// such as switching the journal mode, do not go through the busy handler).
int ExecPatiently(sqlite3* db, const char* sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        const int primary = rc & 0xFF;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() > deadline)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Makes a complete, empty hive at `path`: built under a temporary name in the same folder
// and linked into place only when finished, so the name shows either no file or a whole
// hive, never an empty or half-made one. ERROR_ALREADY_EXISTS when another process made it
// first; ERROR_ACCESS_DENIED when this user may not create files there.
DWORD CreateHiveFile(const std::string& path, mode_t mode) {
    const size_t slash = path.rfind('/');
    std::string temp;
    {
        // The mode is ours, not the umask's.
        hv::files::UniqueFd fd;
        const DWORD made = hv::files::CreateUniqueFile(
            path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".new-", mode, &fd, &temp);
        if (made != ERROR_SUCCESS)
            return made == ERROR_ACCESS_DENIED || made == ERROR_WRITE_PROTECT ? ERROR_ACCESS_DENIED
                                                                              : ERROR_CANTOPEN;
    }
    auto discard = [&](DWORD err) {
        hv::files::RemoveFile(temp);
        hv::files::RemoveFile(temp + "-journal");
        return err;
    };
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) {
        const std::string sql = std::string("BEGIN; ") + kSchema +
                                "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + "; COMMIT";
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) return discard(ErrorFromSqlite(rc));
    const int sync = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = sync >= 0 && fsync(sync) == 0;
    if (sync >= 0) close(sync);
    if (!synced) return discard(ERROR_CANTOPEN);
    // Published without replacing: a hive another process published meanwhile stays.
    const DWORD published = hv::files::Rename(temp, path, false);
    discard(ERROR_SUCCESS);
    if (published != ERROR_SUCCESS)
        return published == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_CANTOPEN;
    const int dir = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return ERROR_SUCCESS;
}

// What a hive file must be before anything is read from it or written to it: not empty
// (hives are made whole, see CreateHiveFile) and sound page by page (quick_check). A
// damaged file is left exactly as it is, for inspection.
DWORD CheckHiveFile(sqlite3* db, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ERROR_CANTOPEN;
    if (st.st_size == 0) return ERROR_BADDB;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    bool sound = false;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sound = text && std::string(text) == "ok";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    return sound ? ERROR_SUCCESS : ERROR_BADDB;
}

} // namespace

DWORD ErrorFromSqlite(int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_NOMEM:
        return ERROR_OUTOFMEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    // A damaged file, a file that is no database, or a database whose tables are not a hive's.
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_ERROR:
        return ERROR_BADDB;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

Hive::~Hive() {
    // A child of fork() must not touch its parent's connection: the locks are the parent's.
    if (pid_ != getpid()) return;
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
    if (db_) sqlite3_close_v2(db_);
}

sqlite3_stmt* Hive::Prepare(const char* sql, int* rc) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        *rc = SQLITE_OK;
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (*rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    statements_[sql] = stmt;
    return stmt;
}

DWORD Hive::Open(const std::string& path, bool machine, std::shared_ptr<Hive>* out) {
    const std::string dir = path.substr(0, path.rfind('/'));
    // The machine folder is readable to all, a user's configuration only to that user.
    const mode_t dir_mode = machine ? 0755 : 0700;
    const mode_t file_mode = machine ? 0644 : 0600;

    struct stat st;
    const bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return ERROR_BADDB;
    if (!exists) {
        // A folder we may not make means a hive nobody has written yet: it is empty.
        if (!hv::locations::EnsureDirectory(dir, dir_mode)) return ERROR_FILE_NOT_FOUND;
        const DWORD made = CreateHiveFile(path, file_mode);
        // Nobody has written this hive yet and we may not create it: it is empty.
        if (made == ERROR_ACCESS_DENIED) return ERROR_FILE_NOT_FOUND;
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return made;
    }
    // Other users see the machine hive read-only.
    const bool writable = faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;

    std::shared_ptr<Hive> hive(new Hive);
    hive->path_ = path;
    hive->read_only_ = !writable;
    hive->pid_ = getpid();
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX |
                      SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &hive->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const DWORD err = rc == SQLITE_CANTOPEN ? ERROR_CANTOPEN : ErrorFromSqlite(rc);
        return err;
    }
    sqlite3_extended_result_codes(hive->db_, 1);
    sqlite3_busy_timeout(hive->db_, kBusyTimeoutMs);
    // Until the file is found sound, closing must not write to it (a checkpoint would fold
    // its log into a damaged file).
    sqlite3_db_config(hive->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    DWORD err = CheckHiveFile(hive->db_, path);
    if (err == ERROR_SUCCESS) err = hive->Initialise(machine);
    if (err != ERROR_SUCCESS) return err;
    sqlite3_db_config(hive->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    *out = std::move(hive);
    return ERROR_SUCCESS;
}

DWORD Hive::Initialise(bool machine) {
    // Hives are made whole (CreateHiveFile): a file without our marks is another program's
    // database, or no database at all, and it is left exactly as it is.
    int app_id = 0, version = 0;
    int rc = IntPragma(db_, "PRAGMA application_id", &app_id);
    if (rc == SQLITE_OK) rc = IntPragma(db_, "PRAGMA user_version", &version);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    if (app_id != kApplicationId || version != kSchemaVersion) return ERROR_BADDB;
    if (read_only_) return ERROR_SUCCESS;

    rc = ExecPatiently(db_, "PRAGMA journal_mode=WAL");
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    if (machine) {
        // Keep the -wal and -shm files when the last writer closes: without them a reader that
        // may not create files in the machine folder could not open the hive at all.
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    // Shrinks the kept WAL file after checkpoints; FULL makes each commit durable.
    rc = sqlite3_exec(db_, "PRAGMA journal_size_limit=1048576; PRAGMA synchronous=FULL", nullptr, nullptr,
                      nullptr);
    return ErrorFromSqlite(rc);
}

} // namespace hv::registry::detail
