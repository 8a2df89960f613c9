/*
 * Puts Qt widgets behind message-driven frames, MDI children, command bars, docking panes, task
 * panels and a tray icon. User actions come in as Qt events or signals and go on as SendMessage
 * calls (WM_SYSCOMMAND, WM_COMMAND, the tray's callback message) or, for panes, through notify, so
 * the handlers decide what happens. LoadFrame must come before the bars and panes, which hang
 * their widgets on the frame's QMainWindow. A template makes the document, the child frame and the
 * view in that order, then hands the child to the main frame. Documents, panes and groups are
 * owned by the objects that list them.
 */
#include "platform/ui/frame.h"

#include "platform/registry/registry.h"
#include "platform/ui/app.h"
#include "platform/ui/resources.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <sstream>

namespace {

QIcon IconOf(HICON icon) {
    const QImage* image = hv::ui::ImageOfIcon(icon);
    return image ? QIcon(QPixmap::fromImage(*image)) : QIcon();
}

// "&File" shows as "File" with its mnemonic; "\t" starts the accelerator text.
QString MenuText(const std::string& text) {
    // "&Open\tCtrl+O" gives "&Open": the part from the tab on is dropped and no shortcut is made
    // from it, while the '&' stays for Qt, which reads it as a mnemonic in the same way.
    const auto tab = text.find('\t');
    return QString::fromStdString(tab == std::string::npos ? text : text.substr(0, tab));
}

} // namespace

// ---- frames ----------------------------------------------------------------------------------------
class FrameWidget : public QMainWindow {
public:
    // frame_ is a plain pointer that the frame's destructor sets to null, so the event handlers
    // below test it before use: the widget may still get events after its frame has gone.
    explicit FrameWidget(CFrameWnd* frame) : frame_(frame) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // closing_ is set by OnClose and by a failed LoadFrame. From then on a close event must
        // pass, or it would be turned into another SC_CLOSE.
        if (!frame_ || frame_->closing_) {
            event->accept();
            return;
        }
        // The title bar's close is the system menu's SC_CLOSE; the frame decides.
        event->ignore();
        frame_->SendMessage(WM_SYSCOMMAND, SC_CLOSE);
    }
    void changeEvent(QEvent* event) override {
        QMainWindow::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange || !frame_) return;
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // Only the step into the minimised state counts; a change event while already minimised
        // sends nothing. The message waits for the event loop, so the handler runs after Qt has
        // finished the state change, and the QPointer drops it if the widget has gone by then.
        if (isMinimized() && !(change->oldState() & Qt::WindowMinimized) && !frame_->closing_) {
            QPointer<FrameWidget> self(this);
            QTimer::singleShot(0, this, [self] {
                // SC_MINIMIZE | 1 is 0xF021; OnSysCommand masks it with 0xFFF0 and still sees
                // 0xF020. The low bit lets a handler tell a minimise that has already happened
                // from a request for one.
                if (self && self->frame_) self->frame_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE | 1);
            });
        } else if ((windowState() & Qt::WindowMaximized) && !frame_->IsMaximizeAllowed()) {
            setWindowState(windowState() & ~Qt::WindowMaximized);
        }
    }

public:
    CFrameWnd* frame_;
};

CFrameWnd::~CFrameWnd() {
    if (auto* w = dynamic_cast<FrameWidget*>(widget())) w->frame_ = nullptr;
}

BOOL CFrameWnd::LoadFrame(UINT resource_id, DWORD style) {
    resource_id_ = resource_id;
    auto* w = new FrameWidget(this);
    w->setAttribute(Qt::WA_DeleteOnClose, false);
    SetUpWindow(w);
    hv::ui::SetStyleBits(w, style);
    AttachWidget(w);
    owns_widget_ = true;
    if (HICON icon = ::LoadIcon(nullptr, resource_id)) w->setWindowIcon(IconOf(icon));
    const std::string title = LoadStringText(57344); // the application title
    if (!title.empty()) w->setWindowTitle(QString::fromStdString(title));
    if (OnCreate() == -1) {
        // Set first, so that a close event raised by DestroyWindow is accepted instead of coming
        // back as SC_CLOSE to a frame that was not made.
        closing_ = true;
        DestroyWindow();
        return FALSE;
    }
    return TRUE;
}

QMainWindow* CFrameWnd::mainWindow() const {
    return qobject_cast<QMainWindow*>(widget());
}

QStatusBar* CFrameWnd::statusBar() const {
    // QMainWindow makes its status bar at the first call of statusBar(), so merely asking here
    // creates an empty one. The result is null only while the frame has no main window.
    return mainWindow() ? mainWindow()->statusBar() : nullptr;
}

BOOL CFrameWnd::CreateStatusBar(UINT id, const std::vector<UINT>& indicators) {
    QStatusBar* bar = statusBar();
    if (!bar) return FALSE;
    hv::ui::SetControlId(bar, static_cast<int>(id));
    static const std::map<UINT, const char*> names = {{59137, "CAP"}, {59138, "NUM"}, {59139, "SCRL"}};
    for (UINT indicator : indicators) {
        auto it = names.find(indicator);
        auto* label = new QLabel(it == names.end() ? "" : it->second, bar);
        hv::ui::SetControlId(label, static_cast<int>(indicator));
        label->setEnabled(false);
        bar->addPermanentWidget(label);
    }
    bar->showMessage("Ready");
    return TRUE;
}

