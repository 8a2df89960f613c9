#include "legacy/ui/legacy_forms.h"

namespace hv::legacy {

// The legacy mount wizard is not in the library yet: its form opens nothing.
void InstallMountForm() {}

} // namespace hv::legacy
