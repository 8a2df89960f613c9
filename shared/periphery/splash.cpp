/*
 * Shows a bitmap window with texts drawn over it and lets timers animate and close it.
 * StartSplashScreen fills a CScrollingSplashThread with texts and starts it on the GUI thread,
 * where InitInstance creates and paints the window. After that OnTimer either destroys the window
 * or calls OnAnimationTimer, which moves the title and invalidates what changed, and OnPaint has
 * the thread object redraw the bitmap, logo and texts. Destroying the window ends the thread
 * object. StopSplashScreen reaches the running splash through g_running, which g_running_lock
 * guards.
 */
#include "shared/periphery/splash.h"

#include "platform/ui/app.h"
#include "platform/ui/resources.h"
#include "platform/win32/win32.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/periphery/splash_bitmaps.h"

#include <QGuiApplication>
#include <QPaintDevice>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hv::splash {
namespace {
// The timers belong to the window itself, so their ticks arrive in CSplashWnd::OnTimer.
class WindowClock : public Clock {
public:
    DWORD Now() override { return GetTickCount(); }
    void StartTimer(CWnd* wnd, UINT_PTR id, UINT period_ms) override { wnd->SetTimer(id, period_ms); }
    void StopTimer(CWnd* wnd, UINT_PTR id) override { wnd->KillTimer(id); }
};
WindowClock g_window_clock;
// Null stands for g_window_clock. Only the pointer is kept, so an installed clock has to live
// until it is replaced.
std::atomic<Clock*> g_clock{nullptr};
} // namespace

Clock* SetClock(Clock* clock) { return g_clock.exchange(clock); }
Clock& CurrentClock() {
    Clock* c = g_clock.load();
    return c ? *c : g_window_clock;
}

int FontHeight(double points, int dpi) {
    // The division is in whole numbers: 96 dpi gives -1, so 48 points become -47.5 and then -47;
    // 144 dpi gives -2, so 12 points become -23.5 and then -23. A negative height asks CreateFont
    // for a character height instead of a cell height.
    const int k = -(dpi / 72);
    return static_cast<int>(k * points + 0.5);
}
} // namespace hv::splash

namespace {
// The running splash and the enable flag. The pointer is cleared under the lock by the
// splash itself before it is deleted, so a stop from any thread never reaches a freed one.
std::mutex g_running_lock;
CSplashThread* g_running = nullptr;
std::atomic<bool> g_enabled{true};

// The comparison matters when one splash replaces another: the old one ends later, on a timer
// tick, and must not clear the pointer to its successor.
void ForgetRunning(CSplashThread* thread) {
    std::lock_guard lock(g_running_lock);
    if (g_running == thread) g_running = nullptr;
}
} // namespace

// ---- the window ----------------------------------------------------------------------------------
BOOL CSplashWnd::Create(CWnd* parent) {
    CSplashThread* t = m_pThread;
    // The bitmap is loaded first because its size becomes the window's size. A bitmap id of 0 or a
    // failed load means no window is made.
    if (!t || !t->m_nBitmapId || !LoadBitmapWithPalette(t->m_nBitmapId, t->m_bitmap, t->m_palette)) return FALSE;
    const SIZE size = t->m_bitmap.GetSize();
    if (!CreateEx(WS_EX_TOPMOST, nullptr, "", WS_POPUP, 0, 0, size.cx, size.cy, parent ? parent->m_hWnd : nullptr,
                  0))
        return FALSE;
    // What the platform's window-creation message did: centre, stay on top, start the timers.
    QWidget* w = widget();
    // Changing the window flags hides a Qt widget, so this has to come before ShowWindow.
    w->setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Paint covers the window with the bitmap, so Qt need not clear the background first, which
    // would flicker.
    w->setAttribute(Qt::WA_OpaquePaintEvent);
    w->setCursor(Qt::ArrowCursor);
    CenterWindow(parent);
    auto& clock = hv::splash::CurrentClock();
    // A delay or period of 0 means that timer is not started.
    if (t->m_nCloseDelay) clock.StartTimer(this, CSplashThread::kCloseTimer, t->m_nCloseDelay);
    if (t->m_nAnimationPeriod) clock.StartTimer(this, CSplashThread::kAnimationTimer, t->m_nAnimationPeriod);
    // Paint copies the bitmap by these stored sizes, so they must be set before the window shows.
    ReadBitmapSize();
    ShowWindow(SW_SHOW);
    return TRUE;
}

