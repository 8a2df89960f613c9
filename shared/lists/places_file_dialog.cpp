/*
 * Extends the platform's file dialog with a bar of five folder buttons, an open/save button with a
 * menu, and a picture preview. Each run starts in OnHookDialog, which resets the run's state,
 * builds the template's places area and rearranges Qt's own dialog grid around the added parts. A
 * place button posts its command to the dialog, which looks up the folder and goes there;
 * notifications from the running dialog drive the start folder and the preview. Pictures are read
 * on a worker thread and come back through a shared state block, whose generation number and owner
 * pointer decide whether a result still counts.
 */
#include "shared/lists/places_file_dialog.h"

#include "platform/shell/namespace.h"
#include "platform/shell/shell.h"
#include "platform/ui/app.h"
#include "platform/ui/pictures.h"
#include "platform/ui/resources.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/controls/gradient_painter.h"
#include "shared/shell/pidl.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QThreadPool>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// A preview reads the whole file: larger ones are not looked at. A picture is decoded only
// up to 4096 x 4096 pixels, or 64 pixels per byte of its file (a photograph's), and never
// past 64 M pixels (256 MB): a small file's header may claim any size.
constexpr size_t kMaxPreviewFile = 64u << 20;
// By the rule above, files up to 256 KB get the flat 16 M pixels (256 K x 64 = 4096 x 4096);
// beyond that the allowance grows with the file until 1 MB, where 1 M x 64 reaches the 64 M cap.
constexpr long long kPreviewPixelsPerByte = 64;
constexpr long long kMaxPreviewPixels = 64ll << 20;

// One button of the places bar: id is both the button's control id and the command it posts, icon
// the index of its picture in the places image list, csidl the platform's number for the folder it
// opens.
struct Place {
    UINT id;
    const char* caption;
    int icon;
    int csidl;
};
// The rows run in the order of the buttons from top to bottom, which is not the picture order:
// Desktop stands third but uses picture 1. Layout walks exactly five entries, and the ids must lie
// between ID_PLACES_HISTORY and ID_PLACES_WEB_FOLDERS for the dialog's command range to catch
// them.
constexpr Place kPlaces[5] = {
    {ID_PLACES_HISTORY, "History", 0, CSIDL_RECENT},
    {ID_PLACES_DOCUMENTS, "My Documents", 2, CSIDL_PERSONAL},
    {ID_PLACES_DESKTOP, "Desktop", 1, CSIDL_DESKTOP},
    {ID_PLACES_FAVOURITES, "Favourites", 3, CSIDL_FAVORITES},
    {ID_PLACES_WEB_FOLDERS, "Web Folders", 4, CSIDL_NETHOOD},
};

// Adds the same amount to each channel and stops at 255: 252 + 5 gives 255, where an unclamped 257
// would wrap to 1 in a byte.
COLORREF Brighter(COLORREF c, int by) {
    return RGB(std::min(255, GetRValue(c) + by), std::min(255, GetGValue(c) + by),
               std::min(255, GetBValue(c) + by));
}
} // namespace

// ---- CPlacesBarButton -----------------------------------------------------------------------------------
CPlacesBarButton::~CPlacesBarButton() = default;

// The button sits in the places area but its command is meant for the dialog, so the window to
// notify is the parent's parent. The image list is kept as a bare pointer and must outlive the
// button. m_bActive first says only whether the window was created; Layout then replaces it with
// whether the folder exists.
BOOL CPlacesBarButton::Create(LPCTSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                              CImageList* icons, int icon) {
    m_strCaption = caption ? caption : "";
    m_pIcons = icons;
    m_nIcon = icon;
    m_nID = id;
    m_pNotify = parent ? parent->GetParent() : nullptr;
    m_bActive = CWnd::CreateEx(0, nullptr, caption, style | WS_CHILD, rect, parent, id);
    return m_bActive;
}

void CPlacesBarButton::OnWidgetAttached() {
    if (QWidget* w = widget()) w->setMouseTracking(true); // hover without a button held
}

