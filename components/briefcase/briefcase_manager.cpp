/*
 * Shows a list of briefcases and carries out one action, picked by a mode number, on the current
 * row. A mode table decides which action button, title and icon appear. Rows come from the saved
 * mount list, are checked against the driver, and are kept in parallel vectors indexed by
 * m_nCurrent, which selecting or double-clicking a row moves. Actions that work on a row test its
 * state through HasRow, RowClosed or RowOpen before they index those vectors. The mode has to be
 * set before DoModal, because OnInitDialog reads it to choose the button and banner and then fills
 * the list.
 */
#include "components/briefcase/briefcase_manager.h"

#include "components/app/components_app.h"
#include "components/briefcase/briefcase_dialogs.h"
#include "components/records/mount_records.h"
#include "components/shell/shell_file_op.h"
#include "platform/ui/hwnd.h"
#include "shared/lists/file_dialogs.h"
#include "shared/lists/list_ctrl.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/client/password_change.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QWidget>

#include <sys/stat.h>

#include <cstdio>

using hv::components::App;

namespace {
constexpr const char* kDiskFilter = "QUOVAN Virtual Disk Files (*.HVD)|*.HVD||";

// folder + "/" + name, with one separator.
std::string InFolder(const std::string& folder, const std::string& name) {
    // Without a folder the bare name is returned, which makes the path relative to the current
    // directory. Otherwise "/v" and "/v/" both give "/v/a.HVD" for "a.HVD".
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
    // name.
    return lstat(path.c_str(), &st) == 0;
}
} // namespace

// ---- the shared list dialog ------------------------------------------------------------------------------

CDiskListDlg::CDiskListDlg(UINT template_id, CWnd* parent) : CDialog(template_id, parent) {}

bool CDiskListDlg::HasRow() const {
    // Both vectors are tested because RowClosed and RowOpen index m_States while the actions index
    // m_FileNames. m_nCurrent starts at 0, so in an empty list the test is 0 < 0 and there is no
    // row.
    return m_nCurrent >= 0 && m_nCurrent < static_cast<int>(m_FileNames.size()) &&
           m_nCurrent < static_cast<int>(m_States.size());
}

BOOL CDiskListDlg::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    if (header && header->idFrom == 1033 && header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<NMLISTVIEW*>(lp);
        // A row that loses the selection is reported through the same notification; only the newly
        // selected one may move m_nCurrent.
        if (change->uNewState & LVIS_SELECTED) {
            m_nCurrent = change->iItem;
            UpdateButtons();
        }
        // Item changes of list 1033 end here, selection or not; other notifications go on to the
        // base class.
        return TRUE;
    }
    return CDialog::OnNotify(wp, lp, result);
}

// Needs m_List already attached to its control, since the Qt view is found through its window
// handle. The view is either the list's own widget or the first child item view that is not a
// header.
void CDiskListDlg::ConnectDoubleClick() {
    QWidget* widget = hv::ui::WidgetOf(m_List.GetSafeHwnd());
    auto* view = qobject_cast<QAbstractItemView*>(widget);
    // (the list's rows, not its header, which is an item view as well)
    if (!view && widget)
        for (QAbstractItemView* child : widget->findChildren<QAbstractItemView*>())
            if (!qobject_cast<QHeaderView*>(child)) {
                view = child;
                break;
            }
    if (!view) return;
    // The view is also the connection's context object, so Qt drops the connection when the view
    // is destroyed. The row is made current before OnListDoubleClick runs because the action
    // handlers read m_nCurrent.
    QObject::connect(view, &QAbstractItemView::doubleClicked, view, [this](const QModelIndex& index) {
        m_nCurrent = index.row();
        UpdateButtons();
        OnListDoubleClick();
    });
}

void CDiskListDlg::SetUpButton(CShadeButton& button, int id, UINT icon) {
    button.SubclassDlgItem(id, this);
    button.SetIcon(icon, icon);
    button.SetBtnCursor(168);
    button.SetShade(CShadeButton::SHS_NOISE, 8, 10);
    button.SetColor(1, 0xFF0000);
    button.SetFlat(TRUE);
}

