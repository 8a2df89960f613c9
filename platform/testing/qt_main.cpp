#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <cstdlib>

namespace hv::testing {
void InstallSandbox();
}

namespace {
// A dialog waiter one test left behind (its dialog never came) must not take the next
// test's dialog: waiters end with their test.
class EndWaiters : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (QTimer* timer : qApp->findChildren<QTimer*>(QStringLiteral("hv-modal-waiter"), Qt::FindDirectChildrenOnly)) {
            timer->stop();
            delete timer;
        }
    }
};
} // namespace

int main(int argc, char** argv) {
    // Widgets need a platform; tests never open a real display.
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    hv::testing::InstallSandbox();
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndWaiters);
    return RUN_ALL_TESTS();
}