// Draws into an offscreen copy of the client area to avoid flicker. Look and colours follow the
// shared s_bFlatStyle and the button's own hover, pressed, selected and active flags, so whoever
// changes one of these must invalidate the button.
void CPlacesBarButton::OnPaint() {
    CPaintDC paint(this);
    RECT client;
    GetClientRect(&client);
    COffscreenDC dc(&paint, &client, FALSE, FALSE);
    dc.FillSolidRect(client, paint.GetBkColor());

    const bool flat = BXFileDialog::s_bFlatStyle != FALSE;
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const COLORREF shadow = GetSysColor(COLOR_BTNSHADOW);
    const COLORREF text = GetSysColor(COLOR_BTNTEXT);
    const COLORREF highlight = GetSysColor(COLOR_BTNHIGHLIGHT);
    const COLORREF border = flat ? RGB(10, 36, 106) : shadow;
    const COLORREF hover_fill = flat ? RGB(133, 146, 181) : Brighter(shadow, 5);
    const COLORREF selected_fill = flat ? RGB(182, 189, 210) : face;
    const bool down = m_bSelected || m_bPressed;

    COLORREF background = shadow;
    // In the flat look hovering wins over selected or pressed; the other look keeps the shadow
    // colour as its ground and shows its states with raised or sunken edges below.
    if (flat) background = m_bHover ? hover_fill : down ? selected_fill : face;
    dc.FillSolidRect(client, background);

    RECT r = client;
    r.right -= 4;
    if (!flat) {
        if (m_bHover && !down) dc.Draw3dRect(r, face, text);
        if (m_bSelected) {
            if (!m_bHover) dc.FillSolidRect(r, hover_fill);
            dc.Draw3dRect(r, text, face);
        } else if (m_bPressed) {
            dc.FillSolidRect(r, hover_fill);
            dc.Draw3dRect(r, text, face);
        }
    } else if (m_bHover || down) {
        dc.FrameRect(r, border);
    }

    const int shift = down ? 1 : 0;
    // Centres a 32-pixel icon in the frame and lifts it 8 pixels for the caption. In an 80 x 72
    // button the frame is 76 wide, so the icon lands at (22, 12), or (23, 13) while down.
    const POINT at{r.left + (r.right - r.left - 32) / 2 + shift, (r.top + r.bottom) / 2 - 16 - 8 + shift};
    if (m_pIcons) {
        if (m_bActive) {
            m_pIcons->Draw(&dc, m_nIcon, at, ILD_TRANSPARENT);
        } else if (HICON icon = m_pIcons->ExtractIcon(m_nIcon)) {
            // The extracted icon is a separate handle, needed only for the greyed drawing, and has
            // to be destroyed here or each repaint of an inactive button would leak one.
            dc.DrawState(at, SIZE{32, 32}, icon, DSS_DISABLED);
            DestroyIcon(icon);
        }
    }

    // Follows the icon's position, shift included: with the icon at y 12 the box runs from 32 to
    // 72, so the single centred line sits around 52, below the icon's end at 44.
    RECT box{client.left + shift, at.y + 20, client.right + shift, at.y + 60};
    dc.SetBkMode(TRANSPARENT);
    const UINT format = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    if (m_bActive) {
        dc.SetTextColor(m_bHover || !flat ? highlight : text);
        dc.DrawText(m_strCaption, &box, format);
    } else {
        dc.SetTextColor(text);
        dc.DrawText(m_strCaption, &box, format);
        OffsetRect(&box, 1, 1);
        dc.SetTextColor(highlight);
        dc.DrawText(m_strCaption, &box, format);
    }
}

// Hover is tracked by capturing the mouse on entry, because otherwise the button would get no move
// once the pointer has left and would stay lit. While the left button is held the capture survives
// leaving, so that the release still arrives here; a later move outside with no button down gives
// it up.
void CPlacesBarButton::OnMouseMove(UINT flags, POINT p) {
    RECT client;
    GetClientRect(&client);
    const bool inside = PtInRect(&client, p) != FALSE;
    if (GetCapture() == m_hWnd) {
        if (!inside) {
            m_bHover = FALSE;
            if (!(flags & MK_LBUTTON)) ReleaseCapture();
            Invalidate();
        }
        return;
    }
    if (m_bActive && !m_bPressed && inside) {
        SetCapture(m_hWnd);
        m_bHover = TRUE;
        Invalidate();
    }
}