void CSplashWnd::ReadBitmapSize() {
    const SIZE size = m_pThread->m_bitmap.GetSize();
    m_pThread->m_nBitmapWidth = size.cx;
    m_pThread->m_nBitmapHeight = size.cy;
}

void CSplashWnd::OnTimer(UINT_PTR id) {
    if (id == CSplashThread::kAnimationTimer) m_pThread->OnAnimationTimer();
    else if (id == CSplashThread::kCloseTimer) DestroyWindow();
}

void CSplashWnd::OnPaint() {
    CPaintDC dc(this);
    m_pThread->Paint(&dc);
}

void CSplashWnd::PostNcDestroy() {
    CSplashThread* t = m_pThread;
    if (!t) return;
    auto& clock = hv::splash::CurrentClock();
    clock.StopTimer(this, CSplashThread::kCloseTimer);
    clock.StopTimer(this, CSplashThread::kAnimationTimer);
    ForgetRunning(t);
    // The window lives inside the thread object: end (and delete) it once this call is over.
    hv::ui::PostToGuiThread([t] { t->EndThread(1); });
}

// ---- the thread ----------------------------------------------------------------------------------
IMPLEMENT_DYNCREATE(CSplashThread)

CSplashThread::CSplashThread() {
    // Virtual calls in a constructor reach this class's own versions; a subclass that overrides
    // the defaults has to apply them in its own constructor.
    SetDefaultFonts();
    SetDefaultLayout();
}

CSplashThread::~CSplashThread() {
    ForgetRunning(this);
    // With the pointer cleared, PostNcDestroy returns early and does not queue an EndThread for an
    // object that is already being destroyed.
    m_wnd.m_pThread = nullptr;
    if (m_wnd.m_hWnd) m_wnd.DestroyWindow();
}

void CSplashThread::SetDefaultFonts() {
    m_fonts[kTitle] = {48.0, 700, FALSE, OUT_TT_PRECIS, "Arial"};
    m_fonts[kLarge] = {26.0, 700, FALSE, OUT_TT_PRECIS, "Arial"};
    m_fonts[kMedium] = {18.0, 700, FALSE, OUT_TT_PRECIS, "Arial"};
    m_fonts[kLabel] = {12.0, 700, FALSE, 0, "MS Sans Serif"};
    m_fonts[kSmall] = {8.0, 400, FALSE, 0, "MS Sans Serif"};
}

// Starts are window positions and steps are the offsets from one line to the next: block 5 puts
// its first line at y = 280 and its second at 295. What a point anchors depends on the alignment
// the draw method uses: block 1 stands with its bottom on y = 72, and block 4 ends at x = 215.
void CSplashThread::SetDefaultLayout() {
    m_points[kBlock1Start] = {60, 72};
    m_points[kVersionLabel] = {52, 250};
    m_points[kBlock3Start] = {121, 250};
    m_points[kBlock4Start] = {215, 250};
    m_points[kSecondLabel] = {52, 265};
    m_points[kBlock5Start] = {52, 280};
    m_points[kBlock1Step] = {0, 30};
    m_points[kBlock2Step] = {0, 30};
    m_points[kBlock3Step] = {0, 15};
    m_points[kBlock4Step] = {0, 15};
    m_points[kBlock5Step] = {0, 15};
}

