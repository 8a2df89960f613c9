/*
 * Builds the main window and decides what minimising, closing, idling and the session's end do to
 * it and to mounted volumes. Commands go first to the router, then to app_command, then to the
 * base class. Closing normally just hides the window in the notification area; exiting_ is the
 * flag that lets a close through, so it must be set before the close is sent. The task panels are
 * built when their pane first shows, and a timer purges the mount list and checks the idle time.
 */
#include "manager/main_frame.h"

#include "components/records/mount_records.h"
#include "manager/manager_ids.h"
#include "platform/registry/registry.h"
#include "platform/ui/app.h"
#include "platform/ui/resources.h"

#include <QCheckBox>
#include <QDockWidget>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QCursor>

#include <cstdio>

namespace hv::manager {

// The flags belong to the process and not to a frame, so a second frame would neither reset the
// size nor repeat the one-time balloons.
FrameOnce& Once() {
    static FrameOnce once;
    return once;
}

// The purge comes before the load, so the values returned are read after missing containers are
// gone. Nothing is cached: a changed CloseOnIdle takes effect at the next timer tick.
MountListState PurgeAndReloadMountList() {
    MountListSettings settings;
    settings.PurgeMissing(TRUE);
    settings.Load();
    return MountListState{settings.ShowTrayStartup, settings.CloseOnIdle};
}

// ---- task panels -------------------------------------------------------------------------------------
void CActionTaskPanel::OnClick(Item* item) {
    // The kit's own notification goes to the owner first; the frame ignores it.
    if (!item || !AfxGetApp() || !AfxGetApp()->m_pMainWnd) return;
    router_.OnTaskItem(item->id);
}

// The icon holds a plain CWnd, hence the cast. A session end that was called off (ending is FALSE)
// does nothing.
void CMainTrayIcon::OnEndSession(BOOL ending) {
    if (auto* frame = dynamic_cast<CMainFrame*>(frame_); frame && ending) frame->EndSession();
}

// ---- frame -------------------------------------------------------------------------------------------
CMainFrame::CMainFrame(IManagerRoutes& routes, std::string program_folder, IInputClock* clock)
    : router_(routes, std::move(program_folder)), clock_(clock), routes_(routes) {
    router_.steps.show_welcome = [this] { panes_.ShowPane(kWelcomePane); };
    router_.steps.restore = [this] { tray_.RestoreOwner(); };
    // The flag goes first: OnSysCommand would otherwise take SC_CLOSE as a request to hide the
    // window, or ask the exit question again.
    router_.steps.exit = [this] {
        exiting_ = true;
        SendMessage(WM_SYSCOMMAND, SC_CLOSE);
    };
}

CMainFrame::~CMainFrame() = default;

// Returns -1 when the status bar, the menu bar or the toolbar cannot be made, and 0 on success. A
// missing layout, icon or notification area does not stop the start.
int CMainFrame::OnCreate() {
    router_.owner = m_hWnd;
    if (!CreateStatusBar(59393, {0, 59137, 59138, 59139})) return -1;

    command_bars_ = std::make_unique<CCommandBars>(this);
    // Passing true makes app_command answer without running anything, so asking for a command's
    // state has no side effect.
    command_bars_->enabled = [this](UINT id) {
        return CCommandRouter::Handles(id) || (app_command && app_command(id, true));
    };
    if (!command_bars_->SetMenu(kMenuBar, "Menu Bar")) return -1;
    if (!command_bars_->AddToolBar("Standard", kToolbar,
                                   {ID_OPEN_BRIEFCASE, ID_CREATE_BRIEFCASE, ID_FIND_FILES, ID_FORMAT_DISK,
                                    ID_SHRED_WIZARD, ID_CONFIGURATION, ID_PROFILE_EDITOR,
                                    ID_OPEN_BRIEFCASE_BAR, ID_CLEANUP_WIZARD, ID_TOOLBAR_UNHANDLED,
                                    ID_APP_ABOUT},
                                   kToolbarBitmap))
        return -1;

    panes_.InstallDockingPanes(this);
    // Set before the first pane is created, because the showing notification is what fills a pane
    // with its panel.
    panes_.notify = [this](int code, CDockingPane* pane) { return OnTaskPanelNotify(code, pane); };
    panes_.closable_panes = false; // OnTaskPanelNotify refuses every close
    panes_.CreatePane(kWelcomePane, SIZE{200, 120}, DockSide::Left, "Welcome");
    const std::string layout = router_.ProgramFolder() + "Settings.dat";
    if (panes_.LoadLayout(layout, "NormalLayout")) layout_missing_ = false;
    const std::pair<UINT, UINT> pane_icons[] = {
        {kWelcomePane, 33988}, {kToolsPane, 12900}, {kHelpPane, 57664}};
    for (const auto& [pane, command] : pane_icons)
        if (HICON icon = LoadIconSized(nullptr, command, 16, 16)) panes_.SetIcon(pane, icon);

    // The frame's accelerators: of the standard set only Ctrl+N and Ctrl+O reach a handler.
    for (const auto& [keys, command] : {std::pair{QKeySequence(Qt::CTRL | Qt::Key_N), UINT(ID_FILE_NEW)},
                                        std::pair{QKeySequence(Qt::CTRL | Qt::Key_O), UINT(ID_FILE_OPEN)}}) {
        // The shortcut is a child of the frame's widget and also the context of its connection, so
        // both end with the window. The command takes the same path as a menu choice, through
        // OnCommand.
        auto* shortcut = new QShortcut(keys, widget());
        QObject::connect(shortcut, &QShortcut::activated, shortcut,
                         [this, command] { SendMessage(WM_COMMAND, command); });
    }

    RemoveMaximize();

    // The result steers later behaviour: with an icon, minimise and close hide the window; without
    // one, hiding would leave no way back to it.
    has_tray_ = tray_.Create(kTrayTip, this, kMainFrameResource, kTrayMenu, ID_TRAY_RESTORE, kTrayMessage);
    if (!has_tray_)
        std::fprintf(stderr, "Plinthar: no notification area; the window stays on the task bar\n");
    tray_.ShowBalloonTip(kStartBalloon, kProductTitle, NIIF_INFO, 10000);

    command_bars_->SetVisible(0, false);
    command_bars_->SetVisible(1, false);

    if (Once().first_size) {
        Once().first_size = false;
        QWidget* w = widget();
        // Large enough for the control panel's fourteen actions beside the docked panes
        // (at 717 x 565 half of them lay out of sight), and never larger than the screen.
        QSize size = kFirstFrameSize;
        // Each dimension is capped on its own: 820 x 660 on a usable area of 800 x 600 becomes 800
        // x 600.
        if (QScreen* screen = QGuiApplication::primaryScreen())
            size = size.boundedTo(screen->availableGeometry().size());
        w->setGeometry(0, 0, size.width(), size.height());
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            // Centred in the usable area, which may not start at 0,0. For 1920 x 1080 at the
            // origin the centre is 959,539, so an 820 x 660 window goes to 549,209.
            w->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }
    SetTimer(kPurgeTimer, kPurgeIntervalMs);
    return 0;
}

void CMainFrame::OnSize(UINT type, int cx, int cy) {
    CMDIFrameWnd::OnSize(type, cx, cy);
}

// The flag points into Once(), with one for minimising and one for closing, so each way of hiding
// explains itself a single time.
void CMainFrame::HideToTray(bool* balloon_flag) {
    if (QWidget* w = widget()) w->hide();
    if (*balloon_flag) {
        *balloon_flag = false;
        tray_.ShowBalloonTip(kBackgroundBalloon, kProductTitle, NIIF_INFO, 10000);
    }
}

void CMainFrame::OnSysCommand(UINT command, LPARAM lp) {
    // The low four bits of a system command are not part of its kind: 0xF021 masks to 0xF020,
    // SC_MINIMIZE. The unmasked value is still needed below for its lowest bit.
    const UINT kind = command & 0xFFF0;
    if (kind == SC_MINIMIZE) {
        if (has_tray_) HideToTray(&Once().minimise_balloon);
        // Without a notification area the window goes to the task bar (from the title bar
        // it is there already).
        else if (!(command & 1))
            CMDIFrameWnd::OnSysCommand(command, lp);
        return;
    }
    if (kind == SC_MAXIMIZE) return;
    // Once exiting_ is set this branch is skipped and the close reaches the base class.
    if (kind == SC_CLOSE && !exiting_) {
        // Without a notification area a hidden window would be a lost program: ask instead.
        if (has_tray_)
            HideToTray(&Once().close_balloon);
        else
            router_.Exit();
        return;
    }
    CMDIFrameWnd::OnSysCommand(command, lp);
}

void CMainFrame::OnClose() {
    // The docking layout is not saved. The command bars' state goes to the application's
    // profile, which nothing reads back at start.
    KillTimer(kPurgeTimer);
    // A key that cannot be opened just loses the bars' state; the close goes on. The names run
    // Bar0Visible, Bar1Visible and so on, and even the longest int needs 22 of the 32 bytes.
    if (command_bars_) {
        HKEY bars = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, kCommandBarsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bars,
                           nullptr) == ERROR_SUCCESS) {
            for (int i = 0; i < command_bars_->GetCount(); ++i) {
                const DWORD visible = command_bars_->IsVisible(i) ? 1 : 0;
                char name[32];
                std::snprintf(name, sizeof name, "Bar%dVisible", i);
                RegSetValueEx(bars, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&visible),
                              sizeof visible);
            }
            RegCloseKey(bars);
        }
    }
    CMDIFrameWnd::OnClose();
}

