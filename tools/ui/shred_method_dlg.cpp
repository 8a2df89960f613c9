/*
 * Edits one shred method as a list of passes, with controls below the list for the selected pass.
 * LoadFromMethod fills the dialog's own copy before DoModal, and StoreToMethod writes it back once
 * the caller has seen IDOK, so a cancelled edit leaves the method untouched. Between the two,
 * m_arrPasses is the master data: list changes go through RefreshList, which calls SelectPass to
 * load the controls, and control changes go through UpdateSelectedPass back into the array.
 * m_bLoading separates the two directions, so that filling the controls is not taken for typing.
 */
#include "tools/ui/shred_method_dlg.h"

#include "resources/HVRes/shred_ids.h"
#include "tools/ui/shred_texts.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifndef LVS_EX_GRIDLINES
// Both style values are the Win32 ones and apply only where the UI headers do not define them.
#define LVS_EX_GRIDLINES 0x00000001
#endif
#ifndef LVS_EX_HEADERDRAGDROP
#define LVS_EX_HEADERDRAGDROP 0x00000010
#endif

namespace {

// A random pass is marked by value1 alone; Describe and SelectPass test only that field.
SHRED_PASS RandomPass() {
    return SHRED_PASS{1, kShredRandomPass, 0, 0};
}

// Writes the low eight bits with the highest first, so 0x0F gives "00001111"; higher bits of the
// WORD are ignored.
std::string Bits(WORD value) {
    std::string text(8, '0');
    for (int i = 0; i < 8; ++i)
        if (value & (1u << i)) text[static_cast<size_t>(7 - i)] = '1';
    return text;
}

// Keeps the edit at exactly eight binary digits: 0 and 1 overwrite at the caret, the caret
// keys move, everything else is refused (a beep for other characters).
class BitPatternFilter : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true swallows the event and returning false lets the line edit handle it as usual.
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* edit = qobject_cast<QLineEdit*>(o);
        if (!edit) return false;
        switch (e->type()) {
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            switch (k->key()) {
            case Qt::Key_Home:
            case Qt::Key_End:
            case Qt::Key_Left:
            case Qt::Key_Right:
                // Shift with a caret key would start a selection, so any modifier blocks the move.
                // The keypad flag is exempt because it only says where the key sits.
                if (k->modifiers() & ~(Qt::KeypadModifier)) return true; // no selecting
                return false;
            default:
                break;
            }
            // Stops shortcuts such as paste or undo, which could change the text without keeping
            // eight digits.
            if (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return true;
            const QString text = k->text();
            if (text == "0" || text == "1") {
                // A selection can still be made with the left button; typing then overwrites its
                // first digit only and does not delete the rest.
                const int at = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
                if (at >= 0 && at < 8) {
                    // Short text is padded with zeros first, so the index is valid and the result
                    // has eight digits. With "00000000" and the caret at 2, typing 1 gives
                    // "00100000" and moves the caret to 3. At position 8 the digit is swallowed
                    // without effect.
                    QString value = edit->text().leftJustified(8, '0').left(8);
                    value[at] = text[0];
                    edit->setText(value);
                    // setText leaves the caret at the end, so it has to be put back behind the
                    // typed digit.
                    edit->setCursorPosition(at + 1);
                }
                return true;
            }
            if (k->key() == Qt::Key_Backspace || (!text.isEmpty() && text[0].isPrint()))
                MessageBeep(MB_ICONINFORMATION);
            return true;
        }
        case QEvent::ShortcutOverride:
        case QEvent::InputMethod:
        case QEvent::ContextMenu:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            // Accepting ShortcutOverride makes Qt deliver the key as a normal key press, which
            // then passes through the rules above instead of firing a shortcut.
            e->accept();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            // The right button (context menu) and the middle button (paste of the selection).
            return static_cast<QMouseEvent*>(e)->button() != Qt::LeftButton;
        default:
            return false;
        }
    }
};

} // namespace

// ---- the bit-pattern edit -------------------------------------------------------------------------------
void CBitPatternEdit::SetPatternByte(BYTE value) {
    SetWindowText(Bits(value).c_str());
}

