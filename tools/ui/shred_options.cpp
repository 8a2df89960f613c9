/*
 * Lets the user choose a shred method and options for files and for free space, and maintain the
 * custom methods. Both pages work on one CShredLibrary and point to each other, so a change to the
 * custom list on one page refreshes the other. Edit, New and Delete change the library in memory
 * at once, while the chosen method and the check boxes wait in the page until Store.
 * CShredOptionSheet owns its library, loads it on construction and saves it after OK; COptionsDlg
 * works on the library of its caller. The library pointer must be set before a page is shown.
 */
#include "tools/ui/shred_options.h"

#include "resources/HVRes/shred_ids.h"
#include "shared/core/security.h"
#include "shredder/engine.h"
#include "tools/ui/shred_method_dlg.h"
#include "tools/ui/shred_texts.h"

#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifndef LVS_EX_GRIDLINES
#define LVS_EX_GRIDLINES 0x00000001
#endif
#ifndef LVS_EX_HEADERDRAGDROP
#define LVS_EX_HEADERDRAGDROP 0x00000010
#endif

namespace {
const BYTE kFallbackMethod = kShredMethodDodEce; // row 0 of the list

// Sixteen characters hold any 32-bit unsigned value, which needs at most ten digits.
std::string Number(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return text;
}
} // namespace

// ---- pages ----------------------------------------------------------------------------------------------
COptionsPage::COptionsPage(UINT templateId, bool files)
    : CPropertyPage(templateId), m_nMethod(files ? kShredMethodDodE : kShredMethodQuick), m_bFiles(files) {
    m_psp.dwFlags &= ~static_cast<DWORD>(PSP_HASHELP);
}

COptionsForFiles::COptionsForFiles() : COptionsPage(IDD_SHRED_OPTIONS_FILES, true) {}
COptionsForFreeSpace::COptionsForFreeSpace() : COptionsPage(IDD_SHRED_OPTIONS_FREE, false) {}

// Gives the control of check box n, 0 to 2, on this page. Flag uses the same order, so an entry
// moved in one table must move in the other.
UINT COptionsPage::Box(int n) const {
    static const UINT files[] = {IDC_SHRED_TIPS, IDC_SHRED_NAMES, IDC_SHRED_STREAMS};
    static const UINT free[] = {IDC_SHRED_FREE_SPACE, IDC_SHRED_ALL_TIPS, IDC_SHRED_ENTRIES};
    return m_bFiles ? files[n] : free[n];
}

BYTE COptionsPage::Flag(int n) const {
    static const BYTE files[] = {kShredOptionClusterEnd, kShredOptionFileNames, kShredOptionStreams};
    static const BYTE free[] = {kShredOptionFreeSpace, kShredOptionClusterTips, kShredOptionDirEntries};
    return m_bFiles ? files[n] : free[n];
}

// The same three members serve both pages; Box decides which controls they stand for.
void COptionsPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHRED_METHODS, m_List);
    DDX_Text(dx, IDC_SHRED_SELECTED, m_strSelected);
    DDX_Check(dx, static_cast<int>(Box(0)), m_bBox1);
    DDX_Check(dx, static_cast<int>(Box(1)), m_bBox2);
    DDX_Check(dx, static_cast<int>(Box(2)), m_bBox3);
}

