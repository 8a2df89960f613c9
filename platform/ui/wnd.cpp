/*
 * Joins window objects (CWnd) to Qt widgets and carries events, messages and commands between
 * them. A widget's permanent CWnd is kept as a property on it; an event filter turns Qt events
 * into calls of the CWnd's handlers, while SendMessage goes through WindowProc. Commands and
 * notifications are offered first to the control that sent them, then to the handlers stored by
 * id. A widget comes to a CWnd by CreateEx, which makes it owner, or by Attach and SubclassWindow,
 * which do not. Destroying the widget clears the handle and ends in PostNcDestroy, where the
 * object may delete itself.
 */
#include "platform/ui/wnd.h"

#include "platform/ui/app.h"
#include "platform/ui/resources.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <strings.h>

using hv::ui::HwndOf;
using hv::ui::WidgetOf;

// ---- command targets --------------------------------------------------------------------------
BOOL CCmdTarget::OnCmdMsg(UINT id, int code, void*, void*) {
    // The exact pair of id and code wins over a range, so one id inside a range can have a handler
    // of its own.
    auto it = handlers_.find({id, code});
    if (it != handlers_.end()) {
        auto handler = it->second; // the handler may change the map
        handler();
        return TRUE;
    }
    // Ranges serve plain commands only. Both ends belong to the range, and where two ranges
    // overlap the one registered first answers.
    if (code == 0) {
        for (auto& [first, last, fn] : ranges_)
            if (id >= first && id <= last) {
                auto handler = fn;
                handler(id);
                return TRUE;
            }
    }
    return FALSE;
}
void CCmdTarget::OnCommandId(UINT id, std::function<void()> handler) { handlers_[{id, 0}] = std::move(handler); }
void CCmdTarget::OnNotifyId(UINT id, UINT code, std::function<void()> handler) {
    // The cast to int must match the one in CWnd::OnNotify, or the lookup would miss codes that
    // lie above the range of int.
    handlers_[{id, static_cast<int>(code)}] = std::move(handler);
}
void CCmdTarget::OnCommandRange(UINT first, UINT last, std::function<void(UINT)> handler) {
    ranges_.emplace_back(first, last, std::move(handler));
}

// ---- a CWnd's hold on its widget ----------------------------------------------------------------
namespace hv::ui {
namespace {
constexpr const char* kPermanent = "hvCWnd";
constexpr const char* kTemporary = "hvTempCWnd";

// Forwards a widget's events to its CWnd.
class WndBridge : public QObject {
public:
    // The bridge is a child of the widget and goes with it. wnd_ becomes null on Detach or
    // destruction, and events that still arrive after that are passed by.
    WndBridge(CWnd* wnd, QObject* parent) : QObject(parent), wnd_(wnd) {}
    CWnd* wnd_;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || !wnd_ || wnd_->m_hWnd != HwndOf(w)) return false;
        auto pt = [&](QMouseEvent* m) { return POINT{m->position().toPoint().x(), m->position().toPoint().y()}; };
        auto keys = [&](QMouseEvent* m) { return MouseKeyFlags(m->buttons(), m->modifiers()); };
        switch (e->type()) {
        case QEvent::Resize:
            // The handlers are called directly and not through WindowProc, so an override of
            // WindowProc does not see the sizes, mouse moves or focus changes that Qt reports; an
            // override of the handler does.
            wnd_->OnSize(0, w->width(), w->height());
            break;
        case QEvent::Show: wnd_->OnShowWindow(TRUE, 0); break;
        case QEvent::Hide: wnd_->OnShowWindow(FALSE, 0); break;
        case QEvent::MouseButtonPress: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() == Qt::LeftButton) wnd_->OnLButtonDown(keys(m), pt(m));
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() == Qt::LeftButton) wnd_->OnLButtonUp(keys(m), pt(m));
            else if (m->button() == Qt::RightButton) wnd_->OnRButtonUp(keys(m), pt(m));
            break;
        }
        case QEvent::MouseButtonDblClick: {
            auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() == Qt::LeftButton) wnd_->OnLButtonDblClk(keys(m), pt(m));
            break;
        }
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(e);
            wnd_->OnMouseMove(keys(m), pt(m));
            break;
        }
        case QEvent::Leave: wnd_->OnMouseLeave(); break;
        case QEvent::FocusIn: wnd_->OnSetFocus(nullptr); break;
        case QEvent::FocusOut: wnd_->OnKillFocus(nullptr); break;
        default: break;
        }
        // The filter swallows nothing: the widget's own Qt handling follows after the CWnd has
        // seen the event.
        return false;
    }
};