// Reads the leftmost digit as bit 7: "10000001" gives 0x81. Missing digits count as 0, so a lone
// "1" gives 0x80 and empty text gives 0.
BYTE CBitPatternEdit::GetPatternByte() const {
    const CString text = GetWindowTextString();
    BYTE value = 0;
    for (size_t i = 0; i < 8 && i < text.size(); ++i)
        if (text[i] == '1') value |= static_cast<BYTE>(1u << (7 - i));
    return value;
}

// The rules can be installed only once the Qt widget exists. The length limit, drop, menu and
// input method settings back up the event filter, and the filter has the edit as its QObject
// parent, so it is destroyed with it.
void CBitPatternEdit::OnWidgetAttached() {
    CEdit::OnWidgetAttached();
    if (auto* edit = qobject_cast<QLineEdit*>(widget())) {
        edit->setMaxLength(8);
        edit->setAcceptDrops(false);
        edit->setContextMenuPolicy(Qt::NoContextMenu);
        edit->setAttribute(Qt::WA_InputMethodEnabled, false);
        edit->installEventFilter(new BitPatternFilter(edit));
    }
}

// ---- the editor -----------------------------------------------------------------------------------------
CShredMethodDlg::CShredMethodDlg(CWnd* parent) : CDialog(IDD_SHRED_METHOD, parent) {}

void CShredMethodDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHRED_BYTE2, m_edByte2);
    DDX_Control(dx, IDC_SHRED_BYTE3, m_edByte3);
    DDX_Control(dx, IDC_SHRED_BYTE1, m_edByte1);
    DDX_Control(dx, IDC_SHRED_PASS_LIST, m_List);
    DDX_Check(dx, IDC_SHRED_USE2, m_bUseSecond);
    DDX_Check(dx, IDC_SHRED_USE3, m_bUseThird);
    DDX_Text(dx, IDC_SHRED_NAME, m_strName);
    // Cuts the name on reading as well, so the limit does not depend on the edit control's own
    // limit set in OnInitDialog.
    if (dx->m_bSaveAndValidate && m_strName.size() > 80) m_strName.resize(80);
    DDX_Check(dx, IDC_SHRED_RANDOM_ORDER, m_bRandomOrder);
}

// Builds the text of the Data column. A pass with count 2 and the values 0x0F and 0xF0 reads
// "Pattern (00001111 11110000)"; values beyond count are left out.
std::string CShredMethodDlg::Describe(const SHRED_PASS& pass) {
    if (pass.value1 == kShredRandomPass) return "Pseudorandom Data";
    std::string text = "Pattern (" + Bits(pass.value1);
    if (pass.count >= 2) text += " " + Bits(pass.value2);
    if (pass.count >= 3) text += " " + Bits(pass.value3);
    return text + ")";
}

// Appends to m_arrPasses without clearing it, so call it once on a new dialog and before DoModal,
// because OnInitDialog builds the list from the array.
BOOL CShredMethodDlg::LoadFromMethod(const CShredMethod& method) {
    try {
        m_strName = method.name;
        m_bRandomOrder = method.randomOrder ? 1 : 0;
        for (WORD i = 0; i < method.passCount && method.passes; ++i)
            m_arrPasses.push_back(method.passes[i]);
        return TRUE;
    } catch (...) {
        AfxMessageBox("Not enough memory.", MB_OK | MB_ICONERROR);
        return FALSE;
    }
}

// Refuses an empty pass list before touching the method, so FALSE for that reason leaves it as it
// was.
BOOL CShredMethodDlg::StoreToMethod(CShredMethod& method) const {
    if (m_arrPasses.empty()) return FALSE;
    try {
        memset(method.name, 0, sizeof method.name);
        // Copies at most one character less than the buffer; together with the memset this keeps
        // the name terminated.
        strncpy(method.name, m_strName.c_str(), kShredMethodNameSize - 1);
        // Random order has no meaning for a single pass, so the flag is stored only from two
        // passes on.
        method.randomOrder = m_arrPasses.size() >= 2 && m_bRandomOrder ? 1 : 0;
        // The count fits a WORD because OnAdd and OnInsert stop at 65535 passes.
        method.SetPasses(m_arrPasses.data(), static_cast<WORD>(m_arrPasses.size()));
        return TRUE;
    } catch (...) {
        AfxMessageBox("Not enough memory.", MB_OK | MB_ICONERROR);
        return FALSE;
    }
}