// Fills the list and boxes from the library. The steps run with m_bInitialised still false, so
// selecting the stored method is not taken for a choice by the user.
BOOL COptionsPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // The library's stored method replaces the default given by the constructor.
    m_nMethod = MethodId();
    RECT client{};
    m_List.GetClientRect(&client);
    m_List.InsertColumn(0, "Method", LVCFMT_LEFT, 50);
    // The 110 is the width of the other two columns, 50 and 60. A client width of 400 with borders
    // of 1 leaves 400 - 110 - 2 = 288 for the description, and 40 is the minimum.
    m_List.InsertColumn(
        1, "Description", LVCFMT_LEFT,
        std::max(40, static_cast<int>(client.right - client.left) - 110 - 2 * GetSystemMetrics(SM_CXBORDER)));
    m_List.InsertColumn(2, "Iterations", LVCFMT_LEFT, 60);
    m_List.SetExtendedStyle(m_List.GetExtendedStyle() | LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP);
    FillList();
    m_nSelectedRow = SelectMethod(m_nMethod);

    const BYTE options = m_pLibrary->m_nOptions;
    m_bBox1 = (options & Flag(0)) ? 1 : 0;
    m_bBox2 = (options & Flag(1)) ? 1 : 0;
    m_bBox3 = (options & Flag(2)) ? 1 : 0;
    if (m_bFiles) {
        if (g_bPlatformNT()) {
            // Names are always removed here: the box is on and cannot be turned off.
            m_bBox2 = 1;
            if (CWnd* box = GetDlgItem(IDC_SHRED_NAMES)) box->EnableWindow(FALSE);
        } else {
            // Without NT the streams box is hidden and cleared, so Store also clears its flag in
            // the library.
            m_bBox3 = 0;
            if (CWnd* box = GetDlgItem(IDC_SHRED_STREAMS)) box->ShowWindow(SW_HIDE);
        }
    } else if (g_bPlatformNT()) {
        // Reads the label from the control and extends it, so the base text stays in the dialog
        // template.
        if (CWnd* box = GetDlgItem(IDC_SHRED_FREE_SPACE)) {
            CString label;
            box->GetWindowText(label);
            box->SetWindowText((label + " (and Master File Table Records)").c_str());
        }
    }
    EnableButtons();
    // Shows the boxes and the "Selected" text prepared above, so it must follow the platform
    // adjustments.
    UpdateData(FALSE);
    for (int i = 0; i < 3; ++i)
        OnCommandId(Box(i), [this] {
            // Reads the boxes into the members on every click; a later UpdateData(FALSE) would
            // otherwise undo the click.
            UpdateData(TRUE);
            SetModified(TRUE);
        });
    OnCommandId(IDC_SHRED_EDIT, [this] { OnEdit(); });
    OnCommandId(IDC_SHRED_NEW, [this] { OnNew(); });
    OnCommandId(IDC_SHRED_DELETE, [this] { OnDelete(); });
    // A double click acts like Edit, on both pages.
    if (QTreeWidget* tree = m_List.tree())
        QObject::connect(tree, &QTreeWidget::itemDoubleClicked, tree, [this] { OnEdit(); });

    CSecurityPolicy policy;
    if (policy.Read(FALSE)) EnablePageControls(this, policy.m_bShredderProfile ? FALSE : TRUE);
    // Set last: from here on list selections count as the user's, and Store is allowed to write.
    m_bInitialised = true;
    return TRUE;
}

// Lists the built-in methods from index 1 on, then the custom ones in library order. Clearing the
// rows also drops the selection, so callers that need one call SelectMethod afterwards.
void COptionsPage::FillList() {
    m_List.SetRedraw(FALSE);
    m_List.DeleteAllItems();
    int row = 0;
    auto add = [&](BYTE id, const char* name, unsigned passes) {
        const int r = m_List.InsertItem(row, Number(static_cast<unsigned>(row + 1)).c_str());
        m_List.SetItemText(r, 1, name);
        m_List.SetItemText(r, 2, Number(passes).c_str());
        // The row keeps the method id, because the number shown in the first column is only its
        // position plus one.
        m_List.SetItemData(r, id);
        ++row;
    };
    for (int i = 1; i < kShredBuiltinCount; ++i) {
        const SHRED_BUILTIN_METHOD& m = ShredBuiltinMethod(i);
        // The quick method runs its one pass as often as the page's count says.
        add(m.id, m.name, m.id == kShredMethodQuick ? PassCount() : m.passCount);
    }
    for (BYTE i = 0; i < m_pLibrary->m_nCustomCount; ++i)
        add(m_pLibrary->m_pCustom[i].id, m_pLibrary->m_pCustom[i].name, m_pLibrary->m_pCustom[i].passCount);
    // When the rows do not fit, a vertical scroll bar takes part of the width; the description
    // column gives up that much so that no horizontal bar is needed.
    if (m_List.GetCountPerPage() < m_List.GetItemCount()) {
        RECT client{};
        m_List.GetClientRect(&client);
        m_List.SetColumnWidth(1, std::max(40, static_cast<int>(client.right - client.left) - 110 -
                                                  2 * GetSystemMetrics(SM_CXBORDER) -
                                                  GetSystemMetrics(SM_CXVSCROLL)));
    }
    m_List.SetRedraw(TRUE);
}

