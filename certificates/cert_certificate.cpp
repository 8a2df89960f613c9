// Certificate, status, private key and certificate collection wrappers.
#include "certificates/cert_pki.h"

#include <cstring>

namespace cs = hv::certstore;
using namespace pki;

// ---- certificate ---------------------------------------------------------------------------
CPkiCertificate::CPkiCertificate() {
    // The HRESULT is not kept here, so code that needs to know whether the library object could be
    // created calls Create itself.
    Create();
}

CPkiCertificate::~CPkiCertificate() {
    m_nIndex = -1;
    try {
        m_p.reset();
    } catch (...) {
        // a destructor may not throw; the object is released either way
    }
}

// Takes over the other wrapper's object pointer; nothing is exported or imported again. Assigning
// a wrapper to itself changes nothing.
CPkiCertificate& CPkiCertificate::Assign(const CPkiCertificate& other) {
    if (this != &other) {
        m_p = other.m_p;
        // The index follows only when the source holds an object. Assigning from an empty wrapper
        // empties this one but leaves its m_nIndex as it was.
        if (other.m_p) m_nIndex = other.m_nIndex;
    }
    return *this;
}

HRESULT CPkiCertificate::Create() {
    return CreateInto(cs::clsid::Certificate, m_p);
}

namespace {
// Exact comparison: case counts, an absent string equals an empty one.
bool SameText(BSTR a, BSTR b) {
    // SysStringByteLen gives 0 for a null string, so null and empty compare equal and memcmp never
    // sees a null pointer. Lengths are in bytes and the whole length is compared, so text after an
    // embedded zero character counts too.
    const UINT na = SysStringByteLen(a), nb = SysStringByteLen(b);
    return na == nb && (na == 0 || memcmp(a, b, na) == 0);
}
} // namespace

// Compares four texts, two dates and the version, and stops at the first difference. The encoded
// certificates themselves are not compared.
bool CPkiCertificate::IsEqual(const CPkiCertificate& other) const {
    // An empty wrapper equals nothing, not even another empty one.
    if (!other.m_p) return false;
    try {
        // Stands inside the try block so that an exception raised for a missing object ends as
        // false and does not reach the caller.
        NeedObject(m_p);
        using Getter = HRESULT (cs::Certificate::*)(BSTR*);
        // Pointers to member functions let one loop read the same property from both certificates.
        // A further text property needs only another entry in this list.
        for (Getter g : {&cs::Certificate::get_IssuerName, &cs::Certificate::get_SerialNumber,
                         &cs::Certificate::get_SubjectName, &cs::Certificate::get_Thumbprint}) {
            // Declared inside the loop so that each pass starts with two empty strings and
            // releases them at its end, also on the early return.
            Bstr mine, theirs;
            Check(((*m_p).*g)(mine.Out()));
            Check(((*other.m_p).*g)(theirs.Out()));
            if (!SameText(mine.b, theirs.b)) return false;
        }
        using DateGetter = HRESULT (cs::Certificate::*)(DATE*);
        for (DateGetter g : {&cs::Certificate::get_ValidFromDate, &cs::Certificate::get_ValidToDate}) {
            DATE mine = 0, theirs = 0;
            Check(((*m_p).*g)(&mine));
            Check(((*other.m_p).*g)(&theirs));
            // Dates must match exactly, with no tolerance for rounding.
            if (mine != theirs) return false;
        }
        LONG mine = 0, theirs = 0;
        Check(m_p->get_Version(&mine));
        Check(other.m_p->get_Version(&theirs));
        return mine == theirs;
    } catch (...) {
        // False therefore means either different or not comparable, because a property that could
        // not be read ends here too.
        return false;
    }
}

