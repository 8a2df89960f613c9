/*
 * Drives the progress painter from a window: messages change the painter's state and invalidate,
 * and the drawing itself happens later in OnPaint. The Qt widget below sends its paint event back
 * through WindowProc as WM_PAINT, so painting goes the same way as other messages. Range,
 * position, gradient offset and text format live in the painter base, which the tooltip reads as
 * well. One timer steps the position, the other shifts the gradient for the marquee.
 */
#include "shared/controls/gradient_progress.h"

#include <QPaintEvent>
#include <QWidget>

#include <cstring>

namespace {
// The bar's window: painting goes to its object.
class ProgressWidget : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The object is looked up at each paint, so a widget with no object attached paints nothing.
    void paintEvent(QPaintEvent*) override {
        if (CWnd* w = CWnd::FromHandlePermanent(hv::ui::HwndOf(this))) w->WindowProc(WM_PAINT, 0, 0);
    }
};
} // namespace

CGradientProgressCtrl::CGradientProgressCtrl() = default;
CGradientProgressCtrl::~CGradientProgressCtrl() = default;

QWidget* CGradientProgressCtrl::CreateControlWidget(QWidget* parent) {
    auto* w = new ProgressWidget(parent);
    w->setMouseTracking(true);
    return w;
}

DWORD CGradientProgressCtrl::GetStyle() const {
    return m_hWnd ? CWnd::GetStyle() : m_dwStyle;
}

// Writes to the same store that GetStyle reads, so painter helpers such as SetMovingSegment work
// with and without a window.
void CGradientProgressCtrl::ModifyStyle(DWORD remove, DWORD add) {
    if (!m_hWnd) {
        CProgressPainter::ModifyStyle(remove, add);
        return;
    }
    CWnd::ModifyStyle(remove, add, 0);
    Invalidate();
}

void CGradientProgressCtrl::OnPosChanged(int pos) {
    UpdateTooltip(pos);
}

int CGradientProgressCtrl::SetPosAndRedraw(int pos) {
    const int old = SetPos(pos);
    Invalidate();
    return old;
}

int CGradientProgressCtrl::StepAndRedraw() {
    const int old = StepIt();
    Invalidate();
    return old;
}

// The timer is killed first so that a second call restarts it with the new interval. A negative
// step moves the gradient the other way; StopMarquee leaves the offset where it is.
void CGradientProgressCtrl::StartMarquee(UINT interval_ms, int step) {
    m_nAnimStep = step;
    KillTimer(kMarqueeTimer);
    SetTimer(kMarqueeTimer, interval_ms);
}

// The tooltip is created on first use and after that only switched on or off. The mask keeps just
// the percent and value bits: mode 0x2100 is stored as 0x0100. An empty format or no mode bit
// turns the tooltip off.
void CGradientProgressCtrl::SetTooltipFormat(const char* format, DWORD mode) {
    m_strTooltipFormat = format ? format : "";
    m_dwTooltipMode = mode & GPS_TEXTMODE;
    if (!m_strTooltipFormat.empty() && m_dwTooltipMode != 0) {
        if (!m_ToolTip.IsCreated()) {
            m_ToolTip.Create(this, TTS_ALWAYSTIP | TTS_NOPREFIX);
            RECT r;
            GetClientRect(&r);
            m_ToolTip.AddTool(this, "", &r, 0);
            // The tool was added with empty text, so it gets the current position now.
            UpdateTooltip(m_nPos);
        }
        m_ToolTip.Activate(TRUE);
        m_bTooltipActive = TRUE;
    } else if (m_ToolTip.IsCreated()) {
        m_ToolTip.Activate(FALSE);
        m_bTooltipActive = FALSE;
    }
}

// Reuses the painter's text functions with an info that has no device context. The style field
// carries the tooltip's mode, not the window's, so the tooltip can show a percentage while the bar
// shows a value. An empty result keeps the old text.
void CGradientProgressCtrl::UpdateTooltip(int pos) {
    if (!m_ToolTip.IsCreated()) return;
    GradientDrawInfo info;
    info.style = m_dwTooltipMode;
    info.pos = pos;
    info.lower = m_nLower;
    info.upper = m_nUpper;
    const std::string text = FormatText(info, m_strTooltipFormat, GetTextValue(info));
    if (!text.empty()) m_ToolTip.UpdateTipText(text.c_str(), this, 0);
}

std::string CGradientProgressCtrl::GetTooltipText() const {
    return m_ToolTip.IsCreated() ? std::string(m_ToolTip.GetText(const_cast<CGradientProgressCtrl*>(this)))
                                 : "";
}

