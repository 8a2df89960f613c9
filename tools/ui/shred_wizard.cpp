/*
 * Runs a three-page wizard that shreds either a list of files or one folder with its contents. The
 * sheet holds the pages as members. The middle page gathers the choice, and its OnWizardNext
 * checks it, asks for confirmation, runs the progress dialog and leaves the result in
 * m_strOutcome, which the finish page reads through the sheet when it becomes active. TakeFolder
 * records a chosen folder's device and inode, and OnWizardNext compares them before it collects
 * anything. The folder chooser is process-wide state behind a mutex, shared by every wizard.
 */
#include "tools/ui/shred_wizard.h"

#include "platform/files/walker.h"
#include "platform/shell/desktop_entry.h"
#include "platform/shell/notify.h"
#include "resources/HVRes/shred_ids.h"
#include "shared/lists/folder_browser.h"
#include "shredder/api.h"
#include "tools/shred_support.h"
#include "tools/ui/selected_files_dlg.h"
#include "tools/ui/shred_confirm_dlg.h"
#include "tools/ui/shred_progress_dlg.h"

#include <mutex>
#include <sys/stat.h>

namespace {

const char kWizardTitle[] = "Pentrel Shredder Wizard";

std::mutex g_chooserLock;
ShredFolderChooser g_chooser;

// Asks the installed chooser when there is one, otherwise the folder browser starting at "/". On
// the browser's path, *folder is written only after a folder was picked, so a cancelled browse
// leaves the caller's string as it was.
BOOL ChooseFolder(CWnd* owner, std::string* folder) {
    ShredFolderChooser chooser;
    {
        // The chooser is copied under the lock and called after the lock is released. The mutex is
        // not recursive, so a chooser that itself calls SetShredFolderChooser would deadlock if
        // the lock were still held, and the lock would also be kept for as long as the user
        // browses.
        std::lock_guard<std::mutex> lock(g_chooserLock);
        chooser = g_chooser;
    }
    if (chooser) return chooser(owner, folder);
    CFolderBrowser browser("Folder Selection", "Select directory:");
    browser.m_strInitial = "/";
    if (!browser.Browse(owner)) return FALSE;
    *folder = browser.m_strPath;
    return TRUE;
}

// What stays in a folder after its files were shredded, as the finish page tells it.
std::string WhatWasLeft(const std::string& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return "The folder was removed.";
    int folders = 0, others = 0;
    hv::files::Walk(folder, hv::files::WalkOptions{}, [&](const hv::files::WalkEntry& e) {
        // Depth 0 is the folder itself and is not counted. A folder left with two subfolders and
        // one link therefore reads "2 subfolder(s) and 1 other item(s)".
        if (e.depth == 0) return hv::files::WalkAction::Continue;
        if (e.kind == hv::files::EntryKind::Directory)
            ++folders;
        else
            ++others;
        return hv::files::WalkAction::Continue;
    });
    return "The folder stays; it still holds " + std::to_string(folders) + " subfolder(s) and " +
           std::to_string(others) + " other item(s) (links, special files or files not shredded).";
}

std::string NotShreddedText(const std::vector<std::string>& items, DWORD count) {
    std::string text = std::to_string(count) + " item(s) could not be shredded:";
    size_t shown = 0;
    for (const std::string& item : items) {
        // Five items are listed and a sixth only adds "...": with exactly five there is no
        // ellipsis, with nine there are five names and the dots. The number in the first line
        // comes from `count`, not from the length of the list.
        if (++shown > 5) {
            text += "\n...";
            break;
        }
        text += "\n" + item;
    }
    return text;
}

} // namespace

ShredFolderChooser SetShredFolderChooser(ShredFolderChooser chooser) {
    std::lock_guard<std::mutex> lock(g_chooserLock);
    // The swap leaves the former chooser in the parameter, which is returned so that a caller can
    // put it back later.
    std::swap(g_chooser, chooser);
    return chooser;
}

// ---- pages ----------------------------------------------------------------------------------------------
CShredMainPage::CShredMainPage() : CPropertyPage(IDD_SHRED_MAIN) {
    m_psp.dwFlags |= PSP_HIDEHEADER;
}

BOOL CShredMainPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