void CFrameWnd::RemoveMaximize() {
    maximize_allowed_ = false;
    // Qt hides a visible window when its flags change, so this belongs before the frame is shown.
    // The flag only removes the button; maximize_allowed_ is what OnSysCommand and changeEvent go
    // by.
    if (QWidget* w = widget()) w->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}

void CFrameWnd::OnSysCommand(UINT command, LPARAM) {
    QWidget* w = widget();
    if (!w) return;
    switch (command & 0xFFF0) {
    case SC_MINIMIZE:
        w->showMinimized();
        break;
    case SC_MAXIMIZE:
        if (maximize_allowed_) w->showMaximized();
        break;
    case SC_RESTORE:
        w->showNormal();
        break;
    case SC_CLOSE:
        SendMessage(WM_CLOSE);
        break;
    default:
        break;
    }
}

void CFrameWnd::OnClose() {
    closing_ = true;
    QWidget* w = widget();
    if (!w) return;
    // Destroyed once the event loop is back: the close may come from one of the frame's
    // own menus or buttons, which must not vanish under their signal.
    w->hide();
    // The widget is the timer's context: if it is destroyed before the loop comes back, the call
    // is dropped and does not reach a frame that may be gone.
    QTimer::singleShot(0, w, [this] { DestroyWindow(); });
}

void CFrameWnd::OnEndSession(BOOL) {}

LRESULT CFrameWnd::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SYSCOMMAND:
        OnSysCommand(static_cast<UINT>(wp), lp);
        return 0;
    case WM_CLOSE:
        OnClose();
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        OnEndSession(static_cast<BOOL>(wp));
        return 0;
    default:
        return CWnd::WindowProc(msg, wp, lp);
    }
}

// ---- MDI -----------------------------------------------------------------------------------------------
QColor TabColour(UINT value, bool* none) {
    static const QColor colours[] = {QColor(0x6a, 0x8f, 0xd6), QColor(0xe6, 0xc8, 0x4f),
                                     QColor(0x8c, 0xc6, 0x6e), QColor(0xdb, 0x6d, 0x6d),
                                     QColor(0xa4, 0x82, 0xcc), QColor(0x66, 0xc2, 0xc9),
                                     QColor(0xee, 0x9e, 0x58), QColor(0xd2, 0x72, 0xb8)};
    // Valid values run from 0x1000000 to 0x1000007, one for each of the eight colours: 0x1000002
    // picks index 2, QColor(0x8c, 0xc6, 0x6e). Anything else, 0 included, sets *none and returns
    // an invalid QColor. Adding a colour means raising the upper bound with it.
    const bool is_none = value < 0x1000000 || value > 0x1000007;
    if (none) *none = is_none;
    return is_none ? QColor() : colours[value - 0x1000000];
}

void CMDIFrameWnd::SetUpWindow(QMainWindow* window) {
    mdi_ = new QMdiArea(window);
    mdi_->setViewMode(QMdiArea::TabbedView);
    mdi_->setTabsMovable(true);
    mdi_->setDocumentMode(true);
    window->setCentralWidget(mdi_);
    // Activating a child frame always shows it maximised.
    QObject::connect(mdi_, &QMdiArea::subWindowActivated, mdi_, [this](QMdiSubWindow* sub) {
        // Qt also sends this signal with null when no child is active any more. A child that is
        // maximised already needs nothing, so OnActivate runs only where it changes something.
        if (!sub || sub->isMaximized()) return;
        if (auto* child = dynamic_cast<CMDIChildWnd*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(sub))))
            child->OnActivate();
    });
}

void CMDIFrameWnd::AddChild(CMDIChildWnd* child) {
    // The child needs its QMdiSubWindow already, so CreateChild comes before AddChild. The area
    // takes over the sub-window, and the tab colours are set once the new tab exists.
    if (!mdi_ || !child || !child->subWindow()) return;
    mdi_->addSubWindow(child->subWindow());
    child->subWindow()->showMaximized();
    RecalcTabColours();
}

std::vector<CMDIChildWnd*> CMDIFrameWnd::Children() const {
    std::vector<CMDIChildWnd*> children;
    if (!mdi_) return children;
    for (QMdiSubWindow* sub : mdi_->subWindowList(QMdiArea::CreationOrder))
        if (auto* child = dynamic_cast<CMDIChildWnd*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(sub))))
            children.push_back(child);
    return children;
}

void CMDIFrameWnd::RecalcTabColours() {
    if (!mdi_) return;
    QTabBar* tabs = mdi_->findChild<QTabBar*>();
    if (!tabs) return;
    const auto children = Children();
    for (int i = 0; i < tabs->count() && i < static_cast<int>(children.size()); ++i) {
        bool none = false;
        const QColor colour = TabColour(static_cast<UINT>(children[i]->SendMessage(kTabColourQuery)), &none);
        // A child that answers outside the colour range gets the normal text colour, which also
        // clears a colour set earlier. darker(160) divides the brightness by 1.6: a value of 214
        // becomes about 133.
        tabs->setTabTextColor(i, none ? tabs->palette().color(QPalette::WindowText) : colour.darker(160));
    }
}

IMPLEMENT_DYNCREATE(CMDIChildWnd)

