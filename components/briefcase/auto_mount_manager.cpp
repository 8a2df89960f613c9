/*
 * Shows the registered virtual disks in one dialog with two faces, list management and media pack,
 * chosen by m_bPackMode before the dialog runs. FillList turns the stored mount list into rows,
 * and UpdateButtons enables the actions that fit the current row. The handlers check the row
 * again, act on the mount list, the driver or the burning toolkit, and call FillList when the rows
 * may have changed. Burning first runs DetectMediaWriters, whose flags on the application object
 * then steer the size checks. The toolkit's project and options are shared state too, so the order
 * of its calls matters.
 */
#include "components/briefcase/auto_mount_manager.h"

#include "components/app/components_app.h"
#include "components/records/mount_records.h"
#include "platform/burn/burn_dialogs.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "shared/lists/file_dialogs.h"
#include "shared/lists/folder_browser.h"
#include "volume/client/driver_client.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>

using hv::components::App;
namespace burn = hv::burn;

namespace {
constexpr const char* kDiskFilter = "QUOVAN Virtual Disk Files (*.HVD)|*.HVD||";

// Gives the part after the last slash: "/disks/a.HVD" becomes "a.HVD", and a path without a slash
// comes back whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies text into a fixed field, always ended by a zero.
template <size_t N> void SetField(char (&field)[N], const std::string& text) {
    // snprintf cuts text that does not fit: with N = 4, "QUOVAN" is stored as "QUO" plus the zero.
    snprintf(field, N, "%s", text.c_str());
}

// Starts from a zeroed struct and puts the toolkit's leave markers into the listed fields. Callers
// pass the result through GetOptions, change the few fields they care about and hand it to
// SetOptions.
burn::BurnOptions LeaveOptions() {
    burn::BurnOptions o{};
    SetField(o.volume_label, burn::kLeaveText);
    SetField(o.boot_image, burn::kLeaveText);
    o.session_to_continue = o.write_speed = o.copies = burn::kLeaveInt;
    o.joliet = o.bootable = o.finalize = o.test_write = o.underrun_off = o.verify = o.reserved1 = o.eject =
        burn::kLeaveByte;
    return o;
}

// The image-file writers of the setting, each offered to the toolkit once per process with
// its capability bits.
void OfferImageWriters() {
    static std::map<std::string, uint32_t> offered;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, MOUNT_LIST_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD type = 0, size = 0;
    std::string data;
    // The first query only asks for type and size. A value of another type, an empty one or one of
    // 1 MB and more leaves data empty, and the loop below then has nothing to do.
    if (RegQueryValueEx(key, kImageWritersValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size > 0 && size < (1u << 20)) {
        data.resize(size);
        if (RegQueryValueEx(key, kImageWritersValue, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()),
                            &size) != ERROR_SUCCESS)
            data.clear();
        // The second query may report fewer bytes than the first, so the buffer is cut to what was
        // really read. After a failed read data is already empty, and the minimum keeps it so.
        data.resize(std::min<size_t>(size, data.size()));
    }
    RegCloseKey(key);
    size_t start = 0;
    // Walks the zero-separated strings and splits each at its first space, so the path itself may
    // contain spaces: "0x10 /img/a b.iso" gives the bits 16 and the path "/img/a b.iso". The empty
    // string that ends the list has no space and is skipped.
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        const std::string item = data.substr(start, end - start);
        start = end + 1;
        const size_t space = item.find(' ');
        if (space == std::string::npos || space + 1 >= item.size()) continue;
        char* rest = nullptr;
        const unsigned long caps = strtoul(item.substr(0, space).c_str(), &rest, 0);
        // The whole first word must be a number; "12x /img/a.iso" stops at the x and is passed
        // over.
        if (!rest || *rest) continue;
        const std::string path = item.substr(space + 1);
        if (offered.count(path)) continue;
        // Only accepted paths are remembered, so a writer the toolkit refused is offered again at
        // the next detection.
        if (burn::AddPseudoDrive(path, static_cast<uint32_t>(caps)) == burn::BS_OK) offered[path] = caps;
    }
}
} // namespace

std::vector<std::string> MediaPackFiles() {
    // The folder name is appended directly, so m_strModuleFolder has to end with a slash.
    const std::string folder = std::string(App().m_strModuleFolder) + "DVDBurn_Autorun/";
    return {folder + "marrowin.sys", folder + "autorun.exe", folder + "autorun.inf"};
}

