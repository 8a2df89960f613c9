/*
 * Runs the legacy mount wizard's last page: a one-shot timer leads to a worker thread that mounts
 * or dismounts the disk the earlier pages chose. OnSetActive copies the sheet's request into
 * m_Data, Work hands the sheet to MountThread, and that sets up COM and the random pool around
 * MountWorker. MountWorker ticks the page's rows as it goes and calls WorkFailed when the
 * operation did not complete. The worker reads m_Data and the page directly, so neither may be
 * replaced or destroyed while it runs.
 */
#include "legacy/ui/mount_wizard.h"

#include "components/mount/mount_common.h"
#include "legacy/client/legacy_com.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/random_pool.h"
#include "legacy/ui/mount_list_settings.h"
#include "legacy/ui/mount_servers.h"
#include "shared/app/module_app.h"

#include <cstring>

using hv::components::DiskMessageBox;
using hv::components::WizardSleep;

namespace hv::legacy {
namespace {
// SetTimer, KillTimer and the test in OnTimer must agree on this id.
constexpr UINT_PTR kStartTimer = 2;
constexpr UINT kStartDelayMs = 1200;

// Gives null when the page sits in a sheet of another class, which the callers test for.
CDiskMountWizard* LegacyWizardOf(CPropertyPage* page) {
    return dynamic_cast<CDiskMountWizard*>(page->GetSheet());
}

// Shows why the driver did not open: the system's text for a call that failed, else the
// driver's result.
void ShowOpenFailure(CLegacyDriverClient& client, int opened) {
    if (opened == 1)
        client.ShowLastError(nullptr);
    else
        client.ShowResultMessage(nullptr, opened);
}
} // namespace

// ---- drive letter ---------------------------------------------------------------------------------------

bool MTListPage::ListDrives(int which, LegacyTextList& letters, LegacyCodeList& values, LegacyTextList& paths) {
    CLegacyDriverClient client;
    // Logical drives are listed without opening the driver; mounted volumes need it open, and if
    // that fails the lists are not filled here. The return value tells whether the user is an
    // administrator, not whether the listing worked.
    if (which == 0)
        client.ListLogicalDrives(letters, values, paths);
    else if (client.OpenDriver() == 0)
        client.ListMountedVolumes(letters, values, paths);
    return CLegacyDriverClient::IsAdministrator() != 0;
}

// ---- the last page ----------------------------------------------------------------------------------------

BOOL CMTFinishPage::OnSetActive() {
    CDiskMountWizard* sheet = LegacyWizardOf(this);
    // While a worker runs, the data is left alone, because MountWorker holds a reference to it on
    // another thread.
    if (sheet && !IsWorking()) {
        sheet->m_Data.CopyFrom(sheet->m_Request);
        // The page of the source decides: a device chosen after a file mounts the device.
        if (sheet->m_Data.m_nDevice == 1) sheet->m_Data.m_strFilePath.clear();
    }
    const BOOL shown = ::CMTFinishPage::OnSetActive();
    // The components' page started its timer.
    if (!IsWorking()) m_bTimerRunning = TRUE;
    return shown;
}

void CMTFinishPage::OnTimer(UINT_PTR id) {
    // A Win32 timer repeats until it is killed, so it is stopped before the base class handles the
    // tick.
    if (id == kStartTimer) SetTimerRunning(FALSE);
    ::CMTFinishPage::OnTimer(id);
}

void CMTFinishPage::SetTimerRunning(BOOL run) {
    // Negating both sides compares them as truth values, so a run of 5 equals a stored TRUE and
    // the timer is not set again.
    if (!run == !m_bTimerRunning) return;
    m_bTimerRunning = run ? TRUE : FALSE;
    if (run)
        SetTimer(kStartTimer, kStartDelayMs);
    else
        KillTimer(kStartTimer);
}

void CMTFinishPage::Work() {
    if (CDiskMountWizard* sheet = LegacyWizardOf(this)) MountThread(sheet);
}

void MountThread(CDiskMountWizard* sheet) {
    CMTFinishPage& page = sheet->m_LegacyFinish;
    const int operation = sheet->m_nMode;
    // Mode 0 mounts and mode 1 dismounts; another value leaves before COM is initialised, so
    // nothing has to be undone.
    if (operation != 0 && operation != 1) return;
    CoInitialize(nullptr);
    {
        // The inner block destroys the client before CoUninitialize runs.
        CLegacyDriverClient client;
        if (const int opened = client.OpenDriver(); opened != 0) ShowOpenFailure(client, opened);
        page.MarkRow(0);
        WizardSleep(1000);
        // Without the pool nothing is mounted: the worker does not run.
        if (randomPoolOpen() != 0) {
            DiskMessageBox(LoadStringText(25035, hv::components::DiskWizardsApp().m_hResources).c_str());
            page.WorkFailed();
        } else {
            // Clears rows 1 to 4, which an earlier run may have ticked; row 0 has just been marked
            // and stays.
            for (int row = 1; row < 5; ++row)
                page.ClearRow(row);
            client.BeginWait();
            page.MountWorker(*sheet);
            client.EndWait();
            randomPoolClose();
        }
    }
    CoUninitialize();
}

void CMTFinishPage::MountWorker(CDiskMountWizard& sheet) {
    const CDiskWizardData& data = sheet.m_Data;
    MarkRow(1);
    WizardSleep(1000);
    CLegacyDriverClient client;
    // A working copy of the password, wiped both on the early return below and at the end of the
    // method.
    CString password = data.m_strPassword;
    MarkRow(2);
    WizardSleep(1000);
    if (const int opened = client.OpenDriver(); opened != 0) {
        ShowOpenFailure(client, opened);
        DiskMountRequest::WipeSecret(password);
        WorkFailed();
        return;
    }
    if (sheet.m_nMode != 0) {
        MarkRow(3);
        WizardSleep(1000);
        // The letter's character code sits in bits 16 to 23: 0x00450000 gives 0x45, 'E', and so
        // drive 4. The mount branch passes the same value on whole.
        const int drive = static_cast<int>((static_cast<uint32_t>(data.m_nDrive) >> 16) & 0xFF) - 'A';
        bool created = false;
        const HRESULT result = DismountThroughServer(drive, &created);
        // The list entry loses its letter only after the server reported success, so a refused
        // dismount leaves the record as it was.
        if (SUCCEEDED(result) && created) ForgetDriveLetter(static_cast<char>('A' + drive));
        // A server that cannot be made has done nothing: said, and nothing ticked.
        if (!created) DiskMessageBox(ServerNotCreatedText(false, result), MB_OK | MB_ICONERROR);
        if (created) {
            client.ClearPasswordCache();
            // A dismount the server refused is not shown as done.
            if (SUCCEEDED(result)) {
                MarkRow(4);
                WizardSleep(1000);
            }
        }
        // Covers both failures, a server that could not be made and one that refused.
        if (!created || FAILED(result)) WorkFailed();
    } else if (password.size() > kMaxLegacyPasswordBytes) {
        DiskMessageBox(kLegacyPasswordTooLong);
        WorkFailed();
    } else {
        // The file path wins when both are set; OnSetActive emptied it for a device source, which
        // lets the device path through.
        const std::string& path = !data.m_strFilePath.empty() ? data.m_strFilePath : data.m_strDevicePath;
        bool created = false;
        const HRESULT result = MountThroughServer(static_cast<DWORD>(data.m_nDrive), path, password, &created);
        // "Mounting device" is ticked once the device is mounted; a mount that failed is
        // mended through Back (the password, the disk or the drive) and run again.
        if (!created)
            DiskMessageBox(ServerNotCreatedText(true, result), MB_OK | MB_ICONERROR);
        else if (FAILED(result))
            DiskMessageBox(MountFailedText(result), MB_OK | MB_ICONERROR);
        if (created && SUCCEEDED(result)) {
            MarkRow(3);
            WizardSleep(1000);
            DiskMessageBox("Disk Mounted Successfully");
            client.ClearPasswordCache();
            MarkRow(4);
            WizardSleep(1000);
        } else {
            WorkFailed();
        }
    }
    DiskMountRequest::WipeSecret(password);
    client.EndWait();
}

// ---- the sheet ---------------------------------------------------------------------------------------------

CDiskMountWizard::CDiskMountWizard(LPCTSTR caption, CWnd* parent) : ::CDiskMountWizard(caption, parent) {}

CDiskMountWizard::~CDiskMountWizard() {
    // The worker uses this sheet and its members through plain pointers and references, so it has
    // to finish before they are destroyed.
    m_LegacyFinish.WaitForWorker();
}

CBaseSheet* CDiskMountWizard::Create(CWnd* parent) {
    return new CDiskMountWizard("Disk Mount Wizard", parent);
}

BOOL CDiskMountWizard::AddPages() {
    return AddMountPages(&m_LegacyList, &m_LegacyFinish);
}

} // namespace hv::legacy
