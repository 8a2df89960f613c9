// Push buttons with a drop-down arrow part at their right edge: a press on the arrow opens
// a popup menu whose commands go to the parent. The split button's main part sends its
// own command; the menu button's main part is an ordinary click with its id.
#pragma once

#include "shared/controls/owner_draw.h"

class CDropDownButton : public COwnerDrawButton {
public:
    enum { kArrowWidth = 13 };
    CDropDownButton();
    ~CDropDownButton() override;

    BOOL Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    using CWnd::Create;
    virtual BOOL SetImage(UINT bitmap_id, COLORREF mask);
    BOOL AddMenuItem(UINT id, const CString& text, UINT flags);
    BOOL IsPressed() const { return m_bPressed; }
    BOOL IsMenuShown() const { return m_bMenuShown; }
    CMenu& GetMenu() { return m_menu; }
    // The arrow part (right 13 pixels), only when the menu has items.
    BOOL HitArrow(POINT client_point) const;

    bool NativeClicks() const override { return false; }
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnSetFocus(HWND) override { Invalidate(); }
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void DrawItem(LPDRAWITEMSTRUCT item) override;

protected:
    // What the main part sends when released inside.
    virtual void SendMainCommand() = 0;
    virtual bool IsMenuButton() const = 0;
    CWnd* Owner() const;

    CMenu m_menu;
    CBitmap m_bitmap;
    CImageList m_images;
    BOOL m_bPressed = FALSE;
    BOOL m_bMenuShown = FALSE;
    BOOL m_bHasMenuItems = FALSE;
    BOOL m_bHasImage = FALSE;
    SIZE m_bmInfo{0, 0};
    CWnd* m_pParent = nullptr;
    HBITMAP m_hDisabled = nullptr;
};

class CSplitButton : public CDropDownButton {
public:
    BOOL Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    using CWnd::Create;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    UINT m_nID = 0;

protected:
    void SendMainCommand() override;
    bool IsMenuButton() const override { return false; }
};

class CMenuButton : public CDropDownButton {
public:
    ~CMenuButton() override;
    BOOL SetImage(UINT bitmap_id, COLORREF mask) override;
    BOOL GetMenuText(UINT id, CString& text) const;
    BOOL ClearMenu();

protected:
    void SendMainCommand() override;
    bool IsMenuButton() const override { return true; }
};
