#include "volume/client/ui/volume_ui.h"

#include "platform/ui/app.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"
#include "volume/pool_hooks_qt.h"

#include <QApplication>
#include <QCursor>
#include <QThread>

#include <string>

namespace {

bool OffGuiThread() { return qApp && QThread::currentThread() != qApp->thread(); }

int UiMessage(HWND owner, unsigned textId, const char* text, const char* caption, unsigned style) {
    std::string shown = textId ? LoadResourceText(textId) : "";
    if (shown.empty() && text) shown = text;
    if (shown.empty()) shown = "Message " + std::to_string(textId);
    // The volume core's styles and answers are the platform's own values. A worker thread
    // (a wizard's) waits while the GUI thread shows the box.
    int answer = 0;
    const std::string title = caption ? caption : "";
    const bool titled = caption != nullptr;
    auto show = [&] { answer = MessageBox(owner, shown.c_str(), titled ? title.c_str() : nullptr, style); };
    hv::ui::RunOnGuiThreadAndWait(show);
    return answer;
}

int g_overrides = 0;
// Starts of this module's binding not yet ended: a library binds for its whole life and a
// program or test inside it may bind and unbind again without unbinding the library.
int g_bindings = 0;

void UiCursor(VolumeCursor cursor) {
    if (!qApp) return;
    if (OffGuiThread()) {
        QMetaObject::invokeMethod(qApp, [cursor] { UiCursor(cursor); }, Qt::QueuedConnection);
        return;
    }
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
    ++g_bindings;
    SetVolumeMessageFunction(UiMessage);
    SetVolumeCursorFunction(UiCursor);
    // The random pool of this copy of the core gathers the user's mouse and keyboard input.
    RegisterQtPoolHooks();
}

void UnbindVolumeUserInterface() {
    if (g_bindings > 0 && --g_bindings > 0) return;
    SetVolumeMessageFunction(nullptr);
    SetVolumeCursorFunction(nullptr);
    UiCursor(VolumeCursor::None);
}
