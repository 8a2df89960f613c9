#include "documents/binary_files.h"
#include "documents/document_file.h"
#include "documents/flat_files.h"

// Called by the components library when it starts: a static library's own initialisers
// would be dropped by the linker when nothing refers to them.
void RegisterDocumentClasses() {
    CFileClassRegistry& registry = GetFileClassRegistry();
    if (registry.GetCount()) return;
    for (const CFileClassEntry* entry : {&g_KavexBinaryFileEntry, &g_SignatureFileEntry, &g_TapwiseFileEntry,
                                          &g_AuditLogFileEntry, &g_EncryptedKavexBinaryFileEntry})
        registry.Add(entry);
}

void UnregisterDocumentClasses() { GetFileClassRegistry().Clear(); }
