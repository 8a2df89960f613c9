// The gradient progress bar: answers the standard progress-bar messages and paints through
// the progress painter, with a marquee that shifts the gradient on its own timer and a
// tooltip showing the value.
#pragma once

#include "shared/controls/gradient_painter.h"
#include "shared/controls/owner_draw.h"

class CGradientProgressCtrl : public CProgressCtrl, public CProgressPainter {
public:
    enum { kStepTimer = 11, kMarqueeTimer = 12 };
    CGradientProgressCtrl();
    ~CGradientProgressCtrl() override;

    using CProgressPainter::GetFont;
    using CProgressPainter::GetPos;
    using CProgressPainter::SetFont;
    using CProgressPainter::SetPos;
    void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, lower, upper); }

    int SetPosAndRedraw(int pos);
    int StepAndRedraw();
    void StartMarquee(UINT interval_ms, int step);
    void StopMarquee() { KillTimer(kMarqueeTimer); }
    void SetTooltipFormat(const char* format, DWORD mode);
    void ResetTooltipFormat() { SetTooltipFormat(nullptr, GPS_TEXTMODE); }
    void UpdateTooltip(int pos);
    // The tooltip's current text ("" without a tooltip).
    std::string GetTooltipText() const;
    BOOL IsTooltipActive() const { return m_bTooltipActive; }

    // The painter's style is the window style; a change repaints at once.
    DWORD GetStyle() const override;
    void ModifyStyle(DWORD remove, DWORD add) override;
    void OnPosChanged(int pos) override;

    QWidget* CreateControlWidget(QWidget* parent) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnTimer(UINT_PTR id) override;
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }

protected:
    CToolTipCtrl m_ToolTip;
    std::string m_strTooltipFormat;
    DWORD m_dwTooltipMode = 0;
    int m_nAnimStep = 0;
    BOOL m_bTooltipActive = FALSE;
};
