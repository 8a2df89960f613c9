#include "platform/ui/help.h"

#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/page_browser.h"

#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QStyle>
#include <QPointer>
#include <QUrl>

#include <mutex>

namespace {
std::mutex g_help_mutex;
hv::ui::HelpViewer g_help_viewer;
QPointer<hv::ui::PageBrowser> g_help_window;

HWND ShowHelpWindow(const std::string& file) {
    const QFileInfo info(QString::fromStdString(file));
    std::string page;
    if (hv::ui::ReadPageFile(file, hv::ui::kMaxPageBytes, {}, &page) != ERROR_SUCCESS) return nullptr;
    if (!g_help_window) {
        auto* browser = new hv::ui::PageBrowser;
        browser->setAttribute(Qt::WA_DeleteOnClose);
        browser->setOpenLinks(false);
        // Inside the screen's free area (not under a panel), in its middle.
        QScreen* screen = QApplication::activeWindow() ? QApplication::activeWindow()->screen()
                                                       : QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            // The window manager's frame goes around the page: room is left for it.
            const QSize size = QSize(640, 480).boundedTo(area.size() - QSize(16, 48));
            browser->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, area));
        } else {
            browser->resize(640, 480);
        }
        QObject::connect(browser, &QTextBrowser::anchorClicked, browser, [browser](const QUrl& link) {
            const QString scheme = link.scheme().toLower();
            if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")) {
                hv::ui::OpenUrl(link.toString().toStdString());
            } else if (link.isRelative() || link.isLocalFile()) {
                // Pages of the help itself, beside the help file (the browser reads no other).
                browser->SetPlaces(browser->places()); // a new page: its pictures counted anew
                browser->setSource(browser->source().resolved(link), QTextDocument::HtmlResource);
            }
        });
        g_help_window = browser;
    }
    g_help_window->SetPlaces({info.absolutePath().toStdString()});
    g_help_window->setSource(QUrl::fromLocalFile(info.absoluteFilePath()), QTextDocument::HtmlResource);
    g_help_window->setWindowTitle(g_help_window->documentTitle().isEmpty() ? QStringLiteral("Help")
                                                                           : g_help_window->documentTitle());
    g_help_window->show();
    // Asked for from the main window, the help comes in front of it: a window manager
    // keeps a window that is merely raised behind the active one.
    g_help_window->raise();
    g_help_window->activateWindow();
    return hv::ui::HwndOf(g_help_window.data());
}
} // namespace

namespace hv::ui {
HelpViewer SetHelpViewer(HelpViewer viewer) {
    std::lock_guard lock(g_help_mutex);
    std::swap(viewer, g_help_viewer);
    return viewer;
}
} // namespace hv::ui

HWND HtmlHelp(HWND, LPCSTR file, UINT, DWORD_PTR) {
    if (!file) return nullptr;
    hv::ui::HelpViewer viewer;
    {
        std::lock_guard lock(g_help_mutex);
        viewer = g_help_viewer;
    }
    if (viewer) return viewer(file);
    return ShowHelpWindow(file);
}
