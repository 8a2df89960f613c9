// A small modal dialog that edits two date-time values and can open by zooming out of a
// rectangle of its owner's and close by zooming back into it.
#pragma once

#include "platform/ui/ole_date.h"
#include "shared/controls/statics.h"

#include <functional>

// What frames the dialog as it opens and closes: the zoom outlines, or the system's
// caption animation (which has no counterpart here and draws nothing).
enum class FrameAnimation { zoom, caption };
using FrameAnimator = std::function<void(FrameAnimation kind, const RECT& from, const RECT& to, int frame_ms)>;

class CDateTimeDlg : public CDialog {
public:
    explicit CDateTimeDlg(CWnd* parent = nullptr);

    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    void OnOK() override { CDialog::OnOK(); }

    CColorStatic m_staticFirst;
    CColorStatic m_staticSecond;
    CDateTimeCtrl m_dtcSecond;
    CDateTimeCtrl m_dtcFirst;
    COleDateTime m_dtFirst;
    COleDateTime m_dtSecond;
    BYTE m_bZoom = 1;
    RECT m_rcZoomFrom{0, 0, 0, 0};
    // Tests replace it; the default draws the zoom and nothing for the caption animation.
    FrameAnimator m_animator;

private:
    void Animate(FrameAnimation kind, const RECT& from, const RECT& to);
};
