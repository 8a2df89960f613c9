/*
 * Turns one table of actions into a list whose row numbers index a parallel vector of command ids,
 * and sends the chosen id to the main frame. The selected row is kept in m_nCurrent, which Enter
 * and the Launch button read; a double click brings its own row, and IsValid checks the row before
 * an id is taken. An event filter on the list's viewport picks large or small icons as the room
 * changes. The information page looks at each navigation before it happens and passes linked
 * documents to the frame's router, while the setup dialog puts a banner above its template's
 * controls.
 */
#include "manager/views.h"

#include "manager/briefcase_app.h"
#include "manager/manager_ids.h"
#include "platform/ui/resources.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace hv::manager {

IMPLEMENT_DYNCREATE(CPlintharView)
IMPLEMENT_DYNCREATE(CAboutView)

namespace {
struct ActionDef {
    const char* text;
    UINT id;
    UINT icon;
};
// The order here is the order of the rows and of m_Ids, so row 0 runs 1001 and row 1 runs 1002.
// OnButton repeats 1002 and 1023 as literals, so a changed id must be changed there too.
constexpr ActionDef kActions[] = {
    {"Create Briefcase", 1001, 1130},         {"Open Briefcase", 1002, 1094},
    {"Close Briefcase", 1023, 1125},          {"Import Briefcase", 1024, 1114},
    {"Export Briefcase", 1025, 1096},         {"Delete Briefcase", 1026, 131},
    {"Change Password", 1005, 175},           {"System Information", 1011, 130},
    {"Internet Cleanup Manager", 1017, 1107}, {"Explore", 1020, 1110},
    {"Close All Briefcases", 1030, 1129},     {"Briefcase Options", 1029, 30022},
    {"QUOVAN CD/DVD Manager", 1031, 1109},    {"About QUOVAN Briefcase", 1028, 1146},
};

// Null when there is no application or its main window is not a CMainFrame, so callers test the
// result.
CMainFrame* MainFrame() {
    CWinApp* app = AfxGetApp();
    return app ? dynamic_cast<CMainFrame*>(app->m_pMainWnd) : nullptr;
}

// Lays the action list out to the room it has: large icons in a grid when all of them fit,
// else small icons in columns, so that no action lies out of sight at the window's first size.
class ActionListFitter : public QObject {
public:
    // The list is the QObject parent and deletes the fitter. The filter sits on the viewport
    // because its size is the room left for items, without the list's frame and scroll bars.
    explicit ActionListFitter(QListWidget* list) : QObject(list), list_(list) {
        list->viewport()->installEventFilter(this);
    }
    // With the 14 actions and a viewport of 500 by 300, 500 / 120 gives 4 columns, (14 + 3) / 4
    // gives 4 rows, and 4 * 72 = 288 fits, so the icons are large. At a height of 280 they become
    // small.
    void Fit() {
        const QSize room = list_->viewport()->size();
        // At least one column, since a viewport narrower than a cell would otherwise make the next
        // line divide by zero.
        const int columns = std::max(1, room.width() / kGrid.width());
        const int rows = (list_->count() + columns - 1) / columns;
        const bool large = rows * kGrid.height() <= room.height();
        // large_ starts out true, so without the property a first fit that chooses large icons
        // would look like no change and never set the list up.
        if (large == large_ && list_->property("hvFitted").toBool()) return;
        large_ = large;
        list_->setProperty("hvFitted", true);
        if (large) {
            list_->setViewMode(QListView::IconMode);
            list_->setFlow(QListView::LeftToRight);
            list_->setIconSize(QSize(32, 32));
            list_->setGridSize(kGrid);
            list_->setWordWrap(true);
        } else {
            list_->setViewMode(QListView::ListMode);
            list_->setFlow(QListView::TopToBottom);
            list_->setWrapping(true);
            list_->setIconSize(QSize(16, 16));
            // An empty size turns the grid off, so the rows take their own height instead of the
            // 72-pixel cells of the icon mode.
            list_->setGridSize(QSize());
            list_->setWordWrap(false);
            list_->setSpacing(2);
        }
        list_->setResizeMode(QListView::Adjust);
        // Icon mode by default lets the user drag items about; Static keeps them in place.
        list_->setMovement(QListView::Static);
    }
    bool LargeIcons() const { return large_; }

protected:
    // The base class answers false here, so the viewport still receives the resize after Fit has
    // run.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == list_->viewport()) Fit();
        return QObject::eventFilter(watched, event);
    }

private:
    static constexpr QSize kGrid{120, 72};
    QListWidget* list_;
    bool large_ = true;
};