void CSplashThread::SetFont(Font which, int points, int weight, BYTE italic, BYTE out_precision,
                            const CString& face) {
    m_fonts[which] = {static_cast<double>(points), weight, italic, out_precision, face};
}

void CSplashThread::AddLine(int block, const CString& text) {
    // A number outside 1 to 5 is ignored, which keeps the index within the array.
    if (block >= 1 && block <= 5) m_blocks[block - 1].push_back(text);
}

void CSplashThread::Invalidate(LPCRECT rect, BOOL erase) {
    if (m_wnd.m_hWnd) m_wnd.InvalidateRect(rect, erase);
}

void CSplashThread::Close() {
    if (m_wnd.m_hWnd) m_wnd.DestroyWindow();
}

BOOL CSplashThread::InitInstance() {
    m_wnd.m_pThread = this;
    m_dwStartTime = hv::splash::CurrentClock().Now();
    // The enable flag is read here, when the splash starts, so turning it off leaves a splash that
    // is already showing alone.
    if (!g_enabled.load() || !m_wnd.Create(m_pMainWnd)) {
        ForgetRunning(this);
        m_nExitCode = 1;
        return FALSE;
    }
    // Paints now instead of waiting for the event loop, so the splash is visible even if the
    // caller goes straight on to long work.
    m_wnd.UpdateWindow();
    return TRUE;
}

int CSplashThread::ExitInstance() {
    ForgetRunning(this);
    return m_nExitCode;
}

void CSplashThread::Paint(CDC* dc) {
    QPaintDevice* device = dc->painter() ? dc->painter()->device() : nullptr;
    const int dpi = device ? device->logicalDpiY() : 96;
    CFont fonts[kFontCount];
    for (int i = 0; i < kFontCount; ++i) {
        const FontDescription& d = m_fonts[i];
        fonts[i].CreateFont(hv::splash::FontHeight(d.size, dpi), 0, 0, 0, d.weight, d.italic, FALSE, FALSE,
                            ANSI_CHARSET, d.outPrecision, CLIP_DEFAULT_PRECIS, PROOF_QUALITY, DEFAULT_PITCH,
                            d.face.c_str());
        // The fonts are locals of this call and m_pFonts lends them to the draw methods. The
        // pointers are cleared at the end, and the draw methods skip selecting a font whose
        // pointer is null.
        m_pFonts[i] = &fonts[i];
    }
    // No display here works through a palette: the colour table is kept, never selected.
    CDC memory;
    memory.CreateCompatibleDC(dc);
    CBitmap* old_bitmap = memory.SelectObject(&m_bitmap);
    dc->BitBlt(0, 0, m_nBitmapWidth, m_nBitmapHeight, &memory, 0, 0, SRCCOPY);
    // The bitmap is a member that later paints select again, so it must be released before the
    // memory context goes away.
    memory.SelectObject(old_bitmap);

    const COLORREF old_colour = dc->SetTextColor(RGB(0, 0, 255));
    const int old_mode = dc->SetBkMode(TRANSPARENT);
    const UINT old_align = dc->SetTextAlign(TA_LEFT);
    CFont fixed;
    fixed.CreateFont(-12, 0, 0, 0, 400, FALSE, FALSE, FALSE, ANSI_CHARSET, 0, CLIP_DEFAULT_PRECIS, PROOF_QUALITY,
                     DEFAULT_PITCH, "Monospace");
    CFont* old_font = dc->SelectObject(&fixed);
    DrawExtras(dc);
    dc->SetTextColor(old_colour);
    dc->SetBkMode(old_mode);
    dc->SetTextAlign(old_align);
    // The draw methods leave one of the local fonts selected; the old one goes back before those
    // locals are destroyed.
    dc->SelectObject(old_font);
    std::fill(std::begin(m_pFonts), std::end(m_pFonts), nullptr);
}

void CSplashThread::DrawExtras(CDC* dc) {
    DrawForeground(dc);
    DrawOverlay(dc);
}

