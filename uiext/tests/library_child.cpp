// The child program of the library tests: loads the built library as a program would and,
// asked to, calls every export with each modal window closed as it appears.
//   uiext_library_child load <library>      exit 0 when loaded, 3 when dlopen failed
//   uiext_library_child exports <library>   prints "<export> <result> <out value>" per export
#include <QApplication>
#include <QDialog>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
typedef int (*OutFn)(int*);
typedef int (*PlainFn)();

// Closes every modal window: dialogs are rejected (Cancel), other windows closed.
void CloseModals() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    // A wizard asks before it closes: a question is answered Yes, or the wizard would stay.
    if (auto* browser = w->findChild<QTextBrowser*>()) {
        for (QTextBlock b = browser->document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().anchorHref() == QLatin1String("result:Yes")) {
                    emit browser->anchorClicked(QUrl("result:Yes"));
                    return;
                }
    }
    // Queued: a wizard's question opens inside the close, and this timer must stay free to
    // answer it.
    if (auto* d = qobject_cast<QDialog*>(w))
        QMetaObject::invokeMethod(d, &QDialog::reject, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const bool exports = strcmp(argv[1], "exports") == 0;
    if (!exports) {
        void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return 3;
        }
        return 0;
    }
    QApplication app(argc, argv);
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &CloseModals);
    closer.start(30);
    const char* with_out[] = {"ShowShredderWizard", "ShowCleanupWizard", "ShowFindFiles",
                              "ShowFileCompare",    "ShredUnusedSpace",  "ShowDiskCreationWizard",
                              "DiskMountWizard",    "ShowDriverWizard"};
    for (const char* name : with_out) {
        auto fn = reinterpret_cast<OutFn>(dlsym(library, name));
        int out = 7;
        const int result = fn ? fn(&out) : -1;
        printf("%s %d %d\n", name, result, out);
    }
    for (const char* name : {"ShowShredderOptions", "DisplayAboutBox", "ShowHalvornProfile"}) {
        auto fn = reinterpret_cast<PlainFn>(dlsym(library, name));
        printf("%s %d -\n", name, fn ? fn() : -1);
    }
    // (DriverWizard installs the legacy driver at once; the setup's own tests run it.)
    fflush(stdout);
    return 0;
}