BOOL CMDIChildWnd::CreateChild(CMDIFrameWnd* frame, const CString& title) {
    auto* sub = new QMdiSubWindow;
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowTitle(QString::fromUtf8(title.c_str()));
    AttachWidget(sub);
    owns_widget_ = true;
    (void)frame;
    return TRUE;
}

void CMDIChildWnd::OnActivate() {
    if (QMdiSubWindow* sub = subWindow()) sub->showMaximized();
}

QMdiSubWindow* CMDIChildWnd::subWindow() const {
    return qobject_cast<QMdiSubWindow*>(widget());
}

// ---- document templates ------------------------------------------------------------------------------
CMultiDocTemplate::CMultiDocTemplate(UINT id, const CRuntimeClass* doc, const CRuntimeClass* frame,
                                     const CRuntimeClass* view)
    : id_(id), doc_(doc), frame_(frame), view_(view) {}

CMultiDocTemplate::~CMultiDocTemplate() {
    for (CDocument* doc : documents_)
        delete doc;
}

CDocument* CMultiDocTemplate::OpenDocumentFile(LPCTSTR path, BOOL make_visible) {
    CWinApp* app = AfxGetApp();
    auto* main = app ? dynamic_cast<CMDIFrameWnd*>(app->m_pMainWnd) : nullptr;
    if (!main || !doc_ || !frame_ || !view_) return nullptr;
    CObject* doc_object = doc_->CreateObject();
    auto* doc = dynamic_cast<CDocument*>(doc_object);
    if (doc && path) {
        // The file is read before any window is made, so a file that fails leaves nothing on the
        // screen. The path and title are set only after the read succeeded. With a null path both
        // steps are skipped.
        if (!doc->OnOpenDocument(path)) {
            delete doc;
            return nullptr;
        }
        doc->SetPathName(path);
    }
    CObject* frame_object = frame_->CreateObject();
    auto* child = dynamic_cast<CMDIChildWnd*>(frame_object);
    if (!doc || !child) {
        // Deletes through the CObject pointers, not the cast ones: when a cast failed, the object
        // exists but doc or child is null. Deleting a null pointer does nothing.
        delete doc_object;
        delete frame_object;
        return nullptr;
    }
    child->CreateChild(main, "");
    CCreateContext context{view_, doc};
    RECT rect{0, 0, 400, 300};
    // The view is attached to the document and gets its window inside the child frame. On failure
    // any view made has already been deleted and detached, so only the child window and the
    // document remain to be removed.
    CView* view = hv::ui::CreateViewFromContext(&context, child, 0xE900, rect);
    if (!view) {
        child->DestroyWindow();
        delete doc;
        return nullptr;
    }
    child->m_pView = view;
    child->subWindow()->setWidget(view->widget());
    documents_.push_back(doc);
    main->AddChild(child);
    // Comes after the child is in the area, so the view has its place when it first fills itself.
    // The caption is taken afterwards, so a title set during this call is the one shown.
    view->OnInitialUpdate();
    child->subWindow()->setWindowTitle(QString::fromUtf8(doc->m_strTitle.c_str()));
    if (!make_visible) child->subWindow()->hide();
    return doc;
}

// ---- command bars ------------------------------------------------------------------------------------
struct CCommandBars::Impl {
    CFrameWnd* frame = nullptr;
    QMenuBar* menu_bar = nullptr;
    std::vector<QToolBar*> toolbars;
    // Every command in the menus and toolbars has an entry here, in the order it was made, so an
    // id used in both a menu and a toolbar is listed twice. The QActions belong to their menu or
    // bar, not to this list.
    std::vector<std::pair<UINT, QAction*>> actions; // menu bar first
    std::vector<std::pair<std::string, QMenu*>> popups;
    bool menu_visible = true;

    QAction* Action(QObject* parent, UINT id, const QString& text) {
        auto* action = new QAction(text, parent);
        // The frame is a plain pointer, so the QPointer to its widget stands guard: once the
        // widget is gone, a late trigger sends nothing. The frame must therefore have its widget
        // when the bars are built.
        QPointer<QWidget> target(frame->widget());
        CFrameWnd* f = frame;
        QObject::connect(action, &QAction::triggered, action, [target, f, id] {
            if (target) f->SendMessage(WM_COMMAND, id);
        });
        actions.emplace_back(id, action);
        return action;
    }
    void Fill(QMenu* menu, const CMenu& source) {
        for (const auto& item : source.items()) {
            if (item.flags & MF_SEPARATOR)
                menu->addSeparator();
            else if (item.popup)
                Fill(menu->addMenu(MenuText(item.text.c_str())), *item.popup);
            else
                menu->addAction(Action(menu, item.id, MenuText(item.text.c_str())));
        }
    }
};

CCommandBars::CCommandBars(CFrameWnd* frame) : impl_(std::make_unique<Impl>()) {
    impl_->frame = frame;
}
CCommandBars::~CCommandBars() = default;

BOOL CCommandBars::SetMenu(UINT menu_id, const std::string& title) {
    QMainWindow* main = impl_->frame->mainWindow();
    CMenu menu;
    if (!main || !menu.LoadMenu(menu_id)) return FALSE;
    impl_->menu_bar = main->menuBar();
    impl_->menu_bar->setObjectName(QString::fromStdString(title));
    for (const auto& item : menu.items()) {
        if (!item.popup) continue;
        QMenu* popup = impl_->menu_bar->addMenu(MenuText(item.text.c_str()));
        impl_->Fill(popup, *item.popup);
        // The key is the raw resource text, '&' included: menuOf("&File") finds the menu,
        // menuOf("File") does not. Only top-level popups are listed, so a submenu cannot be found
        // this way.
        impl_->popups.emplace_back(item.text.c_str(), popup);
    }
    UpdateCommands();
    return TRUE;
}

