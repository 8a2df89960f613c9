// The shared library's loading and unloading: the library's state is made when the library
// is loaded into a program and released when it is unloaded. A library that cannot start
// ends its program, as a failed load of a linked library would.
#include "components/app/components_app.h"

#include <cstdio>
#include <unistd.h>

namespace {
struct LibraryLifetime {
    LibraryLifetime() {
        std::string error;
        if (!hv::components::StartLibrary(&error)) {
            fprintf(stderr, "QPNComponents: %s\n", error.c_str());
            fflush(nullptr);
            _exit(1);
        }
    }
    ~LibraryLifetime() { hv::components::StopLibrary(); }
};
LibraryLifetime g_lifetime;
} // namespace
