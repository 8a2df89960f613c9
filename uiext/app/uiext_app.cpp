#include "uiext/app/uiext_app.h"

#include "certificates/profile_store.h"
#include "certificates/sheet_objects.h"
#include "components/mount/mount_common.h"
#include "legacy/ui/legacy_forms.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/resources.h"
#include "platform/win32/com_types.h"
#include "shared/animation/about_box.h"
#include "shared/core/system_tools.h"
#include "shared/core/virtual_disk_folder.h"
#include "shared/forms/forms_registry.h"
#include "shared/html/html_dialog.h"
#include "shredder/api.h"
#include "shredder/engine.h"
#include "shredder/random_pool.h"
#include "tools/ui/cleanup_sheet.h"
#include "tools/ui/shred_results_dlg.h"
#include "tools/velkrist_settings.h"
#include "uiext/app/tools.h"

#include <QApplication>

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

namespace {
hv::ui::ModuleState g_state;
bool g_started = false;
bool g_certificates_started = false;

// The library's own address, so the module folder is the folder of the file holding this code.
void ModuleAnchor() {}

// A start's success answer, as the shell's is (above 32).
constexpr int kStarted = 33;

// DllGetVersion's record.
struct DllVersionInfo {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
};
static_assert(sizeof(DllVersionInfo) == 20);
typedef HRESULT (*DllGetVersionFn)(DllVersionInfo*);
typedef HRESULT (*DllRegisterServerFn)();

// A library named by the callers: a bare name lies in the module folder, anything else must
// be an absolute path (no search path, no current folder: a planted library would run).
std::string LibraryPathOf(const std::string& folder, const char* file) {
    if (!file || !*file) return "";
    const std::string name = file;
    if (name.front() == '/') return name;
    if (name.find('/') != std::string::npos || name == "." || name == "..") return "";
    return folder + name;
}

BOOL CallRegisterServer(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return FALSE;
    if (auto fn = reinterpret_cast<DllRegisterServerFn>(dlsym(library, "DllRegisterServer"))) fn();
    dlclose(library);
    return TRUE;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool ReadMachineText(const char* key_path, const char* name, std::string* out) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer - 1, type = 0;
    const bool ok =
        RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ);
    RegCloseKey(key);
    if (ok) *out = buffer;
    return ok;
}

// The static objects that live from the library's load to its unload, built before the
// application initialises: the HTML engine loader, the shredder engine's locks, event and
// random pool, and the parent form entry (the form entries themselves are the forms
// registry's). Built once per process.
void BuildStaticObjects() {
    static std::once_flag once;
    std::call_once(once, [] {
        hv::uiext::App();
        static CMshtmlLoader mshtml;
        ShredTaskTableLock();
        ShredStartCountLock();
        ShredEngineRunningEvent();
        shred::RandomPoolInit();
        BaseSheetFormEntry();
        GetFormsRegistry();
        // The privacy tool's settings, bound for the library's life.
        static CVelkristSettings velkrist;
        BindVelkristSettings(&velkrist);
    });
}
} // namespace

namespace hv::uiext {

hv::ui::ModuleState& ModuleState() {
    return g_state;
}

CUiExtApp& App() {
    static CUiExtApp app;
    return app;
}

bool StartLibrary(std::string* error) {
    if (g_started) return true;
    g_state.name = "HV_UIEXT";
    BuildStaticObjects();
    if (!App().Load(error)) return false;
    hv::legacy::StartLegacyWizards();
    g_started = true;
    return true;
}

void StopLibrary() {
    if (!g_started) return;
    hv::legacy::StopLegacyWizards();
    App().ExitInstance();
    g_started = false;
    g_certificates_started = false;
}

bool LibraryStarted() {
    return g_started;
}

ExportScope::ExportScope() : scope_(g_state) {
    if (!g_certificates_started && qobject_cast<QApplication*>(QCoreApplication::instance())) {
        g_certificates_started = true;
        // The PIN prompt, the certificate viewer and the certificate sheet's form.
        InitCertificatesLibrary();
    }
}

ExportScope::~ExportScope() = default;

} // namespace hv::uiext

