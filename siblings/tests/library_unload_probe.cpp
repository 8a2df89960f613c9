// A program that does with one of our shared libraries what any program may: loads it, runs
// one of its exports (whose dialog it closes as soon as it is shown), unloads it and ends.
// Its exit status is 0 when all of that went well; a crash at the end shows as a signal.
//   library_unload_probe <library file> <export taking no argument>
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: library_unload_probe <library> <export>\n");
        return 2;
    }
    {
        QApplication app(argc, argv);
        // Whatever the export shows is answered with Cancel, as a user closing it would.
        QTimer closer;
        closer.setInterval(20);
        QObject::connect(&closer, &QTimer::timeout, [] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
        });
        closer.start();
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return 3;
        }
        auto run = reinterpret_cast<int (*)()>(dlsym(library, argv[2]));
        if (!run) {
            fprintf(stderr, "no export %s\n", argv[2]);
            return 4;
        }
        printf("%s returned %d\n", argv[2], run());
        fflush(stdout);
        closer.stop();
        if (dlclose(library) != 0) {
            fprintf(stderr, "dlclose: %s\n", dlerror());
            return 5;
        }
        // The application ends after the library is gone, as in a program that unloads it.
    }
    return 0;
}
