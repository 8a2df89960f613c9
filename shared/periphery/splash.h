// The splash screen: a borderless top-most window showing a bitmap centred over the main
// window (or the screen), closed after a delay, with up to five blocks of text in five fonts.
// The scrolling variant slides its first block in from the right and stays until it is told
// to close. Qt widgets live on the GUI thread only, so the splash "thread" is a CWinThread
// whose instance runs there; its timers and clock go through a seam tests replace.
#pragma once

#include "platform/ui/docview.h"
#include "platform/ui/gdi.h"

#include <atomic>
#include <string>
#include <vector>

namespace hv::splash {
// Where the splash takes its time and its timers from. The default is the tick count and
// the window's own timers; a test installs one it advances by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual DWORD Now() = 0;
    virtual void StartTimer(CWnd* wnd, UINT_PTR id, UINT period_ms) = 0;
    virtual void StopTimer(CWnd* wnd, UINT_PTR id) = 0;
};
// Installs a clock (nullptr restores the default); returns the previous one. Not owned.
Clock* SetClock(Clock* clock);
Clock& CurrentClock();

// Height of a font of `points` on a device of `dpi` dots per inch, as the splash makes its
// fonts: -(dpi / 72) in whole steps times the size, plus one half, truncated towards zero.
int FontHeight(double points, int dpi);
} // namespace hv::splash

class CSplashThread;

class CSplashWnd : public CWnd {
public:
    CSplashThread* m_pThread = nullptr;

    // The popup of the thread's bitmap size over `parent` (the screen without one).
    BOOL Create(CWnd* parent);
    using CWnd::Create;
    virtual void ReadBitmapSize();

    void OnTimer(UINT_PTR id) override;
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }

protected:
    void PostNcDestroy() override;
};

class CSplashThread : public CWinThread {
    DECLARE_DYNCREATE(CSplashThread)

public:
    enum Font { kSmall, kLabel, kMedium, kLarge, kTitle, kFontCount };
    enum Point {
        kBlock1Start, kBlock2Start, kVersionLabel, kBlock3Start, kBlock4Start, kSecondLabel, kBlock5Start,
        kBlock1Step, kBlock2Step, kBlock3Step, kBlock4Step, kBlock5Step, kPointCount
    };
    struct FontDescription {
        double size = 0;
        int weight = 400;
        BYTE italic = FALSE;
        BYTE outPrecision = 0;
        CString face;
    };
    static constexpr UINT_PTR kCloseTimer = 999;
    static constexpr UINT_PTR kAnimationTimer = 1;

    CSplashThread();
    ~CSplashThread() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    virtual void SetDefaultFonts();
    virtual void SetDefaultLayout();
    virtual void OnAnimationTimer() {}
    virtual void Paint(CDC* dc);
    virtual void DrawExtras(CDC* dc);
    virtual void DrawBlock1(CDC* dc);
    virtual void DrawBlock2(CDC* dc);
    virtual void DrawVersionLabel(CDC* dc);
    virtual void DrawBlock3(CDC* dc);
    virtual void DrawBlock4(CDC* dc);
    virtual void DrawSecondLabel(CDC* dc);
    virtual void DrawBlock5(CDC* dc);
    virtual void DrawForeground(CDC*) {}
    virtual void DrawOverlay(CDC*) {}
    virtual void RequestClose() {}

    void SetBitmapId(UINT id) { m_nBitmapId = id; }
    void SetCloseDelay(UINT ms) { m_nCloseDelay = ms; }
    void SetAnimationPeriod(UINT ms) { m_nAnimationPeriod = ms; }
    void SetMainWindow(CWnd* wnd) { m_pMainWnd = wnd; }
    void SetSecondLabel(const CString& text) { m_strSecondLabel = text; }
    void SetVersionLabel(const CString& text) { m_strVersionLabel = text; }
    void SetFont(Font which, int points, int weight, BYTE italic, BYTE out_precision, const CString& face);
    void SetPoint(Point which, int x, int y) { m_points[which] = POINT{x, y}; }
    // Adds a line to text block 1 to 5.
    void AddLine(int block, const CString& text);
    DWORD GetStartTime() const { return m_dwStartTime; }
    // Virtual so a subclass can watch what is repainted.
    virtual void Invalidate(LPCRECT rect, BOOL erase);
    void Close();

    const FontDescription& GetFontDescription(Font which) const { return m_fonts[which]; }
    POINT GetPoint(Point which) const { return m_points[which]; }
    const std::vector<CString>& GetBlock(int block) const { return m_blocks[block - 1]; }
    int GetBitmapWidth() const { return m_nBitmapWidth; }
    int GetBitmapHeight() const { return m_nBitmapHeight; }
    UINT GetCloseDelay() const { return m_nCloseDelay; }
    UINT GetAnimationPeriod() const { return m_nAnimationPeriod; }
    CSplashWnd& GetWindow() { return m_wnd; }

protected:
    friend class CSplashWnd;
    CSplashWnd m_wnd;
    UINT m_nCloseDelay = 4500;
    UINT m_nAnimationPeriod = 0;
    UINT m_nBitmapId = 0;
    CBitmap m_bitmap;
    CFont* m_pFonts[kFontCount] = {};
    int m_nBitmapWidth = 0;
    int m_nBitmapHeight = 0;
    FontDescription m_fonts[kFontCount];
    POINT m_points[kPointCount] = {};
    CString m_strSecondLabel;
    CString m_strVersionLabel = "Version";
    std::vector<CString> m_blocks[5];
    DWORD m_dwStartTime = 0;
    std::vector<COLORREF> m_palette;

    // Draws the block's lines from its start point, a step apart, in `font` with `align`.
    void DrawLines(CDC* dc, int block, Point start, Point step, Font font, UINT align);
};

// Shares its base's run-time class, as it adds no message handling of its own.
class CScrollingSplashThread : public CSplashThread {
public:
    CScrollingSplashThread();
    BOOL InitInstance() override;
    void OnAnimationTimer() override;
    void DrawForeground(CDC* dc) override;
    void DrawOverlay(CDC*) override {}
    void RequestClose() override { m_bCloseRequested = true; }

    DWORD m_dwScrollEnd = 0;
    DWORD m_dwHoldTime = 600000;
    int m_nFinalX = 0;
    SIZE m_sizeFirstLine{0, 0};
    CBitmap m_logo1;
    CBitmap m_logo2;
    SIZE m_sizeLogoArea{0, 0};
    POINT m_ptLogo{20, 30};
    std::atomic<bool> m_bCloseRequested{false};
};

// Starts the scrolling splash with the product's texts over the application's main window
// and returns once it has painted (or could not be shown). From another thread the start is
// queued to the GUI thread and waited for at most half a second.
void StartSplashScreen();
// Asks the running splash, if any, to close; safe from any thread and after it has gone.
void StopSplashScreen();
void EnableSplashScreen(BOOL enable);
// The running splash thread, or nullptr (for tests; it may end at any later tick).
CSplashThread* RunningSplashThread();
