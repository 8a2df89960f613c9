#include "shared/lists/folder_browser.h"

#include "platform/shell/icons.h"
#include "platform/ui/hwnd.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// Trailing blanks and one trailing separator go; a root keeps its separator.
QString CleanInitialFolder(const std::string& folder) {
    QString s = QString::fromStdString(folder);
    while (!s.isEmpty() && s.back().isSpace())
        s.chop(1);
    if (s.size() > 1 && (s.endsWith('/') || s.endsWith('\\'))) s.chop(1);
    return s;
}

} // namespace

BOOL CFolderBrowser::OnSelectionChanged(LPCTSTR, CString& status) {
    status.Empty();
    return TRUE;
}

BOOL CFolderBrowser::Browse(CWnd* owner) {
    const QString initial = m_strInitial.empty() ? QString() : CleanInitialFolder(m_strInitial);
    const QString root = m_strRoot.empty() ? QStringLiteral("/") : QString::fromStdString(m_strRoot);
    if (!QFileInfo(root).isDir()) return FALSE;

    QWidget* parent = owner ? hv::ui::WidgetOf(owner->m_hWnd) : nullptr;
    QDialog dlg(parent ? parent->window() : nullptr);
    dlg.setObjectName("hvFolderBrowser");
    dlg.setWindowTitle(m_strCaption.empty() ? QStringLiteral("Browse for Folder")
                                            : QString::fromStdString(m_strCaption));
    auto* layout = new QVBoxLayout(&dlg);
    auto* instruction = new QLabel(QString::fromStdString(m_strInstruction), &dlg);
    instruction->setWordWrap(true);
    layout->addWidget(instruction);

    auto* model = new QFileSystemModel(&dlg);
    model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    model->setReadOnly(true);
    const QModelIndex root_index = model->setRootPath(root);
    auto* tree = new QTreeView(&dlg);
    tree->setObjectName("hvFolderTree");
    tree->setModel(model);
    tree->setRootIndex(root_index);
    for (int c = 1; c < model->columnCount(); ++c)
        tree->hideColumn(c);
    tree->header()->hide();
    tree->setMinimumSize(300, 280);
    layout->addWidget(tree);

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

    QObject::connect(tree->selectionModel(), &QItemSelectionModel::currentChanged, &dlg,
                     [this, model, status, ok](const QModelIndex& current) {
                         const std::string path =
                             current.isValid() ? model->filePath(current).toStdString() : "";
                         CString text;
                         const BOOL enable = OnSelectionChanged(path.c_str(), text);
                         if (status) status->setText(QString::fromStdString(text));
                         ok->setEnabled(enable);
                     });
    if (!initial.isEmpty()) {
        const QModelIndex index = model->index(initial);
        if (index.isValid()) {
            tree->setCurrentIndex(index);
            tree->scrollTo(index);
        }
    }
    if (dlg.exec() != QDialog::Accepted) return FALSE;
    const QModelIndex chosen = tree->currentIndex();
    if (!chosen.isValid()) return FALSE;
    m_strPath = model->fileName(chosen).toStdString(); // the display name first
    const QString path = model->filePath(chosen);
    if (path.isEmpty()) return FALSE;
    m_strPath = path.toStdString();
    // Its index in the shell's image list, as the platform's dialog reports it.
    m_nImage = std::max(0, hv::shell::SmallIconIndexOfPath(m_strPath, SHGFI_SMALLICON));
    return TRUE;
}
