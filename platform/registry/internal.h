// Pieces shared by the registry's source files; not for callers outside this module.
#pragma once

#include "platform/registry/registry.h"

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv::registry::detail {

// ---- names ------------------------------------------------------------------------------------
// The form names are compared in: UTF-8 with ASCII, Latin-1, Latin Extended-A, basic Greek and
// Cyrillic capitals lowered. Bytes that are not valid UTF-8 are kept as they are. The result
// is stored beside each name, so the mapping must never change for names already stored.
std::string FoldName(std::string_view name);
// Number of code points (invalid bytes count one each).
size_t NameChars(std::string_view name);

// ---- security descriptors ---------------------------------------------------------------------
// The fixed head of a self-relative descriptor.
struct DescriptorHeader {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};
static_assert(sizeof(DescriptorHeader) == 20);
static_assert(offsetof(DescriptorHeader, Control) == 2 && offsetof(DescriptorHeader, Owner) == 4 &&
              offsetof(DescriptorHeader, Group) == 8 && offsetof(DescriptorHeader, Sacl) == 12 &&
              offsetof(DescriptorHeader, Dacl) == 16);

constexpr WORD kSeOwnerDefaulted = 0x0001;
constexpr WORD kSeGroupDefaulted = 0x0002;
constexpr WORD kSeDaclPresent = 0x0004;
constexpr WORD kSeDaclDefaulted = 0x0008;
constexpr WORD kSeSaclPresent = 0x0010;
constexpr WORD kSeSaclDefaulted = 0x0020;
constexpr WORD kSeSelfRelative = 0x8000;
// Control bits that belong to the DACL and to the SACL (inheritance, protection, defaults).
constexpr WORD kDaclControlBits = 0x0004 | 0x0008 | 0x0100 | 0x0400 | 0x1000;
constexpr WORD kSaclControlBits = 0x0010 | 0x0020 | 0x0200 | 0x0800 | 0x2000;

// Length of the self-relative descriptor at `p`, reading no more than `available` bytes;
// 0 when it is malformed.
size_t DescriptorLength(const BYTE* p, size_t available);
// The default descriptor of a key created without one: no owner, group or lists.
std::vector<BYTE> EmptyDescriptor();
// A descriptor holding the parts of `update` named by `info` and the other parts of `base`
// (the rule of RegSetKeySecurity). Both must be valid.
std::vector<BYTE> MergeDescriptor(const std::vector<BYTE>& base, const std::vector<BYTE>& update,
                                  SECURITY_INFORMATION info);
// Only the parts named by `info`; the bytes unchanged when every present part is named.
std::vector<BYTE> FilterDescriptor(const std::vector<BYTE>& stored, SECURITY_INFORMATION info);

// ---- hives ------------------------------------------------------------------------------------
constexpr int64_t kRootKeyId = 1;

// One hive database. Every use holds `lock`: a connection runs one transaction at a time.
class Hive {
public:
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // Opens (creating when allowed) the hive at `path`. `machine` hives are made readable
    // to every user; the others are private to their owner.
    static DWORD Open(const std::string& path, bool machine, std::shared_ptr<Hive>* out);

    const std::string& path() const { return path_; }
    bool read_only() const { return read_only_; }
    // The process that opened the connection; a forked child must open its own.
    pid_t pid() const { return pid_; }
    sqlite3* db() const { return db_; }
    // A prepared statement, reset and unbound (cached for the life of the connection).
    sqlite3_stmt* Prepare(const char* sql, int* rc);

    std::recursive_mutex lock;

private:
    Hive() = default;
    DWORD Initialise(bool machine);

    sqlite3* db_ = nullptr;
    std::string path_;
    bool read_only_ = false;
    pid_t pid_ = 0;
    std::map<const char*, sqlite3_stmt*> statements_;
};

// The Win32 error for an SQLite result code.
DWORD ErrorFromSqlite(int rc);

} // namespace hv::registry::detail
