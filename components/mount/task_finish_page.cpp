/*
 * Runs a wizard's last step on a worker thread and keeps the wizard from closing under it.
 * Activating the page resets the display and starts a one-shot timer, whose tick starts the
 * thread; the thread runs Work and then WorkerEnded, which posts the final screen update to the
 * GUI thread. The atomic flags carry the state of a run between the two threads, and Cancel and
 * Finish are refused while working_ is set. The thread must be joined before a new run starts or
 * the page goes.
 */
#include "components/mount/task_finish_page.h"

#include "components/mount/mount_common.h"
#include "shared/app/module_app.h"
#include "platform/ui/hwnd.h"

#include <QApplication>
#include <QThread>

#include <chrono>

namespace {
constexpr UINT_PTR kStartTimer = 2;
constexpr UINT kStartDelayMs = 1200;
constexpr UINT kFinishMessage = 2024;
// The seven-colour gradient of the busy bar.
const COLORREF kBusyColours[] = {RGB(255, 0, 0), RGB(255, 255, 0), RGB(0, 255, 0), RGB(0, 255, 255),
                                 RGB(0, 0, 255), RGB(255, 0, 255), RGB(255, 0, 0)};
} // namespace

CTaskFinishPage::CTaskFinishPage(UINT template_id) : CPropertyPage(template_id) {
    m_psp.dwFlags |= PSP_HIDEHEADER;
}

CTaskFinishPage::~CTaskFinishPage() {
    // A std::thread destroyed while joinable ends the program, so the wait is repeated here for a
    // page whose OnDestroy did not run.
    WaitForWorker();
}

void CTaskFinishPage::OnDestroy() {
    // Must come before the base class call: the worker may still be marking rows, so the controls
    // have to outlive it.
    WaitForWorker();
    CPropertyPage::OnDestroy();
}

BOOL CTaskFinishPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_Title.SubclassDlgItem(1037, this);
    m_Subtitle.SubclassDlgItem(1060, this);
    m_Title.SetBold(TRUE);
    m_Subtitle.SetBold(TRUE);
    // The template's own text is kept because the end of a run may overwrite control 1060, and
    // OnSetActive puts it back.
    m_Subtitle.GetWindowText(wait_line_);
    m_Link.SubclassDlgItem(1059, this);
    m_Link.SetURL("https://www.pellory.example/");
    m_Busy.SubclassDlgItem(1087, this);
    m_List.SubclassDlgItem(1191, this);
    m_Button.SubclassDlgItem(1042, this);
    m_Button.SetIcon(188, 188);
    m_Button.SetBtnCursor(168);
    m_Button.SetTooltipText("Create Virtual Disk...");
    m_Button.SetShade(CShadeButton::SHS_SOFTBUMP, 8, 10, 0, RGB(0, 0, 255));
    m_Button.SetColor(0, RGB(255, 255, 255));
    return TRUE;
}

BOOL CTaskFinishPage::OnSetActive() {
    // A run in progress keeps its list and its worker.
    if (IsWorking()) return CPropertyPage::OnSetActive();
    // A run again says "Please wait" again.
    m_Subtitle.SetWindowText(wait_line_.c_str());
    m_Busy.ModifyStyleEx(0, WS_EX_STATICEDGE);
    m_Busy.SetRange32(500, 600);
    m_Busy.SetPos(600);
    m_Busy.SetColors({kBusyColours[0], kBusyColours[1], kBusyColours[2], kBusyColours[3], kBusyColours[4],
                      kBusyColours[5], kBusyColours[6]});
    m_Busy.ShowWindow(SW_SHOW);
    m_Busy.StartMarquee(2, 1);
    if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(PSWIZB_DISABLEDFINISH);
    const std::vector<std::string> rows = TaskRows();
    row_count_ = static_cast<int>(rows.size());
    m_List.DeleteAllItems();
    if (!rows.empty()) {
        m_List.EnableFullRowDraw(TRUE);
        m_List.SetHeadings({"Task Progress List"});
        m_List.SetColumnData(0, rows);
        m_List.SetRowFlags(std::vector<UINT>(rows.size(), 0));
        m_List.BuildList();
        m_List.SetColumnWidth(0, 280);
    }
    worked_ = false;
    SetTimer(kStartTimer, kStartDelayMs);
    return CPropertyPage::OnSetActive();
}

