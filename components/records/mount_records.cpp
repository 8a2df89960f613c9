/*
 * Keeps the list of remembered volumes and a few settings in the registry. MountListSettings
 * drives the exchange: first the list under the DriveList subkey, where each entry has a numbered
 * key of its own, then the head values from the table. Every Exchange works in both directions, as
 * its save argument says; a failed save stops and returns its error, while a load puts defaults
 * where values are missing. PurgeMissing goes back through the owner to write the shortened list.
 */
#include "components/records/mount_records.h"

#include "platform/files/files.h"

#include <iterator>
#include <new>
#include <span>

namespace {

// Pointers to members let one loop default, load and save the settings; a further DWORD needs only
// a member and a line in the table, after the first.
struct HeadValue {
    const char* name;
    DWORD MountListSettings::*member;
    DWORD fallback;
};
constexpr HeadValue kHeadValues[] = {
    {"DismountCheckInterval", &MountListSettings::DismountCheckInterval, 15},
    {"ShowTrayStartup", &MountListSettings::ShowTrayStartup, 1},
    {"CloseOnIdle", &MountListSettings::CloseOnIdle, 0},
    {"IdleTime", &MountListSettings::IdleTime, 600000},
    {"ClearCache", &MountListSettings::ClearCache, 1},
    {"CloseExplorerWindows", &MountListSettings::CloseExplorerWindows, 1},
    {"AutoMountManager", &MountListSettings::AutoMountManager, 0},
};
static_assert(kHeadValues[0].member == &MountListSettings::DismountCheckInterval,
              "a record of the interval alone exchanges the first head value");

// Changes only a to z, so the result does not depend on the locale; other bytes pass unchanged.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

// ---- CMountEntry ----------------------------------------------------------------------------------

void CMountEntry::SetDefaults() {
    FileName.clear();
    Size = 0;
    Type = 0;
    Description.clear();
    Drive.clear();
}

LONG CMountEntry::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    if (defaultsOnly) {
        SetDefaults();
        return ERROR_SUCCESS;
    }
    if (save) OnBeforeSave();
    LONG rc = ERROR_SUCCESS;
    // When loading, both helpers return true whatever happened, so a missing field is emptied and
    // the next is still read. When saving, the first error returns false and ends the || chain
    // below.
    const auto text = [&](const char* name, std::string& member) {
        rc = ExchangeString(key, name, member, save);
        if (rc != ERROR_SUCCESS && !save) member.clear();
        return rc == ERROR_SUCCESS || !save;
    };
    const auto dword = [&](const char* name, DWORD& member) {
        rc = ExchangeDword(key, name, &member, save);
        if (rc != ERROR_SUCCESS && !save) member = 0;
        return rc == ERROR_SUCCESS || !save;
    };
    if (!text("FileName", FileName) || !dword("Size", Size) || !dword("Type", Type) ||
        !text("Description", Description) || !text("Drive", Drive))
        return rc;
    if (!save) OnAfterLoad();
    return rc;
}

// ---- MountList ------------------------------------------------------------------------------------

CMountEntry& MountList::GetAt(int index) {
    // A bad index throws here, whereas RemoveAt answers it with FALSE.
    if (index < 0 || index >= GetCount()) throw ArrayBoundsExceeded();
    return m_Entries[static_cast<size_t>(index)];
}

const CMountEntry& MountList::GetAt(int index) const {
    if (index < 0 || index >= GetCount()) throw ArrayBoundsExceeded();
    return m_Entries[static_cast<size_t>(index)];
}

