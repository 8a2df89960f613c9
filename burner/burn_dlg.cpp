/*
 * Lets the user collect files and folders in a tree, shows their total size against a CD or DVD
 * scale, and burns the tree or writes it into an ISO image. The tree is the model: a file item
 * carries a number that leads to its path and size, while a folder carries 0. At burn time the
 * project is created first, then the tree is walked into toolkit records, and then the toolkit
 * runs. Toolkit events come back through static callbacks that hand their work to the dialog's
 * thread. Options live in the toolkit and are changed by reading the record, editing it and
 * writing it back.
 */
#include "burner/burn_dlg.h"

#include "burner/burner_ids.h"
#include "burner/option_dialogs.h"
#include "platform/burn/burn_dialogs.h"
#include "shared/lists/file_dialogs.h"
#include "shared/lists/folder_browser.h"

#include <QPointer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

using namespace hv::burn;

namespace {
const char kImageWriterEntry[] = "Image file... (writes the disc into a file)";

// The size a file adds to the total; nothing when it cannot be read.
bool SourceSize(const std::string& path, double* size) {
    // stat follows links, so a link to a regular file counts with the size of its target. The file
    // is also opened once, since stat succeeds on a file that this user may not read. On failure
    // *size is left as it was.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    *size = double(st.st_size);
    return true;
}

// "/data/a.txt" gives "a.txt", and a path without a slash comes back whole. A path ending in a
// slash gives an empty name, which is why OnAddFolder strips trailing slashes first.
std::string LastName(const std::string& path) {
    size_t at = path.find_last_of('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// N is deduced from the array, so the field's own size is the limit and a plain pointer does not
// compile. Text that is too long is cut to N - 1 characters and still terminated; BuildProject
// checks lengths beforehand because a cut path would name something else.
template <size_t N> void CopyText(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}
} // namespace

// Builds an options record filled with the toolkit's kLeave markers instead of real settings. The
// callers in this dialog pass it through GetOptions before they edit a field and hand it to
// SetOptions. Any field not named here stays zero from the memset, so a field added to BurnOptions
// needs its own marker line.
BurnOptions LeaveOptions() {
    BurnOptions o;
    std::memset(&o, 0, sizeof o);
    std::memcpy(o.volume_label, kLeaveText, sizeof kLeaveText);
    o.session_to_continue = kLeaveInt;
    o.joliet = o.bootable = kLeaveByte;
    std::memcpy(o.boot_image, kLeaveText, sizeof kLeaveText);
    o.finalize = o.test_write = o.underrun_off = o.verify = kLeaveByte;
    o.write_speed = kLeaveInt;
    o.reserved1 = o.eject = kLeaveByte;
    o.copies = kLeaveInt;
    return o;
}

// Sets the boot and ISO header defaults that OnBurnToCD passes on later, and wires the commands.
// No child control exists yet at this point, so everything that touches one waits for
// OnInitDialog.
CBurnDlg::CBurnDlg(CWnd* parent) : CDialog(IDD_BURN_DIALOG, parent) {
    m_hIcon = ::LoadIcon(nullptr, IDI_BURNER);
    std::memset(&m_BootInfo, 0, sizeof m_BootInfo);
    std::memcpy(m_BootInfo.developer_id, kLeaveText, sizeof kLeaveText);
    m_BootInfo.bootable = 1;
    m_BootInfo.load_segment = 0x07C0;
    m_BootInfo.platform = 0;
    m_BootInfo.emulation = 2;
    m_BootInfo.sector_count = 1;
    m_IsoHeader = LeaveHeader();

    // Several actions are reachable through two ids, one IDC_ and one ID_, and both lead to the
    // same handler. A change to an action therefore belongs in the handler, not in one of its
    // registrations. The lambdas hold this, so they must not outlive the dialog.
    OnCommandId(IDC_ADD_FILE, [this] { OnAddFile(); });
    OnCommandId(ID_ADD_FILE, [this] { OnAddFile(); });
    OnCommandId(IDC_ADD_FOLDER, [this] { OnAddFolder(); });
    OnCommandId(ID_ADD_FOLDER, [this] { OnAddFolder(); });
    OnCommandId(IDC_DELETE, [this] { OnDeleteItem(); });
    OnCommandId(ID_DELETE_SELECTED, [this] { OnDeleteItem(); });
    OnCommandId(IDC_RESET, [this] { OnResetList(); });
    OnCommandId(ID_RESET_LIST, [this] { OnResetList(); });
    OnNotifyId(IDC_DEVICE, CBN_SELCHANGE, [this] { OnSelchangeDevice(); });
    OnCommandId(IDC_BURN_WITH_DIALOG, [this] { OnBurnWithDialog(); });
    OnCommandId(IDC_SHOW_DVD_LIMITS, [this] { OnShowDvdSizeLimits(); });
    OnCommandId(IDC_CANCEL_BURN, [this] { OnCancel(); });
    OnCommandId(ID_EXIT, [this] { OnCancel(); });
    OnCommandId(IDC_BURN_CD, [this] { OnBurnToCD(); });
    OnCommandId(ID_BURN_ISO, [this] { OnBurnToCD(); });
    OnCommandId(IDC_BURN_DVD, [this] { OnBurnToDVD(); });
    OnCommandId(ID_BURN_UDF, [this] { OnBurnToDVD(); });
    OnCommandId(ID_WRITE_ISO, [this] { OnWriteIsoImage(); });
    OnCommandId(IDC_ERASE, [this] { OnEraseMedia(); });
    OnCommandId(ID_DELETE_MEDIA, [this] { OnEraseMedia(); });
    OnCommandId(IDC_EJECT, [this] { OnEjectAfterBurn(); });
    OnCommandId(IDC_JOLIET, [this] { OnJolietFileSystem(); });
    OnCommandId(IDC_FINALIZE, [this] { OnFinalize(); });
    OnCommandId(IDC_VERIFY, [this] { OnVerify(); });
    OnCommandId(ID_MULTISESSION, [this] { OnMultisession(); });
    OnCommandId(ID_EXTENDED_HEADER, [this] { OnExtendedHeader(); });
    OnCommandId(ID_BOOT_OPTIONS, [this] { OnBootOptions(); });
}

CBurnDlg::~CBurnDlg() {
    // The toolkit outlives the dialog: it must not call back into it.
    SetFinalizeEventCallback(nullptr, nullptr);
    SetBurnDoneEventCallback(nullptr, nullptr);
    SetProcessEventCallback(nullptr, nullptr);
    SetStartVerifyEventCallback(nullptr, nullptr);
    SetVerifyFileEventCallback(nullptr, nullptr);
    SetVerifyErrorEventCallback(nullptr, nullptr);
    SetVerifyDoneEventCallback(nullptr, nullptr);
    hv::burn::RemoveToolkitDialogs();
    if (m_hIcon) DestroyIcon(m_hIcon);
}

// Binds the control members to their windows and moves the check box states. UpdateData(TRUE)
// copies the boxes into the m_b members and UpdateData(FALSE) copies the members into the boxes,
// for all six at once. A member changed in code is thus overwritten by the next UpdateData(TRUE)
// unless it was pushed to its box first.
void CBurnDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_CANCEL_BURN, m_btnCancel);
    DDX_Control(dx, IDC_RESET, m_btnReset);
    DDX_Control(dx, IDC_ADD_FOLDER, m_btnFolder);
    DDX_Control(dx, IDC_ADD_FILE, m_btnFile);
    DDX_Control(dx, IDC_ERASE, m_btnErase);
    DDX_Control(dx, IDC_DELETE, m_btnDelete);
    DDX_Control(dx, IDC_BURN_CD, m_btnBurnCD);
    DDX_Control(dx, IDC_BURN_DVD, m_btnBurnDVD);
    DDX_Control(dx, IDC_DEVICE, m_cbDevice);
    DDX_Control(dx, IDC_PROGRESS, m_Progress);
    DDX_Control(dx, IDC_TREE, m_Tree);
    DDX_Control(dx, IDC_LOG, m_Log);
    DDX_Control(dx, IDC_BURN_WITH_DIALOG, m_chkBurnWithDialog);
    DDX_Check(dx, IDC_JOLIET, m_bJoliet);
    DDX_Check(dx, IDC_FINALIZE, m_bFinalize);
    DDX_Check(dx, IDC_EJECT, m_bEject);
    DDX_Check(dx, IDC_VERIFY, m_bVerify);
    DDX_Check(dx, IDC_BURN_WITH_DIALOG, m_bBurnWithDialog);
    DDX_Check(dx, IDC_SHOW_DVD_LIMITS, m_bShowDvdLimits);
}