// The purge runs on every tick, even with the idle dismount turned off; CloseOnIdle is taken from
// that same reload.
void CMainFrame::OnTimer(UINT_PTR id) {
    const MountListState state = PurgeAndReloadMountList();
    if (id != kPurgeTimer || state.close_on_idle == 0) return;
    uint32_t now = 0, last = 0;
    // An unknown idle time never leads to a dismount. The message is printed once per frame, not
    // at each tick, and a later read that succeeds is used as usual.
    if (!clock_ || !clock_->Read(&now, &last)) {
        if (!idle_unknown_said_) {
            idle_unknown_said_ = true;
            std::fprintf(stderr,
                         "Plinthar: the desktop gives no idle time; volumes are not dismounted when idle\n");
        }
        return;
    }
    // Nothing records that a dismount was done, so the request is repeated at each tick while the
    // user stays idle.
    if (IdleDismountDue(state.close_on_idle, now, last)) routes_.DismountAllForced(m_hWnd);
}

void CMainFrame::OnEndSession(BOOL ending) {
    if (ending) routes_.DismountAllForced(m_hWnd);
}

void CMainFrame::EndSession() {
    // Without a window there is nothing left to end, so a call after the window is gone returns at
    // once.
    if (!m_hWnd) return;
    OnEndSession(TRUE);
    exiting_ = true;
    // WM_CLOSE is sent directly, not SC_CLOSE, so neither the hiding nor the exit question comes
    // in between. The volumes were dismounted before this, while the window could still serve as
    // owner.
    SendMessage(WM_CLOSE);
}

