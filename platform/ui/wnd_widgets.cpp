// The widgets that stand in for windows and controls, and their notifications to the parent.
#include "platform/ui/wnd.h"

#include "platform/ui/resources.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>
#include <strings.h>

using hv::ui::HwndOf;

// ---- widgets that a CWnd paints ------------------------------------------------------------------
namespace hv::ui {
namespace {
// A plain window: painting, erasing and the non-client border go to its CWnd.
class WndWidget : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Three steps in order: the border, then WM_ERASEBKGND for the background, then WM_PAINT on
    // top of it. A window without a permanent CWnd gets at most its border.
    void paintEvent(QPaintEvent*) override {
        CWnd* wnd = CWnd::FromHandlePermanent(HwndOf(this));
        const int border = property("hvBorder").toInt();
        if (border > 0) {
            QPainter p(this);
            p.setPen(ToQColor(GetSysColor(COLOR_WINDOWFRAME)));
            // The pen's outline reaches one pixel past the given size, hence the - 1: a width of
            // 100 fills columns 0 to 99.
            p.drawRect(0, 0, width() - 1, height() - 1);
        }
        if (!wnd) return;
        {
            // Qt allows one active painter on a widget at a time, so this block ends the painter
            // before WM_PAINT, whose handler can then open its own.
            QPainter p(this);
            // Moves the origin to the client area: with a border of 2 in a 100 by 50 window, (0,
            // 0) falls on pixel (2, 2) and the clip is 96 by 46.
            p.translate(border, border);
            p.setClipRect(0, 0, width() - 2 * border, height() - 2 * border);
            CDC dc(&p);
            wnd->WindowProc(WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        }
        wnd->WindowProc(WM_PAINT, 0, 0);
    }
};

} // namespace

UINT MouseKeyFlags(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    UINT flags = 0;
    if (buttons & Qt::LeftButton) flags |= MK_LBUTTON;
    if (buttons & Qt::RightButton) flags |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton) flags |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier) flags |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier) flags |= MK_CONTROL;
    return flags;
}

namespace {
// Climbs from the control's parent to the nearest ancestor that has a permanent CWnd, passing over
// plain Qt containers in between. The control itself is not considered.
QWidget* ParentWindowWithCWnd(QWidget* control) {
    for (QWidget* p = control ? control->parentWidget() : nullptr; p; p = p->parentWidget())
        if (CWnd::FromHandlePermanent(HwndOf(p))) return p;
    return nullptr;
}

} // namespace

// The low word of the WPARAM is the control's id, cut to 16 bits, so an id of -1 arrives as 65535;
// the high word is `code`. Without a CWnd above the control the notification is dropped.
void SendCommandToParent(QWidget* control, WORD code) {
    QWidget* parent = ParentWindowWithCWnd(control);
    if (!parent) return;
    ::SendMessage(HwndOf(parent), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(ControlId(control)), code),
                  reinterpret_cast<LPARAM>(HwndOf(control)));
}