CUiExtApp::CUiExtApp() : CModuleApp("HV_UIEXT") {
    SetModuleState(&g_state);
    g_state.app = this;
    // The legacy disk wizards are the components' pages, which know the library as this.
    hv::components::SetDiskWizardsApp(this);
    m_formParentRule = FormParentRule::Foreground;
}

CUiExtApp::~CUiExtApp() {
    hv::components::ClearDiskWizardsApp(this);
    g_state.app = nullptr;
}

BOOL CUiExtApp::InitInstance() {
    std::string ignored;
    return Load(&ignored) ? TRUE : FALSE;
}

bool CUiExtApp::Load(std::string* error) {
    error->clear();
    if (!CModuleApp::InitInstance()) return false;
    // The forms of this library: its eight, none opening a placeholder; the sheet classes
    // the library carries install their create functions.
    SheetBaseConfiguration forms = UiExtensionSheetBase();
    forms.placeholders = false;
    ConfigureSheetBase(forms);
    hv::uiext::InstallFormFactories();

    // COM class factories and COM itself have no counterpart here.

    // The library's own file, whatever its name, and the resource library beside it (by
    // its full path only: one of that name elsewhere would run its code in our programs).
    const std::string folder = win32::ModuleFolder(reinterpret_cast<const void*>(&ModuleAnchor));
    if (folder.empty()) return false;
    SetModuleFolder(folder);
    if (!m_hResources) m_hResources = hv::ui::LoadResourceLibrary(m_strModuleFolder + "libHVRes.so");
    if (!m_hResources) return false;
    g_state.resources = m_hResources;
    // The text library beside it, by its full path too; without it the cleanup sheet keeps
    // its own texts.
    if (!m_hTextDll) m_hTextDll = hv::ui::LoadResourceLibrary(m_strModuleFolder + "libBVAddRes.so");
    InitCleanupTools(m_hTextDll);

    OsVersionInfo version{};
    COsVersion().GetVersionInfo(version);
    g_bPlatformNT() = version.dwUnderlyingPlatformId == PLATFORM_NT;

    ShredEngineStart();
    // The engine's windows, reports, options sheet and texts are this library's.
    ShredBindUserInterface(m_hTextDll);
    // Held to the end of loading, as the engine's own calls would find the table.
    shred::ShredLockGuard table(ShredTaskTableLock());
    for (int slot = 0; slot < kShredTaskSlots; ++slot)
        ShredTaskTable()[slot].reset();

    CString pack;
    GetEncryptionPackPath(pack);

    // Common controls need no start here. The main window is an object without a window:
    // the platform refuses a child window without a parent.
    m_mainWindow = std::make_unique<CWnd>();
    m_pMainWnd = m_mainWindow.get();

    // The virtual-disk folder, published at every load and never read back.
    std::string documents = hv::shell::SpecialFolderPath(CSIDL_PERSONAL);
    if (!documents.empty()) {
        if (documents.back() != '/') documents += '/';
        const std::string disks = documents + hv::uiext::kVirtualDiskFolderName;
        CProfileStore store;
        store.UseCurrentUser().SetValue("HalvornVirtualStore", "VirtualDiskFolder", disks);
        m_strVirtualDiskFolder = disks;
    }
    // A new user may have no documents folder yet: it is made with the disk folder.
    if (!Exists(m_strVirtualDiskFolder) &&
        hv::shared::MakeVirtualDiskFolder(m_strVirtualDiskFolder, 0777, error) != ERROR_SUCCESS)
        return false;

    m_pszHelpFilePath = m_strModuleFolder + "Brevolt.chm";
    return true;
}

int CUiExtApp::ExitInstance() {
    try {
        // The window object has no widget: nothing on screen is touched.
        m_pMainWnd = nullptr;
        m_mainWindow.reset();
        {
            shred::ShredLockGuard count(ShredStartCountLock());
            ShredStartCount() = 0;
            ShredEngineRunningEvent().Reset();
        }
        // The engine counts as stopped: every task left in the table is deleted.
        ShredEngineStop();
        if (m_hResources) hv::ui::FreeResourceLibrary(m_hResources);
        m_hResources = nullptr;
        if (m_hTextDll) hv::ui::FreeResourceLibrary(m_hTextDll);
        m_hTextDll = nullptr;
        g_state.resources = nullptr;
    } catch (...) {
        // shutting down: what could not be released goes with the process
    }
    return CModuleApp::ExitInstance();
}

