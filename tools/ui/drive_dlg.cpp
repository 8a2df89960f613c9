/*
 * Fills a combo box with the machine's local drives and wraps it in a dialog that returns one
 * chosen drive. AddDrive records each row's root, identity, name and icon in four parallel
 * vectors, and drawing and selection read those snapshots by row number instead of asking the
 * system again. Rows reach the screen through a Qt item delegate that hands each one to DrawItem.
 * On OK the dialog compares the drive's identity now with the one recorded at fill time, and
 * refills the list when they differ.
 */
#include "tools/ui/drive_dlg.h"

#include "platform/files/drives.h"
#include "platform/shell/icons.h"
#include "resources/HVRes/shred_ids.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QIcon>
#include <QPixmap>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

#include <strings.h>

namespace {

// The leading space stands where a drive letter would be, so this root never equals a real one,
// and code that takes root[0] as a letter has to test for it first.
constexpr const char* kAllDrives = kAllDrivesRoot;

// Paints the rows of the list through the combo box's DrawItem.
class DriveItemDelegate : public QStyledItemDelegate {
public:
    DriveItemDelegate(CDriveComboBox* owner, QObject* parent) : QStyledItemDelegate(parent), owner_(owner) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        painter->save();
        CDC dc(painter);
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_COMBOBOX;
        dis.CtlID = static_cast<UINT>(owner_->GetDlgCtrlID());
        dis.itemID = static_cast<UINT>(index.row());
        dis.itemAction = ODA_DRAWENTIRE;
        dis.itemState = ((option.state & QStyle::State_Selected) ? ODS_SELECTED : 0) |
                        ((option.state & QStyle::State_HasFocus) ? ODS_FOCUS : 0) |
                        ((option.state & QStyle::State_Enabled) ? 0 : ODS_DISABLED);
        dis.hwndItem = owner_->m_hWnd;
        dis.hDC = dc.GetSafeHdc();
        const QRect r = option.rect;
        // QRect::right() is left + width - 1, while a RECT's right and bottom lie just outside, so
        // width and height are added instead: left 0 and width 100 give right 100, not 99.
        dis.rcItem = RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
        owner_->DrawItem(&dis);
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), 20));
        return size;
    }

private:
    CDriveComboBox* owner_;
};

std::string TypeName(UINT type) {
    switch (type) {
    case DRIVE_REMOVABLE:
        return "Removable Disk";
    case DRIVE_RAMDISK:
        return "RAM Disk";
    default:
        return "Local Disk";
    }
}

} // namespace

void CDriveComboBox::OnWidgetAttached() {
    CComboBox::OnWidgetAttached();
    // setItemDelegate takes no ownership, so the delegate is made a child of the combo box and
    // goes with it.
    if (auto* combo = qobject_cast<QComboBox*>(widget()))
        combo->setItemDelegate(new DriveItemDelegate(this, combo));
}

// Appends a row and its entries in the four vectors, whose index must equal the row number; the
// box must therefore keep rows in the order they were added. Returns the row, a negative value
// when AddString refuses it, or 0 when building the entries throws.
int CDriveComboBox::AddDrive(const std::string& root) {
    const int index = AddString(root.c_str());
    if (index >= 0) {
        try {
            // What the user sees now is what a choice of this entry means.
            std::string identity = root == kAllDrives ? std::string() : hv::files::DriveIdentity(root[0]);
            std::string name = DriveName(root);
            const int icon = DriveIconIndex(root);
            // The reserves come first so that the pushes below need no reallocation. The copy of
            // root is the only push that can still throw, and it runs first, so the vectors grow
            // together or not at all.
            m_arrDrives.reserve(m_arrDrives.size() + 1);
            m_arrIdentities.reserve(m_arrIdentities.size() + 1);
            m_arrNames.reserve(m_arrNames.size() + 1);
            m_arrIcons.reserve(m_arrIcons.size() + 1);
            m_arrDrives.push_back(root);
            m_arrIdentities.push_back(std::move(identity));
            m_arrNames.push_back(std::move(name));
            m_arrIcons.push_back(icon);
        } catch (...) {
            SetCurSel(0);
            return 0;
        }
        // The closed box shows the current item as the list draws it: icon and name.
        if (auto* combo = qobject_cast<QComboBox*>(widget())) {
            const QString name = QString::fromStdString(m_arrNames.back());
            combo->setItemData(index, name, Qt::DisplayRole);
            combo->setItemData(index, name, Qt::ToolTipRole);
            // The closed box is as wide as the dialog gives it; the open list shows every
            // name whole (label, size, file system and folder tell drives apart).
            const int needed = QFontMetrics(combo->font()).horizontalAdvance(name) + 2 + 16 + 4 + 8 +
                               combo->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
            QAbstractItemView* list = combo->view();
            // The minimum width only grows: with names needing 200, 320 and 260 pixels the open
            // list ends at 320.
            if (list && list->minimumWidth() < needed) list->setMinimumWidth(needed);
            const int icon = m_arrIcons.back();
            if (const QImage* image = icon >= 0 ? hv::shell::SystemImageList().Image(icon) : nullptr)
                combo->setItemIcon(index, QIcon(QPixmap::fromImage(*image)));
        }
        // Each added row moves the selection back to the first, so a caller that wants no
        // preselected drive has to call SetCurSel(-1) after filling.
        SetCurSel(0);
    }
    return index;
}

