#include "uiext/app/tools.h"

#include "legacy/ui/driver_setup.h"
#include "legacy/ui/legacy_forms.h"
#include "platform/win32/win32.h"
#include "shared/sheets/base_sheet.h"
#include "tools/ui/file_compare_dlg.h"
#include "tools/ui/find_files_dlg.h"
#include "tools/ui/shred_forms.h"

namespace hv::uiext {

void InstallFormFactories() {
    // "CShredWizard" and "CShredOptionSheet"; "CCleanupSheet" gets its own when the library
    // knows its folder (with the text library), "CSmartCertSheet" from the certificates
    // library's start.
    InstallShredderForms();
    // The four disk forms: the wizards and the profile of the older driver generation.
    hv::legacy::InstallDriverSetupForm();
    hv::legacy::InstallDiskCreationForm();
    hv::legacy::InstallMountForm();
    hv::legacy::InstallDiskProfileForm();
}

// (The exports of the same names are extern "C" functions; these are the tools' own.)
void RunFindFiles(int* cancelled) {
    ::ShowFindFiles(cancelled);
}

void RunFileCompare(int* ended) {
    ::ShowFileCompare(ended);
}

void PrepareDriverSetup(CBaseSheet* wizard, int silent) {
    hv::legacy::PrepareDriverSetup(wizard, silent);
}

} // namespace hv::uiext
