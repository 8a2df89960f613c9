/*
 * Builds Qt widgets from dialog templates and runs them as modal or modeless dialogs behind
 * CDialog. BuildFromTemplate loads the template, has BuildDialogWidget create the window and its
 * controls, and attaches the result; DoModal and Create then call OnInitDialog before the window
 * is shown. Button clicks arrive as commands in OnCommand, and OnOK and OnCancel finish through
 * EndDialog, whose stored result DoModal returns. Template coordinates are dialog units, scaled by
 * the base size of the dialog's font.
 */
#include "platform/ui/app.h"
#include "platform/ui/resources.h"
#include "platform/ui/wnd.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <stdexcept>

using hv::ui::HwndOf;
using hv::ui::WidgetOf;

namespace hv::ui {
QWidget* NewPlainWindow(QWidget* parent);

namespace {
// The top-level window of a dialog: closing and Escape become the Cancel command, as
// they do on the platform, so the dialog's OnCancel decides whether it closes.
class DialogWidget : public QDialog {
public:
    using QDialog::QDialog;
    void reject() override {
        // Without an attached CWnd there is nobody to ask, so Qt closes the window itself.
        // EndDialog closes through done() or hide(), which do not come back through here.
        if (CWnd* wnd = CWnd::FromHandlePermanent(HwndOf(this))) {
            wnd->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            return;
        }
        QDialog::reject();
    }
};

QFont TemplateFont(const HvDialogTemplate& t) {
    const int points = t.font_size ? t.font_size : 8;
    // Points become pixels at 96 per inch, and the negative sign asks for character height rather
    // than cell height. The default 8 points give 10.67, rounded to -11.
    return MakeFont(-MulDiv(points, 96, 72), 400, FALSE, FALSE, t.font_face ? t.font_face : "MS Shell Dlg");
}
} // namespace

SIZE TemplateSizeInPixels(const HvDialogTemplate& t) {
    const SIZE base = DialogBaseUnits(TemplateFont(t));
    // A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
    // height. With a base of 6 by 13, 200 by 80 units become 300 by 130 pixels.
    return SIZE{MulDiv(t.cx, base.cx, 4), MulDiv(t.cy, base.cy, 8)};
}

QWidget* BuildDialogWidget(const HvDialogTemplate& t, QWidget* parent, bool child) {
    const QFont font = TemplateFont(t);
    const SIZE base = DialogBaseUnits(font);
    QWidget* w;
    if (child) {
        w = NewPlainWindow(parent);
        w->setAutoFillBackground(true);
        w->setProperty("hvClass", "#32770");
    } else {
        auto* d = new DialogWidget(parent);
        d->setModal(false);
        d->setSizeGripEnabled(false);
        d->setProperty("hvClass", "#32770");
        w = d;
        w->setWindowTitle(QString::fromUtf8(t.caption ? t.caption : ""));
    }
    w->setFont(font);
    // MapDialogRect reads these back later, so it scales by the same font measure as the controls
    // below.
    w->setProperty("hvBaseX", static_cast<int>(base.cx));
    w->setProperty("hvBaseY", static_cast<int>(base.cy));
    SetStyleBits(w, t.style);
    SetExStyleBits(w, t.ex_style);
    SetControlId(w, 0);
    const SIZE size = TemplateSizeInPixels(t);
    w->resize(size.cx, size.cy);
    if (!child) static_cast<QDialog*>(w)->setFixedSize(size.cx, size.cy);
    // Qt's default focus chain follows creation order, so the order of the template's items sets
    // the order in which Tab moves between them.
    for (uint16_t i = 0; i < t.item_count; ++i) {
        const HvDialogItem& item = t.items[i];
        QWidget* c = CreateControlOfClass(item.kind ? item.kind : "Static", item.style, item.text ? item.text : "", w);
        c->setFont(font);
        const int x = MulDiv(item.x, base.cx, 4), y = MulDiv(item.y, base.cy, 8);
        const int cx = MulDiv(item.cx, base.cx, 4);
        int cy = MulDiv(item.cy, base.cy, 8);
        // A combo box's template height includes its drop-down list.
        if (qobject_cast<QComboBox*>(c)) cy = std::min(cy, c->sizeHint().height());
        c->setGeometry(x, y, cx, cy);
        // A multi-line edit's tab stops lie every 32 dialog units, as the system's edit has them.
        if (auto* edit = qobject_cast<QPlainTextEdit*>(c)) edit->setTabStopDistance(MulDiv(32, base.cx, 4));
        SetControlId(c, item.id);
        SetExStyleBits(c, item.ex_style);
        // A control the template does not mark visible starts hidden; its dialog shows it
        // when it is wanted.
        c->setVisible((item.style & WS_VISIBLE) != 0);
    }
    return w;
}

void MapDialogRect(HWND dialog, LPRECT r) {
    QWidget* w = WidgetOf(dialog);
    if (!w || !r) return;
    // A window not built by BuildDialogWidget lacks these properties; they then read as 0 and the
    // rectangle collapses to zeros.
    const int bx = w->property("hvBaseX").toInt(), by = w->property("hvBaseY").toInt();
    r->left = MulDiv(r->left, bx, 4);
    r->right = MulDiv(r->right, bx, 4);
    r->top = MulDiv(r->top, by, 8);
    r->bottom = MulDiv(r->bottom, by, 8);
}
} // namespace hv::ui

