// The mount list: every secure disk and briefcase the user has registered, with a few
// settings of the main program, under HKEY_CURRENT_USER "Software\Pellory\Halvorn\1.0\Mount".
// The head's values stand in that key; the entries are the numbered subkeys of its subkey
// "DriveList", which holds their "Count".
#pragma once

#include "shared/core/option_record.h"

#include <stdexcept>
#include <string>
#include <vector>

#define MOUNT_LIST_KEY "Software\\Pellory\\Halvorn\\1.0\\Mount"

// Entry types
#define MOUNT_TYPE_FILE 0
#define MOUNT_TYPE_DEVICE 1

// An index outside the list: a programming error, raised as the platform's array-bounds
// exception.
struct ArrayBoundsExceeded : std::out_of_range {
    static constexpr DWORD kCode = 0xC000008C;
    ArrayBoundsExceeded() : std::out_of_range("array bounds exceeded") {}
    DWORD code() const { return kCode; }
};

// One registered disk or briefcase. An entry with a Description is a briefcase.
class CMountEntry : public COptionRecord {
public:
    CMountEntry() { SetDefaults(); }
    CMountEntry(const CMountEntry&) = default;
    CMountEntry& operator=(const CMountEntry&) = default;
    ~CMountEntry() = default;

    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;
    void SetDefaults();

    std::string FileName;    // container file or device path; compared without case
    DWORD Size = 0;          // whole megabytes
    DWORD Type = 0;          // MOUNT_TYPE_FILE or MOUNT_TYPE_DEVICE
    std::string Description; // the user's name for a briefcase
    std::string Drive;       // "X:\" while mounted, else empty
};
typedef CMountEntry MountRecord;

// The list belongs to a record that exchanges it with its own values (Load and Save of the
// owner read and write the whole key): the components' MountListSettings, or a record that
// exchanges only some of the head's values.
class MountList {
public:
    explicit MountList(COptionRecord& owner) : m_Owner(owner) {}
    MountList(const MountList&) = delete;
    MountList& operator=(const MountList&) = delete;

    int GetCount() const { return static_cast<int>(m_Entries.size()); }
    // Throws ArrayBoundsExceeded for an index outside the list.
    CMountEntry& GetAt(int index);
    const CMountEntry& GetAt(int index) const;
    BOOL Add(const CMountEntry& entry);
    BOOL RemoveAt(int index);
    void RemoveAll();

    // The "DriveList" subkey of `parent`: saving writes Count and one subkey per entry;
    // loading empties the list and reads entries until Count or the first missing subkey.
    LONG Exchange(HKEY parent, BOOL save);
    // Optionally loads the record, drops entries without a file name and container files
    // (".HVD", in any case) that no longer exist, then saves the record.
    LONG PurgeMissing(BOOL reload);

private:
    COptionRecord& m_Owner;
    std::vector<CMountEntry> m_Entries;
};

class MountListSettings : public COptionRecord {
public:
    // HKEY_CURRENT_USER and the mount key.
    MountListSettings();
    MountListSettings(HKEY root, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~MountListSettings() = default;
    MountListSettings(const MountListSettings&) = delete;
    MountListSettings& operator=(const MountListSettings&) = delete;

    // Defaults-only also empties the list, so a record whose key is missing loads as empty.
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;
    LONG PurgeMissing(BOOL reload) { return m_List.PurgeMissing(reload); }

    MountList m_List{*this};
    DWORD DismountCheckInterval = 15;
    DWORD ShowTrayStartup = 1;
    DWORD CloseOnIdle = 0;
    DWORD IdleTime = 600000;
    DWORD ClearCache = 1;
    DWORD CloseExplorerWindows = 1;
    DWORD AutoMountManager = 0;

protected:
    // Which of the head's values a record exchanges beside the list: a record that holds
    // fewer leaves the others in the key as they stand.
    enum class HeadValues { All, DismountCheckIntervalOnly };
    LONG ExchangeListAndHead(HKEY key, BOOL save, BOOL defaultsOnly, HeadValues which);
};