// The base call comes first because it attaches the controls used below. The handlers are
// registered after the edits get their zeros, and RefreshList comes last because it needs the
// columns.
BOOL CShredMethodDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_edByte1.SetPatternByte(0);
    m_edByte2.SetPatternByte(0);
    m_edByte3.SetPatternByte(0);
    if (CWnd* name = GetDlgItem(IDC_SHRED_NAME)) name->SendMessage(EM_LIMITTEXT, 80, 0);
    RECT client{};
    m_List.GetClientRect(&client);
    m_List.InsertColumn(0, "#", LVCFMT_LEFT, 40);
    m_List.InsertColumn(
        1, "Data", LVCFMT_LEFT,
        std::max(40, static_cast<int>(client.right - client.left) - 40 - 2 * GetSystemMetrics(SM_CXBORDER)));
    m_List.SetExtendedStyle(m_List.GetExtendedStyle() | LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP |
                            LVS_EX_GRIDLINES);
    OnCommandId(IDC_SHRED_PATTERN, [this] { OnPattern(); });
    OnCommandId(IDC_SHRED_RANDOM, [this] { OnRandom(); });
    OnCommandId(IDC_SHRED_USE2, [this] { OnUseSecond(); });
    OnCommandId(IDC_SHRED_USE3, [this] { OnUseThird(); });
    OnCommandId(IDC_SHRED_ADD, [this] { OnAdd(); });
    OnCommandId(IDC_SHRED_INSERT, [this] { OnInsert(); });
    OnCommandId(IDC_SHRED_REMOVE, [this] { OnRemove(); });
    OnCommandId(IDC_SHRED_UP, [this] { OnMoveUp(); });
    OnCommandId(IDC_SHRED_DOWN, [this] { OnMoveDown(); });
    // Keeps m_strName up to date with each keystroke. SelectPass calls UpdateData(FALSE), which
    // would otherwise put an older name back into the edit.
    OnNotifyId(IDC_SHRED_NAME, EN_CHANGE, [this] { UpdateData(TRUE); });
    for (int id : {IDC_SHRED_BYTE1, IDC_SHRED_BYTE2, IDC_SHRED_BYTE3})
        OnNotifyId(static_cast<UINT>(id), EN_CHANGE, [this] {
            // While SelectPass fills the three edits one by one, storing would mix new digits with
            // those of the previously shown pass.
            if (!m_bLoading) UpdateSelectedPass();
        });
    RefreshList();
    return TRUE;
}

// Rebuilds all rows from m_arrPasses and then shows the pass at m_nSelected, so callers set
// m_nSelected first. An index past the end, such as the initial 0xFFFF or the one left after
// removing the last row, falls back to the first pass.
void CShredMethodDlg::RefreshList() {
    m_bLoading = true;
    m_List.SetRedraw(FALSE);
    m_List.DeleteAllItems();
    char number[16];
    for (size_t i = 0; i < m_arrPasses.size(); ++i) {
        snprintf(number, sizeof number, "%u", static_cast<unsigned>(i + 1));
        const int row = m_List.InsertItem(static_cast<int>(i), number);
        m_List.SetItemText(row, 1, Describe(m_arrPasses[i]).c_str());
        m_List.SetItemData(row, i);
    }
    m_List.SetRedraw(TRUE);
    m_bLoading = false;
    if (!m_arrPasses.empty()) {
        if (m_nSelected >= m_arrPasses.size()) m_nSelected = 0;
        m_List.EnsureVisible(m_nSelected, FALSE);
        SelectPass(m_nSelected);
    } else {
        // With no passes there is nothing to edit. m_nSelected keeps its old value here, which is
        // harmless because the handlers compare it with the array size before use.
        if (CWnd* w = GetDlgItem(IDC_SHRED_PATTERN)) w->EnableWindow(FALSE);
        if (CWnd* w = GetDlgItem(IDC_SHRED_RANDOM)) w->EnableWindow(FALSE);
        EnablePattern(FALSE);
    }
}

BOOL CShredMethodDlg::OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) {
    auto* header = reinterpret_cast<NMHDR*>(lp);
    if (header && header->code == LVN_ITEMCHANGED && header->idFrom == IDC_SHRED_PASS_LIST) {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(lp);
        // Selecting a row also reports the row that lost the selection; only the change that newly
        // selects a row may load the controls.
        if (!m_bLoading && nm->uNewState != nm->uOldState && (nm->uNewState & LVIS_SELECTED) &&
            nm->iItem >= 0)
            SelectPass(nm->iItem);
        if (result) *result = 0;
        return TRUE;
    }
    return CDialog::OnNotify(wp, lp, result);
}