BOOL CCommandBars::AddToolBar(const std::string& title, UINT toolbar_id, const std::vector<UINT>& ids,
                              UINT bitmap_id) {
    QMainWindow* main = impl_->frame->mainWindow();
    if (!main || ids.empty()) return FALSE;
    auto* bar = main->addToolBar(QString::fromStdString(title));
    bar->setObjectName(QString::fromStdString(title));
    hv::ui::SetControlId(bar, static_cast<int>(toolbar_id));
    const QImage* strip = nullptr;
    if (HBITMAP bitmap = ::LoadBitmap(nullptr, bitmap_id)) strip = hv::ui::ImageOfBitmap(bitmap);
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string text = LoadStringText(ids[i]);
        // A command's string is "<status text>\n<tooltip>".
        const auto nl = text.find('\n');
        // "Open a file\nOpen" gives the tip "Open"; a text without a line break is used whole. An
        // empty tip, from an empty string or one that ends at the break, falls back to the id as a
        // number, so the button is never blank.
        const std::string tip = nl == std::string::npos ? text : text.substr(nl + 1);
        QAction* action =
            impl_->Action(bar, ids[i], QString::fromStdString(tip.empty() ? std::to_string(ids[i]) : tip));
        // The strip holds square images side by side, its height being their side. A strip 16 high
        // and 64 wide serves four buttons: i = 3 needs 4 * 16 = 64 and is cut at x = 48, while i =
        // 4 would need 80 and gets no icon.
        if (strip && strip->height() > 0 && static_cast<int>(i + 1) * strip->height() <= strip->width())
            action->setIcon(QIcon(QPixmap::fromImage(
                strip->copy(static_cast<int>(i) * strip->height(), 0, strip->height(), strip->height()))));
        bar->addAction(action);
    }
    impl_->toolbars.push_back(bar);
    UpdateCommands();
    return TRUE;
}

void CCommandBars::UpdateCommands() {
    // Without an enabled callback each command is on. SetMenu and AddToolBar run this for their
    // new actions; after any other change of state it has to be called again.
    for (auto& [id, action] : impl_->actions)
        action->setEnabled(!enabled || enabled(id));
}

void CCommandBars::SetVisible(int index, bool visible) {
    // Index 0 is the menu bar and 1 to n are the toolbars in the order they were added, with or
    // without a menu bar: index 2 is toolbars[1]. Other indices are ignored. The state asked for
    // the menu bar is also kept in menu_visible, which IsVisible reads.
    if (index == 0) {
        impl_->menu_visible = visible;
        if (impl_->menu_bar) impl_->menu_bar->setVisible(visible);
    } else if (index > 0 && index <= static_cast<int>(impl_->toolbars.size())) {
        impl_->toolbars[index - 1]->setVisible(visible);
    }
}

bool CCommandBars::IsVisible(int index) const {
    if (index == 0) return impl_->menu_bar && impl_->menu_visible;
    if (index > 0 && index <= static_cast<int>(impl_->toolbars.size()))
        return !impl_->toolbars[index - 1]->isHidden();
    return false;
}

int CCommandBars::GetCount() const {
    return static_cast<int>(impl_->toolbars.size()) + (impl_->menu_bar ? 1 : 0);
}

QMenu* CCommandBars::menuOf(const std::string& title) const {
    for (const auto& [text, menu] : impl_->popups)
        if (text == title) return menu;
    return nullptr;
}

QToolBar* CCommandBars::toolBar(int index) const {
    return index > 0 && index <= static_cast<int>(impl_->toolbars.size()) ? impl_->toolbars[index - 1]
                                                                          : nullptr;
}

std::vector<std::pair<UINT, bool>> CCommandBars::Commands() const {
    std::vector<std::pair<UINT, bool>> out;
    for (const auto& [id, action] : impl_->actions)
        out.emplace_back(id, action->isEnabled());
    return out;
}

std::vector<std::pair<UINT, std::string>> CCommandBars::PopupCommands(const std::string& title) const {
    std::vector<std::pair<UINT, std::string>> out;
    QMenu* menu = menuOf(title);
    if (!menu) return out;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || action->menu()) continue;
        for (const auto& [id, a] : impl_->actions)
            if (a == action) out.emplace_back(id, action->text().toStdString());
    }
    return out;
}