LONG CPkiCertificate::GetVersion() const {
    // Pattern of the getters below: the helper receives m_p along with a lambda that makes the one
    // library call. The lambda dereferences m_p unchecked, so the empty case has to be dealt with
    // by the helper before it runs the lambda.
    return Number(m_p, [&](LONG* v) { return m_p->get_Version(v); });
}
CPkiString CPkiCertificate::GetSerialNumber() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_SerialNumber(b); });
}
CPkiString CPkiCertificate::GetSubjectName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_SubjectName(b); });
}
CPkiString CPkiCertificate::GetIssuerName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_IssuerName(b); });
}
CDateTime CPkiCertificate::GetValidFromDate() const {
    return Date(m_p, [&](DATE* d) { return m_p->get_ValidFromDate(d); });
}
CDateTime CPkiCertificate::GetValidToDate() const {
    return Date(m_p, [&](DATE* d) { return m_p->get_ValidToDate(d); });
}
CPkiString CPkiCertificate::GetThumbprint() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Thumbprint(b); });
}
bool CPkiCertificate::HasPrivateKey() const {
    // The last argument of Flag is not the same everywhere: true here and in IsHardwareDevice,
    // false in the other flag getters of this file. Keep the difference when copying one of them.
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->HasPrivateKey(v); }, true);
}
CPkiString CPkiCertificate::GetInfo(LONG type) const {
    return Text(m_p, [&](BSTR* b) { return m_p->GetInfo(type, b); });
}
// Returns a status object, not a yes or no. The verdict is read with GetResult, and the check
// flags, verification time and retrieval timeout are set on that same object.
CPkiCertificateStatus CPkiCertificate::IsValid() const {
    return Object<CPkiCertificateStatus>(
        m_p, [&](CPkiCertificateStatus::LibraryPtr* o) { return m_p->IsValid(o); });
}
CPkiKeyUsage CPkiCertificate::GetKeyUsage() const {
    return Object<CPkiKeyUsage>(m_p, [&](CPkiKeyUsage::LibraryPtr* o) { return m_p->KeyUsage(o); });
}
CPkiExtendedKeyUsage CPkiCertificate::GetExtendedKeyUsage() const {
    return Object<CPkiExtendedKeyUsage>(
        m_p, [&](CPkiExtendedKeyUsage::LibraryPtr* o) { return m_p->ExtendedKeyUsage(o); });
}
CPkiBasicConstraints CPkiCertificate::GetBasicConstraints() const {
    return Object<CPkiBasicConstraints>(
        m_p, [&](CPkiBasicConstraints::LibraryPtr* o) { return m_p->BasicConstraints(o); });
}
CPkiString CPkiCertificate::ExportText(LONG encoding) const {
    return Text(m_p, [&](BSTR* b) { return m_p->Export(encoding, b); });
}
HRESULT CPkiCertificate::ImportText(const char* text) {
    // Answers E_FAIL before any text is converted. The converted string then lives in this
    // function, so it stays valid while the lambda uses it.
    if (!m_p) return E_FAIL;
    Bstr b(FromNarrow(text));
    return Code(m_p, [&] { return m_p->Import(b.b); });
}
CByteBuffer CPkiCertificate::Export(LONG encoding) const {
    CByteBuffer out(0, false);
    // Uses the same library call as ExportText but delivers the result as a byte buffer. Without
    // an object the buffer comes back empty and no call is made.
    if (m_p) RaisingBuffer([&](BSTR* b) { return m_p->Export(encoding, b); }, out);
    return out;
}
HRESULT CPkiCertificate::Import(const CByteBuffer& encoded) {
    // Empty input is refused here with E_FAIL and never reaches the library.
    if (!m_p || encoded.GetLength() == 0) return E_FAIL;
    return Guard([&] {
        Bstr b(FromBuffer(encoded));
        HRESULT hr = m_p->Import(b.b);
        // Runs before the return so that a failed import takes the same way through Guard as an
        // exception thrown in the lambda.
        Check(hr);
        return hr;
    });
}
hv::com::VARIANT CPkiCertificate::ExportToVariant(LONG encoding) const {
    CSafeArray array(Export(encoding));
    // Detach hands the array over to the returned VARIANT; otherwise the local object would
    // release it on leaving. From then on the caller has to clear it.
    return array.Detach();
}
HRESULT CPkiCertificate::ImportFromVariant(const hv::com::VARIANT& value) {
    CSafeArray array(&value);
    // Goes through Import, so a missing object or an empty buffer gives E_FAIL here as well.
    return Import(array.ToByteBuffer());
}
HRESULT CPkiCertificate::Display() {
    return Code(m_p, [&] { return m_p->Display(); });
}
bool CPkiCertificate::IsArchived() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->get_Archived(v); }, false);
}
void CPkiCertificate::SetArchived(bool archived) {
    Do(m_p, [&] { return m_p->put_Archived(archived ? 1 : 0); });
}
CPkiTemplate CPkiCertificate::GetTemplate() const {
    return Object<CPkiTemplate>(m_p, [&](CPkiTemplate::LibraryPtr* o) { return m_p->Template(o); });
}
CPkiPublicKey CPkiCertificate::GetPublicKey() const {
    return Object<CPkiPublicKey>(m_p, [&](CPkiPublicKey::LibraryPtr* o) { return m_p->PublicKey(o); });
}
CPkiPrivateKey CPkiCertificate::GetPrivateKey() const {
    // Any exception becomes an empty key wrapper, so a caller can ask for the key without a try
    // block but does not learn why there is none. GetPublicKey has no such catch and lets
    // exceptions through.
    try {
        return Object<CPkiPrivateKey>(m_p,
                                      [&](CPkiPrivateKey::LibraryPtr* o) { return m_p->get_PrivateKey(o); });
    } catch (...) {
        return CPkiPrivateKey();
    }
}
void CPkiCertificate::SetPrivateKey(const CPkiPrivateKey& key) {
    Do(m_p, [&] { return m_p->put_PrivateKey(key.GetInterface()); });
}
CPkiExtensions CPkiCertificate::GetExtensions() const {
    return Object<CPkiExtensions>(m_p, [&](CPkiExtensions::LibraryPtr* o) { return m_p->Extensions(o); });
}
CPkiExtendedProperties CPkiCertificate::GetExtendedProperties() const {
    return Object<CPkiExtendedProperties>(
        m_p, [&](CPkiExtendedProperties::LibraryPtr* o) { return m_p->ExtendedProperties(o); });
}
HRESULT CPkiCertificate::Load(const char* fileName, const char* password, LONG keyStorageFlag,
                              LONG keyLocation) {
    if (!m_p) return E_FAIL;
    // A _com_error that leaves Code, including one from converting the file name or password, is
    // turned into its HRESULT. Other exception types still reach the caller.
    try {
        return Code(m_p, [&] {
            // Both strings are local to the lambda, so they last until the library call has
            // returned and are released even if it throws.
            Bstr file(FromNarrow(fileName)), pass(FromNarrow(password));
            return m_p->Load(file.b, pass.b, keyStorageFlag, keyLocation);
        });
    } catch (const _com_error& e) {
        return e.Error();
    }
}
HRESULT CPkiCertificate::Save(const char* fileName, const char* password, LONG saveAs, LONG includeOption) {
    // Unlike Load, this has no check or catch of its own: an empty m_p and errors are left to
    // Code, and what Code lets through reaches the caller.
    return Code(m_p, [&] {
        Bstr file(FromNarrow(fileName)), pass(FromNarrow(password));
        return m_p->Save(file.b, pass.b, saveAs, includeOption);
    });
}