// The vectors are emptied together because one index addresses them all. m_nCurrent is left alone,
// so the same position is selected again after a refill if it still exists.
void CDiskListDlg::ClearRows() {
    m_FileNames.clear();
    m_Names.clear();
    m_States.clear();
    m_Reported.clear();
    for (auto& column : m_Columns)
        column.clear();
}

// The driver's answer wins over the saved entry. If it reports the file mounted with a drive, that
// drive is shown; otherwise the entry's own Drive decides. A saved "E:\" then gives "In use" with
// state 69 ('E'), but with m_Reported false.
void CDiskListDlg::AddRow(const CMountEntry& entry, const std::string& name, const std::string& size,
                          const char* reported_suffix) {
    CDriverClient client;
    std::string drive;
    std::string drive_text, state_text;
    const bool driver = client.EnsureDriverOpen() == 0;
    // 255 marks a closed row. An open row holds the character code of its drive letter instead,
    // which DismountCurrent turns back into a drive number.
    UINT state = 255;
    bool reported = false;
    if (driver && client.IsVolumeMounted(entry.FileName, &drive) == 1 && !drive.empty()) {
        drive_text = drive;
        // The suffix is added only to a drive text that does not already end in a backslash; a
        // null suffix leaves the text as the driver gave it.
        if (reported_suffix && drive_text.back() != '\\') drive_text += reported_suffix;
        state_text = "In Use";
        state = static_cast<unsigned char>(drive[0]);
        // Separates a mount the driver confirms from one known only from the saved entry.
        // DismountCurrent chooses between a real dismount and clearing the saved value by this
        // flag.
        reported = true;
    } else if (entry.Drive.empty()) {
        drive_text = " ";
        state_text = "Closed";
    } else if (entry.Drive.size() == 3) {
        drive_text = entry.Drive;
        state_text = "In use";
        state = static_cast<unsigned char>(entry.Drive[0]);
    } else {
        // Only "" and "X:\" are ever written; anything else is shown as closed.
        drive_text = " ";
        state_text = "Closed";
    }
    m_Columns[0].push_back(name);
    m_Columns[1].push_back(size);
    m_Columns[2].push_back(drive_text);
    m_Columns[3].push_back(state_text);
    m_FileNames.push_back(entry.FileName);
    // Holds the entry's description, not the name shown in the first column, which the caller may
    // choose differently. The export proposes it as the file name.
    m_Names.push_back(entry.Description);
    m_States.push_back(state);
    m_Reported.push_back(reported);
}

void CDiskListDlg::ShowRows(const std::vector<std::string>& headings) {
    m_List.DeleteAllItems();
    m_List.SetHeadings(headings);
    for (int c = 0; c < 4; ++c)
        m_List.SetColumnData(c, m_Columns[c]);
    m_List.SetRowFlags(std::vector<UINT>(m_FileNames.size(), 1));
    m_List.BuildList();
    const int widths[4] = {150, 60, 100, 80};
    for (int c = 0; c < 4; ++c)
        m_List.SetColumnWidth(c, widths[c]);
    // m_nCurrent survives a refill, so it may now lie past the end; HasRow keeps such an index
    // from being selected.
    if (!m_FileNames.empty() && HasRow()) m_List.SetItemState(m_nCurrent, LVIS_SELECTED, LVIS_SELECTED);
}

BOOL CDiskListDlg::VerifyBriefcasePassword() {
    for (;;) {
        // A new dialog is made for each attempt, so a wrong password is not carried into the next
        // one.
        CPasswordEntryDlg dialog(this);
        dialog.m_bHideReadOnly = TRUE;
        if (dialog.DoModal() != IDOK) return FALSE;
        // The row is tested again after the modal dialog, right before m_nCurrent is used as an
        // index. A row that is open or gone ends the check with FALSE, as a cancel does.
        if (!RowClosed()) return FALSE;
        BeginAppWaitCursor();
        const int result =
            VerifyVolumePassword(m_FileNames[m_nCurrent].c_str(), dialog.m_strPassword.c_str());
        EndAppWaitCursor();
        if (result == 0) return TRUE;
        AfxMessageBox("Incorrect Password. Please check if you entered correct password", MB_OK);
    }
}

