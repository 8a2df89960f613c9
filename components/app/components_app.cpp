#include "components/app/components_app.h"
#include "certificates/profile_store.h"
#include "certificates/sheet_objects.h"

#include "components/app/components_forms.h"
#include "components/config/driver_config_sheet.h"
#include "components/disks/disk_creator_wizard.h"
#include "components/driver_setup/driver_wizard.h"
#include "components/mount/mount_common.h"
#include "components/mount/mount_wizard.h"
#include "components/profile/disk_profile_sheet.h"
#include "documents/document_file.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/help.h"
#include "platform/ui/resources.h"
#include "shared/core/virtual_disk_folder.h"
#include "volume/client/driver_client.h"
#include "volume/client/ui/volume_ui.h"

#include <QApplication>

#include <sys/stat.h>

namespace {
hv::ui::ModuleState g_state;
bool g_started = false;

// The library's own address, so the module folder is the folder of the file holding this code.
void ModuleAnchor() {}

} // namespace

namespace hv::components {

hv::ui::ModuleState& ModuleState() { return g_state; }

CComponentsApp& App() {
    static CComponentsApp app;
    return app;
}

bool StartLibrary(std::string* error) {
    if (g_started) return true;
    g_state.name = "QPNComponents";
    if (!App().Load(error)) return false;
    RegisterDocumentClasses();
    // This library carries its own copy of the volume core: its mount, creation and
    // password messages reach a window only through this binding.
    BindVolumeUserInterface();
    // The briefcases' media pack is burnt by a person: the writers on offer are the
    // machine's real drives (and the image files of the user's setting).
    hv::burn::SetScanRealDrives(true);
    g_started = true;
    return true;
}

void StopLibrary() {
    if (!g_started) return;
    UnregisterDocumentClasses();
    UnbindVolumeUserInterface();
    App().ExitInstance();
    g_started = false;
}

bool LibraryStarted() { return g_started; }

ExportScope::ExportScope() : scope_(g_state) { App().EnsureMainWindow(); }
ExportScope::~ExportScope() = default;

LONG WriteVirtualDiskFolderValue(const std::string& folder) {
    // The user's profile store under the Brevolt key (a store starts on the machine's).
    CProfileStore store;
    return store.UseCurrentUser().WriteString("HalvornVirtualStore", "VirtualDiskFolder", folder) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

} // namespace hv::components

CComponentsApp::CComponentsApp() : CModuleApp("QPNComponents") {
    SetModuleState(&g_state);
    g_state.app = this;
    hv::components::SetDiskWizardsApp(this);
    m_formParentRule = FormParentRule::Desktop;
    m_bCDWriter = 0;
    m_bDVDWriter = 0;
}

CComponentsApp::~CComponentsApp() {
    hv::components::ClearDiskWizardsApp(this);
    g_state.app = nullptr;
}

BOOL CComponentsApp::InitInstance() {
    std::string ignored;
    return Load(&ignored) ? TRUE : FALSE;
}

bool CComponentsApp::Load(std::string* error) {
    m_bCDWriter = 0;
    m_bDVDWriter = 0;
    if (!CModuleApp::InitInstance()) {
        *error = "the application object did not start";
        return false;
    }
    // The sheet base of this library: its six forms and its behaviours.
    ConfigureSheetBase(hv::components::ComponentsSheetBase());
    hv::components::InstallConfigurationSheet();
    hv::components::InstallDiskCreatorWizard();
    hv::components::InstallMountWizard();
    hv::components::InstallDriverWizard();
    hv::components::InstallDiskProfileSheet();
    // Sheets own a smartcard session and the enrolment settings; PINs are asked for with
    // the suite's dialog; the smartcard pages read this product's security policy key.
    InitCertificatesLibrary(TRUE);

    const std::string folder = win32::ModuleFolder(reinterpret_cast<const void*>(&ModuleAnchor));
    if (folder.empty()) {
        *error = "the library cannot find its own file";
        return false;
    }
    SetModuleFolder(folder);

    HINSTANCE resources = hv::ui::LoadResourceLibrary(m_strModuleFolder + "libHVRes.so");
    if (!resources) {
        *error = "cannot load the resource library " + m_strModuleFolder + "libHVRes.so";
        return false;
    }
    m_hResources = resources;
    m_bResourcesOwned = true;
    g_state.resources = resources;

    // The virtual-disk folder: the documents folder and "My Secure Virtual Disks".
    std::string disks = hv::shell::SpecialFolderPath(CSIDL_PERSONAL);
    if (!disks.empty()) {
        if (disks.back() != '/') disks += '/';
        disks += hv::components::kVirtualDiskFolderName;
    }
    hv::components::WriteVirtualDiskFolderValue(disks);
    m_strVirtualDiskFolder = disks;
    if (hv::shared::MakeVirtualDiskFolder(disks, 0700, error) != ERROR_SUCCESS) return false;

    m_pszHelpFilePath = m_strModuleFolder + "QUOVAN.chm";
    return true;
}

void CComponentsApp::EnsureMainWindow() {
    if (m_hiddenWindow || !qApp) return;
    auto window = std::make_unique<CWnd>();
    // Every style bit but WS_VISIBLE: the window is never shown.
    if (!window->CreateEx(0, "STATIC", "HVX", 0xEFFFFFFF & ~static_cast<DWORD>(WS_CHILD), 0, 0, 0, 0, nullptr, 0))
        return;
    m_hiddenWindow = std::move(window);
    m_pMainWnd = m_hiddenWindow.get();
}

int CComponentsApp::ExitInstance() {
    try {
        {
            // Releases the library's handles to the driver's control device.
            CDriverClient client;
        }
        if (m_hiddenWindow) {
            if (qApp) m_hiddenWindow->DestroyWindow();
            else (void)m_hiddenWindow.release(); // its widget went with the application
        }
        m_hiddenWindow.reset();
        m_pMainWnd = nullptr;
        if (m_hResources && m_bResourcesOwned) hv::ui::FreeResourceLibrary(m_hResources);
        m_hResources = nullptr;
        m_bResourcesOwned = false;
        g_state.resources = nullptr;
    } catch (...) {
        // shutting down: what could not be released goes with the process
    }
    return CModuleApp::ExitInstance();
}

void CComponentsApp::WinHelp(DWORD_PTR, UINT) { HtmlHelp(nullptr, m_pszHelpFilePath.c_str(), HH_DISPLAY_TOPIC, 0); }
