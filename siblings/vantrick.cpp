// Vantrick, the profile editor: starts the components library that lies beside it and runs
// its new disk profile sheet; it ends when that returns.
#include "components/qpn_components.h"
#include "siblings/components_loader.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    void* handle = hv::siblings::LoadComponentsLibrary("Vantrick", "disk");
    if (!handle) return 1;
    using ShowFunction = int (*)();
    auto show = reinterpret_cast<ShowFunction>(dlsym(handle, "ShowNewHalvornProfile"));
    const int result = show ? show() : 0;
    dlclose(handle);
    return result == 1 ? 0 : 1;
}
