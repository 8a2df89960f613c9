#include "legacy/ui/legacy_forms.h"

#include "components/mount/mount_wizard.h"
#include "legacy/ui/device_select_dlg.h"
#include "legacy/ui/disk_profile.h"
#include "legacy/ui/quick_mount.h"

#include "platform/files/files.h"
#include "platform/services/com_servers.h"
#include "platform/win32/com_runtime.h"
#include "volume/client/ui/volume_ui.h"

namespace hv::legacy {
namespace {
win32::ComServerLocator g_previous_locator;
} // namespace

// The library carries its own copy of the legacy and volume clients: their messages reach a
// window only through this binding.
void StartLegacyWizards() {
    BindVolumeUserInterface();
    // The older generation mounts and dismounts through the mount and dismount servers that
    // its driver's service installs and registers: CoCreateInstance finds them there.
    g_previous_locator = win32::SetComServerLocator(hv::services::InstalledComServer);
    // The legacy client reaches the host's devices through the file layer's CreateFile.
    hv::files::SetDeviceOpener(win32::OpenDevice);
    // The device buttons of both wizards list what the legacy driver client finds.
    hv::components::SetChooseDeviceFunction(&ChooseLegacyDevice);
    // The disk drives page's Mount runs this library's quick mount dialog over the sheet.
    SetQuickMountRunner([](CWnd* parent) {
        CQuickMountDlg dialog(parent);
        dialog.DoModal();
    });
}

void StopLegacyWizards() {
    win32::SetComServerLocator(std::move(g_previous_locator));
    SetQuickMountRunner(nullptr);
    hv::components::SetChooseDeviceFunction(nullptr);
    UnbindVolumeUserInterface();
}

} // namespace hv::legacy
