// The mount wizard of the older driver generation: the components' mount wizard's pages, with
// a drive-letter page that lists the legacy driver's drives and a last page whose worker mounts
// and dismounts through the legacy mount and dismount servers.
#pragma once

#include "components/mount/mount_wizard.h"
#include "legacy/ui/disk_wizard_data.h"
#include "legacy/ui/password_limit.h"

namespace hv::legacy {

// The legacy driver's free letters (from D:) or its mounted drives; the properties button
// (2056) does nothing here.
class MTListPage : public ::MTListPage {
public:
    bool ListDrives(int which, std::vector<std::string>& letters, std::vector<DWORD>& values,
                    std::vector<std::string>& paths) override;
    void OnPropertiesButton() override {}
};

class CDiskMountWizard;

// The components' last page (its task rows) with this library's worker.
class CMTFinishPage : public ::CMTFinishPage {
public:
    BOOL OnSetActive() override;
    void OnTimer(UINT_PTR id) override;
    void Work() override;

    // Switches the timer that starts the worker on or off, only when its state differs.
    void SetTimerRunning(BOOL run);
    // The mount or dismount of the sheet's data; runs on the worker thread.
    void MountWorker(CDiskMountWizard& sheet);

private:
    BOOL m_bTimerRunning = FALSE;
};

class CDiskMountWizard : public ::CDiskMountWizard {
public:
    CDiskMountWizard(LPCTSTR caption, CWnd* parent = nullptr);
    ~CDiskMountWizard() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    BOOL AddPages() override;

    // What the pages chose, taken when the last page becomes active.
    CDiskWizardData m_Data;
    MTListPage m_LegacyList;
    CMTFinishPage m_LegacyFinish;

protected:
    CTaskFinishPage* TaskPage() override { return &m_LegacyFinish; }
};

// The thread procedure of the last page.
void MountThread(CDiskMountWizard* sheet);

} // namespace hv::legacy
