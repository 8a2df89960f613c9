// Satchmake, the briefcase creator: starts the components library that lies beside it and
// runs its briefcase creation with no owner; it ends when that returns.
#include "components/qpn_components.h"
#include "platform/win32/win32.h"

#include <QApplication>
#include <QMessageBox>

#include <dlfcn.h>

#include <string>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::string library = win32::ProgramFolder() + "/libQPNComponents.so";
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        QMessageBox::critical(nullptr, QStringLiteral("Satchmake"),
                              QStringLiteral("The briefcase library could not be loaded:\n%1")
                                  .arg(QString::fromUtf8(why ? why : library.c_str())));
        return 1;
    }
    using CreateFunction = int (*)(struct HWND__*);
    auto create = reinterpret_cast<CreateFunction>(dlsym(handle, "CreateBriefcase"));
    const int result = create ? create(nullptr) : 0;
    dlclose(handle);
    return result == 1 ? 0 : 1;
}