// Brings the dialog up in an order that matters: the base class call binds the controls, callbacks
// are set before any project exists, the options are read before the boxes are filled, and the
// devices are listed before their capabilities are asked for.
BOOL CBurnDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(m_hIcon, TRUE);

    m_Banner.SetTitle("Burn QUOVAN Brefcases and Virtual Disks to CD/DVD");
    m_Banner.SetSubtitle("Check files, Add Additional Folders/Files and Burn to CD or Burn to DVD.");
    m_Banner.SetIcon(m_hIcon);
    m_Banner.AttachToDialog(this);
    m_Banner.ShiftChildren(this);

    m_ImageList.Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 0);
    // The order fixes the image numbers used by the InsertItem calls: 0 is a file, 1 a closed
    // folder and 2 an open one. Adding an icon in front would shift them all.
    for (UINT id : {IDI_FILE_TREE, IDI_FOLDER_TREE, IDI_FOLDER_OPEN}) {
        HICON icon = ::LoadIcon(nullptr, id);
        m_ImageList.Add(icon);
        DestroyIcon(icon);
    }

    struct {
        CThemedIconButton* button;
        UINT icon;
    } buttons[] = {{&m_btnFile, IDI_FILE},     {&m_btnFolder, IDI_ADD_FOLDER}, {&m_btnDelete, IDI_DELETE},
                   {&m_btnReset, IDI_RESET},   {&m_btnErase, IDI_ERASE},       {&m_btnBurnCD, IDI_BURN_CD},
                   {&m_btnCancel, IDI_CANCEL}, {&m_btnBurnDVD, IDI_BURN_DVD}};
    for (auto& b : buttons) {
        b.button->SetIcon(b.icon, 0);
        b.button->SetFlat(FALSE, TRUE);
    }

    SetFinalizeEventCallback(&CBurnDlg::OnFinalizeEvent, this);
    SetBurnDoneEventCallback(&CBurnDlg::OnBurnDoneEvent, this);
    SetProcessEventCallback(&CBurnDlg::OnProcessEvent, this);
    SetStartVerifyEventCallback(&CBurnDlg::OnStartVerifyEvent, this);
    SetVerifyFileEventCallback(&CBurnDlg::OnVerifyFileEvent, this);
    SetVerifyErrorEventCallback(&CBurnDlg::OnVerifyErrorEvent, this);
    SetVerifyDoneEventCallback(&CBurnDlg::OnVerifyDoneEvent, this);
    // The toolkit's own burn and erase dialogs show each job's progress and result; while a
    // job runs on this thread the toolkit lets the window paint, user input held back.
    hv::burn::InstallToolkitDialogs();

    // The project is created before the options are read and written below. StartProject creates a
    // new one for each burn.
    CreateProject(kProjectIso9660);

    BurnOptions options = LeaveOptions();
    GetOptions(&options);
    CopyText(options.volume_label, "QUOVAN");
    // The cast keeps the sign of the stored byte: 1 stays 1, while 0xff becomes -1. Writing back
    // with & 0xff turns -1 into 0xff again, so a value makes the round trip unchanged.
    m_bEject = int8_t(options.eject);
    m_bFinalize = int8_t(options.finalize);
    m_bJoliet = int8_t(options.joliet);
    SetOptions(options);

    m_Tree.SetImageList(&m_ImageList, TVSIL_NORMAL);
    // File and Folder add to the selected folder: the disc's root until the user picks another.
    m_Tree.SelectItem(m_Tree.InsertItem("QUOVAN", 1, 2));

    // OnProcessEvent sets the position straight from a percentage, so the range has to stay 0 to
    // 100.
    m_Progress.SetRange32(0, 100);
    m_dTotalSize = 0;
    m_bBurnWithDialog = 1;
    // Shows the members set above in the check boxes. Without it the next UpdateData(TRUE) would
    // replace them with whatever the boxes held.
    UpdateData(FALSE);

    FillDevices();

    // caps starts at 0, so a failed query with nothing filled in counts as a device that cannot
    // write DVDs. One DVD capability of any kind is enough to keep the DVD controls enabled;
    // ChooseImageWriter enables them again later for an image file.
    uint32_t caps = 0;
    GetDeviceCapabilities(&caps);
    if (!(caps & (BS_CAP_WRITE_DVDR | BS_CAP_WRITE_DVDRW | BS_CAP_WRITE_DVDPR | BS_CAP_WRITE_DVDPRW |
                  BS_CAP_WRITE_DVDRAM | BS_CAP_WRITE_DVDPR_DL))) {
        m_bShowDvdLimits = 0;
        UpdateData(FALSE);
        if (CWnd* c = GetDlgItem(IDC_SHOW_DVD_LIMITS)) c->EnableWindow(FALSE);
        if (CWnd* c = GetDlgItem(IDC_BURN_DVD)) c->EnableWindow(FALSE);
    }

    // The scale is attached last, when m_bShowDvdLimits has its final value, so that
    // UpdateSizeRange draws the right limits the first time.
    m_SizeRange.Attach(IDC_SIZE_RANGE, this);
    UpdateSizeRange();
    return TRUE;
}

