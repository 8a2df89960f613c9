#include "legacy/ui/legacy_forms.h"

namespace hv::legacy {

// The legacy driver setup wizard is not in the library yet: its form opens nothing.
void InstallDriverSetupForm() {}

} // namespace hv::legacy
