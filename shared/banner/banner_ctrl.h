// The header banner across the top of a sheet or dialog, and the information panel.
#pragma once

#include "platform/ui/ui.h"
#include "shared/paragraph/paragraph.h"

// OnEraseBkgnd reports the background as erased without drawing anything, so Paint has to cover
// the whole client rectangle; whatever it leaves out keeps its old pixels. The same holds for
// CInfoPanel below.
class CBannerCtrl : public CWnd {
public:
    CBannerCtrl();
    ~CBannerCtrl() override;

    void AttachToDialog(CWnd* dialog);
    void ShiftChildren(CWnd* dialog);
    void SetBannerHeight(int height);
    int GetBannerHeight() const { return m_nBannerHeight; }
    void SetHeader(HICON icon, LPCTSTR title, LPCTSTR description);
    void SetIcon(HICON icon);
    void SetTitle(LPCTSTR title);
    void SetSubtitle(LPCTSTR description);
    void SetStyle(int alignment);
    void SetBkColor(COLORREF colour);
    void SetMargin(int margin);
    void SetTextIndent(int indent);
    // Stores the value and nothing else, so a banner already on screen keeps its old layout until
    // its next paint.
    void SetSubtitleIndent(int indent) { m_nSubtitleIndent = indent; }
    void SetReserveIconSpace(BOOL reserve);
    void SetFontHeights(int title, int description);

    // The rectangles the title and the description are drawn in, for a client rectangle.
    void CalcTextRects(const RECT& client, RECT* title, RECT* description) const;
    // Paints the banner on a device context (what its paint handler does).
    void Paint(CDC* dc, const RECT& client);

    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void OnPaint() override;

    int m_nTitleFontHeight = 15;
    int m_nSubtitleFontHeight = 13;
    int m_nBannerHeight = 60;
    // These three and m_clrBackground have no default here, unlike the other numbers, so a
    // constructor has to set them before a layout or paint reads them.
    int m_nIconWidth;
    int m_nIconHeight;
    int m_nEdge;
    int m_nInset = 1;
    int m_nMargin = 5;
    int m_nTextIndent = 10;
    int m_nSubtitleIndent = 10;
    int m_nAlignment = 0;
    BOOL m_bReserveIconSpace = TRUE;
    // Starts as null, so layout and painting must allow for a banner without an icon.
    HICON m_hIcon = nullptr;
    CFont m_fontTitle;
    CFont m_fontSubtitle;
    CString m_strTitle;
    CString m_strSubtitle;
    COLORREF m_clrBackground;

private:
    void Repaint();
};

class CInfoPanel : public CStatic {
public:
    CInfoPanel();
    CInfoPanel(const CString& title, const CString& text, UINT icon_id);
    ~CInfoPanel() override;

    void SetTitle(const CString& title);
    void SetText(const CString& text);
    void SetIcon(UINT icon_id);
    // Reserved1 and Reserved2 touch no state and return TRUE whatever the panel holds, so a caller
    // learns nothing from the result.
    BOOL Reserved1() { return TRUE; }
    BOOL Reserved2() { return TRUE; }

    void Paint(CDC* dc, const RECT& client);
    QWidget* CreateControlWidget(QWidget* parent) override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void OnPaint() override;

    CFont m_fontBold;
    CFont m_fontNormal;
    CString m_strTitle;
    CString m_strText;
    int m_nTextIndent = 50;
    int m_nMargin = 5;
    HICON m_hIcon = nullptr;
    CParagraph m_paragraph;

private:
    void CreateFonts();
};
