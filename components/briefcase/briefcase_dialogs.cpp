/*
 * Collects and checks what the user types for briefcases: name, size, passwords, description and
 * options. The OK handlers share one pattern: UpdateData copies the controls into the members, the
 * checks show a message and keep the dialog open on a problem, and only then does the base class
 * close it. The create dialog packs its members into a BriefcaseCreation and passes it to
 * RunBriefcaseCreationWizard, which uses an installed runner or else the disk creator wizard. The
 * options dialog reads and saves MountListSettings itself, while the password dialogs leave their
 * text in members for the caller and wipe it when destroyed.
 */
#include "components/briefcase/briefcase_dialogs.h"

#include "components/app/components_app.h"
#include "components/disks/disk_creator_wizard.h"
#include "components/mount/mount_common.h"
#include "components/records/mount_records.h"
#include "volume/secure_wipe.h"

#include <unistd.h>

#include <climits>

using hv::components::App;

// The characters are overwritten before clear(), which only sets the length to zero and would
// leave them in the buffer.
void WipeText(std::string& text) {
    if (!text.empty()) hv::SecureWipe(text.data(), text.size());
    text.clear();
}

// ---- the wizard hook -----------------------------------------------------------------------------------

namespace {
// Kept inside a function so that it is constructed at first use; a runner can then be installed
// even during the start-up of another source file's static objects.
BriefcaseWizardRunner& Runner() {
    static BriefcaseWizardRunner runner;
    return runner;
}

HICON AppIcon(UINT id) { return hv::components::BannerIcon(id); }

// OnOK recognises this case by comparing pointers, so Validate must return this very constant and
// not another string with the same words.
constexpr const char* kPasswordMismatch = "Passwords do not match. Please re-enter password(s)";
} // namespace

BriefcaseWizardRunner SetBriefcaseWizardRunner(BriefcaseWizardRunner runner) {
    // The old runner is moved out before the new one goes in, so the caller can keep it and put it
    // back later.
    BriefcaseWizardRunner previous = std::move(Runner());
    Runner() = std::move(runner);
    return previous;
}

void RunBriefcaseCreationWizard(CWnd* parent, const BriefcaseCreation& request) {
    try {
        // An installed runner replaces the wizard completely: it gets the request as it is, and
        // the code below is not reached.
        if (Runner()) {
            Runner()(parent, request);
            return;
        }
        // The function that fills the disk request captures the briefcase request by reference, so
        // it may be called only until this function returns.
        hv::components::RunFilledDiskCreatorWizard(
            parent,
            [&](DiskCreationRequest& disk) {
                disk.m_nFileSystem = request.fileSystem;
                disk.m_Password.Set(request.password.c_str());
                disk.m_nSize = request.sizeMB;
                disk.m_strFilePath = request.path;
                disk.m_strDescription = request.name;
                disk.m_nTargetKind = request.targetKind;
                disk.m_nAlgorithm = request.algorithm;
                disk.m_nKeyLength = request.keyLength;
                disk.m_nQuick = request.quick;
                disk.m_nStorageOption = request.storageOption;
                disk.m_pOwner = request.owner;
            },
            request.startPage);
    } catch (...) {
        // called from dialogs, which take no exception; the wizard showed what failed
    }
}

// ---- create ----------------------------------------------------------------------------------------------

CBCaseCreateDlg::CBCaseCreateDlg(CWnd* parent) : CDialog(30064, parent) {}

// Runs however the dialog was closed, so a cancelled entry is wiped as well.
CBCaseCreateDlg::~CBCaseCreateDlg() {
    WipeText(m_strPassword);
    WipeText(m_strConfirm);
}

BOOL CBCaseCreateDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_Banner.SetHeader(AppIcon(1130), "Create A Secure Briefcase",
                       "Please Enter briefcase name and enter password to create the Briefcase");
    m_Banner.AttachToDialog(this);
    m_Banner.ShiftChildren(this);
    return TRUE;
}

void CBCaseCreateDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1218, m_strPassword);
    DDX_Text(dx, 1219, m_strConfirm);
    DDX_Text(dx, 1206, m_nSize);
    DDX_Text(dx, 1031, m_strName);
}

