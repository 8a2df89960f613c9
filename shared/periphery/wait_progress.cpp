/*
 * Shows a waiting dialog with a marquee bar and lets callers on other threads show it, hide it or
 * change its message. The dialog's constructor creates the window, sets texts, options and
 * colours, and only then shows or hides it. The thread object makes a hidden dialog in
 * InitInstance and owns it through a shared pointer guarded by lock_. Its public calls go through
 * Post, which queues work to the GUI thread with a weak pointer to the dialog. ExitInstance takes
 * the pointer away, so work that runs after the dialog has gone does nothing.
 */
#include "shared/periphery/wait_progress.h"

#include "platform/ui/app.h"
#include "resources/HVRes/hvres_ids.h"

// ---- the window -----------------------------------------------------------------------------------
CWaitProgressDlg::CWaitProgressDlg(LPCTSTR message, LPCTSTR caption, BOOL show, CWnd* parent) {
    CreateWindowNow(message, caption, show, parent);
}

CWaitProgressDlg::CWaitProgressDlg(LPCTSTR message, LPCTSTR caption, CWnd* parent) {
    CreateWindowNow(message, caption, TRUE, parent);
}

CWaitProgressDlg::~CWaitProgressDlg() {
    // The window is destroyed here, while the bar and message members bound to its controls still
    // exist.
    if (m_hWnd) DestroyWindow();
}

void CWaitProgressDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_WAIT_PROGRESS_BAR, m_bar);
    DDX_Control(dx, IDC_WAIT_PROGRESS_MESSAGE, m_message);
}

LRESULT CWaitProgressDlg::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_QUERYNEWPALETTE: return OnQueryNewPalette();
    case WM_PALETTECHANGED: OnPaletteChanged(reinterpret_cast<HWND>(wp)); return 0;
    default: return CDialog::WindowProc(msg, wp, lp);
    }
}

// Zero tells the system that no palette was realised.
int CWaitProgressDlg::OnQueryNewPalette() { return 0; }

void CWaitProgressDlg::OnPaletteChanged(HWND changed_by) {
    CWnd* by = changed_by ? CWnd::FromHandle(changed_by) : nullptr;
    // A change counts as foreign when no window is given, or when the window is neither this
    // dialog nor inside it. Reacting to its own change could set off a loop of palette messages.
    const bool from_other = !by || (by->m_hWnd != m_hWnd && (!by->GetTopLevelParent() ||
                                                              by->GetTopLevelParent()->m_hWnd != m_hWnd));
    m_bPaletteDevice = FALSE; // would be TRUE on a palette device when the change is our own
    if (from_other) OnQueryNewPalette();
}

void CWaitProgressDlg::CreateWindowNow(LPCTSTR message, LPCTSTR caption, BOOL show, CWnd* parent) {
    // On failure there is no window; Show, Hide and SetMessage each test the handle for that case.
    if (!Create(IDD_WAIT_PROGRESS, parent)) return;
    if (caption) SetWindowText(caption);
    if (message) {
        SetDlgItemText(IDC_WAIT_PROGRESS_MESSAGE, message);
        m_message.UpdateWindow();
    }
    ApplyOptions();
    // Has to follow ApplyOptions, which sets its own blue colours on the bar.
    ApplyRainbow();
    ShowWindow(show ? SW_SHOW : SW_HIDE);
}

// Looks up a format and its flags by mode. Mode 3 gives "Done : %d%%" with 0x100; a mode outside 0
// to 5 falls back to entry 0, whose null format makes the caller hide the text or reset the
// tooltip.
void CWaitProgressDlg::ModeFormat(int mode, bool tooltip, const char** format, DWORD* flags) {
    struct Entry {
        const char* text;
        const char* tip;
        DWORD flags;
    };
    static const Entry kModes[] = {
        {nullptr, nullptr, 0},         {"%d%%", "%d%%", 0x100},           {"%d", "%d", 0x200},
        {"Done : %d%%", "Done : %d%%", 0x100}, {"Done : %d", "Done : %d", 0x200}, {"Text", "Tooltip", 0x300},
    };
    const Entry& e = mode >= 0 && mode < 6 ? kModes[mode] : kModes[0];
    *format = tooltip ? e.tip : e.text;
    *flags = e.flags;
}

void CWaitProgressDlg::ApplyBrushes() {
    m_bar.SetBarBrush(nullptr);
    m_bar.SetBackgroundBrush(nullptr);
    // The dialog's brushes are never made: with brushes on there would be nothing to use.
}