void CPlacesBarButton::OnLButtonDown(UINT, POINT) {
    if (!m_bActive) return;
    m_bPressed = TRUE;
    Invalidate();
}

// A release inside selects the button at once and ends the hover; a release outside only undoes
// the pressed look. The capture is not given up here, so hovering starts again only after the
// pointer has left and come back.
void CPlacesBarButton::OnLButtonUp(UINT, POINT p) {
    if (!m_bActive) return;
    RECT client;
    GetClientRect(&client);
    if (PtInRect(&client, p)) {
        m_bSelected = TRUE;
        m_bHover = FALSE;
        // Posted rather than sent, so the dialog changes folder after this mouse handler has
        // finished. The dialog's SelectPlace then clears the mark on the other buttons.
        if (m_pNotify) m_pNotify->PostMessage(WM_COMMAND, m_nID, 0);
    }
    m_bPressed = FALSE;
    Invalidate();
}

// ---- BXFileDialog ----------------------------------------------------------------------------------------
BOOL BXFileDialog::s_bFlatStyle = TRUE;

// Two separate flags start from the preview argument: m_bPreviewOn follows the check box and
// decides whether pictures are loaded and drawn, while m_bPreviewShown decides whether the pane
// and its check box are visible at all. The command handlers are registered once here and serve
// each run of the dialog.
BXFileDialog::BXFileDialog(BOOL open, BOOL preview, BOOL sizing, LPCTSTR default_ext, LPCTSTR file_name,
                           DWORD flags, LPCTSTR filter, CWnd* parent)
    : CFileDialog(open, default_ext, file_name, flags, filter, parent), m_bOpen(open), m_bPreviewOn(preview),
      m_bPreviewShown(preview) {
    m_ofn.hInstance = AfxGetResourceHandle();
    m_ofn.lpTemplateName = MAKEINTRESOURCE(IDD_PLACES_FILE_DIALOG);
    m_ofn.Flags |= OFN_EXPLORER | OFN_ENABLETEMPLATE | OFN_ENABLEHOOK | OFN_HIDEREADONLY;
    if (sizing) m_ofn.Flags |= OFN_ENABLESIZING;
    s_bFlatStyle = TRUE;
    m_wndPreview.m_pOwner = this;
    m_pPreview->owner = this;

    OnCommandRange(ID_PLACES_HISTORY, ID_PLACES_WEB_FOLDERS, [this](UINT id) { Navigate(id); });
    OnCommandId(IDC_PLACES_PREVIEW, [this] {
        m_bPreviewOn = m_wndPreviewCheck.GetCheck() == BST_CHECKED;
        m_wndPreview.Invalidate();
    });
    // The open/save button and its menu: the dialog's default action, whichever was chosen.
    OnCommandRange(ID_PLACES_OPEN, ID_PLACES_LAST_COMMAND, [this](UINT) {
        // Invoked by name and queued, so the dialog accepts from the event loop and not in the
        // middle of the button's own command.
        if (QFileDialog* dlg = RunningDialog())
            QMetaObject::invokeMethod(dlg, "accept", Qt::QueuedConnection);
    });
    OnCommandId(ID_PLACES_TOGGLE_PREVIEW, [this] {
        m_bPreviewShown = !m_bPreviewShown;
        PartialLayout();
    });
}

BXFileDialog::~BXFileDialog() {
    m_pPreview->owner = nullptr; // a preview still being read finds no dialog
    ++m_pPreview->generation;
}

// Style 1 is the flat look, any other value the raised one. The flag is shared by all dialogs and
// the constructor sets it to flat, so a call counts only after construction.
void BXFileDialog::SetStyle(int style) {
    m_nStyle = style;
    s_bFlatStyle = style == 1;
}

void BXFileDialog::AddMenuCommand(LPCTSTR) {}

void BXFileDialog::AddMenuCommand(UINT string_id) {
    (void)LoadStringText(string_id);
}

QWidget* BXFileDialog::PreviewWidget() const {
    return m_wndPreview.widget();
}

