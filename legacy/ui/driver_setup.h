// The legacy driver's setup wizard: the components' start and options pages, and a progress
// page whose worker installs the legacy driver "halvd10" (its module and service program
// copied into the host's install folders, its key written, its kernel service created and
// started) or removes it, through the setup steps of the legacy driver client.
#pragma once

#include "components/driver_setup/driver_wizard.h"

class CBaseSheet;

namespace hv::legacy {

class CInstFinishPage : public CTaskFinishPage {
public:
    CInstFinishPage();
    BOOL OnSetActive() override;
    std::vector<std::string> TaskRows() override;
    // The worker thread's run: InstallWorker with the page's sheet.
    void Work() override;
    WPARAM FinishCode() const override { return 102; }
    // Switches the page's progress display on or off, only when it is not so already (any
    // thread; the change is made on the GUI thread).
    void SetTimerRunning(BOOL run);
    bool TimerRunning() const { return m_bTimerRunning.load(); }

private:
    std::atomic<bool> m_bTimerRunning{false};
};

class CInstallDriverWizard : public CTaskWizardSheet, public IDriverSetupSheet {
public:
    CInstallDriverWizard(LPCTSTR caption, CWnd* parent = nullptr);
    ~CInstallDriverWizard() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    // The legacy driver answers on its control device.
    bool DriverServicesRunning() override;

    CInstMainPage m_Main;
    CInstOptionsPage m_Options;
    CInstFinishPage m_Finish;
    // Set by DriverWizard: no Win32 error texts and no questions, and the process ends
    // after a complete run.
    BYTE m_bSilent = 0;

protected:
    CTaskFinishPage* TaskPage() override { return &m_Finish; }
};

// The progress page's worker (the sheet is a CInstallDriverWizard): the install or uninstall
// sequence, marking the page's rows; 0 when the run was complete.
UINT InstallWorker(void* sheet);

// What DriverWizard sets on the wizard it made: the silent flag and the install operation.
void PrepareDriverSetup(CBaseSheet* wizard, int silent);

} // namespace hv::legacy