BOOL CMainFrame::OnCommand(WPARAM wp, LPARAM lp) {
    const UINT id = LOWORD(wp);
    // A high word other than 0 marks a control's notification, whose id could equal a command's
    // number; those go straight to the base class.
    if (HIWORD(wp) == 0 && router_.OnCommand(id)) return TRUE;
    if (HIWORD(wp) == 0 && app_command && app_command(id, false)) return TRUE;
    return CMDIFrameWnd::OnCommand(wp, lp);
}

LRESULT CMainFrame::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case kTrayMessage:
        return OnTrayNotify(wp, lp);
    case 0x052F:
    case 0x0530:
    case 0x0484:
        return 0;
    default:
        return CMDIFrameWnd::WindowProc(msg, wp, lp);
    }
}

// The mouse message arrives in lp. Returning 1 means it was dealt with here, 0 leaves it to the
// kit. The message brings no position, so the menu opens at the cursor.
LRESULT CMainFrame::OnTrayNotify(WPARAM, LPARAM lp) {
    const UINT message = static_cast<UINT>(lp);
    if (message == WM_RBUTTONUP) {
        CMenu menu;
        if (!menu.LoadMenu(kTrayMenu)) return 1;
        CMenu* popup = menu.GetSubMenu(0);
        if (!popup) return 1;
        popup->SetDefaultItem(ID_TRAY_RESTORE);
        const QPoint at = QCursor::pos();
        popup->TrackPopupMenu(0, at.x(), at.y(), this);
        return 1;
    }
    if (message >= 1026 && message <= 1029) return 1; // balloon notifications
    return 0;                                         // double-click: the kit's default item
}

LRESULT CMainFrame::OnTaskPanelNotify(int code, CDockingPane* pane) {
    if (!pane) return 0;
    // The child is the widget of a panel this frame holds in a unique_ptr, so the pane must not
    // destroy it as well.
    if (pane->GetChild()) pane->keep_child_alive = true;
    if (code == kPaneAction_Showing) {
        if (!pane->GetChild()) {
            const UINT id = pane->GetID();
            if (id == kHelpPane || id == kWelcomePane || id == kToolsPane) BuildPanel(pane);
        }
        return 1;
    }
    if (code == kPaneAction_Closing) return -1; // the panes cannot be closed
    return 0;
}

