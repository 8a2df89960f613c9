/*
 * Gives the quick mount dialog its Mount button and its smartcard start. OnCommand picks out the
 * button's click and OnMount does the rest in one pass on the GUI thread: read the choice, mount
 * through the server, report, then record the drive and refill the lists.
 */
#include "legacy/ui/quick_mount.h"

#include "components/mount/mount_common.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/ui/control_ids.h"
#include "legacy/ui/mount_servers.h"
#include "legacy/ui/mount_wizard.h"
#include "shared/core/security.h"

namespace hv::legacy {

// The initialisation is the components' one, with the Brevolt policy's smartcard right and
// no wait cursor while the card is verified.
BOOL CQuickMountDlg::StartSmartcard() {
    CSecurityPolicy policy;
    // A policy that cannot be read grants no smartcard right.
    const bool granted = policy.Read(FALSE) && policy.m_bSmartcardProfile;
    return hv::components::SmartcardStartOfMountDialog(this, m_Session, IDC_QUICK_MOUNT_PASSWORD, granted, false);
}

BOOL CQuickMountDlg::OnCommand(WPARAM wp, LPARAM lp) {
    // Other notifications of the same button, and other commands, go on to the base class.
    if (LOWORD(wp) == IDC_QUICK_MOUNT_MOUNT && HIWORD(wp) == BN_CLICKED) {
        OnMount();
        return TRUE;
    }
    return ::CQuickMountDlg::OnCommand(wp, lp);
}

void CQuickMountDlg::OnMount() {
    CString disk, drive, password;
    if (!ReadMountChoice(disk, drive, password, kMaxLegacyPasswordBytes, kLegacyPasswordTooLong)) return;
    bool created = false;
    HRESULT result = E_FAIL;
    {
        CLegacyDriverClient client;
        client.OpenDriver();
        client.ClearPasswordCache();
        // The list item's data holds the drive code that the mount server takes.
        const DWORD code = static_cast<DWORD>(m_Drives.GetItemData(m_Drives.GetCurSel()));
        CoInitialize(nullptr);
        result = MountThroughServer(code, disk, password, &created);
        CoUninitialize();
        // Wiped before the result box opens, since that box waits for the user.
        DiskMountRequest::WipeSecret(password);
        if (created && FAILED(result))
            AfxMessageBox(MountFailedText(result).c_str(), MB_OK | MB_ICONERROR);
        else if (created)
            AfxMessageBox("Disk Mounted Successfully", MB_OK);
        else
            AfxMessageBox(ServerNotCreatedText(true, result).c_str(), MB_OK | MB_ICONERROR);
    }
    // After a failure neither the mount list nor the dialog's lists are touched.
    if (!created || FAILED(result)) return;
    // The drive's root, as the mount list keeps it.
    RecordDriveOf(disk, drive + "\\");
    FillLists();
}

} // namespace hv::legacy
