/*
 * Provides colour arithmetic, objects that put a device context back when they are destroyed, and
 * small buttons that live inside a host window. CInnerButton::Draw paints a button from its
 * rectangle and flags; the tracking calls change those flags and invalidate the rectangle, leaving
 * the repaint to the host. TrackInnerButton runs its own message loop from press to release, fed
 * by EventLoopSource or by the source set through SetTrackMessageSource. Draw takes its fills from
 * AdjustColor and its pen and brush from the selectors.
 */
#include "shared/controls/draw_helpers.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <map>
#include <vector>

// Works in degrees and fractions, then scales each part to 0..255 and cuts off the remainder. Pure
// green has hue 120 degrees, stored as 120 * 255 / 360 = 85, with lightness 127 and saturation
// 255. Greys get hue and saturation 0.
HLSCOLOR RgbToHls(COLORREF rgb) {
    const float r = GetRValue(rgb), g = GetGValue(rgb), b = GetBValue(rgb);
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float L = (mx + mn) / 510.0f;
    float H = 0, S = 0;
    if (mx != mn) {
        S = L <= 0.5f ? (mx - mn) / (mx + mn) : (mx - mn) / (510.0f - mx - mn);
        const float rr = (mx - r) / (mx - mn), gg = (mx - g) / (mx - mn), bb = (mx - b) / (mx - mn);
        if (b == mx)
            H = (gg + 4.0f - rr) * 60.0f;
        else if (g == mx)
            H = (rr + 2.0f - bb) * 60.0f;
        else
            H = (bb + 6.0f - gg) * 60.0f;
        // Only the red branch can pass 360. Pure red lands on exactly 360 and is stored as 255,
        // not 0; HueValue wraps it back to 0.
        if (H > 360.0f) H -= 360.0f;
    }
    return HLS(static_cast<int>(H * 255.0f / 360.0f), static_cast<int>(L * 255.0f),
               static_cast<int>(S * 255.0f));
}

namespace {
// One channel's level around the hue circle: it climbs from m1 to m2 over the first 60 degrees,
// stays at m2 up to 180, falls back by 240 and rests at m1. The loops bring in the offsets of 120
// degrees that HlsToRgb adds and subtracts.
float HueValue(float m1, float m2, float h) {
    while (h < 0)
        h += 360.0f;
    while (h >= 360.0f)
        h -= 360.0f;
    if (h < 60.0f) return m1 + (m2 - m1) * h / 60.0f;
    if (h < 180.0f) return m2;
    if (h < 240.0f) return m1 + (m2 - m1) * (240.0f - h) / 60.0f;
    return m1;
}
} // namespace

COLORREF HlsToRgb(HLSCOLOR hls) {
    const float s = HLS_S(hls) / 255.0f, l = HLS_L(hls) / 255.0f;
    // Without saturation the hue has no effect, and the stored lightness is used directly, so a
    // grey passes through without rounding.
    if (s == 0) return RGB(HLS_L(hls), HLS_L(hls), HLS_L(hls));
    const float m2 = l <= 0.5f ? l + s * l : l + s - l * s;
    const float m1 = 2.0f * l - m2;
    const float h = HLS_H(hls) * 360.0f / 255.0f;
    return RGB(static_cast<BYTE>(HueValue(m1, m2, h + 120.0f) * 255.0f),
               static_cast<BYTE>(HueValue(m1, m2, h) * 255.0f),
               static_cast<BYTE>(HueValue(m1, m2, h - 120.0f) * 255.0f));
}

// Both amounts are percentages: positive ones close that share of the gap to 255, negative ones
// take that share away. Lightness 100 becomes 100 + 155 * 50 / 100 = 177 at 50, and 50 at -50. The
// clamp catches amounts beyond 100 either way.
COLORREF AdjustColor(COLORREF rgb, int lp, int sp) {
    const HLSCOLOR hls = RgbToHls(rgb);
    int l = HLS_L(hls), s = HLS_S(hls);
    if (lp > 0)
        l += (255 - l) * lp / 100;
    else if (lp < 0)
        l = l * (lp + 100) / 100;
    if (sp > 0)
        s += (255 - s) * sp / 100;
    else if (sp < 0)
        s = s * (sp + 100) / 100;
    return HlsToRgb(HLS(HLS_H(hls), std::clamp(l, 0, 255), std::clamp(s, 0, 255)));
}

