/*
 * Installs or removes the legacy driver from a wizard whose last page shows the progress. The
 * page's Work passes its sheet to InstallWorker, which finds the wizard and the page again, picks
 * the path by m_nMode and lets RunInstall or RunUninstall mark a row as the steps go by.
 * PrepareDriverSetup has to set mode and silence before that run starts. The worker reaches the
 * progress display through SetTimerRunning, which moves the change to the GUI thread, and the
 * wizard's destructor waits for the worker.
 */
#include "legacy/ui/driver_setup.h"

#include "components/mount/mount_common.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "shared/app/module_app.h"
#include "shared/forms/forms_registry.h"
#include "volume/client/volume_utils.h"

using hv::components::WizardSleep;

namespace hv::legacy {

namespace {

// Must equal the position of m_Finish in AddPages (main 0, options 1, finish 2); with another page
// there InstallWorker's cast fails and it returns 1 without doing anything.
constexpr int kProgressPage = 2;
// Waited after each marked row: six rows add 6 x 1000 to a full installation, five rows 5 x 1000
// to a removal.
constexpr int kPauseMs = 1000;

// Null when the page belongs to no sheet of this type, so callers must check.
CInstallDriverWizard* WizardOf(CPropertyPage* page) {
    return dynamic_cast<CInstallDriverWizard*>(page->GetSheet());
}

// The install path; true when every step succeeded.
bool RunInstall(CLegacyDriverClient& client, HWND owner, CInstFinishPage& page) {
    const std::string& library = client.m_strLibraryFolder;
    // Both service names are removed before the files are written, and the results are not looked
    // at. From the files on, a failed step returns before its row is marked: if
    // InstallDriverService fails, rows 0 to 3 are marked and row 4 is not. Steps already done are
    // not undone.
    client.RemoveService(owner, legacy_driver::kDriverServiceName);
    page.MarkRow(0);
    WizardSleep(kPauseMs);
    client.RemoveService(owner, "halvdnt");
    page.MarkRow(1);
    WizardSleep(kPauseMs);
    if (!client.InstallFiles(owner, library, CLegacyDriverClient::SETUP_INSTALL)) return false;
    page.MarkRow(2);
    WizardSleep(kPauseMs);
    if (!client.WriteRegistry(owner, library, CLegacyDriverClient::WITHOUT_FILE_CLASS,
                              CLegacyDriverClient::WITHOUT_UNINSTALL_ENTRY))
        return false;
    page.MarkRow(3);
    WizardSleep(kPauseMs);
    if (!client.InstallDriverService(owner)) return false;
    page.MarkRow(4);
    WizardSleep(kPauseMs);
    page.MarkRow(5);
    WizardSleep(kPauseMs);
    return client.CreateShortcuts(owner, library, CLegacyDriverClient::SKIP_SHORTCUTS,
                                  CLegacyDriverClient::SETUP_INSTALL) != FALSE;
}

// The uninstall path; true when every step succeeded.
bool RunUninstall(CLegacyDriverClient& client, HWND owner, CInstFinishPage& page) {
    // Only a failure of InstallFiles ends this path early with false; the results of the other
    // calls are not looked at. Row 1 has no step of its own here and is just marked.
    const std::string& library = client.m_strLibraryFolder;
    client.RemoveService(owner, legacy_driver::kDriverServiceName);
    page.MarkRow(0);
    WizardSleep(kPauseMs);
    page.MarkRow(1);
    WizardSleep(kPauseMs);
    if (!client.InstallFiles(owner, library, CLegacyDriverClient::SETUP_REMOVE)) return false;
    page.MarkRow(2);
    WizardSleep(kPauseMs);
    client.RemoveRegistry(owner);
    page.MarkRow(3);
    WizardSleep(kPauseMs);
    // (Shortcuts are neither made nor removed here.)
    client.CreateShortcuts(owner, library, CLegacyDriverClient::SKIP_SHORTCUTS,
                           CLegacyDriverClient::SETUP_INSTALL);
    page.MarkRow(4);
    WizardSleep(kPauseMs);
    return true;
}

} // namespace

UINT InstallWorker(void* sheet) {
    // A void pointer must be cast back to the type it was made from, here the sheet pointer that
    // Work passes; only then can dynamic_cast check for the wizard.
    auto* wizard = dynamic_cast<CInstallDriverWizard*>(static_cast<CPropertySheet*>(sheet));
    if (!wizard) return 1;
    auto* page = dynamic_cast<CInstFinishPage*>(wizard->GetPage(kProgressPage));
    if (!page) return 1;
    const HWND owner = wizard->m_hWnd;
    CLegacyDriverClient client;
    client.m_strLibraryFolder = hv::components::DiskWizardsApp().m_strModuleFolder;
    if (wizard->m_bSilent) client.m_bInteractive = 0;
    SetBusyCursor();
    // Volumes still mounted are said so; the steps go on all the same (a driver that still
    // serves volumes is not unloaded, so their data stays safe).
    client.UninstallCheck(owner);
    const bool complete =
        wizard->m_nMode == 1 ? RunUninstall(client, owner, *page) : RunInstall(client, owner, *page);
    // The arrow comes back whatever the run gave, so no wait cursor outlives it.
    SetArrowCursor();
    page->SetTimerRunning(FALSE);
    // (The page offers Finish alone once this returns.)
    if (complete && wizard->m_bSilent) hv::components::ExitProcessNow(0);
    return complete ? 0 : 1;
}

// ---- the progress page --------------------------------------------------------------------------------

CInstFinishPage::CInstFinishPage() : CTaskFinishPage(30020) {}

BOOL CInstFinishPage::OnSetActive() {
    const BOOL shown = CTaskFinishPage::OnSetActive();
    // SetTimerRunning acts only on a change, so the flag must be true here for the worker's
    // closing FALSE to stop the marquee.
    m_bTimerRunning = true; // the page's progress display runs while the worker does
    return shown;
}

std::vector<std::string> CInstFinishPage::TaskRows() {
    CInstallDriverWizard* wizard = WizardOf(this);
    return DriverSetupTaskRows(wizard ? wizard->m_nMode : 0);
}

void CInstFinishPage::Work() { InstallWorker(GetSheet()); }

void CInstFinishPage::SetTimerRunning(BOOL run) {
    const bool wanted = run != FALSE;
    // The exchange stores the new state and returns the old one in a single step, so of two
    // threads asking for the same change only one goes on.
    if (m_bTimerRunning.exchange(wanted) == wanted) return;
    HWND self = m_hWnd;
    hv::ui::RunOnGuiThreadAndWait([this, self, wanted] {
        // The window may have gone by the time the GUI thread gets here, so the handle taken
        // earlier must still belong to this page before m_Busy is touched.
        if (!hv::ui::WidgetOf(self) || CWnd::FromHandlePermanent(self) != this) return;
        if (wanted)
            m_Busy.StartMarquee(2, 1);
        else
            m_Busy.StopMarquee();
    });
}

// ---- the sheet ------------------------------------------------------------------------------------------

CInstallDriverWizard::CInstallDriverWizard(LPCTSTR caption, CWnd* parent) : CTaskWizardSheet(caption, parent, 0) {}

// The worker uses the wizard and its page, so it must have ended before the members are destroyed.
CInstallDriverWizard::~CInstallDriverWizard() { m_Finish.WaitForWorker(); }

CBaseSheet* CInstallDriverWizard::Create(CWnd* parent) { return new CInstallDriverWizard("Driver Setup Wizard", parent); }

const FormEntry* CInstallDriverWizard::GetFormEntry() const {
    const FormEntry* entry = FindFormEntry("CInstallDriverWizard");
    // Falls back to the base sheet's entry, so the result is never null.
    return entry ? entry : &BaseSheetFormEntry();
}

BOOL CInstallDriverWizard::AddPages() {
    AddDriverSetupPages(*this, {&m_Main, &m_Options, &m_Finish});
    return TRUE;
}

bool CInstallDriverWizard::DriverServicesRunning() {
    CLegacyDriverClient client;
    return client.IsDriverAvailable() != FALSE;
}

// Any other kind of sheet is left untouched. The mode is set back to installation (0), and every
// nonzero silent value becomes 1.
void PrepareDriverSetup(CBaseSheet* sheet, int silent) {
    auto* wizard = dynamic_cast<CInstallDriverWizard*>(sheet);
    if (!wizard) return;
    wizard->m_bSilent = silent != 0 ? 1 : 0;
    wizard->m_nMode = 0;
}

} // namespace hv::legacy
