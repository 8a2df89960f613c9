// The main program's commands, the control panel's action router and the task panels'
// items: each one is a call through the routes (routes.h) or a step of the frame.
#pragma once

#include "manager/routes.h"

#include <functional>
#include <string>

namespace hv::manager {

class CCommandRouter {
public:
    // What the frame itself does for a few commands.
    struct FrameSteps {
        std::function<void()> show_welcome; // 711
        std::function<void()> restore;      // 32836
        std::function<void()> exit;         // 32843 answered Yes: sets the exiting flag, closes
        std::function<void()> about;        // 57664: the application's about command
    };

    CCommandRouter(IManagerRoutes& routes, std::string program_folder);

    // The frame's window, passed on to the libraries (nullptr: none).
    HWND owner = nullptr;
    FrameSteps steps;

    // TRUE when the frame handles the command (the others show disabled).
    static bool Handles(UINT id);
    // Runs the frame's command; FALSE when it has none.
    bool OnCommand(UINT id);
    // The control panel's action ids 1001..1031; any other id does nothing.
    void RunAction(UINT action);
    // A task panel's item.
    void OnTaskItem(UINT item);

    IManagerRoutes& Routes() { return routes_; }
    // The program's folder, ending in '/'.
    const std::string& ProgramFolder() const { return folder_; }
    // A sibling program in the program's folder ("Satchmake.exe" starts "Satchmake").
    void RunProgramFromAppFolder(const std::string& file_name);
    void FormatDisk();
    // Opens ExploreTarget() in the file manager, or says why it cannot.
    void Explore();
    void Exit();
    // What "Explore" opens: the first mounted secure drive ("X:\\"), else the home folder.
    static std::string ExploreTarget();
    // The help file: the program's folder + "QUOVAN.chm".
    std::string HelpFile() const { return folder_ + "QUOVAN.chm"; }

private:
    int Components(const char* name, HWND owner_window = nullptr, int arg = 0);
    int UiExt(const char* name);
    IManagerRoutes& routes_;
    std::string folder_;
};

// Texts the dispatch shows.
inline constexpr const char* kAlphaText = "This option is not available in ALPHA release";
inline constexpr const char* kSoonText = "Help Material and Documentation will be available soon";
inline constexpr const char* kBetaText = "Help Material and Documentation will be available in BETA release";
// Closing the manager dismounts nothing: the question says so, so that no one leaves a
// drive open believing it closed.
inline constexpr const char* kExitQuestion =
    "Do you want to close QUOVAN Manager?\n\nDisks that are mounted stay mounted: their drives stay open to "
    "anyone using this computer until you dismount them.";

} // namespace hv::manager
