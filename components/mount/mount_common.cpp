/*
 * Gives the disk dialogs and wizards their shared services: the registered application object,
 * replaceable sleep and exit functions, calls moved to the GUI thread, and the steps that turn a
 * smartcard into a volume password. An application must be named with SetDiskWizardsApp before
 * BrowseForDiskFile runs, which reads its folder through DiskWizardsApp. The smartcard functions
 * share one order (policy, setting, card, profile, derivation) and differ in how they report a
 * failure. The replaceable functions are guarded by mutexes, held only while they are swapped or
 * copied.
 */
#include "components/mount/mount_common.h"

#include "certificates/smartcard_session.h"
#include "shared/app/module_app.h"
#include "shared/lists/file_dialogs.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/core/security.h"
#include "volume/client/driver_client.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace hv::components {

namespace {
// Borrowed, not owned. Being atomic, it can be named, withdrawn and read from different threads
// without a lock.
std::atomic<CModuleApp*> g_disk_wizards_app{nullptr};
} // namespace

void SetDiskWizardsApp(CModuleApp* app) { g_disk_wizards_app = app; }

void ClearDiskWizardsApp(CModuleApp* app) {
    CModuleApp* expected = app;
    // Clears the pointer only while it still names `app`: if library A registers, then B, A's
    // withdrawal leaves B in place. The exchange overwrites `expected` when it fails, hence the
    // local copy.
    g_disk_wizards_app.compare_exchange_strong(expected, nullptr);
}

CModuleApp& DiskWizardsApp() {
    CModuleApp* app = g_disk_wizards_app.load();
    if (!app) throw std::logic_error("the disk wizards run outside a library");
    return *app;
}

namespace {
std::mutex g_sleeper_mutex;
WizardSleeper g_sleeper;

// A dummy text that shows the user a password field is filled without revealing anything.
constexpr const char* kDummyPassword = "***************";

// Reads the policy anew at each call. One that cannot be read counts as not granted, which leads
// to a typed password.
bool SmartcardPolicyGranted() {
    CSecurityPolicy policy(TRUE);
    return policy.Read(FALSE) && policy.m_bSmartcardProfile;
}
} // namespace

WizardSleeper SetWizardSleeper(WizardSleeper sleeper) {
    std::lock_guard<std::mutex> hold(g_sleeper_mutex);
    // After the swap the parameter holds the former function, so the caller gets it back and can
    // restore it later.
    std::swap(sleeper, g_sleeper);
    return sleeper;
}