CPenSelector::CPenSelector(HDC dc, COLORREF colour) : m_pDC(CDC::FromHandle(dc)), m_pen(PS_SOLID, 1, colour) {
    m_pOld = m_pDC ? m_pDC->SelectObject(&m_pen) : nullptr;
}
// The old pen goes back before m_pen is destroyed, which happens right after this body, so the
// context isn't left holding a dead pen.
CPenSelector::~CPenSelector() {
    if (m_pDC) m_pDC->SelectObject(m_pOld);
}
// m_pOld isn't touched, so however often the colour changes, the destructor still restores the pen
// that was there at the start.
void CPenSelector::SetColor(COLORREF colour) {
    m_pen.CreatePen(PS_SOLID, 1, colour);
    if (m_pDC) m_pDC->SelectObject(&m_pen);
}

// ---- brush selector --------------------------------------------------------------------------------
CBrushSelector::CBrushSelector(HDC dc, COLORREF colour) : m_pDC(CDC::FromHandle(dc)) {
    Make(colour);
    m_pOld = m_pDC ? m_pDC->SelectObject(&m_brush) : nullptr;
}
CBrushSelector::~CBrushSelector() {
    if (m_pDC) m_pDC->SelectObject(m_pOld);
}
// The colour -1 stands for no fill and selects the stock null brush, so shapes get an outline
// only. The old brush is deleted first because the same object is reused.
void CBrushSelector::Make(COLORREF colour) {
    m_brush.DeleteObject();
    if (colour == static_cast<COLORREF>(-1))
        m_brush.CreateStockObject(NULL_BRUSH);
    else
        m_brush.CreateSolidBrush(colour);
}
void CBrushSelector::SetColor(COLORREF colour) {
    Make(colour);
    if (m_pDC) m_pDC->SelectObject(&m_brush);
}
COLORREF CBrushSelector::GetColor() const {
    LOGBRUSH lb{};
    m_brush.GetLogBrush(&lb);
    return lb.lbColor;
}

// ---- memory context ------------------------------------------------------------------------------------
CMemoryDC::CMemoryDC(HDC target, const RECT* area) : m_hTarget(target) {
    CDC* t = CDC::FromHandle(target);
    if (area && !IsRectEmpty(area))
        m_rcArea = *area;
    else if (t)
        t->GetClipBox(&m_rcArea);
    CreateCompatibleDC(t);
    // The bitmap spans from the origin so that drawing keeps the target's coordinates.
    if (m_bitmap.CreateCompatibleBitmap(t, m_rcArea.right, m_rcArea.bottom))
        m_pOldBitmap = SelectObject(&m_bitmap);
    // For an area of 100..300 by 50..90 the bitmap is 300 by 90. These two calls clip away the
    // band above the area and the strip to its left, which the destructor doesn't copy.
    if (m_rcArea.top > 0) ExcludeClipRect(0, 0, m_rcArea.right, m_rcArea.top);
    if (m_rcArea.left > 0) ExcludeClipRect(0, m_rcArea.top, m_rcArea.left, m_rcArea.bottom);
}

// The picture reaches the target only here, so the target context must outlive this object. The
// old bitmap is selected back before m_bitmap is deleted, since a bitmap shouldn't be deleted
// while selected.
CMemoryDC::~CMemoryDC() {
    if (CDC* t = CDC::FromHandle(m_hTarget); t && m_bitmap.GetSafeHandle())
        t->BitBlt(m_rcArea.left, m_rcArea.top, m_rcArea.right - m_rcArea.left, m_rcArea.bottom - m_rcArea.top,
                  this, m_rcArea.left, m_rcArea.top, SRCCOPY);
    SelectObject(m_pOldBitmap);
    m_bitmap.DeleteObject();
}