bool CDiskListDlg::MountCurrent() {
    if (!RowClosed()) return false;
    CPasswordEntryDlg dialog(this);
    if (dialog.DoModal() != IDOK) return false;
    CDriverClient client;
    client.EnsureDriverOpen();
    // The result is a zero-based letter number, negative when none is free: 3 stands for D, and
    // 'A' + 3 gives 'D' in the mount call below.
    const int drive = FirstFreeDriveLetter();
    if (drive < 0) {
        // Every letter from D: to Z: is taken: say so instead of failing without a word.
        const char* text = DriverClientMessageText(25026);
        // The driver client's text for this number is preferred; the fixed sentence covers a null
        // result.
        AfxMessageBox(text ? text : "Invalid drive letter.", MB_OK);
        return false;
    }
    VolumeMountOptions options{};
    options.readOnly = dialog.m_bReadOnly ? 1 : 0;
    options.removable = 0;
    BeginAppWaitCursor();
    const int mounted = client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + drive), false),
                                            m_FileNames[m_nCurrent], 0, dialog.m_strPassword.c_str(), TRUE,
                                            &options, 0, FALSE);
    EndAppWaitCursor();
    // Only the result 1 counts as mounted; with anything else the manager stays open.
    return mounted == 1;
}

bool CDiskListDlg::DismountCurrent() {
    if (!RowOpen()) return false;
    if (!m_Reported[m_nCurrent]) {
        MountListSettings list;
        list.PurgeMissing(TRUE);
        // The entry is found by file name because the row number is not its index here: FillList
        // leaves out entries without a description. Entries that share the file name are cleared
        // as well.
        for (int i = 0; i < list.m_List.GetCount(); ++i) {
            CMountEntry& entry = list.m_List.GetAt(i);
            if (entry.FileName == m_FileNames[m_nCurrent]) entry.Drive.clear();
        }
        list.Save();
        return true;
    }
    CDriverClient client;
    client.EnsureDriverOpen();
    BeginAppWaitCursor();
    // Turns the stored letter back into a drive number, so 'E' (69) becomes 4. This line is
    // reached only for rows the driver reported, whose state came from the driver's drive text.
    const int done = client.Dismount(static_cast<int>(m_States[m_nCurrent]) - 'A', TRUE);
    EndAppWaitCursor();
    return done == 1;
}

bool CDiskListDlg::CopyWithProgress(const std::vector<std::string>& sources, const std::string& target,
                                    const char* title) {
    CShellFileOp op;
    for (const std::string& s : sources)
        op.AddSource(s.c_str());
    op.AddDestination(target.c_str());
    op.SetOperation(FO_COPY, this, FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, TRUE);
    op.SetProgressTitle(title);
    BOOL started = FALSE, aborted = FALSE;
    int result = 0;
    // Execute fills the three variables before the rest of the condition reads them. A copy that
    // was cancelled, never started or ended with a nonzero result counts as failed, so callers do
    // not go on to register or announce it.
    return op.Execute(&started, &result, &aborted) && started && result == 0 && !aborted;
}

// ---- the briefcase manager -------------------------------------------------------------------------------