// Key presses pass through PreTranslateMessage of the CWnds from the focused widget up.
class KeyFilter : public QObject {
protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        auto* w = qobject_cast<QWidget*>(o);
        if (!w) return false;
        // Qt offers an ignored key to the parent with the same event: not a new key.
        if (e == last_event_ && last_receiver_ && w == last_receiver_->parentWidget()) {
            // Moving the mark up one level lets the next parent be recognised in turn. The
            // receiver is compared besides the address because a later key event can be created at
            // the same address.
            last_receiver_ = w;
            return false;
        }
        last_event_ = e;
        last_receiver_ = w;
        auto* k = static_cast<QKeyEvent*>(e);
        MSG msg{};
        msg.hwnd = HwndOf(w);
        msg.message = WM_KEYDOWN;
        msg.wParam = VirtualKeyFromQt(k->key());
        if (!msg.wParam) return false;
        for (QWidget* p = w; p; p = p->parentWidget()) {
            if (CWnd* c = CWnd::FromHandlePermanent(HwndOf(p)))
                if (c->PreTranslateMessage(&msg)) return true;
            // The walk ends at the top of the window: a dialog's keys are not offered to the
            // window that owns it, though that one is its Qt parent.
            if (p->isWindow()) break;
        }
        return false;
    }

private:
    QEvent* last_event_ = nullptr;
    QPointer<QWidget> last_receiver_;
};

void InstallKeyFilter() {
    static KeyFilter* filter = nullptr;
    // AttachWidget calls this each time, but the filter is installed once. Before the application
    // object exists nothing happens, and a later call does the work.
    if (!filter && qApp) {
        filter = new KeyFilter;
        filter->setParent(qApp);
        qApp->installEventFilter(filter);
    }
}

// The default action for a message, chosen by the type of the Qt widget; both CWnd::DefWindowProc
// and SendMessage to a widget without a CWnd end here. A null widget and an unknown message answer
// 0.
LRESULT DefaultControlMessage(QWidget* w, UINT msg, WPARAM wp, LPARAM lp) {
    if (!w) return 0;
    switch (msg) {
    case EM_SETREADONLY:
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setReadOnly(wp != 0);
        else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->setReadOnly(wp != 0);
        else if (auto* t = qobject_cast<QTextEdit*>(w)) t->setReadOnly(wp != 0);
        else return FALSE;
        SetStyleBits(w, wp ? (StyleOf(w) | ES_READONLY) : (StyleOf(w) & ~ES_READONLY));
        return TRUE;
    case EM_LIMITTEXT:
        // A limit of 0 asks for the largest, which is 32767 characters here. Only single-line
        // edits take a limit; other widgets are left as they are.
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->setMaxLength(wp ? static_cast<int>(wp) : 32767);
        return 0;
    case BM_GETCHECK:
        // QCheckBox is tested before its base QAbstractButton, and the partial state before
        // isChecked(), because Qt counts a partially checked box as checked.
        if (auto* b = qobject_cast<QCheckBox*>(w))
            return b->checkState() == Qt::PartiallyChecked ? BST_INDETERMINATE
                                                            : b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
        return 0;
    case BM_SETCHECK:
        if (auto* b = qobject_cast<QCheckBox*>(w)) {
            b->setCheckState(wp == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                     : wp ? Qt::Checked : Qt::Unchecked);
        } else if (auto* b2 = qobject_cast<QAbstractButton*>(w)) {
            b2->setChecked(wp != 0);
        }
        return 0;
    case WM_SETTEXT: return ::SetWindowText(HwndOf(w), reinterpret_cast<LPCSTR>(lp));
    case WM_ENABLE: w->setEnabled(wp != 0); return 0;
    case WM_CLOSE: w->close(); return 0;
    default: return 0;
    }
}
} // namespace
} // namespace hv::ui

