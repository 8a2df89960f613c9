// The shared library's loading and unloading. A library that cannot start ends its program,
// as a failed load of a linked library would: with the reason on standard error where
// there is one. The object's destruction is registered when its start has ended, so the
// library unloads before any static object that its start made (the engine's locks, event
// and random pool) is destroyed.
#include "shredder/random_pool.h"
#include "uiext/app/uiext_app.h"

#include <cstdio>
#include <unistd.h>

namespace {
struct LibraryLifetime {
    LibraryLifetime() {
        std::string error;
        if (!hv::uiext::StartLibrary(&error)) {
            if (!error.empty()) fprintf(stderr, "HV_UIEXT: %s\n", error.c_str());
            fflush(nullptr);
            _exit(1);
        }
    }
    ~LibraryLifetime() {
        hv::uiext::StopLibrary();
        shred::RandomPoolShutdown();
    }
};
LibraryLifetime g_lifetime;
} // namespace
