/*
 * Answers Windows-style registry calls from SQLite databases, one for the current user and one for
 * the machine. A call turns its HKEY into a Ref (hive, key id, granted rights) through Resolve,
 * takes that hive's lock, then reads or changes the keys and vals tables through Query. Changes
 * run inside a Transaction that rolls back unless Commit succeeds, so an early return leaves the
 * stored data as it was. Opened keys live in a process-wide handle table, and open hives in a
 * second table indexed by file path; g_lock guards both. Where a hive's lock and g_lock are both
 * held, the hive's lock is taken first.
 */
#include "platform/registry/internal.h"

#include "platform/files/locations.h"

#include <unistd.h>

#include <cstring>
#include <new>

using namespace hv::registry::detail;

namespace {

constexpr REGSAM kMaximumAllowed = 0x02000000;
// Serves two purposes: Effective strips these bits from handles on a read-only hive, and DeleteKey
// asks for at least one of them.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// None means an ordinary handle to be looked up in g_handles. Unsupported means a value in the
// predefined range that has no hive behind it.
enum class Root { None, CurrentUser, LocalMachine, ClassesRoot, Unsupported };

// Sorts a handle by its numeric value alone, without touching the handle table. For example
// 0x80000002 gives LocalMachine, 0x80000003 gives Unsupported, and 0x10000, the first value
// NewHandle gives out, gives None.
Root RootOf(HKEY key) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(key);
    switch (v) {
    case 0x80000000u:
        return Root::ClassesRoot;
    case 0x80000001u:
        return Root::CurrentUser;
    case 0x80000002u:
        return Root::LocalMachine;
    default:
        return v >= 0x80000000u && v <= 0x800000FFu ? Root::Unsupported : Root::None;
    }
}

// ClassesRoot shares the machine's file because it is a view of SOFTWARE\Classes inside it. The
// directories are asked for on each call, so a changed location gives a new path and with it a
// separate entry in g_hives.
std::string PathOf(Root root) {
    switch (root) {
    case Root::CurrentUser:
        return hv::locations::UserConfigDir() + "/user.hive.db";
    case Root::LocalMachine:
    case Root::ClassesRoot:
        return hv::locations::MachineDir() + "/machine.hive.db";
    default:
        return {};
    }
}

// Holds the key's row id rather than its path, so the key can be deleted while the handle is still
// open; operations find that out through CheckKey. The rights are fixed when the handle is made.
struct KeyHandle {
    // Shared ownership keeps the hive alive for the handle even after its entry has left g_hives.
    std::shared_ptr<Hive> hive;
    int64_t id;
    REGSAM access;
};

// NewHandle takes this lock while its caller holds a hive's lock, so code that holds g_lock must
// not go on to take a hive's lock, or two threads could deadlock.
std::mutex g_lock; // guards the two tables below
std::map<uintptr_t, std::shared_ptr<KeyHandle>> g_handles;
std::map<std::string, std::shared_ptr<Hive>> g_hives;
// Handle values are never reused, so a closed handle can never reach another key.
uintptr_t g_next_handle = 0x10000;

// Finds the open hive for a root or opens it. The file is opened without g_lock held, so a slow
// open does not stall handle lookups on other threads.
DWORD HiveFor(Root root, std::shared_ptr<Hive>* out) {
    const std::string path = PathOf(root);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_hives.find(path);
        if (it != g_hives.end()) {
            // An SQLite connection must not be carried across a fork. A child process finds its
            // parent's pid here, drops the entry and opens a connection of its own.
            if (it->second->pid() == getpid()) {
                *out = it->second;
                return ERROR_SUCCESS;
            }
            g_hives.erase(it);
        }
    }
    std::shared_ptr<Hive> hive;
    const DWORD err = Hive::Open(path, root != Root::CurrentUser, &hive);
    if (err != ERROR_SUCCESS) return err;
    // Another thread may have opened the same path in the meantime. In that case emplace keeps the
    // first entry and both callers receive it, so they share one connection and one lock.
    std::lock_guard<std::mutex> guard(g_lock);
    *out = g_hives.emplace(path, std::move(hive)).first->second;
    return ERROR_SUCCESS;
}

// Turns requested rights into the ones a handle carries. Generic bits are widened to key rights
// first, and the mask then drops whatever is not a key right. With the Windows values,
// GENERIC_READ (0x80000000) becomes KEY_READ (0x20019), and KEY_ALL_ACCESS (0xF003F) on a
// read-only hive is cut down to the same 0x20019. Write rights on such a hive are removed silently
// rather than refused.
REGSAM Effective(REGSAM sam, bool read_only) {
    if (sam & (GENERIC_ALL | kMaximumAllowed)) sam |= KEY_ALL_ACCESS;
    if (sam & GENERIC_READ) sam |= KEY_READ;
    if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
    sam &= KEY_ALL_ACCESS;
    return read_only ? sam & ~kWriteRights : sam;
}

