#include "legacy/ui/mount_list_settings.h"

namespace hv::legacy {

namespace {
constexpr DWORD kDefaultDismountCheckInterval = 15;
}

MountListSettings::MountListSettings(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
}

LONG MountListSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    if (defaultsOnly) {
        m_List.RemoveAll();
        DismountCheckInterval = kDefaultDismountCheckInterval;
        return ERROR_SUCCESS;
    }
    if (save) OnBeforeSave();
    LONG rc = m_List.Exchange(key, save);
    if (save && rc != ERROR_SUCCESS) return rc;
    rc = ExchangeDword(key, "DismountCheckInterval", &DismountCheckInterval, save);
    if (rc != ERROR_SUCCESS && !save) DismountCheckInterval = kDefaultDismountCheckInterval;
    if (!save) OnAfterLoad();
    return rc;
}

} // namespace hv::legacy
