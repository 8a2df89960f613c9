/*
 * Answers Win32-style window calls with Qt widgets. A function that takes a handle first turns it
 * into a widget through WidgetOf and gives FALSE, 0 or a null or empty result when no live widget
 * has that address; otherwise it works on the widget directly. Control id, class name and style
 * bits are Qt properties on the widget, while the visible and enabled bits are read from Qt's own
 * state. Child and sibling lookups share one list, made up of widgets that carry a control id. As
 * with all QWidget code, the calls belong on the GUI thread.
 */
#include "platform/ui/hwnd.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>
#include <cstring>

namespace hv::ui {

// The pointer is only compared, not followed, until it is found in the list. Each call builds the
// list of all widgets, so convert a handle once per function and keep the widget pointer.
QWidget* WidgetOf(HWND h) {
    if (!h) return nullptr;
    auto* w = reinterpret_cast<QWidget*>(h);
    // A stale handle must not be dereferenced: check it against the live widgets.
    return QApplication::allWidgets().contains(w) ? w : nullptr;
}

std::string ClassNameOfWidget(const QWidget* w) {
    if (!w) return {};
    // An explicit class name wins over the widget's type: the HTML dialog, for example, reports
    // its own name and not "#32770".
    const QVariant v = w->property("hvClass");
    if (v.isValid()) return v.toString().toStdString();
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QGroupBox*>(w)) return "Button";
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
        qobject_cast<const QTextEdit*>(w))
        return "Edit";
    if (qobject_cast<const QLabel*>(w)) return "Static";
    if (qobject_cast<const QComboBox*>(w)) return "ComboBox";
    if (qobject_cast<const QListWidget*>(w)) return "ListBox";
    if (qobject_cast<const QTreeWidget*>(w)) return "SysListView32";
    if (qobject_cast<const QProgressBar*>(w)) return "msctls_progress32";
    if (qobject_cast<const QAbstractSlider*>(w)) return "msctls_trackbar32";
    // "#32770" is the class name Windows gives to dialogs; here it stands for any top-level widget
    // not matched above.
    return w->isWindow() ? "#32770" : "HvWindow";
}

void SetControlId(QWidget* w, int id) {
    if (w) w->setProperty("hvId", id);
}
// 0 means a null widget, an id never set, or a real id of 0. ChildWindows therefore tests whether
// the property exists instead of calling this.
int ControlId(const QWidget* w) { return w ? w->property("hvId").toInt() : 0; }
DWORD StyleOf(const QWidget* w) {
    if (!w) return 0;
    DWORD s = w->property("hvStyle").toUInt();
    // The stored copies of these two bits are dropped and worked out afresh, so setting them with
    // SetStyleBits neither shows nor disables a widget.
    s &= ~(WS_VISIBLE | WS_DISABLED);
    // isHidden looks at the widget's own state: a child that is not itself hidden keeps WS_VISIBLE
    // while its parent is hidden.
    if (!w->isHidden()) s |= WS_VISIBLE;
    // Qt counts a widget as disabled when its parent is, so such a child reports WS_DISABLED too.
    if (!w->isEnabled()) s |= WS_DISABLED;
    return s;
}
// Stores the bits for StyleOf to read; the widget's look and behaviour stay as they are.
void SetStyleBits(QWidget* w, DWORD style) {
    if (w) w->setProperty("hvStyle", static_cast<uint>(style));
}
DWORD ExStyleOf(const QWidget* w) { return w ? w->property("hvExStyle").toUInt() : 0; }
void SetExStyleBits(QWidget* w, DWORD ex_style) {
    if (w) w->setProperty("hvExStyle", static_cast<uint>(ex_style));
}

// Letters, digits and function keys are consecutive in both sets of codes, so an offset is enough:
// Key_C is 'A' + 2, which is 'C', and Key_F5 is VK_F1 + 4.
UINT VirtualKeyFromQt(int k) {
    if (k >= Qt::Key_A && k <= Qt::Key_Z) return static_cast<UINT>('A' + (k - Qt::Key_A));
    if (k >= Qt::Key_0 && k <= Qt::Key_9) return static_cast<UINT>('0' + (k - Qt::Key_0));
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return static_cast<UINT>(VK_F1 + (k - Qt::Key_F1));
    switch (k) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as a key of its own; Win32 has one Tab key and a separate Shift state.
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
    }
}
} // namespace hv::ui