void WizardSleep(int milliseconds) {
    WizardSleeper sleeper;
    {
        // The lock covers the copy only. Held during the pause, it would block other workers and
        // SetWizardSleeper, and a sleeper that called SetWizardSleeper would deadlock.
        std::lock_guard<std::mutex> hold(g_sleeper_mutex);
        sleeper = g_sleeper;
    }
    if (sleeper)
        sleeper(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {
std::mutex g_exit_mutex;
ProcessExitFunction g_exit;
} // namespace

ProcessExitFunction SetProcessExitFunction(ProcessExitFunction function) {
    std::lock_guard<std::mutex> hold(g_exit_mutex);
    std::swap(function, g_exit);
    return function;
}

void ExitProcessNow(int code) {
    ProcessExitFunction exit;
    {
        // Copied out and called unlocked, as in WizardSleep. A replacement may return, so callers
        // must not count on this function ending the process.
        std::lock_guard<std::mutex> hold(g_exit_mutex);
        exit = g_exit;
    }
    if (exit) exit(code);
    else std::_Exit(code);
}

int CallOnGuiThread(const std::function<int()>& work) {
    int answer = 0;
    // Capturing `answer` by reference is sound because the call waits until the work has run. For
    // the same reason a worker must not hold a lock that the GUI thread needs.
    hv::ui::RunOnGuiThreadAndWait([&] { answer = work(); });
    return answer;
}


int DiskMessageBox(const std::string& text, UINT type) {
    int answer = 0;
    hv::ui::RunOnGuiThreadAndWait([&] { answer = AfxMessageBox(text.c_str(), type); });
    return answer;
}

bool SmartcardPasswordAvailable(SmartcardSession* session, CString* password) {
    // The silent counterpart of ApplyWizardSmartcardRule: it shows no message, and *password is
    // written only when every step has succeeded.
    if (!session || !SmartcardPolicyGranted() || !session->IsSmartcardEnabled()) return false;
    if (!session->CheckSmartcardReady() || !session->VerifySmartcardProfile()) return false;
    CString derived;
    if (!session->DeriveSmartcardVolumePassword(derived)) return false;
    *password = derived;
    return true;
}

SmartcardRule ApplyWizardSmartcardRule(SmartcardSession* session, CString* password) {
    if (!session || !SmartcardPolicyGranted() || !session->IsSmartcardEnabled()) return SmartcardRule::Typed;
    if (!session->CheckSmartcardReady()) {
        // A card that is not ready gets one login attempt; readiness is then asked again below,
        // because the login may have changed it. If setup is still needed, the page stays without
        // a further message from here.
        CheckSmartcardLogin(SmartcardLoginGate::None);
        if (session->NeedsSmartcardSetup()) return SmartcardRule::Stay;
    }
    if (!session->CheckSmartcardReady()) {
        AfxMessageBox(
            "Your system is configured to use Smartcards. Please make sure that Smartcard/token is inserted "
            "into the reader.",
            MB_OK);
        return SmartcardRule::Stay;
    }
    if (!session->VerifySmartcardProfile()) {
        AfxMessageBox(
            "Your smartcard pin/profile is not correct. Please make sure that your profile points to the "
            "correct certificate.",
            MB_OK);
        return SmartcardRule::Stay;
    }
    CString derived;
    // Unlike a missing card or a wrong profile, a failed derivation does not hold the page: the
    // user types the password instead.
    if (!session->DeriveSmartcardVolumePassword(derived)) return SmartcardRule::Typed;
    *password = derived;
    return SmartcardRule::Derived;
}

BOOL SmartcardStartOfMountDialog(CDialog* dialog, SmartcardSession& session, int password_id) {
    return SmartcardStartOfMountDialog(dialog, session, password_id, SmartcardPolicyGranted(), true);
}

BOOL SmartcardStartOfMountDialog(CDialog* dialog, SmartcardSession& session, int password_id,
                                 bool smartcard_granted, bool wait_cursor) {
    CWnd* edit = dialog->GetDlgItem(password_id);
    // Disabled first, so the derived and the refused outcomes both leave it disabled; only the
    // typed path enables it again. CQuickMountDlg::FillLists reads that state to tell a derived
    // password from a typed one.
    if (edit) edit->EnableWindow(FALSE);
    // The policy granting smartcards with smartcard use switched off leaves the field usable.
    if (!smartcard_granted || !session.IsSmartcardEnabled()) {
        if (edit) edit->EnableWindow(TRUE);
        return TRUE;
    }
    if (wait_cursor) BeginAppWaitCursor();
    BOOL go_on = TRUE;
    const char* refusal = nullptr;
    CString derived;
    // The checks stop at the first failure, so `derived` is used only when no refusal was set. A
    // failed derivation shares the profile's message.
    if (!session.CheckSmartcardReady())
        refusal =
            "Your system is configured to use smartcards/tokens. Please insert your token and try again";
    else if (!session.VerifySmartcardProfile() || !session.DeriveSmartcardVolumePassword(derived))
        refusal =
            "Your smartcard profile is not correct. Please make sure that your profile is using the right "
            "certificate";
    if (refusal) {
        dialog->SetDlgItemText(password_id, kDummyPassword);
        // The wait cursor ends before the modal message, which would otherwise stay under it until
        // answered.
        if (wait_cursor) EndAppWaitCursor();
        AfxMessageBox(refusal, MB_OK);
        go_on = FALSE;
    } else {
        dialog->SetDlgItemText(password_id, derived.c_str());
        if (wait_cursor) EndAppWaitCursor();
    }
    return go_on;
}

void FillFreeDriveLetters(CComboBox& combo) {
    combo.ResetContent();
    CDriverClient client;
    DriveTextList letters, paths;
    DriveValueList values;
    client.GetFreeDriveLetters(letters, values, paths);
    for (size_t i = 0; i < letters.size() && i < values.size(); ++i) {
        // The index AddString returns is used, not `i`, since a sorted combo box may insert
        // elsewhere. The drive code thus stays with its letter.
        const int index = combo.AddString(letters[i].c_str());
        combo.SetItemData(index, values[i]);
    }
    if (combo.GetCount() > 0) combo.SetCurSel(0);
}

bool RefillFreeDriveLetters(CComboBox& combo) {
    CString chosen;
    if (combo.GetCurSel() >= 0) combo.GetLBText(combo.GetCurSel(), chosen);
    FillFreeDriveLetters(combo);
    // Every entry is "X:": the text orders them as the letters.
    for (int i = 0; !chosen.empty() && i < combo.GetCount(); ++i) {
        CString text;
        combo.GetLBText(i, text);
        // With "F:" chosen and D:, E:, G: now free, the loop stops at G:, selects it and answers
        // false. If no later letter is free, the first entry stays selected.
        if (text >= chosen) {
            combo.SetCurSel(i);
            return text == chosen;
        }
    }
    return chosen.empty();
}

std::string WithoutNtPrefix(const std::string& path) {
    return path.rfind("\\??\\", 0) == 0 ? path.substr(4) : path;
}

std::string BrowseForDiskFile(CWnd* parent, const char* title, BOOL open) {
    CFileDialog dialog(open, "*.HVD", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       "Halvorn Virtual Disk Files (*.HVD)|*.HVD||", parent);
    // A named copy, because lpstrInitialDir holds only a pointer, which must stay valid until
    // DoModal returns.
    const std::string folder = DiskWizardsApp().m_strVirtualDiskFolder;
    dialog.m_ofn.lpstrInitialDir = folder.c_str();
    dialog.m_ofn.lpstrTitle = title;
    if (dialog.DoModal() != IDOK) return std::string();
    return dialog.GetPathName();
}

void ClearPasswordFields(CWnd& dialog, int first, int second) {
    dialog.SetDlgItemText(first, "");
    dialog.SetDlgItemText(second, "");
    if (CWnd* field = dialog.GetDlgItem(first)) field->SetFocus();
}

HICON BannerIcon(UINT id) {
    if (!AfxGetApp()) return nullptr;
    // Never deleted, so the icons outlast static destruction at process end.
    static auto* icons = new std::map<UINT, HICON>;
    static std::mutex guard;
    std::lock_guard<std::mutex> hold(guard);
    HICON& loaded = (*icons)[id];
    // A failed load leaves nullptr in the map, so the next call for that id tries again.
    if (!loaded) loaded = AfxGetApp()->LoadIcon(id);
    return loaded;
}

void AttachBanner(CDialog* dialog, CBannerCtrl& banner, UINT icon, const char* title, const char* subtitle) {
    banner.SetHeader(BannerIcon(icon), title, subtitle);
    banner.AttachToDialog(dialog);
    banner.ShiftChildren(dialog);
}

} // namespace hv::components
