// Frame windows of the class library and the parts of the command-bar kit that a main
// program sets up: the frame on a QMainWindow (status bar, system commands, close and
// session end), the MDI frame with its tabbed workspace and child frames, document
// templates, command bars (a menu bar and toolbars built from resources), docking panes
// that a handler may refuse to close, task panels of groups and items, and the
// notification-area icon with its balloons.
#pragma once

#include "platform/ui/docview.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/wnd.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMainWindow;
class QMdiArea;
class QMdiSubWindow;
class QDockWidget;
class QMenu;
class QSystemTrayIcon;
class QToolBar;
class QStatusBar;

#ifndef SC_MINIMIZE
#define SC_SIZE 0xF000
#define SC_MINIMIZE 0xF020
#define SC_MAXIMIZE 0xF030
#define SC_CLOSE 0xF060
#define SC_RESTORE 0xF120
#endif
#ifndef WM_QUERYENDSESSION
#define WM_QUERYENDSESSION 0x0011
#define WM_ENDSESSION 0x0016
#endif
#ifndef NIIF_INFO
#define NIIF_NONE 0
#define NIIF_INFO 1
#define NIIF_WARNING 2
#define NIIF_ERROR 3
#endif

// ---- frames ----------------------------------------------------------------------------------------
class CFrameWnd : public CWnd {
public:
    ~CFrameWnd() override;
    // Makes the frame's window (hidden) and runs OnCreate; FALSE when it answers -1 (the
    // window is gone again). The resource id names the frame's icon and title.
    BOOL LoadFrame(UINT resource_id, DWORD style = 0);
    // Before OnCreate: what the window holds besides its bars (the MDI workspace).
    virtual void SetUpWindow(QMainWindow* window) { (void)window; }
    // After the window exists; -1 refuses the frame.
    virtual int OnCreate() { return 0; }
    // The system commands: the base minimises, restores and closes (SC_CLOSE sends WM_CLOSE).
    virtual void OnSysCommand(UINT command, LPARAM lp);
    // WM_CLOSE: the base hides the frame and destroys it when the event loop is back.
    virtual void OnClose();
    // WM_ENDSESSION.
    virtual void OnEndSession(BOOL ending);
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

    QMainWindow* mainWindow() const;
    QStatusBar* statusBar() const;
    // The status bar with the message pane and the indicators (their ids; CAPS, NUM, SCRL).
    BOOL CreateStatusBar(UINT id, const std::vector<UINT>& indicators);
    // Takes the maximise command away (title bar button and system menu).
    void RemoveMaximize();
    bool IsMaximizeAllowed() const { return maximize_allowed_; }
    UINT GetResourceId() const { return resource_id_; }

protected:
    friend class FrameWidget;
    bool closing_ = false; // the close in progress is real
    bool maximize_allowed_ = true;
    UINT resource_id_ = 0;
};

class CMDIChildWnd;

class CMDIFrameWnd : public CFrameWnd {
public:
    // Makes the tabbed workspace of child frames as the frame's central area.
    void SetUpWindow(QMainWindow* window) override;
    QMdiArea* mdiArea() const { return mdi_; }
    // Adds a child frame's window to the workspace and shows it.
    void AddChild(CMDIChildWnd* child);
    // Asks every child for its tab colour (message 0x0486) and paints the tabs.
    void RecalcTabColours();
    std::vector<CMDIChildWnd*> Children() const;

private:
    QMdiArea* mdi_ = nullptr;
};

inline constexpr UINT kTabColourQuery = 0x0486;
// A tab colour of the workspace: 0x1000000..0x1000007 (blue, yellow, green, red, purple,
// cyan, orange, magenta) or 0xFFFFFF for none.
QColor TabColour(UINT value, bool* none = nullptr);

class CMDIChildWnd : public CWnd {
public:
    DECLARE_DYNCREATE(CMDIChildWnd)
    // Makes the child frame's window in the workspace of `frame`.
    virtual BOOL CreateChild(CMDIFrameWnd* frame, const CString& title);
    // Activation shows the child maximised in the workspace.
    virtual void OnActivate();
    QMdiSubWindow* subWindow() const;
    CView* m_pView = nullptr;
};

