/*
 * Builds the registry path from a printf-style format and narrows the base class's exchange to the
 * list and one head value.
 */
#include "legacy/ui/mount_list_settings.h"

namespace hv::legacy {

MountListSettings::MountListSettings(HKEY root, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetKey(root, FormatKeyPath(format, args));
    va_end(args);
}

LONG MountListSettings::Exchange(HKEY key, BOOL save, BOOL defaultsOnly) {
    return ExchangeListAndHead(key, save, defaultsOnly, HeadValues::DismountCheckIntervalOnly);
}

} // namespace hv::legacy