// ---- inner buttons ------------------------------------------------------------------------------------
namespace {
// A triangle of n rows with its point at (x, y): rows go down from the point when it
// points up, up from it when it points down.
void Triangle(CDC* dc, int x, int y, int rows, bool up) {
    for (int i = 0; i < rows; ++i) {
        const int row = up ? y + i : y - i;
        dc->MoveTo(x - i, row);
        // LineTo leaves out its end point, hence the + 1: row i covers x - i to x + i, so four
        // rows are 1, 3, 5 and 7 pixels wide.
        dc->LineTo(x + i + 1, row);
    }
}
} // namespace

// The timer belongs to the host's widget and its callback uses this button, so it has to be gone
// before the button is.
CInnerButton::~CInnerButton() {
    delete m_hotTimer.data();
}

// Non-zero override flags replace the button's own for this one drawing and leave m_wFlags as it
// was. Zero means no override.
void CInnerButton::Draw(CDC* dc, WORD override_flags) {
    if (!dc) return;
    const WORD flags = override_flags ? override_flags : m_wFlags;
    const bool flat = (flags & IBS_FLAT) != 0;
    const bool disabled = (flags & IBS_DISABLED) != 0;
    const bool hot = (flags & IBS_HOT) != 0 && !disabled;
    RECT r = m_rect;
    CPenSelector pen(dc->GetSafeHdc(), GetSysColor(COLOR_BTNFACE));
    CBrushSelector brush(dc->GetSafeHdc(), GetSysColor(COLOR_BTNFACE));
    // The outline takes the top row and left column, so the rectangle shrinks by one there and
    // everything below is laid out in what remains.
    if ((flags & IBS_OUTLINE) && !flat) {
        dc->MoveTo(r.right - 1, r.top);
        dc->LineTo(r.left, r.top);
        dc->LineTo(r.left, r.bottom);
        dc->SetPixel(r.right - 1, r.top, GetSysColor(COLOR_3DDKSHADOW));
        ++r.left;
        ++r.top;
    }
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    const COLORREF pressed_fill = AdjustColor(highlight, 50, -50);
    const COLORREF hot_fill = AdjustColor(highlight, 70, -57);

    // Non-flat buttons use the system's push button frame. Flat ones get a plain frame, or none
    // with IBS_NOFRAME, until they are hot; then the highlight colour frames a lighter fill.
    auto frame = [&](RECT part, bool pressed) {
        if (!flat) {
            dc->DrawFrameControl(&part, DFC_BUTTON, DFCS_BUTTONPUSH | (pressed ? DFCS_PUSHED : 0));
        } else if (!hot) {
            if (!(flags & IBS_NOFRAME)) {
                pen.SetColor(GetSysColor((flags & IBS_OUTLINE) ? COLOR_BTNSHADOW : COLOR_WINDOW));
                brush.SetColor(GetSysColor(COLOR_BTNFACE));
                dc->Rectangle(&part);
            }
        } else {
            pen.SetColor(highlight);
            brush.SetColor(pressed ? pressed_fill : hot_fill);
            dc->Rectangle(&part);
        }
    };
    // Must run after frame has painted the same part: it reads back the pixel just inside the
    // border, and black is chosen only where the hot fill is found.
    auto glyph_colour = [&](const RECT& part, bool pressed) -> COLORREF {
        if (!flat) return GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
        if (pressed) return RGB(240, 240, 240);
        if (disabled) return GetSysColor(COLOR_GRAYTEXT);
        return dc->GetPixel(part.left + 1, part.top + 1) == hot_fill ? RGB(0, 0, 0)
                                                                     : GetSysColor(COLOR_BTNTEXT);
    };

    const int kind = flags & IBS_KINDMASK;
    const int cx = (r.left + r.right) / 2;
    if (kind == IBS_SPIN) {
        const int mid = (r.top + r.bottom) / 2;
        // The halves share one row so that their borders fall together: for 0..17, mid is 8, the
        // upper half is 0..9 and the lower 8..17.
        const RECT upper{r.left, r.top, r.right, mid + 1}, lower{r.left, mid, r.right, r.bottom};
        const bool up_pressed = (flags & IBS_PRESSED) != 0, down_pressed = (flags & IBS_PRESSEDLOWER) != 0;
        frame(upper, up_pressed);
        frame(lower, down_pressed);
        if (!flat && !up_pressed && !down_pressed) {
            pen.SetColor(GetSysColor(COLOR_BTNFACE));
            dc->MoveTo(r.left, mid);
            dc->LineTo(r.right, mid);
        }
        // A pressed half moves its triangle one pixel right and down; the other half stays in
        // place.
        const int s_up = up_pressed ? 1 : 0, s_down = down_pressed ? 1 : 0;
        pen.SetColor(glyph_colour(upper, up_pressed));
        Triangle(dc, cx + s_up, (upper.top + upper.bottom) / 2 - 1 + s_up, 3, true);
        pen.SetColor(glyph_colour(lower, down_pressed));
        Triangle(dc, cx + s_down, (lower.top + lower.bottom) / 2 + 1 + s_down, 3, false);
        return;
    }
    const bool pressed = (flags & IBS_PRESSED) != 0;
    frame(r, pressed);
    const int s = pressed ? 1 : 0;
    const COLORREF glyph = glyph_colour(r, pressed);
    pen.SetColor(glyph);
    const int cy = (r.top + r.bottom) / 2;
    // Both single arrows fill the same four rows, cy - 2 to cy + 1: the up arrow starts at the top
    // one, the down arrow at the bottom one.
    switch (kind) {
    case IBS_UP:
        Triangle(dc, cx + s, cy - 2 + s, 4, true);
        break;
    case IBS_DOWN:
        Triangle(dc, cx + s, cy + 1 + s, 4, false);
        break;
    case IBS_ELLIPSIS: {
        RECT t = r;
        OffsetRect(&t, s, s);
        const COLORREF old_colour = dc->SetTextColor(glyph);
        const int old_mode = dc->SetBkMode(TRANSPARENT);
        dc->DrawText("...", &t, DT_SINGLELINE | DT_BOTTOM);
        dc->SetBkMode(old_mode);
        dc->SetTextColor(old_colour);
        break;
    }
    case IBS_CLOSE: {
        const int w = r.right - r.left, h = r.bottom - r.top;
        const int x0 = r.left + w / 3 + s, x1 = r.right - w / 3 + s;
        const int y0 = r.top + h / 3 + s, y1 = r.bottom - h / 3 + s;
        // Each diagonal is drawn twice, one pixel apart, for a stroke two pixels wide. The second
        // diagonal starts and ends one pixel further left because LineTo omits its end point; this
        // makes the two strokes mirror each other.
        for (int d = 0; d < 2; ++d) {
            dc->MoveTo(x0 + d, y0);
            dc->LineTo(x1 + d, y1);
            dc->MoveTo(x1 - 1 + d, y0);
            dc->LineTo(x0 - 1 + d, y1);
        }
        break;
    }
    default:
        break; // the frame only
    }
}