// The block number counts from 1, while the start and step are indexes into m_points. Lines that
// are empty still take up a step.
void CSplashThread::DrawLines(CDC* dc, int block, Point start, Point step, Font font, UINT align) {
    dc->SetTextAlign(align);
    if (m_pFonts[font]) dc->SelectObject(m_pFonts[font]);
    POINT p = m_points[start];
    for (const CString& line : m_blocks[block - 1]) {
        dc->TextOut(p.x, p.y, line);
        p.x += m_points[step].x;
        p.y += m_points[step].y;
    }
}

void CSplashThread::DrawBlock1(CDC* dc) { DrawLines(dc, 1, kBlock1Start, kBlock1Step, kTitle, TA_BOTTOM); }

void CSplashThread::DrawBlock2(CDC* dc) {
    dc->SetTextAlign(TA_BOTTOM);
    if (m_pFonts[kTitle]) dc->SelectObject(m_pFonts[kTitle]);
    POINT p = m_points[kBlock2Start];
    for (const CString& line : m_blocks[1]) {
        // Runs of capitals in the large font two pixels lower, the rest in the medium font.
        int x = p.x;
        // Each pass takes the longest run of one kind and moves x on by its measured width. "My
        // App" is drawn as "M" large, "y " medium, "A" large and "pp" medium; spaces and digits
        // count as not capital.
        for (size_t i = 0; i < line.size();) {
            const bool upper = std::isupper(static_cast<unsigned char>(line[i])) != 0;
            size_t j = i;
            while (j < line.size() && (std::isupper(static_cast<unsigned char>(line[j])) != 0) == upper) ++j;
            const std::string run = line.substr(i, j - i);
            if (m_pFonts[upper ? kLarge : kMedium]) dc->SelectObject(m_pFonts[upper ? kLarge : kMedium]);
            dc->TextOut(x, upper ? p.y + 2 : p.y, run);
            x += dc->GetTextExtent(run).cx;
            i = j;
        }
        p.x += m_points[kBlock2Step].x;
        p.y += m_points[kBlock2Step].y;
    }
}

void CSplashThread::DrawVersionLabel(CDC* dc) {
    dc->SetTextAlign(TA_LEFT);
    if (m_pFonts[kLabel]) dc->SelectObject(m_pFonts[kLabel]);
    dc->TextOut(m_points[kVersionLabel].x, m_points[kVersionLabel].y, m_strVersionLabel);
}

void CSplashThread::DrawBlock3(CDC* dc) { DrawLines(dc, 3, kBlock3Start, kBlock3Step, kSmall, TA_LEFT); }
void CSplashThread::DrawBlock4(CDC* dc) { DrawLines(dc, 4, kBlock4Start, kBlock4Step, kSmall, TA_RIGHT); }

void CSplashThread::DrawSecondLabel(CDC* dc) {
    dc->SetTextAlign(TA_LEFT);
    if (m_pFonts[kLabel]) dc->SelectObject(m_pFonts[kLabel]);
    dc->TextOut(m_points[kSecondLabel].x, m_points[kSecondLabel].y, m_strSecondLabel);
}

void CSplashThread::DrawBlock5(CDC* dc) { DrawLines(dc, 5, kBlock5Start, kBlock5Step, kSmall, TA_LEFT); }

// ---- the scrolling splash ------------------------------------------------------------------------
CScrollingSplashThread::CScrollingSplashThread() {
    m_nBitmapId = IDB_SPLASH;
    // No close timer: this splash ends on a request or when the hold time is over.
    m_nCloseDelay = 0;
    m_nAnimationPeriod = 10;
}