hv::certstore::PCCERT_CONTEXT CPkiCertificate::GetCertContext() const {
    return QuietHandle<hv::certstore::PCCERT_CONTEXT>(
        m_p, [&](hv::certstore::PCCERT_CONTEXT* c) { return m_p->get_CertContext(c); });
}

// ---- status --------------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiCertificateStatus, CertificateStatus)
bool CPkiCertificateStatus::GetResult() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->get_Result(v); }, false);
}
LONG CPkiCertificateStatus::GetCheckFlag() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_CheckFlag(v); });
}
void CPkiCertificateStatus::SetCheckFlag(LONG flags) {
    Do(m_p, [&] { return m_p->put_CheckFlag(flags); });
}
CPkiEku CPkiCertificateStatus::GetEku() const {
    return Object<CPkiEku>(m_p, [&](CPkiEku::LibraryPtr* o) { return m_p->EKU(o); });
}
CDateTime CPkiCertificateStatus::GetVerificationTime() const {
    return Date(m_p, [&](DATE* d) { return m_p->get_VerificationTime(d); });
}
void CPkiCertificateStatus::SetVerificationTime(const CDateTime& time) {
    Do(m_p, [&] { return m_p->put_VerificationTime(time.GetDate()); });
}
LONG CPkiCertificateStatus::GetUrlRetrievalTimeout() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_UrlRetrievalTimeout(v); });
}
void CPkiCertificateStatus::SetUrlRetrievalTimeout(LONG seconds) {
    Do(m_p, [&] { return m_p->put_UrlRetrievalTimeout(seconds); });
}