// Loads one pass into the controls, for a click in the list as well as for RefreshList. An index
// outside the array is ignored.
void CShredMethodDlg::SelectPass(int index) {
    if (index < 0 || index >= static_cast<int>(m_arrPasses.size())) return;
    m_bLoading = true;
    // Setting the state sends LVN_ITEMCHANGED back to OnNotify, which m_bLoading keeps from
    // calling this method again.
    if (!(m_List.GetItemState(index, LVIS_SELECTED) & LVIS_SELECTED))
        m_List.SetItemState(index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    if (CWnd* w = GetDlgItem(IDC_SHRED_PATTERN)) w->EnableWindow(TRUE);
    if (CWnd* w = GetDlgItem(IDC_SHRED_RANDOM)) w->EnableWindow(TRUE);
    m_nSelected = static_cast<WORD>(index);
    const SHRED_PASS& pass = m_arrPasses[static_cast<size_t>(index)];
    if (pass.value1 == kShredRandomPass) {
        CheckDlgButton(IDC_SHRED_RANDOM, BST_CHECKED);
        CheckDlgButton(IDC_SHRED_PATTERN, BST_UNCHECKED);
        m_bUseSecond = m_bUseThird = 0;
        UpdateData(FALSE);
        m_edByte1.SetPatternByte(0);
        m_edByte2.SetPatternByte(0);
        m_edByte3.SetPatternByte(0);
        EnablePattern(FALSE);
    } else {
        CheckDlgButton(IDC_SHRED_PATTERN, BST_CHECKED);
        CheckDlgButton(IDC_SHRED_RANDOM, BST_UNCHECKED);
        // The two flags must be set before UpdateData(FALSE), which shows them in the boxes, and
        // before EnablePattern, which reads them.
        m_bUseSecond = pass.count >= 2;
        m_bUseThird = pass.count >= 3;
        UpdateData(FALSE);
        m_edByte1.SetPatternByte(static_cast<BYTE>(pass.value1));
        m_edByte2.SetPatternByte(m_bUseSecond ? static_cast<BYTE>(pass.value2) : 0);
        m_edByte3.SetPatternByte(m_bUseThird ? static_cast<BYTE>(pass.value3) : 0);
        EnablePattern(TRUE);
    }
    m_bLoading = false;
}

// Works from m_bUseSecond and m_bUseThird, so these must be current. The third byte can be chosen
// only while the second is in use.
void CShredMethodDlg::EnablePattern(BOOL enable) {
    auto set = [this](int id, BOOL on) {
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(on);
    };
    set(IDC_SHRED_PATTERN_LABEL, enable);
    set(IDC_SHRED_USE2, enable);
    set(IDC_SHRED_BYTE1, enable);
    set(IDC_SHRED_USE3, enable && m_bUseSecond);
    set(IDC_SHRED_BYTE2, enable && m_bUseSecond);
    set(IDC_SHRED_BYTE3, enable && m_bUseThird);
}

// Rebuilds the selected pass from the controls and updates just its row, which keeps the selection
// and the caret in place while typing.
void CShredMethodDlg::UpdateSelectedPass() {
    if (m_nSelected >= m_arrPasses.size()) return;
    UpdateData(TRUE);
    SHRED_PASS pass = RandomPass();
    if (IsDlgButtonChecked(IDC_SHRED_PATTERN) == BST_CHECKED) {
        // One pattern byte is always present and each checked box adds one. With only the second
        // box checked count is 2, and value3 is stored as 0.
        pass.count = static_cast<BYTE>(1 + (m_bUseSecond ? 1 : 0) + (m_bUseThird ? 1 : 0));
        pass.value1 = m_edByte1.GetPatternByte();
        pass.value2 = pass.count >= 2 ? m_edByte2.GetPatternByte() : 0;
        pass.value3 = pass.count >= 3 ? m_edByte3.GetPatternByte() : 0;
    }
    m_arrPasses[m_nSelected] = pass;
    m_List.SetItemText(m_nSelected, 1, Describe(pass).c_str());
}

void CShredMethodDlg::OnPattern() {
    CheckDlgButton(IDC_SHRED_PATTERN, BST_CHECKED);
    CheckDlgButton(IDC_SHRED_RANDOM, BST_UNCHECKED);
    EnablePattern(TRUE);
    UpdateSelectedPass();
}

// Leaves the digits in the disabled edits, so switching back to Pattern before selecting another
// pass restores the same bytes.
void CShredMethodDlg::OnRandom() {
    CheckDlgButton(IDC_SHRED_PATTERN, BST_UNCHECKED);
    CheckDlgButton(IDC_SHRED_RANDOM, BST_CHECKED);
    EnablePattern(FALSE);
    UpdateSelectedPass();
}

void CShredMethodDlg::OnUseSecond() {
    UpdateData(TRUE);
    // A third byte without a second would give count 2 and store the second edit's byte instead of
    // the third's, so clearing the second box clears the third too.
    if (!m_bUseSecond) m_bUseThird = 0;
    UpdateData(FALSE);
    if (CWnd* w = GetDlgItem(IDC_SHRED_BYTE2)) w->EnableWindow(m_bUseSecond);
    if (CWnd* w = GetDlgItem(IDC_SHRED_USE3)) w->EnableWindow(m_bUseSecond);
    if (CWnd* w = GetDlgItem(IDC_SHRED_BYTE3)) w->EnableWindow(m_bUseSecond && m_bUseThird);
    UpdateSelectedPass();
}

void CShredMethodDlg::OnUseThird() {
    // Comes first because it reads the check box into m_bUseThird, which the next line uses.
    UpdateSelectedPass();
    if (CWnd* w = GetDlgItem(IDC_SHRED_BYTE3)) w->EnableWindow(m_bUseThird);
}

void CShredMethodDlg::OnAdd() {
    if (m_arrPasses.size() >= 65535) return;
    // A new pass starts as a one-byte pattern of zeros at the end of the list and becomes the
    // selected one.
    m_arrPasses.push_back(SHRED_PASS{1, 0, 0, 0});
    m_nSelected = static_cast<WORD>(m_arrPasses.size() - 1);
    RefreshList();
}

void CShredMethodDlg::OnInsert() {
    if (m_arrPasses.size() >= 65535 || m_nSelected >= m_arrPasses.size()) return;
    const SHRED_PASS copy = m_arrPasses[m_nSelected];
    // The copy goes behind the selected pass, which stays selected. It is taken by value first, so
    // growing the vector cannot affect it.
    m_arrPasses.insert(m_arrPasses.begin() + m_nSelected + 1, copy);
    RefreshList();
}

// The index stays, so the following pass moves up into the selection; after removing the last row
// RefreshList selects the first.
void CShredMethodDlg::OnRemove() {
    if (m_nSelected >= m_arrPasses.size()) return;
    m_arrPasses.erase(m_arrPasses.begin() + m_nSelected);
    RefreshList();
}

void CShredMethodDlg::OnMoveDown() {
    // The sum is computed as unsigned, not as WORD, so 0xFFFF becomes 65536 and is rejected
    // instead of wrapping to 0.
    if (m_nSelected + 1u >= m_arrPasses.size()) return;
    std::swap(m_arrPasses[m_nSelected], m_arrPasses[m_nSelected + 1u]);
    ++m_nSelected;
    RefreshList();
}

void CShredMethodDlg::OnMoveUp() {
    // Index 0 has no row above it; the check also keeps the decrement below from wrapping.
    if (m_nSelected == 0 || m_nSelected >= m_arrPasses.size()) return;
    std::swap(m_arrPasses[m_nSelected], m_arrPasses[m_nSelected - 1u]);
    --m_nSelected;
    RefreshList();
}

// Does not close with IDOK while the list is empty. The user may return to the editor or leave
// with IDCANCEL, which tells the caller not to store anything.
void CShredMethodDlg::OnOK() {
    UpdateData(TRUE);
    if (!m_arrPasses.empty()) {
        EndDialog(IDOK);
        return;
    }
    const std::string question = ShredText(
        6031, "The method has no passes and cannot be saved. Do you want to leave without saving it?");
    if (AfxMessageBox(question.c_str(), MB_YESNO | MB_ICONWARNING) == IDYES) EndDialog(IDCANCEL);
}
