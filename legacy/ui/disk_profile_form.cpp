#include "legacy/ui/legacy_forms.h"

namespace hv::legacy {

// The legacy disk profile sheet is not in the library yet: its form opens nothing.
void InstallDiskProfileForm() {}

} // namespace hv::legacy
