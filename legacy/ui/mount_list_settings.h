// The mount list as the legacy wizards keep it: the same key and entries as the components'
// record, but a head that holds only the list and "DismountCheckInterval". Its saves leave the
// components' other head values as they stand.
#pragma once

#include "components/records/mount_records.h"

namespace hv::legacy {

class MountListSettings : public COptionRecord {
public:
    // HKEY_CURRENT_USER and the mount key, the one place every legacy wizard keeps its list.
    MountListSettings();
    MountListSettings(HKEY root, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~MountListSettings() = default;
    MountListSettings(const MountListSettings&) = delete;
    MountListSettings& operator=(const MountListSettings&) = delete;

    // The list ("DriveList"), then "DismountCheckInterval"; a save stops at the first error, a
    // load that cannot read the interval (and a defaults-only call) gives 15.
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;

    MountList m_List{*this};
    DWORD DismountCheckInterval = 15;
};

// The update every legacy wizard makes to the list: purge the missing containers, load, let
// `change` edit the entries (it saves after each change it makes through `record`), so a change
// never writes over entries another program registered meanwhile.
template <typename Change> void UpdateMountList(Change&& change) {
    MountListSettings record;
    record.m_List.PurgeMissing(TRUE);
    record.Load();
    change(record);
}

} // namespace hv::legacy
