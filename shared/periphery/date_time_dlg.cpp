/*
 * Runs a modal dialog with two date-time controls and animates its opening and closing. Both
 * values start at the current time and pass to and from the controls in DoDataExchange. The owner
 * sets m_rcZoomFrom and m_bZoom before the dialog opens; while the rectangle is empty, as it is by
 * default, neither OnInitDialog nor OnDestroy animates.
 */
#include "shared/periphery/date_time_dlg.h"

#include "resources/HVRes/hvres_ids.h"
#include "shared/animation/window_animator.h"

namespace {
bool IsEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
} // namespace

CDateTimeDlg::CDateTimeDlg(CWnd* parent)
    : CDialog(IDD_DATETIME, parent), m_dtFirst(COleDateTime::GetCurrentTime()),
      m_dtSecond(COleDateTime::GetCurrentTime()) {}

void CDateTimeDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_DATETIME_FIRST_LABEL, m_staticFirst);
    DDX_Control(dx, IDC_DATETIME_SECOND_LABEL, m_staticSecond);
    DDX_Control(dx, IDC_DATETIME_SECOND, m_dtcSecond);
    DDX_Control(dx, IDC_DATETIME_FIRST, m_dtcFirst);
    DDX_DateTimeCtrl(dx, IDC_DATETIME_FIRST, m_dtFirst);
    DDX_DateTimeCtrl(dx, IDC_DATETIME_SECOND, m_dtSecond);
}

void CDateTimeDlg::Animate(FrameAnimation kind, const RECT& from, const RECT& to) {
    // An installed animator receives both kinds, so the built-in zoom is drawn only when there is
    // none.
    if (m_animator) {
        m_animator(kind, from, to, 20);
    } else if (kind == FrameAnimation::zoom) {
        DrawZoomRects(from, to, 20);
    }
    // The caption animation has no counterpart on this desktop: nothing is drawn.
}

BOOL CDateTimeDlg::OnInitDialog() {
    // The window as it is created is the rectangle the dialog opens to.
    if (!IsEmpty(m_rcZoomFrom)) {
        RECT created{};
        GetWindowRect(&created);
        Animate(m_bZoom ? FrameAnimation::zoom : FrameAnimation::caption, m_rcZoomFrom, created);
    }
    return CDialog::OnInitDialog();
}

void CDateTimeDlg::OnDestroy() {
    CDialog::OnDestroy();
    if (IsEmpty(m_rcZoomFrom)) return;
    RECT window{};
    GetWindowRect(&window);
    if (m_bZoom) {
        // The closing zoom starts from a frame two pixels outside the window on each side: edges
        // at 100 and 300 become 98 and 302.
        window.left -= 2;
        window.top -= 2;
        window.right += 2;
        window.bottom += 2;
        Animate(FrameAnimation::zoom, window, m_rcZoomFrom);
    } else {
        Animate(FrameAnimation::caption, window, m_rcZoomFrom);
    }
}