namespace hv::ui {
void ShowCommandsCustomizeSheet(HWND owner, UINT menu_id, int category) {
    CMenu menu;
    if (!menu.LoadMenu(menu_id)) return;
    QDialog dialog(WidgetOf(owner));
    dialog.setWindowTitle("Customize");
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel("Commands", &dialog));
    auto* row = new QHBoxLayout;
    auto* categories = new QListWidget(&dialog);
    auto* commands = new QListWidget(&dialog);
    row->addWidget(categories);
    row->addWidget(commands);
    layout->addLayout(row);
    // These point into menu, which therefore has to live until dialog.exec returns; the fill
    // lambda copies the vector but not the menus.
    std::vector<const CMenu*> popups;
    for (const auto& item : menu.items())
        if (item.popup) {
            categories->addItem(MenuText(item.text.c_str()).remove('&'));
            popups.push_back(item.popup.get());
        }
    auto fill = [commands, popups](int index) {
        commands->clear();
        if (index < 0 || index >= static_cast<int>(popups.size())) return;
        for (const auto& item : popups[index]->items())
            if (!(item.flags & MF_SEPARATOR) && !item.popup)
                commands->addItem(MenuText(item.text.c_str()).remove('&'));
    };
    // Connected before setCurrentRow, whose change of row then fills the command list for the
    // first time. A category outside the list selects nothing and leaves the commands empty.
    QObject::connect(categories, &QListWidget::currentRowChanged, &dialog, fill);
    categories->setCurrentRow(category);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}
} // namespace hv::ui

// ---- docking panes -----------------------------------------------------------------------------------
namespace {
class PaneDock : public QDockWidget {
public:
    PaneDock(const QString& title, QWidget* parent) : QDockWidget(title, parent) {}
    // Lets the owner refuse a close: it is asked at each close event, whether from the title
    // button or from ClosePane, and false keeps the pane open. While it is unset the pane closes
    // as usual.
    std::function<bool()> may_close;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (may_close && !may_close())
            event->ignore();
        else
            QDockWidget::closeEvent(event);
    }
};

Qt::DockWidgetArea AreaOf(DockSide side) {
    switch (side) {
    case DockSide::Left:
        return Qt::LeftDockWidgetArea;
    case DockSide::Right:
        return Qt::RightDockWidgetArea;
    case DockSide::Top:
        return Qt::TopDockWidgetArea;
    case DockSide::Bottom:
        return Qt::BottomDockWidgetArea;
    }
    return Qt::LeftDockWidgetArea;
}
} // namespace

void CDockingPane::Attach(QWidget* child) {
    child_ = child;
    if (dock_) dock_->setWidget(child);
}

std::string CDockingPane::GetTitle() const {
    return dock_ ? dock_->windowTitle().toStdString() : "";
}

bool CDockingPane::IsVisible() const {
    return dock_ && !dock_->isHidden();
}

CDockingPaneManager::~CDockingPaneManager() = default;

BOOL CDockingPaneManager::InstallDockingPanes(CFrameWnd* frame) {
    frame_ = frame;
    return frame && frame->mainWindow() ? TRUE : FALSE;
}

CDockingPane* CDockingPaneManager::Make(UINT id, SIZE size, DockSide side, const std::string& title) {
    QMainWindow* main = frame_ ? frame_->mainWindow() : nullptr;
    if (!main) return nullptr;
    auto pane = std::make_unique<CDockingPane>();
    pane->id_ = id;
    auto* dock = new PaneDock(QString::fromStdString(title), main);
    dock->setObjectName(QString("pane%1").arg(id));
    hv::ui::SetControlId(dock, static_cast<int>(id));
    CDockingPane* raw = pane.get();
    dock->may_close = [this, raw] { return !notify || notify(kPaneAction_Closing, raw) != -1; };
    if (!closable_panes) dock->setFeatures(dock->features() & ~QDockWidget::DockWidgetClosable);
    pane->dock_ = dock;
    main->addDockWidget(AreaOf(side), dock);
    const bool horizontal = side == DockSide::Left || side == DockSide::Right;
    main->resizeDocks({dock}, {horizontal ? size.cx : size.cy}, horizontal ? Qt::Horizontal : Qt::Vertical);
    QObject::connect(dock, &QDockWidget::visibilityChanged, dock, [this, raw](bool visible) {
        if (visible && !raw->child_ && notify) notify(kPaneAction_Showing, raw);
    });
    // Listed before notify is called, so a handler can already find the new pane with FindPane and
    // attach its window at once.
    panes_.push_back(std::move(pane));
    // The first show of a visible pane asks for its window.
    if (notify) notify(kPaneAction_Showing, raw);
    return raw;
}

CDockingPane* CDockingPaneManager::CreatePane(UINT id, SIZE size, DockSide side, const std::string& title) {
    return Make(id, size, side, title);
}

CDockingPane* CDockingPaneManager::FindPane(UINT id) const {
    for (const auto& pane : panes_)
        if (pane->id_ == id) return pane.get();
    return nullptr;
}

void CDockingPaneManager::ShowPane(UINT id) {
    if (CDockingPane* pane = FindPane(id)) {
        if (!pane->child_ && notify) notify(kPaneAction_Showing, pane);
        pane->dock_->show();
        pane->dock_->raise();
    }
}

void CDockingPaneManager::ClosePane(UINT id) {
    if (CDockingPane* pane = FindPane(id)) pane->dock_->close();
}

void CDockingPaneManager::SetIcon(UINT id, HICON icon) {
    if (CDockingPane* pane = FindPane(id)) pane->dock_->setWindowIcon(IconOf(icon));
}

std::vector<CDockingPane*> CDockingPaneManager::Panes() const {
    std::vector<CDockingPane*> out;
    for (const auto& pane : panes_)
        out.push_back(pane.get());
    return out;
}

