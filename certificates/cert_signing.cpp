// Signed data, signed code, signer, signer collection and chain wrappers.
#include "certificates/cert_pki.h"
#include "shared/core/settings_store.h"

namespace cs = hv::certstore;
using namespace pki;

// ---- chain ---------------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiChain, Chain)
CPkiCertificates CPkiChain::GetCertificates() const {
    // m_p is passed beside the lambda so that the helper can look at it before running the lambda,
    // which dereferences it unchecked. The other getters here follow the same pattern.
    return Object<CPkiCertificates>(m_p,
                                    [&](CPkiCertificates::LibraryPtr* o) { return m_p->Certificates(o); });
}
LONG CPkiChain::GetStatus(LONG index) const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Status(index, v); });
}
bool CPkiChain::Build(const CPkiCertificate& certificate) const {
    // An empty wrapper or an empty certificate answers false without asking the library, so false
    // does not by itself mean that the library rejected the chain.
    if (!m_p || certificate.IsEmpty()) return false;
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->Build(certificate.GetInterface(), v); }, false);
}
CPkiString CPkiChain::GetExtendedErrorInfo(LONG index) const {
    return Text(m_p, [&](BSTR* b) { return m_p->ExtendedErrorInfo(index, b); });
}

// ---- signer --------------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiSigner, Signer)
CPkiCertificate CPkiSigner::GetCertificate() const {
    return Object<CPkiCertificate>(m_p,
                                   [&](CPkiCertificate::LibraryPtr* o) { return m_p->get_Certificate(o); });
}
// The stored setting is read anew on each call, so a change applies from the next certificate set.
// A value of 0 leaves the signer's options as they are; any other value puts option 1 along with
// the certificate.
void CPkiSigner::SetCertificate(const CPkiCertificate& certificate) {
    CSettingsStore store(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt");
    int includeWholeChain = 0;
    store.GetInt("Config", "DoD_JICT", &includeWholeChain, 0);
    if (!m_p) return;
    // Both calls share one guard and the options go first, so when Check raises for them the
    // certificate is not put.
    Guard([&] {
        if (includeWholeChain != 0) Check(m_p->put_Options(1));
        Check(m_p->put_Certificate(certificate.GetInterface()));
    });
}
CPkiAttributes CPkiSigner::GetAuthenticatedAttributes() const {
    return Object<CPkiAttributes>(
        m_p, [&](CPkiAttributes::LibraryPtr* o) { return m_p->AuthenticatedAttributes(o); });
}
CPkiChain CPkiSigner::GetChain() const {
    return Object<CPkiChain>(m_p, [&](CPkiChain::LibraryPtr* o) { return m_p->Chain(o); });
}
LONG CPkiSigner::GetOptions() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Options(v); });
}
// Replaces the whole options value. SetCertificate may put option 1 itself, so options that must
// last have to be set after it.
void CPkiSigner::SetOptions(LONG options) {
    Do(m_p, [&] { return m_p->put_Options(options); });
}
HRESULT CPkiSigner::Load(const char* fileName, const char* password) {
    return Code(m_p, [&] {
        // Both strings are made inside the lambda, so they live until Load has returned and are
        // released on every way out of it.
        Bstr file(FromNarrow(fileName)), pass(FromNarrow(password));
        return m_p->Load(file.b, pass.b);
    });
}

HV_PKI_DEFINE_CREATABLE(CPkiSigners, Signers)
CPkiSigner CPkiSigners::GetItem(LONG index) const {
    return ItemAt<CPkiSigner>(m_p, index);
}
LONG CPkiSigners::GetCount() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}

// ---- signed data ---------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiSignedData, SignedData)

void CPkiSignedData::SetContent(BSTR content) {
    // A null string is ignored and leaves content set earlier in place; it does not clear it.
    if (!content) return;
    Quiet(m_p, [&] { return m_p->put_Content(content); }); // the result is not looked at
}
void CPkiSignedData::SetContentFromBuffer(const CByteBuffer& content) {
    // An empty buffer is ignored like a null string, so this cannot be used to empty the content
    // either.
    if (content.GetLength() == 0) return;
    Bstr b(FromBuffer(content));
    SetContent(b.b);
}
bool CPkiSignedData::GetContent(CByteBuffer& content) const {
    // Emptied before the read, so that bytes from an earlier call cannot be taken for this
    // object's content when the read gives nothing.
    content.Free();
    return QuietBuffer(
        m_p, [&](BSTR* b) { return m_p->get_Content(b); }, content);
}
CPkiString CPkiSignedData::GetContentText() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Content(b); });
}
CPkiSigners CPkiSignedData::GetSigners() const {
    return Object<CPkiSigners>(m_p, [&](CPkiSigners::LibraryPtr* o) { return m_p->Signers(o); });
}
CPkiCertificates CPkiSignedData::GetCertificates() const {
    return Object<CPkiCertificates>(m_p,
                                    [&](CPkiCertificates::LibraryPtr* o) { return m_p->Certificates(o); });
}