namespace {
// One mode of the manager: its banner texts and icon, and the id of the single action button it
// shows.
struct ModeRow {
    int mode;
    const char* title;
    const char* subtitle;
    UINT banner_icon;
    int button;
};
// There is no mode 8. FindMode returns nullptr for it and for other unlisted numbers, and its
// callers test for that.
constexpr ModeRow kModes[] = {
    {1, "Open A Secure Briefcase", "Opens a secure Briefcase in Windows Explorer as a Drive", 1094, 1082},
    {2, "Close Secure Briefcase", "Closes a secure Briefcase in Windows Explorer opened as a Drive", 1097,
     1083},
    {3, "Import A Secure Briefcase", "Imports a secure briefcase from a CD/DVD/USB or Network Location", 1114,
     1090},
    {4, "Exports A secure Briefcase", "Exports a secure Briefcase to a CD/DVD/USB or Network Location", 1096,
     1073},
    {5, "Backup A secure Briefcase", "Backups and Timestamps a secure briefcase for Archival", 1098, 1084},
    {6, "Restore A secure Briefcase", "Restores a secure briefcase from a Backup Archival", 1098, 1085},
    {7, "Securely Shred A Briefcase", "Securely shres and wipes a secure briefcase permanently", 1125, 1051},
    {9, "Change Password For A Briefcase", "Change password associated with a secure briefcase", 175, 1086},
};
const ModeRow* FindMode(int mode) {
    for (const ModeRow& row : kModes)
        if (row.mode == mode) return &row;
    return nullptr;
}
// The ten buttons and their icons. The resource library's pictures 142 and 1106 are a
// magnifier and a folder (the tools' and the drive pages' meanings of those numbers): the
// button that closes the dialog shows the library's cancel picture (147) and Help its help
// picture (1922), as the shredder's buttons do.
constexpr UINT kCloseIcon = 147, kHelpIcon = 1922;
// The order here is the order of m_Buttons: OnInitDialog attaches m_Buttons[i] to the id in row i,
// so the two arrays must keep the same length.
constexpr struct {
    int id;
    UINT icon;
} kButtons[10] = {{1090, 1114}, {1085, 142}, {1082, 1094}, {1073, 1096}, {1083, 1097},
                  {IDOK, kCloseIcon}, {1084, 142}, {1051, 1125}, {1086, 175}, {1087, kHelpIcon}};
} // namespace

CBriefcaseManagerDlg::CBriefcaseManagerDlg(CWnd* parent) : CDiskListDlg(30071, parent) {
    OnCommandId(1082, [this] { OnOpenBriefcase(); });
    OnCommandId(1083, [this] { OnCloseBriefcase(); });
    OnCommandId(1090, [this] { OnImportBriefcase(); });
    OnCommandId(1073, [this] { OnExportBriefcase(); });
    OnCommandId(1051, [this] { OnShredBriefcase(); });
    OnCommandId(1086, [this] { OnChangePassword(); });
    OnCommandId(1084, [] {});
    OnCommandId(1085, [] {});
    OnCommandId(1087, [] { App().WinHelp(0, 0); });
}

// The base call comes first so that the controls exist when they are attached. The list is
// attached before ConnectDoubleClick, which needs its window, and before FillList, which writes
// into it.
BOOL CBriefcaseManagerDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_List.SubclassDlgItem(1033, this);
    const ModeRow* mode = FindMode(m_nMode);
    for (int i = 0; i < 10; ++i) {
        SetUpButton(m_Buttons[i], kButtons[i].id, kButtons[i].icon);
        const int id = kButtons[i].id;
        // Close and Help show in every mode, plus the mode's own button: mode 4 shows IDOK, 1087
        // and 1073. An unlisted mode leaves just Close and Help.
        const bool shown = id == IDOK || id == 1087 || (mode && id == mode->button);
        m_Buttons[i].ShowWindow(shown ? SW_SHOW : SW_HIDE);
    }
    if (mode)
        m_Banner.SetHeader(AfxGetApp() ? AfxGetApp()->LoadIcon(mode->banner_icon) : nullptr, mode->title,
                           mode->subtitle);
    m_Banner.AttachToDialog(this);
    m_Banner.ShiftChildren(this);
    ConnectDoubleClick();
    FillList();
    return TRUE;
}

void CBriefcaseManagerDlg::FillList() {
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
        // Entries without a description are skipped, so rows and mount list indexes can differ: if
        // the second of three entries has none, the third becomes row 1.
        if (entry.Description.empty()) continue;
        AddRow(entry, entry.Description, std::to_string(entry.Size) + " MB", nullptr);
    }
    ShowRows({"Briefcase Name", "Size", "Opened On Drive", "State"});
    // Has to follow the refill, since the button's state is worked out from the new m_FileNames
    // and m_States.
    UpdateButtons();
}