BOOL CDockingPaneManager::LoadLayout(const std::string& file, const std::string& section) {
    char buffer[2048] = {};
    GetPrivateProfileString(section.c_str(), "Panes", "", buffer, sizeof buffer, file.c_str());
    // "id:side:size:title" per pane, ';' between; the side "tab" puts a pane on the side of
    // the one before it, as a tab beside it (each tab has the side's whole length).
    struct Entry {
        UINT id;
        DockSide side;
        int size;
        std::string title;
        bool tab;
    };
    std::vector<Entry> entries;
    std::stringstream list(buffer);
    std::string part;
    while (std::getline(list, part, ';')) {
        std::stringstream fields(part);
        std::string id, side, size, title;
        // Id, side and size are required, the title may be missing. The title is read to the end
        // of the part, so it may hold ':' but not ';'. An entry that is cut short, has no number
        // where one belongs or names an unknown side is skipped, and the rest still count.
        if (!std::getline(fields, id, ':') || !std::getline(fields, side, ':') ||
            !std::getline(fields, size, ':'))
            continue;
        std::getline(fields, title);
        Entry e{};
        try {
            e.id = static_cast<UINT>(std::stoul(id));
            e.size = std::stoi(size);
        } catch (...) {
            continue;
        }
        if (side == "left")
            e.side = DockSide::Left;
        else if (side == "right")
            e.side = DockSide::Right;
        else if (side == "top")
            e.side = DockSide::Top;
        else if (side == "bottom")
            e.side = DockSide::Bottom;
        else if (side == "tab" && !entries.empty()) {
            // A tab takes its side from the entry before it, so a tab that comes first has nothing
            // to follow and is skipped.
            e.side = entries.back().side;
            e.tab = true;
        } else
            continue;
        e.title = title;
        entries.push_back(e);
    }
    if (entries.empty()) return FALSE;
    QMainWindow* main = frame_->mainWindow();
    CDockingPane* previous = nullptr;
    CDockingPane* first_tab = nullptr; // the first of a row of tabs: shown in front
    for (const Entry& e : entries) {
        CDockingPane* pane = FindPane(e.id);
        if (pane) {
            // A pane that exists is moved, not made anew, so it keeps its attached window; the
            // size in the entry is used only for a new one. removeDockWidget hides the dock, hence
            // the show after it.
            main->removeDockWidget(pane->dock_);
            main->addDockWidget(AreaOf(e.side), pane->dock_);
            pane->dock_->show();
            if (!e.title.empty()) pane->dock_->setWindowTitle(QString::fromStdString(e.title));
        } else {
            pane = Make(e.id, SIZE{e.size, e.size}, e.side, e.title);
        }
        if (!pane) continue;
        if (e.tab && previous) {
            main->tabifyDockWidget(previous->dock_, pane->dock_);
            // With "1:left:200:A;2:tab:200:B;3:right:150:C" pane 2 is tabbed onto pane 1 and
            // first_tab becomes pane 1; pane 3 is no tab, so pane 1 is raised and first_tab is
            // cleared. A row of tabs that ends the list is raised after the loop.
            if (!first_tab) first_tab = previous;
        } else if (first_tab) {
            first_tab->dock_->raise();
            first_tab = nullptr;
        }
        previous = pane;
    }
    if (first_tab) first_tab->dock_->raise();
    return TRUE;
}

// ---- task panels -------------------------------------------------------------------------------------
namespace {
// A task panel's link: as wide as its pane allows, its text cut short with "..." where the
// pane is narrower than the text (the whole text then in its tooltip).
class TaskLinkButton : public QToolButton {
public:
    using QToolButton::QToolButton;
    // Narrower than its text where need be: its icon and a few letters.
    QSize minimumSizeHint() const override {
        const QSize full = sizeHint();
        return {std::min(full.width(), iconSize().width() + fontMetrics().horizontalAdvance(QStringLiteral("Wi...")) + 12),
                full.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        const QSize full = sizeHint();
        // At its full width the whole text fits. Cut to its advance in whole pixels it would
        // not: a text drawn a fraction wider than that ("Brochures", 60.27 px) came out
        // "Brochur..." in a pane with room to spare.
        if (width() < full.width()) {
            // The room is the text's own width less what the button lacks: with a size hint of
            // 120, a width of 90 and a text 80 wide, 80 - 30 leaves 50 for the text and its dots.
            // A negative result is held at 0.
            const int room = fontMetrics().horizontalAdvance(text()) - (full.width() - width());
            option.text = fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, room));
        }
        setToolTip(option.text == text() ? QString() : text());
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
    }
};
} // namespace

BOOL CTaskPanel::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    auto* scroll = new QScrollArea(parent ? parent->widget() : nullptr);
    scroll->setWidgetResizable(true);
    // The groups take the pane's width, never more: no sideways scrolling.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    area_ = new QWidget;
    area_->setAutoFillBackground(true);
    QPalette palette = area_->palette();
    palette.setColor(QPalette::Window, QColor(0xd6, 0xdf, 0xf7));
    area_->setPalette(palette);
    auto* layout = new QVBoxLayout(area_);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(10);
    // The stretch stays the last entry of the layout and takes up the free height, which keeps the
    // groups together at the top; AddGroup relies on it being there.
    layout->addStretch(1);
    scroll->setWidget(area_);
    scroll->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    hv::ui::SetControlId(scroll, static_cast<int>(id));
    hv::ui::SetStyleBits(scroll, style);
    AttachWidget(scroll);
    owns_widget_ = true;
    return TRUE;
}