// Resets the option members, then applies them to the bar step by step. A failed UpdateData ends
// the work there and leaves the later steps undone.
void CWaitProgressDlg::ApplyOptions() {
    m_bar.SetColors({RGB(0, 0, 128), RGB(166, 202, 240), RGB(0, 0, 128)});
    if (m_bTimerRunning) {
        KillTimer(1);
        m_bTimerRunning = FALSE;
    }
    m_nUpper = 100;
    m_nPos = 100;
    m_bBrushesOn = FALSE;
    m_nBorderWidth = 0;
    m_nTextMode = 0;
    m_bMovingSegment = FALSE;
    m_nMarqueeStep = 1;
    m_bMarqueeOn = TRUE;

    if (!UpdateData(TRUE)) return;
    // The range is 500 to 600, so position 500 + 100 is the full bar.
    m_bar.SetRange32(500, 500 + m_nUpper);
    m_bar.SetPosAndRedraw(500 + m_nPos); // full
    if (!UpdateData(TRUE)) return;
    ApplyBrushes();
    if (!UpdateData(TRUE)) return;
    m_bar.SetClipRegion(nullptr);
    m_bar.ModifyStyleEx(0, WS_EX_STATICEDGE);
    m_bar.Invalidate();
    Invalidate();
    if (!UpdateData(TRUE)) return;
    const int b = m_nBorderWidth;
    m_bar.SetBorders(RECT{b, b, b, b});
    if (!UpdateData(TRUE)) return;
    const char* format = nullptr;
    DWORD flags = 0;
    ModeFormat(m_nTextMode, false, &format, &flags);
    if (format) m_bar.SetTextFormat(format, flags);
    else m_bar.HideText();
    // The tooltip mode is not among the members reset above, so it keeps the value it had.
    ModeFormat(m_nTooltipMode, true, &format, &flags);
    if (format) m_bar.SetTooltipFormat(format, flags);
    else m_bar.ResetTooltipFormat();
    if (!UpdateData(TRUE)) return;
    m_bar.SetMovingSegment(m_bMovingSegment == 1);
    UpdateData(FALSE);
    if (!UpdateData(TRUE)) return;
    if (m_bMarqueeOn) m_bar.StartMarquee(2, m_nMarqueeStep);
}

void CWaitProgressDlg::ApplyRainbow() {
    // Red both opens and closes the list, so the colours end where they began.
    m_bar.SetColors({RGB(255, 0, 0), RGB(255, 255, 0), RGB(0, 255, 0), RGB(0, 255, 255), RGB(0, 0, 255),
                     RGB(255, 0, 255), RGB(255, 0, 0)});
    m_bBrushesOn = FALSE;
    UpdateData(FALSE);
    ApplyBrushes();
}

void CWaitProgressDlg::Show() {
    if (!m_hWnd) return;
    ShowWindow(SW_SHOW);
    if (QWidget* w = widget()) w->activateWindow();
}

void CWaitProgressDlg::Hide() {
    if (m_hWnd) ShowWindow(SW_HIDE);
}

void CWaitProgressDlg::SetMessage(LPCTSTR text) {
    // A null text leaves the message as it is.
    if (text && m_hWnd) SetDlgItemText(IDC_WAIT_PROGRESS_MESSAGE, text);
}

// ---- the thread ------------------------------------------------------------------------------------
CAutomationThread::~CAutomationThread() = default;

BOOL CAutomationThread::InitInstance() {
    auto window = std::make_shared<CWaitProgressDlg>("Processing...", "Please Wait...", FALSE, nullptr);
    {
        // Published under the lock, because Post may read the pointer from another thread.
        std::lock_guard lock(lock_);
        m_pWaitWnd = window;
    }
    // A plain pointer without ownership; ExitInstance clears it before the dialog goes.
    m_pMainWnd = window.get();
    window->Hide();
    return TRUE;
}

int CAutomationThread::ExitInstance() {
    m_pAttached.reset();
    m_pMainWnd = nullptr;
    std::shared_ptr<CWaitProgressDlg> window;
    {
        std::lock_guard lock(lock_);
        // The swap happens under the lock, but the dialog is released after it, so its destructor
        // does not run with the lock held.
        window.swap(m_pWaitWnd); // queued work still to run finds no window
    }
    window.reset();
    return CWinThread::ExitInstance();
}

// Before InitInstance or after ExitInstance the weak pointer is empty and the work is dropped.
// Queued work does not keep the dialog alive; it holds it just while it runs.
template <class F> void CAutomationThread::Post(F work) {
    std::weak_ptr<CWaitProgressDlg> window;
    {
        std::lock_guard lock(lock_);
        window = m_pWaitWnd;
    }
    hv::ui::PostToGuiThread([window, work] {
        if (auto w = window.lock()) work(*w);
    });
}

void CAutomationThread::Show() {
    Post([](CWaitProgressDlg& w) { w.Show(); });
}

void CAutomationThread::Hide() {
    Post([](CWaitProgressDlg& w) { w.Hide(); });
}

void CAutomationThread::SetMessage(const CString& text) {
    // The text is captured by value, since the caller's string may be gone when the work runs.
    Post([text](CWaitProgressDlg& w) { w.SetMessage(text.c_str()); });
}