// ---- document templates ------------------------------------------------------------------------------
class CMultiDocTemplate : public CCmdTarget {
public:
    CMultiDocTemplate(UINT id, const CRuntimeClass* doc, const CRuntimeClass* frame,
                      const CRuntimeClass* view);
    // A new document with a child frame and view in the application's main (MDI) frame;
    // nullptr when it cannot be made.
    CDocument* OpenDocumentFile(LPCTSTR path, BOOL make_visible = TRUE);
    UINT GetResourceId() const { return id_; }
    const std::vector<CDocument*>& Documents() const { return documents_; }
    ~CMultiDocTemplate() override;

private:
    UINT id_;
    const CRuntimeClass* doc_;
    const CRuntimeClass* frame_;
    const CRuntimeClass* view_;
    std::vector<CDocument*> documents_;
};

// ---- command bars ------------------------------------------------------------------------------------
// The frame's menu bar and toolbars: their items send WM_COMMAND to the frame and show
// disabled when `enabled` answers false for their id.
class CCommandBars {
public:
    explicit CCommandBars(CFrameWnd* frame);
    ~CCommandBars();
    // Bar 0: the menu bar from a menu resource.
    BOOL SetMenu(UINT menu_id, const std::string& title);
    // A toolbar of these command ids with the icons of a strip bitmap (one 16 x 16 image per
    // button, in order) or, when it is missing, with the texts of the ids.
    BOOL AddToolBar(const std::string& title, UINT toolbar_id, const std::vector<UINT>& ids, UINT bitmap_id);
    // Whether a command has a handler (the frame's update of its items).
    std::function<bool(UINT id)> enabled;
    void UpdateCommands();
    // Bar i (0 the menu bar) visible or not.
    void SetVisible(int index, bool visible);
    bool IsVisible(int index) const;
    int GetCount() const;
    QMenu* menuOf(const std::string& title) const; // a popup of the menu bar by its text
    QToolBar* toolBar(int index) const;            // index 1.. (0 is the menu bar)
    // The ids on the bars with their enabled state, in order (menu bar first).
    std::vector<std::pair<UINT, bool>> Commands() const;
    // The commands of a menu-bar popup (its items that are no separator or popup).
    std::vector<std::pair<UINT, std::string>> PopupCommands(const std::string& title) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace hv::ui {
// The customise sheet of the command bars: one commands page whose categories are the
// popups of the menu resource, each listing its commands. Modal; `category` picks the first.
void ShowCommandsCustomizeSheet(HWND owner, UINT menu_id, int category);
} // namespace hv::ui

// ---- docking panes -----------------------------------------------------------------------------------
enum class DockSide { Left, Right, Top, Bottom };

class CDockingPane {
public:
    UINT GetID() const { return id_; }
    QDockWidget* dock() const { return dock_; }
    // The window the pane shows (attached by the notification handler); nullptr when none.
    QWidget* GetChild() const { return child_; }
    void Attach(QWidget* child);
    std::string GetTitle() const;
    bool IsVisible() const;
    // The kit's flag that keeps the pane's window alive when the pane is hidden.
    bool keep_child_alive = false;

private:
    friend class CDockingPaneManager;
    UINT id_ = 0;
    QDockWidget* dock_ = nullptr;
    QWidget* child_ = nullptr;
};

// Pane notifications: 1 a pane is about to be shown, 3 the user closes it (-1 refuses).
inline constexpr int kPaneAction_Showing = 1;
inline constexpr int kPaneAction_Closing = 3;

class CDockingPaneManager {
public:
    ~CDockingPaneManager();
    BOOL InstallDockingPanes(CFrameWnd* frame);
    CDockingPane* CreatePane(UINT id, SIZE size, DockSide side, const std::string& title);
    CDockingPane* FindPane(UINT id) const;
    void ShowPane(UINT id);
    void ClosePane(UINT id); // the user's close: asks the handler
    void SetIcon(UINT id, HICON icon);
    std::vector<CDockingPane*> Panes() const;
    // Every notification of a pane goes here (code, pane); its answer is the kit's.
    std::function<LRESULT(int code, CDockingPane* pane)> notify;
    // Whether the panes made from now on show a close button; a frame whose handler refuses
    // every close clears it, so that no button does nothing.
    bool closable_panes = true;
    // The layout in a "Settings.dat" file of ours: section `section`, key "Panes" lists
    // "<id>:<side>:<size>:<title>" entries separated by ';' (side left, right, top or
    // bottom). Replaces the panes by the file's; FALSE when the file or section is missing
    // or holds no pane.
    BOOL LoadLayout(const std::string& file, const std::string& section);

private:
    CDockingPane* Make(UINT id, SIZE size, DockSide side, const std::string& title);
    CFrameWnd* frame_ = nullptr;
    std::vector<std::unique_ptr<CDockingPane>> panes_;
};

// ---- task panels -------------------------------------------------------------------------------------
class CTaskPanel : public CWnd {
public:
    struct Item {
        UINT id = 0;
        std::string text;
        int image = -1;
        QWidget* control = nullptr; // a control item
        QWidget* widget = nullptr;  // its row
    };
    struct Group {
        UINT id = 0;
        std::string caption;
        std::string tooltip;
        bool special = false;
        std::vector<Item> items;
        QWidget* widget = nullptr;
    };
    // A child window of `parent` (the frame) with its groups area.
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    using CWnd::Create;
    // Texts "<caption>\n<tooltip>".
    Group* AddGroup(UINT id, const std::string& text);
    Item* AddLinkItem(Group* group, UINT id, const std::string& text, int image);
    // A control shown in the group (a check box, a bitmap button).
    Item* AddControlItem(Group* group, QWidget* control, int margin_left = 0, int margin_top = 0);
    void SetSpecialGroup(Group* group);
    void SetImageList(CImageList* images) { images_ = images; }
    const std::vector<std::unique_ptr<Group>>& Groups() const { return groups_; }
    // The panel's background colour (its check boxes paint on it).
    COLORREF BackgroundColour() const;
    // A click on an item: the base tells the owner (WM_COMMAND with the item id).
    virtual void OnClick(Item* item);
    // Clicks the item as the user would (tests and keyboard).
    bool ClickItem(UINT id);
    QWidget* groupsArea() const { return area_; }

private:
    std::vector<std::unique_ptr<Group>> groups_;
    CImageList* images_ = nullptr;
    QWidget* area_ = nullptr;
};

// ---- notification-area icon -----------------------------------------------------------------------
namespace hv::ui {
// Whether the desktop has a notification area (tests replace the answer; nullopt asks Qt).
void SetTrayAvailability(std::optional<bool> available);
bool IsTrayAvailable();
// A balloon; without an area it goes to the desktop's notification service.
struct Balloon {
    std::string title, text;
    UINT icon = NIIF_INFO;
    UINT timeout_ms = 10000;
    bool in_tray = true; // false: sent to the notification service
};
using BalloonHook = std::function<void(const Balloon&)>;
// Tests see every balloon instead of the desktop; empty restores. Returns the previous hook.
BalloonHook SetBalloonHook(BalloonHook hook);
} // namespace hv::ui

class CTrayIcon {
public:
    virtual ~CTrayIcon();
    // The icon with its tooltip, picture, popup menu (resource id; its first submenu) and
    // default item; messages go to `owner` as `callback_message` (wParam the icon id,
    // lParam the mouse message: WM_RBUTTONUP, WM_LBUTTONDBLCLK...), and an unanswered
    // double-click sends the default item to the owner. FALSE when there is no
    // notification area: the icon is not shown, balloons still reach the desktop.
    BOOL Create(const std::string& tooltip, CWnd* owner, UINT icon_id, UINT menu_id, UINT default_item,
                UINT callback_message);
    BOOL ShowBalloonTip(const std::string& text, const std::string& title, UINT icon, UINT timeout_ms);
    bool IsShown() const;
    UINT GetMenuId() const { return menu_id_; }
    UINT GetDefaultItem() const { return default_item_; }
    // The mouse message as the area would deliver it.
    void Notify(UINT mouse_message);
    // The kit's restore of the owner window.
    void RestoreOwner();
    // WM_ENDSESSION of the icon's hidden window.
    virtual void OnEndSession(BOOL ending) { (void)ending; }
    QSystemTrayIcon* icon() const { return tray_; }

private:
    QSystemTrayIcon* tray_ = nullptr;
    CWnd* owner_ = nullptr;
    UINT menu_id_ = 0;
    UINT default_item_ = 0;
    UINT callback_ = 0;
};
