/*
 * Opens documents by path, keeps the list of recently used files in the registry, and holds the
 * printer for the print setup dialog. OnFileOpen asks for a file and passes it to
 * OpenDocumentFile, which brings an already open document to the front or has the first template
 * open it, and then records the path. The recent list exists only after LoadStdProfileSettings
 * with a positive size, and changes reach the registry when SaveStdProfileSettings is called.
 */
#include "platform/ui/doc_manager.h"

#include "platform/registry/registry.h"
#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"

#include <QFileDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPageSetupDialog>
#include <QPrinter>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {
// The path made absolute against the current folder, without folding "..": the names are
// the user's, links included.
std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // If the current folder cannot be determined, the path is used as given.
    return ec ? path : absolute.string();
}
} // namespace

// ---- recent files ------------------------------------------------------------------------------------
CRecentFileList::CRecentFileList(std::string key, std::string section, std::string prefix, int size)
    : key_(std::move(key)), section_(std::move(section)), prefix_(std::move(prefix)), size_(size) {}

void CRecentFileList::Add(const std::string& path) {
    if (path.empty() || size_ <= 0) return;
    const std::string full = AbsolutePath(path);
    // Removing the path first makes a repeated file move to the front instead of appearing twice.
    // With a size of 4, adding c to a, b, c, d gives c, a, b, d, and adding e then drops d.
    files_.erase(std::remove(files_.begin(), files_.end(), full), files_.end());
    files_.insert(files_.begin(), full);
    if (static_cast<int>(files_.size()) > size_) files_.resize(static_cast<size_t>(size_));
}

// The index counts from 0, while the registry value names count from 1. An index outside the list
// is ignored.
void CRecentFileList::Remove(int index) {
    if (index >= 0 && index < static_cast<int>(files_.size())) files_.erase(files_.begin() + index);
}

void CRecentFileList::ReadList() {
    files_.clear();
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, (key_ + "\\" + section_).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    // Values are read as prefix plus number, such as File1, File2. The first one missing, empty or
    // not a string ends the list, so entries after a gap are not loaded.
    for (int i = 1; i <= size_; ++i) {
        const std::string name = prefix_ + std::to_string(i);
        DWORD type = 0, size = 0;
        // The first query passes no buffer and just learns the size; the second fetches the data.
        if (RegQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            break;
        std::string value(size, '\0');
        if (RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(value.data()),
                            &size) != ERROR_SUCCESS)
            break;
        // The stored size includes the terminator, which would otherwise stay in the path and make
        // comparisons in Add fail.
        value.resize(strnlen(value.c_str(), value.size()));
        if (value.empty()) break;
        files_.push_back(value);
    }
    RegCloseKey(key);
}

void CRecentFileList::WriteList() const {
    const std::string section = key_ + "\\" + section_;
    // The old section goes first, so a shorter list leaves no higher-numbered values behind that
    // ReadList would pick up again. An empty list therefore ends with no section at all.
    RegDeleteTree(HKEY_CURRENT_USER, section.c_str());
    RegDeleteKey(HKEY_CURRENT_USER, section.c_str());
    if (files_.empty()) return;
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, section.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        return;
    for (size_t i = 0; i < files_.size(); ++i) {
        const std::string name = prefix_ + std::to_string(i + 1);
        RegSetValueEx(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(files_[i].c_str()),
                      static_cast<DWORD>(files_[i].size() + 1));
    }
    RegCloseKey(key);
}

// ---- documents -----------------------------------------------------------------------------------------
CDocManager::CDocManager() = default;
CDocManager::~CDocManager() = default;

void CDocManager::AddDocTemplate(std::unique_ptr<CMultiDocTemplate> doc_template) {
    // The manager takes ownership. Order matters, because OpenDocumentFile opens new files with
    // the template added first.
    if (doc_template) templates_.push_back(std::move(doc_template));
}

void CDocManager::LoadStdProfileSettings(const std::string& profile_key, int max_files) {
    // A size of 0 or less leaves no list, which is why the other methods test recent_ before using
    // it.
    recent_.reset();
    if (max_files <= 0) return;
    recent_ = std::make_unique<CRecentFileList>(profile_key, "Recent File List", "File", max_files);
    recent_->ReadList();
}

void CDocManager::SaveStdProfileSettings() const {
    if (recent_) recent_->WriteList();
}

namespace {
// The open document of this file (one that still has a view), or nullptr.
CDocument* OpenDocumentOf(const std::vector<std::unique_ptr<CMultiDocTemplate>>& templates,
                          const std::string& path) {
    // Paths are compared as text, so callers pass the absolute form. Two spellings of one file,
    // for example through a link, count as different files.
    for (const auto& t : templates)
        for (CDocument* doc : t->Documents())
            if (!doc->GetViews().empty() && doc->GetPathName() == path) return doc;
    return nullptr;
}

// Called after opening has failed, to find a reason to show. The checks run from the broadest to
// the narrowest, and the last text remains when the file itself opens without trouble.
std::string ReadProblem(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "The file does not exist.";
    if (!std::filesystem::is_regular_file(path, ec)) return "It is not a file.";
    if (!std::ifstream(path, std::ios::binary)) return std::strerror(errno) + std::string(".");
    return "Its contents cannot be read.";
}
} // namespace

CDocument* CDocManager::OpenDocumentFile(const std::string& path) {
    if (path.empty() || templates_.empty()) return nullptr;
    const std::string full = AbsolutePath(path);
    if (CDocument* open = OpenDocumentOf(templates_, full)) {
        CView* view = open->GetViews().front();
        // The view may sit several widgets deep, so the walk goes up through its parents to the
        // MDI window that holds it. If there is none, the document is still returned.
        for (QWidget* w = view->widget(); w; w = w->parentWidget())
            if (auto* sub = qobject_cast<QMdiSubWindow*>(w)) {
                if (QMdiArea* area = sub->mdiArea()) area->setActiveSubWindow(sub);
                sub->showMaximized();
                break;
            }
        if (recent_) recent_->Add(full);
        return open;
    }
    CDocument* doc = templates_.front()->OpenDocumentFile(full.c_str(), TRUE);
    if (!doc) {
        AfxMessageBox(("Cannot open " + full + "\n" + ReadProblem(full)).c_str(), MB_OK | MB_ICONEXCLAMATION);
        return nullptr;
    }
    // Recorded only after success, so a file that fails to open does not enter the list.
    if (recent_) recent_->Add(full);
    return doc;
}

void CDocManager::OnFileOpen(HWND owner) {
    QFileDialog dialog(hv::ui::WidgetOf(owner), QStringLiteral("Open"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QStringLiteral("All Files (*)"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // The result can be dropped because OpenDocumentFile reports a failure to the user itself.
    OpenDocumentFile(dialog.selectedFiles().first().toStdString());
}

QPrinter* CDocManager::Printer() {
    // Qt's printer takes the default printer, or writes a PDF file when none is installed.
    if (!printer_) printer_ = std::make_unique<QPrinter>();
    return printer_.get();
}

void CDocManager::OnFilePrintSetup(HWND owner) {
    QPageSetupDialog dialog(Printer(), hv::ui::WidgetOf(owner));
    dialog.setWindowTitle(QStringLiteral("Print Setup"));
    dialog.exec();
}