void DetectMediaWriters() {
    App().m_bCDWriter = 0;
    App().m_bDVDWriter = 0;
    // The image writers must be offered before GetDevices asks for the list, or they could not
    // appear in it.
    OfferImageWriters();
    burn::CreateProject(burn::kProjectIso9660);
    burn::BurnOptions options = LeaveOptions();
    burn::GetOptions(&options);
    SetField(options.volume_label, "QUOVAN");
    burn::SetOptions(options);
    burn::DeviceEntry devices[26] = {};
    // Goes in as the capacity of the array and comes back as the number of devices. The loop tests
    // against 26 as well, so a larger count cannot run past the array.
    int32_t count = 26;
    if (burn::GetDevices(devices, &count, 1) != burn::BS_OK || count <= 0) return;
    for (int i = 0; i < count && i < 26; ++i) {
        // GetDeviceCapabilities takes no device argument and answers for the selected one, so a
        // device that cannot be selected is skipped; otherwise the bits of the previous one would
        // be counted for it. One device may set both flags.
        if (burn::SetDevice(devices[i].text[0]) != burn::BS_OK) continue;
        uint32_t caps = 0;
        if (burn::GetDeviceCapabilities(&caps) != burn::BS_OK) continue;
        if (caps & (burn::BS_CAP_WRITE_CDR | burn::BS_CAP_WRITE_CDRW)) App().m_bCDWriter = 1;
        if (caps & (burn::BS_CAP_WRITE_DVDR | burn::BS_CAP_WRITE_DVDRW | burn::BS_CAP_WRITE_DVDPR |
                    burn::BS_CAP_WRITE_DVDPRW | burn::BS_CAP_WRITE_DVDRAM | burn::BS_CAP_WRITE_DVDPR_DL))
            App().m_bDVDWriter = 1;
    }
}

namespace {
// One row per button: control id, icon, and whether it belongs to the pack mode. IDOK is shown in
// both modes whatever its flag says. The order is that of m_Buttons, and OnInitDialog relies on
// both having seven entries.
constexpr struct {
    int id;
    UINT icon;
    bool pack;
} kAutoButtons[7] = {{1090, 1087, false}, {1082, 1086, false}, {1083, 1097, false}, {IDOK, 142, true},
                     {1051, 1125, false}, {1052, 1084, true},  {1053, 1084, true}};
} // namespace

// The ids are those of kAutoButtons. IDOK gets no handler here, so closing the dialog stays with
// the base class.
CAutoMountManager::CAutoMountManager(CWnd* parent) : CDiskListDlg(30072, parent) {
    OnCommandId(1090, [this] { OnRegister(); });
    OnCommandId(1082, [this] { OnMount(); });
    OnCommandId(1083, [this] { OnDismount(); });
    OnCommandId(1051, [this] { OnDeregister(); });
    OnCommandId(1052, [this] { OnCopyPack(); });
    OnCommandId(1053, [this] { OnBurnPack(); });
}

BOOL CAutoMountManager::OnInitDialog() {
    CDialog::OnInitDialog();
    m_List.SubclassDlgItem(1033, this);
    for (int i = 0; i < 7; ++i) {
        SetUpButton(m_Buttons[i], kAutoButtons[i].id, kAutoButtons[i].icon);
        // Pack mode leaves IDOK, 1052 and 1053 visible; the normal mode leaves 1090, 1082, 1083,
        // IDOK and 1051.
        const bool shown =
            kAutoButtons[i].id == IDOK || kAutoButtons[i].pack == static_cast<bool>(m_bPackMode);
        m_Buttons[i].ShowWindow(shown ? SW_SHOW : SW_HIDE);
    }
    auto icon = [](UINT id) { return AfxGetApp() ? AfxGetApp()->LoadIcon(id) : nullptr; };
    if (m_bPackMode) {
        m_Banner.SetHeader(
            icon(1109), "Removable Media Pack (CD/DVD/USB)",
            "Select a Virtual Disk and Create a CD/DVD/USB Pack for Mobile and Portable users");
        SetWindowText("Create Media Pack for CD/DVD/USB Disks");
    } else {
        m_Banner.SetHeader(icon(1086), "Auto Mount Manager",
                           "Mount, Dismount, Register and De-Register Virtual Disks");
    }
    m_Banner.AttachToDialog(this);
    m_Banner.ShiftChildren(this);
    ConnectDoubleClick();
    // Comes last because it fills the list control subclassed above and ends by enabling or
    // disabling the buttons.
    FillList();
    return TRUE;
}

