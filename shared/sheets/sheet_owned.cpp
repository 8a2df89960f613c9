/*
 * One atomic function pointer, shared by the whole process, links the two functions; it is loaded
 * once per call, so the null test and the call see the same maker.
 */
#include "shared/sheets/sheet_owned.h"

#include <atomic>

namespace {
std::atomic<SheetOwnedObjectsFactory> g_factory{nullptr};
}

SheetOwnedObjectsFactory SetSheetOwnedObjectsFactory(SheetOwnedObjectsFactory factory) {
    return g_factory.exchange(factory);
}

std::unique_ptr<CSheetOwnedObjects> MakeSheetOwnedObjects() noexcept {
    const SheetOwnedObjectsFactory factory = g_factory.load();
    if (!factory) return nullptr;
    try {
        return factory();
    } catch (...) {
        return nullptr;
    }
}