void CTaskFinishPage::OnTimer(UINT_PTR id) {
    if (id != kStartTimer) {
        CPropertyPage::OnTimer(id);
        return;
    }
    // Windows timers repeat; killing this one makes it a single start for each activation.
    KillTimer(kStartTimer);
    StartWorker();
}

void CTaskFinishPage::StartWorker() {
    if (IsWorking()) return;
    WaitForWorker(); // a previous run's thread, already ended
    // Set before the thread exists; set afterwards, it could overwrite the false of a worker that
    // had already ended and leave the page busy for good.
    working_ = true;
    failed_ = false;
    worker_ = std::thread([this] {
        Work();
        WorkerEnded();
    });
}

void CTaskFinishPage::WorkerEnded() {
    HWND page = m_hWnd;
    const bool failed = failed_;
    const DWORD buttons = failed ? PSWIZB_BACK | PSWIZB_FINISH : PSWIZB_FINISH;
    hv::ui::PostToGuiThread([this, page, buttons, failed] {
        // The page may be gone, or its handle reused, by the time this runs, so no member is
        // touched until the handle is known to map to this object.
        if (!hv::ui::WidgetOf(page) || CWnd::FromHandlePermanent(page) != this) return;
        m_Busy.StopMarquee();
        m_Busy.ShowWindow(SW_HIDE);
        if (const std::string line = EndedLine(failed); !line.empty()) SetDlgItemText(1060, line.c_str());
        if (CPropertySheet* sheet = GetSheet()) sheet->SetWizardButtons(buttons);
    });
    // The order matters: working_ falls last, so whoever sees IsWorking false also finds HasWorked
    // true and the update above already posted.
    worked_ = true;
    working_ = false;
}

void CTaskFinishPage::WaitForWorker() {
    if (!worker_.joinable()) return;
    // The worker may be waiting for the GUI thread (a message box): keep answering it.
    const bool gui = qApp && QThread::currentThread() == qApp->thread();
    // Events are handled in slices of up to 10 ms until working_ falls, after which the join is
    // short; a thread other than the GUI's goes straight to it.
    while (working_.load() && gui) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    worker_.join();
}

BOOL CTaskFinishPage::OnQueryCancel() {
    return IsWorking() ? FALSE : TRUE;
}

BOOL CTaskFinishPage::OnWizardFinish() {
    if (IsWorking()) return FALSE;
    auto* sheet = dynamic_cast<CBaseSheet*>(GetSheet());
    if (sheet && sheet->m_bEmbedded) {
        CWnd* main = hv::components::DiskWizardsApp().m_pMainWnd;
        if (main && main->m_hWnd) main->PostMessage(kFinishMessage, FinishCode(), 0);
    }
    return CPropertyPage::OnWizardFinish();
}

void CTaskFinishPage::MarkRow(int row) {
    m_List.PostItemMark(row, TRUE);
}
void CTaskFinishPage::ClearRow(int row) {
    m_List.PostItemMark(row, FALSE);
}
void CTaskFinishPage::ClearRows() {
    for (int i = 0; i < row_count_; ++i)
        ClearRow(i);
}

BOOL CTaskWizardSheet::OnCommand(WPARAM wp, LPARAM lp) {
    if (LOWORD(wp) == IDCANCEL) {
        CTaskFinishPage* page = TaskPage();
        // The worker ends within seconds; until then the wizard stays.
        if (page && page->IsWorking()) {
            MessageBeep(MB_ICONWARNING);
            return TRUE;
        }
    }
    return CBaseSheet::OnCommand(wp, lp);
}