// Walks the drive mask, where bit 0 is A and bit 2 is C: mask 0xC gives "C:\" and "D:\". Optical,
// network and unrecognised drives are left out. Nothing is cleared first, so a second call appends
// duplicates; RefillDrives does the clearing. A zero mask leaves even the all-drives entry out.
void CDriveComboBox::FillDrives() {
    const DWORD mask = GetLogicalDrives();
    if (mask == 0) return;
    for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        const UINT type = GetDriveType(root.c_str());
        if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR || type == DRIVE_CDROM || type == DRIVE_REMOTE)
            continue;
        AddDrive(root);
    }
    if (!m_bSingleDrives) AddDrive(kAllDrives);
}

void CDriveComboBox::GetSelectedDrive(std::string& root) const {
    const int index = GetCurSel();
    root = index >= 0 && index < static_cast<int>(m_arrDrives.size())
               ? m_arrDrives[static_cast<size_t>(index)]
               : "";
}

std::string CDriveComboBox::GetSelectedIdentity() const {
    const int index = GetCurSel();
    return index >= 0 && index < static_cast<int>(m_arrIdentities.size())
               ? m_arrIdentities[static_cast<size_t>(index)]
               : "";
}

std::string CDriveComboBox::GetSelectedName() const {
    const int index = GetCurSel();
    return index >= 0 && index < static_cast<int>(m_arrNames.size()) ? m_arrNames[static_cast<size_t>(index)] : "";
}

void CDriveComboBox::RefillDrives() {
    ResetContent();
    m_arrDrives.clear();
    m_arrIdentities.clear();
    m_arrNames.clear();
    m_arrIcons.clear();
    FillDrives();
}

int CDriveComboBox::SelectDrive(const std::string& root) {
    for (size_t i = 0; i < m_arrDrives.size(); ++i) {
        if (strcasecmp(m_arrDrives[i].c_str(), root.c_str()) == 0) {
            SetCurSel(static_cast<int>(i));
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Stricter than FillDrives: removable drives are skipped as well, so only fixed and RAM disks are
// returned. A zero mask returns before the clear and leaves the caller's vector as it was.
void CDriveComboBox::GetFixedDrives(std::vector<std::string>& roots) {
    const DWORD mask = GetLogicalDrives();
    if (mask == 0) return;
    roots.clear();
    for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        const UINT type = GetDriveType(root.c_str());
        if (type == DRIVE_FIXED || type == DRIVE_RAMDISK) roots.push_back(root);
    }
}

int CDriveComboBox::DriveIconIndex(const std::string& root) {
    if (root.empty()) return -1;
    return hv::shell::DriveIconIndex(root == kAllDrives ? 'C' : root[0]);
}

// Looks the drive up at the moment of the call, so the text can change between calls; AddDrive
// keeps the answer it got. A fixed drive C with no description gives "Local Disk (C:)", and a
// letter that is not found gives the root itself.
std::string CDriveComboBox::DriveName(const std::string& root) {
    if (root == kAllDrives) return "Local Hard Drives";
    hv::files::DriveEntry drive;
    if (root.empty() || !hv::files::FindDrive(root[0], &drive)) return root;
    // The label, size, file system and mount point tell the user which drive a letter is.
    const std::string described = hv::files::DescribeDrive(drive.letter);
    return TypeName(drive.type) + " (" + (described.empty() ? root.substr(0, 2) : described) + ")";
}

void CDriveComboBox::DrawItem(LPDRAWITEMSTRUCT dis) {
    if (!dis || dis->itemID == static_cast<UINT>(-1)) return;
    if (!(dis->itemAction & (ODA_DRAWENTIRE | ODA_SELECT | ODA_FOCUS))) return;
    CDC* dc = CDC::FromHandle(dis->hDC);
    if (!dc) return;
    COLORREF back = GetSysColor(COLOR_WINDOW), text = GetSysColor(COLOR_WINDOWTEXT);
    if (dis->itemState & ODS_SELECTED) {
        back = GetSysColor(COLOR_HIGHLIGHT);
        text = GetSysColor(COLOR_HIGHLIGHTTEXT);
    }
    // Tested after the selected state so that a disabled row gets the grey colours even when it is
    // selected.
    if (dis->itemState & ODS_DISABLED) {
        back = GetSysColor(COLOR_BTNFACE);
        text = GetSysColor(COLOR_GRAYTEXT);
    }
    dc->FillSolidRect(dis->rcItem, back);
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(text);
    // The row shows the drive as the list was filled: a drive that went away since (a
    // letter of a mount that ended) keeps the icon and name the user chose it by.
    const size_t index = dis->itemID;
    const std::string root = index < m_arrDrives.size() ? m_arrDrives[index] : std::string();
    // The snapshots are used only while the vectors have equal lengths; otherwise icon and name
    // are looked up live from the root, which is empty for a row past the end.
    const bool kept = m_arrIcons.size() == m_arrDrives.size() && m_arrNames.size() == m_arrDrives.size();
    const int icon = kept && index < m_arrIcons.size() ? m_arrIcons[index] : DriveIconIndex(root);
    const std::string name = kept && index < m_arrNames.size() ? m_arrNames[index] : DriveName(root);
    int iconWidth = 0;
    CImageList& images = hv::shell::SystemImageList();
    if (icon >= 0 && images.Image(icon)) {
        images.Draw(dc, icon, POINT{dis->rcItem.left + 2, dis->rcItem.top}, ILD_TRANSPARENT);
        iconWidth = images.GetIconSize().cx;
    }
    dc->TextOut(dis->rcItem.left + iconWidth + 4, dis->rcItem.top + 2, name);
    if ((dis->itemState & ODS_FOCUS) && !(dis->itemState & ODS_DISABLED)) dc->DrawFocusRect(dis->rcItem);
}

DriveDlg::DriveDlg(CWnd* parent) : CDialog(IDD_SHRED_DRIVE, parent) {}

void DriveDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SHRED_DRIVES, m_cbDrives);
}