using hv::ui::HwndOf;
using hv::ui::WidgetOf;

BOOL IsWindow(HWND h) { return WidgetOf(h) != nullptr; }

// A child's parent; of a top-level window (whose parent widget is its owner) only a pop-up
// names its owner, an overlapped window has no parent.
HWND GetParent(HWND h) {
    QWidget* w = WidgetOf(h);
    if (!w) return nullptr;
    if (w->isWindow() && !(hv::ui::StyleOf(w) & WS_POPUP)) return nullptr;
    return HwndOf(w->parentWidget());
}

// The order is that of Qt's child list, which changes when a widget is raised or lowered: a raised
// one moves to the end. First, last, next and previous in GetWindow follow it.
static QList<QWidget*> ChildWindows(QWidget* w) {
    QList<QWidget*> out;
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (c && !c->isWindow() && c->property("hvId").isValid()) out.push_back(c);
    }
    // Widgets the UI layer did not make (inner parts of Qt's own widgets) are not windows.
    return out;
}

// Searches direct children only. If two share an id, the one earlier in the child list is
// returned.
HWND GetDlgItem(HWND dialog, int id) {
    QWidget* w = WidgetOf(dialog);
    if (!w) return nullptr;
    for (QWidget* c : ChildWindows(w))
        if (hv::ui::ControlId(c) == id) return HwndOf(c);
    return nullptr;
}

int GetDlgCtrlID(HWND h) { return hv::ui::ControlId(WidgetOf(h)); }

HWND GetWindow(HWND h, UINT relation) {
    QWidget* w = WidgetOf(h);
    if (!w) return nullptr;
    if (relation == GW_CHILD) {
        const auto kids = ChildWindows(w);
        return kids.isEmpty() ? nullptr : HwndOf(kids.front());
    }
    // Answered before the sibling code, which turns top-level windows away.
    if (relation == GW_OWNER) return w->isWindow() ? HwndOf(w->parentWidget()) : nullptr;
    QWidget* p = w->parentWidget();
    if (!p || w->isWindow()) return nullptr;
    const auto sibs = ChildWindows(p);
    // -1 when the window has no control id and so is not in the list; next and previous then give
    // nullptr. Among three siblings, index 0 has no previous and index 2 no next.
    const int i = static_cast<int>(sibs.indexOf(w));
    switch (relation) {
    case GW_HWNDFIRST: return HwndOf(sibs.front());
    case GW_HWNDLAST: return HwndOf(sibs.back());
    case GW_HWNDNEXT: return i >= 0 && i + 1 < sibs.size() ? HwndOf(sibs[i + 1]) : nullptr;
    case GW_HWNDPREV: return i > 0 ? HwndOf(sibs[i - 1]) : nullptr;
    default: return nullptr;
    }
}

