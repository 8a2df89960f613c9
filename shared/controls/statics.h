// Static texts of pages and dialogs: the colour static, the hyperlink static and the label
// static with its own colours, font, transparency and flashing.
#pragma once

#include "shared/controls/owner_draw.h"

#include <QLabel>

namespace hv::controls {
// A static text whose painting and clicks go to its object (SS_NOTIFY controls the clicks).
class StaticWidget : public QLabel {
public:
    explicit StaticWidget(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
};
// Sends a notification code of a control to its owner; without an owner window the
// control's own reflection handler gets it.
void NotifyOwner(CWnd* control, WORD code);
} // namespace hv::controls

// The object side of a static text that paints itself: the colour request decides the
// font, colours and background as the platform's reflected WM_CTLCOLOR would.
class CSelfDrawnStatic : public CStatic {
public:
    struct Colouring {
        CFont* font = nullptr;
        COLORREF text = 0;
        COLORREF background = 0;
        int bk_mode = TRANSPARENT;
        bool fill = false; // fill the whole control with `brush`
        COLORREF brush = 0;
        bool use_defaults = false;
    };
    virtual Colouring CtlColor() = 0;
    virtual void OnMouseEnter() {}
    // Runs once the window is attached, with its style and text set.
    virtual void PreSubclassWindow() {}
    void OnWidgetAttached() override { PreSubclassWindow(); }
    QWidget* CreateControlWidget(QWidget* parent) override;
    // Paints the text (what the widget's paint does).
    void PaintStatic(CDC* dc);
};

class CColorStatic : public CSelfDrawnStatic {
public:
    CColorStatic();
    ~CColorStatic() override;
    Colouring CtlColor() override;
    void PostNcDestroy() override;

    COLORREF m_crText = RGB(0, 70, 213);
    COLORREF m_crBack;
    CFont m_font;
    BOOL m_bDeleteOnDestroy = FALSE;
    int m_nFontHeight = 0;
    int m_nFontWidth = 0;
    CString m_strFaceName;
};

class CLinkStatic : public CSelfDrawnStatic {
public:
    enum { kHoverTimer = 100 };
    CLinkStatic();
    ~CLinkStatic() override;

    void SetURL(const CString& url);
    CString GetURL() const { return m_strURL; }
    void SetColours(COLORREF link, COLORREF visited, COLORREF hover = static_cast<COLORREF>(-1));
    COLORREF GetLinkColour() const { return m_crLink; }
    COLORREF GetVisitedColour() const { return m_crVisited; }
    COLORREF GetHoverColour() const { return m_crHover; }
    void SetVisited(BOOL visited = TRUE);
    BOOL GetVisited() const { return m_bVisited; }
    void SetLinkCursor(HCURSOR cursor);
    HCURSOR GetLinkCursor() const { return m_hLinkCursor; }
    void SetUnderline(int mode = -1);
    int GetUnderline() const { return m_nUnderline; }
    void SetAutoSize(BOOL on = TRUE);
    BOOL GetAutoSize() const { return m_bAdjustToFit; }
    void SetDefaultBackground(BOOL on) { m_bParentBackground = on; }
    BOOL IsOver() const { return m_bOverControl; }
    // Opens a web or mail address through the shell seam: a result above 32 on success,
    // 5 (access denied) for any other kind of target, 31 when nothing could open it.
    static int GotoURL(const char* url, int show_command);
    static std::string ErrorText(int code);

    void PreSubclassWindow() override;
    Colouring CtlColor() override;
    void OnMouseEnter() override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnMouseLeave() override;
    void OnTimer(UINT_PTR id) override;
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    BOOL DestroyWindow() override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

protected:
    void PositionWindow();
    void SelectFont(bool underlined);

    COLORREF m_crLink = RGB(0, 0, 238);
    COLORREF m_crVisited = RGB(85, 26, 139);
    COLORREF m_crHover = RGB(255, 0, 0);
    BOOL m_bOverControl = FALSE;
    BOOL m_bVisited = FALSE;
    int m_nUnderline = -1;
    BOOL m_bAdjustToFit = TRUE;
    CString m_strURL;
    CFont m_UnderlineFont;
    CFont m_StdFont;
    CFont* m_pCurrentFont = nullptr;
    HCURSOR m_hLinkCursor = nullptr;
    CToolTipCtrl m_ToolTip;
    UINT m_nTimerID = kHoverTimer;
    BOOL m_bParentBackground = FALSE;
    POINT m_ptLastMouse{-1, -1};
};

class CLabelStatic : public CSelfDrawnStatic {
public:
    enum { kFlashTimer = 1 };
    CLabelStatic();
    ~CLabelStatic() override;

    CLabelStatic& SetText(const CString& text);
    CLabelStatic& SetTextColor(COLORREF colour);
    CLabelStatic& SetBkColor(COLORREF colour);
    CLabelStatic& SetBold(BOOL bold);
    CLabelStatic& SetFontItalic(BOOL italic);
    CLabelStatic& SetFontUnderline(BOOL underline);
    CLabelStatic& SetFontSize(int size);
    CLabelStatic& SetFontName(const CString& face);
    CLabelStatic& SetSunken(BOOL sunken);
    CLabelStatic& SetBorder(BOOL border);
    CLabelStatic& SetTransparent();
    CLabelStatic& SetLink(BOOL link);
    CLabelStatic& SetLinkCursor(HCURSOR cursor);
    CLabelStatic& FlashText(BOOL on);
    CLabelStatic& FlashBackground(BOOL on);

    Colouring CtlColor() override;
    void OnMouseEnter() override;
    void OnTimer(UINT_PTR id) override;
    void OnLButtonDown(UINT flags, POINT point) override;

    // The font attributes, as the platform's LOGFONT keeps them.
    int m_lfHeight = 0;
    int m_lfWeight = FW_NORMAL;
    BOOL m_lfItalic = FALSE;
    BOOL m_lfUnderline = FALSE;
    std::string m_lfFaceName;
    COLORREF m_crText;
    COLORREF m_crBack;
    COLORREF m_crFlash = RGB(255, 255, 255);
    CFont m_font;
    CString m_strText;
    BOOL m_bState = FALSE;
    BOOL m_bTimer = FALSE;
    BOOL m_bLink = TRUE;
    int m_nFlashType = 0;
    HCURSOR m_hCursor = nullptr;
    BYTE m_bTransparent = 0;

private:
    void ReconstructFont();
};
