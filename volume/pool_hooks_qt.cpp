#include "volume/pool_hooks_qt.h"

#include "volume/random_pool.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// What a filter feeds; cleared when the hooks are removed. The filter holds the lock
// while it calls into the pool (which takes the pool's own lock), so once removal has
// cleared it no call is in flight. Which hooks are on is set without that lock: the pool
// installs its hooks under its own lock, and taking this one there would take the two
// locks in the other order.
struct HookTarget {
    std::mutex lock;
    RandomPool* pool = nullptr;
    std::atomic<bool> keyboard{false};
    std::atomic<bool> mouse{false};
};

class PoolInputFilter : public QObject {
public:
    explicit PoolInputFilter(std::shared_ptr<HookTarget> target) : m_target(std::move(target)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            OnMouse(watched, static_cast<QMouseEvent*>(event));
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            OnKey(static_cast<QKeyEvent*>(event));
            break;
        default:
            break;
        }
        return false; // the event always reaches its receiver
    }

private:
    void OnMouse(QObject* watched, QMouseEvent* event) {
        // The record a mouse hook sees: point, window, hit-test code, extra information.
        const QPointF global = event->globalPosition();
        const int32_t values[5] = {static_cast<int32_t>(global.x()), static_cast<int32_t>(global.y()),
                                   static_cast<int32_t>(reinterpret_cast<uintptr_t>(watched)),
                                   static_cast<int32_t>(event->type()),
                                   static_cast<int32_t>(event->buttons() | (event->modifiers() >> 16))};
        uint8_t record[RandomPool::kMouseRecordSize];
        static_assert(sizeof values == sizeof record);
        memcpy(record, values, sizeof record);
        std::lock_guard<std::mutex> guard(m_target->lock);
        if (m_target->pool && m_target->mouse) m_target->pool->PoolMouseHook(0, record);
    }

    void OnKey(QKeyEvent* event) {
        // The flags word of a key message: repeat count, scan code, ALT, previous state and
        // transition. An auto-repeated event counts as a repeat, not a single press.
        const bool release = event->type() == QEvent::KeyRelease;
        uint32_t flags = event->isAutoRepeat() ? 2u : 1u;
        flags |= (event->nativeScanCode() & 0xFFu) << 16;
        if (event->modifiers() & Qt::AltModifier) flags |= 1u << 29;
        if (release || event->isAutoRepeat()) flags |= 1u << 30;
        if (release) flags |= 1u << 31;
        std::lock_guard<std::mutex> guard(m_target->lock);
        if (m_target->pool && m_target->keyboard) m_target->pool->PoolKeyboardHook(0, flags);
    }

    std::shared_ptr<HookTarget> m_target;
};

class QtPoolHookInstaller : public PoolHookInstaller {
public:
    bool InstallKeyboardHook(RandomPool& pool) override { return Install(pool, true); }
    bool InstallMouseHook(RandomPool& pool) override { return Install(pool, false); }

    void RemoveHooks(RandomPool& pool) override {
        Entry entry;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = m_entries.find(&pool);
            if (it == m_entries.end()) return;
            entry = it->second;
            m_entries.erase(it);
        }
        {
            std::lock_guard<std::mutex> guard(entry.target->lock);
            entry.target->pool = nullptr;
        }
        if (!entry.filter) return;
        QCoreApplication* app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread()) {
            app->removeEventFilter(entry.filter);
            delete entry.filter.data();
        } else {
            entry.filter->deleteLater(); // a deleted filter is taken off the application
        }
    }

private:
    struct Entry {
        std::shared_ptr<HookTarget> target;
        QPointer<PoolInputFilter> filter;
    };

    bool Install(RandomPool& pool, bool keyboard) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return true; // no input to watch: nothing to install, not a failure
        std::lock_guard<std::mutex> guard(m_lock);
        Entry& entry = m_entries[&pool];
        if (!entry.target) {
            entry.target = std::make_shared<HookTarget>();
            entry.target->pool = &pool;
            auto* filter = new PoolInputFilter(entry.target);
            entry.filter = filter;
            if (QThread::currentThread() == app->thread()) {
                app->installEventFilter(filter);
            } else {
                // Filters are installed from the application's own thread.
                filter->moveToThread(app->thread());
                QMetaObject::invokeMethod(
                    app,
                    [app, f = QPointer<PoolInputFilter>(filter)] {
                        if (f) app->installEventFilter(f);
                    },
                    Qt::QueuedConnection);
            }
        }
        (keyboard ? entry.target->keyboard : entry.target->mouse) = true;
        return true;
    }

    std::mutex m_lock;
    std::map<RandomPool*, Entry> m_entries;
};

QtPoolHookInstaller& Installer() {
    static QtPoolHookInstaller installer;
    return installer;
}

} // namespace

bool RegisterQtPoolHooks() {
    SetPoolHookInstaller(&Installer());
    return true;
}