// Returns an empty string for an unknown id or when the platform knows no such folder; callers
// treat that as a place that cannot be opened. The result may still name a folder that does not
// exist, so they test for that too.
std::string BXFileDialog::PlaceFolder(UINT id) {
    for (const Place& place : kPlaces) {
        if (place.id != id) continue;
        LPITEMIDLIST list = nullptr;
        if (FAILED(SHGetSpecialFolderLocation(nullptr, place.csidl, &list)) || !list) return {};
        CPidl held;
        held.Attach(list);
        return held.GetPath();
    }
    return {};
}

// Has to run after the template is built and before Layout, which takes the places area out of it
// and needs the width read here. The image list is made only once and kept for later runs.
BOOL BXFileDialog::OnInitDialog() {
    if (!m_imgPlaces.IsCreated()) m_imgPlaces.Create(IDB_PLACES_ICONS, 32, 1, RGB(255, 0, 255));
    if (QWidget* area =
            m_pHook ? hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(m_pHook), IDC_PLACES_AREA)) : nullptr)
        m_nPlacesWidth = area->width();
    return TRUE;
}

// The object can be run repeatedly, each time with a new Qt dialog, so pointers into the last one
// are dropped before anything uses them. Raising the generation also discards a picture still
// being read for the previous run.
void BXFileDialog::OnHookDialog(QFileDialog& dialog) {
    m_bFirstSize = 1;
    m_bFolderChanged = FALSE;
    m_picture = QImage();
    ++m_pPreview->generation;
    m_bPreviewPending = false;
    m_strPreviewPath.clear();
    m_pHook = nullptr; // the last run's went with its dialog
    m_pGrid = nullptr;
    m_pSplitter = nullptr;
    // Without the template m_pHook stays null and the dialog is laid out without a places bar.
    if (const HvDialogTemplate* t = LoadDialogTemplate(m_ofn.hInstance, IDD_PLACES_FILE_DIALOG))
        m_pHook = hv::ui::BuildDialogWidget(*t, &dialog, true);
    OnInitDialog();
    Layout(dialog);
    dialog.setSizeGripEnabled((m_ofn.Flags & OFN_ENABLESIZING) != 0);
}

