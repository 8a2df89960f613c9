/*
 * Binds an owner-drawn push button to its Qt widget. The widget's handlers look up the
 * COwnerDrawButton attached to its handle: painting becomes a DRAWITEMSTRUCT for DrawItem, while
 * enter, enable and activation events become messages to WindowProc. NativeClicks decides whether
 * Qt's press and release logic runs; if so, a click travels through NotifyClicked to the owner
 * window. Helpers test web addresses and find a control's owner.
 */
#include "shared/controls/owner_draw.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cctype>

namespace hv::controls {
bool IsWebAddress(const std::string& url) {
    std::string lower(url.size(), '\0');
    std::transform(url.begin(), url.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto starts = [&](const char* p) {
        return lower.rfind(p, 0) == 0 && lower.size() > std::string(p).size();
    };
    return starts("http://") || starts("https://") || starts("mailto:");
}

// The search starts at the parent, so the control itself is not returned, and plain Qt containers
// in between are skipped.
QWidget* OwnerWindowOf(QWidget* control) {
    for (QWidget* p = control ? control->parentWidget() : nullptr; p; p = p->parentWidget())
        if (CWnd::FromHandlePermanent(hv::ui::HwndOf(p))) return p;
    return nullptr;
}

namespace {
class OwnerDrawButtonWidget : public QPushButton {
public:
    explicit OwnerDrawButtonWidget(QWidget* parent) : QPushButton(parent) {
        setMouseTracking(true);
        // In a dialog Qt would otherwise make this the default button whenever it gets the focus.
        setAutoDefault(false);
        connect(this, &QPushButton::clicked, this, [this] {
            // Qt also emits clicked for the keyboard, so buttons with their own mouse handling are
            // filtered out here too.
            if (auto* o = Owner(); o && o->NativeClicks()) o->NotifyClicked();
        });
    }

protected:
    // Null until a COwnerDrawButton is attached to the handle, so callers must test the result.
    COwnerDrawButton* Owner() const {
        return dynamic_cast<COwnerDrawButton*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(this)));
    }
    void paintEvent(QPaintEvent*) override {
        COwnerDrawButton* o = Owner();
        if (!o) return;
        QPainter p(this);
        CDC dc(&p);
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_BUTTON;
        dis.CtlID = static_cast<UINT>(hv::ui::ControlId(this));
        dis.itemAction = ODA_DRAWENTIRE;
        // With NativeClicks false the base mouse handlers are skipped, so a mouse press does not
        // set this flag; such a button has to track its own pressed state.
        if (isDown()) dis.itemState |= ODS_SELECTED;
        if (hasFocus()) dis.itemState |= ODS_FOCUS;
        if (!isEnabled()) dis.itemState |= ODS_DISABLED;
        if (isDefault()) dis.itemState |= ODS_DEFAULT;
        dis.hwndItem = hv::ui::HwndOf(this);
        dis.hDC = dc.GetSafeHdc();
        dis.rcItem = RECT{0, 0, width(), height()};
        o->DrawItem(&dis);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (NativeClicks()) QPushButton::mouseMoveEvent(e);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (NativeClicks())
            QPushButton::mousePressEvent(e);
        else if (focusPolicy() != Qt::NoFocus)
            setFocus(Qt::MouseFocusReason);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (NativeClicks()) QPushButton::mouseReleaseEvent(e);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        if (NativeClicks()) QPushButton::mouseDoubleClickEvent(e); // a second press
    }
    void enterEvent(QEnterEvent* e) override {
        QPushButton::enterEvent(e);
        if (auto* o = Owner()) o->WindowProc(WM_SETCURSOR, reinterpret_cast<WPARAM>(hv::ui::HwndOf(this)), 0);
    }
    void changeEvent(QEvent* e) override {
        QPushButton::changeEvent(e);
        COwnerDrawButton* o = Owner();
        if (!o) return;
        if (e->type() == QEvent::EnabledChange)
            o->WindowProc(WM_ENABLE, isEnabled(), 0);
        else if (e->type() == QEvent::ActivationChange)
            o->WindowProc(WM_ACTIVATE, isActiveWindow() ? WA_ACTIVE : WA_INACTIVE, 0);
    }

private:
    bool NativeClicks() const {
        // A widget without an owner behaves as an ordinary Qt push button.
        auto* o = Owner();
        return !o || o->NativeClicks();
    }
};
} // namespace
} // namespace hv::controls

COwnerDrawButton::COwnerDrawButton() = default;
COwnerDrawButton::~COwnerDrawButton() = default;

QWidget* COwnerDrawButton::CreateControlWidget(QWidget* parent) {
    return new hv::controls::OwnerDrawButtonWidget(parent);
}

void COwnerDrawButton::NotifyClicked() {
    QWidget* w = widget();
    if (!w) return;
    if (hv::controls::OwnerWindowOf(w)) {
        hv::ui::SendCommandToParent(w, BN_CLICKED);
    } else {
        // No owner window: the reflection still runs.
        LRESULT r = 0;
        // The id is in the low word and the code in the high word, where OnChildNotify handlers
        // look for them.
        OnChildNotify(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID()), BN_CLICKED),
                      reinterpret_cast<LPARAM>(m_hWnd), &r);
    }
}

BOOL COwnerDrawButton::Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create("Button", caption, style | WS_CHILD, rect, parent, id);
}
