// Enveloped data and recipients wrappers. The members that move content and messages call
// the library directly and look at its result code instead of raising.
#include "certificates/cert_pki.h"

namespace cs = hv::certstore;
using namespace pki;

// ---- recipients ----------------------------------------------------------------------------
HV_PKI_DEFINE_COMMON(CPkiRecipients)
HV_PKI_DEFINE_ASSIGN(CPkiRecipients)
HRESULT CPkiRecipients::Create() {
    // Turns a raised _com_error into a plain result code for the caller; other exception types
    // pass through.
    try {
        return CreateInto(cs::clsid::Recipients, m_p);
    } catch (const _com_error& e) {
        // A failed creation leaves the wrapper empty, so later calls cannot work on a half-made or
        // earlier object.
        m_p.reset();
        return e.Error();
    }
}
CPkiCertificate CPkiRecipients::GetItem(LONG position) const {
    return ItemAt<CPkiCertificate>(m_p, position);
}
LONG CPkiRecipients::GetCount() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}
HRESULT CPkiRecipients::Add(const CPkiCertificate& certificate) {
    // Both sides are tested before GetInterface is used, so an empty certificate wrapper gives
    // E_FAIL without reaching the library.
    if (!m_p || certificate.IsEmpty()) return E_FAIL;
    return Code(m_p, [&] { return m_p->Add(certificate.GetInterface()); });
}
HRESULT CPkiRecipients::Remove(LONG position) {
    return Code(m_p, [&] { return m_p->Remove(position); });
}
HRESULT CPkiRecipients::Clear() {
    return Code(m_p, [&] { return m_p->Clear(); });
}

// ---- enveloped data ------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiEnvelopedData, EnvelopedData)

void CPkiEnvelopedData::SetContentString(BSTR content) {
    // Null is ignored and earlier content stays in place, so this cannot be used to clear it.
    if (!content) return;
    Quiet(m_p, [&] { return m_p->put_Content(content); }); // the result is not looked at
}

void CPkiEnvelopedData::SetContent(const CByteBuffer& content) {
    // An empty buffer is ignored in the same way as a null string.
    if (content.GetLength() == 0) return;
    Bstr b(FromBuffer(content));
    SetContentString(b.b);
}

bool CPkiEnvelopedData::GetContent(CByteBuffer& content) const {
    // Emptied first so that a failed read does not leave old bytes behind.
    content.Free();
    return QuietBuffer(
        m_p, [&](BSTR* b) { return m_p->get_Content(b); }, content);
}

CPkiString CPkiEnvelopedData::GetContentText() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Content(b); });
}

CPkiAlgorithm CPkiEnvelopedData::GetAlgorithm() const {
    return Object<CPkiAlgorithm>(m_p, [&](CPkiAlgorithm::LibraryPtr* o) { return m_p->Algorithm(o); });
}

CPkiRecipients CPkiEnvelopedData::GetRecipients() const {
    return Object<CPkiRecipients>(m_p, [&](CPkiRecipients::LibraryPtr* o) { return m_p->Recipients(o); });
}

CPkiString CPkiEnvelopedData::EncryptText(LONG encoding) const {
    return Text(m_p, [&](BSTR* b) { return m_p->Encrypt(encoding, b); });
}

bool CPkiEnvelopedData::Encrypt(LONG encoding, CByteBuffer& out, bool setAlgorithm) {
    out.Free();
    // When setAlgorithm is false, the object's present algorithm settings are left alone.
    // Otherwise name and key length must both be set before the Encrypt call below, which takes no
    // algorithm argument.
    if (m_p && setAlgorithm) {
        // DES with a 56-bit key, in the library's numbering.
        GetAlgorithm().SetName(cs::kAlgorithmDes);
        GetAlgorithm().SetKeyLength(cs::kKeyLength56);
    }
    // The content is not a parameter either, so it has to be set on this object beforehand.
    return QuietBuffer(
        m_p, [&](BSTR* b) { return m_p->Encrypt(encoding, b); }, out);
}

HRESULT CPkiEnvelopedData::Decrypt(BSTR message) {
    // Returns the result code and not the data: test it, then read the decrypted content from this
    // same object with GetContent or GetContentText.
    return Quiet(m_p, [&] { return m_p->Decrypt(message); });
}
