#include "uiext/app/tools.h"

#include "platform/win32/win32.h"
#include "shared/sheets/base_sheet.h"
#include "tools/ui/file_compare_dlg.h"
#include "tools/ui/find_files_dlg.h"

namespace hv::uiext {

void InstallFormFactories() {
    // "CShredWizard", "CShredOptionSheet" and the four disk forms get their create functions
    // here once their sheet classes are in the library; "CCleanupSheet" gets its own when
    // the library knows its folder (with the text library), "CSmartCertSheet" from the
    // certificates library's start.
}

// (The exports of the same names are extern "C" functions; these are the tools' own.)
void RunFindFiles(int* cancelled) {
    ::ShowFindFiles(cancelled);
}

void RunFileCompare(int* ended) {
    ::ShowFileCompare(ended);
}

bool ChooseDriveToShred(CWnd*, std::string*) {
    // The drive dialog is not in the library yet: nothing is chosen.
    return false;
}

void StartUnusedSpaceShredder(const std::string& drive) {
    win32::ProcessRequest request;
    request.program = "Vornash";
    request.args = {"-disk", drive};
    (void)win32::StartProcess(request);
}

void PrepareDriverSetup(CBaseSheet*, int) {
    // The driver setup wizard's class sets its silent flag and the install operation here
    // once it is in the library.
}

} // namespace hv::uiext