BOOL CGradientProgressCtrl::PreTranslateMessage(MSG* msg) {
    if (m_ToolTip.IsCreated() && msg && msg->message == WM_MOUSEMOVE) m_ToolTip.RelayEvent(msg);
    return CProgressCtrl::PreTranslateMessage(msg);
}

LRESULT CGradientProgressCtrl::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    // Each end is cut to 16 bits: the range 0 to 100 gives 0x00640000.
    auto packed = [](int lo, int hi) {
        return static_cast<LRESULT>(MAKELONG(static_cast<WORD>(lo), static_cast<WORD>(hi)));
    };
    switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        const LRESULT old = packed(m_nLower, m_nUpper);
        // PBM_SETRANGE packs both ends into lp as signed words, so 0xFFFF means -1; PBM_SETRANGE32
        // passes full integers in wp and lp.
        if (msg == PBM_SETRANGE)
            SetRange(static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
        else
            SetRange(static_cast<int>(wp), static_cast<int>(lp));
        Invalidate();
        return old;
    }
    case PBM_SETPOS: {
        const int old = SetPos(static_cast<int>(wp));
        Invalidate();
        return old;
    }
    case PBM_DELTAPOS: {
        const int old = OffsetPos(static_cast<int>(wp));
        Invalidate();
        return old;
    }
    case PBM_SETSTEP: {
        const int old = SetStep(static_cast<int>(wp));
        Invalidate();
        return old;
    }
    case PBM_STEPIT: {
        const int old = StepIt();
        Invalidate();
        return old;
    }
    case PBM_GETRANGE:
        if (auto* r = reinterpret_cast<PBRANGE*>(lp)) {
            r->iLow = m_nLower;
            r->iHigh = m_nUpper;
        }
        return wp ? m_nLower : m_nUpper;
    case PBM_GETPOS:
        return m_nPos;
    case PBM_SETBARCOLOR: {
        // A zero wp means a single colour, so black (value 0) cannot be given as the second colour
        // here.
        const COLORREF a = static_cast<COLORREF>(lp), b = wp ? static_cast<COLORREF>(wp) : a;
        SetBarColors(a, b);
        Invalidate();
        return static_cast<LRESULT>(CLR_DEFAULT);
    }
    case CCM_SETBKCOLOR:
        SetBkColor(static_cast<COLORREF>(lp));
        return static_cast<LRESULT>(CLR_DEFAULT);
    // The window text is the painter's text format: reading it back gives the format, not the
    // formatted value.
    case WM_SETTEXT: {
        const char* text = reinterpret_cast<const char*>(lp);
        m_strFormat = text ? text : "";
        Invalidate();
        return TRUE;
    }
    case WM_GETTEXT: {
        char* buffer = reinterpret_cast<char*>(lp);
        if (!buffer || wp == 0) return 0; // no room: nothing copied
        // wp counts the terminator too: with wp 4 at most three characters are copied, then the
        // zero.
        const size_t n = std::min<size_t>(m_strFormat.size(), static_cast<size_t>(wp) - 1);
        std::memcpy(buffer, m_strFormat.data(), n);
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(m_strFormat.size());
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(m_pFont ? m_pFont->GetSafeHandle() : nullptr);
    case WM_SETFONT:
        // Only the pointer is kept, so the font must outlive its use by the control.
        m_pFont = reinterpret_cast<CFont*>(wp); // an HFONT is its CFont
        if (LOWORD(lp)) {
            Invalidate();
            UpdateWindow();
        }
        return 0;
    default:
        break;
    }
    return CProgressCtrl::WindowProc(msg, wp, lp);
}

void CGradientProgressCtrl::OnTimer(UINT_PTR id) {
    if (id == kStepTimer) {
        StepAndRedraw();
    } else if (id == kMarqueeTimer) {
        m_nGradientOffset += m_nAnimStep;
        // The offset wraps within one period. With stretch 1 and range 0 to 100, offset 95 plus
        // step 10 becomes 5. An empty range gives period 0, which must not reach the modulo.
        const int period = static_cast<int>(m_fStretch * static_cast<float>(m_nUpper - m_nLower));
        m_nGradientOffset = period ? m_nGradientOffset % period : 0;
        Invalidate();
    }
}

void CGradientProgressCtrl::OnPaint() {
    CPaintDC dc(this);
    RECT r;
    GetClientRect(&r);
    // FALSE paints through the off-screen buffer; with OnEraseBkgnd erasing nothing, the bar does
    // not flicker.
    Draw(&dc, r, FALSE);
}