// Selects the row of a method and updates the "Selected" text. It leaves m_nMethod and
// m_nSelectedRow to the caller, and returns -1 with nothing changed when no row has the id.
int COptionsPage::SelectMethod(BYTE id) {
    for (int row = 0; row < m_List.GetItemCount(); ++row) {
        if (m_List.GetItemData(row) != id) continue;
        const bool was = m_bInitialised;
        m_bInitialised = false; // the selection below is ours, not the user's
        m_List.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        // Restores the earlier value instead of true, because OnInitDialog calls this before the
        // page is ready.
        m_bInitialised = was;
        m_strSelected = "Selected: " + std::string(m_List.GetItemText(row, 1)) + " (" +
                        std::string(m_List.GetItemText(row, 2)) + " Iterations)";
        // Writes just this one control; UpdateData(FALSE) would rewrite the check boxes as well.
        if (m_hWnd) SetDlgItemText(IDC_SHRED_SELECTED, m_strSelected.c_str());
        return row;
    }
    return -1;
}

// Bit 0x80 marks a built-in id. Those cannot be deleted, and of them only the quick method can be
// edited, for its pass count.
void COptionsPage::EnableButtons() {
    const bool builtIn = (m_nMethod & 0x80) != 0;
    if (CWnd* edit = GetDlgItem(IDC_SHRED_EDIT))
        edit->EnableWindow(!builtIn || m_nMethod == kShredMethodQuick);
    if (CWnd* del = GetDlgItem(IDC_SHRED_DELETE)) del->EnableWindow(!builtIn);
}

BOOL COptionsPage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    if (header && header->code == LVN_ITEMCHANGED && header->idFrom == IDC_SHRED_METHODS) {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(lp);
        // Ignores the message for the row losing its selection as well as selections made by
        // SelectMethod.
        if (m_bInitialised && nm->uNewState != nm->uOldState && (nm->uNewState & LVIS_SELECTED))
            OnSelectionChanged(nm->iItem);
        if (result) *result = 0;
        return TRUE;
    }
    return CPropertyPage::OnNotify(wp, lp, result);
}

void COptionsPage::OnSelectionChanged(int row) {
    if (row < 0 || row >= m_List.GetItemCount()) return;
    // Reads the boxes before the members are written back at the end, so changing the method does
    // not lose their state.
    UpdateData(TRUE);
    m_nMethod = static_cast<BYTE>(m_List.GetItemData(row));
    m_nSelectedRow = row;
    EnableButtons();
    m_strSelected = "Selected: " + std::string(m_List.GetItemText(row, 1)) + " (" +
                    std::string(m_List.GetItemText(row, 2)) + " Iterations)";
    SetModified(TRUE);
    UpdateData(FALSE);
}

void COptionsPage::Refill() {
    // A page not shown yet has no list to fill; its OnInitDialog builds one from the library
    // later.
    if (!m_hWnd) return;
    FillList();
    if (m_nSelectedRow >= m_List.GetItemCount()) SelectMethod(static_cast<BYTE>(m_List.GetItemData(0)));
}

// A custom method is edited in place in the library, and the quick method only gets a new pass
// count. For any other built-in nothing happens, which matters because a double click gets here
// even when the Edit button is disabled.
void COptionsPage::OnEdit() {
    CShredMethod* custom = (m_nMethod & 0x80) ? nullptr : m_pLibrary->FindCustom(m_nMethod);
    bool changed = false;
    if (custom) {
        CShredMethodDlg dlg(nullptr);
        dlg.LoadFromMethod(*custom);
        if (dlg.DoModal() == IDOK) changed = dlg.StoreToMethod(*custom) != FALSE;
    } else if (m_nMethod == kShredMethodQuick) {
        CShredPassCountDlg dlg(nullptr);
        dlg.m_nPasses = PassCount();
        if (dlg.DoModal() == IDOK) {
            // The pass count dialog enables OK on a change only for 1 to 65535, the range a WORD
            // can hold.
            PassCount() = static_cast<WORD>(dlg.m_nPasses);
            changed = true;
        }
    }
    if (!changed) return;
    // The name or pass count may have changed, so the rows are rebuilt and the same method is
    // selected again.
    FillList();
    m_nSelectedRow = SelectMethod(m_nMethod);
    // The sibling lists the same custom methods but keeps its own selection. Without a window it
    // has no list to update.
    if (m_pSibling && m_pSibling->m_hWnd) {
        m_pSibling->FillList();
        m_pSibling->m_nSelectedRow = m_pSibling->SelectMethod(m_pSibling->m_nMethod);
    }
}

