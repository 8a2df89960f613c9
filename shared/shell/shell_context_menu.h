// The shell's context menu of one object (a file, folder or drive) inside a menu of the
// program: its commands become actions of a QMenu with ids in a given range, a chosen id
// runs its command, and while an owner window is attached the hovered command's help text
// goes to the status bar of the owner's main window. User-interface thread only.
#pragma once

#include "platform/ui/ui.h"
#include "shared/shell/pidl.h"

#include <QPointer>
#include <QWidget>
#include <string>

class QAction;
class QMenu;
class QWidget;

#ifndef WM_MEASUREITEM
#define WM_MEASUREITEM 0x002C
#endif
#ifndef WM_INITMENUPOPUP
#define WM_INITMENUPOPUP 0x0117
#endif
#ifndef MF_HILITE
#define MF_HILITE 0x0080
#endif
#ifndef WM_MENUSELECT
#define WM_MENUSELECT 0x011F
#endif

class CShellContextMenu {
public:
    CShellContextMenu() = default;
    ~CShellContextMenu();
    CShellContextMenu(const CShellContextMenu&) = delete;
    CShellContextMenu& operator=(const CShellContextMenu&) = delete;

    // Takes the context menu of `relative` in `parent`; TRUE when one is held now.
    BOOL SetObject(IShellFolder* parent, LPCITEMIDLIST relative);
    BOOL IsValid() const { return m_menu.IsValid(); }
    BOOL IsMenuCommand(UINT id) const;
    // Adds the object's commands to `menu` at `position` with ids first..last (as many as
    // fit); CMF_NODEFAULT keeps the menu's earlier default action.
    BOOL FillMenu(QMenu* menu, UINT position, UINT first, UINT last, UINT flags);
    BOOL InvokeCommand(UINT id);
    BOOL GetHelpText(UINT id, std::string& text);
    // The owner-drawn and menu-selection messages, as fed by the menu's signals.
    BOOL HandleMenuMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
    // Hears the menus' hover for `owner` (null detaches); destroying the owner detaches.
    void Attach(QWidget* owner);
    void Attach(CWnd* owner) { Attach(owner ? owner->widget() : nullptr); }
    void Detach();
    QWidget* GetOwner() const { return m_owner; }

    // The id a command's action carries.
    static UINT ActionId(const QAction* action);

private:
    void OnHovered(QMenu* menu, QAction* action);

    CShellPtr<IContextMenu> m_menu;
    UINT m_idFirst = 0;
    UINT m_idLast = 0;
    QPointer<QWidget> m_owner;
    QObject* m_filter = nullptr;  // the owner's watcher while attached
    QObject* m_context = nullptr; // ends the menus' connections with this object
};