COLORREF CTaskPanel::BackgroundColour() const {
    const QColor c = area_ ? area_->palette().color(QPalette::Window) : QColor(Qt::white);
    return RGB(c.red(), c.green(), c.blue());
}

CTaskPanel::Group* CTaskPanel::AddGroup(UINT id, const std::string& text) {
    if (!area_) return nullptr;
    auto group = std::make_unique<Group>();
    group->id = id;
    const auto nl = text.find('\n');
    group->caption = text.substr(0, nl);
    if (nl != std::string::npos) group->tooltip = text.substr(nl + 1);
    auto* box = new QFrame(area_);
    box->setObjectName(QString("group%1").arg(id));
    box->setFrameShape(QFrame::StyledPanel);
    box->setAutoFillBackground(true);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Window, Qt::white);
    box->setPalette(palette);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(6, 4, 6, 6);
    auto* caption = new QLabel(QString::fromStdString(group->caption), box);
    caption->setWordWrap(true);
    QFont font = caption->font();
    font.setBold(true);
    caption->setFont(font);
    caption->setToolTip(QString::fromStdString(group->tooltip));
    layout->addWidget(caption);
    group->widget = box;
    auto* area_layout = static_cast<QVBoxLayout*>(area_->layout());
    // Inserts just above the stretch: the first group finds a count of 1 and goes to index 0, the
    // second finds a count of 2 and goes to index 1.
    area_layout->insertWidget(area_layout->count() - 1, box);
    groups_.push_back(std::move(group));
    return groups_.back().get();
}

void CTaskPanel::SetSpecialGroup(Group* group) {
    if (!group || !group->widget) return;
    group->special = true;
    QPalette palette = group->widget->palette();
    palette.setColor(QPalette::Window, QColor(0xee, 0xf3, 0xfd));
    group->widget->setPalette(palette);
}

