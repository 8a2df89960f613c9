#include "tools/ui/shred_results_dlg.h"

#include "resources/HVRes/shred_ids.h"
#include "shared/lists/file_dialogs.h"
#include "shredder/api.h"
#include "shredder/se_exception.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "tools/shred_support.h"
#include "tools/ui/shred_options.h"
#include "tools/ui/shred_texts.h"

#include <QFontMetrics>
#include <QWidget>

#include <algorithm>
#include <cstdio>

CShredResultsDlg::CShredResultsDlg() : CDialog(IDD_SHRED_RESULTS, nullptr) {}

CShredResultsDlg::CShredResultsDlg(CWnd* owner) : CDialog(IDD_SHRED_RESULTS, owner) {}

void CShredResultsDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHRED_LINES, m_List);
}

BOOL CShredResultsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetDlgItemText(IDC_SHRED_OUTCOME, m_strOutcome.c_str());
    SetDlgItemText(IDC_SHRED_STATISTICS, m_strStatistics.c_str());
    OnCommandId(IDC_SHRED_SAVE_REPORT, [this] { OnSaveReport(); });
    RECT client{};
    m_List.GetClientRect(&client);
    const int itemWidth = std::max(0, static_cast<int>(client.right - client.left) - 30);
    m_List.InsertColumn(0, "#", LVCFMT_LEFT, 30);
    m_List.InsertColumn(1, "Item", LVCFMT_LEFT, itemWidth);
    m_List.SetExtendedStyle(m_List.GetExtendedStyle() | LVS_EX_FULLROWSELECT);
    if (m_pLines && !m_pLines->empty()) {
        m_List.SetRedraw(FALSE);
        try {
            m_List.DeleteAllItems();
            int widest = itemWidth;
            const QFontMetrics metrics(m_List.widget()->font());
            for (size_t i = 0; i < m_pLines->size(); ++i) {
                char number[16];
                snprintf(number, sizeof number, "%i", static_cast<int>(i + 1));
                const int row = m_List.InsertItem(static_cast<int>(i), number);
                m_List.SetItemText(row, 1, (*m_pLines)[i].c_str());
                widest =
                    std::max(widest, metrics.horizontalAdvance(QString::fromStdString((*m_pLines)[i])) + 12);
            }
            if (widest > itemWidth)
                m_List.SetColumnWidth(1, widest + GetSystemMetrics(SM_CXVSCROLL));
            else if (m_List.GetCountPerPage() < m_List.GetItemCount())
                m_List.SetColumnWidth(1, itemWidth - GetSystemMetrics(SM_CXVSCROLL));
        } catch (...) {
            // the columns keep the template's widths
        }
        m_List.SetRedraw(TRUE);
    }
    return TRUE;
}

BOOL CShredResultsDlg::SaveReportTo(const std::string& path) const {
    return ShredWriteReport(path, m_strStatistics, m_pLines);
}

void CShredResultsDlg::OnSaveReport() {
    CFileDialogEx dlg(FALSE, "txt", nullptr, 0x80806, "Text Files (*.txt)|*.txt||", nullptr);
    dlg.m_ofn.lpstrTitle = "Save Report As";
    if (dlg.DoModal() != IDOK) return;
    // A file that cannot be created is left alone without a message.
    SaveReportTo(dlg.GetPathName());
}

void ShredBindUserInterface(HINSTANCE texts) {
    ShredUserInterface ui;
    ui.isWindow = [](HWND window) { return ::IsWindow(window) != FALSE; };
    ui.showResults = [](HWND owner, const SHRED_REPORT& report) {
        CShredResultsDlg dlg(CWnd::FromHandle(owner));
        dlg.m_strOutcome = report.headline;
        dlg.m_strStatistics = report.statistics;
        dlg.m_pLines = &report.lines;
        dlg.DoModal();
    };
    ui.showOptions = [](HWND owner, int page, CShredLibrary* library) {
        COptionsDlg dlg(CWnd::FromHandle(owner), library);
        dlg.m_psh.nStartPage = page == 0 ? 1 : 0;
        return dlg.DoModal() == IDOK;
    };
    ShredSetUserInterface(ui);
    // The worker posts while it holds its task's lock: only queue here. The window is looked
    // at on the GUI thread, where a window gone meanwhile drops the notification.
    ShredSetMessagePoster([](HWND window, UINT message, WPARAM wp, LPARAM lp) {
        hv::ui::PostToGuiThread([=] {
            if (::IsWindow(window)) ::SendMessage(window, message, wp, lp);
        });
        return TRUE;
    });
    // What the engine must tell the user (the shred methods that could not be read or
    // saved) is a message box of the library. The engine reports while it may hold its task
    // table: the box is queued to the GUI thread and the report answers OK at once.
    ShredSetReportHook([](const std::string& text, UINT type, UINT messageId) {
        hv::ui::PostToGuiThread([text, type, messageId] { AfxMessageBox(text.c_str(), type, messageId); });
        return IDOK;
    });
    ShredSetTextLibrary(texts);
    if (texts) {
        ShredStringLoader previous = ShredSetStringLoader(nullptr);
        ShredSetStringLoader([texts, previous](UINT id) {
            std::string text = LoadStringText(id, texts);
            if (text.empty() && previous) text = previous(id);
            return text;
        });
    }
}