void CBurnDlg::OnCancel() {
    // Ends the modal loop and with it the program.
    EndDialog(IDCANCEL);
}

// ---- collecting ---------------------------------------------------------------------------------

BOOL CBurnDlg::ChildNameExists(const std::string& name, HTREEITEM parent) const {
    for (HTREEITEM c = m_Tree.GetChildItem(parent); c; c = m_Tree.GetNextSiblingItem(c))
        if (std::string(m_Tree.GetItemText(c)) == name) return TRUE;
    return FALSE;
}

// Adds one file below a folder item and counts its size. The caller has to rule out a duplicate
// name if one is possible, since no check is made here.
void CBurnDlg::AddFileItem(const std::string& path, HTREEITEM parent) {
    const std::string name = LastName(path);
    const size_t index = m_SourcePaths.size();
    m_SourcePaths.push_back(path);
    HTREEITEM item = m_Tree.InsertItem(name.c_str(), 0, 0, parent, TVI_LAST);
    // The number stored is the index plus one, because 0 marks a folder: the first file has index
    // 0 and carries 1. It stays valid when SortChildren moves the item, and it serves both
    // m_SourcePaths and m_ItemSizes. The two lists must grow together, and removing an entry from
    // either would make later items point to the wrong file.
    m_Tree.SetItemData(item, index + 1);
    m_Tree.SortChildren(parent);
    m_Tree.Expand(parent, TVE_EXPAND);
    double size = 0;
    // A file that cannot be read still appears in the tree, with size 0, so that m_ItemSizes gets
    // its entry.
    if (!SourceSize(path, &size)) size = 0;
    m_dTotalSize += size;
    // The item takes away exactly what it added, however the file changes meanwhile.
    m_ItemSizes.push_back(size);
}

