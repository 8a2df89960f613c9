/*
 * Puts the shell's commands for one item into a QMenu, runs them by id and shows their help text.
 * SetObject obtains the shell's menu object; FillMenu must follow, because it sets the id range
 * that InvokeCommand and GetHelpText check and count from. Once an owner is attached, hovering an
 * action is turned into a WM_MENUSELECT message, and HandleMenuMsg answers it by writing to the
 * status bar.
 */
#include "shared/shell/shell_context_menu.h"

#include "platform/ui/hwnd.h"
#include "platform/ui/owner_draw.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>
#include <QVariant>

namespace {

const char kProperty[] = "ShellContextMenu";
const char kIdProperty[] = "hvCommandId";

// The namespace adds its commands through this while FillMenu runs: the menu handle it
// is given is the QMenu.
bool InsertAction(HMENU handle, UINT position, const hv::shell::MenuItem& item) {
    auto* menu = reinterpret_cast<QMenu*>(handle);
    if (!menu) return false;
    // The menu is the action's parent, so the action is deleted with it.
    auto* action = new QAction(QString::fromStdString(item.text), menu);
    action->setProperty(kIdProperty, item.id);
    const QList<QAction*> actions = menu->actions();
    // A position at or past the end, such as 0xFFFFFFFF, appends.
    if (position < static_cast<UINT>(actions.size()))
        menu->insertAction(actions[static_cast<int>(position)], action);
    else
        menu->addAction(action);
    if (item.is_default) menu->setDefaultAction(action);
    return true;
}

} // namespace

// The connected lambdas capture this object, while the menus and the owner may outlive it.
// Deleting their receivers, m_filter in Detach and m_context here, cuts those connections.
CShellContextMenu::~CShellContextMenu() {
    Detach();
    delete m_context;
}

// Gives 0 for null and for an action that carries no id, which HandleMenuMsg takes as no command.
UINT CShellContextMenu::ActionId(const QAction* action) {
    return action ? action->property(kIdProperty).toUInt() : 0;
}

BOOL CShellContextMenu::SetObject(IShellFolder* parent, LPCITEMIDLIST relative) {
    // The earlier menu goes first, so a failed request leaves none held and the result is FALSE.
    m_menu.Release();
    if (parent && relative) {
        LPCITEMIDLIST items[] = {relative};
        parent->GetUIObjectOf(nullptr, 1, items, IID_IContextMenu, nullptr,
                              reinterpret_cast<void**>(m_menu.ResetForOutput()));
    }
    return m_menu.IsValid();
}

BOOL CShellContextMenu::IsMenuCommand(UINT id) const {
    return m_menu.IsValid() && m_idFirst <= id && id <= m_idLast;
}

BOOL CShellContextMenu::FillMenu(QMenu* menu, UINT position, UINT first, UINT last, UINT flags) {
    if (!m_menu.IsValid() || !menu) return FALSE;
    m_idFirst = first;
    m_idLast = last;
    const int default_position = static_cast<int>(menu->actions().indexOf(menu->defaultAction()));
    // The inserter is a shared hook: it is set just for this call, and the earlier one is put back
    // before anything else happens.
    const hv::shell::MenuInserter previous = hv::shell::SetMenuInserter(&InsertAction);
    const HRESULT hr = m_menu->QueryContextMenu(reinterpret_cast<HMENU>(menu), position, first, last, flags);
    hv::shell::SetMenuInserter(previous);
    if (flags & CMF_NODEFAULT) {
        const QList<QAction*> actions = menu->actions();
        menu->setDefaultAction(
            default_position >= 0 && default_position < actions.size() ? actions[default_position] : nullptr);
    }
    if (FAILED(hr)) {
        m_idFirst = m_idLast = 0;
        return FALSE;
    }
    // The result code is the highest id offset used plus one. With first 100 and a code of 5 the
    // range is 100 to 104; a code of 0 gives 99 as the last id, a range that holds nothing.
    m_idLast = m_idFirst + static_cast<UINT>(HRESULT_CODE(hr)) - 1;
    // The menu's hover and close reach the attached owner as menu-selection messages.
    if (!m_context) m_context = new QObject;
    // The property marks a menu that is already connected, so filling it again does not make each
    // hover arrive twice.
    if (!menu->property(kProperty).isValid()) {
        menu->setProperty(kProperty, true);
        QObject::connect(menu, &QMenu::hovered, m_context, [this, menu](QAction* a) { OnHovered(menu, a); });
        QObject::connect(menu, &QMenu::aboutToHide, m_context, [this, menu] {
            LRESULT result = 0;
            if (m_owner)
                HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), reinterpret_cast<LPARAM>(menu), &result);
        });
    }
    return TRUE;
}

void CShellContextMenu::OnHovered(QMenu* menu, QAction* action) {
    if (!m_owner || !action) return;
    // The message carries a command by its id, a submenu by its index with MF_POPUP, and a
    // separator as 0 with MF_SEPARATOR. The value travels in the low word, so ids must fit in 16
    // bits.
    UINT item = ActionId(action);
    UINT flags = MF_HILITE;
    if (action->isSeparator()) {
        item = 0;
        flags |= MF_SEPARATOR;
    } else if (action->menu()) {
        item = static_cast<UINT>(menu->actions().indexOf(action));
        flags |= MF_POPUP;
    }
    LRESULT result = 0;
    HandleMenuMsg(WM_MENUSELECT, MAKEWPARAM(item, flags), reinterpret_cast<LPARAM>(menu), &result);
}