// Puts the dialog's own parts and ours into the arrangement of the platform's dialog: the
// look-in row on top; the places bar at the left; the list with the preview at its right;
// the name and type fields below the list; "&Preview" over the open/save button, Cancel
// under it. Qt's layouts size everything.
void BXFileDialog::Layout(QFileDialog& dialog) {
    // Everything below relies on the grid of Qt's own dialog; with another layout the dialog is
    // left as it is.
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (!grid) return;
    m_pGrid = grid;

    QWidget* area =
        m_pHook ? hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(m_pHook), IDC_PLACES_AREA)) : nullptr;
    if (area) {
        // The places area belongs to the dialog itself, so that its buttons notify the dialog.
        area->setParent(&dialog);
        area->setFixedWidth(std::max(m_nPlacesWidth, 80));
        area->setMinimumHeight(5 * 72);
        // Only possible now that the area has been moved to the dialog; deleting the template's
        // widget earlier would have taken the area with it as its child.
        delete m_pHook;
        m_pHook = nullptr;
        auto* stack = new QVBoxLayout(area);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(0);
        CWnd* parent = CWnd::FromHandle(hv::ui::HwndOf(area));
        for (int i = 0; i < 5; ++i) {
            const Place& place = kPlaces[i];
            CPlacesBarButton& button = m_btnPlaces[i];
            button.Create(place.caption, WS_CHILD | WS_VISIBLE, RECT{0, 0, 80, 72}, parent, place.id,
                          &m_imgPlaces, place.icon);
            // A place without its folder looks inactive and does nothing.
            std::error_code ec;
            const std::string folder = PlaceFolder(place.id);
            // Replaces the value set by Create, so it must come after it. An unreadable path sets
            // ec and counts as missing instead of throwing.
            button.m_bActive = !folder.empty() && fs::is_directory(folder, ec);
            stack->addWidget(button.widget(), 1);
        }
        m_nButtonHeight = area->minimumHeight() / 5;
        m_nPlacesWidth = area->width();
    }

    // The sidebar and the OK button of the dialog give way to ours.
    if (auto* sidebar = dialog.findChild<QWidget*>("sidebar")) sidebar->hide();
    auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
    if (buttons) {
        for (auto which : {QDialogButtonBox::Open, QDialogButtonBox::Save})
            if (QPushButton* ok = buttons->button(which)) {
                // Gives up the default role before hiding, since the new button takes the place of
                // this one.
                ok->setDefault(false);
                ok->hide();
            }
    }

    m_btnOpenSave.Create(m_bOpen ? "&Open" : "&Save", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                         RECT{0, 0, 90, 22}, this, ID_PLACES_OPEN);
    m_btnOpenSave.SetImage(m_bOpen ? IDB_PLACES_OPEN : IDB_PLACES_SAVE, RGB(255, 0, 255));
    if (m_btnOpenSave.GetMenu().GetMenuItemCount() == 0) { // the menu outlives a run
        m_btnOpenSave.AddMenuItem(ID_PLACES_OPEN, m_bOpen ? "&Open" : "&Save", MF_STRING);
        m_btnOpenSave.AddMenuItem(ID_PLACES_OPEN_FILTER, m_bOpen ? "Open with &Filter" : "Save with &Filter",
                                  MF_STRING);
    }

    // The preview and its check box stay the dialog's own children (found by their ids).
    auto* preview_column = new QVBoxLayout;
    preview_column->setContentsMargins(0, 0, 0, 0);
    m_wndPreview.CreateEx(0, nullptr, "", WS_CHILD | WS_VISIBLE, 0, 0, 180, 180, hv::ui::HwndOf(&dialog), 0);
    m_wndPreview.widget()->setMinimumSize(180, 120);
    m_wndPreview.widget()->setObjectName("hvPreview");
    preview_column->addWidget(m_wndPreview.widget(), 1);
    m_wndPreviewCheck.CreateEx(0, "Button", "&Preview", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX,
                               0, 0, 90, 22, hv::ui::HwndOf(&dialog), IDC_PLACES_PREVIEW);
    m_wndPreviewCheck.SetCheck(m_bPreviewOn ? BST_CHECKED : BST_UNCHECKED);
    preview_column->addWidget(m_wndPreviewCheck.widget(), 0, Qt::AlignRight);

    auto* button_column = new QVBoxLayout;
    button_column->setSpacing(4);
    button_column->addWidget(m_btnOpenSave.widget());
    if (buttons) button_column->addWidget(buttons);
    button_column->addStretch(1);

    // The dialog's parts by name, the rest where they were, one column to the right.
    struct Taken {
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    // Empties the grid before refilling it, as items cannot be moved in place. The cell has to be
    // read before takeAt, which forgets it; taking index 0 each time works because the remaining
    // items move up.
    std::vector<Taken> taken;
    while (grid->count() > 0) {
        Taken t{};
        grid->getItemPosition(0, &t.row, &t.column, &t.rows, &t.columns);
        t.item = grid->takeAt(0);
        taken.push_back(t);
    }
    // The look-in row is a nested layout without a widget of its own, so it is recognised by the
    // combo box inside it.
    auto* combo = dialog.findChild<QWidget*>("lookInCombo");
    for (const Taken& t : taken) {
        QWidget* w = t.item->widget();
        const QString name = w ? w->objectName() : QString();
        if (name == "lookInLabel") {
            grid->addItem(t.item, 0, 0);
        } else if (t.item->layout() && combo && t.item->layout()->indexOf(combo) >= 0) {
            grid->addItem(t.item, 0, 1, 1, 3);
        } else if (name == "splitter") {
            m_pSplitter = w;
            grid->addItem(t.item, 1, 1, 1, 2);
        } else if (name == "fileNameLabel") {
            grid->addItem(t.item, 2, 1);
        } else if (name == "fileNameEdit") {
            grid->addItem(t.item, 2, 2);
        } else if (name == "fileTypeLabel") {
            grid->addItem(t.item, 3, 1);
        } else if (name == "fileTypeCombo") {
            grid->addItem(t.item, 3, 2);
        } else if (w == buttons) {
            delete t.item; // the button box now sits in the button column
        } else {
            // Anything not recognised keeps its row and span but moves one column right, since
            // column 0 now belongs to the places bar.
            grid->addItem(t.item, t.row, t.column + 1, t.rows, t.columns);
        }
    }
    // The finished grid: row 0 look-in, row 1 list and preview, row 2 name, row 3 type. The places
    // bar spans rows 1 to 3 in column 0, labels use column 1, fields the stretching column 2, and
    // column 3 holds the preview with the buttons under it across rows 2 and 3.
    if (area) grid->addWidget(area, 1, 0, 3, 1);
    grid->addLayout(preview_column, 1, 3);
    grid->addLayout(button_column, 2, 3, 2, 1);
    grid->setColumnStretch(2, 1);
    m_bFirstSize = 0;
    // Needs m_pGrid and m_pSplitter from above, and comes before the resize so that the size hint
    // reflects whether the preview is visible.
    PartialLayout();
    dialog.resize(std::max(dialog.sizeHint().width(), 820), std::max(dialog.sizeHint().height(), 480));
}

