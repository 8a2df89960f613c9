#include "manager/session.h"

#include <QAction>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace hv::manager {

namespace {
int g_pipe[2] = {-1, -1};

void OnTerm(int) {
    const char byte = 1;
    // Only async-signal-safe work here; the loop does the rest.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}
} // namespace

void WatchShutdownAnnouncement(const QDBusConnection& bus, std::function<void()> run) {
    // logind announces a shutdown with PrepareForShutdown(true). The signal reaches a
    // checkable action's setChecked slot, whose toggled signal runs the handler (a slot of
    // our own would need the meta-object compiler). The action is left unchecked again, so
    // that a later announcement is seen too.
    auto* relay = new QAction(qApp);
    relay->setCheckable(true);
    QObject::connect(relay, &QAction::toggled, relay, [relay, run = std::move(run)](bool starting) {
        if (!starting) return;
        relay->setChecked(false);
        run();
    });
    QDBusConnection(bus).connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "PrepareForShutdown", relay,
                                 SLOT(setChecked(bool)));
}

void InstallSessionEndHandlers(std::function<void()> handler) {
    auto once = std::make_shared<bool>(false);
    auto run = [handler = std::move(handler), once] {
        if (*once) return;
        *once = true;
        handler();
    };
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [run] {
            char buffer[16];
            while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
            }
            run();
        });
        struct sigaction action {};
        action.sa_handler = OnTerm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
    }
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) WatchShutdownAnnouncement(system, run);
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(gui, &QGuiApplication::commitDataRequest, gui, [run](QSessionManager&) { run(); });
    }
}

} // namespace hv::manager
