/*
 * Runs a RandomPool with the Qt hooks registered, sends made-up key and mouse events through Qt,
 * and checks which of them become entropy words. The pool is pointed at a recording sink, and the
 * events go to a counting receiver, so one test sees both ends: what the hooks took and what still
 * arrived. Registration comes before the pool starts, and the last events are sent after it has
 * stopped.
 */
#include "volume/pool_hooks_qt.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>

#include <mutex>
#include <thread>
#include <vector>

namespace {

class RecordingSink : public EntropySink {
public:
    void LockEntropy() override { lock.lock(); }
    void UnlockEntropy() override { lock.unlock(); }
    void AddBytesToPool(const void*, size_t) override {}
    // Only words added on the test's own thread (by the hooks) are recorded: the poll thread
    // feeds the sink too, and must not be held off by a lock taken out of the pool's order.
    void AddWordToPool(uint32_t word) override {
        if (std::this_thread::get_id() == owner) words.push_back(word);
    }
    // Recursive, so a thread that already holds it can lock again without deadlocking.
    std::recursive_mutex lock;
    std::vector<uint32_t> words;
    // Set at construction, so the sink has to be created on the thread that sends the events.
    const std::thread::id owner = std::this_thread::get_id();
};

// Counts the input events that reach it, to show the hooks never swallow one.
class Receiver : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::KeyRelease || e->type() == QEvent::KeyPress ||
            e->type() == QEvent::MouseMove)
            ++received;
        return QObject::event(e);
    }
    int received = 0;
};

void SendKey(QObject* to, QEvent::Type type, quint32 scan, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
             bool autoRepeat = false) {
    QKeyEvent event(type, Qt::Key_A, modifiers, scan, 0, 0, QString("a"), autoRepeat);
    // sendEvent delivers before it returns, so the word count can be checked straight afterwards.
    QCoreApplication::sendEvent(to, &event);
}

void SendMove(QObject* to, int x, int y) {
    QMouseEvent event(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(to, &event);
}

} // namespace

TEST(PoolHooksQtTest, KeyAndMouseEventsFeedThePoolAndStillArrive) {
    ASSERT_TRUE(RegisterQtPoolHooks());
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    RandomPool pool;
    RecordingSink sink;
    pool.SetEntropyTarget(&sink);
    ASSERT_EQ(pool.StartRandomPool(), 0);
    Receiver receiver;

    sink.words.clear();
    SendKey(&receiver, QEvent::KeyPress, 0x1E);
    EXPECT_TRUE(sink.words.empty()) << "a key press adds nothing";
    SendKey(&receiver, QEvent::KeyRelease, 0x1E);
    ASSERT_EQ(sink.words.size(), 2u);
    // The scan code sits in bits 16 and up, with a repeat count of 1: 0xC01E0001 here.
    EXPECT_EQ(sink.words[0], 0xC0000000u | (0x1Eu << 16) | 1u);
    SendKey(&receiver, QEvent::KeyRelease, 0x1F, Qt::AltModifier);
    SendKey(&receiver, QEvent::KeyRelease, 0x20, Qt::NoModifier, true);
    EXPECT_EQ(sink.words.size(), 2u) << "ALT and auto-repeated releases add nothing";

    SendMove(&receiver, 10, 20);
    EXPECT_EQ(sink.words.size(), 4u);
    SendMove(&receiver, 10, 20);
    EXPECT_EQ(sink.words.size(), 4u) << "a repeat of the last mouse event adds nothing";
    SendMove(&receiver, 11, 20);
    EXPECT_EQ(sink.words.size(), 6u);
    // Four key events and three moves, including those that added no words.
    EXPECT_EQ(receiver.received, 7);

    pool.StopRandomPool();
    sink.words.clear();
    SendKey(&receiver, QEvent::KeyRelease, 0x2E);
    SendMove(&receiver, 50, 60);
    EXPECT_TRUE(sink.words.empty()) << "a stopped pool has no hooks";
}