// Does not check that the key exists: both callers pass an id just found or created under the
// hive's lock. Values start at 0x10000 and go up in steps of 4.
HKEY NewHandle(const std::shared_ptr<Hive>& hive, int64_t id, REGSAM access) {
    auto handle = std::make_shared<KeyHandle>(KeyHandle{hive, id, access});
    std::lock_guard<std::mutex> guard(g_lock);
    const uintptr_t value = g_next_handle;
    g_next_handle += 4;
    g_handles.emplace(value, std::move(handle));
    return reinterpret_cast<HKEY>(value);
}

uint64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return win32::ToU64(ft);
}

// ---- statements ---------------------------------------------------------------------------

class Query {
public:
    Query(Hive& hive, const char* sql) : db_(hive.db()), stmt_(hive.Prepare(sql, &rc_)) {}
    ~Query() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Binding is skipped when preparation failed. The error is kept in rc_ and comes out of the
    // next Step, so callers need to check only once.
    void Bind(int i, int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    }
    // Never binds NULL: an empty text is an empty string.
    void Bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so temporaries such as the
        // result of FoldName may be passed. A default string_view has a null pointer, which SQLite
        // would store as NULL; hence the literal.
        if (stmt_)
            sqlite3_bind_text(stmt_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    // Never binds NULL: an empty value is an empty blob.
    void BindBlob(int i, const std::vector<BYTE>& data) {
        // An empty vector may return a null data pointer, and SQLite would bind that as NULL. Any
        // non-null address will do, since the length is zero.
        static const BYTE kEmpty = 0;
        if (stmt_)
            sqlite3_bind_blob(stmt_, i, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()),
                              SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() {
        if (!stmt_) return rc_;
        rc_ = sqlite3_step(stmt_);
        return rc_;
    }
    // ERROR_SUCCESS once the statement has run to the end.
    DWORD Run() {
        // A row counts as success too. Run suits statements whose rows do not matter; callers that
        // need one use Step.
        const int rc = Step();
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(rc);
    }
    DWORD Error() const { return ErrorFromSqlite(rc_); }
    // Counts the rows of the latest INSERT, UPDATE or DELETE completed on the whole connection,
    // not of this statement. Read it before Touch or another write runs, and with the hive's lock
    // held.
    int Changes() const { return sqlite3_changes(db_); }

    // The column readers are valid only after Step has returned SQLITE_ROW and before the next
    // Step or the end of this Query.
    int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string Text(int col) const {
        // The text is fetched before its length: sqlite3_column_text may convert the value, and
        // sqlite3_column_bytes then gives the size of the converted form.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::vector<BYTE> Blob(int col) const {
        // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come
        // back as an empty vector. Use IsNull where the difference matters, as with the security
        // column.
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
    }

private:
    sqlite3* db_;
    // Must stay declared before stmt_. Members are initialised in this order, and Prepare writes
    // its result here while stmt_ is being set; the other way round, SQLITE_OK would overwrite a
    // failure.
    int rc_ = SQLITE_OK;
    sqlite3_stmt* stmt_;
};

// Rolls back on destruction unless Commit succeeded. Declare it before the queries that run inside
// it: locals are destroyed in reverse order, so those statements are reset before the rollback.
class Transaction {
public:
    explicit Transaction(Hive& hive) : db_(hive.db()) {}
    ~Transaction() {
        if (active_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Writers take the write lock at once, so that two processes never both read and then
    // collide on the upgrade (which SQLite cannot wait out).
    DWORD Begin(bool write) {
        const int rc = sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        // Stays false when BEGIN fails, so the destructor does not try to roll back a transaction
        // that was never started.
        active_ = rc == SQLITE_OK;
        return ErrorFromSqlite(rc);
    }
    DWORD Commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        // A failed COMMIT, for instance on a busy database, leaves active_ set and the destructor
        // rolls the changes back.
        if (rc == SQLITE_OK) active_ = false;
        return ErrorFromSqlite(rc);
    }

private:
    sqlite3* db_;
    bool active_ = false;
};

// ---- keys (the hive's lock held) -------------------------------------------------------------

DWORD CheckKey(Hive& h, int64_t id) {
    Query q(h, "SELECT 1 FROM keys WHERE id = ?1");
    q.Bind(1, id);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ErrorFromSqlite(rc);
}

// Matches on the folded name, the same form CreatePath stores in the fold column. *id is written
// only on a hit and after parent has been bound, so callers may pass one variable as both.
DWORD FindChild(Hive& h, int64_t parent, const std::string& name, int64_t* id) {
    Query q(h, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    q.Bind(1, parent);
    q.Bind(2, FoldName(name));
    const int rc = q.Step();
    if (rc == SQLITE_ROW) {
        *id = q.Int(0);
        return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorFromSqlite(rc);
}

// An id without a row changes nothing and still gives ERROR_SUCCESS, so callers check the key
// beforehand.
DWORD Touch(Hive& h, int64_t id) {
    Query q(h, "UPDATE keys SET last_write = ?2 WHERE id = ?1");
    q.Bind(1, id);
    q.Bind(2, static_cast<int64_t>(Now()));
    return q.Run();
}

// Keys nest no deeper than this (as on Windows); a longer chain of parents is a damaged hive.
constexpr int64_t kMaxDepth = 512;

// A key's parents must lead to the root within the depth bound. A key made its own ancestor
// (only a damaged file can hold one) would make every walk below it endless, and only such
// a key can be reached again below itself: each key has one parent.
DWORD CheckAncestry(Hive& h, int64_t id) {
    // Climbs one parent per row and counts the rows that reach NULL, the parent of the root. A
    // child of the root yields (root, 1) and (NULL, 2), so the count is 1. Two keys that are each
    // other's parent yield 512 rows and no NULL, so the count is 0. A key 511 levels below the
    // root puts its NULL in row 512 and still passes; one level more does not.
    Query q(h, "WITH RECURSIVE up(id, depth) AS (SELECT parent, 1 FROM keys WHERE id = ?1 UNION ALL "
               "SELECT k.parent, u.depth + 1 FROM keys k JOIN up u ON k.id = u.id WHERE u.depth < ?2) "
               "SELECT count(*) FROM up WHERE id IS NULL");
    q.Bind(1, id);
    q.Bind(2, kMaxDepth);
    const int rc = q.Step();
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    // No row at all, as when the key does not exist, counts as 0 and also gives ERROR_BADDB.
    return q.Int(0) == 1 ? ERROR_SUCCESS : ERROR_BADDB;
}

// Follows the names down from `from`, one FindChild per level, and stops at the first error. An
// empty path gives `from` itself once it is known to exist. *id is set only on success.
DWORD Walk(Hive& h, int64_t from, const std::vector<std::string>& path, int64_t* id) {
    DWORD err = CheckKey(h, from);
    int64_t at = from;
    for (size_t i = 0; err == ERROR_SUCCESS && i < path.size(); ++i)
        err = FindChild(h, at, path[i], &at);
    if (err == ERROR_SUCCESS) err = CheckAncestry(h, at);
    if (err == ERROR_SUCCESS) *id = at;
    return err;
}

// What a new key is given. The class goes to the last level of the path only, while the descriptor
// and the volatile flag go to every level that is created.
struct NewKey {
    std::string klass;
    // Borrowed, so the vector must outlive the CreatePath call. Null leaves the column NULL, and
    // readers then use EmptyDescriptor.
    const std::vector<BYTE>* security = nullptr;
    bool is_volatile = false;
};

// Opens `path` below `from`, creating every missing level in one transaction.
DWORD CreatePath(Hive& h, int64_t from, const std::vector<std::string>& path, const NewKey& spec,
                 bool may_create, int64_t* id, bool* created) {
    *created = false;
    // Most calls find the key there already and need no write lock.
    DWORD err = Walk(h, from, path, id);
    if (err != ERROR_FILE_NOT_FOUND) return err;
    // The right to create is checked only now, so a caller without it can still open a key that
    // exists.
    if (!may_create) return ERROR_ACCESS_DENIED;
    Transaction txn(h);
    if ((err = txn.Begin(true)) != ERROR_SUCCESS) return err;
    // Between the first walk and the write lock another process may have deleted `from` or created
    // part of the path. The check and the search are therefore repeated inside the transaction.
    if ((err = CheckKey(h, from)) != ERROR_SUCCESS) return err;
    int64_t at = from;
    for (size_t i = 0; i < path.size(); ++i) {
        // Levels that exist are stepped over. With A already there as id 8 and a path of A\B, the
        // first pass sets `at` to 8 and the second inserts B with parent 8.
        err = FindChild(h, at, path[i], &at);
        if (err == ERROR_SUCCESS) continue;
        if (err != ERROR_FILE_NOT_FOUND) return err;
        const bool last = i + 1 == path.size();
        Query q(h, "INSERT INTO keys(parent, name, fold, class, security, last_write, volatile) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        q.Bind(1, at);
        q.Bind(2, path[i]);
        q.Bind(3, FoldName(path[i]));
        q.Bind(4, last ? std::string_view(spec.klass) : std::string_view());
        if (spec.security) q.BindBlob(5, *spec.security);
        q.Bind(6, static_cast<int64_t>(Now()));
        q.Bind(7, spec.is_volatile ? 1 : 0);
        if ((err = q.Run()) != ERROR_SUCCESS) return err;
        const int64_t parent = at;
        // The new row's id becomes the parent for the next level. The value belongs to the
        // connection, so the hive's lock must be held and no other insert may come between.
        at = sqlite3_last_insert_rowid(h.db());
        if ((err = Touch(h, parent)) != ERROR_SUCCESS) return err;
        *created = true;
    }
    // Levels just created count towards the depth bound too. If the new key lies too deep, the
    // return rolls back every level made in this call.
    if ((err = CheckAncestry(h, at)) != ERROR_SUCCESS) return err;
    if ((err = txn.Commit()) != ERROR_SUCCESS) return err;
    *id = at;
    return ERROR_SUCCESS;
}

// ---- handles -------------------------------------------------------------------------------

struct Ref {
    std::shared_ptr<Hive> hive;
    int64_t id = 0;
    REGSAM access = 0;
    bool predefined = false;
};

// Write lets Resolve create SOFTWARE\Classes for the classes root and turns an absent hive into
// ERROR_ACCESS_DENIED. It does not check the handle's rights; callers do that.
enum class Use { Read, Write };

// The key behind a handle. The predefined roots are looked up anew each time: the hive's
// location follows HV_ROOT.
DWORD Resolve(HKEY key, Use use, Ref* ref) {
    const Root root = RootOf(key);
    if (root == Root::Unsupported) return ERROR_INVALID_HANDLE;
    if (root == Root::None) {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
        // After a fork the child still has a copy of the parent's table, but those hives belong to
        // the parent's connections, so the handles are refused.
        if (it == g_handles.end() || it->second->hive->pid() != getpid()) return ERROR_INVALID_HANDLE;
        ref->hive = it->second->hive;
        ref->id = it->second->id;
        ref->access = it->second->access;
        return ERROR_SUCCESS;
    }
    DWORD err = HiveFor(root, &ref->hive);
    // A hive that does not exist and may not be made: nothing to read, nothing may be written.
    if (err == ERROR_FILE_NOT_FOUND && use == Use::Write) err = ERROR_ACCESS_DENIED;
    if (err != ERROR_SUCCESS) return err;
    ref->predefined = true;
    // A predefined root starts with full access, less the write rights when its hive is read-only.
    ref->access = Effective(KEY_ALL_ACCESS, ref->hive->read_only());
    ref->id = kRootKeyId;
    if (root == Root::ClassesRoot) {
        std::lock_guard<std::recursive_mutex> guard(ref->hive->lock);
        bool created;
        // The classes root is the key SOFTWARE\Classes, found or made here on each call. A write
        // may create it on a writable hive. A read may not, and the refusal that CreatePath then
        // gives is reported below as a key that was not found.
        err = CreatePath(*ref->hive, kRootKeyId, {"SOFTWARE", "Classes"}, NewKey{},
                         use == Use::Write && !ref->hive->read_only(), &ref->id, &created);
        if (err == ERROR_ACCESS_DENIED && use == Use::Read) err = ERROR_FILE_NOT_FOUND;
    }
    return err;
}

DWORD SplitPath(LPCSTR sub_key, std::vector<std::string>* parts) {
    parts->clear();
    if (!sub_key) return ERROR_SUCCESS;
    const std::string_view s(sub_key);
    size_t start = 0;
    // The bound includes s.size() so that the last name is handled: for A\B, of size 3, start goes
    // 0, 2, 4, and 4 ends the loop.
    while (start <= s.size()) {
        size_t end = s.find('\\', start);
        if (end == std::string_view::npos) end = s.size();
        if (end > start) {
            const std::string_view part = s.substr(start, end - start);
            if (NameChars(part) > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
            parts->emplace_back(part);
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Texts keep their terminators: one for strings, two for string lists.
std::vector<BYTE> Normalise(DWORD type, const BYTE* data, DWORD size) {
    std::vector<BYTE> bytes(data, data + size);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        if (bytes.empty() || bytes.back() != 0) bytes.push_back(0);
    } else if (type == REG_MULTI_SZ) {
        if (bytes.empty() || bytes.back() != 0) bytes.push_back(0);
        if (bytes.size() < 2 || bytes[bytes.size() - 2] != 0) bytes.push_back(0);
    }
    return bytes;
}

// Copies a name into a caller's buffer sized in characters with the terminator.
DWORD CopyName(const std::string& name, LPSTR buffer, LPDWORD chars) {
    if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The size-only, too-small and fits cases of a data buffer.
DWORD CopyData(const std::vector<BYTE>& value, LPBYTE data, LPDWORD size) {
    const DWORD needed = static_cast<DWORD>(value.size());
    if (!data) {
        if (size) *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, value.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Turns an allocation failure into an error code, so that it does not leave the API as a C++
// exception. Locks and transactions inside the body are released as the stack unwinds.
template <class F> LONG Guarded(F&& body) {
    try {
        return static_cast<LONG>(body());
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
}

// The key behind a handle that was opened with at least one of `rights`.
DWORD ResolveFor(HKEY key, Use use, REGSAM rights, Ref* ref) {
    const DWORD err = Resolve(key, use, ref);
    if (err != ERROR_SUCCESS) return err;
    // One matching bit is enough. A caller that needs several rights together must compare them
    // itself, as RegSetKeySecurity does.
    return (ref->access & rights) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// A sub-key's path split into its names, and the key it starts from.
DWORD ResolvePath(HKEY key, LPCSTR sub_key, Use use, std::vector<std::string>* parts, Ref* ref) {
    // The path is split first, so a name that is too long fails before a hive is opened or
    // SOFTWARE\Classes is created.
    const DWORD err = SplitPath(sub_key, parts);
    return err == ERROR_SUCCESS ? Resolve(key, use, ref) : err;
}

// Steps a query for one row of a key's lists: ERROR_SUCCESS with the row, `missing` when
// there is none (or the key's own error, when the key is gone).
DWORD StepRow(Hive& h, int64_t key, Query& q, DWORD missing) {
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    // An empty result has two causes: the list has no such entry, or the whole key has been
    // deleted while its handle stayed open. Only this check tells them apart.
    const DWORD err = CheckKey(h, key);
    return err == ERROR_SUCCESS ? missing : err;
}

} // namespace

// ---- API -------------------------------------------------------------------------------------

LONG RegOpenKeyEx(HKEY key, LPCSTR sub_key, DWORD, REGSAM sam, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&]() -> DWORD {
        std::vector<std::string> parts;
        Ref ref;
        DWORD err = ResolvePath(key, sub_key, Use::Read, &parts, &ref);
        if (err != ERROR_SUCCESS) return err;
        // Threads share the hive's one connection, so its lock covers the whole run of statements.
        // Resolve has already returned and holds no lock by now.
        std::lock_guard<std::recursive_mutex> guard(ref.hive->lock);
        int64_t id;
        if ((err = Walk(*ref.hive, ref.id, parts, &id)) != ERROR_SUCCESS) return err;
        *result = NewHandle(ref.hive, id, Effective(sam, ref.hive->read_only()));
        return ERROR_SUCCESS;
    });
}

LONG RegOpenKey(HKEY key, LPCSTR sub_key, PHKEY result) {
    // Asks for full access, which Effective trims on a read-only hive, so the open still succeeds
    // there with a handle that can only read.
    return RegOpenKeyEx(key, sub_key, 0, KEY_ALL_ACCESS, result);
}

LONG RegCreateKeyEx(HKEY key, LPCSTR sub_key, DWORD, LPSTR klass, DWORD options, REGSAM sam,
                    const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&]() -> DWORD {
        std::vector<BYTE> descriptor;
        NewKey spec;
        spec.klass = klass ? klass : "";
        spec.is_volatile = (options & REG_OPTION_VOLATILE) != 0;
        if (security && security->lpSecurityDescriptor) {
            const DWORD length = GetSecurityDescriptorLength(security->lpSecurityDescriptor);
            // A descriptor without a usable length is refused before anything is opened or
            // created.
            if (length == 0) return ERROR_INVALID_SECURITY_DESCR;
            const BYTE* p = static_cast<const BYTE*>(security->lpSecurityDescriptor);
            descriptor.assign(p, p + length);
            spec.security = &descriptor;
        }
        std::vector<std::string> parts;
        Ref ref;
        DWORD err = ResolvePath(key, sub_key, Use::Write, &parts, &ref);
        if (err != ERROR_SUCCESS) return err;
        std::lock_guard<std::recursive_mutex> guard(ref.hive->lock);
        int64_t id;
        bool created;
        err =
            CreatePath(*ref.hive, ref.id, parts, spec, (ref.access & KEY_CREATE_SUB_KEY) != 0, &id, &created);
        if (err != ERROR_SUCCESS) return err;
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = NewHandle(ref.hive, id, Effective(sam, ref.hive->read_only()));
        return ERROR_SUCCESS;
    });
}

LONG RegCreateKey(HKEY key, LPCSTR sub_key, PHKEY result) {
    return RegCreateKeyEx(key, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result,
                          nullptr);
}

LONG RegCloseKey(HKEY key) {
    // Predefined roots have no entry in the table, so closing one does nothing and succeeds.
    if (RootOf(key) != Root::None) return ERROR_SUCCESS;
    std::shared_ptr<KeyHandle> handle; // released outside the lock: it may close a hive
    // Declared after `handle` so that it is destroyed first: g_lock is released before the last
    // reference to the hive can go.
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
    handle = std::move(it->second);
    g_handles.erase(it);
    return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Read, KEY_QUERY_VALUE, &ref);
        if (err != ERROR_SUCCESS) return err;
        std::lock_guard<std::recursive_mutex> guard(ref.hive->lock);
        Query q(*ref.hive, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
        q.Bind(1, ref.id);
        // A null name and an empty one both mean the key's unnamed value.
        q.Bind(2, FoldName(name ? name : ""));
        if ((err = StepRow(*ref.hive, ref.id, q, ERROR_FILE_NOT_FOUND)) != ERROR_SUCCESS) return err;
        // The type is stored before the data is copied, so a caller whose buffer is too small
        // learns the type along with the size.
        if (type) *type = static_cast<DWORD>(q.Int(0));
        return CopyData(q.Blob(1), data, size);
    });
}

LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    // A null pointer is accepted with size 0, which stores an empty value, or bare terminators for
    // the string types.
    if (!data && size) return ERROR_NOACCESS;
    const std::string value_name = name ? name : "";
    if (NameChars(value_name) > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Write, KEY_SET_VALUE, &ref);
        if (err != ERROR_SUCCESS) return err;
        const std::vector<BYTE> bytes = Normalise(type, data, size);
        Hive& h = *ref.hive;
        std::lock_guard<std::recursive_mutex> guard(h.lock);
        Transaction txn(h);
        if ((err = txn.Begin(true)) != ERROR_SUCCESS) return err;
        if ((err = CheckKey(h, ref.id)) != ERROR_SUCCESS) return err;
        // An existing value is replaced where it stands, keeping its place in the enumeration.
        Query update(h, "UPDATE vals SET type = ?3, data = ?4 WHERE key = ?1 AND fold = ?2");
        update.Bind(1, ref.id);
        update.Bind(2, FoldName(value_name));
        update.Bind(3, static_cast<int64_t>(type));
        update.BindBlob(4, bytes);
        if ((err = update.Run()) != ERROR_SUCCESS) return err;
        // SQLite counts a matched row even when its contents stay the same, so 0 means that no
        // such value exists and a new row is needed.
        if (update.Changes() == 0) {
            Query insert(h, "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
            insert.Bind(1, ref.id);
            insert.Bind(2, value_name);
            insert.Bind(3, FoldName(value_name));
            insert.Bind(4, static_cast<int64_t>(type));
            insert.BindBlob(5, bytes);
            if ((err = insert.Run()) != ERROR_SUCCESS) return err;
        }
        if ((err = Touch(h, ref.id)) != ERROR_SUCCESS) return err;
        return txn.Commit();
    });
}

LONG RegDeleteValue(HKEY key, LPCSTR name) {
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Write, KEY_SET_VALUE, &ref);
        if (err != ERROR_SUCCESS) return err;
        Hive& h = *ref.hive;
        std::lock_guard<std::recursive_mutex> guard(h.lock);
        Transaction txn(h);
        if ((err = txn.Begin(true)) != ERROR_SUCCESS) return err;
        if ((err = CheckKey(h, ref.id)) != ERROR_SUCCESS) return err;
        Query q(h, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
        q.Bind(1, ref.id);
        q.Bind(2, FoldName(name ? name : ""));
        if ((err = q.Run()) != ERROR_SUCCESS) return err;
        // Returning here rolls back, and the key's last-write time stays as it was.
        if (q.Changes() == 0) return ERROR_FILE_NOT_FOUND;
        if ((err = Touch(h, ref.id)) != ERROR_SUCCESS) return err;
        return txn.Commit();
    });
}

namespace {

// Deletes the values of `id` and every key below it; `id` itself too when `itself`. The
// walks below take each key once (UNION keeps a visited set), and `id` was found by Walk,
// which refuses a key that is its own ancestor, so no damage makes them endless.
DWORD DeleteBelow(Hive& h, int64_t id, bool itself) {
    // Values go before keys because the subtree is found through the key rows; with those deleted
    // first, the values below could no longer be traced.
    Query vals(h, "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION "
                  "SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id) "
                  "DELETE FROM vals WHERE key IN (SELECT id FROM tree)");
    vals.Bind(1, id);
    DWORD err = vals.Run();
    if (err != ERROR_SUCCESS) return err;
    Query keys(h, "WITH RECURSIVE tree(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION "
                  "SELECT k.id FROM keys k JOIN tree t ON k.parent = t.id) "
                  "DELETE FROM keys WHERE id IN (SELECT id FROM tree)");
    keys.Bind(1, id);
    if ((err = keys.Run()) != ERROR_SUCCESS) return err;
    if (!itself) return Touch(h, id);
    // The parent is read while the row still exists, as its last-write time has to change once the
    // child is gone.
    Query parent(h, "SELECT parent FROM keys WHERE id = ?1");
    parent.Bind(1, id);
    if (parent.Step() != SQLITE_ROW) return parent.Error();
    const int64_t parent_id = parent.Int(0);
    Query self(h, "DELETE FROM keys WHERE id = ?1");
    self.Bind(1, id);
    if ((err = self.Run()) != ERROR_SUCCESS) return err;
    return Touch(h, parent_id);
}

LONG DeleteKey(HKEY key, LPCSTR sub_key, bool tree) {
    return Guarded([&]() -> DWORD {
        std::vector<std::string> parts;
        Ref ref;
        DWORD err = ResolvePath(key, sub_key, Use::Write, &parts, &ref);
        if (err != ERROR_SUCCESS) return err;
        // Any one write right on the starting handle is enough. Handles on a read-only hive carry
        // none, so they stop here.
        if (!(ref.access & kWriteRights)) return ERROR_ACCESS_DENIED;
        // The roots themselves stay.
        if (!tree && parts.empty() && ref.predefined) return ERROR_ACCESS_DENIED;
        Hive& h = *ref.hive;
        std::lock_guard<std::recursive_mutex> guard(h.lock);
        Transaction txn(h);
        if ((err = txn.Begin(true)) != ERROR_SUCCESS) return err;
        int64_t id;
        if ((err = Walk(h, ref.id, parts, &id)) != ERROR_SUCCESS) return err;
        if (tree) {
            // With a sub-key path the named key goes too. Without one, only the contents of the
            // handle's own key are deleted and the key stays.
            err = DeleteBelow(h, id, !parts.empty());
        } else {
            // Catches the root when it is reached through an ordinary handle, as from RegOpenKeyEx
            // with a null path, where `predefined` is false. The earlier check is still needed for
            // the classes root, whose id is not kRootKeyId.
            if (id == kRootKeyId) return ERROR_ACCESS_DENIED;
            Query children(h, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
            children.Bind(1, id);
            const int rc = children.Step();
            // Without `tree`, a key that has sub-keys is refused, so DeleteBelow then removes just
            // this key and its values.
            if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
            if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
            err = DeleteBelow(h, id, true);
        }
        if (err != ERROR_SUCCESS) return err;
        return txn.Commit();
    });
}

} // namespace

LONG RegDeleteKey(HKEY key, LPCSTR sub_key) {
    // Null is refused, but an empty path is accepted and names the key behind the handle itself.
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    return DeleteKey(key, sub_key, false);
}

LONG RegDeleteTree(HKEY key, LPCSTR sub_key) {
    return DeleteKey(key, sub_key, true);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD reserved, LPSTR klass,
                  LPDWORD klass_chars, PFILETIME last_write) {
    if (!name || !name_chars || reserved || (klass && !klass_chars)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Read, KEY_ENUMERATE_SUB_KEYS, &ref);
        if (err != ERROR_SUCCESS) return err;
        std::lock_guard<std::recursive_mutex> guard(ref.hive->lock);
        // The index is a position in id order, worked out anew on each call. With A, B and C at 0,
        // 1 and 2, deleting A moves C to index 1, so a caller that deletes as it goes should keep
        // asking for 0 or count downwards.
        Query q(*ref.hive,
                "SELECT name, class, last_write FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        q.Bind(1, ref.id);
        q.Bind(2, static_cast<int64_t>(index));
        if ((err = StepRow(*ref.hive, ref.id, q, ERROR_NO_MORE_ITEMS)) != ERROR_SUCCESS) return err;
        if ((err = CopyName(q.Text(0), name, name_chars)) != ERROR_SUCCESS) return err;
        // The name has already been copied by this point, so a class buffer that is too small
        // fails the call with the name filled in.
        if (klass && (err = CopyName(q.Text(1), klass, klass_chars)) != ERROR_SUCCESS) return err;
        if (!klass && klass_chars) *klass_chars = static_cast<DWORD>(q.Text(1).size());
        if (last_write) *last_write = win32::FromU64(static_cast<uint64_t>(q.Int(2)));
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD reserved, LPDWORD type,
                  LPBYTE data, LPDWORD size) {
    if (!name || !name_chars || reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Read, KEY_QUERY_VALUE, &ref);
        if (err != ERROR_SUCCESS) return err;
        std::lock_guard<std::recursive_mutex> guard(ref.hive->lock);
        Query q(*ref.hive, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2");
        q.Bind(1, ref.id);
        q.Bind(2, static_cast<int64_t>(index));
        if ((err = StepRow(*ref.hive, ref.id, q, ERROR_NO_MORE_ITEMS)) != ERROR_SUCCESS) return err;
        // The name is copied first; if it does not fit, neither the type nor the data size is
        // reported.
        if ((err = CopyName(q.Text(0), name, name_chars)) != ERROR_SUCCESS) return err;
        if (type) *type = static_cast<DWORD>(q.Int(1));
        return CopyData(q.Blob(2), data, size);
    });
}

LONG RegQueryInfoKey(HKEY key, LPSTR klass, LPDWORD klass_chars, LPDWORD reserved, LPDWORD sub_keys,
                     LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                     LPDWORD max_value_name_len, LPDWORD max_value_len, LPDWORD security_descriptor_size,
                     PFILETIME last_write) {
    if (reserved || (klass && !klass_chars)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Read, KEY_QUERY_VALUE, &ref);
        if (err != ERROR_SUCCESS) return err;
        Hive& h = *ref.hive;
        std::lock_guard<std::recursive_mutex> guard(h.lock);
        // Never committed: nothing is written, and the rollback in the destructor simply ends the
        // snapshot.
        Transaction txn(h); // one snapshot for the three queries
        if ((err = txn.Begin(false)) != ERROR_SUCCESS) return err;
        Query self(h, "SELECT class, length(security), last_write FROM keys WHERE id = ?1");
        self.Bind(1, ref.id);
        int rc = self.Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        // The casts make length() count bytes instead of characters, to match the byte sizes
        // CopyName works with: "é" in UTF-8 is one character but two bytes. max() over no rows is
        // NULL, hence coalesce.
        Query subs(h, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
                      "coalesce(max(length(CAST(class AS BLOB))), 0) FROM keys WHERE parent = ?1");
        subs.Bind(1, ref.id);
        if ((rc = subs.Step()) != SQLITE_ROW) return ErrorFromSqlite(rc);
        Query vals(h, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
                      "coalesce(max(length(data)), 0) FROM vals WHERE key = ?1");
        vals.Bind(1, ref.id);
        if ((rc = vals.Step()) != SQLITE_ROW) return ErrorFromSqlite(rc);

        const std::string own_class = self.Text(0);
        if (klass) {
            // Checked before any count is stored, so ERROR_MORE_DATA leaves the other results
            // untouched. Unlike CopyName, this reports the class's length, without its terminator.
            if (own_class.size() + 1 > *klass_chars) {
                *klass_chars = static_cast<DWORD>(own_class.size());
                return ERROR_MORE_DATA;
            }
            CopyName(own_class, klass, klass_chars);
        } else if (klass_chars) {
            *klass_chars = static_cast<DWORD>(own_class.size());
        }
        if (sub_keys) *sub_keys = static_cast<DWORD>(subs.Int(0));
        if (max_sub_key_len) *max_sub_key_len = static_cast<DWORD>(subs.Int(1));
        if (max_class_len) *max_class_len = static_cast<DWORD>(subs.Int(2));
        if (values) *values = static_cast<DWORD>(vals.Int(0));
        if (max_value_name_len) *max_value_name_len = static_cast<DWORD>(vals.Int(1));
        if (max_value_len) *max_value_len = static_cast<DWORD>(vals.Int(2));
        if (security_descriptor_size)
            *security_descriptor_size = self.IsNull(1) ? static_cast<DWORD>(EmptyDescriptor().size())
                                                       : static_cast<DWORD>(self.Int(1));
        if (last_write) *last_write = win32::FromU64(static_cast<uint64_t>(self.Int(2)));
        return ERROR_SUCCESS;
    });
}

LONG RegFlushKey(HKEY key) {
    // Every change is committed (and synced) when it is made.
    return Guarded([&]() -> DWORD {
        Ref ref;
        // Checks just the handle or root. An open handle whose key has been deleted still passes,
        // since no row is looked up for it.
        return Resolve(key, Use::Read, &ref);
    });
}

LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = ResolveFor(key, Use::Read, READ_CONTROL, &ref);
        if (err != ERROR_SUCCESS) return err;
        std::lock_guard<std::recursive_mutex> guard(ref.hive->lock);
        Query q(*ref.hive, "SELECT security FROM keys WHERE id = ?1");
        q.Bind(1, ref.id);
        const int rc = q.Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        const std::vector<BYTE> stored = q.IsNull(0) ? EmptyDescriptor() : q.Blob(0);
        // The descriptor's own length must match the stored bytes exactly; otherwise the row is
        // reported as damaged before FilterDescriptor reads it.
        if (DescriptorLength(stored.data(), stored.size()) != stored.size()) return ERROR_BADDB;
        const std::vector<BYTE> out = FilterDescriptor(stored, info);
        // Asking for the size alone, with a null descriptor, also gives ERROR_INSUFFICIENT_BUFFER,
        // unlike CopyData, which reports success in that case.
        if (!descriptor || *size < out.size()) {
            *size = static_cast<DWORD>(out.size());
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(descriptor, out.data(), out.size());
        *size = static_cast<DWORD>(out.size());
        return ERROR_SUCCESS;
    });
}

LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
    constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
    if (!descriptor || !(info & kParts)) return ERROR_INVALID_PARAMETER;
    const DWORD length = GetSecurityDescriptorLength(descriptor);
    if (length == 0) return ERROR_INVALID_SECURITY_DESCR;
    return Guarded([&]() -> DWORD {
        Ref ref;
        DWORD err = Resolve(key, Use::Write, &ref);
        if (err != ERROR_SUCCESS) return err;
        REGSAM needed = 0;
        if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
        if (info & (DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) needed |= WRITE_DAC;
        // Every right gathered above must be present. Setting owner and DACL together, for
        // example, needs both WRITE_OWNER and WRITE_DAC.
        if ((ref.access & needed) != needed) return ERROR_ACCESS_DENIED;
        const BYTE* p = static_cast<const BYTE*>(descriptor);
        const std::vector<BYTE> update(p, p + length);
        Hive& h = *ref.hive;
        std::lock_guard<std::recursive_mutex> guard(h.lock);
        Transaction txn(h);
        if ((err = txn.Begin(true)) != ERROR_SUCCESS) return err;
        Query get(h, "SELECT security FROM keys WHERE id = ?1");
        get.Bind(1, ref.id);
        const int rc = get.Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        std::vector<BYTE> stored = get.IsNull(0) ? EmptyDescriptor() : get.Blob(0);
        // RegGetKeySecurity fails on a damaged descriptor, but here it is replaced by the empty
        // one, so setting security can repair the key.
        if (DescriptorLength(stored.data(), stored.size()) != stored.size()) stored = EmptyDescriptor();
        Query put(h, "UPDATE keys SET security = ?2 WHERE id = ?1");
        put.Bind(1, ref.id);
        // The old descriptor is read and the merged one written under a single write lock, so a
        // change by another process cannot slip in between and be lost.
        put.BindBlob(2, MergeDescriptor(stored, update, info));
        if ((err = put.Run()) != ERROR_SUCCESS) return err;
        return txn.Commit();
    });
}

namespace hv::registry {

// Empties both tables by swapping them into locals. Handles given out earlier become invalid and
// stay so, as g_next_handle is not reset; predefined roots open their hive again on next use. An
// operation still running keeps its hive through its Ref.
void CloseHives() {
    std::map<uintptr_t, std::shared_ptr<KeyHandle>> handles;
    std::map<std::string, std::shared_ptr<Hive>> hives;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        handles.swap(g_handles);
        hives.swap(g_hives);
    }
    // Connections close here, outside the lock, once no operation holds them.
}

std::string HivePath(HKEY root) {
    // Opens nothing, and gives an empty string for an ordinary handle or an unsupported root.
    return PathOf(RootOf(root));
}

} // namespace hv::registry
