/*
 * Implements three dialogs that edit the main dialog's burn settings through m_pBurnDlg: boot
 * image, session to continue and ISO header texts. UpdateData moves text between the controls and
 * the member strings, so handlers read with TRUE before using the strings and write with FALSE
 * after changing them. A settings field holding the toolkit's leave marker counts as unset and is
 * shown without a value. Edits reach the owner on OK, but the two reset buttons change the owner's
 * data at once. The session list is instead filled from the medium and refreshed by timers.
 */
#include "burner/option_dialogs.h"

#include "burner/burn_dlg.h"
#include "burner/burner_ids.h"
#include "shared/lists/file_dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace hv::burn;

namespace {
// Numbers that do not parse become 0.
long ParseNumber(const std::string& text, int base) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    // strtol leaves end at the start when it finds no digits, so "abc" gives 0. Trailing text is
    // ignored: "12x" gives 12 in base 10.
    return end == text.c_str() ? 0 : v;
}

// The header fields in the order of edits 1028 to 1035, with their edit limits.
struct HeaderField {
    char* field;
    size_t size;
    int limit;
};
// The entries point into h, so writing through them changes the header and they are valid only as
// long as it is. Callers index this list and m_strFields alike, so the order must stay the same.
std::vector<HeaderField> HeaderFields(IsoHeaderInfo& h) {
    return {{h.system, sizeof h.system, 16},
            {h.volume_set, sizeof h.volume_set, 64},
            {h.publisher, sizeof h.publisher, 64},
            {h.data_preparer, sizeof h.data_preparer, 64},
            {h.application, sizeof h.application, 64},
            {h.copyright_file, sizeof h.copyright_file, 19},
            {h.abstract_file, sizeof h.abstract_file, 19},
            {h.biblio_file, sizeof h.biblio_file, 19}};
}
} // namespace

// ---- boot options -----------------------------------------------------------------------------------

CBootOptions::CBootOptions(CBurnDlg* owner) : CDialog(IDD_BOOT_OPTIONS, owner), m_pBurnDlg(owner) {
    OnCommandId(IDC_BOOT_BROWSE, [this] { OnBrowse(); });
    OnCommandId(IDC_RESET_FIELDS, [this] { OnReset(); });
}

// Covers the four text fields; the two lists and the bootable check box are read and set by hand
// in OnOK and ShowValues.
void CBootOptions::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_BOOT_LOAD_SEGMENT, m_strLoadSegment);
    DDX_Text(dx, IDC_BOOT_SECTORS, m_strSectorCount);
    DDX_Text(dx, IDC_BOOT_IMAGE, m_strBootImage);
    DDX_Text(dx, IDC_BOOT_DEVELOPER, m_strDeveloperId);
}

BOOL CBootOptions::OnInitDialog() {
    CDialog::OnInitDialog();
    // The list index itself is stored in BootInfo, so the order of the strings matters: "1.44 MB
    // Floppy" is 2, the value OnReset sets.
    auto* emulation = static_cast<CComboBox*>(GetDlgItem(IDC_BOOT_EMULATION));
    for (const char* t : {"No Emulation", "1.2 MB Floppy", "1.44 MB Floppy", "2.88 MB Floppy", "HardDisc"})
        emulation->AddString(t);
    auto* platform = static_cast<CComboBox*>(GetDlgItem(IDC_BOOT_PLATFORM));
    for (const char* t : {"80x86", "PowerPC", "Mac"})
        platform->AddString(t);
    // Fetches the control texts first, because ShowValues writes the strings back and may leave
    // the developer id as it finds it.
    UpdateData(TRUE);
    ShowValues();
    return TRUE;
}

void CBootOptions::ShowValues() {
    const BootInfo& b = m_pBurnDlg->m_BootInfo;
    m_strBootImage = m_pBurnDlg->m_strBootImage;
    static_cast<CComboBox*>(GetDlgItem(IDC_BOOT_PLATFORM))->SetCurSel(int(b.platform));
    static_cast<CComboBox*>(GetDlgItem(IDC_BOOT_EMULATION))->SetCurSel(int(b.emulation));
    char text[32];
    std::snprintf(text, sizeof text, "%i", int(b.sector_count));
    m_strSectorCount = text;
    // Hexadecimal without prefix or leading zeros: 0x07C0 is shown as "7C0", and OnOK parses it in
    // base 16.
    std::snprintf(text, sizeof text, "%X", b.load_segment);
    m_strLoadSegment = text;
    CheckDlgButton(IDC_BOOT_BOOTABLE, b.bootable == 1 ? BST_CHECKED : BST_UNCHECKED);
    // For the leave marker the string keeps its former content, which is why OnReset empties it
    // before calling this. strnlen keeps the read inside the field.
    if (!IsLeave(b.developer_id))
        m_strDeveloperId = std::string(b.developer_id, strnlen(b.developer_id, sizeof b.developer_id));
    UpdateData(FALSE);
}

