// The main frame: status bar, hidden command bars, the three docking panes with their task
// panels, the tabbed workspace of the two views, the notification-area icon (or, without
// one, the task bar), the mount-list timer with the idle dismount, and the session end.
#pragma once

#include "manager/dispatch.h"
#include "manager/idle.h"
#include "platform/ui/frame.h"

#include <QSize>

#include <functional>
#include <memory>

class QCheckBox;

namespace hv::manager {

class CActionTaskPanel : public CTaskPanel {
public:
    explicit CActionTaskPanel(CCommandRouter& router) : router_(router) {}
    void OnClick(Item* item) override;

private:
    CCommandRouter& router_;
};

class CMainTrayIcon : public CTrayIcon {
public:
    explicit CMainTrayIcon(CWnd* frame) : frame_(frame) {}
    void OnEndSession(BOOL ending) override;

private:
    CWnd* frame_;
};

class CMainFrame : public CMDIFrameWnd {
public:
    // The routes and the input clock stay the caller's; the clock may be nullptr (no idle
    // time on this desktop: no idle dismount).
    CMainFrame(IManagerRoutes& routes, std::string program_folder, IInputClock* clock);
    ~CMainFrame() override;

    int OnCreate() override;
    void OnSysCommand(UINT command, LPARAM lp) override;
    void OnClose() override;
    void OnTimer(UINT_PTR id) override;
    void OnEndSession(BOOL ending) override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    LRESULT OnTrayNotify(WPARAM wp, LPARAM lp);
    LRESULT OnTaskPanelNotify(int code, CDockingPane* pane);
    void OnSize(UINT type, int cx, int cy) override;

    // The control panel's actions (also reachable without a frame: RunActionWithoutFrame).
    void RunAction(UINT action) { router_.RunAction(action); }
    // The end-of-session handler: dismount everything with force, then close for good.
    void EndSession();

    CCommandRouter& Router() { return router_; }
    CCommandBars* CommandBars() { return command_bars_.get(); }
    CDockingPaneManager& Panes() { return panes_; }
    CMainTrayIcon& Tray() { return tray_; }
    CActionTaskPanel* Panel(UINT pane_id);
    QCheckBox* ShowAtStartupCheck() const { return show_at_startup_; }
    bool HasTray() const { return has_tray_; }
    bool IsExiting() const { return exiting_; }
    bool LayoutMissing() const { return layout_missing_; }

    static constexpr UINT kTrayMessage = 0x0DD1;
    // The application's commands (about, new, open, print setup); `query` only asks
    // whether the command is handled.
    std::function<bool(UINT id, bool query)> app_command;

private:
    void HideToTray(bool* balloon_flag);
    void BuildPanel(CDockingPane* pane);
    void OnShowAtStartupClicked(bool checked);

    CCommandRouter router_;
    IInputClock* clock_;
    IManagerRoutes& routes_;
    std::unique_ptr<CCommandBars> command_bars_;
    CDockingPaneManager panes_;
    CMainTrayIcon tray_{this};
    std::unique_ptr<CActionTaskPanel> welcome_panel_, tools_panel_, help_panel_;
    CImageList welcome_images_, shared_images_;
    QCheckBox* show_at_startup_ = nullptr;
    bool has_tray_ = false;
    bool exiting_ = false;
    bool layout_missing_ = true;
    bool idle_unknown_said_ = false;
};

// Program-wide once-only values (the first size and the two one-time balloons).
struct FrameOnce {
    bool first_size = true;
    bool minimise_balloon = true;
    bool close_balloon = true;
};
FrameOnce& Once();

// The program's profile is Software\Pellory\<application title>; the command bars' state
// goes below it.
inline constexpr const char* kCommandBarsKey = "Software\\Pellory\\QUOVAN Manager\\CommandBars";

// The frame's size when it first shows.
inline constexpr QSize kFirstFrameSize{820, 660};

// Texts of the frame.
inline constexpr const char* kProductTitle = "QUOVAN Manager";
inline constexpr const char* kTrayTip = "Ferrowind QUOVAN Manager";
inline constexpr const char* kStartBalloon =
    "Encrypt and protect your data and documents. Right click for more!";
inline constexpr const char* kBackgroundBalloon =
    "QUOVAN Manager is running in background. Double click here to open again";

// Reads the mount list after purging it of missing containers (the frame's timer, start-up
// and the "Show at Startup" box do this).
struct MountListState {
    DWORD show_tray_startup = 1;
    DWORD close_on_idle = 0;
};
MountListState PurgeAndReloadMountList();

} // namespace hv::manager