void CBurnDlg::OnAddFile() {
    HTREEITEM selected = m_Tree.GetSelectedItem();
    // A number other than 0 means a file is selected, and a file cannot hold children. The same
    // test guards OnAddFolder.
    if (!selected || m_Tree.GetItemData(selected) != 0) return;
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY, "All||",
                    this);
    if (dlg.DoModal() == IDOK) {
        const std::string path = dlg.GetPathName();
        if (!path.empty() && !ChildNameExists(LastName(path), selected)) AddFileItem(path, selected);
    }
    ShowTotalSize();
}

void CBurnDlg::OnAddFolder() {
    HTREEITEM selected = m_Tree.GetSelectedItem();
    if (!selected || m_Tree.GetItemData(selected) != 0) return;
    CFolderBrowser browser("Select Folder to Add", "Select Folder to Add");
    browser.m_bStatusText = TRUE;
    if (!browser.Browse(this)) return;
    std::string path = browser.m_strPath;
    // "/data/music/" becomes "/data/music", so that LastName finds "music". The size test keeps a
    // lone "/" from being emptied.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty()) return;
    AddFolderRecursive(path, selected);
    ShowTotalSize();
}

// Mirrors a folder on disk as a folder item and calls itself for each real subfolder. If the
// parent already has a child of that name, the whole folder is skipped; the contents of the two
// are not merged.
void CBurnDlg::AddFolderRecursive(const std::string& path, HTREEITEM parent) {
    const std::string name = LastName(path);
    if (ChildNameExists(name, parent)) return;
    HTREEITEM folder = m_Tree.InsertItem(name.c_str(), 1, 2, parent, TVI_LAST);
    m_Tree.SetFocus();
    m_Tree.SelectItem(parent);
    // With an error code, a folder that cannot be opened yields an empty range instead of an
    // exception, so it stays in the tree without children.
    std::error_code ec;
    // Hidden entries are taken too; links are not followed into other folders.
    // FIFOs, sockets and device nodes are no files for a disc and are left out.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        const std::string child = path + "/" + entry.path().filename().string();
        std::error_code ec2;
        if (entry.is_symlink(ec2)) {
            // is_regular_file follows the link, so a link to a file is taken as that file. A link
            // to a folder is dropped, which also keeps a link back to a parent from recursing
            // without end.
            if (entry.is_regular_file(ec2)) AddFileItem(child, folder);
            continue;
        }
        const auto type = entry.symlink_status(ec2).type();
        if (type == std::filesystem::file_type::directory)
            AddFolderRecursive(child, folder);
        else if (type == std::filesystem::file_type::regular)
            AddFileItem(child, folder);
    }
    m_Tree.SortChildren(parent);
    m_Tree.Expand(parent, TVE_EXPAND);
}

void CBurnDlg::OnDeleteItem() {
    HTREEITEM selected = m_Tree.GetSelectedItem();
    // The root stands for the disc itself and cannot be deleted.
    if (!selected || selected == m_Tree.GetRootItem()) return;
    // This has to come before DeleteItem, because the sizes are found through the items' numbers
    // and their children. The path and size entries stay in their lists, which keeps the numbers
    // of the remaining items correct.
    SubtractItemSizes(selected);
    HTREEITEM parent = m_Tree.GetParentItem(selected);
    m_Tree.DeleteItem(selected);
    m_Tree.SetFocus();
    m_Tree.SelectItem(parent);
    ShowTotalSize();
}

// A file takes off its recorded size; a folder passes the call on to its children, so deleting it
// takes off everything below it. With files of 10 and 20 bytes in a folder, m_dTotalSize falls by
// 30.
void CBurnDlg::SubtractItemSizes(HTREEITEM item) {
    const DWORD_PTR data = m_Tree.GetItemData(item);
    if (data != 0) {
        if (data - 1 < m_ItemSizes.size()) m_dTotalSize -= m_ItemSizes[data - 1];
        return;
    }
    for (HTREEITEM c = m_Tree.GetChildItem(item); c; c = m_Tree.GetNextSiblingItem(c))
        SubtractItemSizes(c);
}

