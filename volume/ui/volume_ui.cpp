/*
 * Supplies the two callbacks through which the volume core shows messages and cursors, and
 * registers or clears them. Both callbacks may run on a worker thread and hand their work to the
 * GUI thread: a message blocks for its answer, a cursor change is queued and returns at once.
 */
#include "volume/ui/volume_ui.h"

#include "platform/ui/app.h"
#include "volume/driver_connection.h"
#include "volume/volume_utils.h"

#include <QApplication>
#include <QCursor>
#include <QMetaObject>
#include <QThread>

#include <string>

namespace {

// Resource text wins over the caller's text; if both are empty, the number is shown, so id 7 gives
// "Message 7".
int UiMessage(HWND owner, unsigned textId, const char* text, const char* caption, unsigned style) {
    std::string shown = textId ? LoadResourceText(textId) : "";
    if (shown.empty() && text) shown = text;
    if (shown.empty()) shown = "Message " + std::to_string(textId);
    // The volume core's styles and answers are the platform's own values. A worker thread
    // (a creation) waits while the GUI thread shows the box.
    const std::string title = caption ? caption : "";
    // A null caption must stay null, since MessageBox then uses its default title, while an empty
    // string would leave the title blank.
    const bool titled = caption != nullptr;
    const auto show = [&] { return MessageBox(owner, shown.c_str(), titled ? title.c_str() : nullptr, style); };
    if (!qApp || QThread::currentThread() == qApp->thread()) return show();
    int answer = 0;
    // Capturing by reference is sound only because this call blocks until the lambda has run. The
    // GUI thread must not be waiting for this worker, or both hang.
    QMetaObject::invokeMethod(
        qApp, [&] { answer = show(); }, Qt::BlockingQueuedConnection);
    return answer;
}

// Override cursors this code has pushed on Qt's stack; touched only on the GUI thread, so it needs
// no lock.
int g_overrides = 0;

void UiCursor(VolumeCursor cursor) {
    if (!qApp) return;
    if (QThread::currentThread() != qApp->thread()) {
        QMetaObject::invokeMethod(qApp, [cursor] { UiCursor(cursor); }, Qt::QueuedConnection);
        return;
    }
    // Popping our own entry first keeps at most one pushed, so Busy then Starting leaves the count
    // at 1, and None leaves 0.
    while (g_overrides > 0) {
        QApplication::restoreOverrideCursor();
        --g_overrides;
    }
    if (cursor == VolumeCursor::Busy) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else if (cursor == VolumeCursor::Starting) QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    else return;
    ++g_overrides;
}

} // namespace

void BindVolumeUserInterface() {
    SetVolumeMessageFunction(UiMessage);
    SetVolumeCursorFunction(UiCursor);
}

void UnbindVolumeUserInterface() {
    SetVolumeMessageFunction(nullptr);
    SetVolumeCursorFunction(nullptr);
    // Drops a wait cursor still showing, as the core can no longer reset it.
    UiCursor(VolumeCursor::None);
}
