/*
 * Registers CDiskCreatorWizard::Create as the form factory for the name "CDiskCreatorWizard".
 */
#include "legacy/ui/disk_creation_wizard.h"
#include "legacy/ui/legacy_forms.h"

#include "shared/forms/forms_registry.h"

namespace hv::legacy {

void InstallDiskCreationForm() { InstallFormFactory("CDiskCreatorWizard", &CDiskCreatorWizard::Create); }

} // namespace hv::legacy
