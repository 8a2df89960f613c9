// What the owner-drawn controls share: the messages and draw-item record of the platform's
// owner-draw protocol that the UI layer has no names for, and the owner-drawn push button
// base whose Qt widget (a QPushButton, so dialogs keep default-button and keyboard
// handling) paints through DrawItem and reports the window events the controls react to.
#pragma once

#include "platform/ui/ui.h"

#include <QPushButton>
#include <string>

#ifndef WM_GETTEXT
#define WM_GETTEXT 0x000D
#endif
#ifndef WM_GETTEXTLENGTH
#define WM_GETTEXTLENGTH 0x000E
#endif
#ifndef WM_SYSCOLORCHANGE
#define WM_SYSCOLORCHANGE 0x0015
#endif
#ifndef WM_SETTINGCHANGE
#define WM_SETTINGCHANGE 0x001A
#endif
#ifndef WM_CANCELMODE
#define WM_CANCELMODE 0x001F
#endif
#ifndef WM_SETCURSOR
#define WM_SETCURSOR 0x0020
#endif
#ifndef WM_SETFONT
#define WM_SETFONT 0x0030
#endif
#ifndef WM_GETFONT
#define WM_GETFONT 0x0031
#endif
#ifndef WM_SETICON
#define WM_SETICON 0x0080
#endif
#ifndef WM_GETDLGCODE
#define WM_GETDLGCODE 0x0087
#endif
#ifndef WM_CTLCOLORSTATIC
#define WM_CTLCOLORSTATIC 0x0138
#endif
#ifndef WM_MOUSELEAVE
#define WM_MOUSELEAVE 0x02A3
#endif
#ifndef BM_SETSTYLE
#define BM_SETSTYLE 0x00F4
#endif
#ifndef WA_INACTIVE
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#endif
#ifndef DLGC_DEFPUSHBUTTON
#define DLGC_WANTARROWS 0x0001
#define DLGC_DEFPUSHBUTTON 0x0010
#define DLGC_UNDEFPUSHBUTTON 0x0020
#define DLGC_BUTTON 0x2000
#endif
#ifndef MK_LBUTTON
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002
#endif
#ifndef ODT_BUTTON
#define ODT_BUTTON 4
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
#define ODS_SELECTED 0x0001
#define ODS_DISABLED 0x0004
#define ODS_FOCUS 0x0010
#define ODS_DEFAULT 0x0020
#endif
#ifndef CTLCOLOR_STATIC
#define CTLCOLOR_STATIC 6
#endif
#ifndef SW_SHOW
#define SW_SHOW 5
#endif

#ifndef HV_DRAWITEMSTRUCT_DEFINED
#define HV_DRAWITEMSTRUCT_DEFINED
typedef struct tagDRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
} DRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;
#endif

namespace hv::controls {
// TRUE for an address the controls may open: http, https and mailto only, so that a
// link text can never start a program or open a path.
bool IsWebAddress(const std::string& url);
// The nearest ancestor widget that has a class-library window object, or nullptr.
QWidget* OwnerWindowOf(QWidget* control);
// Rectangle helpers.
inline int Width(const RECT& r) {
    return r.right - r.left;
}
inline int Height(const RECT& r) {
    return r.bottom - r.top;
}
} // namespace hv::controls

// An owner-drawn push button: its widget paints through DrawItem. Window events reach
// the object as the platform's messages through WindowProc (WM_ENABLE, WM_ACTIVATE,
// WM_SETCURSOR); mouse moves come with their key flags through OnMouseMoveKeys.
class COwnerDrawButton : public CButton {
public:
    COwnerDrawButton();
    ~COwnerDrawButton() override;

    virtual void DrawItem(LPDRAWITEMSTRUCT item) = 0;
    // Runs once the window is attached (subclassed or created), with its style set.
    virtual void PreSubclassWindow() {}
    virtual void OnMouseMoveKeys(UINT flags, POINT point) { (void)flags, (void)point; }
    // TRUE: the widget handles presses and releases as a push button (click on release
    // inside, Space, Enter for the default). FALSE: the object's own mouse handlers do.
    virtual bool NativeClicks() const { return true; }

    QWidget* CreateControlWidget(QWidget* parent) override;
    // The mouse-move events of the window come through OnMouseMoveKeys, with key flags.
    void OnMouseMove(UINT, POINT) final {}
    // A double click is a second press, as on the platform's buttons.
    void OnLButtonDblClk(UINT flags, POINT point) override { OnLButtonDown(flags, point); }
    // Sends BN_CLICKED to the owner window; reflected back through OnChildNotify first.
    void NotifyClicked();
    BOOL Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
};
