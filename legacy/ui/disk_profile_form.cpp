#include "legacy/ui/disk_profile.h"
#include "legacy/ui/legacy_forms.h"

namespace hv::legacy {

// "CDiskProfileSheet": the legacy disk drives, the options, this driver's information and
// the Smartcards page.
void InstallDiskProfileForm() { InstallFormFactory("CDiskProfileSheet", &CLegacyDiskProfileSheet::Create); }

} // namespace hv::legacy
