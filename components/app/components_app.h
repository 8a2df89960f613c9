// The components library's application object: what happens when the library is loaded
// into a program and when it is unloaded, its folders, message boxes and help.
//
// Widgets cannot exist before the program's QApplication, so loading is split: Load (the
// library's static initialisation) does every step that makes no window; the hidden
// main window "HVX" is made on the first entry into the module state (EnterModule).
#pragma once

#include "shared/app/module_app.h"

#include <memory>
#include <string>

class CComponentsApp : public CModuleApp {
public:
    CComponentsApp();
    ~CComponentsApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;
    int Run() override { return CModuleApp::Run(); }
    // Ignores both arguments and opens the library's help file.
    void WinHelp(DWORD_PTR data, UINT command);

    // The non-window steps of loading; false with the reason in *error.
    bool Load(std::string* error);
    // Makes the hidden main window once a QApplication exists.
    void EnsureMainWindow();

    BYTE m_bCDWriter = 0;
    BYTE m_bDVDWriter = 0;

private:
    std::unique_ptr<CWnd> m_hiddenWindow;
    bool m_bResourcesOwned = false;
};

namespace hv::components {

// The library's module state and application object.
hv::ui::ModuleState& ModuleState();
CComponentsApp& App();

// Loads the library's state (what the shared library's static initialisation does); the
// test programs that link the library's code call it once. false with the reason.
bool StartLibrary(std::string* error);
// Unloads it again.
void StopLibrary();
bool LibraryStarted();

// What every export does first: enters the module state for the scope and makes the
// hidden window when a QApplication exists.
class ExportScope {
public:
    ExportScope();
    ~ExportScope();
    ExportScope(const ExportScope&) = delete;
    ExportScope& operator=(const ExportScope&) = delete;

private:
    hv::ui::ModuleStateScope scope_;
};

// The virtual-disk folder's name below the user's documents folder.
inline constexpr const char* kVirtualDiskFolderName = "My Secure Virtual Disks";

// Writes "VirtualDiskFolder" under Software\Pellory\Brevolt\HalvornVirtualStore of the
// current user, through the profile store.
LONG WriteVirtualDiskFolderValue(const std::string& folder);

} // namespace hv::components