// ---- CWnd --------------------------------------------------------------------------------------------
CWnd::CWnd() = default;

CWnd::~CWnd() {
    QWidget* w = widget();
    if (w) {
        if (owns_widget_) {
            // The property goes first so that no lookup finds the half-destroyed object. Deleting
            // the widget still leads to PostNcDestroy, but inside this destructor that is CWnd's
            // own empty version and not CView's, so the object is not deleted a second time.
            w->setProperty(hv::ui::kPermanent, QVariant());
            m_hWnd = nullptr;
            delete w;
        } else {
            Detach();
        }
    }
}

QWidget* CWnd::widget() const { return WidgetOf(m_hWnd); }

CWnd* CWnd::FromHandlePermanent(HWND h) {
    QWidget* w = WidgetOf(h);
    if (!w) return nullptr;
    return reinterpret_cast<CWnd*>(w->property(hv::ui::kPermanent).value<quintptr>());
}

// Gives the permanent object if there is one, otherwise the widget's single temporary object, made
// on first need, so repeated calls return the same pointer. The caller does not own it. A
// temporary is a plain CWnd that SendMessage and reflection pass over, since they look for
// permanent objects only.
CWnd* CWnd::FromHandle(HWND h) {
    QWidget* w = WidgetOf(h);
    if (!w) return nullptr;
    if (CWnd* p = FromHandlePermanent(h)) return p;
    if (auto t = w->property(hv::ui::kTemporary).value<quintptr>()) return reinterpret_cast<CWnd*>(t);
    // A temporary object that lives as long as the widget.
    auto* temp = new CWnd;
    temp->m_hWnd = h;
    w->setProperty(hv::ui::kTemporary, QVariant::fromValue(reinterpret_cast<quintptr>(temp)));
    QObject::connect(w, &QObject::destroyed, [temp] {
        // With the handle cleared, the destructor finds no widget and leaves alone the one now
        // being destroyed.
        temp->m_hWnd = nullptr;
        delete temp;
    });
    return temp;
}

