#include "legacy/ui/legacy_forms.h"

namespace hv::legacy {

// The legacy disk creation wizard is not in the library yet: its form opens nothing.
void InstallDiskCreationForm() {}

} // namespace hv::legacy