// A missing icon or image gives an empty QIcon, and the item or button then shows its text alone.
QIcon IconOf(UINT id, int size) {
    HICON icon = LoadIconSized(nullptr, id, size, size);
    const QImage* image = icon ? hv::ui::ImageOfIcon(icon) : nullptr;
    return image ? QIcon(QPixmap::fromImage(*image)) : QIcon();
}
} // namespace

void CPlintharView::OnInitialUpdate() {
    CView::OnInitialUpdate();
    if (m_pDocument) m_pDocument->m_strTitle = "Briefcase";
    QWidget* w = widget();
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);

    // The banner sits above the form's controls.
    banner_.SetHeader(LoadIcon(nullptr, 1146), "Briefcase Manager Control Panel",
                      "Create, Open and Manage Secure QUOVAN Briefcases.");
    // The height is raised before the banner is attached, and the widget is then fixed to the same
    // value, so spare height goes to the list, which has the stretch factor.
    banner_.SetBannerHeight(banner_.GetBannerHeight() + 148);
    banner_.AttachToDialog(this);
    // The form's controls sit below it (the layout shifts them).
    if (QWidget* b = banner_.widget()) {
        b->setFixedHeight(banner_.GetBannerHeight());
        layout->addWidget(b);
    }

    list_ = new QListWidget(w);
    hv::ui::SetControlId(list_, static_cast<int>(kActionList));
    auto* fitter = new ActionListFitter(list_);
    auto* app = dynamic_cast<CBriefcaseApp*>(AfxGetApp());
    const std::string gradient = app && !app->BaseFolder().empty() ? app->BaseFolder() + "gradient.bmp" : "";
    // Without an application, a base folder or the bitmap itself, the list keeps its default
    // background.
    if (!gradient.empty() && std::filesystem::exists(gradient))
        list_->setStyleSheet(QString("QListWidget { background-image: url(%1); background-repeat: repeat-x; "
                                     "background-color: rgb(210, 235, 225); }")
                                 .arg(QString::fromStdString(gradient)));
    layout->addWidget(list_, 1);

    // Both vectors are filled in step with the rows, because Run gets its id from m_Ids by row
    // number.
    m_Texts.clear();
    m_Ids.clear();
    // The quotes keep the letters of "Created: " from being read as format codes. AP makes the
    // hours run to 12, so 15:04:05 reads 03:04:05 PM. Every row gets this one time.
    const QString created = QDateTime::currentDateTime().toString("'Created: 'hh:mm:ss AP, MM/dd/yyyy");
    int number = 0;
    for (const ActionDef& action : kActions) {
        m_Texts.push_back(action.text);
        m_Ids.push_back(action.id);
        // Both sizes: the list shows small ones where large ones do not fit.
        QIcon icon = IconOf(action.icon, 32);
        const QIcon small = IconOf(action.icon, 16);
        for (const QSize size : small.availableSizes())
            icon.addPixmap(small.pixmap(size));
        auto* item = new QListWidgetItem(icon, action.text, list_);
        // The number is stored as text in steps of ten: "0" for row 0, "10" for row 1, "130" for
        // row 13.
        item->setData(Qt::UserRole, QString::number(number));
        item->setData(Qt::UserRole + 1, created);
        number += 10;
    }
    // Fit counts the items, so it can only run once they have been added.
    fitter->Fit();
    QObject::connect(list_, &QListWidget::currentRowChanged, list_, [this](int row) { OnItemChanged(row); });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, list_,
                     [this](QListWidgetItem* item) { OnDoubleClick(list_->row(item)); });
    // A click on empty space leaves no current item.
    QObject::connect(list_, &QListWidget::itemSelectionChanged, list_, [this] {
        // IsValid refuses -1, so Enter and Launch then do nothing.
        if (list_->selectedItems().isEmpty()) m_nCurrent = -1;
    });

    auto* row = new QHBoxLayout;
    // m_Buttons has four elements and the loop below uses one for each entry, so a fifth entry
    // needs a larger array.
    const std::tuple<UINT, const char*, UINT> buttons[] = {{kCreateButton, "&Create...", 1130},
                                                           {kLaunchButton, "&Launch...", 128},
                                                           {kOpenButton, "&Open...", 1094},
                                                           {kCloseButton, "Clo&se", 1125}};
    CShadeButton* shaded = m_Buttons;
    for (const auto& [id, text, icon] : buttons) {
        // A push button of this text and icon, made an owner-drawn shaded one (which takes its
        // place and its size); its click comes to the view as the button's command.
        auto* button = new QPushButton(IconOf(icon, 32), text, w);
        hv::ui::SetControlId(button, static_cast<int>(id));
        const QSize size = button->sizeHint() + QSize(16, 8);
        shaded->SubclassWindow(hv::ui::HwndOf(button));
        shaded->widget()->setMinimumSize(size);
        row->addWidget(shaded->widget());
        // A plain copy, because before C++20 a lambda cannot capture a structured binding such as
        // id.
        const UINT command = id;
        OnCommandId(command, [this, command] { OnButton(command); });
        shaded->SetIcon(icon, icon);
        shaded->SetBtnCursor(kHandCursor);
        shaded->SetShade(CShadeButton::SHS_NOISE, 8, 10);
        // A COLORREF keeps blue in its highest colour byte, so this value is blue and not red.
        shaded->SetColor(1, 0xFF0000);
        shaded->SetFlat(TRUE);
        ++shaded;
    }
    layout->addLayout(row);

    m_nCurrent = 0;
    // Selecting the first row lets Enter and Launch work before the user has clicked anything.
    if (list_->count() > 0) list_->setCurrentRow(0);
}