void CAutoMountManager::FillList() {
    MountListSettings list;
    list.PurgeMissing(TRUE);
    {
        CDriverClient client;
        if (client.EnsureDriverOpen() == 0) {
            DriveTextList letters, paths;
            DriveValueList values;
            client.GetMountedDrives(letters, values, paths);
        }
    }
    ClearRows();
    for (int i = 0; i < list.m_List.GetCount(); ++i) {
        const CMountEntry& entry = list.m_List.GetAt(i);
        // The stored size in whole megabytes is the fallback. It stays for entries that are not
        // files and for files that stat cannot reach; for the others the current length of the
        // file replaces it.
        std::string size = std::to_string(entry.Size) + " MB";
        struct stat st {};
        if (entry.Type == MOUNT_TYPE_FILE && stat(entry.FileName.c_str(), &st) == 0) {
            char text[64];
            size = StrFormatByteSize64(st.st_size, text, sizeof text);
        }
        AddRow(entry, BaseName(entry.FileName), size, "\\");
    }
    ShowRows({"Volume Name", "Size", "Opened On Drive", "State"});
    UpdateButtons();
}

void CAutoMountManager::UpdateButtons() {
    // With no current row the buttons keep their last state. That is why the handlers test for an
    // empty list and for the row's state themselves instead of relying on a disabled button.
    if (m_nCurrent < 0) return;
    auto enable = [this](int id, bool on) {
        if (CWnd* b = GetDlgItem(id)) b->EnableWindow(on);
    };
    if (m_bPackMode) {
        enable(1052, RowClosed());
        enable(1053, RowClosed());
    } else {
        // Mounting and de-registering need a closed disk, dismounting an open one. Registering
        // does not depend on the row.
        enable(1082, RowClosed());
        enable(1051, RowClosed());
        enable(1083, RowOpen());
        enable(1090, true);
    }
}

void CAutoMountManager::OnRegister() {
    UpdateData(TRUE);
    CFileDialog dialog(TRUE, "*.HVD", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kDiskFilter, this);
    dialog.m_ofn.lpstrTitle = "Select File";
    dialog.m_ofn.lpstrInitialDir = "/";
    if (dialog.DoModal() != IDOK) return;
    const std::string path = dialog.GetPathName();
    struct stat st {};
    // A typed name may not exist or may be a folder; only a regular file is registered, and
    // anything else ends the command without a message.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    MountListSettings list;
    list.PurgeMissing(TRUE);
    for (int i = 0; i < list.m_List.GetCount(); ++i) {
        // Paths are compared as exact text, letter case included.
        if (list.m_List.GetAt(i).FileName == path) {
            AfxMessageBox("This virtual disk is already registered", MB_OK);
            return;
        }
    }
    CMountEntry entry;
    entry.FileName = path;
    // Bytes become whole megabytes, rounded down: 1,572,864 bytes (1.5 MB) are stored as 1, and a
    // file below 1 MB as 0.
    entry.Size = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 20);
    entry.Type = MOUNT_TYPE_FILE;
    // Description stays empty here, and OnDeregister reads that as an ordinary disk, which may be
    // removed from the list again.
    list.m_List.Add(entry);
    list.Save();
    FillList();
    AfxMessageBox("Virtual Disk registered successfully", MB_OK);
}

void CAutoMountManager::OnMount() {
    UpdateData(TRUE);
    if (m_FileNames.empty() || !RowClosed()) return;
    if (MountCurrent()) FillList();
}

void CAutoMountManager::OnDismount() {
    if (m_FileNames.empty() || !RowOpen()) return;
    if (AfxMessageBox("Do you want to dismount this disk?", MB_YESNO) != IDYES) return;
    if (DismountCurrent()) FillList();
}

void CAutoMountManager::OnDeregister() {
    if (m_FileNames.empty() || !RowClosed()) return;
    if (AfxMessageBox("Do you want to de-register this disk?", MB_YESNO) != IDYES) return;
    if (!VerifyBriefcasePassword()) return;
    // The entry is searched by file name in a newly built list, since row numbers need not match
    // the positions in it. The name is copied first because FillList rebuilds the rows.
    const std::string file = m_FileNames[m_nCurrent];
    MountListSettings list;
    list.PurgeMissing(TRUE);
    for (int i = 0; i < list.m_List.GetCount(); ++i) {
        if (list.m_List.GetAt(i).FileName != file) continue;
        // A description marks the entry as a briefcase, which is refused here and stays
        // registered.
        if (!list.m_List.GetAt(i).Description.empty()) {
            AfxMessageBox(
                "This virtual disk represents a Secure Briefcase and it cannot be de-registered. Please "
                "see Briefcase Manager for more assistance",
                MB_OK);
        } else {
            list.m_List.RemoveAt(i);
            list.Save();
        }
        // RemoveAt shifts the later entries, so the loop must not go on with its index after a
        // removal.
        break;
    }
    FillList();
}

