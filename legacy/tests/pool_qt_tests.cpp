// Key and mouse events of a real Qt application reach the legacy pool through the volume
// core's hooks while the pool is open, and nothing after its close.
#include "legacy/random_pool.h"
#include "volume/pool_hooks_qt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>

#include <cstring>

namespace {

void SendKeyRelease(QObject* to, quint32 scan) {
    QKeyEvent event(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, scan, 0, 0, QString("a"), false);
    QCoreApplication::sendEvent(to, &event);
}

void SendMove(QObject* to, int x, int y) {
    QMouseEvent event(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(to, &event);
}

// Whether the event changes the pool. The poll thread changes it too, every 250 ms, so an
// event counts as reaching the pool only when it changes it in every one of several tries.
template <class Send> bool ReachesThePool(Send send) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint8_t before[256] = {}, after[256] = {};
        randomPoolCopy(before, 256);
        send(attempt);
        randomPoolCopy(after, 256);
        if (std::memcmp(before, after, 256) == 0) return false;
    }
    return true;
}

} // namespace

TEST(LegacyPoolQt, KeyAndMouseEventsReachThePoolWhileOpen) {
    ASSERT_TRUE(RegisterQtPoolHooks());
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    ASSERT_EQ(randomPoolOpen(), 0);
    QObject receiver;
    EXPECT_TRUE(ReachesThePool([&](int i) { SendKeyRelease(&receiver, 0x10 + 2 * i); }));
    EXPECT_TRUE(ReachesThePool([&](int i) { SendMove(&receiver, 10 + i, 20); }));
    randomPoolClose();
    // Closed: no pool to reach, and the events pass as before.
    SendKeyRelease(&receiver, 0x30);
    SendMove(&receiver, 70, 80);
    uint8_t copy[16];
    std::memset(copy, 0x5A, sizeof copy);
    randomPoolCopy(copy, sizeof copy);
    for (uint8_t b : copy)
        EXPECT_EQ(b, 0x5A);
    // A second open is fed again.
    ASSERT_EQ(randomPoolOpen(), 0);
    EXPECT_TRUE(ReachesThePool([&](int i) { SendKeyRelease(&receiver, 0x40 + 2 * i); }));
    randomPoolClose();
}