CShredFilesPage::CShredFilesPage()
    : CPropertyPage(IDD_SHRED_FILES, 0, IDS_SHRED_FILES_TITLE, IDS_SHRED_FILES_SUBTITLE) {}

void CShredFilesPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHRED_LABEL1, m_label1);
    DDX_Control(dx, IDC_SHRED_LABEL2, m_label2);
    DDX_Radio(dx, IDC_SHRED_MODE_FILES, m_nSource);
    DDX_Text(dx, IDC_SHRED_FILES_TEXT, m_strFilesText);
    DDX_Text(dx, IDC_SHRED_FOLDER, m_strShredFolder);
}

BOOL CShredFilesPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // The coloured texts stand on the page's own ground.
    m_label1.m_crBack = m_label2.m_crBack = GetSysColor(COLOR_BTNFACE);
    OnCommandId(IDC_SHRED_MODE_FILES, [this] { UpdateMode(); });
    OnCommandId(IDC_SHRED_MODE_FOLDER, [this] { UpdateMode(); });
    OnCommandId(IDC_SHRED_CHOOSE_FILES, [this] { OnChooseFiles(); });
    OnCommandId(IDC_SHRED_BROWSE, [this] { OnBrowse(); });
    // UpdateMode has to run before the desktop's selection is taken, because it overwrites the
    // files text and clears the folder. In the other order a handed-over selection would vanish
    // from the page.
    UpdateMode();
    TakeDesktopSelection(hv::shell::DesktopSelection());
    return TRUE;
}

void CShredFilesPage::TakeDesktopSelection(const std::vector<std::string>& selection) {
    std::vector<std::string> files, folders;
    for (const std::string& path : selection) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder counts as a file here, and so does a
        // path that cannot be examined.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(path);
        else
            files.push_back(path);
    }
    // One folder alone is the folder mode's; with other items the folders are left out and
    // the user is told so (the wizard shreds either files or one folder).
    if (files.empty() && folders.size() == 1) {
        m_nSource = 1;
        // The new mode is written to the radio buttons first because UpdateMode begins by reading
        // them back; without this the old mode would return. TakeFolder comes last since
        // UpdateMode clears the folder text.
        UpdateData(FALSE);
        UpdateMode();
        TakeFolder(folders.front());
        return;
    }
    if (!folders.empty()) {
        std::string text = "Folders are shredded one at a time, chosen alone. These were left out:";
        for (size_t i = 0; i < folders.size() && i < 5; ++i)
            text += "\n" + folders[i];
        if (folders.size() > 5) text += "\n...";
        AfxMessageBox(text.c_str(), MB_OK | MB_ICONINFORMATION);
    }
    // Reached with no files when the selection was empty or held several folders and nothing else;
    // the page then keeps its initial state.
    if (files.empty()) return;
    m_arrFiles = files;
    m_strFilesText = files.size() == 1 ? files.front() : std::to_string(files.size()) + " selected files";
    UpdateData(FALSE);
}

BOOL CShredFilesPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return CPropertyPage::OnSetActive();
}

// Rebuilds the page for the mode the radio buttons show. The folder text is dropped on each call,
// while m_arrFiles is kept, so files chosen earlier survive a switch to folder mode and back. The
// files text is only a label: OnWizardNext judges by m_arrFiles.
void CShredFilesPage::UpdateMode() {
    UpdateData(TRUE);
    if (CWnd* choose = GetDlgItem(IDC_SHRED_CHOOSE_FILES)) choose->EnableWindow(m_nSource == 0);
    if (CWnd* browse = GetDlgItem(IDC_SHRED_BROWSE)) browse->EnableWindow(m_nSource == 1);
    m_strFilesText = m_nSource == 0 ? "Multiple Selected Files" : "";
    m_strShredFolder.clear();
    UpdateData(FALSE);
}

void CShredFilesPage::OnChooseFiles() {
    CSelectedFilesDlg dlg(nullptr);
    dlg.m_bZoom = TRUE;
    dlg.m_arrFiles = m_arrFiles;
    dlg.m_bProtectedOnly = FALSE;
    if (CWnd* button = GetDlgItem(IDC_SHRED_CHOOSE_FILES); button && button->m_hWnd)
        button->GetWindowRect(&dlg.m_rcOrigin);
    // Cancel, or OK with an empty list, keeps the earlier selection.
    if (dlg.DoModal() == IDOK && !dlg.m_arrFiles.empty()) {
        m_arrFiles = dlg.m_arrFiles;
        UpdateData(FALSE);
    }
}

