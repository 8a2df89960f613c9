// The mount list as the legacy wizards keep it: the components' record (the same key and
// entries, made and defaulted the same way), but loads and saves that hold only the list and
// "DismountCheckInterval", so its saves leave the components' other head values as they stand.
#pragma once

#include "components/records/mount_records.h"

namespace hv::legacy {

class MountListSettings : public ::MountListSettings {
public:
    // HKEY_CURRENT_USER and the mount key, the one place every legacy wizard keeps its list.
    MountListSettings() = default;
    MountListSettings(HKEY root, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The list ("DriveList"), then "DismountCheckInterval"; a save stops at the first error, a
    // load that cannot read the interval (and a defaults-only call) gives 15.
    LONG Exchange(HKEY key, BOOL save, BOOL defaultsOnly) override;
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