// Returns the first problem found, or nullptr when the input is good. The order follows from that:
// the empty fields are reported before the lengths, and the passwords are compared only once the
// first has an acceptable length.
const char* CBCaseCreateDlg::Validate() const {
    if (m_strName.empty()) return "Please enter a Briefcase name ";
    // The container must land in the virtual-disk folder: a name is one path component.
    if (m_strName == "." || m_strName == ".." || m_strName.find('/') != std::string::npos ||
        m_strName.find('\0') != std::string::npos)
        return "A Briefcase name cannot contain \"/\" and cannot be \".\" or \"..\". Please enter another "
               "name";
    if (m_strPassword.empty()) return "Please enter password";
    if (m_strConfirm.empty()) return "Please re-enter password for confirmation";
    if (m_strPassword.size() < 8) return "Minimum Password length is 8. Please re-enter password";
    if (m_strPassword.size() > kBriefcasePasswordMax) return kPasswordTooLong;
    // Letter case counts: the briefcase opens only with the password exactly as confirmed.
    if (m_strPassword != m_strConfirm) return kPasswordMismatch;
    // Sizes from 1 to 500 MB pass; 0, negative numbers and 501 do not.
    if (m_nSize <= 0) return "Please enter size of the Briefcase";
    if (m_nSize > 500) return "Maximum size of the briefcase is 500 MB";
    return nullptr;
}

// Joins folder and name with exactly one slash: "/vd" and "/vd/" with the name "Tax" both give
// "/vd/Tax.HVD". An empty folder means the current directory, and if that cannot be read either,
// the root.
std::string CBCaseCreateDlg::BriefcasePath(const std::string& folder, const std::string& name) {
    std::string base = folder;
    if (base.empty()) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) base = cwd;
    }
    if (base.empty() || base.back() != '/') base += '/';
    return base + name + ".HVD";
}

void CBCaseCreateDlg::OnOK() {
    if (!UpdateData(TRUE)) return;
    if (const char* problem = Validate()) {
        AfxMessageBox(problem, MB_OK);
        // Two passwords that differ are both typed again: neither is known to be the right one.
        if (problem == kPasswordMismatch) {
            // The controls and the members hold separate copies of the text, so both are emptied.
            hv::components::ClearPasswordFields(*this, 1218, 1219);
            WipeText(m_strPassword);
            WipeText(m_strConfirm);
        }
        return;
    }
    BriefcaseCreation request;
    request.path = BriefcasePath(App().m_strVirtualDiskFolder, m_strName);
    request.name = m_strName;
    request.password = m_strPassword;
    request.sizeMB = m_nSize;
    // The wizard gets this dialog as its owner, so the dialog has to stay open until the wizard
    // returns; that is why the base OnOK comes last. The wizard reports no result, so the dialog
    // closes with OK in any case.
    request.owner = this;
    RunBriefcaseCreationWizard(this, request);
    CDialog::OnOK();
}

// ---- description -----------------------------------------------------------------------------------------

void BCaseInputDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1024, m_strDescription);
}

void BCaseInputDlg::OnOK() {
    if (!UpdateData(TRUE)) return;
    // An empty description keeps the dialog open, so a caller that gets IDOK has a text.
    if (m_strDescription.empty()) {
        AfxMessageBox("Enter Briefcase Description", MB_OK);
        return;
    }
    CDialog::OnOK();
}

// ---- options ---------------------------------------------------------------------------------------------

BOOL BCaseOptionsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_Banner.SetHeader(AppIcon(1127), "Change Briefcase Options", "Adjust and Manage briefcase options");
    m_Banner.AttachToDialog(this);
    m_Banner.ShiftChildren(this);
    MountListSettings list;
    list.PurgeMissing(TRUE);
    // Only a stored 1 counts as on; another value, such as 2, shows an unchecked box.
    m_bShowTrayStartup = list.ShowTrayStartup == 1;
    m_bCloseOnIdle = list.CloseOnIdle == 1;
    m_bClearCache = list.ClearCache == 1;
    m_bCloseExplorerWindows = list.CloseExplorerWindows == 1;
    // Moves the members into the check boxes, so it must follow the four assignments.
    UpdateData(FALSE);
    return TRUE;
}

void BCaseOptionsDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Check(dx, 1065, m_bShowTrayStartup);
    DDX_Check(dx, 1066, m_bCloseOnIdle);
    DDX_Check(dx, 1209, m_bClearCache);
    DDX_Check(dx, 1210, m_bCloseExplorerWindows);
}