void CWnd::AttachWidget(QWidget* w) {
    m_hWnd = HwndOf(w);
    w->setProperty(hv::ui::kPermanent, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
    // Keeps an id already set by CreateEx or SubclassWindow; only a widget without one gets 0.
    if (!w->property("hvId").isValid()) hv::ui::SetControlId(w, 0);
    auto* bridge = new hv::ui::WndBridge(this, w);
    bridge->setObjectName("hvBridge");
    w->installEventFilter(bridge);
    // Runs while the widget is being destroyed (the bridge, its child, still exists).
    QObject::connect(w, &QObject::destroyed, bridge, [bridge] {
        if (CWnd* wnd = bridge->wnd_) {
            // Cleared before the call, since WidgetDestroyed may delete the CWnd and the bridge
            // must not reach it afterwards.
            bridge->wnd_ = nullptr;
            wnd->WidgetDestroyed();
        }
    });
    hv::ui::InstallKeyFilter();
    // Comes last so that the hook finds the handle, the lookup and the events in place. Ownership
    // is not settled yet: the callers set owns_widget_ after this returns.
    OnWidgetAttached();
}

void CWnd::OnWidgetAttached() {}

void CWnd::WidgetDestroyed() {
    m_hWnd = nullptr;
    timers_.clear(); // the timers were the widget's children
    // Must stay the last statement, because an override may delete this object, as CView's does.
    PostNcDestroy();
}

BOOL CWnd::Attach(HWND h) {
    QWidget* w = WidgetOf(h);
    if (!w || m_hWnd || FromHandlePermanent(h)) return FALSE;
    AttachWidget(w);
    owns_widget_ = false;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (QWidget* w = widget()) {
        w->setProperty(hv::ui::kPermanent, QVariant());
        // A widget detached and attached again before the events ran still has the earlier
        // bridge, to be deleted later: only this window's own is taken away.
        for (auto* bridge : w->findChildren<hv::ui::WndBridge*>("hvBridge", Qt::FindDirectChildrenOnly)) {
            if (bridge->wnd_ != this) continue;
            bridge->wnd_ = nullptr;
            w->removeEventFilter(bridge);
            // Deleted later because Detach may be running inside a handler that this very bridge
            // is calling.
            bridge->deleteLater();
        }
    }
    // The widget lives on and would keep firing these timers, which are its children, into a CWnd
    // that has left it.
    for (auto& [id, t] : timers_) delete t;
    timers_.clear();
    m_hWnd = nullptr;
    owns_widget_ = false;
    return h;
}

// A class that needs a particular widget overrides this. Null makes SubclassWindow attach the
// existing widget and CreateEx choose one by class name.
QWidget* CWnd::CreateControlWidget(QWidget*) { return nullptr; }

// When CreateControlWidget supplies a widget, the old one is deleted: h and pointers to the old
// widget are dead afterwards, and m_hWnd is a different handle. Whatever the new widget needs from
// the old control must therefore be copied before the delete.
BOOL CWnd::SubclassWindow(HWND h) {
    QWidget* old = WidgetOf(h);
    if (!old || m_hWnd) return FALSE;
    QWidget* repl = CreateControlWidget(old->parentWidget());
    if (!repl) return Attach(h);
    // Our own widget takes the template control's place.
    repl->setGeometry(old->geometry());
    hv::ui::SetControlId(repl, hv::ui::ControlId(old));
    repl->setProperty("hvClass", QString::fromStdString(hv::ui::ClassNameOfWidget(old)));
    hv::ui::SetStyleBits(repl, hv::ui::StyleOf(old));
    hv::ui::SetExStyleBits(repl, hv::ui::ExStyleOf(old));
    // Where GetWindowText reads it for this kind of widget (a button's or label's text).
    ::SetWindowText(hv::ui::HwndOf(repl), ::GetWindowTextString(h).c_str());
    repl->setEnabled(old->isEnabled());
    repl->setFocusPolicy(old->focusPolicy());
    repl->setFont(old->font());
    repl->stackUnder(old);
    // Placed directly after the old control in the tab order, the replacement takes over that
    // position when the old one is deleted.
    if (old->focusPolicy() != Qt::NoFocus) QWidget::setTabOrder(old, repl);
    // Shown or hidden as the control was made to be. One shown or hidden by nobody yet is left
    // to show with its window (or the layout it joins): a control just made in a window on
    // screen reads as hidden until then, and hiding its replacement kept it out of sight.
    if (old->testAttribute(Qt::WA_WState_ExplicitShowHide)) repl->setVisible(!old->isHidden());
    delete old;
    AttachWidget(repl);
    owns_widget_ = false;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    if (!parent) return FALSE;
    HWND h = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
    return h ? SubclassWindow(h) : FALSE;
}

BOOL CWnd::CreateEx(DWORD ex_style, LPCTSTR class_name, LPCTSTR window_name, DWORD style, int x, int y, int cx,
                    int cy, HWND parent, UINT id) {
    if (m_hWnd) return FALSE;
    QWidget* pw = WidgetOf(parent);
    if (parent && !pw) return FALSE;
    const bool child = (style & WS_CHILD) != 0;
    if (child && !pw) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE); // a child window needs a parent
        return FALSE;
    }
    QWidget* w = CreateControlWidget(child ? pw : nullptr);
    const std::string cls = class_name ? class_name : "";
    if (!w) {
        if (cls.empty() || strcasecmp(cls.c_str(), "AfxWnd") == 0) w = hv::ui::NewPlainWindow(child ? pw : nullptr);
        else w = hv::ui::CreateControlOfClass(cls, style, window_name ? window_name : "", child ? pw : nullptr);
    }
    if (!w->property("hvClass").isValid()) w->setProperty("hvClass", cls.empty() ? "AfxWnd" : cls.c_str());
    if (!child) {
        // Qt::Window keeps it a window of its own although it has a parent; the parent acts as its
        // owner and deletes it along with itself.
        w->setParent(pw, Qt::Window);
        w->setWindowTitle(QString::fromUtf8(window_name ? window_name : ""));
    } else if (window_name) {
        ::SetWindowText(HwndOf(w), window_name);
    }
    hv::ui::SetControlId(w, static_cast<int>(id));
    hv::ui::SetStyleBits(w, style);
    hv::ui::SetExStyleBits(w, ex_style);
    // A border outside the client area, as the platform draws it.
    if ((style & WS_BORDER) && dynamic_cast<QLabel*>(w) == nullptr && w->inherits("QWidget") &&
        !qobject_cast<QFrame*>(w))
        w->setProperty("hvBorder", 1);
    w->setGeometry(x, y, cx, cy);
    w->setEnabled(!(style & WS_DISABLED));
    AttachWidget(w);
    owns_widget_ = true;
    // Shown only after AttachWidget so that the first OnSize and OnShowWindow reach the CWnd: Qt
    // holds back the resize event of a hidden widget until it is shown.
    if (style & WS_VISIBLE) w->show();
    return TRUE;
}

