// The owner-drawn icon button of pages and dialogs: face, 3-D or flat border, an icon or a
// bitmap with a transparent colour, a centred multi-line caption, hover tracking in flat
// mode, its own cursor and tooltip, check-box mode, and on a click a web address or a
// popup menu.
#pragma once

#include "shared/controls/owner_draw.h"

#include <QImage>
#include <memory>

struct IconImage {
    HICON hIcon;
    DWORD dwWidth;
    DWORD dwHeight;
};
struct BitmapImage {
    HBITMAP hBitmap;
    DWORD dwWidth;
    DWORD dwHeight;
    HBITMAP hMask;
    COLORREF crTransparent;
};

namespace hv::controls {
// Places an image of W x H in the item rectangle (see CIconButton::CalcImageRect); the
// caption rectangle is narrowed or moved to make room. client_right is the button's
// client rectangle's right edge (alignment 2).
void CalcImageRect(BYTE align, BOOL check_box, BOOL has_caption, const RECT& item, RECT* caption,
                   BOOL pressed, DWORD width, DWORD height, int client_right, RECT* image);
} // namespace hv::controls

class CIconButton : public COwnerDrawButton {
public:
    enum {
        BTNST_OK = 0,
        BTNST_INVALIDRESOURCE = 1,
        BTNST_FAILEDMASK = 2,
        BTNST_INVALIDINDEX = 3,
        BTNST_INVALIDALIGN = 4
    };

    CIconButton();
    ~CIconButton() override;

    DWORD SetIcon(UINT id_in, UINT id_out);
    DWORD SetIcon(HICON in, HICON out);
    DWORD SetBitmapImages(UINT id_in, COLORREF cr_in, UINT id_out, COLORREF cr_out);
    DWORD SetBitmapImages(HBITMAP in, COLORREF cr_in, HBITMAP out, COLORREF cr_out);
    void FreeResources(BOOL destroy);
    DWORD SetFlat(BOOL flat, BOOL repaint = TRUE);
    DWORD SetImageAlignment(BYTE alignment, BOOL repaint = TRUE);
    DWORD SetChecked(BOOL state, BOOL repaint = TRUE);
    BOOL IsChecked() const { return m_bChecked; }
    DWORD SetDefaultColors(BOOL repaint = TRUE);
    DWORD SetColor(BYTE index, COLORREF colour, BOOL repaint = TRUE);
    DWORD GetColor(BYTE index, COLORREF* colour) const;
    DWORD SetHoverWhenInactive(BOOL on);
    DWORD SetBtnCursor(UINT cursor_id, BOOL repaint = TRUE);
    DWORD EnableBorder(BOOL on, BOOL repaint = TRUE);
    DWORD EnableFlatFocus(BOOL on, BOOL repaint = TRUE);
    void InitToolTip();
    void SetTooltipText(UINT text_id, BOOL activate = TRUE);
    void SetTooltipText(LPCTSTR text, BOOL activate = TRUE);
    void EnableTooltip(BOOL activate);
    BOOL IsDefault() const { return m_bDefault; }
    void SetTransparent(BOOL repaint = TRUE);
    DWORD SetURL(LPCTSTR url);
    DWORD SetPopupMenu(UINT menu_id, HWND owner, BOOL repaint = TRUE);
    void CancelHover();

    // Drawing steps; the two new ones are what derived buttons replace.
    void DrawItem(LPDRAWITEMSTRUCT item) override;
    virtual int PaintFace(CDC* dc, const RECT* rect);
    virtual int PaintBorder(CDC* dc, const RECT* rect);
    // The classic raised edge of a button that is neither flat nor pressed.
    static void PaintRaisedBorder(CDC* dc, const RECT& rect);
    // Takes the pressed, focused and disabled flags from an owner-draw item.
    void UpdateDrawState(const DRAWITEMSTRUCT* item);
    void PaintBackground(CDC* dc);
    void PaintIcon(CDC* dc, BOOL has_caption, const RECT* item, RECT* caption, BOOL pressed, BOOL disabled);
    void PaintBitmap(CDC* dc, BOOL has_caption, const RECT* item, RECT* caption, BOOL pressed, BOOL disabled);
    void CalcImageRect(BOOL has_caption, const RECT* item, RECT* caption, BOOL pressed, DWORD width,
                       DWORD height, RECT* image);
    // Builds the mask of a bitmap (1 where the transparent colour is) and blackens those
    // pixels of the source; nullptr on failure.
    static HBITMAP BuildMask(HBITMAP source, DWORD width, DWORD height, COLORREF transparent);

    // Messages and events.
    void PreSubclassWindow() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnMouseLeave() override { CancelHover(); }
    void OnKillFocus(HWND next) override;
    virtual BOOL OnClicked();

    // State, as the design names it.
    BOOL m_bFlat = TRUE;
    BOOL m_bHover = FALSE;
    BOOL m_bTransparent = FALSE;
    BOOL m_bPressed = FALSE;
    BOOL m_bFocused = FALSE;
    BOOL m_bDisabled = FALSE;
    BOOL m_bDefault = FALSE;
    BOOL m_bCheckBox = FALSE;
    BYTE m_nAlign = 0;
    BOOL m_bBorder = TRUE;
    BOOL m_bFlatFocus = FALSE;
    COLORREF m_crColors[6]{};
    HMENU m_hMenu = nullptr;
    HWND m_hMenuOwner = nullptr;
    BOOL m_bMenuShown = FALSE;
    HCURSOR m_hCursor = nullptr;
    CToolTipCtrl m_ToolTip;
    std::unique_ptr<QImage> m_dcBk; // the parent's background captured under the button
    BOOL m_bHoverWhenInactive = FALSE;
    BOOL m_bChecked = FALSE;
    char m_szURL[260]{};
    IconImage m_Icons[2]{};
    BitmapImage m_Bitmaps[2]{};

protected:
    void Repaint(BOOL repaint) {
        if (repaint) Invalidate();
    }
    void DestroyMenuHandle();
};