BOOL CShellContextMenu::InvokeCommand(UINT id) {
    if (!IsMenuCommand(id)) return FALSE;
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = m_owner ? hv::ui::HwndOf(m_owner.data()) : nullptr;
    // The shell counts its commands from 0, so with first 100 the id 103 runs command 3.
    info.lpVerb = MAKEINTRESOURCE(id - m_idFirst);
    info.nShow = SW_SHOWNORMAL;
    // Set for the length of the command only, so that text a command copies reaches the Qt
    // clipboard.
    const hv::shell::ClipboardWriter previous = hv::shell::SetClipboardWriter([](const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        return true;
    });
    const HRESULT hr = m_menu->InvokeCommand(&info);
    hv::shell::SetClipboardWriter(previous);
    // Other success codes, such as S_FALSE, also come back as FALSE.
    return hr == S_OK;
}

// Asks for wide text first and for ANSI when that fails or is empty. The result can be TRUE with
// `text` untouched, when the ANSI call succeeds with an empty string, so callers should pass an
// empty string.
BOOL CShellContextMenu::GetHelpText(UINT id, std::string& text) {
    if (!IsMenuCommand(id)) return FALSE;
    WCHAR wide[MAX_PATH] = {};
    HRESULT hr = m_menu->GetCommandString(id - m_idFirst, GCS_HELPTEXTW, nullptr,
                                          reinterpret_cast<LPSTR>(wide), MAX_PATH);
    if (SUCCEEDED(hr) && wide[0]) {
        text = hv::shell::Utf16ToUtf8(wide);
        return TRUE;
    }
    char ansi[MAX_PATH] = {};
    hr = m_menu->GetCommandString(id - m_idFirst, GCS_HELPTEXTA, nullptr, ansi, MAX_PATH);
    if (SUCCEEDED(hr) && ansi[0]) text = ansi;
    return SUCCEEDED(hr);
}

BOOL CShellContextMenu::HandleMenuMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    if (!m_menu.IsValid()) return FALSE;
    switch (message) {
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_INITMENUPOPUP: {
        if (message != WM_INITMENUPOPUP) {
            // Both item records start with the control type.
            const auto* type = reinterpret_cast<const UINT*>(lparam);
            // Owner-drawn controls other than menus send the same messages; those leave before the
            // result is written.
            if (!type || *type != ODT_MENU) return FALSE;
        }
        if (result) *result = message == WM_INITMENUPOPUP ? 0 : 1;
        // Our commands have no owner-drawn submenus (no second menu interface): not handled.
        return FALSE;
    }
    case WM_MENUSELECT: {
        auto* frame = m_owner ? qobject_cast<QMainWindow*>(m_owner->window()) : nullptr;
        if (!frame) return FALSE;
        if (result) *result = 0;
        const UINT high = HIWORD(wparam);
        if (high == 0xFFFF) return FALSE;
        UINT item = LOWORD(wparam);
        // A submenu has no id of its own here, so the id of its first action stands for it. An
        // empty submenu gives 0 and is turned away below.
        if (high & MF_POPUP) {
            auto* menu = reinterpret_cast<QMenu*>(lparam);
            const QList<QAction*> actions = menu ? menu->actions() : QList<QAction*>();
            QMenu* sub =
                item < static_cast<UINT>(actions.size()) ? actions[static_cast<int>(item)]->menu() : nullptr;
            item = sub && !sub->actions().isEmpty() ? ActionId(sub->actions().first()) : 0;
        }
        std::string text;
        // A separator skips the lookup and so clears the status bar. An id outside the range
        // returns FALSE and leaves the bar as it is, since the command belongs to someone else.
        if (!(high & MF_SEPARATOR)) {
            if (item == 0 || !IsMenuCommand(item)) return FALSE;
            GetHelpText(item, text);
        }
        if (text.empty())
            frame->statusBar()->clearMessage();
        else
            frame->statusBar()->showMessage(QString::fromStdString(text));
        return TRUE;
    }
    default:
        return FALSE;
    }
}

void CShellContextMenu::Attach(QWidget* owner) {
    if (m_owner || !owner) Detach();
    if (!owner) return;
    m_owner = owner;
    // A plain QObject that changes no events; it is the receiver of the destroyed connection, so
    // deleting it ends that connection.
    m_filter = new QObject;
    owner->installEventFilter(m_filter);
    owner->setProperty(kProperty, QVariant::fromValue(static_cast<void*>(this)));
    // The owner's end detaches; the connection ends with the watcher.
    QObject::connect(owner, &QObject::destroyed, m_filter, [this] {
        m_owner = nullptr;
        m_filter->deleteLater(); // it is running this
        m_filter = nullptr;
    });
}

void CShellContextMenu::Detach() {
    // The QPointer is null once the owner is gone, which skips the calls on it. The rest works on
    // null as well, so Detach may run repeatedly.
    if (m_owner) {
        m_owner->removeEventFilter(m_filter);
        m_owner->setProperty(kProperty, QVariant());
    }
    m_owner = nullptr;
    delete m_filter;
    m_filter = nullptr;
}