BOOL CWnd::CreateEx(DWORD ex_style, LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r,
                    CWnd* parent, UINT id) {
    return CreateEx(ex_style, class_name, window_name, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                    parent ? parent->m_hWnd : nullptr, id);
}

BOOL CWnd::Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, class_name, window_name, style | WS_CHILD, r, parent, id);
}

BOOL CWnd::DestroyWindow() {
    QWidget* w = widget();
    if (!w) return FALSE;
    // Runs while the widget and its children still exist, so an override can still read its
    // controls.
    OnDestroy();
    w->hide();
    delete w; // the destroyed signal clears m_hWnd and calls PostNcDestroy
    // The CWnd itself may be gone by now (a CView deletes itself), so no member may be used after
    // the delete.
    return TRUE;
}

LRESULT CWnd::SendMessage(UINT msg, WPARAM wp, LPARAM lp) { return ::SendMessage(m_hWnd, msg, wp, lp); }
BOOL CWnd::PostMessage(UINT msg, WPARAM wp, LPARAM lp) { return ::PostMessage(m_hWnd, msg, wp, lp); }

LRESULT CWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_COMMAND:
        if (OnCommand(wp, lp)) return 0;
        break;
    case WM_NOTIFY: {
        // Handlers registered by id return nothing, so the sender then gets this 0; a control's
        // OnChildNotify can set another answer.
        LRESULT result = 0;
        if (OnNotify(wp, lp, &result)) return result;
        break;
    }
    case WM_TIMER: OnTimer(wp); return 0;
    case WM_PAINT: OnPaint(); return 0;
    case WM_SIZE: OnSize(static_cast<UINT>(wp), static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))); return 0;
    case WM_MOUSEMOVE:
        // Each half goes through short to keep its sign: 0xFFFB becomes -5, not 65531.
        OnMouseMove(static_cast<UINT>(wp), POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
        return 0;
    case WM_ERASEBKGND: return OnEraseBkgnd(CDC::FromHandle(reinterpret_cast<HDC>(wp)));
    default: break;
    }
    return DefWindowProc(msg, wp, lp);
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    return hv::ui::DefaultControlMessage(widget(), msg, wp, lp);
}

