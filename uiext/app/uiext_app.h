// The UI extension library's application object: what happens when the library is loaded
// into a program and when it is unloaded, its folders, message boxes, forms and the few
// services its code calls on it.
//
// Loading runs in the library's static initialisation, before the program has a
// QApplication: every step makes no window (the main window is an object without one).
// The certificates library starts at the first entry into the module state that finds a
// QApplication.
#pragma once

#include "shared/app/module_app.h"
#include "shared/core/os_version.h"

#include <memory>
#include <string>

class CUiExtApp : public CModuleApp {
public:
    CUiExtApp();
    ~CUiExtApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;
    int Run() override { return CModuleApp::Run(); }

    // The steps of loading; false when the library does not load, with the message to
    // print in *error (empty: the load fails without one).
    bool Load(std::string* error);

    // Starts the System Information tool; when neither of its programs starts, says so.
    // The start's success answer (above 32) or the message box's.
    int LaunchSystemInfo();
    // The System Information program's path from the machine hive; TRUE when it exists.
    BOOL GetSystemInfoPath(CString& path);
    // DllGetVersion of a library (a bare name: in the module folder; otherwise an absolute
    // path): (major << 16) | minor, 0 when it cannot be had.
    DWORD GetDllVersion(LPCTSTR file);
    // Calls DllRegisterServer of the library of that name in the module folder, or of its
    // copy in the machine-level library folder; FALSE when the library cannot be loaded.
    BOOL RegisterServerDll(LPCTSTR file, BOOL copy_to_system);
    // Handles the waiting events; TRUE.
    BOOL PumpWaitingMessages();
    // The about box animated from and to the window's rectangle, or the screen's.
    void ShowAboutBox(CWnd* window);
    // The high encryption pack's installer for this system below the host program's folder;
    // FALSE on Win32s. The second form answers for a given version record.
    BOOL GetEncryptionPackPath(CString& path);
    BOOL GetEncryptionPackPath(CString& path, const OsVersionInfo& version);

    HINSTANCE m_hTextDll = nullptr; // BVAddRes: the privacy tool's texts
    BYTE m_bNT4OrEarlier = FALSE;

private:
    std::unique_ptr<CWnd> m_mainWindow;
};

namespace hv::uiext {

// The library's module state and application object.
hv::ui::ModuleState& ModuleState();
CUiExtApp& App();

// Builds the library's static objects (once) and loads it, as the shared library's static
// initialisation does; the test programs that link the library's code call it. false with
// the message to print (possibly none).
bool StartLibrary(std::string* error);
// Unloads it again (ExitInstance).
void StopLibrary();
bool LibraryStarted();

// What every export does first: enters the module state for the scope; the first entry
// with a QApplication starts the certificates library.
class ExportScope {
public:
    ExportScope();
    ~ExportScope();
    ExportScope(const ExportScope&) = delete;
    ExportScope& operator=(const ExportScope&) = delete;

private:
    hv::ui::ModuleStateScope scope_;
};

inline constexpr const char* kVirtualDiskFolderName = "My Secure Virtual Disks";
inline constexpr const char* kSystemInformationMissing = "System Information component is not installed.";

} // namespace hv::uiext