// The caller fills in the header, whose idFrom also becomes the WPARAM, and gets the parent's
// answer back; 0 also stands for no parent or no header.
LRESULT SendNotifyToParent(QWidget* control, NMHDR* header) {
    QWidget* parent = ParentWindowWithCWnd(control);
    if (!parent || !header) return 0;
    return ::SendMessage(HwndOf(parent), WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

// Builds the Qt widget for a window class, connecting signals to SendCommandToParent in the
// branches that report to the parent, then sets class name, style, enabled state and focus policy
// in one common tail. The widget belongs to `parent`; with a null parent the caller must own it.
QWidget* CreateControlOfClass(const std::string& cls, DWORD style, const std::string& text, QWidget* parent) {
    const QString qtext = QString::fromStdString(text);
    auto is = [&](const char* name) { return strcasecmp(cls.c_str(), name) == 0; };
    QWidget* w = nullptr;
    std::string class_name = cls;
    if (is("Button")) {
        class_name = "Button";
        // The type bits hold one number, not separate flags, so they are compared whole after
        // masking.
        switch (style & BS_TYPEMASK) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE: {
            auto* b = new QCheckBox(qtext, parent);
            b->setTristate((style & BS_TYPEMASK) == BS_3STATE || (style & BS_TYPEMASK) == BS_AUTO3STATE);
            // `clicked` comes from a click and not from setChecked, so setting the check in code
            // does not notify the parent.
            QObject::connect(b, &QCheckBox::clicked, b, [b] { SendCommandToParent(b, BN_CLICKED); });
            w = b;
            break;
        }
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: {
            auto* b = new QRadioButton(qtext, parent);
            QObject::connect(b, &QRadioButton::clicked, b, [b] { SendCommandToParent(b, BN_CLICKED); });
            w = b;
            break;
        }
        case BS_GROUPBOX: w = new QGroupBox(qtext, parent); break;
        default: {
            auto* b = new QPushButton(qtext, parent);
            // In a dialog Qt makes push buttons auto-default unless told otherwise, and a focused
            // one would then take over Enter, so this is turned off for all but BS_DEFPUSHBUTTON.
            b->setAutoDefault((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
            b->setDefault((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
            QObject::connect(b, &QPushButton::clicked, b, [b] { SendCommandToParent(b, BN_CLICKED); });
            w = b;
        }
        }
    } else if (is("Edit")) {
        class_name = "Edit";
        if (style & ES_MULTILINE) {
            auto* e = new QPlainTextEdit(qtext, parent);
            e->setReadOnly(style & ES_READONLY);
            // Connected after the constructor has set the text, so the initial text sends no
            // EN_CHANGE.
            QObject::connect(e, &QPlainTextEdit::textChanged, e, [e] { SendCommandToParent(e, EN_CHANGE); });
            w = e;
        } else {
            auto* e = new QLineEdit(qtext, parent);
            e->setReadOnly(style & ES_READONLY);
            if (style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
            if (style & ES_CENTER) e->setAlignment(Qt::AlignCenter);
            else if (style & ES_RIGHT) e->setAlignment(Qt::AlignRight);
            QObject::connect(e, &QLineEdit::textChanged, e, [e] { SendCommandToParent(e, EN_CHANGE); });
            w = e;
        }
    } else if (is("Static")) {
        class_name = "Static";
        const DWORD type = style & SS_TYPEMASK;
        if (type == SS_ETCHEDHORZ || type == SS_ETCHEDVERT || type == SS_ETCHEDFRAME || type == SS_BLACKFRAME) {
            auto* f = new QFrame(parent);
            f->setFrameShape(type == SS_ETCHEDHORZ ? QFrame::HLine
                             : type == SS_ETCHEDVERT ? QFrame::VLine
                                                     : QFrame::Box);
            f->setFrameShadow(type == SS_BLACKFRAME ? QFrame::Plain : QFrame::Sunken);
            w = f;
        } else {
            auto* l = new QLabel(parent);
            // Text such as "#101" names resource 101 instead of a caption; a "#" alone is shown as
            // text.
            if ((type == SS_ICON || type == SS_BITMAP) && text.size() > 1 && text[0] == '#') {
                const UINT id = static_cast<UINT>(std::stoul(text.substr(1)));
                HICON icon = type == SS_ICON ? ::LoadIcon(nullptr, id) : nullptr;
                HBITMAP bmp = type == SS_BITMAP ? ::LoadBitmap(nullptr, id) : nullptr;
                if (icon) l->setPixmap(QPixmap::fromImage(*ImageOfIcon(icon)));
                if (bmp) l->setPixmap(QPixmap::fromImage(*ImageOfBitmap(bmp)));
                // Freed only now: the label's pixmap was made from the handle's image above and no
                // longer needs it.
                if (icon) DestroyIcon(icon);
                if (bmp) DeleteObject(bmp);
            } else {
                QString t = qtext;
                // A doubled ampersand is parked as \x01 while single mnemonic marks are removed:
                // "Save && E&xit" becomes "Save & Exit".
                t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
                t.remove('&');
                t.replace('\x01', '&');
                l->setText(t);
                l->setWordWrap(type != SS_LEFTNOWORDWRAP);
                l->setAlignment((type == SS_CENTER ? Qt::AlignHCenter : type == SS_RIGHT ? Qt::AlignRight
                                                                                         : Qt::AlignLeft) |
                                ((style & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop));
            }
            if (style & SS_SUNKEN) l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            w = l;
        }
    } else if (is("ComboBox")) {
        class_name = "ComboBox";
        auto* c = new QComboBox(parent);
        c->setEditable((style & 0x3) != CBS_DROPDOWNLIST);
        QObject::connect(c, &QComboBox::currentIndexChanged, c, [c] { SendCommandToParent(c, CBN_SELCHANGE); });
        w = c;
    } else if (is("ListBox")) {
        class_name = "ListBox";
        auto* l = new QListWidget(parent);
        if (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) l->setSelectionMode(QAbstractItemView::ExtendedSelection);
        QObject::connect(l, &QListWidget::currentRowChanged, l, [l] { SendCommandToParent(l, LBN_SELCHANGE); });
        QObject::connect(l, &QListWidget::itemDoubleClicked, l, [l] { SendCommandToParent(l, LBN_DBLCLK); });
        w = l;
    } else if (is("SysListView32") || is("SysTreeView32")) {
        auto* t = new QTreeWidget(parent);
        // Both classes share QTreeWidget; without root decoration a list view shows flat rows.
        t->setRootIsDecorated(is("SysTreeView32"));
        t->setHeaderHidden(is("SysTreeView32") || (style & LVS_NOCOLUMNHEADER));
        w = t;
    } else if (is("msctls_progress32")) {
        auto* p = new QProgressBar(parent);
        p->setTextVisible(false);
        p->setOrientation((style & PBS_VERTICAL) ? Qt::Vertical : Qt::Horizontal);
        p->setRange(0, 100);
        // A fresh QProgressBar has a value below its minimum; this makes GetPos start at 0.
        p->setValue(0);
        w = p;
    } else if (is("msctls_trackbar32")) {
        w = new QSlider((style & TBS_VERT) ? Qt::Vertical : Qt::Horizontal, parent);
    } else if (is("msctls_updown32")) {
        w = new QSpinBox(parent);
    } else if (is("SysDateTimePick32")) {
        w = new QDateTimeEdit(parent);
    } else if (is("ScrollBar")) {
        w = new QScrollBar(Qt::Horizontal, parent);
    } else if (is("RichEdit20A") || is("RICHEDIT") || is("RichEdit")) {
        auto* t = new QTextEdit(parent);
        t->setPlainText(qtext);
        w = t;
    } else {
        // A class of the suite's own: an empty window until its CWnd takes it over.
        auto* p = new WndWidget(parent);
        p->setProperty("hvText", qtext);
        w = p;
        if (class_name.empty()) class_name = "AfxWnd";
    }
    // Button, Edit, Static, ComboBox and ListBox are recorded in one spelling however the caller
    // wrote them; other classes keep the caller's.
    w->setProperty("hvClass", QString::fromStdString(class_name));
    SetStyleBits(w, style);
    if (style & WS_DISABLED) w->setEnabled(false);
    // Without WS_TABSTOP, labels and other widgets derived from QFrame, which include lists, trees
    // and multi-line edits, take no focus by Tab or click; the rest keep Qt's default policy.
    if (style & WS_TABSTOP) w->setFocusPolicy(Qt::StrongFocus);
    else if (qobject_cast<QLabel*>(w) || qobject_cast<QFrame*>(w)) w->setFocusPolicy(Qt::NoFocus);
    return w;
}

// No class name, text or style is set here, unlike in CreateControlOfClass.
QWidget* NewPlainWindow(QWidget* parent) { return new WndWidget(parent); }
} // namespace hv::ui

