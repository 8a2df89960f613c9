/*
 * Registers the legacy mount wizard's create function under the form name "CDiskMountWizard".
 */
#include "legacy/ui/legacy_forms.h"
#include "legacy/ui/mount_wizard.h"
#include "shared/forms/forms_registry.h"

namespace hv::legacy {

void InstallMountForm() {
    InstallFormFactory("CDiskMountWizard", &CDiskMountWizard::Create);
}

} // namespace hv::legacy