int GetClassName(HWND h, LPSTR buffer, int size) {
    QWidget* w = WidgetOf(h);
    if (!w || !buffer || size <= 0) return 0;
    const std::string name = hv::ui::ClassNameOfWidget(w);
    // `size` includes the closing zero: with size 5, "Button" is cut to "Butt" and 4 is returned.
    const int n = std::min<int>(static_cast<int>(name.size()), size - 1);
    memcpy(buffer, name.data(), static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
}

BOOL GetWindowRect(HWND h, LPRECT r) {
    QWidget* w = WidgetOf(h);
    if (!w || !r) return FALSE;
    // The right and bottom edges lie just outside the window, as in Win32, so they are computed
    // from the size: left 10 and width 100 give 110, where QRect::right() would give 109.
    QRect g;
    if (w->isWindow()) {
        g = w->frameGeometry();
    } else {
        g = QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    }
    *r = RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    return TRUE;
}

BOOL GetClientRect(HWND h, LPRECT r) {
    QWidget* w = WidgetOf(h);
    if (!w || !r) return FALSE;
    *r = RECT{0, 0, w->width(), w->height()};
    return TRUE;
}

// Converts the point in place; ClientToScreen is the inverse.
BOOL ScreenToClient(HWND h, LPPOINT p) {
    QWidget* w = WidgetOf(h);
    if (!w || !p) return FALSE;
    const QPoint q = w->mapFromGlobal(QPoint(p->x, p->y));
    p->x = q.x();
    p->y = q.y();
    return TRUE;
}

BOOL ClientToScreen(HWND h, LPPOINT p) {
    QWidget* w = WidgetOf(h);
    if (!w || !p) return FALSE;
    const QPoint q = w->mapToGlobal(QPoint(p->x, p->y));
    p->x = q.x();
    p->y = q.y();
    return TRUE;
}

// The steps run in a fixed order: move, resize, restack, then show or hide, so a window shown by
// this call already has its new place and size. The SWP_NO flags each leave out one step.
BOOL SetWindowPos(HWND h, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
    QWidget* w = WidgetOf(h);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!(flags & SWP_NOMOVE)) w->move(x, y);
    if (!(flags & SWP_NOSIZE)) {
        // For a top-level window the size given includes the frame.
        if (w->isWindow()) {
            // Takes the frame off, as Qt's resize sets the inner size: with a frame of 408 x 330
            // around 400 x 300, a request for 500 x 400 becomes 492 x 370.
            const QRect f = w->frameGeometry(), g = w->geometry();
            cx -= f.width() - g.width();
            cy -= f.height() - g.height();
        }
        // A dialog is fixed for the user, not for the program.
        if (w->minimumSize() == w->maximumSize()) w->setFixedSize(std::max(0, cx), std::max(0, cy));
        else w->resize(std::max(0, cx), std::max(0, cy));
    }
    if (!(flags & SWP_NOZORDER)) {
        QWidget* after = WidgetOf(insert_after);
        // stackUnder works between siblings. A null insert_after means the top; any other handle
        // that is no sibling leaves the order alone.
        if (after && after->parentWidget() == w->parentWidget()) w->stackUnder(after);
        else if (!insert_after) w->raise();
    }
    if (flags & SWP_SHOWWINDOW) w->show();
    // Comes after the show step, so a call with both flags ends hidden.
    if (flags & SWP_HIDEWINDOW) w->hide();
    return TRUE;
}

BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL) {
    // Without SWP_NOZORDER the null insert_after would raise the window.
    return SetWindowPos(h, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL ShowWindow(HWND h, int cmd) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    // Read before the switch, since the result is the earlier visibility and not success; FALSE
    // can also mean a dead handle.
    const BOOL was_visible = !w->isHidden();
    switch (cmd) {
    case SW_HIDE: w->hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE: w->showMinimized(); break;
    case SW_SHOWMAXIMIZED: w->showMaximized(); break;
    case SW_RESTORE: w->showNormal(); break;
    default: w->show(); break;
    }
    return was_visible;
}

BOOL EnableWindow(HWND h, BOOL enable) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    // The result is whether the window was disabled before, so TRUE does not mean that the call
    // changed anything.
    const BOOL was_disabled = !w->isEnabled();
    w->setEnabled(enable != FALSE);
    return was_disabled;
}

BOOL IsWindowEnabled(HWND h) {
    QWidget* w = WidgetOf(h);
    return w && w->isEnabled();
}

BOOL IsWindowVisible(HWND h) {
    QWidget* w = WidgetOf(h);
    // Unlike the WS_VISIBLE bit from StyleOf, this is false for a child whose parent is hidden.
    return w && w->isVisible();
}

static QString TextOf(QWidget* w) {
    // Tested first: a top-level widget's text is its caption, whatever its type.
    if (w->isWindow()) return w->windowTitle();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) return p->toPlainText();
    if (auto* t = qobject_cast<QTextEdit*>(w)) return t->toPlainText();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    // For widgets without a text of their own, this is what SetWindowText last stored.
    return w->property("hvText").toString();
}

