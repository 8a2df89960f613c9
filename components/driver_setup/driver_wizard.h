// The driver setup wizard: installs the disk driver "marrowin" as a service (its module and
// the kernel host copied into the root-owned install folders) or removes the service,
// refusing while volumes are mounted or other programs hold the driver open.
#pragma once

#include "components/mount/task_finish_page.h"

#include <functional>
#include <initializer_list>

// What the setup pages know of their sheet: the operation, and whether the sheet's driver
// already runs (a wizard of another driver generation answers for its own driver).
class IDriverSetupSheet {
public:
    virtual ~IDriverSetupSheet() = default;
    virtual bool DriverServicesRunning() = 0;
    int m_nMode = 0; // 0 install, 1 uninstall
};

class CInstMainPage : public CPropertyPage {
public:
    CInstMainPage();
    BOOL OnSetActive() override;
};

class CInstOptionsPage : public CPropertyPage {
public:
    CInstOptionsPage();
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    int m_nMode = 0; // radio 1198 install / 1199 uninstall
};

class CInstFinishPage : public CTaskFinishPage {
public:
    CInstFinishPage();
    std::vector<std::string> TaskRows() override;
    void Work() override;
    WPARAM FinishCode() const override { return 102; }

private:
    // Install or uninstall; true when the run was complete.
    bool Install();
    bool Uninstall();
};

class CInstallDriverWizard : public CTaskWizardSheet, public IDriverSetupSheet {
public:
    CInstallDriverWizard(LPCTSTR caption, CWnd* parent = nullptr);
    ~CInstallDriverWizard() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;

    CInstMainPage m_Main;
    CInstOptionsPage m_Options;
    CInstFinishPage m_Finish;
    BYTE m_bEndProcess = 0; // end the process after a complete run
    bool DriverServicesRunning() override;

protected:
    CTaskFinishPage* TaskPage() override { return &m_Finish; }
};

// The progress page's task rows of a setup run (mode 0 install, 1 uninstall).
std::vector<std::string> DriverSetupTaskRows(int mode);

// Adds a driver setup wizard's pages, each with the setup's icon and tab title.
void AddDriverSetupPages(CBaseSheet& sheet, std::initializer_list<CPropertyPage*> pages);

// Installs "marrowin.sys" (and the kernel host) from the library's folder into the install
// folders; FALSE when the copy failed.
BOOL CopyDriverFile(CWnd* owner);
// Creates the automatic-start kernel service "marrowin" for the installed module and starts it.
BOOL RegisterDriverService(CWnd* owner);
// Stops and deletes the service; a service that does not exist counts as removed.
BOOL RemoveDriverService(CWnd* owner, const char* name);
// FALSE (after saying why) while volumes are mounted or other programs hold the driver open.
BOOL CheckBeforeDriverSetup(CWnd* owner);

namespace hv::components {
void InstallDriverWizard();
// The process ends after a complete run with the end-process flag through ExitProcessNow
// (components/mount/mount_common.h).
// Where CopyDriverFile takes the driver module from (default: the library's folder).
std::string SetDriverSourceFolder(const std::string& folder);
} // namespace hv::components