int CUiExtApp::LaunchSystemInfo() {
    if (hv::shared::StartSystemInformation()) return kStarted;
    return AfxMessageBox(hv::uiext::kSystemInformationMissing, MB_OK);
}

BOOL CUiExtApp::GetSystemInfoPath(CString& path) {
    path.clear();
    std::string found;
    if (!ReadMachineText("Software\\Microsoft\\Shared Tools\\MSInfo", "Path", &found)) {
        found.clear();
        if (ReadMachineText("Software\\Microsoft\\Shared Tools Location", "MSInfo", &found)) {
            if (!found.empty() && found.back() != '/') found += '/';
            found += "MSInfo32.exe";
        }
    }
    path = found;
    return Exists(found) ? TRUE : FALSE;
}

DWORD CUiExtApp::GetDllVersion(LPCTSTR file) {
    const std::string path = LibraryPathOf(m_strModuleFolder, file);
    if (path.empty()) return 0;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return 0;
    DWORD version = 0;
    if (auto fn = reinterpret_cast<DllGetVersionFn>(dlsym(library, "DllGetVersion"))) {
        DllVersionInfo info{};
        info.cbSize = sizeof info;
        if (SUCCEEDED(fn(&info))) version = (info.dwMajorVersion << 16) | (info.dwMinorVersion & 0xFFFF);
    }
    dlclose(library);
    return version;
}

BOOL CUiExtApp::RegisterServerDll(LPCTSTR file, BOOL copy_to_system) {
    const std::string source = LibraryPathOf(m_strModuleFolder, file);
    if (source.empty() || (file && file[0] == '/')) return FALSE; // a name in the module folder
    if (!copy_to_system) return CallRegisterServer(source);
    const std::string folder = hv::locations::MachineLibraryDir();
    const std::string target = folder + "/" + file;
    hv::locations::EnsureDirectory(folder);
    CopyFile(source.c_str(), target.c_str(), TRUE);
    if (!Exists(target)) return FALSE;
    return CallRegisterServer(target);
}

BOOL CUiExtApp::PumpWaitingMessages() {
    // A quit request made meanwhile stays queued for the event loop it was made for.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    return TRUE;
}

void CUiExtApp::ShowAboutBox(CWnd* window) {
    hv::shared::ShowAnimatedPage(m_strModuleFolder + "HELP/aboutbv.htm",
                                 hv::shared::WindowOrScreenRect(window ? window->m_hWnd : nullptr));
}

BOOL CUiExtApp::GetEncryptionPackPath(CString& path) {
    OsVersionInfo version{};
    if (!COsVersion().GetVersionInfo(version)) return FALSE;
    return GetEncryptionPackPath(path, version);
}

BOOL CUiExtApp::GetEncryptionPackPath(CString& path, const OsVersionInfo& version) {
    const std::string program = win32::ProgramFolder();
    if (program.empty()) return FALSE;
    path = program + "/High Encryption Pack/";
    const DWORD major = version.dwUnderlyingMajorVersion, minor = version.dwUnderlyingMinorVersion;
    switch (version.dwUnderlyingPlatformId) {
    case PLATFORM_WIN32S:
        return FALSE;
    case PLATFORM_WIN9X:
        if (major == 4 && (minor == 0 || minor == 10)) path += "Windows 95_98_NT/ie5dom.exe";
        break;
    case PLATFORM_NT:
        if (major <= 4) {
            path += "Windows 95_98_NT/ie5dom.exe";
            m_bNT4OrEarlier = TRUE;
        } else if (major == 5 && minor == 0) {
            path += "Windows 2000/ENCPACK.EXE";
        }
        break;
    default:
        break;
    }
    return TRUE;
}