// Shows or hides the preview: without it the list takes the preview's place.
void BXFileDialog::PartialLayout() {
    m_wndPreview.ShowWindow(m_bPreviewShown ? SW_SHOW : SW_HIDE);
    m_wndPreviewCheck.ShowWindow(m_bPreviewShown ? SW_SHOW : SW_HIDE);
    if (m_pGrid && m_pSplitter) {
        // A widget's span cannot be changed in place, so the list is taken out and added again:
        // over columns 1 and 2 beside the preview, or 1 to 3 when the preview is hidden.
        m_pGrid->removeWidget(m_pSplitter);
        m_pGrid->addWidget(m_pSplitter, 1, 1, 1, m_bPreviewShown ? 2 : 3);
    }
    if (QWidget* w = m_wndPreview.widget()) m_nPreviewWidth = w->width();
    if (QFileDialog* dlg = RunningDialog()) dlg->update();
}

// Marks the button with this id and clears the others, so at most one place is selected; an id
// that belongs to no button clears them all.
void BXFileDialog::SelectPlace(UINT id) {
    for (CPlacesBarButton& button : m_btnPlaces) {
        button.m_bSelected = button.m_nID == id;
        button.Invalidate();
    }
}

// The dialog goes to the place's folder directly (no keys typed into the name field, which
// stays empty); a place without its folder does nothing.
void BXFileDialog::Navigate(UINT id) {
    QFileDialog* dlg = RunningDialog();
    const std::string folder = PlaceFolder(id);
    std::error_code ec;
    // The folder is checked again here, because it may have been removed since Layout decided
    // whether the button was active.
    if (!dlg || folder.empty() || !fs::is_directory(folder, ec)) return;
    dlg->setDirectory(QString::fromStdString(folder));
    if (auto* name = dlg->findChild<QLineEdit*>("fileNameEdit")) name->clear();
    SelectPlace(id);
}