// Reports a failure through its arguments instead of raising it. Only a failing library call
// writes result and errorText; a missing object, an empty signer or an empty message returns false
// and leaves both as the caller had them, so the caller should set them beforehand.
bool CPkiSignedData::SignToBuffer(const CPkiSigner& signer, bool detached, LONG encoding, CByteBuffer& out,
                                  HRESULT& result, std::string& errorText) {
    // COM's true is -1, not 1, so the bool is mapped explicitly.
    const VARIANT_BOOL detachedFlag = detached ? VARIANT_TRUE : VARIANT_FALSE;
    out.Free();
    if (!m_p || signer.IsEmpty()) return false;
    Bstr message;
    const HRESULT hr = m_p->Sign(signer.GetInterface(), detachedFlag, encoding, message.Out());
    if (SUCCEEDED(hr)) {
        ToBuffer(message.b, out);
        // Success needs bytes as well as a good code: a call that succeeds but yields an empty
        // message still returns false.
        if (out.GetLength()) return true;
        return false;
    }
    result = hr;
    try {
        // The error object is built from the code and the library's pending description, then
        // caught at once: it serves only to give the text that is converted to UTF-8.
        throw _com_error(hr, cs::TakeErrorDescription());
    } catch (const _com_error& e) {
        errorText = hv::com::Utf16ToUtf8(e.Description());
    }
    return false;
}

bool CPkiSignedData::Sign(bool detached, LONG encoding, CByteBuffer& out) {
    out.Free();
    if (!m_p) return false;
    const VARIANT_BOOL detachedFlag = detached ? VARIANT_TRUE : VARIANT_FALSE;
    // No signer object is passed here, unlike in SignToBuffer, so the choice of signer is left to
    // the library.
    return RaisingBuffer([&](BSTR* b) { return m_p->Sign(nullptr, detachedFlag, encoding, b); }, out);
}

bool CPkiSignedData::CoSign(const CPkiSigner& signer, LONG encoding, CByteBuffer& out) {
    out.Free();
    // The signer is checked before its interface is used; out is already empty by then, so a
    // refusal leaves no old signature in it.
    if (!m_p || signer.IsEmpty()) return false;
    return RaisingBuffer([&](BSTR* b) { return m_p->CoSign(signer.GetInterface(), encoding, b); }, out);
}

HRESULT CPkiSignedData::Verify(const CByteBuffer& message, bool detached, LONG verifyFlag) {
    return Quiet(m_p, [&] {
        // The string lives inside the lambda and so outlasts the Verify call that reads it. For a
        // detached signature the message holds no content, which has to be set on this object
        // first.
        Bstr b(FromBuffer(message)); // an empty buffer still reaches the library, as no message
        return m_p->Verify(b.b, detached ? VARIANT_TRUE : VARIANT_FALSE, verifyFlag);
    });
}

// ---- signed code ---------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiSignedCode, SignedCode)
CPkiString CPkiSignedCode::GetFileName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_FileName(b); });
}
void CPkiSignedCode::SetFileName(const char* name) {
    DoText(m_p, name, [&](BSTR b) { return m_p->put_FileName(b); });
}
CPkiString CPkiSignedCode::GetDescription() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Description(b); });
}
void CPkiSignedCode::SetDescription(const char* text) {
    DoText(m_p, text, [&](BSTR b) { return m_p->put_Description(b); });
}
CPkiString CPkiSignedCode::GetDescriptionUrl() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_DescriptionURL(b); });
}
void CPkiSignedCode::SetDescriptionUrl(const char* url) {
    DoText(m_p, url, [&](BSTR b) { return m_p->put_DescriptionURL(b); });
}
CPkiSigner CPkiSignedCode::GetSigner() const {
    return Object<CPkiSigner>(m_p, [&](CPkiSigner::LibraryPtr* o) { return m_p->Signer(o); });
}
CPkiSigner CPkiSignedCode::GetTimeStamper() const {
    return Object<CPkiSigner>(m_p, [&](CPkiSigner::LibraryPtr* o) { return m_p->TimeStamper(o); });
}
CPkiCertificates CPkiSignedCode::GetCertificates() const {
    return Object<CPkiCertificates>(m_p,
                                    [&](CPkiCertificates::LibraryPtr* o) { return m_p->Certificates(o); });
}
HRESULT CPkiSignedCode::Sign(const CPkiSigner& signer) {
    // The signer is not checked here as it is in CoSign, so an empty one is left for the library
    // to judge.
    return Code(m_p, [&] { return m_p->Sign(signer.GetInterface()); });
}
HRESULT CPkiSignedCode::Timestamp(const char* url) {
    // Tested before the string is converted, so an empty wrapper gives E_FAIL without any work on
    // the address.
    if (!m_p) return E_FAIL;
    Bstr b(FromNarrow(url));
    return Code(m_p, [&] { return m_p->Timestamp(b.b); });
}
HRESULT CPkiSignedCode::Verify(bool allowUserInterface) {
    // The flag goes over as the number 1 or 0, not as VARIANT_TRUE, which would be -1.
    return Code(m_p, [&] { return m_p->Verify(allowUserInterface ? 1 : 0); });
}