// ---- CDialog ----------------------------------------------------------------------------------------
CDialog::CDialog() = default;
// Nothing is built yet. m_nIDHelp holds the template id that BuildFromTemplate loads later.
CDialog::CDialog(UINT template_id, CWnd* parent) : m_nIDHelp(template_id), m_pParentWnd(parent) {}
CDialog::~CDialog() = default;

BOOL CDialog::BuildFromTemplate(QWidget* parent_widget, bool as_child) {
    const HvDialogTemplate* t = LoadDialogTemplate(m_hResource, m_nIDHelp);
    if (!t) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // A child needs a parent to live in, so a WS_CHILD template without one still becomes a
    // top-level dialog.
    const bool child = ((t->style & WS_CHILD) != 0 || as_child) && parent_widget;
    QWidget* w = hv::ui::BuildDialogWidget(*t, parent_widget, child);
    AttachWidget(w);
    owns_widget_ = true;
    return TRUE;
}

INT_PTR CDialog::DoModal() {
    QWidget* parent = m_pParentWnd ? m_pParentWnd->widget() : WidgetOf(GetActiveWindow());
    if (parent) parent = parent->window();
    if (!BuildFromTemplate(parent)) return -1;
    auto* d = qobject_cast<QDialog*>(widget());
    // With a parent, a WS_CHILD template yields a plain window instead of a QDialog. That cannot
    // run modally, so it is torn down and reported as -1, like a missing template.
    if (!d) {
        DestroyWindow();
        return -1;
    }
    modal_ = true;
    modal_result_ = IDCANCEL;
    bool ended = false;
    // OnInitDialog may already call EndDialog. The flag records that, because exec() would
    // otherwise show the finished dialog again and wait.
    QObject::connect(d, &QDialog::finished, d, [&ended](int) { ended = true; });
    BOOL init_ok = TRUE;
    try {
        init_ok = OnInitDialog();
    } catch (const std::exception&) {
        init_ok = FALSE;
    }
    (void)init_ok;
    if (!ended && m_hWnd) {
        d->setWindowModality(Qt::ApplicationModal);
        d->exec();
    }
    modal_ = false;
    // The result comes from EndDialog's stored value and not from exec(), and it is read before
    // the window is destroyed. It stays IDCANCEL if EndDialog was never called.
    const int result = modal_result_;
    if (m_hWnd) DestroyWindow();
    return result;
}

BOOL CDialog::Create(UINT template_id, CWnd* parent) {
    m_nIDHelp = template_id;
    m_pParentWnd = parent;
    if (!BuildFromTemplate(parent ? parent->widget() : nullptr)) return FALSE;
    OnInitDialog();
    // A top-level dialog is shown even without WS_VISIBLE, while a child without it stays hidden
    // until its owner shows it.
    if (hv::ui::StyleOf(widget()) & WS_VISIBLE || !(hv::ui::StyleOf(widget()) & WS_CHILD)) widget()->show();
    return TRUE;
}

void CDialog::EndDialog(int result) {
    modal_result_ = result;
    if (auto* d = qobject_cast<QDialog*>(widget())) {
        // Calling done() ends the exec() loop in DoModal. A modeless dialog is just hidden, so its
        // window and controls remain until destroyed.
        if (modal_) d->QDialog::done(result);
        else d->hide();
    }
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // When the exchange fails, the dialog stays open so that the user can correct the input.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }
void CDialog::DoDataExchange(CDataExchange*) {}

// TRUE moves data from the controls to the members, FALSE the other way. A failure shows up either
// as a std::exception or as the failed flag, and both return FALSE.
BOOL CDialog::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    try {
        DoDataExchange(&dx);
    } catch (const std::exception&) {
        return FALSE;
    }
    return !dx.failed;
}

void CDialog::NextDlgCtrl() {
    if (QWidget* w = QApplication::focusWidget()) w->nextInFocusChain()->setFocus();
}
void CDialog::GotoDlgCtrl(CWnd* control) {
    if (control && control->widget()) control->widget()->setFocus();
}
void CDialog::SetDefID(UINT id) {
    QWidget* w = widget();
    if (!w) return;
    for (auto* b : w->findChildren<QPushButton*>()) {
        const bool def = hv::ui::ControlId(b) == static_cast<int>(id);
        b->setDefault(def);
        // Auto-default is cleared on the other buttons as well, since Qt would otherwise make such
        // a button the default when it gets the focus.
        b->setAutoDefault(def);
    }
}

BOOL CDialog::OnCommand(WPARAM wp, LPARAM lp) {
    // The base class goes first, so a handler that takes IDOK or IDCANCEL there replaces the
    // standard OnOK or OnCancel.
    if (CWnd::OnCommand(wp, lp)) return TRUE;
    if (HIWORD(wp) != BN_CLICKED) return FALSE;
    switch (LOWORD(wp)) {
    case IDOK: OnOK(); return TRUE;
    case IDCANCEL: OnCancel(); return TRUE;
    default: return FALSE;
    }
}

LRESULT CDialog::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_ERASEBKGND) return TRUE; // the dialog's own palette fills it
    return CWnd::WindowProc(msg, wp, lp);
}