void COptionsPage::OnNew() {
    if (m_pLibrary->m_nCustomCount >= kShredMaxCustomMethods) {
        // The library keeps at most 127 custom methods; one more could never be saved.
        AfxMessageBox("No more custom methods can be added. Please delete one before you create another.",
                      MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    CShredMethod method;
    CShredMethodDlg dlg(nullptr);
    // The method is a local object until here, so cancelling or failing to store leaves the
    // library unchanged.
    if (dlg.DoModal() != IDOK || !dlg.StoreToMethod(method)) return;
    // Takes the lowest free id: with 1, 2 and 4 in use the new method gets 3. The limit checked
    // above guarantees a free id of at most 127, so bit 0x80 stays clear.
    BYTE id = 1;
    while (m_pLibrary->FindCustom(id))
        ++id;
    method.id = id;
    // SetCustomMethods replaces the whole set, so the existing methods are copied and the new one
    // is added at the end. Existing rows therefore keep their positions.
    std::vector<CShredMethod> methods(m_pLibrary->m_pCustom,
                                      m_pLibrary->m_pCustom + m_pLibrary->m_nCustomCount);
    methods.push_back(method);
    if (!m_pLibrary->SetCustomMethods(methods.data(), methods.size())) return;
    Refill();
    if (m_pSibling) m_pSibling->Refill();
}

void COptionsPage::OnDelete() {
    if (m_nMethod & 0x80) return;
    if (AfxMessageBox(ShredText(6030, "Do you really want to delete the selected shred method?").c_str(),
                      MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // Kept in a local because the loop below changes m_nMethod of this page first and still has to
    // compare the sibling with the old id.
    const BYTE deleted = m_nMethod;
    std::vector<CShredMethod> methods;
    for (BYTE i = 0; i < m_pLibrary->m_nCustomCount; ++i)
        if (m_pLibrary->m_pCustom[i].id != deleted) methods.push_back(m_pLibrary->m_pCustom[i]);
    // Removing the last custom method passes a null pointer with a count of 0. If the call fails,
    // nothing that names the method has been changed yet.
    if (!m_pLibrary->SetCustomMethods(methods.empty() ? nullptr : methods.data(), methods.size())) return;
    // Nothing may keep naming the deleted method: it falls back to row 0.
    if (m_pLibrary->m_nFilesMethod == deleted) m_pLibrary->m_nFilesMethod = kFallbackMethod;
    if (m_pLibrary->m_nFreeSpaceMethod == deleted) m_pLibrary->m_nFreeSpaceMethod = kFallbackMethod;
    // Both pages may have the deleted method chosen, and the sibling may be null.
    for (COptionsPage* page : {this, m_pSibling}) {
        if (!page) continue;
        const bool moved = page->m_nMethod == deleted;
        if (moved) page->m_nMethod = kFallbackMethod;
        page->Refill();
        if (moved && page->m_hWnd) {
            // Must follow Refill, which rebuilds the rows and clears the selection.
            page->m_nSelectedRow = page->SelectMethod(kFallbackMethod);
            page->EnableButtons();
        }
    }
}

// Writes the page's choices into the library in memory; saving the library is up to its owner.
void COptionsPage::Store() {
    if (!m_bInitialised) return; // a page never shown stores nothing
    UpdateData(TRUE);
    MethodId() = m_nMethod;
    BYTE options = m_pLibrary->m_nOptions;
    // Clears just this page's three bits before setting them from the boxes. The other page keeps
    // its flags in the same byte, so the value must not be built from zero.
    options &= static_cast<BYTE>(~(Flag(0) | Flag(1) | Flag(2)));
    if (m_bBox1) options |= Flag(0);
    if (m_bBox2) options |= Flag(1);
    if (m_bBox3) options |= Flag(2);
    m_pLibrary->m_nOptions = options;
}

// Stores before the base class runs. OnOK does the same, and running both is harmless because
// Store writes the same values again.
BOOL COptionsPage::OnApply() {
    Store();
    return CPropertyPage::OnApply();
}

void COptionsPage::OnOK() {
    Store();
    CPropertyPage::OnOK();
}

// ---- the form -------------------------------------------------------------------------------------------
CShredOptionSheet::CShredOptionSheet(LPCTSTR caption, CWnd* parent, UINT startPage)
    : CBaseSheet(caption, parent, startPage) {
    Wire();
}

CShredOptionSheet::CShredOptionSheet(UINT captionId, CWnd* parent, UINT startPage)
    : CBaseSheet(captionId, parent, startPage) {
    Wire();
}

// Shared by both constructors; gives the pages their library and sibling before either can be
// shown. If loading fails, the form starts with the default settings.
void CShredOptionSheet::Wire() {
    m_pageFiles.m_pLibrary = m_pageFreeSpace.m_pLibrary = &m_library;
    m_pageFiles.m_pSibling = &m_pageFreeSpace;
    m_pageFreeSpace.m_pSibling = &m_pageFiles;
    ShowHeaderBanner(TRUE);
    if (!m_library.Load()) m_library.SetDefaults();
}

CShredOptionSheet::~CShredOptionSheet() {
    m_library.Clear();
}

const FormEntry* CShredOptionSheet::GetFormEntry() const {
    return FindFormEntry("CShredOptionSheet");
}

BOOL CShredOptionSheet::AddPages() {
    // Makes a repeated call harmless, so the two pages are not added twice.
    if (GetPageCount() > 0) return TRUE;
    if (!m_imgSmall.IsCreated()) m_imgSmall.Create(16, 16, ILC_COLOR, 1, 1);
    if (!m_imgLarge.IsCreated()) m_imgLarge.Create(32, 32, ILC_COLOR24 | ILC_MASK, 0, 5);
    AddPageInfo(&m_pageFiles, IDI_SHRED_PAGE, "Files", "Shredder Options for Files and documents");
    AddPageInfo(&m_pageFreeSpace, IDI_SHRED_PAGE, "Free Space", "Shredder options for unused and free space");
    return TRUE;
}

void CShredOptionSheet::SaveSettings() {
    m_bSaved = m_library.Save();
}

INT_PTR CShredOptionSheet::DoModal() {
    const INT_PTR result = CBaseSheet::DoModal();
    // Saves only after the modal loop ended with IDOK, when the pages have had their OnOK and
    // stored their choices.
    if (result == IDOK) SaveSettings();
    return result;
}

// Returns a new sheet that the caller must delete. The registry's caption is used when the form
// has an entry there, otherwise the fixed one.
CBaseSheet* CShredOptionSheet::Create(CWnd* parent) {
    const FormEntry* entry = FindFormEntry("CShredOptionSheet");
    return new CShredOptionSheet(entry ? entry->m_szCaption : "Shredder Profile", parent, 0);
}

COptionsDlg::COptionsDlg(CWnd* parent, CShredLibrary* library)
    : CPropertySheet(LoadStringText(IDS_SHRED_OPTIONS_CAPTION).c_str(), parent, 0) {
    // The library belongs to the caller and must outlive the dialog, which neither loads nor saves
    // it. Edit, New and Delete act on it immediately, before OK is pressed.
    m_pageFiles.m_pLibrary = m_pageFreeSpace.m_pLibrary = library;
    m_pageFiles.m_pSibling = &m_pageFreeSpace;
    m_pageFreeSpace.m_pSibling = &m_pageFiles;
    m_psh.dwFlags |= PSH_NOAPPLYNOW;
    m_psh.dwFlags &= ~static_cast<DWORD>(PSH_HASHELP);
    AddPage(&m_pageFiles);
    AddPage(&m_pageFreeSpace);
}

// ---- pass count -----------------------------------------------------------------------------------------
CShredPassCountDlg::CShredPassCountDlg(CWnd* parent) : CDialog(IDD_SHRED_PASS_COUNT, parent) {}

// Parses the number by hand so that unusable input becomes 0 instead of raising a message while
// the user types. "35" gives 35; empty text and "12a" give 0, which OnChange treats as not
// allowed.
void CShredPassCountDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    if (dx->m_bSaveAndValidate) {
        CString text;
        GetDlgItemText(IDC_SHRED_PASSES, text);
        char* end = nullptr;
        const unsigned long value = strtoul(text.c_str(), &end, 10);
        m_nPasses = (text.empty() || (end && *end) || value > 0xFFFFFFFFul) ? 0 : static_cast<DWORD>(value);
    } else {
        SetDlgItemText(IDC_SHRED_PASSES, Number(m_nPasses).c_str());
    }
}

BOOL CShredPassCountDlg::OnInitDialog() {
    // Keeps OnChange quiet until the edit shows the starting value.
    m_bInitialising = TRUE;
    CDialog::OnInitDialog();
    if (CWnd* spin = GetDlgItem(IDC_SHRED_PASSES_SPIN)) spin->ShowWindow(SW_HIDE);
    SetDlgItemText(IDC_SHRED_PASSES, Number(m_nPasses).c_str());
    OnNotifyId(IDC_SHRED_PASSES, EN_CHANGE, [this] { OnChange(); });
    m_bInitialising = FALSE;
    return TRUE;
}

void CShredPassCountDlg::OnChange() {
    if (m_bInitialising) return;
    UpdateData(TRUE);
    // OK follows the text as it is typed: 1 and 65535 enable it, 0 and 65536 disable it.
    if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(m_nPasses >= 1 && m_nPasses <= 65535);
}