// Replaces the tree with a bare root named after the volume label and sets that label in the
// toolkit too. The new root carries no number, so it counts as a folder.
void CBurnDlg::OnResetList() {
    m_Tree.DeleteAllItems();
    BurnOptions options = LeaveOptions();
    GetOptions(&options);
    CopyText(options.volume_label, "QUOVAN");
    SetOptions(options);
    m_Tree.InsertItem(options.volume_label, 1, 2);
    m_dTotalSize = 0;
    ShowTotalSize();
}

void CBurnDlg::ShowTotalSize() {
    m_Progress.SetPos(0);
    // The scale counts in units of 1048576 bytes: a total of 734003200 bytes gives 700, exactly
    // the second CD marker. The conversion to int drops the fraction.
    const double mb = m_dTotalSize / 1048576.0;
    int pos = int(mb);
    if (!m_bShowDvdLimits && mb > 950) pos = 850;
    if (m_bShowDvdLimits && mb > 4600) pos = 4500;
    m_SizeRange.SetPos(pos);
    m_SizeRange.Invalidate(TRUE);
    m_SizeRange.UpdateWindow();
}

// Rebuilds the scale for the chosen disc type. For a CD the color changes at 670 and again at 700,
// on a scale up to 750; for a DVD both markers sit at 4200, on a scale up to 4800.
void CBurnDlg::UpdateSizeRange() {
    const bool dvd = m_bShowDvdLimits != 0;
    m_SizeRange.SetMax(dvd ? 4800 : 750);
    m_SizeRange.SetTickStep(dvd ? 100 : 20);
    m_SizeRange.SetLabelStep(dvd ? 500 : 100);
    m_SizeRange.SetUnit("MB");
    // This runs again each time the limits box is clicked, so the old markers and ranges are
    // cleared before new ones are added.
    m_SizeRange.ClearMarkers();
    m_SizeRange.ClearRanges();
    m_SizeRange.AddRange(0, RGB(35, 126, 216));
    const int first = dvd ? 4200 : 670, second = dvd ? 4200 : 700;
    m_SizeRange.AddMarker(first, RGB(247, 200, 10), 0);
    m_SizeRange.AddRange(first, RGB(247, 200, 10));
    m_SizeRange.AddMarker(second, RGB(218, 17, 5), 0);
    m_SizeRange.AddRange(second, RGB(218, 17, 5));
    m_SizeRange.Invalidate();
}

// ---- device and options --------------------------------------------------------------------------

void CBurnDlg::FillDevices() {
    // The list's own selection changes while it is filled are no choice of the user's.
    m_bFillingDevices = true;
    m_cbDevice.ResetContent();
    m_DeviceLetters.clear();
    // The loop below stops at 26 as well, so a larger count cannot read past the array.
    DeviceEntry entries[26];
    std::memset(entries, 0, sizeof entries);
    int32_t count = 0;
    ReportResult(GetDevices(entries, &count, 1));
    for (int32_t i = 0; i < count && i < 26; ++i) {
        entries[i].text[sizeof entries[i].text - 1] = 0;
        const std::string text = entries[i].text;
        // An image writer's text is shown without its first three characters, while the letter in
        // front is still kept for SetDevice. The size test comes first because compare throws when
        // its start lies beyond the end of the text.
        const bool image = text.size() > 3 && text.compare(3, 11, "Image file ") == 0;
        m_cbDevice.AddString(image ? text.substr(3).c_str() : text.c_str());
        m_DeviceLetters.push_back(text.empty() ? 0 : text[0]);
        if (i == 0) ReportResult(SetDevice(entries[0].text[0]));
    }
    // Without a disc writer the disc can still be written, into an image file (libburn's
    // standard-I/O drive), and burned or mounted later.
    m_cbDevice.AddString(kImageWriterEntry);
    // With no writer the image file entry is the only one, and it is left unselected. That way
    // picking it is still a change of selection and reaches OnSelchangeDevice.
    m_cbDevice.SetCurSel(count > 0 ? 0 : -1);
    m_nDeviceSel = m_cbDevice.GetCurSel();
    m_bFillingDevices = false;
}