BOOL CWnd::OnCommand(WPARAM wp, LPARAM lp) {
    const UINT id = LOWORD(wp);
    const int code = HIWORD(wp);
    if (lp) {
        CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lp));
        LRESULT r = 0;
        // A command sent to the control itself is not reflected, hence the test against this. If
        // the control answers TRUE, the handlers of this window do not run.
        if (child && child != this && child->OnChildNotify(WM_COMMAND, wp, lp, &r)) return TRUE;
    }
    return OnCmdMsg(id, code, nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lp, LRESULT* result) {
    auto* h = reinterpret_cast<NMHDR*>(lp);
    if (!h) return FALSE;
    CWnd* child = FromHandlePermanent(h->hwndFrom);
    if (child && child != this && child->OnChildNotify(WM_NOTIFY, h->idFrom, lp, result)) return TRUE;
    return OnCmdMsg(static_cast<UINT>(h->idFrom), static_cast<int>(h->code), nullptr, nullptr);
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }
BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }
void CWnd::OnTimer(UINT_PTR) {}
void CWnd::OnPaint() {}
BOOL CWnd::OnEraseBkgnd(CDC* dc) {
    if (dc && dc->painter()) {
        RECT r;
        GetClientRect(&r);
        dc->FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
    }
    return TRUE;
}
void CWnd::OnSize(UINT, int, int) {}
void CWnd::OnShowWindow(BOOL, UINT) {}
void CWnd::OnLButtonDown(UINT, POINT) {}
void CWnd::OnLButtonUp(UINT, POINT) {}
void CWnd::OnLButtonDblClk(UINT, POINT) {}
void CWnd::OnRButtonUp(UINT, POINT) {}
void CWnd::OnMouseMove(UINT, POINT) {}
void CWnd::OnMouseLeave() {}
void CWnd::OnSetFocus(HWND) {}
void CWnd::OnKillFocus(HWND) {}
void CWnd::OnDestroy() {}
void CWnd::PostNcDestroy() {}

int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
CWnd* CWnd::GetTopLevelParent() const {
    QWidget* w = widget();
    return w ? FromHandle(HwndOf(w->window())) : nullptr;
}
CWnd* CWnd::GetWindow(UINT relation) const { return FromHandle(::GetWindow(m_hWnd, relation)); }

// The border width that CreateEx notes for a WS_BORDER window whose widget is not a QFrame: 1, or
// 0 where the property or the widget is missing.
static int BorderOf(HWND h) {
    QWidget* w = WidgetOf(h);
    return w ? w->property("hvBorder").toInt() : 0;
}

void CWnd::GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
void CWnd::GetClientRect(LPRECT r) const {
    ::GetClientRect(m_hWnd, r);
    const int b = BorderOf(m_hWnd);
    if (r && b) {
        // The border takes a pixel on each side, so a widget 100 wide has a client width of 98.
        // The origin stays (0, 0); the point conversions shift by the border instead.
        r->right -= 2 * b;
        r->bottom -= 2 * b;
    }
}
void CWnd::ScreenToClient(LPPOINT p) const {
    ::ScreenToClient(m_hWnd, p);
    const int b = BorderOf(m_hWnd);
    if (p && b) {
        p->x -= b;
        p->y -= b;
    }
}
void CWnd::ScreenToClient(LPRECT r) const {
    if (!r) return;
    ScreenToClient(reinterpret_cast<LPPOINT>(&r->left));
    ScreenToClient(reinterpret_cast<LPPOINT>(&r->right));
}
void CWnd::ClientToScreen(LPPOINT p) const {
    // The border is added before the conversion, and ScreenToClient subtracts it after its own, so
    // the two undo each other. With a widget at screen (50, 60) and a border of 1, client (0, 0)
    // is screen (51, 61).
    const int b = BorderOf(m_hWnd);
    if (p && b) {
        p->x += b;
        p->y += b;
    }
    ::ClientToScreen(m_hWnd, p);
}
void CWnd::ClientToScreen(LPRECT r) const {
    if (!r) return;
    ClientToScreen(reinterpret_cast<LPPOINT>(&r->left));
    ClientToScreen(reinterpret_cast<LPPOINT>(&r->right));
}
BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
    return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}
void CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL repaint) { ::MoveWindow(m_hWnd, x, y, cx, cy, repaint); }
void CWnd::MoveWindow(LPCRECT r, BOOL repaint) {
    if (r) MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
}
BOOL CWnd::ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
void CWnd::SetWindowText(LPCTSTR text) { ::SetWindowText(m_hWnd, text); }
HICON CWnd::SetIcon(HICON icon, BOOL) {
    QWidget* w = hv::ui::WidgetOf(m_hWnd);
    if (const QImage* image = icon ? hv::ui::ImageOfIcon(icon) : nullptr)
        if (w) w->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
    return icon;
}
void CWnd::GetWindowText(CString& text) const { text = ::GetWindowTextString(m_hWnd); }
CString CWnd::GetWindowTextString() const { return ::GetWindowTextString(m_hWnd); }
int CWnd::GetWindowTextLength() const { return static_cast<int>(::GetWindowTextString(m_hWnd).size()); }
void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::InvalidateRect(LPCRECT r, BOOL erase) { ::InvalidateRect(m_hWnd, r, erase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }

void CWnd::CenterWindow(CWnd* alternate_owner) {
    QWidget* w = widget();
    if (!w) return;
    QWidget* owner = alternate_owner ? alternate_owner->widget() : w->parentWidget();
    QRect area;
    if (owner && owner->isVisible()) area = owner->window()->frameGeometry();
    else if (QScreen* s = w->screen()) area = s->availableGeometry();
    else return;
    const QRect f = w->frameGeometry();
    // An area from 0 to 799 has its centre at 399, so a frame 200 wide starts at 299.
    w->move(area.center().x() - f.width() / 2, area.center().y() - f.height() / 2);
}

DWORD CWnd::GetStyle() const { return hv::ui::StyleOf(widget()); }
DWORD CWnd::GetExStyle() const { return hv::ui::ExStyleOf(widget()); }

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
    QWidget* w = widget();
    if (!w) return FALSE;
    const DWORD before = hv::ui::StyleOf(w);
    const DWORD after = (before & ~remove) | add;
    hv::ui::SetStyleBits(w, after);
    // The exclusive or leaves the bits that changed. Below, only changes of the system menu (on a
    // top-level window), disabled and visible bits act on the widget.
    if ((before ^ after) & WS_SYSMENU && w->isWindow()) {
        // Without the system menu a window has no close button either.
        Qt::WindowFlags f = w->windowFlags();
        if (after & WS_SYSMENU) f = (f | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        else f = (f | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~(Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        // setWindowFlags hides the widget, so one that was visible has to be shown again.
        const bool visible = w->isVisible();
        w->setWindowFlags(f);
        if (visible) w->show();
    }
    if ((before ^ after) & WS_DISABLED) w->setEnabled(!(after & WS_DISABLED));
    if ((before ^ after) & WS_VISIBLE) w->setVisible(after & WS_VISIBLE);
    return before != after;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT) {
    QWidget* w = widget();
    if (!w) return FALSE;
    const DWORD before = hv::ui::ExStyleOf(w);
    hv::ui::SetExStyleBits(w, (before & ~remove) | add);
    return before != ((before & ~remove) | add);
}

CWnd* CWnd::SetFocus() {
    HWND old = ::SetFocus(m_hWnd);
    return FromHandle(old);
}

void CWnd::SetFont(CFont* font, BOOL) {
    if (QWidget* w = widget(); w && font && font->font()) w->setFont(*font->font());
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse_ms, void*) {
    QWidget* w = widget();
    if (!w) return 0;
    KillTimer(id);
    auto* t = new QTimer(w);
    // A QTimer at 0 would fire whenever the event loop is idle, so the shortest interval is 1 ms.
    t->setInterval(static_cast<int>(std::max<UINT>(elapse_ms, 1)));
    QObject::connect(t, &QTimer::timeout, t, [this, id] { SendMessage(WM_TIMER, id, 0); });
    timers_[id] = t;
    t->start();
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return FALSE;
    delete it->second;
    timers_.erase(it);
    return TRUE;
}

void CWnd::SetDlgItemText(int id, LPCTSTR text) { ::SetWindowText(::GetDlgItem(m_hWnd, id), text); }
int CWnd::GetDlgItemText(int id, CString& text) const {
    text = ::GetWindowTextString(::GetDlgItem(m_hWnd, id));
    return text.GetLength();
}
void CWnd::SetDlgItemInt(int id, UINT value, BOOL is_signed) {
    SetDlgItemText(id, is_signed ? StrFormat("%d", static_cast<int>(value)).c_str() : StrFormat("%u", value).c_str());
}
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL is_signed) const {
    CString text;
    GetDlgItemText(id, text);
    text.Trim();
    char* end = nullptr;
    const long long v = is_signed ? strtoll(text.c_str(), &end, 10) : static_cast<long long>(strtoull(text.c_str(), &end, 10));
    // The whole trimmed text must be a number: for 12a, end stops at the a, and the result is 0
    // with *translated FALSE. The test for empty text is needed because end would then point at
    // the terminating zero and look like success.
    const bool ok = !text.empty() && end && *end == 0;
    if (translated) *translated = ok;
    // A signed -5 comes back as 4294967291, for the caller to cast to int.
    return ok ? static_cast<UINT>(v) : 0;
}
void CWnd::CheckDlgButton(int id, UINT check) { ::SendMessage(::GetDlgItem(m_hWnd, id), BM_SETCHECK, check, 0); }
UINT CWnd::IsDlgButtonChecked(int id) const {
    return static_cast<UINT>(::SendMessage(::GetDlgItem(m_hWnd, id), BM_GETCHECK, 0, 0));
}
LRESULT CWnd::SendDlgItemMessage(int id, UINT msg, WPARAM wp, LPARAM lp) {
    return ::SendMessage(::GetDlgItem(m_hWnd, id), msg, wp, lp);
}
BOOL CWnd::IsChild(const CWnd* other) const {
    QWidget* w = widget();
    QWidget* o = other ? other->widget() : nullptr;
    // Any depth counts, but not the window itself. isAncestorOf does not look past a window
    // boundary, so an owned dialog is not a child.
    return w && o && w != o && w->isAncestorOf(o);
}

// ---- message functions ----------------------------------------------------------------------------
LRESULT SendMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (CWnd* wnd = CWnd::FromHandlePermanent(h)) return wnd->WindowProc(msg, wp, lp);
    return hv::ui::DefaultControlMessage(WidgetOf(h), msg, wp, lp);
}

BOOL PostMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    QWidget* w = WidgetOf(h);
    if (!w) return FALSE;
    // The widget may be gone before the event loop comes round, and then the message is dropped.
    // wp and lp are kept as plain values, so whatever lp points to must still exist at delivery.
    QPointer<QWidget> guard(w);
    QMetaObject::invokeMethod(
        w,
        [guard, h, msg, wp, lp] {
            if (guard) ::SendMessage(h, msg, wp, lp);
        },
        Qt::QueuedConnection);
    return TRUE;
}

// ---- views ------------------------------------------------------------------------------------------
void CView::OnPaint() {
    CPaintDC dc(this);
    OnDraw(&dc);
}
// Called once the widget is destroyed, so a CView must be created with new and not be used after
// DestroyWindow.
void CView::PostNcDestroy() { delete this; }