void CAutoMountManager::OnCopyPack() {
    UpdateData(TRUE);
    if (m_FileNames.empty() || !RowClosed()) return;
    CFolderBrowser browser("Select Root Folder where CD/DVD/USB Contents will be copied",
                           "Select Removable Media Contents Folder");
    if (!browser.Browse(this) || browser.m_strPath.empty()) return;
    // The container goes first, followed by the autorun files; all of them land directly in the
    // chosen folder, as the closing message expects.
    std::vector<std::string> sources{m_FileNames[m_nCurrent]};
    for (const std::string& f : MediaPackFiles())
        sources.push_back(f);
    if (!CopyWithProgress(sources, browser.m_strPath, "Exporting QUOVAN Virtual Disk to Media Contents..."))
        return;
    AfxMessageBox(
        "CD/DVD/USB Contents are copied to the selected folder. When using CD/DVD burning software, "
        "please make sure that these files are burned to the root folder of the Removable Media "
        "(CD/DVD/USB)",
        MB_OK);
    FillList();
}

void CAutoMountManager::OnBurnPack() {
    UpdateData(TRUE);
    if (!m_bPackMode) return;
    // Detection creates a project of its own and sets a label, so it has to run before the project
    // for this burn is created below. It also refreshes the writer flags that the size checks use.
    DetectMediaWriters();
    if (m_FileNames.empty() || !RowClosed()) return;
    const std::string container = m_FileNames[m_nCurrent];

    burn::BurnOptions options = LeaveOptions();
    burn::CreateProject(burn::kProjectIso9660);
    burn::GetOptions(&options);
    options.finalize = 1;
    options.verify = 0;
    burn::SetOptions(options);
    burn::IsoHeaderInfo header = burn::LeaveHeader();

    std::vector<std::string> sources{container};
    for (const std::string& f : MediaPackFiles())
        sources.push_back(f);
    for (const std::string& source : sources) {
        burn::FileInfo item{};
        SetField(item.source, source);
        // The target is the root of the disc, for the container as well as for the pack files.
        SetField(item.target, "\\");
        item.flag = 0;
        item.value = 0;
        burn::AddFile(item);
    }
    burn::SetISOInfoEx(header);

    struct stat st {};
    if (stat(container.c_str(), &st) == 0) {
        // Whole megabytes decide. 800 MB with only a CD writer is refused; with a DVD writer it
        // gets the reminder about a blank DVD and goes on; 5000 MB with a DVD writer is refused.
        // With neither writer no check applies and the burn dialog call gives the answer. If stat
        // fails, the checks are skipped.
        const uint64_t mb = static_cast<uint64_t>(st.st_size) >> 20;
        const bool cd = App().m_bCDWriter, dvd = App().m_bDVDWriter;
        if (mb > 750 && !dvd && cd) {
            AfxMessageBox("Size of the selected Virtual Disk is more than the space available on CD", MB_OK);
            return;
        }
        if (mb > 4700 && dvd) {
            AfxMessageBox("Size of the selected Virtual Disk is more than the space available on DVD", MB_OK);
            return;
        }
        if (mb >= 751 && mb <= 4649 && dvd)
            AfxMessageBox(
                "QUOVAN has detected that your system has ability to burn DVD(s). Please Make sure that a "
                "blank DVD is inserted for burning large virtual disk",
                MB_OK);
    }
    burn::InstallToolkitDialogs();
    // Without any writer the toolkit opens no dialog: its refusal is said here instead of lost.
    if (burn::BurnDialog(0, 1, 0, 0) == burn::BS_ERR_NO_DEVICE) {
        char text[256] = {};
        // Passed in as the capacity of the buffer. The text starts zeroed, so it is a valid string
        // even when nothing is written to it.
        int32_t size = sizeof text;
        burn::GetText(burn::BS_ERR_NO_DEVICE, text, &size);
        AfxMessageBox(text, MB_OK);
    }
}

void RunAutoMountManager(bool pack_mode) {
    try {
        CAutoMountManager dialog(App().m_pMainWnd);
        // Must be set before DoModal, because OnInitDialog chooses buttons, banner and title from
        // it.
        dialog.m_bPackMode = pack_mode ? TRUE : FALSE;
        dialog.DoModal();
    } catch (...) {
        // called from menus, which take no exception; the dialog showed what failed
    }
}