void BCaseOptionsDlg::OnOK() {
    if (!UpdateData(TRUE)) return;
    // A new settings object is built instead of keeping the one from OnInitDialog. Only the four
    // options are changed in it before Save writes it back.
    MountListSettings list;
    list.PurgeMissing(TRUE);
    list.ShowTrayStartup = m_bShowTrayStartup == 1;
    list.CloseOnIdle = m_bCloseOnIdle == 1;
    list.ClearCache = m_bClearCache == 1;
    list.CloseExplorerWindows = m_bCloseExplorerWindows == 1;
    list.Save();
    CDialog::OnOK();
}

// ---- change password -------------------------------------------------------------------------------------

CChangePwdDlg::~CChangePwdDlg() {
    WipeText(m_strOld);
    WipeText(m_strNew);
    WipeText(m_strConfirm);
}

void CChangePwdDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1208, m_strOld);
    DDX_Text(dx, 2060, m_strNew);
    DDX_Text(dx, 2079, m_strConfirm);
}

// Returns the first problem, or nullptr, and sets *focus to the control that should be corrected,
// or to 0 when there is none. The id is written before each test, so it always matches the message
// returned.
const char* CChangePwdDlg::Validate(int* focus) const {
    struct Field {
        const CString& text;
        int id;
        const char* empty;
    };
    const Field fields[] = {{m_strOld, 1208, "Please enter OLD Password"},
                            {m_strNew, 2060, "Please enter NEW Password"},
                            {m_strConfirm, 2079, "Please confirm NEW Password"}};
    // Each field passes all its tests before the next one is looked at. With a good old password
    // and the new one "abcdefg", 7 characters long, the result is the minimum length message with
    // the focus on 2060. The old password has to meet the same length limits.
    for (const Field& f : fields) {
        *focus = f.id;
        if (f.text.empty()) return f.empty;
        if (f.text.size() < 8) return "Minimum Password length is 8. Please re-enter";
        if (f.text.size() > kBriefcasePasswordMax) return kPasswordTooLong;
    }
    *focus = 2079;
    if (m_strNew != m_strConfirm) return "New and confirm Passwords do not match. Please re-enter";
    *focus = 2060;
    // The confirmation already equals the new password here, so testing one of them against the
    // old password is enough.
    if (m_strNew == m_strOld) return "New and Old Passwords cannot be same. Please re-enter";
    *focus = 0;
    return nullptr;
}

void CChangePwdDlg::OnOK() {
    if (!UpdateData(TRUE)) return;
    int focus = 0;
    if (const char* problem = Validate(&focus)) {
        AfxMessageBox(problem, MB_OK);
        if (CWnd* field = GetDlgItem(focus)) GotoDlgCtrl(field);
        return;
    }
    CDialog::OnOK();
}

// ---- password entry --------------------------------------------------------------------------------------

CPasswordEntryDlg::~CPasswordEntryDlg() {
    WipeText(m_strPassword);
}

BOOL CPasswordEntryDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The hidden box still takes part in DoDataExchange, so m_bReadOnly comes back with the value
    // it had when the dialog opened.
    if (m_bHideReadOnly)
        if (CWnd* check = GetDlgItem(1065)) check->ShowWindow(SW_HIDE);
    if (CWnd* field = GetDlgItem(1218)) GotoDlgCtrl(field);
    // FALSE tells the dialog manager that the focus has been set here; with TRUE it would move it
    // to the first control.
    return FALSE;
}

void CPasswordEntryDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, 1218, m_strPassword);
    DDX_Check(dx, 1065, m_bReadOnly);
}

// Checks the length only, from 8 characters up to kBriefcasePasswordMax; whether the password is
// the right one is left to the caller.
void CPasswordEntryDlg::OnOK() {
    if (!UpdateData(TRUE)) return;
    if (m_strPassword.size() < 8) {
        AfxMessageBox("Password of less than 8 characters is not allowed", MB_OK);
        return;
    }
    if (m_strPassword.size() > kBriefcasePasswordMax) {
        AfxMessageBox(kPasswordTooLong, MB_OK);
        return;
    }
    CDialog::OnOK();
}