// Returns TRUE for the three notifications dealt with here and FALSE for others; a null header
// counts as code 0 and ends up there too.
BOOL BXFileDialog::OnNotify(WPARAM, LPARAM lp, LRESULT* result) {
    const auto* header = reinterpret_cast<const NMHDR*>(lp);
    if (result) *result = 0;
    switch (header ? header->code : 0) {
    case CDN_FOLDERCHANGE:
        OnFolderChange();
        return TRUE;
    case CDN_SELCHANGE:
        OnFileNameChange();
        return TRUE;
    case CDN_INITDONE: {
        // My Documents is where the dialog starts when the caller named no folder; without
        // that folder it starts at home with no place selected.
        QFileDialog* dlg = RunningDialog();
        // A start folder counts as given by the initial directory or by an absolute file name:
        // "/tmp/a.png" gives one, "a.png" does not.
        const bool folder_given = (m_ofn.lpstrInitialDir && *m_ofn.lpstrInitialDir) ||
                                  (m_ofn.lpstrFile && m_ofn.lpstrFile[0] == '/');
        const std::string documents = PlaceFolder(ID_PLACES_DOCUMENTS);
        std::error_code ec;
        if (!documents.empty() && fs::is_directory(documents, ec)) {
            if (dlg && !folder_given) dlg->setDirectory(QString::fromStdString(documents));
            SelectPlace(ID_PLACES_DOCUMENTS);
        } else if (dlg && !folder_given) {
            dlg->setDirectory(QDir::homePath());
        }
        CWinApp* app = AfxGetApp();
        // A hidden main window gives no useful position to centre on, so the dialog then stays
        // where it was put.
        if (app && app->m_pMainWnd && app->m_pMainWnd->IsWindowVisible()) CenterWindow(app->m_pMainWnd);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

// Only leaves a mark for OnFileNameChange, which uses it up on the next selection change.
void BXFileDialog::OnFolderChange() {
    m_bFolderChanged = TRUE;
}

// The first selection change after a folder change loads no picture and only clears the mark; the
// next one loads as usual. With the check box off nothing is read at all.
void BXFileDialog::OnFileNameChange() {
    std::string path = GetPathName();
    std::error_code ec;
    if (!path.empty() && !fs::is_directory(path, ec) && fs::is_symlink(path, ec)) {
        // A link shows what it leads to, as a shortcut is resolved.
        const fs::path target = fs::canonical(path, ec);
        // A link whose target cannot be resolved keeps its own path.
        if (!ec) path = target.string();
    }
    if (!m_bFolderChanged && m_bPreviewOn) {
        m_strPreviewPath = path;
        LoadPreview();
    }
    m_wndPreview.Invalidate();
    m_bFolderChanged = FALSE;
}

// The picture is read and decoded on a worker, bounded (pictures.h); a result that comes
// after the selection moved on is dropped.
void BXFileDialog::LoadPreview() {
    m_picture = QImage();
    // Raised even for an empty path, so that clearing the selection also cancels a read in
    // progress. If file A starts as 5 and file B as 6, A's late result finds 6 and is dropped.
    const unsigned generation = ++m_pPreview->generation;
    const std::string path = m_strPreviewPath;
    m_bPreviewPending = !path.empty();
    if (path.empty()) return;
    // The worker holds its own reference to the state block, which therefore outlives a dialog
    // destroyed during the read; capturing the dialog itself would leave a dangling pointer.
    std::shared_ptr<PreviewState> state = m_pPreview;
    QThreadPool::globalInstance()->start([state, generation, path] {
        QImage picture = hv::ui::ReadBoundedPicture(path, kMaxPreviewFile, [](size_t bytes) {
            return hv::ui::PicturePixelsFor(bytes, kPreviewPixelsPerByte, kMaxPreviewPixels);
        });
        // Spares the GUI thread an outdated result. The selection can still change before the
        // queued call runs, so the test is repeated there.
        if (state->generation != generation) return;
        QMetaObject::invokeMethod(
            qApp,
            [state, generation, picture = std::move(picture)] {
                // Read only here, on the GUI thread, through qApp as the context object; the
                // destructor clears it, and a null owner means there is no dialog left to receive
                // the picture.
                BXFileDialog* owner = state->owner;
                if (!owner || state->generation != generation) return;
                owner->m_picture = picture;
                owner->m_bPreviewPending = false;
                owner->m_wndPreview.Invalidate();
            },
            Qt::QueuedConnection);
    });
}

// Fills the background before any early return, so that switching the preview off or clearing the
// picture wipes what was drawn before.
void BXFileDialog::DrawPreview(CDC* dc) {
    RECT r;
    m_wndPreview.GetClientRect(&r);
    m_rcPreview = r;
    dc->FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
    if (!m_bPreviewShown) return;
    dc->Draw3dRect(r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    if (!m_bPreviewOn || m_picture.isNull() || !dc->painter()) return;
    // Keeps the picture inside the one-pixel edge: a 180 x 180 pane leaves 178 x 178, and the
    // picture is scaled to fill that whatever its proportions.
    InflateRect(&r, -1, -1);
    dc->painter()->drawImage(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), m_picture);
}

// The paint DC is created even without an owner, so the paint request is answered either way.
void BXFileDialog::CPreviewWnd::OnPaint() {
    CPaintDC dc(this);
    if (m_pOwner) m_pOwner->DrawPreview(&dc);
}
