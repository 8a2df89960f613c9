// The desktop's idle-time providers and logind's shutdown announcement, each against a real
// server of the test's own: the X11 screen-saver extension of an Xvfb server, and a
// private dbus-daemon on which the test plays GNOME's idle monitor, the freedesktop screen
// saver and logind. Each skips with its reason where the server program is missing.
#include "manager/idle.h"
#include "manager/session.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace hv::manager {
namespace {

// ---- X11 ---------------------------------------------------------------------------------------------
TEST(X11IdleTime, ComesFromTheScreenSaverExtension) {
    hv::testing::XvfbServer server;
    QElapsedTimer since_start;
    since_start.start();
    const std::string unavailable = server.Start();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::unique_ptr<IInputClock> clock = MakeX11InputClock(server.DisplayName().c_str());
    ASSERT_NE(clock, nullptr) << "no screen-saver extension on " << server.DisplayName();

    // Nobody has touched the new server: it has been idle at least since we waited, and no
    // longer than it has been up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t now = 0, last = 0;
    ASSERT_TRUE(clock->Read(&now, &last));
    const uint32_t idle = IdleMilliseconds(now, last);
    EXPECT_GE(idle, 300u);
    EXPECT_LE(idle, static_cast<uint32_t>(since_start.elapsed()) + 50);
    uint32_t later_now = 0, later_last = 0;
    ASSERT_TRUE(clock->Read(&later_now, &later_last));
    EXPECT_GE(IdleMilliseconds(later_now, later_last), idle);
}

TEST(X11IdleTime, NoServerNoClock) {
    // A display nobody serves: a server that was started and stopped here would leave its
    // number free for the next one that other tests start meanwhile (they take the lowest
    // free number), so the display is one far above those, with no socket or lock of its own.
    int number = 4000;
    while (number < 5000 && (access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
                             access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0))
        ++number;
    const std::string display = ":" + std::to_string(number);
    EXPECT_EQ(MakeX11InputClock(display.c_str()), nullptr);
}

// ---- D-Bus -------------------------------------------------------------------------------------------
// A dbus-daemon of the test's own on a socket in the sandbox.
class PrivateBus {
public:
    ~PrivateBus() {
        for (const QString& name : connections_)
            QDBusConnection::disconnectFromBus(name);
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    std::string Start() {
        if (!hv::testing::HaveProgram("dbus-daemon")) return "dbus-daemon is not installed (package dbus)";
        const std::string dir = hv::testing::MakeTempDir("bus");
        const std::string config = dir + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << dir
            << "/socket</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        std::string out;
        if (hv::testing::RunCommand(
                {"dbus-daemon", "--config-file=" + config, "--fork", "--print-address=1", "--print-pid=1"},
                &out) != 0)
            return "dbus-daemon did not start: " + out;
        std::istringstream lines(out);
        std::string pid;
        std::getline(lines, address_);
        std::getline(lines, pid);
        pid_ = std::atoi(pid.c_str());
        if (address_.rfind("unix:", 0) != 0 || pid_ <= 0) return "dbus-daemon said: " + out;
        return {};
    }
    QDBusConnection Connect(const QString& name) {
        connections_.push_back(name);
        return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
    }

private:
    std::string address_;
    pid_t pid_ = -1;
    std::vector<QString> connections_;
};

// One method of a fake service: answers `method` with `answer`.
class FakeMethod : public QDBusVirtualObject {
public:
    FakeMethod(QString method, QVariant answer) : method_(std::move(method)), answer_(std::move(answer)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != method_) return false;
        connection.send(message.createReply(answer_));
        return true;
    }

private:
    QString method_;
    QVariant answer_;
};

// A service on its own connection whose objects answer on a thread of their own, since
// the clock's calls block the test's thread until the answer is there.
class FakeService {
public:
    FakeService(PrivateBus& bus, const QString& name) : connection_(bus.Connect(name + ".fake")) {
        thread_.start();
        ok_ = connection_.isConnected() && connection_.registerService(name);
    }
    ~FakeService() {
        for (const QString& path : paths_)
            connection_.unregisterObject(path);
        for (auto& object : objects_)
            QMetaObject::invokeMethod(
                object.get(), [o = object.get()] { o->moveToThread(qApp->thread()); },
                Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool Answer(const QString& path, const QString& method, const QVariant& answer) {
        auto object = std::make_unique<FakeMethod>(method, answer);
        object->moveToThread(&thread_);
        const bool registered = connection_.registerVirtualObject(path, object.get());
        objects_.push_back(std::move(object));
        paths_.push_back(path);
        return registered;
    }
    bool ok() const { return ok_; }
    QDBusConnection& connection() { return connection_; }

private:
    QDBusConnection connection_;
    QThread thread_;
    bool ok_ = false;
    std::vector<std::unique_ptr<FakeMethod>> objects_;
    std::vector<QString> paths_;
};

class DesktopBus : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = bus_.Start();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
    PrivateBus bus_;
};

TEST_F(DesktopBus, IdleTimeFromEitherMonitor) {
    struct Case {
        const char* service;
        const char* path;
        const char* method;
        QVariant idle;
    };
    const Case cases[] = {
        {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime",
         QVariant::fromValue<qulonglong>(600001)},
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "GetSessionIdleTime",
         QVariant::fromValue<uint>(600001)},
    };
    int n = 0;
    for (const Case& c : cases) {
        FakeService service(bus_, c.service);
        ASSERT_TRUE(service.ok()) << c.service;
        ASSERT_TRUE(service.Answer(c.path, c.method, c.idle));
        std::unique_ptr<IInputClock> clock = MakeDBusInputClock(bus_.Connect(QString("client%1").arg(n++)));
        ASSERT_NE(clock, nullptr) << c.service;
        uint32_t now = 0, last = 0;
        ASSERT_TRUE(clock->Read(&now, &last));
        EXPECT_EQ(IdleMilliseconds(now, last), 600001u) << c.service;
        EXPECT_TRUE(IdleDismountDue(1, now, last));
    }
}

TEST_F(DesktopBus, NoMonitorNoClock) {
    EXPECT_EQ(MakeDBusInputClock(bus_.Connect("client")), nullptr);
    // A service of that name that does not answer the call is no monitor either.
    FakeService service(bus_, "org.gnome.Mutter.IdleMonitor");
    ASSERT_TRUE(service.ok());
    ASSERT_TRUE(service.Answer("/org/gnome/Mutter/IdleMonitor/Core", "SomethingElse", QVariant(1)));
    EXPECT_EQ(MakeDBusInputClock(bus_.Connect("client2")), nullptr);
}

// Lets the signal through the bus and the event loop: true once `done` holds (at most 10 s).
bool Delivered(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

QDBusMessage PrepareForShutdown(bool starting) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "PrepareForShutdown");
    signal << starting;
    return signal;
}

TEST_F(DesktopBus, LogindShutdownAnnouncementEndsTheSession) {
    FakeService logind(bus_, "org.freedesktop.login1");
    ASSERT_TRUE(logind.ok());
    int runs = 0;
    WatchShutdownAnnouncement(bus_.Connect("program"), [&runs] { ++runs; });

    // Another program sending logind's signal is not logind.
    QDBusConnection other = bus_.Connect("other");
    ASSERT_TRUE(other.send(PrepareForShutdown(true)));
    // The end of a shutdown that was called off does not count.
    ASSERT_TRUE(logind.connection().send(PrepareForShutdown(false)));
    // A marker behind both: once it is through, they were seen (and ignored).
    ASSERT_TRUE(logind.connection().send(PrepareForShutdown(true)));
    EXPECT_TRUE(Delivered([&] { return runs > 0; }));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(runs, 1);
    // A second announcement is seen too.
    ASSERT_TRUE(logind.connection().send(PrepareForShutdown(true)));
    EXPECT_TRUE(Delivered([&] { return runs > 1; }));
    EXPECT_EQ(runs, 2);
}

} // namespace
} // namespace hv::manager
