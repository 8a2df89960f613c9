// The fuzz target of the document library: any bytes as a document file of the type its
// magic names (of all five types in turn for an unknown magic), through the load step and
// the prefixed load step, every signer list item parsed, a binary document's signatures
// verified over the input as content, and what was read saved again.
#include "documents/binary_files.h"
#include "documents/document_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

void Exercise(const CFileClassEntry& entry, const CByteBuffer& bytes) {
    for (int prefixed = 0; prefixed < 2; ++prefixed) {
        std::unique_ptr<CBasePelloryFile> file(entry.m_pfnFactory());
        if (!file) return;
        const BOOL loaded = prefixed ? file->LoadPrefixedImage(bytes) : file->LoadImage(bytes);
        if (auto* binary = dynamic_cast<CKavexBinaryBase*>(file.get())) {
            for (size_t i = 0; i < binary->m_Document.m_Signer.m_Signers.GetCount(); ++i) {
                CSignerEntry signer;
                binary->ParseSignerListItem(i, signer);
            }
            // Verification reads the signer items, the envelope and the content as the
            // signatures' parsers see them; over stores that trust nothing it must fail.
            if (loaded) {
                CBufferContentSource source(bytes);
                std::string error;
                if (binary->VerifySignatures(&source, error)) __builtin_trap();
            }
        }
        CByteBuffer saved;
        if (loaded) file->SaveToBuffer(saved);
        CByteBuffer digest;
        file->ComputeDigest(digest, TRUE, DIGEST_WITHOUT_STORED);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    RegisterDocumentClasses();
    const CByteBuffer bytes(static_cast<DWORD>(size), data, false);
    const CFileClassRegistry& registry = GetFileClassRegistry();
    if (const CFileClassEntry* entry = size >= 4 ? registry.FindByMagic(data) : nullptr) {
        Exercise(*entry, bytes);
    } else {
        for (size_t i = 0; i < registry.GetCount(); ++i)
            Exercise(*registry.GetAt(i), bytes);
    }
    return 0;
}