BOOL MountList::Add(const CMountEntry& entry) {
    // Running out of memory becomes FALSE, which a loading Exchange turns into
    // ERROR_NOT_ENOUGH_MEMORY.
    try {
        m_Entries.push_back(entry);
        return TRUE;
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
}

BOOL MountList::RemoveAt(int index) {
    if (index < 0 || index >= GetCount()) return FALSE;
    m_Entries.erase(m_Entries.begin() + index);
    return TRUE;
}

void MountList::RemoveAll() {
    m_Entries.clear();
    m_Entries.shrink_to_fit();
}

LONG MountList::Exchange(HKEY parent, BOOL save) {
    HKEY list = nullptr;
    if (save) {
        LONG rc = RegCreateKeyEx(parent, "DriveList", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                 &list, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        // Count limits what a load reads: when a list of three is saved again as two, Count 2
        // makes the load open keys 0 and 1 and no further.
        DWORD count = static_cast<DWORD>(m_Entries.size());
        rc = ExchangeRegDword(list, "Count", &count, TRUE);
        for (size_t i = 0; rc == ERROR_SUCCESS && i < m_Entries.size(); ++i) {
            HKEY item = nullptr;
            rc = RegCreateKeyEx(list, std::to_string(i).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_WRITE, nullptr, &item, nullptr);
            if (rc != ERROR_SUCCESS) break;
            rc = m_Entries[i].Exchange(item, TRUE, FALSE);
            RegCloseKey(item);
        }
        RegCloseKey(list);
        return rc;
    }

    RemoveAll();
    LONG rc = RegOpenKeyEx(parent, "DriveList", 0, KEY_READ, &list);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD count = 0;
    rc = ExchangeRegDword(list, "Count", &count, FALSE);
    if (rc != ERROR_SUCCESS) count = 0;
    // A numbered key that cannot be opened ends the list: with Count 5 and no key 3, entries 0 to
    // 2 are loaded.
    for (DWORD i = 0; i < count; ++i) {
        HKEY item = nullptr;
        if (RegOpenKeyEx(list, std::to_string(i).c_str(), 0, KEY_READ, &item) != ERROR_SUCCESS) break;
        CMountEntry entry;
        rc = entry.Exchange(item, FALSE, FALSE);
        RegCloseKey(item);
        if (!Add(entry)) {
            rc = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
    }
    RegCloseKey(list);
    return rc;
}

LONG MountList::PurgeMissing(BOOL reload) {
    if (reload) m_Owner.Load();
    for (size_t i = 0; i < m_Entries.size();) {
        // An entry goes when it has no file name, or when its name contains .HVD in any letter
        // case and the file's attributes cannot be read. Other names are kept without looking for
        // the file.
        const std::string& name = m_Entries[i].FileName;
        const bool missing = name.empty() || (Upper(name).find(".HVD") != std::string::npos &&
                                              GetFileAttributes(name.c_str()) == INVALID_FILE_ATTRIBUTES);
        if (missing)
            m_Entries.erase(m_Entries.begin() + static_cast<long>(i)); // the next entry moves into place
        else
            ++i;
    }
    return m_Owner.Save();
}

// ---- MountListSettings -------------------------------------------------------------------------------

MountListSettings::MountListSettings() {
    SetKey(HKEY_CURRENT_USER, MOUNT_LIST_KEY);
    // The null key is fine here: with defaultsOnly set, only members are filled.
    Exchange(nullptr, FALSE, TRUE);
}

MountListSettings::MountListSettings(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
    Exchange(nullptr, FALSE, TRUE);
}

LONG MountListSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    return ExchangeListAndHead(key, save, defaultsOnly, HeadValues::All);
}

LONG MountListSettings::ExchangeListAndHead(HKEY key, BOOL save, BOOL defaultsOnly, HeadValues which) {
    // For anything but All the span is cut to one value, DismountCheckInterval; the other six
    // members are then neither defaulted nor exchanged.
    const std::span<const HeadValue> values(kHeadValues,
                                            which == HeadValues::All ? std::size(kHeadValues) : 1);
    if (defaultsOnly) {
        for (const HeadValue& v : values)
            this->*v.member = v.fallback;
        m_List.RemoveAll();
        return ERROR_SUCCESS;
    }
    if (save) OnBeforeSave();
    LONG rc = m_List.Exchange(key, save);
    if (save && rc != ERROR_SUCCESS) return rc; // loading goes on whatever the list gave
    for (const HeadValue& v : values) {
        rc = ExchangeDword(key, v.name, &(this->*v.member), save);
        if (rc != ERROR_SUCCESS) {
            if (save) return rc;
            // An unreadable IdleTime, for instance, becomes 600000 and the loop goes on to
            // ClearCache.
            this->*v.member = v.fallback;
        }
    }
    if (!save) OnAfterLoad();
    return rc;
}
