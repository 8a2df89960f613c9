// The please-wait window: a small modeless dialog with a message over a full gradient bar
// that shifts all the time, and the user-interface "thread" that owns it. Its instance runs
// on the GUI thread (Qt widgets live there only); Show, Hide and SetMessage may be called
// from any thread and are posted there, so a long operation runs on a worker and the window
// keeps animating.
#pragma once

#include "platform/ui/docview.h"
#include "shared/controls/gradient_progress.h"
#include "shared/controls/statics.h"

#include <memory>
#include <mutex>

class CWaitProgressDlg : public CDialog {
public:
    CWaitProgressDlg(LPCTSTR message, LPCTSTR caption, BOOL show, CWnd* parent);
    CWaitProgressDlg(LPCTSTR message, LPCTSTR caption, CWnd* parent);
    ~CWaitProgressDlg() override;

    void Show();
    void Hide();
    void SetMessage(LPCTSTR text);

    void DoDataExchange(CDataExchange* dx) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    // No display here works through a palette: realising one changes no entry.
    virtual int OnQueryNewPalette();
    // A palette change from another window (not this one or one of its children) runs the
    // query; the palette flag is only ever set on a palette device.
    virtual void OnPaletteChanged(HWND changed_by);

    // The bar's text (tooltip FALSE) or tooltip format for a mode 0 to 5, with its mode
    // flags; mode 0 (or an unknown one) is none: format nullptr.
    static void ModeFormat(int mode, bool tooltip, const char** format, DWORD* flags);

    CGradientProgressCtrl m_bar;
    CColorStatic m_message;
    BOOL m_bBrushesOn = FALSE;
    int m_nBorderWidth = 0;
    BOOL m_bMovingSegment = FALSE;
    int m_nUpper = 100;
    BOOL m_bPaletteDevice = FALSE; // no display here works through a palette
    int m_nMarqueeStep = 1;
    int m_nTooltipMode = 0;
    int m_nTextMode = 0;
    BOOL m_bMarqueeOn = FALSE;
    BOOL m_bTimerRunning = FALSE;
    int m_nPos = 0;
    CBrush m_brBackground;
    CBrush m_brBar;

protected:
    void CreateWindowNow(LPCTSTR message, LPCTSTR caption, BOOL show, CWnd* parent);
    void ApplyOptions();
    void ApplyRainbow();

private:
    void ApplyBrushes();
};

class CAutomationThread : public CWinThread {
public:
    CAutomationThread() = default;
    ~CAutomationThread() override;
    BOOL InitInstance() override;
    int ExitInstance() override;

    // Safe from any thread: queued to the window on the GUI thread.
    void Show();
    void Hide();
    void SetMessage(const CString& text);
    CWaitProgressDlg* GetWaitWindow() const { return m_pWaitWnd.get(); }

    std::unique_ptr<CObject> m_pAttached; // owned; nothing sets it

private:
    template <class F> void Post(F work);
    std::mutex lock_; // the pointer is read by posting threads
    std::shared_ptr<CWaitProgressDlg> m_pWaitWnd;
};