// The list needs no help here: ActionListFitter follows the viewport's own resize events.
void CPlintharView::OnSize(UINT type, int cx, int cy) {
    CView::OnSize(type, cx, cy);
}

// False for -1 and before OnInitialUpdate has made the list. Both the row count and m_Ids are
// checked, as the index is used on the vector.
bool CPlintharView::IsValid(int index) const {
    return index >= 0 && list_ && index < list_->count() && index < static_cast<int>(m_Ids.size());
}

void CPlintharView::Run(UINT action) {
    if (CMainFrame* frame = MainFrame()) frame->RunAction(action);
}

// Qt passes -1 when no row is current, which is stored as it comes.
void CPlintharView::OnItemChanged(int index) {
    m_nCurrent = index;
}

void CPlintharView::OnDoubleClick(int index) {
    m_nCurrent = index;
    if (IsValid(index)) Run(m_Ids[index]);
}

void CPlintharView::OnEnter() {
    if (IsValid(m_nCurrent)) Run(m_Ids[m_nCurrent]);
}

// Enter counts as a launch only when the list itself has the key message; TRUE ends its handling
// there. Enter on a button takes the base class's path.
BOOL CPlintharView::PreTranslateMessage(MSG* msg) {
    if (msg && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN && list_ &&
        hv::ui::WidgetOf(msg->hwnd) == list_) {
        OnEnter();
        return TRUE;
    }
    return CView::PreTranslateMessage(msg);
}