// Gives nullptr for a pane that has not been shown yet, as its panel does not exist until then.
CActionTaskPanel* CMainFrame::Panel(UINT pane_id) {
    switch (pane_id) {
    case kWelcomePane:
        return welcome_panel_.get();
    case kToolsPane:
        return tools_panel_.get();
    case kHelpPane:
        return help_panel_.get();
    default:
        return nullptr;
    }
}

// Picks the groups, the owning slot and the image list by pane, then builds them all in one loop.
// A group's or item's id is also the id of its caption string, so a new entry needs a string under
// the same number.
void CMainFrame::BuildPanel(CDockingPane* pane) {
    struct ItemDef {
        UINT id;
        int image;
    };
    struct GroupDef {
        UINT id;
        std::vector<ItemDef> items;
    };
    std::vector<GroupDef> groups;
    std::unique_ptr<CActionTaskPanel>* slot = nullptr;
    CImageList* images = nullptr;
    switch (pane->GetID()) {
    case kWelcomePane:
        groups = {{711, {{712, 1}, {713, 5}}}, {321, {{333, 3}, {322, 6}, {323, 4}, {324, 2}}}};
        slot = &welcome_panel_;
        images = &welcome_images_;
        break;
    case kToolsPane:
        groups = {{300, {{315, 4}, {303, 2}}},
                  {308, {{319, 9}, {320, 3}, {316, 0}, {317, 1}, {318, 7}, {311, 5}}}};
        slot = &tools_panel_;
        images = &shared_images_;
        break;
    case kHelpPane:
        groups = {{321, {{322, 6}, {323, 4}, {324, 2}}},
                  {325, {{326, 9}, {327, 9}, {328, 13}}},
                  {332, {{329, 10}, {330, 11}, {331, 12}}}};
        slot = &help_panel_;
        images = &shared_images_;
        break;
    default:
        return;
    }
    if (*slot) return;
    // The tools and help panes share one list, so whichever shows first creates it.
    if (!images->IsCreated()) images->Create(kPanelAlphaBitmap, 16, 1, RGB(0, 255, 0));
    auto panel = std::make_unique<CActionTaskPanel>(router_);
    panel->Create(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, RECT{0, 0, 200, 300}, this, pane->GetID());
    panel->SetImageList(images);
    bool first = true;
    for (const GroupDef& g : groups) {
        CTaskPanel::Group* group = panel->AddGroup(g.id, LoadStringText(g.id));
        for (const ItemDef& item : g.items)
            panel->AddLinkItem(group, item.id, LoadStringText(item.id), item.image);
        if (first && pane->GetID() != kWelcomePane) panel->SetSpecialGroup(group);
        first = false;
        // Group 321 also appears in the help pane. Without the pane test the button and the check
        // box would be added there too, and show_at_startup_ would point to the later box.
        if (pane->GetID() == kWelcomePane && g.id == 321) {
            auto* button = new QPushButton;
            hv::ui::SetControlId(button, static_cast<int>(kWelcomeButton));
            button->setFlat(true);
            if (HBITMAP bitmap = LoadBitmap(nullptr, kWelcomeButtonBitmap))
                if (const QImage* image = hv::ui::ImageOfBitmap(bitmap)) {
                    button->setIcon(QIcon(QPixmap::fromImage(*image)));
                    button->setIconSize(image->size());
                    button->setFixedSize(image->size());
                }
            panel->AddControlItem(group, button, 10, 10);
            show_at_startup_ = new QCheckBox("Show at Startup");
            hv::ui::SetControlId(show_at_startup_, static_cast<int>(kShowAtStartupCheck));
            show_at_startup_->setChecked(PurgeAndReloadMountList().show_tray_startup == 1);
            // clicked, unlike toggled, is not emitted by setChecked, so setting the initial state
            // does not write the settings.
            QObject::connect(show_at_startup_, &QCheckBox::clicked, show_at_startup_,
                             [this](bool checked) { OnShowAtStartupClicked(checked); });
            panel->AddControlItem(group, show_at_startup_, 0, 20);
        }
    }
    // Must precede the move into the slot, which leaves the local pointer empty.
    pane->Attach(panel->widget());
    *slot = std::move(panel);
}

// The settings are loaded afresh before the one field changes, so what is saved carries the
// current CloseOnIdle along and not a default.
void CMainFrame::OnShowAtStartupClicked(bool checked) {
    MountListSettings settings;
    settings.PurgeMissing(TRUE);
    settings.Load();
    settings.ShowTrayStartup = checked ? 1 : 0;
    settings.Save();
}

} // namespace hv::manager