BOOL CScrollingSplashThread::InitInstance() {
    // The layout's x is where the title will stop. It is kept before the title is parked far
    // outside the window, because the base InitInstance paints at once and the bitmap's width,
    // from which the slide starts, is known only after that.
    m_nFinalX = m_points[kBlock1Start].x;
    m_points[kBlock1Start].x = 100000;
    m_logo1.LoadBitmap(IDB_SPLASH_LOGO1);
    m_logo2.LoadBitmap(IDB_SPLASH_LOGO2);
    const SIZE a = m_logo1.GetSize(), b = m_logo2.GetSize();
    // The larger width and height of the two logos, so that one invalidated rectangle covers both
    // when they change over.
    m_sizeLogoArea = SIZE{std::max(a.cx, b.cx), std::max(a.cy, b.cy)};
    m_ptLogo = POINT{20, 30};
    m_bCloseRequested = false;
    if (!CSplashThread::InitInstance()) return FALSE;
    m_points[kBlock1Start].x = m_nBitmapWidth;
    if (!m_blocks[0].empty()) {
        // Measures the title on a one-pixel image given the window's resolution, so the font gets
        // the same height as in Paint. For 96 dpi, 96 / 0.0254 + 0.5 gives 3780 dots per metre.
        // The width and height found here size the band repainted at each step.
        QImage probe(1, 1, QImage::Format_RGB32);
        if (m_wnd.widget()) probe.setDotsPerMeterY(static_cast<int>(m_wnd.widget()->logicalDpiY() / 0.0254 + 0.5));
        CDC dc(static_cast<QPaintDevice*>(&probe));
        const FontDescription& d = m_fonts[kTitle];
        CFont title;
        title.CreateFont(hv::splash::FontHeight(d.size, probe.logicalDpiY()), 0, 0, 0, d.weight, d.italic, FALSE,
                         FALSE, ANSI_CHARSET, d.outPrecision, CLIP_DEFAULT_PRECIS, PROOF_QUALITY, DEFAULT_PITCH,
                         d.face.c_str());
        dc.SelectObject(&title);
        m_sizeFirstLine = dc.GetTextExtent(m_blocks[0].front());
        dc.SelectObject(static_cast<CFont*>(nullptr));
    }
    return TRUE;
}

// The splash would otherwise slide an invisible title: draw the texts, and the first logo
// while the title moves, the second once it has arrived.
void CScrollingSplashThread::DrawForeground(CDC* dc) {
    // m_dwScrollEnd is 0 until the title arrives, so it also tells which logo to draw. Magenta
    // pixels of the logo are left transparent.
    CBitmap& logo = m_dwScrollEnd ? m_logo2 : m_logo1;
    if (logo.GetSafeHandle()) DrawTransparentBitmap(dc, &logo, m_ptLogo.x, m_ptLogo.y, RGB(255, 0, 255));
    DrawBlock1(dc);
    DrawBlock2(dc);
    DrawVersionLabel(dc);
    DrawBlock3(dc);
    DrawBlock4(dc);
    DrawSecondLabel(dc);
    DrawBlock5(dc);
}

// Moves the title one pixel to the left per tick, then holds it for m_dwHoldTime. With a bitmap
// 460 wide and a final x of 60, the slide takes 400 ticks, about 4 seconds at 10 ms each.
void CScrollingSplashThread::OnAnimationTimer() {
    POINT& p = m_points[kBlock1Start];
    if (p.x <= m_nFinalX) {
        p.x = m_nFinalX;
        const DWORD now = hv::splash::CurrentClock().Now();
        if (m_dwScrollEnd == 0) {
            // Zero means the title has not arrived, so a tick count of 0 is stored as 1.
            m_dwScrollEnd = now ? now : 1;
            RECT logo{m_ptLogo.x, m_ptLogo.y, m_ptLogo.x + m_sizeLogoArea.cx, m_ptLogo.y + m_sizeLogoArea.cy};
            Invalidate(&logo, FALSE);
        } else if (now - m_dwScrollEnd >= m_dwHoldTime) {
            Close();
            return;
        }
    } else {
        const int old_x = p.x--;
        // The band covers the title's old and new places. For x = 300, a title 200 wide and 60
        // high and p.y = 72, it runs from 299 to 503 across and from 12 to 72 down; the rest of
        // the window is not repainted.
        RECT band{old_x - 1, p.y - m_sizeFirstLine.cy, old_x + 1 + m_sizeFirstLine.cx + 2, p.y};
        Invalidate(&band, FALSE);
    }
    // RequestClose only sets a flag, as it may come from another thread; the window itself is
    // destroyed here, on the tick.
    if (m_bCloseRequested) Close();
}