// Launch runs the selected row, while the other three buttons ignore the selection. Create goes
// through the router's command and not through RunAction.
void CPlintharView::OnButton(UINT id) {
    CMainFrame* frame = MainFrame();
    if (!frame) return;
    switch (id) {
    case kLaunchButton:
        if (IsValid(m_nCurrent)) frame->RunAction(m_Ids[m_nCurrent]);
        break;
    case kCreateButton:
        frame->Router().OnCommand(ID_CREATE_BRIEFCASE);
        break;
    case kOpenButton:
        frame->RunAction(1002);
        break;
    case kCloseButton:
        frame->RunAction(1023);
        break;
    default:
        break;
    }
}

void CAboutView::OnInitialUpdate() {
    CDHTMLView::OnInitialUpdate();
    if (m_pDocument) m_pDocument->m_strTitle = "QUOVAN Information";
    auto* app = dynamic_cast<CBriefcaseApp*>(AfxGetApp());
    std::string folder = app ? app->BaseFolder() : std::string();
    // Must come before back(), which is undefined on an empty string.
    if (folder.empty()) return;
    if (folder.back() != '/') folder += '/';
    const std::string page = folder + "Help/hv.htm";
    NavigateTo(page.c_str());
}

// A local link that is not an HTML page is cancelled whether or not a document gets opened, and
// the base class does not see it. Pages, and links with another scheme such as http, whose path is
// left empty here, go on to the base class.
void CAboutView::OnBrowserEvent(DISPID id, void* frame, const std::string& url, bool* cancel) {
    if (id == DISPID_BEFORENAVIGATE2 && cancel) {
        const QUrl target(QString::fromStdString(url));
        QString path = target.isLocalFile()        ? target.toLocalFile()
                       : target.scheme().isEmpty() ? target.path()
                                                   : "";
        // A link relative to the page names a file beside it.
        auto* app = dynamic_cast<CBriefcaseApp*>(AfxGetApp());
        // A link "guide.pdf" becomes the base folder followed by "Help/guide.pdf".
        if (!path.isEmpty() && !path.startsWith('/') && app)
            path = QString::fromStdString(app->BaseFolder() + "Help/") + path;
        const bool page =
            path.endsWith(".htm", Qt::CaseInsensitive) || path.endsWith(".html", Qt::CaseInsensitive);
        if (!path.isEmpty() && !page) {
            *cancel = true;
            // Only the program's own documents are opened; the page names no others.
            const std::string help = app ? app->BaseFolder() + "Help/" : std::string();
            const std::string file = path.toStdString();
            CMainFrame* main = MainFrame();
            // A name directly in the folder: no further folders, no "." or "..".
            const std::string name = file.compare(0, help.size(), help) == 0 ? file.substr(help.size()) : "";
            // An empty help would match any path and make name the whole of it, hence its own
            // test. For "Help/sub/a.pdf" the name is "sub/a.pdf", and the slash rules it out.
            if (main && !help.empty() && !name.empty() && name.find('/') == std::string::npos &&
                name != "." && name != "..")
                main->Router().Routes().OpenDocument(file);
            return;
        }
    }
    CDHTMLView::OnBrowserEvent(id, frame, url, cancel);
}

MobileUseSetupDlg::MobileUseSetupDlg(CWnd* parent) : CDialog(kMobileSetupTemplate, parent) {}

BOOL MobileUseSetupDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_Banner.SetHeader(
        LoadIcon(nullptr, 1109), "Mobile use Secure DVD CD Disk Setup",
        "Mobile use setup allows you to create secure confirguration to use from CD/DVD/Removable Media");
    m_Banner.AttachToDialog(this);
    // Moves the template's controls to make room for the banner, so they must already exist; the
    // base class call above comes first for that reason.
    m_Banner.ShiftChildren(this);
    return TRUE;
}

} // namespace hv::manager
