#include "legacy/ui/legacy_forms.h"

#include "platform/files/files.h"
#include "volume/client/ui/volume_ui.h"

namespace hv::legacy {

// The library carries its own copy of the legacy and volume clients: their messages reach a
// window only through this binding.
void StartLegacyWizards() {
    BindVolumeUserInterface();
    // The legacy client reaches the host's devices through the file layer's CreateFile.
    hv::files::SetDeviceOpener(win32::OpenDevice);
}

void StopLegacyWizards() { UnbindVolumeUserInterface(); }

} // namespace hv::legacy
