// Certificate store wrapper.
#include "certificates/cert_pki.h"

namespace cs = hv::certstore;
using namespace pki;

HV_PKI_DEFINE_CREATABLE(CPkiStore, Store)

HRESULT CPkiStore::Open(LONG location, const char* name, LONG mode) {
    HRESULT result = E_FAIL;
    try {
        Bstr text(FromNarrow(name ? name : "MY"));
        if (m_p) {
            Bstr copy(SysAllocStringByteLen(reinterpret_cast<const char*>(text.b), SysStringByteLen(text.b)));
            result = m_p->Open(location, copy.b, mode);
            cs::TakeErrorDescription();
        }
    } catch (...) {
        // opening never raises; the result stays what it was
    }
    return result;
}

CPkiCertificates CPkiStore::GetCertificates() const {
    CPkiCertificates result; // a new, empty collection when the store gives none
    if (!m_p) return result;
    try {
        CPkiCertificates::LibraryPtr certs;
        Check(m_p->Certificates(&certs));
        result.Attach(certs);
    } catch (...) {
        // a store that cannot list its certificates gives the empty collection, as one with none
    }
    return result;
}

HRESULT CPkiStore::Add(const CPkiCertificate& certificate) {
    if (!m_p || certificate.IsEmpty()) return E_FAIL;
    return Code(m_p, [&] { return m_p->Add(certificate.GetInterface()); });
}

HRESULT CPkiStore::Remove(const CPkiCertificate& certificate) {
    if (!m_p || certificate.IsEmpty()) return E_FAIL;
    return Code(m_p, [&] { return m_p->Remove(certificate.GetInterface()); });
}

bool CPkiStore::Export(LONG saveAs, LONG encoding, CByteBuffer& out) const {
    out.Free();
    if (!m_p) return false;
    return RaisingBuffer([&](BSTR* b) { return m_p->Export(saveAs, encoding, b); }, out);
}

HRESULT CPkiStore::Import(const CByteBuffer& encoded) {
    Bstr b(FromBuffer(encoded)); // released on every path, also when no call is made
    return Code(m_p, [&] { return m_p->Import(b.b); });
}

HRESULT CPkiStore::Load(const char* fileName, const char* password, LONG keyStorageFlag) {
    return Code(m_p, [&] {
        Bstr file(FromNarrow(fileName)), pass(FromNarrow(password));
        return m_p->Load(file.b, pass.b, keyStorageFlag);
    });
}

hv::certstore::HCERTSTORE CPkiStore::GetStoreHandle() const {
    // No handle: the caller's CRL check fails as without a CRL.
    return QuietHandle<hv::certstore::HCERTSTORE>(
        m_p, [&](hv::certstore::HCERTSTORE* h) { return m_p->get_StoreHandle(h); });
}