BOOL DriveDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (!m_strPrompt.empty()) SetDlgItemText(IDC_SHRED_DRIVE_PROMPT, m_strPrompt.c_str());
    m_cbDrives.m_bSingleDrives = m_bSingleDrives;
    m_cbDrives.FillDrives();
    m_strDrive.clear();
    // AddDrive left the first row selected; this undoes it, so OK without a choice gets the prompt
    // in OnOK.
    m_cbDrives.SetCurSel(-1);
    return TRUE;
}

// Accepts the choice only after these tests in turn: something is selected, the letter still names
// the same drive, and, when m_bRefuseSystemDrive is set, the choice does not include the system
// drive. A failed test shows a message and returns without EndDialog, so the dialog stays open.
void DriveDlg::OnOK() {
    UpdateData(TRUE);
    m_cbDrives.GetSelectedDrive(m_strDrive);
    if (m_strDrive.empty()) {
        AfxMessageBox("Please select a drive.", MB_OK);
        return;
    }
    // Letters follow the mounts: one that went away while the list was open may have given
    // the chosen letter to another drive. Only the drive the user saw is chosen.
    m_strIdentity = m_cbDrives.GetSelectedIdentity();
    if (m_strDrive != kAllDrives && hv::files::DriveIdentity(m_strDrive[0]) != m_strIdentity) {
        const std::string seen = m_cbDrives.GetSelectedName();
        const std::string now = hv::files::DescribeDrive(m_strDrive[0]);
        const std::string text = "The drives changed while this window was open: " + m_strDrive.substr(0, 2) +
                                 " is no longer " + seen + (now.empty() ? ", it was removed" : ", it is now " + now) +
                                 ".\n\nThe list shows the drives as they are now. Please select again.";
        AfxMessageBox(text.c_str(), MB_OK | MB_ICONWARNING);
        // Both results are emptied so that leaving with Cancel after this does not hand out the
        // outdated drive.
        m_strDrive.clear();
        m_strIdentity.clear();
        m_cbDrives.RefillDrives();
        m_cbDrives.SetCurSel(-1);
        return;
    }
    if (!m_bRefuseSystemDrive) {
        EndDialog(IDOK);
        return;
    }
    // The running system is drive C (the root); an empty choice is refused the same way.
    if (m_strDrive.empty() || strcasecmp(m_strDrive.c_str(), "C:\\") == 0) {
        AfxMessageBox(
            "Windows Operating System is running on the selected Drive. \nYou cannot select this drive. "
            "Please select again.",
            MB_OK);
        return;
    }
    if (m_strDrive == kAllDrives) {
        AfxMessageBox(
            "Windows Operating System is running on one of the Local Drives. \nYou cannot select this "
            "drive. Please select again.",
            MB_OK);
        return;
    }
    EndDialog(IDOK);
}
