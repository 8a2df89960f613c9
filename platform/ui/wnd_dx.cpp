// Dialog data exchange and validation.
#include "platform/ui/wnd.h"

#include "platform/ui/app.h"
#include "platform/ui/prompts.h"

#include <QComboBox>
#include <QListWidget>
#include <QRadioButton>
#include <QWidget>
#include <stdexcept>

using hv::ui::WidgetOf;

namespace hv::ui {
// String literals are returned, so the pointer stays valid and nobody frees it; an unknown id
// gives an empty string, not null.
const char* PromptText(UINT id) {
    switch (id) {
        case AFX_IDP_PARSE_INT: return "Please enter an integer.";
        case AFX_IDP_PARSE_REAL: return "Please enter a number.";
        case AFX_IDP_PARSE_UINT: return "Please enter a positive integer.";
        default: return "";
    }
}
} // namespace hv::ui

// ---- data exchange ----------------------------------------------------------------------------------
void CDataExchange::Fail() {
    // Set before the throw, which leaves at once: the code after a Fail call does not run, so in
    // DdxNumber `value` keeps its old number when the text does not parse.
    failed = true;
    throw std::runtime_error("data exchange failed");
}

static QWidget* DxItem(CDataExchange* dx, int id) {
    return dx && dx->m_pDlgWnd ? WidgetOf(::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id)) : nullptr;
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // Only an unattached control is attached, in either direction of the exchange, so running the
    // exchange again leaves it alone.
    if (!control.m_hWnd) control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd);
}

void DDX_Text(CDataExchange* dx, int id, std::string& value) {
    HWND h = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (dx->m_bSaveAndValidate) value = ::GetWindowTextString(h);
    else ::SetWindowText(h, value.c_str());
}
// The cast selects the std::string overload; without it this function would call itself without
// end.
void DDX_Text(CDataExchange* dx, int id, CString& value) { DDX_Text(dx, id, static_cast<std::string&>(value)); }

namespace {
// A number in an edit control, read signed or not; `prompt` asks again for a bad one.
template <class T> void DdxNumber(CDataExchange* dx, int id, T& value, BOOL is_signed, LPCTSTR prompt) {
    if (dx->m_bSaveAndValidate) {
        BOOL ok = FALSE;
        const UINT v = dx->m_pDlgWnd->GetDlgItemInt(id, &ok, is_signed);
        if (!ok) {
            AfxMessageBox(prompt, MB_OK | MB_ICONEXCLAMATION);
            dx->Fail();
        }
        // A negative number arrives as a UINT and the cast gives it back: 0xFFFFFFFF becomes -1 in
        // an int.
        value = static_cast<T>(v);
    } else {
        dx->m_pDlgWnd->SetDlgItemInt(id, static_cast<UINT>(value), is_signed);
    }
}
} // namespace

void DDX_Text(CDataExchange* dx, int id, int& value) {
    DdxNumber(dx, id, value, TRUE, hv::ui::PromptText(AFX_IDP_PARSE_INT));
}

void DDX_Text(CDataExchange* dx, int id, UINT& value) {
    DdxNumber(dx, id, value, FALSE, hv::ui::PromptText(AFX_IDP_PARSE_UINT));
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
    HWND h = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (dx->m_bSaveAndValidate) value = static_cast<int>(::SendMessage(h, BM_GETCHECK, 0, 0));
    else ::SendMessage(h, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_Radio(CDataExchange* dx, int id, int& value) {
    // The group starts at `id` and runs up to the next control that starts a group; the radio
    // buttons in it are numbered in order, and the other controls between them (the edit and
    // browse button that belong to one choice, say) are passed over.
    QWidget* first = DxItem(dx, id);
    if (!first || !first->parentWidget()) return;
    HWND h = hv::ui::HwndOf(first);
    int index = 0;
    // Stays -1 when no button of the group is checked.
    if (dx->m_bSaveAndValidate) value = -1;
    // `start` exempts the first control, which may carry WS_GROUP itself; without it the walk
    // would then end before the first button.
    for (bool start = true; h; start = false, h = ::GetWindow(h, GW_HWNDNEXT)) {
        QWidget* w = WidgetOf(h);
        if (!start && (hv::ui::StyleOf(w) & WS_GROUP)) break;
        auto* radio = qobject_cast<QRadioButton*>(w);
        if (!radio) continue;
        if (dx->m_bSaveAndValidate) {
            if (radio->isChecked()) value = index;
        } else {
            // Qt does not let the checked button of an exclusive group be unchecked, so
            // exclusivity is lifted around setChecked. This is what lets a value of -1 clear the
            // whole group.
            radio->setAutoExclusive(false);
            radio->setChecked(index == value);
            radio->setAutoExclusive(true);
        }
        // Counts radio buttons alone: for radio, edit, radio the two buttons are 0 and 1.
        ++index;
    }
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
    auto* c = qobject_cast<QComboBox*>(DxItem(dx, id));
    if (!c) return;
    if (dx->m_bSaveAndValidate) index = c->currentIndex();
    else c->setCurrentIndex(index);
}

void DDX_CBString(CDataExchange* dx, int id, CString& value) {
    auto* c = qobject_cast<QComboBox*>(DxItem(dx, id));
    if (!c) return;
    if (dx->m_bSaveAndValidate) {
        value = c->currentText().toStdString();
    } else {
        // The first item that begins with `value` is chosen, whatever its case: "net" finds
        // "Network". If none matches, an editable box takes the text itself and a list-only box
        // keeps its selection.
        const int i = c->findText(QString::fromStdString(value), Qt::MatchStartsWith);
        if (i >= 0) c->setCurrentIndex(i);
        else if (c->isEditable()) c->setEditText(QString::fromStdString(value));
    }
}

void DDX_LBIndex(CDataExchange* dx, int id, int& index) {
    auto* l = qobject_cast<QListWidget*>(DxItem(dx, id));
    if (!l) return;
    if (dx->m_bSaveAndValidate) index = l->currentRow();
    else l->setCurrentRow(index);
}

void DDV_MaxChars(CDataExchange* dx, const CString& value, int max_chars) {
    // Tests the variable, not the control, so it must run after the DDX_Text that fills it. A
    // length equal to `max_chars` passes.
    if (dx->m_bSaveAndValidate && value.GetLength() > max_chars) {
        AfxMessageBox(StrFormat("Enter no more than %d characters.", max_chars).c_str(), MB_OK | MB_ICONEXCLAMATION);
        dx->Fail();
    }
}

void DDV_MinMaxInt(CDataExchange* dx, int value, int min_value, int max_value) {
    // Both bounds are allowed values: for 1 to 10, 0 and 11 are refused. Nothing is checked while
    // the dialog is being filled.
    if (dx->m_bSaveAndValidate && (value < min_value || value > max_value)) {
        AfxMessageBox(StrFormat("Enter an integer between %d and %d.", min_value, max_value).c_str(),
                      MB_OK | MB_ICONEXCLAMATION);
        dx->Fail();
    }
}

