#include "shared/lists/folder_browser.h"

#include "platform/ui/hwnd.h"
#include "shared/shell/shell_tree.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Trailing blanks and one trailing separator go; a root keeps its separator.
std::string CleanInitialFolder(const std::string& folder) {
    std::string s = folder;
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    if (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

// The dialog's tree: the shell folder tree (folders only) telling the dialog each new
// selection. Setting its property "hvSelectPath" selects that folder, which is how the test
// helpers answer the dialog; "hvCurrentPath" holds the selection's path.
class BrowserTree : public CShellTreeCtrl {
public:
    std::function<void(const std::string& path)> selected;

    // Opens the tree down to the folder of `path` and selects it; false when it is not there.
    bool SelectPath(const std::string& path) {
        CPidl target;
        target.Attach(PidlFromPath(path.c_str(), nullptr));
        if (!static_cast<LPITEMIDLIST>(target)) return false;
        const UINT size = PidlGetSize(target);
        HTREEITEM level = TVI_ROOT;
        for (;;) {
            HTREEITEM next = nullptr;
            for (HTREEITEM c = CTreeCtrl::GetChildItem(level); c && !next;
                 c = CTreeCtrl::GetNextSiblingItem(c)) {
                // Whole items are compared: each starts with its own size.
                const CPidl list = GetItemPidl(c);
                const UINT n = PidlGetSize(list);
                if (static_cast<LPITEMIDLIST>(list) && n <= size && std::memcmp(list, target, n) == 0)
                    next = c;
            }
            if (!next) return false;
            if (PidlGetSize(GetItemPidl(next)) == size) {
                SelectItem(next);
                return true;
            }
            Expand(next, TVE_EXPAND);
            level = next;
        }
    }
    // The desktop's "Home" place.
    HTREEITEM HomeItem() {
        const char* home = getenv("HOME");
        HTREEITEM desktop = GetRootItem();
        for (HTREEITEM c = desktop ? CTreeCtrl::GetChildItem(desktop) : nullptr; c && home;
             c = CTreeCtrl::GetNextSiblingItem(c)) {
            const CPidl list = GetItemPidl(c);
            if (!PidlGetNext(list) && list.GetPath() == home) return c;
        }
        return nullptr;
    }

protected:
    void OnSelectionChanged(CTreeCursor item) override {
        const std::string path = item ? GetItemPidl(item).GetPath() : std::string();
        if (QWidget* w = widget()) w->setProperty("hvCurrentPath", QString::fromStdString(path));
        if (selected) selected(path);
    }
    void OnWidgetAttached() override {
        CShellTreeCtrl::OnWidgetAttached();
        struct Selector : QObject {
            BrowserTree* tree;
            explicit Selector(BrowserTree* t, QObject* parent) : QObject(parent), tree(t) {}
            bool eventFilter(QObject* o, QEvent* e) override {
                if (e->type() == QEvent::DynamicPropertyChange &&
                    static_cast<QDynamicPropertyChangeEvent*>(e)->propertyName() == "hvSelectPath")
                    tree->SelectPath(o->property("hvSelectPath").toString().toStdString());
                return false;
            }
        };
        widget()->installEventFilter(new Selector(this, widget()));
    }
};

} // namespace

BOOL CFolderBrowser::OnSelectionChanged(LPCTSTR, CString& status) {
    status.Empty();
    return TRUE;
}

BOOL CFolderBrowser::Browse(CWnd* owner) {
    const std::string initial = m_strInitial.empty() ? std::string() : CleanInitialFolder(m_strInitial);
    CDesktopFolderRef desktop;
    CPidl root;
    if (!m_strRoot.empty()) {
        // An empty root is the desktop; any other must name a folder.
        root.Attach(PidlFromPath(m_strRoot.c_str(), nullptr));
        CShellPtr<IShellFolder> folder;
        if (!static_cast<LPITEMIDLIST>(root) || !folder.BindToFolder(DesktopFolder(), root)) return FALSE;
    }

    QWidget* parent = owner ? hv::ui::WidgetOf(owner->m_hWnd) : nullptr;
    QDialog dlg(parent ? parent->window() : nullptr);
    dlg.setObjectName("hvFolderBrowser");
    dlg.setWindowTitle(m_strCaption.empty() ? QStringLiteral("Browse for Folder")
                                            : QString::fromStdString(m_strCaption));
    auto* layout = new QVBoxLayout(&dlg);
    auto* instruction = new QLabel(QString::fromStdString(m_strInstruction), &dlg);
    instruction->setWordWrap(true);
    layout->addWidget(instruction);

    BrowserTree tree;
    if (!tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 300, 280,
                       hv::ui::HwndOf(&dlg), 100))
        return FALSE;
    QTreeWidget* view = tree.tree();
    view->setObjectName("hvFolderTree");
    view->setMinimumSize(300, 280);
    tree.InitImageList();
    layout->addWidget(view);

    QLabel* status = nullptr;
    if (m_bStatusText) {
        status = new QLabel(&dlg);
        status->setObjectName("hvFolderStatus");
        layout->addWidget(status);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    tree.selected = [this, status, ok](const std::string& path) {
        CString text;
        const BOOL enable = OnSelectionChanged(path.c_str(), text);
        if (m_bStatusText && status) status->setText(QString::fromStdString(text));
        ok->setEnabled(enable);
    };

    if (static_cast<LPITEMIDLIST>(root)) {
        tree.ShowFolder(root, 0);
    } else {
        // The desktop with its places open, as the platform's dialog starts.
        tree.ShowFolder(nullptr, 0);
        if (HTREEITEM top = tree.GetRootItem()) tree.Expand(top, TVE_EXPAND);
    }
    if (!initial.empty()) {
        tree.SelectPath(initial);
    } else if (!static_cast<LPITEMIDLIST>(root)) {
        // No folder asked: the home folder, where a user's folders are.
        if (HTREEITEM home = tree.HomeItem()) tree.SelectItem(home);
    }

    if (dlg.exec() != QDialog::Accepted) return FALSE;
    HTREEITEM chosen = tree.GetSelectedItem();
    if (!chosen) return FALSE;
    m_strPath = tree.GetItemText(chosen); // the display name first
    int image = 0, selected = 0;
    tree.GetItemImage(chosen, image, selected);
    m_nImage = image;
    const std::string path = tree.GetItemPidl(chosen).GetPath();
    if (path.empty()) return FALSE; // a virtual folder (Computer) has no path
    m_strPath = path;
    return TRUE;
}