namespace hv::controls {
namespace {
// The tracking loop's messages from the host's real events: a local event loop runs until
// one arrives. Mouse and key events are taken (not delivered) while the loop follows them.
class EventLoopSource : public QObject, public TrackMessageSource {
public:
    BOOL Next(HWND host, MSG* msg) override {
        host_ = hv::ui::WidgetOf(host);
        if (!host_) return FALSE;
        // The filter is in place only while this call waits, so events are delivered as usual
        // while the caller handles the message it got.
        qApp->installEventFilter(this);
        while (queue_.empty() && host_ && host_->isVisible()) {
            // Losing the mouse grab is reported as a message, because no mouse event would tell
            // the tracking loop to end.
            if (QWidget::mouseGrabber() != host_.data()) {
                queue_.push_back(MSG{host, WM_CAPTURECHANGED, 0, 0, 0, {}});
                break;
            }
            loop_.processEvents(QEventLoop::WaitForMoreEvents);
        }
        qApp->removeEventFilter(this);
        if (queue_.empty()) return FALSE; // the host went away
        *msg = queue_.front();
        queue_.erase(queue_.begin());
        return TRUE;
    }
    void StartTimer(UINT_PTR id, UINT elapse_ms) override {
        // Stopping first makes a repeated id restart its timer; otherwise the earlier one would
        // keep firing with nothing left to stop it.
        StopTimer(id);
        auto* t = new QTimer(this);
        connect(t, &QTimer::timeout, this, [this, id] {
            queue_.push_back(MSG{hv::ui::HwndOf(host_.data()), WM_TIMER, id, 0, 0, {}});
        });
        t->start(static_cast<int>(elapse_ms));
        timers_[id] = t;
    }
    void StopTimer(UINT_PTR id) override {
        if (auto it = timers_.find(id); it != timers_.end()) {
            delete it->second;
            timers_.erase(it);
        }
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (!host_) return false;
        const HWND h = hv::ui::HwndOf(host_.data());
        // The filter sees events meant for any object, so positions are converted from global to
        // host coordinates. They can be negative; the reader must sign-extend each 16-bit half.
        auto at = [&](QMouseEvent* m) {
            const QPoint p = host_->mapFromGlobal(m->globalPosition().toPoint());
            return MAKELPARAM(static_cast<WORD>(p.x()), static_cast<WORD>(p.y()));
        };
        switch (e->type()) {
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(e);
            queue_.push_back(
                MSG{h, WM_MOUSEMOVE, hv::ui::MouseKeyFlags(m->buttons(), m->modifiers()), at(m), 0, {}});
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() == Qt::LeftButton) queue_.push_back(MSG{h, WM_LBUTTONUP, 0, at(m), 0, {}});
            // Releases of other buttons are swallowed without a message, so only the left button
            // can complete a click.
            return true;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() == Qt::RightButton) queue_.push_back(MSG{h, WM_RBUTTONDOWN, 0, at(m), 0, {}});
            return true;
        }
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            queue_.push_back(MSG{h, WM_KEYDOWN, hv::ui::VirtualKeyFromQt(k->key()), 0, 0, {}});
            return true;
        }
        case QEvent::KeyRelease:
            return true;
        case QEvent::ApplicationDeactivate:
            queue_.push_back(MSG{h, WM_CANCELMODE, 0, 0, 0, {}});
            // Passed on, unlike the mouse and key events, since the rest of the application must
            // learn of the deactivation too.
            return false;
        default:
            return false;
        }
    }

