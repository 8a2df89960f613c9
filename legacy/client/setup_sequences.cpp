// The legacy driver's complete setup sequences, which nothing runs, with their closing message
// over their dialog.
#include "legacy/client/legacy_driver_client.h"

#include "legacy/client/legacy_protocol.h"
#include "platform/ui/hwnd.h"
#include "volume/client/volume_utils.h"

// A null owner skips the changes to the dialog; the message is shown either way.
void CLegacyDriverClient::ShowSetupResult(HWND owner, SetupMode mode, BOOL succeeded) {
    if (owner) {
        // The dialog's only way on is to leave.
        if (HWND ok = GetDlgItem(owner, IDOK)) SetWindowText(ok, "E&xit");
        if (HWND cancel = GetDlgItem(owner, IDCANCEL)) EnableWindow(cancel, FALSE);
    }
    const bool install = mode == SETUP_INSTALL;
    const char* text;
    if (succeeded)
        text = install ? "The install has been successfull. Under Windows NT there is no need to reboot your machine"
                       : "The uninstall has been successfull. Under Windows NT there is no need to reboot your machine";
    else
        text = install ? "The installation has failed" : "The uninstall has failed";
    ShowVolumeMessage(owner, 0, text, m_strTitle.c_str(), VOLUME_MB_OK | VOLUME_MB_ICONERROR);
}

// ---- the sequences nothing runs ---------------------------------------------------------------------

BOOL CLegacyDriverClient::InstallSequence(HWND owner) {
    UninstallCheck(owner);
    RemoveService(owner, legacy_driver::kDriverServiceName);
    RemoveService(owner, "halvdnt");
    // Files, registry, driver service: each step runs only if the one before it succeeded, and
    // nothing here undoes the finished ones after a failure.
    BOOL ok = InstallFiles(owner, m_strLibraryFolder, SETUP_INSTALL) &&
              WriteRegistry(owner, m_strLibraryFolder, WITHOUT_FILE_CLASS, WITHOUT_UNINSTALL_ENTRY) &&
              InstallDriverService(owner);
    // The service may be installed and the driver still not answer. The user then gets this
    // message and, from ShowSetupResult, the general failure as well.
    if (ok && !IsDriverAvailable()) {
        ShowVolumeMessage(owner, 0, "The installation of the service has failed", m_strTitle.c_str(),
                          VOLUME_MB_OK | VOLUME_MB_ICONERROR);
        ok = FALSE;
    }
    if (ok) ok = CreateShortcuts(owner, m_strLibraryFolder, SKIP_SHORTCUTS, SETUP_INSTALL);
    ShowSetupResult(owner, SETUP_INSTALL, ok);
    return ok;
}

// Removal goes through the same InstallFiles and CreateShortcuts as the install, told apart by
// SETUP_REMOVE; a failed step skips the rest, the folder's removal included.
BOOL CLegacyDriverClient::UninstallSequence(HWND owner) {
    UninstallCheck(owner);
    RemoveService(owner, "halvorn");
    RemoveService(owner, "halvdnt");
    BOOL ok = InstallFiles(owner, m_strLibraryFolder, SETUP_REMOVE) && RemoveRegistry(owner) &&
              CreateShortcuts(owner, m_strLibraryFolder, SKIP_SHORTCUTS, SETUP_REMOVE);
    // Only an empty folder goes.
    if (ok) RemoveFolderIfPresent(m_strLibraryFolder);
    ShowSetupResult(owner, SETUP_REMOVE, ok);
    return ok;
}