void CBriefcaseManagerDlg::UpdateButtons() {
    const ModeRow* mode = FindMode(m_nMode);
    if (!mode) return;
    CWnd* button = GetDlgItem(mode->button);
    if (!button) return;
    // Why the button does nothing now, in its tooltip: a disabled button tells the user
    // what to do instead.
    std::string why;
    // Import (3) and restore (6) do not start from a row, so an empty list or a missing selection
    // is no reason against them.
    if (m_FileNames.empty() && m_nMode != 3 && m_nMode != 6)
        why = "The list holds no briefcases: create or import one first.";
    else if (!HasRow() && m_nMode != 3 && m_nMode != 6)
        why = "Select a briefcase in the list first.";
    QWidget* widget = hv::ui::WidgetOf(button->m_hWnd);
    // With a negative index only the tooltip is updated; the button stays enabled or disabled as
    // it was.
    if (m_nCurrent < 0) {
        if (widget) widget->setToolTip(QString::fromStdString(why));
        return;
    }
    bool enabled = false;
    switch (m_nMode) {
    case 1:
    case 4:
    case 7:
    case 9:
        enabled = RowClosed();
        // Without a row RowClosed is false too, but then the reason is already set, and the more
        // basic one is kept.
        if (!enabled && why.empty())
            why = "This briefcase is open: close it first (Close Briefcase), then try again.";
        break;
    case 2:
        enabled = RowOpen();
        if (!enabled && why.empty()) why = "This briefcase is not open.";
        break;
    case 5:
        enabled = !m_FileNames.empty();
        break;
    default:
        enabled = true;
        break;
    }
    button->EnableWindow(enabled);
    if (widget) widget->setToolTip(enabled ? QString() : QString::fromStdString(why));
}

// A double-click does not pass through the action button, so it arrives even when that button is
// disabled. The handlers therefore test the row's state themselves.
void CBriefcaseManagerDlg::OnListDoubleClick() {
    switch (m_nMode) {
    case 1:
        OnOpenBriefcase();
        break;
    case 2:
        OnCloseBriefcase();
        break;
    case 3:
        OnImportBriefcase();
        break;
    case 4:
        OnExportBriefcase();
        break;
    case 7:
        OnShredBriefcase();
        break;
    case 9:
        OnChangePassword();
        break;
    default:
        break; // backup and restore only select
    }
}

void CBriefcaseManagerDlg::OnOpenBriefcase() {
    UpdateData(TRUE);
    if (m_FileNames.empty() || !RowClosed()) return;
    // The manager closes only after a successful mount; a cancelled password or a failed mount
    // leaves it open for another try.
    if (MountCurrent()) EndDialog(IDOK);
}

void CBriefcaseManagerDlg::OnCloseBriefcase() {
    if (m_FileNames.empty() || !RowOpen()) return;
    if (AfxMessageBox("Do you want to close this briefcase?", MB_YESNO) != IDYES) return;
    // Unlike opening, closing keeps the dialog up and refills it, so further briefcases can be
    // closed in turn.
    if (DismountCurrent()) FillList();
}