private:
    QPointer<QWidget> host_;
    QEventLoop loop_;
    std::vector<MSG> queue_;
    std::map<UINT_PTR, QTimer*> timers_;
};

TrackMessageSource* g_source = nullptr;
} // namespace

// Returns the previous source so that a caller can put it back; null selects the built-in one.
// Ownership isn't taken, so the source must stay alive while it is set.
TrackMessageSource* SetTrackMessageSource(TrackMessageSource* source) {
    TrackMessageSource* old = g_source;
    g_source = source;
    return old;
}
} // namespace hv::controls

// Blocks until the press ends. Returns the kind and the pressed part for a release inside the
// button, 0 for anything else, including a disabled button or a mouse that is already captured. A
// non-zero repeat_code is both the timer id and the command codes: low word for the button or
// upper spin half, high word for the lower half.
int CInnerButton::TrackInnerButton(CWnd* host, POINT point, DWORD repeat_code) {
    if (!host || !host->m_hWnd || ::GetCapture() || (m_wFlags & IBS_DISABLED)) return 0;
    hv::controls::EventLoopSource default_source;
    hv::controls::TrackMessageSource* source =
        hv::controls::g_source ? hv::controls::g_source : &default_source;
    const HWND h = host->m_hWnd;
    ::SetCapture(h);

    RECT track = m_rect;
    WORD part = IBS_PRESSED;
    WORD code = LOWORD(repeat_code);
    if ((m_wFlags & IBS_KINDMASK) == IBS_SPIN) {
        const int mid = (m_rect.top + m_rect.bottom) / 2;
        if (point.y < mid) {
            track.bottom = mid;
        } else {
            part = IBS_PRESSEDLOWER;
            track.top = mid;
            code = HIWORD(repeat_code);
        }
    }
    // A command goes out on each 100 ms tick; the press itself sends none.
    if (repeat_code) source->StartTimer(repeat_code, 100);

    // The host paints the button from its flags: a state change is a repaint of the button.
    bool inside = false;
    auto show = [&](bool pressed) {
        m_wFlags = static_cast<WORD>(pressed ? (m_wFlags | part) : (m_wFlags & ~part));
        ::InvalidateRect(h, &m_rect, FALSE);
    };
    // Repaints only when the pointer crosses the edge. Dragging out lifts the button and dragging
    // back presses it again, without ending the track.
    auto follow = [&] {
        const bool now = PtInRect(&track, point) != FALSE;
        if (now != inside) show(now);
        inside = now;
    };
    follow();
    bool clicked = false;
    MSG msg{};
    for (;;) {
        if (!source->Next(h, &msg) || msg.message == WM_CAPTURECHANGED) break;
        // The casts to short restore the sign: a pointer 5 pixels left of the host arrives as
        // 65531 and must be read as -5.
        const POINT at{static_cast<short>(LOWORD(msg.lParam)), static_cast<short>(HIWORD(msg.lParam))};
        if (msg.message == WM_LBUTTONUP) {
            // The release point is applied first, so a click is judged by where the button was let
            // go, not by the last move.
            point = at;
            follow();
            clicked = inside;
            break;
        }
        if (msg.message == WM_RBUTTONDOWN || msg.message == WM_CANCELMODE) break;
        if (msg.message == WM_KEYDOWN) {
            if (msg.wParam == VK_ESCAPE) break;
            continue; // other keys are swallowed
        }
        if (msg.message == WM_MOUSEMOVE) {
            point = at;
            follow();
        } else if (msg.message == WM_TIMER && repeat_code && msg.wParam == repeat_code) {
            // Ticks continue while the pointer is outside but send nothing, so repeating resumes
            // when it comes back.
            if (inside)
                if (CWnd* parent = host->GetParent())
                    parent->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(host->GetDlgCtrlID()), code),
                                        reinterpret_cast<LPARAM>(h));
        } else if (::IsWindow(h)) {
            ::SendMessage(h, msg.message, msg.wParam, msg.lParam);
        }
    }
    // Another window may have taken the capture meanwhile, and releasing it then would end that
    // window's tracking.
    if (::GetCapture() == h) ::ReleaseCapture();
    if (repeat_code) source->StopTimer(repeat_code);
    if (inside && ::IsWindow(h)) show(false);
    // show clears the flag only if the pointer was inside and the window still exists; this covers
    // the remaining cases before the result is put together.
    m_wFlags = static_cast<WORD>(m_wFlags & ~part);
    return clicked ? (m_wFlags & IBS_KINDMASK) | part : 0;
}