BOOL CShredFilesPage::TakeFolder(const std::string& folder) {
    const ShredFolderVerdict verdict = ShredCheckFolder(folder);
    if (verdict != ShredFolderVerdict::Allowed) {
        AfxMessageBox(ShredRefusalText(verdict), MB_OK);
        return FALSE;
    }
    // The path is kept as chosen, with who it is now.
    struct stat st {};
    // stat follows links, so the identity stored is that of the folder a link leads to.
    // OnWizardNext uses stat as well; the two must stay alike or an unchanged link would look like
    // a replaced folder.
    if (stat(folder.c_str(), &st) != 0) {
        AfxMessageBox(("The folder " + folder + " cannot be read.").c_str(), MB_OK);
        return FALSE;
    }
    m_strTakenFolder = folder;
    m_nTakenDevice = st.st_dev;
    m_nTakenInode = st.st_ino;
    m_strShredFolder = folder;
    UpdateData(FALSE);
    SetModified(TRUE);
    return TRUE;
}

void CShredFilesPage::OnBrowse() {
    std::string folder;
    if (ChooseFolder(this, &folder)) TakeFolder(folder);
}

// Returns -1 to stay on the page and 0 to move on to the finish page. A refusal, a missing choice
// or a declined confirmation stays; once the user has confirmed, the wizard moves on even if items
// failed, and m_strOutcome tells what happened.
LRESULT CShredFilesPage::OnWizardNext() {
    UpdateData(TRUE);
    if (m_nSource == 1 && m_strShredFolder.empty()) {
        AfxMessageBox("Please select a folder you wish to shred", MB_OK);
        return -1;
    }
    if (m_nSource == 0 && m_arrFiles.empty()) {
        AfxMessageBox("Please select files you wish to shred", MB_OK);
        return -1;
    }
    CShredConfirmDlg confirm(GetSheet());
    confirm.m_strPrompt = "Please confirm if you want to shred?";
    // The prompt line asks; the item line says what the answer erases (asked once).
    auto erases = [](int files, const char* where) {
        return std::to_string(files) + (files == 1 ? " file" : " files") + where +
               " will be erased beyond recovery.";
    };
    m_nShredMode = 1;

    std::string outcome;
    auto shred = [&](BOOL sourceFiles) {
        CShredProgressDlg progress(GetSheet());
        progress.m_bAllowReport = 0;
        progress.m_nMode = m_nShredMode;
        progress.m_bSourceFiles = sourceFiles;
        progress.m_arrPaths = m_arrFiles;
        if (sourceFiles) progress.m_mapCollected = m_mapCollected;
        const INT_PTR result = progress.DoModal();
        // The order decides the message: failures outrank a cancel, so a run that was cancelled
        // after two failures lists those two items instead of saying it was cancelled.
        if (progress.m_nFailedCount > 0)
            outcome = NotShreddedText(progress.m_arrNotShredded, progress.m_nFailedCount);
        else if (progress.m_bAborted)
            outcome = "Shredding was cancelled; items not reached yet were left as they were.";
        else if (result == IDOK)
            outcome = "Every selected file was shredded.";
        else
            outcome = "Shredding did not complete.";
    };

    if (m_nSource == 0) {
        m_nFileCount = static_cast<int>(m_arrFiles.size());
        confirm.m_strItemLine = erases(m_nFileCount, "");
        if (confirm.DoModal() != IDOK) return -1;
        if (m_nFileCount > 0) shred(FALSE);
    } else {
        // Checked again: the text may not have come through Browse.
        const ShredFolderVerdict verdict = ShredCheckFolder(m_strShredFolder);
        if (verdict != ShredFolderVerdict::Allowed) {
            AfxMessageBox(ShredRefusalText(verdict), MB_OK);
            return -1;
        }
        // The folder taken is the folder shredded: another mount or folder in its place
        // since then (a drive of A: or B: changed, a folder moved away) is not touched.
        struct stat st {};
        const bool here = stat(std::string(m_strShredFolder).c_str(), &st) == 0;
        // Device and inode are compared only when the text equals the path TakeFolder recorded;
        // for other text there is no recorded identity and the folder just has to exist.
        if (!here || (m_strTakenFolder == std::string(m_strShredFolder) &&
                      (st.st_dev != m_nTakenDevice || st.st_ino != m_nTakenInode))) {
            AfxMessageBox(("The folder " + std::string(m_strShredFolder) +
                           (here ? " is no longer the folder you chose (another drive or folder is in its place)"
                                 : " is no longer there") +
                           ". Nothing was shredded; please select the folder again.")
                              .c_str(),
                          MB_OK | MB_ICONERROR);
            m_strShredFolder.clear();
            m_strTakenFolder.clear();
            UpdateData(FALSE);
            return -1;
        }
        // Both modes hand their files to the progress dialog through m_arrFiles, so the list is
        // emptied before the folder's files are collected into it. The counts and the collected
        // map start afresh for the same reason.
        m_arrFiles.clear();
        m_nFileCount = m_nFolderCount = 0;
        std::vector<std::string> folders;
        m_mapCollected.clear();
        ShredCollectFiles(m_strShredFolder, &m_arrFiles, &folders, TRUE, &m_nFileCount, &m_nFolderCount,
                          &m_mapCollected);
        confirm.m_strItemLine = erases(m_nFileCount, " in the folder");
        if (confirm.DoModal() != IDOK) return -1;
        if (m_nFileCount > 0) shred(TRUE);
        if (m_nFolderCount > 0) {
            const std::string& folder = m_strShredFolder;
            // The length travels as a 16-bit value. Without the limit a path of 70000 bytes would
            // wrap to 4464; with it the length stays at 65535. The shell is told of a removal only
            // when the result is not negative.
            if (ShredRemoveFolder(folder.c_str(), static_cast<WORD>(std::min<size_t>(folder.size(), 0xFFFF)),
                                  0) >= 0)
                SHChangeNotify(SHCNE_RMDIR, SHCNF_PATHA, folder.c_str(), nullptr);
        }
        // Measured after the removal attempt, so it describes the final state. A folder without
        // files never ran the progress dialog; outcome is then empty and this sentence stands
        // alone.
        const std::string left = WhatWasLeft(m_strShredFolder);
        outcome = outcome.empty() ? left : outcome + "\n\n" + left;
    }
    m_strOutcome = outcome;
    return 0;
}