void CBriefcaseManagerDlg::OnImportBriefcase() {
    UpdateData(TRUE);
    CFileDialog dialog(TRUE, "*.HVD", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kDiskFilter, this);
    dialog.m_ofn.lpstrTitle = "Select File";
    dialog.m_ofn.lpstrInitialDir = "/";
    if (dialog.DoModal() != IDOK) return;
    const std::string source = dialog.GetPathName();
    const std::string file = dialog.GetFileName();
    const size_t dot = file.rfind('.');
    // Splits at the last dot: "a.b.HVD" gives "a.b" and ".HVD". A name with no dot, or with its
    // only dot in front, is taken whole as the stem and has no extension.
    const std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    const std::string ext = stem.size() == file.size() ? std::string() : file.substr(dot);
    const std::string folder = App().m_strVirtualDiskFolder;
    std::string target = InFolder(folder, file);
    std::string proposal = stem;
    // Looks for a free name so that an existing briefcase is not overwritten. If "Work.HVD" and
    // "Work(1).HVD" exist, the target becomes "Work(2).HVD" and the proposed description
    // "Work(2)".
    for (int n = 1; Exists(target); ++n) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "(%d)", n);
        target = InFolder(folder, stem + suffix + ext);
        proposal = stem + suffix;
    }
    if (!CopyWithProgress({source}, target, "Importing QUOVAN Briefcase...")) return;

    BCaseInputDlg input(this);
    input.m_strDescription = proposal;
    // The file is already copied at this point, so cancelling the description does not undo the
    // import; the proposal is used instead.
    const std::string description = input.DoModal() == IDOK ? std::string(input.m_strDescription) : proposal;
    struct stat st {};
    if (stat(target.c_str(), &st) != 0) return;
    MountListSettings list;
    list.PurgeMissing(TRUE);
    CMountEntry entry;
    entry.FileName = target;
    // Whole megabytes, rounded down: 52,428,800 bytes give 50, and a file under 1 MB gives 0.
    entry.Size = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 20);
    entry.Type = MOUNT_TYPE_FILE;
    entry.Description = description;
    list.m_List.Add(entry);
    // Must come before FillList, which reads the mount list through an object of its own and not
    // through this one.
    list.Save();
    FillList();
    AfxMessageBox("Briefcase imported successfully", MB_OK);
    EndDialog(IDOK);
}

void CBriefcaseManagerDlg::OnExportBriefcase() {
    UpdateData(TRUE);
    if (m_FileNames.empty() || !HasRow()) return;
    // Besides the password this demands a closed row, so a briefcase that is open is not copied
    // while in use.
    if (!VerifyBriefcasePassword()) return;
    CFileDialog dialog(FALSE, "*.HVD", m_Names[m_nCurrent].c_str(), OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       kDiskFilter, this);
    dialog.m_ofn.lpstrTitle = "Save Briefcase File";
    dialog.m_ofn.lpstrInitialDir = "/";
    if (dialog.DoModal() != IDOK) return;
    if (CopyWithProgress({m_FileNames[m_nCurrent]}, dialog.GetPathName(), "Exporting QUOVAN Briefcase...")) {
        AfxMessageBox("Briefcase exported successfully", MB_OK);
        EndDialog(IDOK);
    }
}

void CBriefcaseManagerDlg::OnShredBriefcase() {
    if (!RowClosed()) return;
    // The question and the password both come before the program is started; declining either
    // leaves the file untouched.
    if (AfxMessageBox("Do you want to delete this briefcase?", MB_YESNO) != IDYES) return;
    if (!VerifyBriefcasePassword()) return;
    // An argument vector: the file name is one argument whatever it holds.
    win32::ProcessRequest request;
    request.program = "Vornash";
    request.args = {"-file", m_FileNames[m_nCurrent]};
    // The program is not waited for, so the dialog may close while it is still working.
    request.wait = false;
    win32::StartProcess(request);
    Sleep(200);
    FillList();
    EndDialog(IDOK);
}

void CBriefcaseManagerDlg::OnChangePassword() {
    if (!RowClosed()) return;
    CChangePwdDlg dialog(this);
    if (dialog.DoModal() != IDOK) return;
    // There is no separate password check first: the old password goes along with the new one, and
    // a nonzero result leaves the manager open.
    const int result = ChangeVolumePassword(m_FileNames[m_nCurrent].c_str(), dialog.m_strOld.c_str(),
                                            dialog.m_strNew.c_str(), 0, GetSafeHwnd());
    if (result != 0) {
        AfxMessageBox("Briefcase Password could not be Changed. Please check if you entered correct password",
                      MB_OK);
        return;
    }
    AfxMessageBox("Briefcase Password Changed", MB_OK);
    EndDialog(IDOK);
}

void RunBriefcaseManager(HWND owner, int mode) {
    try {
        // Without an owner window the application's main window becomes the parent.
        CWnd* parent = owner ? CWnd::FromHandle(owner) : App().m_pMainWnd;
        CBriefcaseManagerDlg dialog(parent);
        dialog.m_nMode = mode;
        dialog.DoModal();
    } catch (...) {
        // called from menus and exports, which take no exception; the dialog showed what failed
    }
}
