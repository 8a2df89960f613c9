// The application object and per-library module state of the class library, the message
// box service, the beep seam and posting work to the GUI thread.
//
// Each shared library of the suite has one ModuleState: its resource library handle, its
// own folder and its application object. Exported functions switch to their library's
// state for the length of the call (ModuleStateScope), so that resource loading by
// number, message boxes and the module folder are that library's.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/module_state.h"
#include "platform/ui/win_types.h"

#include <functional>
#include <string>

class CWinApp;
class CWnd;

namespace hv::ui {

// ---- message boxes -------------------------------------------------------------------------------
struct MessageBoxRequest {
    HWND parent = nullptr;
    std::string text;
    std::string caption;
    UINT type = MB_OK;
};
// Shows a message box and returns the button pressed (IDOK, IDYES...). The real service
// shows a modal QMessageBox; tests install an answering fake.
using MessageBoxService = std::function<int(const MessageBoxRequest&)>;
// Installs a service; an empty function restores the real one. Returns the previous one.
MessageBoxService SetMessageBoxService(MessageBoxService service);
int ShowNativeMessageBox(const MessageBoxRequest& request);

// ---- beeps ------------------------------------------------------------------------------------------
using BeepHook = std::function<void(UINT type)>;
// Replaces the sound of MessageBeep (tests count beeps); empty restores the real one.
BeepHook SetBeepHook(BeepHook hook);

// ---- GUI thread ----------------------------------------------------------------------------------------
// Runs `work` on the GUI thread (queued; returns at once). Safe from any thread.
void PostToGuiThread(std::function<void()> work);
// Runs `work` on the GUI thread and waits for it; at once when already there or when there is
// no application. The GUI thread must not be waiting for the caller.
void RunOnGuiThreadAndWait(const std::function<void()>& work);
bool IsGuiThread();

// ---- shell seam for links ----------------------------------------------------------------------------
// Opens an http, https or mailto address in the user's programs. Tests replace it.
using UrlOpener = std::function<bool(const std::string& url)>;
UrlOpener SetUrlOpener(UrlOpener opener);
bool OpenUrl(const std::string& url);

} // namespace hv::ui

int MessageBox(HWND parent, LPCSTR text, LPCSTR caption, UINT type);
BOOL MessageBeep(UINT type);

// The class library's application object. A library's object registers itself in the
// module state that is current when it is constructed (or with SetModuleState).
class CWinApp {
public:
    explicit CWinApp(LPCTSTR app_name = nullptr);
    virtual ~CWinApp();

    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    virtual int Run() { return 0; }
    // Every message box of the library comes here (AfxMessageBox). The base shows the
    // platform's message box captioned with the application name.
    virtual int DoMessageBox(LPCTSTR text, UINT type, UINT help_id);

    void SetModuleState(hv::ui::ModuleState* state);
    hv::ui::ModuleState* GetModuleState() const { return m_pModuleState; }
    HICON LoadIcon(UINT id) const;
    HICON LoadIcon(LPCTSTR name) const;
    HCURSOR LoadCursor(UINT id) const;
    HCURSOR LoadStandardCursor(UINT id) const;

    CString m_pszAppName;
    CString m_pszHelpFilePath;
    CWnd* m_pMainWnd = nullptr;

private:
    hv::ui::ModuleState* m_pModuleState = nullptr;
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE h);
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT help_id = 0);
int AfxMessageBox(UINT text_id, UINT type = MB_OK, UINT help_id = UINT(-1));