// Asks for a file, registers it with the toolkit as a writer and selects it. Returns false when
// the user cancels or the file is refused, and the caller then restores the old selection.
bool CBurnDlg::ChooseImageWriter() {
    CFileDialog dlg(FALSE, "iso", nullptr, OFN_PATHMUSTEXIST | OFN_HIDEREADONLY,
                    "Disc Image Files (*.iso)|*.iso|All Files (*.*)|*.*||", this);
    dlg.m_ofn.lpstrTitle = "Image File to Write the Disc Into";
    if (dlg.DoModal() != IDOK || dlg.GetPathName().empty()) return false;
    std::error_code ec;
    const std::string path =
        std::filesystem::absolute(std::string(dlg.GetPathName()), ec).lexically_normal().string();
    if (ec || AddPseudoDrive(path) != 0) {
        Log("error: not a usable image file: " + std::string(dlg.GetPathName()));
        return false;
    }
    FillDevices();
    // The new writer is the last the toolkit lists (image files come after the drives).
    const int writers = m_cbDevice.GetCount() - 1;
    int chosen = -1;
    for (int i = writers - 1; i >= 0 && chosen < 0; --i) {
        CString text;
        m_cbDevice.GetLBText(i, text);
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (std::string(text).find("Image file " + name) != std::string::npos) chosen = i;
    }
    if (chosen < 0) return false;
    m_cbDevice.SetCurSel(chosen);
    m_nDeviceSel = chosen;
    // FillDevices has just made the first writer current, so the toolkit must be told about the
    // new one explicitly.
    ReportResult(SetDevice(m_DeviceLetters[static_cast<size_t>(chosen)]));
    // An image file takes a DVD as well.
    for (UINT id : {IDC_SHOW_DVD_LIMITS, IDC_BURN_DVD})
        if (CWnd* c = GetDlgItem(id)) c->EnableWindow(TRUE);
    return true;
}

// A result of 0 from GetDeviceCapabilities means that a device is set. Both burn handlers ask this
// before they create a project, so a refusal leaves the current project as it is.
bool CBurnDlg::HaveWriter() {
    uint32_t caps = 0;
    if (GetDeviceCapabilities(&caps) == 0) return true;
    const std::string text = "No disc writer was found on this computer. Choose \"" +
                             std::string(kImageWriterEntry) +
                             "\" in the device list to write the disc into an image file.";
    AfxMessageBox(text.c_str(), MB_OK | MB_ICONINFORMATION);
    return false;
}

// Handles a choice by the user, and is also called by StartProject to set the device again for a
// new project.
void CBurnDlg::OnSelchangeDevice() {
    if (m_bFillingDevices) return;
    const int sel = m_cbDevice.GetCurSel();
    if (sel < 0) return;
    CString text;
    m_cbDevice.GetLBText(sel, text);
    if (std::string(text) == kImageWriterEntry) {
        // The image file entry must not stay selected, as it has no device letter. After a cancel
        // the list goes back to the last real choice.
        if (!ChooseImageWriter()) m_cbDevice.SetCurSel(m_nDeviceSel);
        return;
    }
    m_nDeviceSel = sel;
    // The index is checked against the letters, and 0 is passed when there is none for it.
    ReportResult(SetDevice(sel < static_cast<int>(m_DeviceLetters.size()) ? m_DeviceLetters[static_cast<size_t>(sel)] : 0));
}

void CBurnDlg::OnBurnWithDialog() {
    UpdateData(TRUE);
    RECT r{};
    GetWindowRect(&r);
    // Position and width stay as they are and only the height changes: 455 when the toolkit's burn
    // dialog is used, 578 when this window shows the progress itself.
    MoveWindow(r.left, r.top, r.right - r.left, m_bBurnWithDialog ? 455 : 578);
}

void CBurnDlg::OnShowDvdSizeLimits() {
    UpdateData(TRUE);
    UpdateSizeRange();
}

// Changes one byte of the toolkit's options and keeps the rest, by reading the whole record and
// writing it back. The offset must come from offsetof on a one-byte field; for a wider field only
// its first byte would change.
void CBurnDlg::SetOptionByte(size_t offset, int value) {
    BurnOptions options = LeaveOptions();
    GetOptions(&options);
    reinterpret_cast<uint8_t*>(&options)[offset] = uint8_t(value & 0xff);
    SetOptions(options);
}

void CBurnDlg::OnEjectAfterBurn() {
    UpdateData(TRUE);
    SetOptionByte(offsetof(BurnOptions, eject), m_bEject);
}
void CBurnDlg::OnJolietFileSystem() {
    UpdateData(TRUE);
    SetOptionByte(offsetof(BurnOptions, joliet), m_bJoliet);
}
void CBurnDlg::OnFinalize() {
    UpdateData(TRUE);
    SetOptionByte(offsetof(BurnOptions, finalize), m_bFinalize);
}
void CBurnDlg::OnVerify() {
    UpdateData(TRUE);
    SetOptionByte(offsetof(BurnOptions, verify), m_bVerify);
}

// Logs the toolkit's text for a failed call and stays silent for 0, so calls can be wrapped in it
// directly. It does not stop anything; callers that must stop test the code themselves.
void CBurnDlg::ReportResult(int32_t code) {
    if (code == 0) return;
    char text[2048] = {};
    int32_t size = sizeof text;
    GetText(code, text, &size);
    Log(std::string("error: ") + text);
}