void CBootOptions::OnBrowse() {
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY,
                    "Image Files (*.img)|*.img;*.bin||", this);
    // Changes the control only; m_strBootImage follows with the next UpdateData(TRUE), for
    // instance in OnOK.
    if (dlg.DoModal() == IDOK) SetDlgItemText(IDC_BOOT_IMAGE, std::string(dlg.GetPathName()).c_str());
}

void CBootOptions::OnOK() {
    UpdateData(TRUE);
    BootInfo& b = m_pBurnDlg->m_BootInfo;
    b.bootable = IsDlgButtonChecked(IDC_BOOT_BOOTABLE) ? 1 : 0;
    int emulation = static_cast<CComboBox*>(GetDlgItem(IDC_BOOT_EMULATION))->GetCurSel();
    int platform = static_cast<CComboBox*>(GetDlgItem(IDC_BOOT_PLATFORM))->GetCurSel();
    // GetCurSel gives -1 when nothing is selected; that becomes the first entry instead of a huge
    // unsigned value.
    b.emulation = uint32_t(emulation < 0 ? 0 : emulation);
    b.platform = uint32_t(platform < 0 ? 0 : platform);
    b.sector_count = uint32_t(ParseNumber(m_strSectorCount, 10));
    b.load_segment = uint32_t(ParseNumber(m_strLoadSegment, 16));
    // A text of at most one character leaves the stored id alone: "Z" entered after "PELLORY"
    // keeps "PELLORY".
    const std::string developer = m_strDeveloperId;
    // The field holds 23 characters and its terminating zero; a longer text is cut there.
    if (developer.size() > 1) {
        // Clearing the field first removes the tail of a longer earlier id and supplies the
        // terminating zero.
        std::memset(b.developer_id, 0, sizeof b.developer_id);
        std::memcpy(b.developer_id, developer.data(), std::min(developer.size(), sizeof b.developer_id - 1));
    }
    m_pBurnDlg->m_strBootImage = m_strBootImage;
    EndDialog(IDOK);
}

// Writes straight into the owner's data, so a later Cancel does not bring the old values back.
void CBootOptions::OnReset() {
    UpdateData(TRUE);
    BootInfo& b = m_pBurnDlg->m_BootInfo;
    b.bootable = 1;
    b.emulation = 2;
    b.platform = 0;
    b.sector_count = 1;
    b.load_segment = 0x07C0;
    m_pBurnDlg->m_strBootImage.clear();
    m_strBootImage = "";
    m_strDeveloperId = "";
    std::memset(b.developer_id, 0, sizeof b.developer_id);
    std::memcpy(b.developer_id, kLeaveText, sizeof kLeaveText);
    ShowValues();
}

// ---- sessions -------------------------------------------------------------------------------------

CMultiSession::CMultiSession(CBurnDlg* owner) : CDialog(IDD_ADD_SESSION, owner), m_pBurnDlg(owner) {}

void CMultiSession::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SESSION_LIST, m_List);
}

BOOL CMultiSession::OnInitDialog() {
    CDialog::OnInitDialog();
    m_List.InsertColumn(0, "#", LVCFMT_LEFT, 65);
    m_List.InsertColumn(1, "Startsector", LVCFMT_LEFT, 155);
    m_List.InsertColumn(2, "Size", LVCFMT_LEFT, 145);
    m_List.SetExtendedStyle(LVS_EX_FULLROWSELECT);
    Refresh();
    // The toolkit sends no device notices of its own: a light poll of the writer's medium
    // stands in for them while the dialog is open.
    PollMediumChange();
    // The result of the poll just made is dropped, as Refresh has already listed the present
    // medium.
    SetTimer(kPollTimer, kPollMs);
    return TRUE;
}

void CMultiSession::OnTimer(UINT_PTR id) {
    if (id == kPollTimer) {
        OnMediumChange(PollMediumChange());
    } else if (id == kArrivalTimer) {
        // Timers repeat; stopping this one at its first tick makes it a single delayed refresh.
        KillTimer(kArrivalTimer);
        m_bArrivalPending = false;
        Refresh();
    } else {
        CDialog::OnTimer(id);
    }
}

void CMultiSession::OnMediumChange(MediumChange change) {
    switch (change) {
    case MediumChange::kArrived:
    case MediumChange::kChanged:
        // A drive needs a moment to read a disc it was just given.
        m_bArrivalPending = true;
        // Setting a running timer again restarts it: a second arrival 2000 ms after the first puts
        // the refresh at 5000 ms.
        SetTimer(kArrivalTimer, kArrivalDelayMs);
        break;
    case MediumChange::kRemoved:
        // Cancels a refresh still waiting from an arrival, since the disc it was meant for is
        // gone.
        KillTimer(kArrivalTimer);
        m_bArrivalPending = false;
        Refresh();
        break;
    case MediumChange::kNone:
        break;
    }
}

