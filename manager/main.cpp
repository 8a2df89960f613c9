// Plinthar: the main program. It lives in the notification area, shows the control panel
// and hands every command to the components and UI extension libraries or a sibling.
#include "manager/briefcase_app.h"
#include "manager/routes.h"
#include "manager/session.h"
#include "volume/client/ui/volume_ui.h"
#include "volume/client/volume_utils.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    // The program lives on in the notification area when its window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    BindVolumeUserInterface();

    hv::manager::CBriefcaseApp app;
    app.arguments.assign(argv, argv + argc);
    hv::manager::LibraryRoutes routes;
    app.routes = &routes;
    app.find_components = hv::manager::ComponentsFolder;
    if (!app.InitInstance()) return 1;
    hv::manager::CMainFrame* frame = app.MainFrame();
    QObject::connect(frame->widget(), &QObject::destroyed, &qt, [] { QCoreApplication::quit(); });
    // The desktop went away: the session's end without its announcement. The same forced
    // dismount, with nowhere to show a window: failures go to standard error.
    hv::manager::WatchDisplayLoss([&app, &routes] {
        UnbindVolumeUserInterface();
        BindVolumeConsole();
        std::fprintf(stderr, "Plinthar: the display is gone; every volume is dismounted\n");
        routes.DismountAllForced(nullptr);
        app.ExitInstance();
    });
    // Installed once the frame exists: an end before that ends the program as it stands.
    hv::manager::InstallSessionEndHandlers([&app] {
        if (hv::manager::CMainFrame* f = app.MainFrame())
            f->EndSession();
        else
            QCoreApplication::quit();
    });
    const int status = QApplication::exec();
    app.ExitInstance();
    return status;
}
