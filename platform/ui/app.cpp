/*
 * Puts message boxes, beeps and link opening behind replaceable functions, hands work to the GUI
 * thread, and ties each CWinApp to a module state. AfxMessageBox goes to the current application's
 * DoMessageBox, whose base version calls MessageBox, which uses the installed service or else
 * ShowNativeMessageBox. The three replaceable functions share one mutex; callers copy the function
 * under the lock and run it after the lock is released.
 */
#include "platform/ui/app.h"

#include "platform/ui/hwnd.h"
#include "platform/ui/resources.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <mutex>

namespace hv::ui {
namespace {
std::mutex g_seam_mutex;
MessageBoxService g_message_box;
BeepHook g_beep;
UrlOpener g_url_opener;
} // namespace

MessageBoxService SetMessageBoxService(MessageBoxService service) {
    std::lock_guard lock(g_seam_mutex);
    // After the swap the parameter holds the former service, which the caller can install again
    // later.
    std::swap(service, g_message_box);
    return service;
}

// Room beside a caption for a title bar's icon and buttons.
constexpr int kTitleBarButtons = 120;

int ShowNativeMessageBox(const MessageBoxRequest& r) {
    QMessageBox box(WidgetOf(r.parent));
    box.setWindowTitle(QString::fromStdString(r.caption));
    box.setText(QString::fromStdString(r.text));
    switch (r.type & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    struct B {
        QMessageBox::StandardButton qt;
        int id;
    };
    // Pairs each Qt button with the id the caller expects, in the order that the default button
    // number counts.
    std::vector<B> buttons;
    switch (r.type & MB_TYPEMASK) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
        buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons set;
    for (auto& b : buttons) set |= b.qt;
    box.setStandardButtons(set);
    // The default button number sits in bits 8 to 11: MB_DEFBUTTON2 is 0x100, which gives 1, so
    // MB_YESNO starts on No. A number beyond the last button sets no default here.
    const size_t def = ((r.type & MB_DEFMASK) >> 8);
    if (def < buttons.size()) box.setDefaultButton(buttons[def].qt);
    // The box is as wide as its caption, which a window manager would otherwise cut
    // ("Com…ed") in the narrow box of a short message.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int caption = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                                .horizontalAdvance(box.windowTitle()) + kTitleBarButtons;
        // A spacer without height in a new bottom row, across all columns, widens the box without
        // changing its look. A caption 200 pixels wide asks for 320.
        grid->addItem(new QSpacerItem(caption, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                      1, grid->columnCount());
    }
    box.exec();
    // When no button was clicked this is NoButton, which matches none of the pairs, so the
    // fallbacks below decide.
    const auto clicked = box.standardButton(box.clickedButton());
    for (auto& b : buttons)
        if (b.qt == clicked) return b.id;
    // Closed without a button: the platform answers Cancel, or the only button.
    for (auto& b : buttons)
        if (b.id == IDCANCEL) return IDCANCEL;
    // MB_OK gives IDOK here, but MB_YESNO and MB_ABORTRETRYIGNORE give IDCANCEL although they show
    // no Cancel button, so their callers must expect it.
    return buttons.size() == 1 ? buttons[0].id : IDCANCEL;
}

BeepHook SetBeepHook(BeepHook hook) {
    std::lock_guard lock(g_seam_mutex);
    std::swap(hook, g_beep);
    return hook;
}

bool IsGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

void RunOnGuiThreadAndWait(const std::function<void()>& work) {
    // A blocking queued call to the thread it is made from would wait for itself forever, and
    // without an application there is no event loop to run it.
    if (!qApp || IsGuiThread()) {
        work();
        return;
    }
    // Qt orders the call after what this thread did before and this thread's return after the
    // call; the flag states that order to the thread sanitizer too, which cannot see into
    // Qt's queue (the work usually reads and writes this thread's stack).
    std::atomic<bool> handed{false};
    // The flag's value is never tested; only the pairs matter. This store pairs with the load
    // before the work, and the store after the work with the load after the call.
    handed.store(true, std::memory_order_release);
    // Capturing by reference is sound only because the call blocks until the lambda has finished;
    // a plain queued call would outlive these locals.
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            (void)handed.load(std::memory_order_acquire);
            work();
            handed.store(false, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    (void)handed.load(std::memory_order_acquire);
}

void PostToGuiThread(std::function<void()> work) {
    // Without an application the work is dropped, not run later.
    if (!qApp) return;
    // Queued even when called on the GUI thread, so the work runs from the event loop, after the
    // caller's current handler.
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

UrlOpener SetUrlOpener(UrlOpener opener) {
    std::lock_guard lock(g_seam_mutex);
    std::swap(opener, g_url_opener);
    return opener;
}

bool OpenUrl(const std::string& url) {
    UrlOpener opener;
    {
        // The inner block ends the lock before the opener runs; a replacement that calls
        // SetUrlOpener would otherwise lock the same mutex twice.
        std::lock_guard lock(g_seam_mutex);
        opener = g_url_opener;
    }
    if (opener) return opener(url);
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}
} // namespace hv::ui

int MessageBox(HWND parent, LPCSTR text, LPCSTR caption, UINT type) {
    // A std::string cannot be built from a null pointer, so null text becomes empty and a null
    // caption "Error". A caption that is given but empty stays empty.
    hv::ui::MessageBoxRequest r{parent, text ? text : "", caption ? caption : "Error", type};
    hv::ui::MessageBoxService service;
    {
        // Holding the lock while a modal box is open would block other threads at these functions
        // until the user answers.
        std::lock_guard lock(hv::ui::g_seam_mutex);
        service = hv::ui::g_message_box;
    }
    return service ? service(r) : hv::ui::ShowNativeMessageBox(r);
}

BOOL MessageBeep(UINT type) {
    hv::ui::BeepHook hook;
    {
        std::lock_guard lock(hv::ui::g_seam_mutex);
        hook = hv::ui::g_beep;
    }
    if (hook) hook(type);
    else QApplication::beep();
    return TRUE;
}

// ---- CWinApp ----------------------------------------------------------------------------------
CWinApp::CWinApp(LPCTSTR app_name) : m_pszAppName(app_name ? app_name : "") {
    SetModuleState(&hv::ui::CurrentModuleState());
}

CWinApp::~CWinApp() {
    // Another application may have registered in this state since, and then its entry must stay.
    // The state must outlive this object, because it is read here.
    if (m_pModuleState && m_pModuleState->app == this) m_pModuleState->app = nullptr;
}

void CWinApp::SetModuleState(hv::ui::ModuleState* state) {
    // Leaves the old state before entering the new one, so no state keeps a pointer to an
    // application that moved away. Null only detaches.
    if (m_pModuleState && m_pModuleState->app == this) m_pModuleState->app = nullptr;
    m_pModuleState = state;
    if (state) state->app = this;
}

// The base ignores the help id; it is passed along for overrides.
int CWinApp::DoMessageBox(LPCTSTR text, UINT type, UINT) {
    HWND parent = GetActiveWindow();
    return MessageBox(parent, text, m_pszAppName.empty() ? "Error" : m_pszAppName.c_str(), type);
}

HICON CWinApp::LoadIcon(UINT id) const {
    return ::LoadIcon(m_pModuleState ? m_pModuleState->resources : nullptr, id);
}
HICON CWinApp::LoadIcon(LPCTSTR name) const {
    // A resource number may come disguised as a pointer: MAKEINTRESOURCE(101) is the pointer value
    // 101 and loads icon 101. A real name gives null.
    if (IS_INTRESOURCE(name)) return LoadIcon(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)));
    return nullptr;
}
HCURSOR CWinApp::LoadCursor(UINT id) const {
    return ::LoadCursor(m_pModuleState ? m_pModuleState->resources : nullptr, id);
}
HCURSOR CWinApp::LoadStandardCursor(UINT id) const { return ::LoadCursor(nullptr, id); }

// The answer depends on the module state current at the call, and is null when no application is
// registered there.
CWinApp* AfxGetApp() { return hv::ui::CurrentModuleState().app; }
HINSTANCE AfxGetResourceHandle() { return hv::ui::CurrentModuleState().resources; }
void AfxSetResourceHandle(HINSTANCE h) { hv::ui::CurrentModuleState().resources = h; }

int AfxMessageBox(LPCTSTR text, UINT type, UINT help_id) {
    // The virtual call lets a library's own application object take over its message boxes.
    if (CWinApp* app = AfxGetApp()) return app->DoMessageBox(text, type, help_id);
    return MessageBox(GetActiveWindow(), text, "Error", type);
}

int AfxMessageBox(UINT text_id, UINT type, UINT help_id) {
    CString text;
    text.LoadString(text_id);
    // Unless a help id is given, the text's number serves as one: AfxMessageBox(500) passes 500,
    // while an explicit 0 stays 0.
    return AfxMessageBox(text.c_str(), type, help_id == UINT(-1) ? text_id : help_id);
}
