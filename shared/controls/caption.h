// The caption bar (an owner-drawn strip with a bold title, an optional drop shadow and an
// icon at its right) and the view that stacks it over a client view of any view class.
#pragma once

#include "shared/controls/owner_draw.h"

class CCaptionButton : public COwnerDrawButton {
public:
    CCaptionButton();
    ~CCaptionButton() override;

    BOOL Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent,
                UINT id) override;
    BOOL Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    void DrawItem(LPDRAWITEMSTRUCT item) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    virtual void ResetColors();
    virtual int RecalcHeight();

    // Keeps a copy of the icon (TRUE also for none); the height follows with auto height.
    BOOL SetIcon(HICON icon, BOOL large);
    BOOL SetCaptionFont(const LOGFONT* lf, BOOL redraw);
    // The caption bar only paints; it never takes the focus or sends clicks of its own.
    bool NativeClicks() const override { return false; }

    HICON m_hIcon = nullptr;
    CFont m_font;
    BOOL m_bShadow = TRUE;
    BOOL m_bAutoHeight = TRUE;
    int m_nMaxHeight = 96;
    int m_cxIcon = 5, m_cyIcon = 5;
    int m_nLeftMargin = 10;
    int m_nIconGap = 5;
    int m_cxShadow = 2, m_cyShadow = 2;
    COLORREF m_crFrame = 0, m_crCaption = 0, m_crText = 0, m_crShadow = 0;
};

class CCaptionView : public CView {
    DECLARE_DYNCREATE(CCaptionView)
public:
    enum { kCaptionId = 1, kClientId = 2 };
    CCaptionView();
    // Makes the caption bar and an object of the client view's class (a CWnd).
    explicit CCaptionView(const CRuntimeClass* client_class);
    ~CCaptionView() override;

    // Creates the window with WS_CLIPCHILDREN, then the caption bar and the client view in it.
    BOOL Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent,
                UINT id) override;
    LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void OnSize(UINT type, int cx, int cy) override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void OnDraw(CDC*) override {}

    CCaptionButton* GetCaption() const { return m_pCaption; }
    CWnd* GetClientView() const { return m_pClient; }

private:
    CCaptionButton* m_pCaption = nullptr;
    CWnd* m_pClient = nullptr; // a view deletes itself with its window
};
