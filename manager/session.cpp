#include "manager/session.h"

#include <QAction>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>

#include <xcb/xcb.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// The display's connection while the application object lives (cleared as it goes), the
// handler for its loss (kept for the whole process: an exit may still call it), and
// whether that ran.
std::atomic<xcb_connection_t*> g_display{nullptr};
std::function<void()>* g_display_lost = nullptr;
std::atomic<bool> g_display_lost_ran{false};
QtMessageHandler g_previous_messages = nullptr;

bool DisplayBroken() {
    xcb_connection_t* display = g_display.load();
    return display && xcb_connection_has_error(display) != 0;
}

bool RunDisplayLostOnce() {
    if (!g_display_lost || !DisplayBroken() || g_display_lost_ran.exchange(true)) return false;
    (*g_display_lost)();
    return true;
}

// The platform finds the broken connection on the GUI thread, says so through the message
// handler, then ends the process with status 1. Any message while the connection is broken
// is taken as that moment: the handler runs there, everything still alive.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previous_messages)
        g_previous_messages(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(text));
    const QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread() && RunDisplayLostOnce()) std::exit(0);
}

// Where messages are turned off (QT_LOGGING_RULES), the platform's exit is the first that
// is seen of the loss.
void AtExit() {
    if (RunDisplayLostOnce()) std::_Exit(0);
}
} // namespace

void WatchDisplayLoss(std::function<void()> lost) {
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || g_display_lost) return;
    g_display_lost = new std::function<void()>(std::move(lost));
    g_display = x11->connection();
    // The application object closes the connection as it goes; nothing is watched after.
    qAddPostRoutine([] { g_display = nullptr; });
    g_previous_messages = qInstallMessageHandler(OnQtMessage);
    std::atexit(AtExit);
}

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
