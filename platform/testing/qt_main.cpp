#include "platform/testing/xvfb.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTimer>
#include <cstdlib>

namespace hv::testing {
void InstallSandbox();
}

namespace {
// Qt's state follows the test. Its own settings (the file dialog's state, written when a
// dialog goes) land in the running test's sandbox: Qt takes the user's settings folder once
// per process and would otherwise bring back the first test's sandbox after it was removed.
// A dialog waiter one test left behind (its dialog never came) must not take the next test's
// dialog: waiters end with their test.
class PerTestQt : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        if (const char* config = getenv("XDG_CONFIG_HOME")) {
            const QString folder = QString::fromLocal8Bit(config);
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
        }
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (QTimer* timer : qApp->findChildren<QTimer*>(QStringLiteral("hv-modal-waiter"), Qt::FindDirectChildrenOnly)) {
            timer->stop();
            delete timer;
        }
    }
};
} // namespace

int main(int argc, char** argv) {
    // Widgets need a platform: the offscreen one, or for the drawing faults that only a
    // real desktop shows, an X server of the program's own with a window manager.
    if (getenv("HV_TEST_DESKTOP") && !getenv("QT_QPA_PLATFORM")) {
        if (hv::testing::StartTestDesktop().empty()) setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // A volume-core message that no window or console of its module shows ends the test
    // (and every program it starts) instead of vanishing.
    setenv("HV_UNROUTED_MESSAGES", "abort", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    hv::testing::InstallSandbox();
    ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestQt);
    return RUN_ALL_TESTS();
}