// ---- private key ---------------------------------------------------------------------------
HV_PKI_DEFINE_COMMON(CPkiPrivateKey)
HV_PKI_DEFINE_ASSIGN(CPkiPrivateKey)
CPkiString CPkiPrivateKey::GetContainerName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_ContainerName(b); });
}
CPkiString CPkiPrivateKey::GetUniqueContainerName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_UniqueContainerName(b); });
}
CPkiString CPkiPrivateKey::GetProviderName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_ProviderName(b); });
}
LONG CPkiPrivateKey::GetProviderType() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_ProviderType(v); });
}
LONG CPkiPrivateKey::GetKeySpec() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_KeySpec(v); });
}
bool CPkiPrivateKey::IsAccessible() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsAccessible(v); }, false);
}
bool CPkiPrivateKey::IsProtected() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsProtected(v); }, false);
}
bool CPkiPrivateKey::IsExportable() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsExportable(v); }, false);
}
bool CPkiPrivateKey::IsRemovable() const {
    // The only flag getter of the key with its own catch. False can therefore also mean that the
    // question could not be answered.
    try {
        return Flag(
            m_p, [&](VARIANT_BOOL* v) { return m_p->IsRemovable(v); }, false);
    } catch (...) {
        return false;
    }
}
bool CPkiPrivateKey::IsMachineKeyset() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsMachineKeyset(v); }, false);
}
bool CPkiPrivateKey::IsHardwareDevice() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsHardwareDevice(v); }, true);
}
HRESULT CPkiPrivateKey::Open(const char* container, const char* provider, LONG providerType, LONG keySpec,
                             LONG storeLocation, bool checkExistence) {
    return Code(m_p, [&] {
        // Converted inside the lambda, so that a failing conversion is handled by Code in the same
        // way as a failing library call.
        Bstr c(FromNarrow(container)), p(FromNarrow(provider));
        return m_p->Open(c.b, p.b, providerType, keySpec, storeLocation, checkExistence ? 1 : 0);
    });
}
HRESULT CPkiPrivateKey::Delete() {
    // The wrapper does not let go of its object here; m_p is the same after the call as before.
    return Code(m_p, [&] { return m_p->Delete(); });
}

// ---- collection ----------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiCertificates, Certificates)
CPkiCertificate CPkiCertificates::GetItem(LONG position) const {
    // The position is passed on unchanged, so where counting starts and what happens out of range
    // are decided by ItemAt and the library.
    return ItemAt<CPkiCertificate>(m_p, position);
}
LONG CPkiCertificates::GetCount() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}