// Meant to be called with each mouse position in host coordinates. Only flat buttons react, and
// only a change between over and not over repaints.
void CInnerButton::UpdateInnerButtonHot(CWnd* host, POINT point) {
    if (!(m_wFlags & IBS_FLAT) || !host || !host->widget()) return;
    const bool over = PtInRect(&m_rect, point) != FALSE;
    if (!(m_wFlags & IBS_HOT) && over) {
        if (!m_hotTimer) {
            m_hotTimer = new QTimer(host->widget());
            m_hotTimer->setObjectName(QStringLiteral("hvInnerButtonHot"));
            QObject::connect(m_hotTimer.data(), &QTimer::timeout, m_hotTimer.data(),
                             [this, host] { OnHotTimer(host); });
        }
        // The host gets no mouse move once the pointer has left it, so a 300 ms timer checks for
        // that while the button is hot.
        m_hotTimer->start(300);
        m_wFlags |= IBS_HOT;
        ::InvalidateRect(host->m_hWnd, &m_rect, FALSE);
    } else if ((m_wFlags & IBS_HOT) && !over) {
        if (m_hotTimer) m_hotTimer->stop();
        m_wFlags &= static_cast<WORD>(~IBS_HOT);
        ::InvalidateRect(host->m_hWnd, &m_rect, TRUE);
    }
}

// Once the pointer is off the host's widget, posts a mouse move with the outside position. The
// host must pass it to UpdateInnerButtonHot, which clears the hot state and stops the timer; until
// then each tick posts again.
void CInnerButton::OnHotTimer(CWnd* host) {
    QWidget* w = host ? host->widget() : nullptr;
    if (!w) return;
    const QPoint global = QCursor::pos();
    if (QApplication::widgetAt(global) == w) return;
    const QPoint p = w->mapFromGlobal(global);
    ::PostMessage(host->m_hWnd, WM_MOUSEMOVE, 0,
                  MAKELPARAM(static_cast<WORD>(p.x()), static_cast<WORD>(p.y())));
}
