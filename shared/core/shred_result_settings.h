// The shred results settings: DWORD values under the user's shredder key that the
// configuration's shredder page writes and the shred progress dialog reads. A value that is
// missing reads as its default here, for both, so that what the configuration shows a new
// user is what the dialog does.
#pragma once

#include "platform/win32/win32.h"

namespace hv::shred_results {

struct Setting {
    const char* name;
    DWORD def;
};

// The report at all (the progress dialog's check box, which it writes back).
inline constexpr Setting kDialog{"ResultsShredderDesktopAddin", 1};
inline constexpr Setting kForFiles{"ShredResultsForFiles", 1};
inline constexpr Setting kForUnusedSpace{"ShredResultsForUnusedSpace", 1};
// Off: the results of a task that went well are shown too.
inline constexpr Setting kOnlyWhenFailed{"ShredResultsOnlyWhenFailed", 0};

} // namespace hv::shred_results