void CBurnDlg::Log(const std::string& line) {
    // Before the list control is bound to a window, lines are dropped.
    if (m_Log.GetSafeHwnd()) m_Log.AddString(line.c_str());
}

// ---- toolkit callbacks ------------------------------------------------------------------------------

void CBurnDlg::PostToDialog(std::function<void(CBurnDlg*)> work) {
    // The toolkit calls back on the thread that called it; should that ever be another thread
    // than the dialog's, the dialog is still touched on its own thread only.
    if (hv::ui::IsGuiThread()) {
        work(this);
        return;
    }
    // The pointer turns null when the widget is destroyed, so work still waiting at that moment is
    // skipped instead of running on a dialog that is gone.
    QPointer<QWidget> guard(widget());
    hv::ui::PostToGuiThread([this, guard, work = std::move(work)] {
        if (guard) work(this);
    });
}

void CBurnDlg::OnFinalizeEvent(void* c) {
    static_cast<CBurnDlg*>(c)->PostToDialog([](CBurnDlg* d) { d->Log("Finalize..."); });
}

void CBurnDlg::OnBurnDoneEvent(const char* error, void* c) {
    // The text is reduced to a flag right away, because posted work may run after the toolkit's
    // buffer has changed. The verify callbacks copy their text into a string for the same reason.
    // A null or empty text counts as success.
    const bool failed = error && *error;
    static_cast<CBurnDlg*>(c)->PostToDialog(
        [failed](CBurnDlg* d) { d->Log(failed ? "Burn Done With Errors" : "Burn Done"); });
}

void CBurnDlg::OnProcessEvent(float percent, uint32_t, float buffer, double bytes, uint32_t, uint32_t,
                              void* c) {
    char written[256], fill[256];
    std::snprintf(written, sizeof written, "%.0f", bytes);
    std::snprintf(fill, sizeof fill, "%.1f", double(buffer));
    std::string w = written, f = fill;
    static_cast<CBurnDlg*>(c)->PostToDialog([w, f, percent](CBurnDlg* d) {
        d->SetDlgItemText(IDC_BYTES_WRITTEN, w.c_str());
        d->SetDlgItemText(IDC_BUFFER, f.c_str());
        // The percentage is cut, not rounded: 42.9 shows as 42.
        d->m_Progress.SetPos(int(percent));
    });
}

void CBurnDlg::OnStartVerifyEvent(void* c) {
    static_cast<CBurnDlg*>(c)->PostToDialog([](CBurnDlg* d) { d->Log("Start Verify..."); });
}

void CBurnDlg::OnVerifyFileEvent(const char* file, void* c) {
    std::string f = file ? file : "";
    static_cast<CBurnDlg*>(c)->PostToDialog([f](CBurnDlg* d) { d->Log(f); });
}

void CBurnDlg::OnVerifyErrorEvent(uint32_t, const char* error, void* c) {
    std::string e = error ? error : "";
    static_cast<CBurnDlg*>(c)->PostToDialog([e](CBurnDlg* d) { d->Log(e); });
}

void CBurnDlg::OnVerifyDoneEvent(uint32_t, void* c) {
    static_cast<CBurnDlg*>(c)->PostToDialog([](CBurnDlg* d) { d->Log("Verify fertig..."); });
}

// ---- burning ----------------------------------------------------------------------------------------

void CBurnDlg::BuildProject(HTREEITEM item, const std::string& target) {
    if (!item) return;
    const DWORD_PTR data = m_Tree.GetItemData(item);
    if (data != 0) {
        if (data - 1 >= m_SourcePaths.size()) return;
        const std::string& source = m_SourcePaths[data - 1];
        // Names that do not fit the record are refused instead of being cut.
        if (source.size() > 259 || target.size() > 259) {
            Log("error: path too long: " + source);
            return;
        }
        FileInfo file;
        std::memset(&file, 0, sizeof file);
        CopyText(file.source, source);
        CopyText(file.target, target);
        ReportResult(AddFile(file));
        return;
    }
    std::string children_path = target;
    // The root is the disc's own top folder and is not created. Its children get "\" as target:
    // folder "a" is created with parent "\" and passes on "\a", and a folder "b" inside it passes
    // on "\a\b". The test on the last character avoids a doubled backslash at the top.
    if (item != m_Tree.GetRootItem()) {
        const std::string name = m_Tree.GetItemText(item);
        if (name.size() > 259 || target.size() > 259) {
            Log("error: path too long: " + target + name);
            return;
        }
        DirInfo dir;
        std::memset(&dir, 0, sizeof dir);
        CopyText(dir.name, name);
        CopyText(dir.parent, target);
        if (children_path.empty() || children_path.back() != '\\') children_path += "\\";
        children_path += name;
        // A folder whose own path no longer fits the records stays out with all it holds.
        if (children_path.size() > 259) {
            Log("error: path too long: " + children_path);
            return;
        }
        int32_t r = CreateDir(dir);
        // A folder has to exist before anything can go into it, so when it cannot be created its
        // whole content is left out.
        if (r != 0) {
            ReportResult(r);
            return;
        }
    }
    for (HTREEITEM c = m_Tree.GetChildItem(item); c; c = m_Tree.GetNextSiblingItem(c))
        BuildProject(c, children_path);
}

