/*
 * Registers the driver setup wizard's create function under the form name "CInstallDriverWizard".
 */
#include "legacy/ui/legacy_forms.h"

#include "legacy/ui/driver_setup.h"
#include "shared/forms/forms_registry.h"

namespace hv::legacy {

void InstallDriverSetupForm() { InstallFormFactory("CInstallDriverWizard", &CInstallDriverWizard::Create); }

} // namespace hv::legacy
