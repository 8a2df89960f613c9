#include "legacy/ui/legacy_forms.h"

#include "volume/client/ui/volume_ui.h"

namespace hv::legacy {

// The library carries its own copy of the legacy and volume clients: their messages reach a
// window only through this binding.
void StartLegacyWizards() { BindVolumeUserInterface(); }

void StopLegacyWizards() { UnbindVolumeUserInterface(); }

} // namespace hv::legacy
