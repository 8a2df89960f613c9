#include "documents/document_file.h"

// Called by the components library when it starts: a static library's own initialisers
// would be dropped by the linker when nothing refers to them.
void RegisterDocumentClasses() {
    CFileClassRegistry& registry = GetFileClassRegistry();
    if (registry.GetCount()) return;
}

void UnregisterDocumentClasses() { GetFileClassRegistry().Clear(); }