// ---- process-wide start and stop -----------------------------------------------------------------
namespace {
// Numbers of the product's texts in the text library.
constexpr UINT IDS_SPLASH_TITLE = 32140;
constexpr UINT IDS_SPLASH_PRODUCT = 32141;
constexpr UINT IDS_SPLASH_CREDITS = 32142;
constexpr UINT IDS_SPLASH_RIGHTS = 32143;
constexpr UINT IDS_SPLASH_VERSION = 32144;

// The product's texts, from the text library beside this module (never from a search path).
CString ProductText(UINT id) {
    // The library is loaded on the first call only, and that result is kept even if it is null.
    // Without the library every text is empty.
    static HINSTANCE texts = hv::ui::LoadResourceLibrary(
        win32::ModuleFolder(reinterpret_cast<const void*>(&StartSplashScreen)) + "/libBVAddRes.so");
    return texts ? CString(LoadStringText(id, texts)) : CString();
}

void StartOnGuiThread(CScrollingSplashThread* thread) {
    {
        // The pointer is set before the start, so a start that fails can clear it again through
        // ForgetRunning. The lock is released first, because ForgetRunning takes the same mutex,
        // which cannot be locked twice by one thread.
        std::lock_guard lock(g_running_lock);
        g_running = thread;
    }
    thread->CreateThread(true);
}
} // namespace

void StartSplashScreen() {
    // Asks an earlier splash to close and drops its pointer, since only one splash is tracked.
    StopSplashScreen();
    auto* thread = new CScrollingSplashThread;
    // Texts and points have to be in place before the start, because starting already paints the
    // first picture.
    thread->AddLine(1, ProductText(IDS_SPLASH_TITLE));
    thread->AddLine(2, ProductText(IDS_SPLASH_PRODUCT));
    thread->AddLine(5, ProductText(IDS_SPLASH_CREDITS));
    thread->AddLine(5, ProductText(IDS_SPLASH_RIGHTS));
    thread->AddLine(4, ProductText(IDS_SPLASH_VERSION));
    thread->SetPoint(CSplashThread::kBlock2Start, 60, 120); // the base class gives block 2 no place
    CWinApp* app = AfxGetApp();
    thread->SetMainWindow(app ? app->m_pMainWnd : nullptr);
    // On the GUI thread the start is a direct call; queueing it and then waiting would block the
    // very thread that has to run it.
    if (hv::ui::IsGuiThread()) {
        StartOnGuiThread(thread);
        return;
    }
    // Another thread: start it where widgets live and wait, boundedly, until it has shown.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto shown = std::make_shared<bool>(false);
    hv::ui::PostToGuiThread([thread, done, shown] {
        StartOnGuiThread(thread);
        std::lock_guard lock(done->first);
        *shown = true;
        done->second.notify_all();
    });
    std::unique_lock lock(done->first);
    done->second.wait_for(lock, std::chrono::milliseconds(500), [&] { return *shown; });
}

void StopSplashScreen() {
    std::lock_guard lock(g_running_lock);
    if (g_running) {
        // Holding the lock keeps the object alive during this call, as its destructor needs the
        // same lock to forget the pointer. The window closes on its next animation tick, while
        // RunningSplashThread returns null from now on.
        g_running->RequestClose();
        g_running = nullptr;
    }
}

void EnableSplashScreen(BOOL enable) { g_enabled = enable != FALSE; }

CSplashThread* RunningSplashThread() {
    std::lock_guard lock(g_running_lock);
    return g_running;
}
