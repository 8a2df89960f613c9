// What a sheet owns of the layers above the shared controls: the certificates library's
// smartcard session and enrolment settings. The shared controls cannot name those types, so
// a sheet holds them through this slot, filled by a maker the certificates library installs
// when it starts. Without a maker the slot stays empty.
#pragma once

#include <memory>

class CSheetOwnedObjects {
public:
    CSheetOwnedObjects() = default;
    virtual ~CSheetOwnedObjects() = default;
    CSheetOwnedObjects(const CSheetOwnedObjects&) = delete;
    CSheetOwnedObjects& operator=(const CSheetOwnedObjects&) = delete;
};

using SheetOwnedObjectsFactory = std::unique_ptr<CSheetOwnedObjects> (*)();

// Installs the maker every sheet built afterwards calls; returns the previous one.
SheetOwnedObjectsFactory SetSheetOwnedObjectsFactory(SheetOwnedObjectsFactory factory);
// A new set from the installed maker; null without one, or when the maker fails (a sheet
// is still built then, only without the objects).
std::unique_ptr<CSheetOwnedObjects> MakeSheetOwnedObjects() noexcept;
