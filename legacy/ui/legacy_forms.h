// The UI extension library's disk forms of the older driver generation. Each installs its
// sheet's create function in the forms registry (InstallFormFactory) when the library starts
// (hv::uiext::InstallFormFactories); until then the form opens nothing.
#pragma once

namespace hv::legacy {

// What the wizards need while the library is loaded: the legacy client's and the volume
// client's messages go to windows (a worker's are shown on the GUI thread while it waits).
void StartLegacyWizards();
void StopLegacyWizards();

// "CInstallDriverWizard": the legacy driver's setup.
void InstallDriverSetupForm();
// "CDiskCreatorWizard": a legacy volume in a file or on a device.
void InstallDiskCreationForm();
// "CDiskMountWizard": mounting and dismounting legacy volumes.
void InstallMountForm();
// "CDiskProfileSheet": the legacy disk profile.
void InstallDiskProfileForm();

} // namespace hv::legacy