BOOL SetWindowText(HWND h, LPCSTR text) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    // Text is taken as UTF-8, and null clears it.
    const QString s = QString::fromUtf8(text ? text : "");
    if (w->isWindow()) w->setWindowTitle(s);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(s);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(s);
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(s);
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(s);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->setPlainText(s);
    else if (auto* t = qobject_cast<QTextEdit*>(w)) t->setPlainText(s);
    else if (auto* c = qobject_cast<QComboBox*>(w)) {
        // A combo box that cannot be edited keeps its chosen item, so TextOf goes on reporting
        // that item.
        if (c->isEditable()) c->setEditText(s);
    }
    // Stored for every kind of widget, as TextOf falls back on it for the types it does not know.
    w->setProperty("hvText", s);
    w->update();
    return TRUE;
}

std::string GetWindowTextString(HWND h) {
    QWidget* w = WidgetOf(h);
    return w ? TextOf(w).toStdString() : std::string();
}

int GetWindowText(HWND h, LPSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    const std::string s = GetWindowTextString(h);
    // Counted in bytes of UTF-8, closing zero included: "Hello" into a buffer of 4 gives "Hel" and
    // returns 3.
    const int n = std::min<int>(static_cast<int>(s.size()), size - 1);
    memcpy(buffer, s.data(), static_cast<size_t>(n));
    buffer[n] = 0;
    return n;
}

BOOL InvalidateRect(HWND h, const RECT* r, BOOL) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    // RECT holds edges and QRect a size: left 10 and right 30 become a width of 20. A null
    // rectangle means the whole window.
    if (r) w->update(QRect(r->left, r->top, r->right - r->left, r->bottom - r->top));
    else w->update();
    return TRUE;
}

BOOL UpdateWindow(HWND h) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    // repaint draws at once, while the update used by InvalidateRect waits for the event loop.
    w->repaint();
    return TRUE;
}

BOOL DestroyWindow(HWND h) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    w->hide();
    // Deleted at once along with its child widgets, so their handles are dead on return and no
    // widget pointer to them may be used afterwards.
    delete w;
    return TRUE;
}

HWND GetActiveWindow() {
    if (!qApp) return nullptr; // no application, no windows (a page test without a display)
    // A modal dialog comes first because it takes the input even when Qt names another active
    // window or none.
    if (QWidget* m = QApplication::activeModalWidget()) return HwndOf(m);
    return HwndOf(QApplication::activeWindow());
}
// Knows this application's windows only; another program's window in front is not reported.
HWND GetForegroundWindow() { return GetActiveWindow(); }
HWND GetFocus() { return HwndOf(QApplication::focusWidget()); }
HWND SetFocus(HWND h) {
    // Read before the change, as the result is the former focus. A null or stale handle leaves the
    // focus where it is.
    HWND old = GetFocus();
    if (QWidget* w = WidgetOf(h)) w->setFocus();
    return old;
}
// The null handle names no widget, so GetWindowRect on it returns FALSE; the screen size comes
// from GetSystemMetrics.
HWND GetDesktopWindow() { return nullptr; }

HWND GetCapture() { return HwndOf(QWidget::mouseGrabber()); }
HWND SetCapture(HWND h) {
    // As in SetFocus, the earlier holder is read first, and a dead handle leaves the grab
    // unchanged.
    HWND old = GetCapture();
    if (QWidget* w = WidgetOf(h)) w->grabMouse();
    return old;
}
BOOL ReleaseCapture() {
    if (QWidget* w = QWidget::mouseGrabber()) w->releaseMouse();
    // TRUE even when no widget had the mouse.
    return TRUE;
}

int GetSystemMetrics(int index) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the metrics are those of a 1024 x 768 display.
    const QRect g = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
    const QRect a = screen ? screen->availableGeometry() : g;
    switch (index) {
    case SM_CXSCREEN: return g.width();
    case SM_CYSCREEN: return g.height();
    // The full-screen sizes use the available area, which leaves out space the desktop reserves,
    // such as a taskbar.
    case SM_CXFULLSCREEN: return a.width();
    case SM_CYFULLSCREEN: return a.height();
    // From here on the values are fixed and do not follow the Qt style or the screen's scale.
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 16;
    case SM_CYCAPTION: return 19;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CYMENU: return 19;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXDRAG:
    case SM_CYDRAG: return 4;
    // An index not listed gives 0, which a caller cannot tell from a real size of zero.
    default: return 0;
    }
}
