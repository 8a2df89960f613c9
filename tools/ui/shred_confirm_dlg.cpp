/*
 * Asks the user to confirm an action on one or two named items. OnInitDialog lets Layout compose
 * the question in m_strPrompt and m_strItemLine, measured against the real controls, and then
 * copies both strings to the window. The item texts and the flags that choose the wording have to
 * be set before the dialog opens.
 */
#include "tools/ui/shred_confirm_dlg.h"

#include "resources/HVRes/shred_ids.h"
#include "tools/ui/shred_forms.h"
#include "tools/ui/shred_progress_dlg.h"

namespace {
// A string of the resource library; `fallback` when it has none.
std::string StringOr(UINT id, const std::string& fallback) {
    const std::string text = LoadStringText(id);
    return text.empty() ? fallback : text;
}

void SetUpButton(CShadeButton& button, UINT icon) {
    button.SetIcon(icon, 0);
    button.SetBtnCursor(IDC_SHRED_HAND, TRUE);
    button.SetShade(0, 8, 10, 0, 0);
    button.SetColor(1, 0x00FF0000, TRUE);
    button.SetFlat(TRUE, FALSE);
}
} // namespace

CShredConfirmDlg::CShredConfirmDlg(CWnd* parent) : CDialog(IDD_SHRED_CONFIRM, parent) {}

void CShredConfirmDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDHELP, m_btnHelp);
    DDX_Control(dx, IDOK, m_btnOk);
    DDX_Control(dx, IDCANCEL, m_btnCancel);
    DDX_Text(dx, IDC_SHRED_CONFIRM_PROMPT, m_strPrompt);
    DDX_Text(dx, IDC_SHRED_CONFIRM_ITEM, m_strItemLine);
}

// Tries to keep the whole question on the prompt line and moves text to the item line only when it
// is too wide. With the prompt "Shred ", the items a.txt and b.txt and the joining word "and", the
// full result is "Shred 'a.txt' and 'b.txt'?". If only the second item is too wide, the item line
// shows it, shortened.
void CShredConfirmDlg::Layout() {
    if (m_bSecondItem) {
        const std::string title = LoadStringText(IDS_SHRED_CONFIRM_TITLE2);
        if (!title.empty()) SetWindowText(title.c_str());
        m_strPrompt = StringOr(IDS_SHRED_CONFIRM_PROMPT2, m_strPrompt);
    } else {
        m_strPrompt = StringOr(IDS_SHRED_CONFIRM_PROMPT, m_strPrompt);
    }
    CWnd* prompt = GetDlgItem(IDC_SHRED_CONFIRM_PROMPT);
    CWnd* itemLine = GetDlgItem(IDC_SHRED_CONFIRM_ITEM);
    auto fits = [prompt](const std::string& text) { return TextFitsInWindow(prompt, text) != FALSE; };
    // Quotes the second item on the prompt line when it fits, else shortened on the item line.
    auto quoteSecond = [&](const std::string& lead) {
        // Works on a copy because CompactPathToWidth shortens the string in place; m_strItem2
        // keeps the full path.
        std::string item = m_strItem2;
        if (fits(m_strPrompt + lead + "'" + item + "'?")) {
            m_strPrompt += lead + "'" + item + "'?";
        } else {
            CompactPathToWidth(itemLine, item, "'", "'?");
            m_strItemLine = "'" + item + "'?";
        }
    };
    // Here the first item is ready-made wording, added without quotes or a space, so the prompt
    // has to bring its own spacing.
    if (!m_bQuoteFirst) {
        m_strPrompt += m_strItem1;
        if (m_bSecondItem) quoteSecond("");
        return;
    }
    std::string item1 = m_strItem1;
    if (!m_bSecondItem) {
        if (fits(m_strPrompt + "'" + item1 + "'?")) {
            m_strPrompt += "'" + item1 + "'?";
        } else {
            CompactPathToWidth(itemLine, item1, "'", "'?");
            m_strItemLine = "'" + item1 + "'?";
        }
        return;
    }
    const std::string join = LoadStringText(IDS_SHRED_CONFIRM_JOIN);
    if (fits(m_strPrompt + "'" + item1 + "' " + join)) {
        m_strPrompt += "'" + item1 + "' " + join;
        quoteSecond(" ");
    } else {
        // The first path is shortened to stay on the prompt line, and the joining word moves down
        // with the second: "and 'b.txt'?". The text around each path is passed along so that its
        // width is counted too.
        CompactPathToWidth(prompt, item1, m_strPrompt + "'", "'");
        m_strPrompt += "'" + item1 + "'";
        std::string item2 = m_strItem2;
        CompactPathToWidth(itemLine, item2, join + " '", "'?");
        m_strItemLine = join + " '" + item2 + "'?";
    }
}

BOOL CShredConfirmDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    try {
        Layout();
    } catch (...) {
        // the dialog shows with the template's layout
    }
    // Has to follow Layout, which changes only the member strings; this call puts them into the
    // controls.
    UpdateData(FALSE);
    SetUpButton(m_btnHelp, IDI_SHRED_HELP);
    SetUpButton(m_btnOk, IDI_SHRED_OK);
    SetUpButton(m_btnCancel, IDI_SHRED_CANCEL);
    OnCommandId(IDHELP, [this] { OnHelp(); });
    return TRUE;
}

void CShredConfirmDlg::OnHelp() {
    // The profile runs on top; its result does not decide the confirmation.
    RunShredderForm("CShredOptionSheet", FALSE, TRUE, TRUE);
}