CShredFinishPage::CShredFinishPage() : CPropertyPage(IDD_SHRED_FINISH) {
    m_psp.dwFlags |= PSP_HIDEHEADER;
}

BOOL CShredFinishPage::OnSetActive() {
    if (CPropertySheet* sheet = GetSheet()) {
        sheet->SetWizardButtons(PSWIZB_FINISH);
        if (auto* wizard = dynamic_cast<CShredWizard*>(sheet))
            SetDlgItemText(IDC_SHRED_TEXT2, wizard->m_pageFiles.m_strOutcome.c_str());
    }
    return CPropertyPage::OnSetActive();
}

// ---- the wizard -----------------------------------------------------------------------------------------
CShredWizard::CShredWizard(CWnd* parent) : CBaseSheet(kWizardTitle, parent, 0) {}

const FormEntry* CShredWizard::GetFormEntry() const {
    return FindFormEntry("CShredWizard");
}

BOOL CShredWizard::AddPages() {
    // A second call must not add the same member pages again, so a sheet that has pages is left as
    // it is.
    if (GetPageCount() > 0) return TRUE;
    if (!m_imgSmall.IsCreated()) m_imgSmall.Create(16, 16, ILC_COLOR, 1, 1);
    if (!m_imgLarge.IsCreated()) m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    AddPageInfo(&m_pageMain, IDI_SHRED_PAGE, kWizardTitle, "");
    AddPageInfo(&m_pageFiles, IDI_SHRED_PAGE, kWizardTitle, "");
    AddPageInfo(&m_pageFinish, IDI_SHRED_PAGE, kWizardTitle, "");
    return TRUE;
}

CBaseSheet* CShredWizard::Create(CWnd* parent) {
    return new CShredWizard(parent);
}
