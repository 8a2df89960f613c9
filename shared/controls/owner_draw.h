// What the owner-drawn controls share: the owner-drawn push button base whose Qt widget (a QPushButton, so dialogs keep default-button and keyboard
// handling) paints through DrawItem and reports the window events the controls react to.
#pragma once

#include "platform/ui/owner_draw.h"
#include "platform/ui/ui.h"

#include <QPushButton>
#include <string>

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
// WM_SETCURSOR).
class COwnerDrawButton : public CButton {
public:
    COwnerDrawButton();
    ~COwnerDrawButton() override;

    virtual void DrawItem(LPDRAWITEMSTRUCT item) = 0;
    // Runs once the window is attached (subclassed or created), with its style set.
    virtual void PreSubclassWindow() {}
    void OnWidgetAttached() override { PreSubclassWindow(); }
    // TRUE: the widget handles presses and releases as a push button (click on release
    // inside, Space, Enter for the default). FALSE: the object's own mouse handlers do.
    virtual bool NativeClicks() const { return true; }

    QWidget* CreateControlWidget(QWidget* parent) override;
    // A double click is a second press, as on the platform's buttons.
    void OnLButtonDblClk(UINT flags, POINT point) override { OnLButtonDown(flags, point); }
    // Sends BN_CLICKED to the owner window; reflected back through OnChildNotify first.
    void NotifyClicked();
    BOOL Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    using CWnd::Create;
};