void CMultiSession::Refresh() {
    m_List.DeleteAllItems();
    MediumInfo m;
    std::memset(&m, 0, sizeof m);
    std::snprintf(m.type, sizeof m.type, "%s", kLeaveText);
    // Preset to values that mean unknown, so that session numbers not filled in fail the range
    // test below and the list stays empty.
    m.status = -1;
    m.used_bytes = m.free_bytes = m.capacity_bytes = -1.0;
    m.first_session = m.last_session = m.profile = -1;
    m.sessions = -1;
    GetMediumInformation(&m);
    if (m.first_session < 1 || m.last_session < 1 || m.first_session > m.last_session) return;
    for (int32_t n = m.first_session; n <= m.last_session; ++n) {
        SessionInfo s;
        std::memset(&s, 0, sizeof s);
        s.sectors = -1.0;
        s.last = 255;
        s.start_sector = -1;
        int32_t r = GetSessionInformation(n, &s);
        // An error is reported, but the session still gets its row, with the preset values
        // wherever nothing was filled in.
        if (r != 0) {
            char text[2048] = {};
            int32_t size = sizeof text;
            GetText(r, text, &size);
            std::string message = std::string("error: ") + text;
            ::MessageBox(m_hWnd, message.c_str(), "", MB_OK);
        }
        char number[32], start[32], size[64];
        std::snprintf(number, sizeof number, "%.0f", double(n));
        std::snprintf(start, sizeof start, "%d", s.start_sector);
        // Sectors of 2048 bytes, shown in units of 1048576 bytes: 332800 sectors give "650.00MB".
        std::snprintf(size, sizeof size, "%.2fMB", s.sectors * 2048 / 1024 / 1024);
        const int row = m_List.InsertItem(m_List.GetItemCount(), number);
        m_List.SetItemText(row, 1, start);
        m_List.SetItemText(row, 2, size);
    }
}

void CMultiSession::OnOK() {
    KillTimer(kPollTimer);
    KillTimer(kArrivalTimer);
    // The number is read back from the row's first column, since a row index starts at 0 and the
    // sessions need not start at 1. No selection gives 0.
    const int row = m_List.GetNextItem(-1, LVNI_SELECTED);
    const std::string text = row >= 0 ? std::string(m_List.GetItemText(row, 0)) : std::string("0");
    m_pBurnDlg->m_nSessionToContinue = int(ParseNumber(text, 10));
    EndDialog(IDOK);
}

void CMultiSession::OnCancel() {
    KillTimer(kPollTimer);
    KillTimer(kArrivalTimer);
    // Cancel also drops a session chosen earlier, with the same result as OK without a selection.
    m_pBurnDlg->m_nSessionToContinue = 0;
    EndDialog(IDCANCEL);
}

// ---- extended ISO header --------------------------------------------------------------------------

CExtInfos::CExtInfos(CBurnDlg* owner) : CDialog(IDD_EXT_INFOS, owner), m_pBurnDlg(owner) {
    OnCommandId(IDC_RESET_FIELDS, [this] { OnReset(); });
}

void CExtInfos::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    auto fields = HeaderFields(m_pBurnDlg->m_IsoHeader);
    for (int i = 0; i < 8; ++i) {
        // Relies on the eight edit ids being consecutive from IDC_EXT_SYSTEM, in the order of
        // HeaderFields.
        DDX_Text(dx, IDC_EXT_SYSTEM + i, m_strFields[i]);
        DDV_MaxChars(dx, m_strFields[i], fields[size_t(i)].limit);
    }
}

BOOL CExtInfos::OnInitDialog() {
    CDialog::OnInitDialog();
    auto fields = HeaderFields(m_pBurnDlg->m_IsoHeader);
    for (int i = 0; i < 8; ++i)
        static_cast<CEdit*>(GetDlgItem(IDC_EXT_SYSTEM + i))->LimitText(fields[size_t(i)].limit);
    // Fills the strings from the controls first, so fields with the leave marker are written back
    // unchanged.
    UpdateData(TRUE);
    for (int i = 0; i < 8; ++i) {
        const HeaderField& f = fields[size_t(i)];
        if (!IsLeave(f.field)) m_strFields[i] = std::string(f.field, strnlen(f.field, f.size));
    }
    UpdateData(FALSE);
    return TRUE;
}

void CExtInfos::OnOK() {
    // A text over its limit fails the exchange, and the dialog stays open with nothing stored.
    if (!UpdateData(TRUE)) return;
    auto fields = HeaderFields(m_pBurnDlg->m_IsoHeader);
    for (int i = 0; i < 8; ++i) {
        const std::string text = m_strFields[i];
        const HeaderField& f = fields[size_t(i)];
        // Emptied and one-character edits leave the old value in place. The size must stay below
        // the field's, so that at least one zero byte remains behind the text.
        if (text.size() > 1 && text.size() < f.size) {
            std::memset(f.field, 0, f.size);
            std::memcpy(f.field, text.data(), text.size());
        }
    }
    EndDialog(IDOK);
}

void CExtInfos::OnReset() {
    UpdateData(TRUE);
    for (auto& s : m_strFields)
        s = "";
    // Replaces the owner's whole header immediately; Cancel does not restore it.
    m_pBurnDlg->m_IsoHeader = LeaveHeader();
    UpdateData(FALSE);
}
