// What the mount dialogs, the mount wizard and the driver setup wizard share: the waits of
// their workers (a seam tests shorten), message boxes shown on the GUI thread from any
// thread, the passphrase checks, the smartcard rules and the drive-letter lists.
#pragma once

#include "platform/ui/ui.h"

#include <functional>
#include <string>

class CBannerCtrl;
class CModuleApp;
class SmartcardSession;

namespace hv::components {

// The application object of the library the disk wizards run in (the components library or
// the UI extension library): its virtual-disk folder, resource library, module folder and
// hidden main window. Each library's application object names itself when it is built and
// withdraws when it goes; the pages know it only as this.
void SetDiskWizardsApp(CModuleApp* app);
// Withdraws `app` when it is the one named.
void ClearDiskWizardsApp(CModuleApp* app);
// The application named; throws std::logic_error when no library has named one.
CModuleApp& DiskWizardsApp();

// The workers' pauses between their steps (default: really sleeps). Returns the previous one;
// nullptr restores the default.
using WizardSleeper = std::function<void(int milliseconds)>;
WizardSleeper SetWizardSleeper(WizardSleeper sleeper);
void WizardSleep(int milliseconds);

// Runs `work` on the GUI thread and waits for its answer (at once when already there).
int CallOnGuiThread(const std::function<int()>& work);

// How the process ends where a wizard must end it (after a driver run with the end-process
// flag, or out of memory during a creation): by default at once, without running static
// destructors under the dialogs still on the stack. Returns the previous one; nullptr
// restores the default.
using ProcessExitFunction = std::function<void(int code)>;
ProcessExitFunction SetProcessExitFunction(ProcessExitFunction function);
void ExitProcessNow(int code);
// The container file dialog of the disk wizards and dialogs (an open or a save dialog), in
// the virtual-disk folder; the process's current folder is left alone. Empty when nothing
// was chosen.
std::string BrowseForDiskFile(CWnd* parent, const char* title, BOOL open = TRUE);
// After "Please re-enter": both password fields emptied, the cursor in the first.
void ClearPasswordFields(CWnd& dialog, int first, int second);
// The library's message box, from any thread (a worker waits for the answer).
int DiskMessageBox(const std::string& text, UINT type = MB_OK);

// Passphrases are kept in the volume header's 64-byte record: a longer one is refused.
inline constexpr size_t kMaxPassphraseBytes = 64;
inline constexpr const char* kPassphraseTooLong =
    "The passphrase is longer than 64 bytes. Please enter a shorter passphrase.";

// The smartcard rule of the wizards' pages: answers Derived (the password is in *password),
// Typed (the user types it: the policy or the settings leave smartcards out, or no password
// could be derived) or Stay (a message was shown; the page stays).
enum class SmartcardRule { Typed, Derived, Stay };
SmartcardRule ApplyWizardSmartcardRule(SmartcardSession* session, CString* password);
// Whether the page of the passphrase would be skipped: policy, settings, card, profile and
// derivation all say yes (the password is then in *password).
bool SmartcardPasswordAvailable(SmartcardSession* session, CString* password);

// The smartcard start of the mount dialogs: FALSE when the dialog must end with Cancel (the
// message was shown). The password edit is enabled unless a derived password fills it.
BOOL SmartcardStartOfMountDialog(CDialog* dialog, SmartcardSession& session, int password_id);
// The same with the smartcard right of another policy given, and the wait cursor shown or not
// while the card is verified.
BOOL SmartcardStartOfMountDialog(CDialog* dialog, SmartcardSession& session, int password_id,
                                 bool smartcard_granted, bool wait_cursor);

// Fills a combo box with the free drive letters from D: ("X:", item data the drive code)
// and selects the first.
void FillFreeDriveLetters(CComboBox& combo);
// After a mount that failed (its letter may have been taken meanwhile): the free letters
// again, the chosen one kept while it is free, else the next free one after it chosen.
// False when the chosen letter is no longer offered.
bool RefillFreeDriveLetters(CComboBox& combo);

// "\??\" in front of a device or file path of the driver's records is not shown.
std::string WithoutNtPrefix(const std::string& path);

// A banner's icon of the application's resources, loaded once and kept for the process, as
// the system keeps those LoadIcon gives (a banner only borrows its icon); nullptr without one.
HICON BannerIcon(UINT id);
// Puts the header banner over a dialog with its icon, title and subtitle.
void AttachBanner(CDialog* dialog, CBannerCtrl& banner, UINT icon, const char* title, const char* subtitle);

} // namespace hv::components
