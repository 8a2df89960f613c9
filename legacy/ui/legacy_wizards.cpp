#include "legacy/ui/legacy_forms.h"

#include "components/mount/mount_wizard.h"
#include "legacy/ui/device_select_dlg.h"
#include "volume/client/ui/volume_ui.h"

namespace hv::legacy {

// The library carries its own copy of the legacy and volume clients: their messages reach a
// window only through this binding.
void StartLegacyWizards() {
    BindVolumeUserInterface();
    // The device buttons of both wizards list what the legacy driver client finds.
    hv::components::SetChooseDeviceFunction(&ChooseLegacyDevice);
}

void StopLegacyWizards() {
    hv::components::SetChooseDeviceFunction(nullptr);
    UnbindVolumeUserInterface();
}

} // namespace hv::legacy