CTaskPanel::Item* CTaskPanel::AddLinkItem(Group* group, UINT id, const std::string& text, int image) {
    if (!group || !group->widget) return nullptr;
    auto* button = new TaskLinkButton(group->widget);
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Item texts are plain ("FAQ (Q&A)"): no mnemonics.
    button->setText(QString::fromStdString(text.substr(0, text.find('\n'))).replace("&", "&&"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    hv::ui::SetControlId(button, static_cast<int>(id));
    if (images_ && image >= 0)
        if (const QImage* picture = images_->Image(image))
            button->setIcon(QIcon(QPixmap::fromImage(*picture)));
    group->widget->layout()->addWidget(button);
    group->items.push_back(Item{id, text, image, nullptr, button});
    // The click carries the id, not a pointer to the item, so it does not depend on where the item
    // is stored; ClickItem looks it up again.
    QObject::connect(button, &QToolButton::clicked, button, [this, id] { ClickItem(id); });
    return &group->items.back();
}

CTaskPanel::Item* CTaskPanel::AddControlItem(Group* group, QWidget* control, int margin_left,
                                             int margin_top) {
    if (!group || !group->widget || !control) return nullptr;
    auto* row = new QWidget(group->widget);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(margin_left, margin_top, 0, 0);
    control->setParent(row);
    layout->addWidget(control);
    layout->addStretch(1);
    group->widget->layout()->addWidget(row);
    group->items.push_back(Item{static_cast<UINT>(hv::ui::ControlId(control)), "", -1, control, row});
    return &group->items.back();
}

bool CTaskPanel::ClickItem(UINT id) {
    for (auto& group : groups_)
        for (auto& item : group->items)
            if (item.id == id && !item.control) {
                // Returns right after the click, so the loops do not go on over groups that the
                // handler may have changed. With an id used twice, the first link is the one
                // reported.
                OnClick(&item);
                return true;
            }
    return false;
}

void CTaskPanel::OnClick(Item* item) {
    if (CWnd* parent = GetParent()) parent->SendMessage(WM_COMMAND, item->id, 0);
}

// ---- notification-area icon -----------------------------------------------------------------------
namespace hv::ui {
namespace {
// While this is empty the system is asked; a set value replaces its answer.
std::optional<bool> g_tray_available;
BalloonHook g_balloon_hook;
} // namespace

void SetTrayAvailability(std::optional<bool> available) {
    g_tray_available = available;
}

bool IsTrayAvailable() {
    return g_tray_available ? *g_tray_available : QSystemTrayIcon::isSystemTrayAvailable();
}

BalloonHook SetBalloonHook(BalloonHook hook) {
    // The old hook is moved out before the new one goes in and is returned, so a caller can put it
    // back later. An empty hook brings back real delivery.
    BalloonHook previous = std::move(g_balloon_hook);
    g_balloon_hook = std::move(hook);
    return previous;
}

namespace {
void DeliverPlacedBalloon(const Balloon& balloon, QSystemTrayIcon* tray);

// On X11 the toolkit draws a balloon itself, pointing at its icon, which the notification
// area places some time after the icon is shown: until then the icon has no place, or the
// place of its own window before the area took it in (the screen's corner), and the balloon
// would point at the corner. Such a balloon waits (bounded) for the place, as one shown
// later finds it at once; without one it goes to the notification service.
bool IconPlaced(QSystemTrayIcon* tray) {
    const QRect at = tray->geometry();
    return !at.isEmpty() && at.topLeft() != QPoint(0, 0);
}

void DeliverBalloon(Balloon balloon, QSystemTrayIcon* tray) {
    // Goes out at once when there is no icon to wait for, the balloon is not meant for the tray,
    // the icon has its place, or the platform is not X11. The rest wait on a timer.
    if (!tray || !balloon.in_tray || IconPlaced(tray) || QGuiApplication::platformName() != QLatin1String("xcb")) {
        DeliverPlacedBalloon(balloon, tray);
        return;
    }
    // The timer is a child of the icon, so deleting the icon also ends the wait and the balloon is
    // not shown.
    auto* waiting = new QTimer(tray);
    auto* waited = new QElapsedTimer;
    waited->start();
    QObject::connect(waiting, &QTimer::timeout, tray, [balloon, tray, waiting, waited]() mutable {
        // Looks every 50 ms and stops waiting after 3000 ms, which is about 60 looks.
        if (!IconPlaced(tray) && waited->elapsed() < 3000) return;
        // A notification area in the screen's corner gives its icon the corner itself.
        const bool placed = !tray->geometry().isEmpty();
        waiting->stop();
        waiting->deleteLater();
        delete waited;
        balloon.in_tray = placed;
        DeliverPlacedBalloon(balloon, tray);
    });
    waiting->start(50);
}

void DeliverPlacedBalloon(const Balloon& balloon, QSystemTrayIcon* tray) {
    // A hook takes the place of real delivery, by tray and by service alike, and sees the balloon
    // with in_tray as finally decided.
    if (g_balloon_hook) {
        g_balloon_hook(balloon);
        return;
    }
    const auto icon = balloon.icon == NIIF_WARNING ? QSystemTrayIcon::Warning
                      : balloon.icon == NIIF_ERROR ? QSystemTrayIcon::Critical
                      : balloon.icon == NIIF_INFO  ? QSystemTrayIcon::Information
                                                   : QSystemTrayIcon::NoIcon;
    if (tray && balloon.in_tray) {
        tray->showMessage(QString::fromStdString(balloon.title), QString::fromStdString(balloon.text), icon,
                          static_cast<int>(balloon.timeout_ms));
        return;
    }
    // No notification area: the desktop's notification service, when the session has one.
    QDBusMessage message =
        QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", "Notify");
    // The D-Bus types follow from the C++ types, so 0u has to stay unsigned and the timeout an
    // int, or the call would not match the signature of Notify.
    message << QString::fromStdString(QApplication::applicationName().toStdString()) << 0u << QString()
            << QString::fromStdString(balloon.title) << QString::fromStdString(balloon.text) << QStringList()
            << QVariantMap() << static_cast<int>(balloon.timeout_ms);
    // NoBlock sends the call without waiting for an answer, so a session without the service
    // neither stalls the program nor reports an error here.
    QDBusConnection::sessionBus().call(message, QDBus::NoBlock);
}
} // namespace
} // namespace hv::ui

CTrayIcon::~CTrayIcon() {
    delete tray_;
}

BOOL CTrayIcon::Create(const std::string& tooltip, CWnd* owner, UINT icon_id, UINT menu_id, UINT default_item,
                       UINT callback_message) {
    owner_ = owner;
    menu_id_ = menu_id;
    default_item_ = default_item;
    callback_ = callback_message;
    // The owner and the ids are stored before this test, so RestoreOwner and ShowBalloonTip work
    // without an icon too; FALSE only says that none is shown.
    if (!hv::ui::IsTrayAvailable()) return FALSE;
    tray_ = new QSystemTrayIcon;
    tray_->setToolTip(QString::fromStdString(tooltip));
    tray_->setIcon(IconOf(::LoadIcon(nullptr, icon_id)));
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Only the context request and the double click are passed on, as the
                         // matching mouse messages; a single click sends nothing.
                         if (reason == QSystemTrayIcon::Context)
                             Notify(WM_RBUTTONUP);
                         else if (reason == QSystemTrayIcon::DoubleClick)
                             Notify(WM_LBUTTONDBLCLK);
                     });
    tray_->show();
    return TRUE;
}

bool CTrayIcon::IsShown() const {
    return tray_ && tray_->isVisible();
}

void CTrayIcon::Notify(UINT mouse_message) {
    if (!owner_) return;
    // The callback gets 0 as its first parameter and the mouse message as its second. A nonzero
    // answer means the owner dealt with it; on 0 a double click falls back to the default menu
    // item, sent as WM_COMMAND, when there is one.
    const LRESULT handled = owner_->SendMessage(callback_, 0, mouse_message);
    if (!handled && mouse_message == WM_LBUTTONDBLCLK && default_item_)
        owner_->SendMessage(WM_COMMAND, default_item_);
}

void CTrayIcon::RestoreOwner() {
    QWidget* w = owner_ ? owner_->widget() : nullptr;
    if (!w) return;
    w->showNormal();
    w->raise();
    w->activateWindow();
}

BOOL CTrayIcon::ShowBalloonTip(const std::string& text, const std::string& title, UINT icon,
                               UINT timeout_ms) {
    // With an icon the balloon is meant for the tray; without one in_tray starts false and there
    // is no wait. The TRUE returned only says that the balloon was handed on, not that it was
    // seen.
    hv::ui::Balloon balloon{title, text, icon, timeout_ms, tray_ != nullptr};
    hv::ui::DeliverBalloon(balloon, tray_);
    return TRUE;
}