// Resets the counters, creates an empty project of the given type and then selects the device
// shown in the list again. The tree is added later, by BurnTree.
void CBurnDlg::StartProject(int32_t type) {
    SetDlgItemText(IDC_BYTES_WRITTEN, "0");
    SetDlgItemText(IDC_BUFFER, "0");
    CreateProject(type);
    OnSelchangeDevice();
}

// The common last part of both burn buttons. It expects StartProject and ClearAll to have run, as
// it only adds the tree to the current project.
void CBurnDlg::BurnTree(const char* volume_label) {
    m_Progress.SetPos(0);
    BuildProject(m_Tree.GetRootItem(), "\\");
    UpdateData(TRUE);
    // The toolkit's dialog takes over here, and volume_label and the check boxes are not written
    // on this path. It works with the options set earlier, which the check box handlers keep up to
    // date.
    if (m_bBurnWithDialog) {
        ReportResult(BurnDialog(0, 1, 0, 0));
        return;
    }
    // Without the dialog the check boxes are written once more as a set, just before Prepare and
    // Burn, which run in that order.
    BurnOptions options = LeaveOptions();
    GetOptions(&options);
    CopyText(options.volume_label, volume_label);
    options.eject = uint8_t(m_bEject & 0xff);
    options.finalize = uint8_t(m_bFinalize & 0xff);
    options.joliet = uint8_t(m_bJoliet & 0xff);
    options.verify = uint8_t(m_bVerify & 0xff);
    SetOptions(options);
    Log("Prepare Collection");
    Prepare();
    Log("Start Burning...");
    ReportResult(Burn());
}

void CBurnDlg::OnBurnToCD() {
    if (!HaveWriter()) return;
    StartProject(kProjectIso9660);
    BurnOptions options = LeaveOptions();
    // Boot settings are passed only when an image was chosen; without one the bootable option is
    // not touched.
    if (!m_strBootImage.empty()) {
        GetOptions(&options);
        CopyText(options.boot_image, m_strBootImage);
        options.bootable = 1;
        SetOptions(options);
        SetBootInfoEx(m_BootInfo);
    }
    ClearAll();
    // The session is passed every time, so that one cleared in the session dialog is no
    // longer continued by the toolkit (0: a session of its own).
    GetOptions(&options);
    options.session_to_continue = m_nSessionToContinue;
    SetOptions(options);
    SetISOInfoEx(m_IsoHeader);
    BurnTree("QUOVAN");
}

void CBurnDlg::OnBurnToDVD() {
    if (!HaveWriter()) return;
    StartProject(kProjectUdf);
    ClearAll();
    BurnTree("FOXBURNER");
}

void CBurnDlg::OnWriteIsoImage() {
    // A new file may be named (its folder must exist); replacing one asks first.
    CFileDialog dlg(FALSE, nullptr, nullptr, OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY,
                    "ISO Files (*.iso)|*.iso||", this);
    if (dlg.DoModal() != IDOK) return;
    const std::string path = dlg.GetPathName();
    // The box is cleared first because OnBurnWithDialog reads it back into m_bBurnWithDialog and
    // then grows the window, making the progress fields visible.
    CheckDlgButton(IDC_BURN_WITH_DIALOG, BST_UNCHECKED);
    OnBurnWithDialog();
    SetOptionByte(offsetof(BurnOptions, eject), 0);
    Invalidate();
    UpdateWindow();
    ClearAll();
    BuildProject(m_Tree.GetRootItem(), "\\");
    // BuildISO runs only after PrepareISO has returned 0; any other code is logged and no image is
    // written.
    if (int32_t r = PrepareISO()) {
        ReportResult(r);
        return;
    }
    ReportResult(BuildISO(path.c_str()));
}

void CBurnDlg::OnEraseMedia() {
    ReportResult(EraseDialog("FoxBurner SDK"));
}

void CBurnDlg::OnBootOptions() {
    // The dialog gets this one as its parent. It runs modally, so this handler returns only after
    // it has closed.
    CBootOptions dlg(this);
    dlg.DoModal();
}

void CBurnDlg::OnMultisession() {
    CMultiSession dlg(this);
    dlg.DoModal();
}

void CBurnDlg::OnExtendedHeader() {
    CExtInfos dlg(this);
    dlg.DoModal();
}
