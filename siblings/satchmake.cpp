// Satchmake, the briefcase creator: starts the components library that lies beside it and
// runs its briefcase creation with no owner; it ends when that returns.
#include "components/qpn_components.h"
#include "siblings/components_loader.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    void* handle = hv::siblings::LoadComponentsLibrary("Satchmake", "briefcase");
    if (!handle) return 1;
    using CreateFunction = int (*)(struct HWND__*);
    auto create = reinterpret_cast<CreateFunction>(dlsym(handle, "CreateBriefcase"));
    const int result = create ? create(nullptr) : 0;
    dlclose(handle);
    return result == 1 ? 0 : 1;
}
