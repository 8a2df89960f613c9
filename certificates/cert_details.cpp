// Algorithm, attribute, extension, settings and object-identifier wrappers.
#include "certificates/cert_pki.h"

namespace cs = hv::certstore;
using namespace pki;

// ---- algorithm -----------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiAlgorithm, Algorithm)
LONG CPkiAlgorithm::GetName() const {
    // The library reports its value through an out pointer and its success through a result code.
    // Number is given the object and the call, and supplies the LONG that the call fills.
    return Number(m_p, [&](LONG* v) { return m_p->get_Name(v); });
}
void CPkiAlgorithm::SetName(LONG name) {
    // The lambda captures name by reference, so it may run only while this method is active and
    // must not be stored.
    Do(m_p, [&] { return m_p->put_Name(name); });
}
LONG CPkiAlgorithm::GetKeyLength() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_KeyLength(v); });
}
void CPkiAlgorithm::SetKeyLength(LONG length) {
    Do(m_p, [&] { return m_p->put_KeyLength(length); });
}

// ---- attributes ----------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiAttribute, Attribute)
LONG CPkiAttribute::GetName() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Name(v); });
}
void CPkiAttribute::SetName(LONG name) {
    Do(m_p, [&] { return m_p->put_Name(name); });
}
// The caller owns the returned variant and has to clear it, as GetValueText and GetValueDate do.
// Without an object the result is the freshly initialised, empty variant.
hv::com::VARIANT CPkiAttribute::GetValue() const {
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    if (!m_p) return v;
    Guard([&] { Check(m_p->get_Value(&v)); });
    return v;
}
// False means that there is no attribute object, and text is then left as it was. A value that
// cannot be turned into text goes to Raise instead, so the two cases reach the caller differently.
bool CPkiAttribute::GetValueText(CPkiString& text) const {
    if (!m_p) return false;
    hv::com::VARIANT v = GetValue();
    hv::com::VARIANT s;
    hv::com::VariantInit(&s);
    // The text goes into a second variant so that the original can be cleared before hr is
    // examined. Clearing it after Raise would be skipped and would leave its contents allocated.
    const HRESULT hr = hv::com::VariantChangeType(&s, &v, 0, VT_BSTR);
    hv::com::VariantClear(&v);
    if (FAILED(hr)) Raise(hr);
    text = CPkiString(s.bstrVal, false);
    return true;
}
// True says that an attribute object was there, not that its value was a date. A value that does
// not convert gives an invalid CDateTime, so test IsValid on the result as well.
bool CPkiAttribute::GetValueDate(CDateTime& date) const {
    if (!m_p) return false;
    hv::com::VARIANT v = GetValue();
    // CDateTime keeps just the number, so the variant can be cleared straight afterwards.
    date = CDateTime(v);
    hv::com::VariantClear(&v);
    return true;
}
// The variant stays the caller's property: SetValueText clears its own one after this returns.
void CPkiAttribute::SetValue(const hv::com::VARIANT& value) {
    Do(m_p, [&] { return m_p->put_Value(value); });
}
void CPkiAttribute::SetValueText(const char* text) {
    // Leaves before FromNarrow makes a string that nobody would use.
    if (!m_p) return;
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = FromNarrow(text);
    // SetValue can raise, and the variant has no destructor relied on here, so the string is
    // cleared on both paths and the exception passed on.
    try {
        SetValue(v);
    } catch (...) {
        hv::com::VariantClear(&v);
        throw;
    }
    hv::com::VariantClear(&v);
}
// A VT_DATE variant holds a plain number and owns no memory, so unlike SetValueText this needs
// neither clearing nor a catch block. The number is sent without consulting IsValid.
void CPkiAttribute::SetValueDate(const CDateTime& date) {
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    v.vt = VT_DATE;
    v.date = date.GetDate();
    SetValue(v);
}

// In this collection the two reads call NeedObject before asking the library, while the three
// changes go through Code and hand back an HRESULT that the caller has to test.
HV_PKI_DEFINE_CREATABLE(CPkiAttributes, Attributes)
CPkiAttribute CPkiAttributes::GetItem(LONG position) const {
    CPkiAttribute result;
    NeedObject(m_p);
    // The library delivers items as a general ObjectPtr, so Item is also given a wrapper of the
    // wanted type. The position is passed on unchecked, which leaves its base and limits to the
    // library.
    return Item(result, [&](cs::ObjectPtr* o) { return m_p->Item(position, o); });
}
LONG CPkiAttributes::GetCount() const {
    NeedObject(m_p);
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}
HRESULT CPkiAttributes::Add(const CPkiAttribute& a) {
    // The interface pointer is passed on without asking whether the attribute wrapper is empty;
    // CPkiRecipients::Add does make that check.
    return Code(m_p, [&] { return m_p->Add(a.GetInterface()); });
}
HRESULT CPkiAttributes::Remove(LONG position) {
    return Code(m_p, [&] { return m_p->Remove(position); });
}
HRESULT CPkiAttributes::Clear() {
    return Code(m_p, [&] { return m_p->Clear(); });
}

// ---- extensions ----------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiBasicConstraints, BasicConstraints)
bool CPkiBasicConstraints::IsPresent() const {
    // This query goes straight to Flag, whereas the other four in the class call NeedObject first.
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsPresent(v); }, true);
}
bool CPkiBasicConstraints::IsCritical() const {
    NeedObject(m_p);
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsCritical(v); }, true);
}
bool CPkiBasicConstraints::IsCertificateAuthority() const {
    NeedObject(m_p);
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsCertificateAuthority(v); }, true);
}
bool CPkiBasicConstraints::IsPathLenConstraintPresent() const {
    NeedObject(m_p);
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsPathLenConstraintPresent(v); }, true);
}
// The path length is optional in a certificate, and 0 is a real limit that allows no further
// intermediate authority. Ask IsPathLenConstraintPresent first, because this getter does not.
LONG CPkiBasicConstraints::GetPathLenConstraint() const {
    NeedObject(m_p);
    return Number(m_p, [&](LONG* v) { return m_p->get_PathLenConstraint(v); });
}

// The flag getters below differ just in the library call, so one macro writes them. It takes two
// names because the spellings can differ, as with IsCrlSignEnabled and IsCRLSignEnabled. A new
// flag needs its line here and its declaration in the class.
HV_PKI_DEFINE_CREATABLE(CPkiKeyUsage, KeyUsage)
#define HV_KEY_USAGE_FLAG(Member, LibraryCall)                                                               \
    bool CPkiKeyUsage::Member() const {                                                                      \
        return Flag(                                                                                         \
            m_p, [&](VARIANT_BOOL* v) { return m_p->LibraryCall(v); }, true);                                \
    }
HV_KEY_USAGE_FLAG(IsPresent, IsPresent)
HV_KEY_USAGE_FLAG(IsCritical, IsCritical)
HV_KEY_USAGE_FLAG(IsDigitalSignatureEnabled, IsDigitalSignatureEnabled)
HV_KEY_USAGE_FLAG(IsNonRepudiationEnabled, IsNonRepudiationEnabled)
HV_KEY_USAGE_FLAG(IsKeyEnciphermentEnabled, IsKeyEnciphermentEnabled)
HV_KEY_USAGE_FLAG(IsDataEnciphermentEnabled, IsDataEnciphermentEnabled)
HV_KEY_USAGE_FLAG(IsKeyAgreementEnabled, IsKeyAgreementEnabled)
HV_KEY_USAGE_FLAG(IsKeyCertSignEnabled, IsKeyCertSignEnabled)
HV_KEY_USAGE_FLAG(IsCrlSignEnabled, IsCRLSignEnabled)
HV_KEY_USAGE_FLAG(IsEncipherOnlyEnabled, IsEncipherOnlyEnabled)
HV_KEY_USAGE_FLAG(IsDecipherOnlyEnabled, IsDecipherOnlyEnabled)

HV_PKI_DEFINE_CREATABLE(CPkiEku, Eku)
LONG CPkiEku::GetName() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Name(v); });
}
void CPkiEku::SetName(LONG name) {
    Do(m_p, [&] { return m_p->put_Name(name); });
}
// True says that the wrapper held an object; the text itself may still be empty. On false, oid
// keeps its old contents.
bool CPkiEku::GetOid(CPkiString& oid) const {
    if (!m_p) return false;
    oid = Text(m_p, [&](BSTR* b) { return m_p->get_OID(b); });
    return true;
}
void CPkiEku::SetOid(const char* oid) {
    // DoText takes the narrow text and gives the lambda the BSTR that the library call expects.
    DoText(m_p, oid, [&](BSTR b) { return m_p->put_OID(b); });
}

// Unlike CPkiAttributes and CPkiOids, this collection does not call NeedObject: GetItem on an
// empty wrapper returns a blank usage. A caller that must tell the cases apart has to check the
// wrapper itself.
HV_PKI_DEFINE_CREATABLE(CPkiEkus, Ekus)
CPkiEku CPkiEkus::GetItem(LONG position) const {
    CPkiEku result; // a blank new usage when there is nothing to ask
    if (!m_p) return result;
    return Item(result, [&](cs::ObjectPtr* o) { return m_p->Item(position, o); });
}
LONG CPkiEkus::GetCount() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}

HV_PKI_DEFINE_CREATABLE(CPkiExtendedKeyUsage, ExtendedKeyUsage)
bool CPkiExtendedKeyUsage::IsPresent() const {
    // NeedObject comes first even for the presence query here, which is not so in
    // CPkiBasicConstraints or CPkiKeyUsage.
    NeedObject(m_p);
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsPresent(v); }, true);
}
bool CPkiExtendedKeyUsage::IsCritical() const {
    NeedObject(m_p);
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsCritical(v); }, true);
}
CPkiEkus CPkiExtendedKeyUsage::GetEkus() const {
    // The library call fills a pointer of the wrapper's own LibraryPtr type, so Object can build
    // the result without the general ObjectPtr that Item works with.
    return Object<CPkiEkus>(m_p, [&](CPkiEkus::LibraryPtr* o) { return m_p->EKUs(o); });
}

// ---- settings ------------------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiSettings, Settings)
bool CPkiSettings::IsPromptForCertificateUIEnabled() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->get_EnablePromptForCertificateUI(v); }, true);
}
void CPkiSettings::SetPromptForCertificateUI(bool enable) {
    // The library takes its own true value here (-1), unlike the other flag arguments.
    const VARIANT_BOOL value = enable ? VARIANT_TRUE : VARIANT_FALSE;
    Do(m_p, [&] { return m_p->put_EnablePromptForCertificateUI(value); });
}
LONG CPkiSettings::GetDirectorySearchLocation() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_ActiveDirectorySearchLocation(v); });
}
void CPkiSettings::SetDirectorySearchLocation(LONG location) {
    // The location is sent in the library's own numbering, with no range check or translation.
    Do(m_p, [&] { return m_p->put_ActiveDirectorySearchLocation(location); });
}

// ---- object identifiers --------------------------------------------------------------------
HV_PKI_DEFINE_CREATABLE(CPkiOid, Oid)
LONG CPkiOid::GetName() const {
    // Name, friendly name and value are separate library properties. The wrapper caches none of
    // them, so each read asks the library again and sees whatever an earlier setter changed there.
    return Number(m_p, [&](LONG* v) { return m_p->get_Name(v); });
}
void CPkiOid::SetName(LONG name) {
    Do(m_p, [&] { return m_p->put_Name(name); });
}
CPkiString CPkiOid::GetFriendlyName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_FriendlyName(b); });
}
void CPkiOid::SetFriendlyName(const char* name) {
    DoText(m_p, name, [&](BSTR b) { return m_p->put_FriendlyName(b); });
}
CPkiString CPkiOid::GetValue() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Value(b); });
}
void CPkiOid::SetValue(const char* value) {
    // The form of the identifier is not checked here; the text goes to the library as given.
    DoText(m_p, value, [&](BSTR b) { return m_p->put_Value(b); });
}

namespace {
// Item and Remove on the identifier collection take a VARIANT index where the attribute collection
// takes a LONG. VT_I4 marks lVal as the member in use. Such a variant owns no memory, so the
// callers have nothing to clear.
hv::com::VARIANT IndexVariant(LONG position) {
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = position;
    return v;
}
} // namespace

HV_PKI_DEFINE_CREATABLE(CPkiOids, Oids)
CPkiOid CPkiOids::GetItem(LONG position) const {
    NeedObject(m_p);
    // A named local, because the lambda refers to it and it has to outlive the library call.
    const hv::com::VARIANT index = IndexVariant(position);
    return Item(CPkiOid(), [&](cs::ObjectPtr* o) { return m_p->Item(index, o); });
}
LONG CPkiOids::GetCount() const {
    NeedObject(m_p);
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}
HRESULT CPkiOids::Add(const CPkiOid& oid) {
    return Code(m_p, [&] { return m_p->Add(oid.GetInterface()); });
}
HRESULT CPkiOids::Remove(LONG position) {
    const hv::com::VARIANT index = IndexVariant(position);
    return Code(m_p, [&] { return m_p->Remove(index); });
}
HRESULT CPkiOids::Clear() {
    return Code(m_p, [&] { return m_p->Clear(); });
}

// ---- certificate parts ---------------------------------------------------------------------
HV_PKI_DEFINE_COMMON(CPkiTemplate)
HV_PKI_DEFINE_ASSIGN(CPkiTemplate)
bool CPkiTemplate::IsPresent() const {
    // Both flag getters of this class pass false as the last argument of Flag, while the other
    // classes here pass true. Keep that difference when copying a getter from one class to
    // another.
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsPresent(v); }, false);
}
bool CPkiTemplate::IsCritical() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->IsCritical(v); }, false);
}
CPkiString CPkiTemplate::GetName() const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Name(b); });
}
CPkiOid CPkiTemplate::GetOid() const {
    return Object<CPkiOid>(m_p, [&](CPkiOid::LibraryPtr* o) { return m_p->OID(o); });
}
LONG CPkiTemplate::GetMajorVersion() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_MajorVersion(v); });
}
LONG CPkiTemplate::GetMinorVersion() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_MinorVersion(v); });
}

// Wrappers of this kind are handed out by CPkiPublicKey for the key and for its parameters. The
// bytes stay in the library object until GetValue asks for them in a chosen encoding.
HV_PKI_DEFINE_COMMON(CPkiEncodedData)
HV_PKI_DEFINE_ASSIGN(CPkiEncodedData)
CPkiString CPkiEncodedData::GetValue(LONG encoding) const {
    return Text(m_p, [&](BSTR* b) { return m_p->get_Value(encoding, b); });
}
CPkiString CPkiEncodedData::Format(VARIANT_BOOL multiLine) const {
    // multiLine is already the library's flag type and is passed unchanged, with no conversion
    // from bool as in SetPromptForCertificateUI.
    return Text(m_p, [&](BSTR* b) { return m_p->Format(multiLine, b); });
}

HV_PKI_DEFINE_COMMON(CPkiPublicKey)
HV_PKI_DEFINE_ASSIGN(CPkiPublicKey)
CPkiOid CPkiPublicKey::GetAlgorithm() const {
    // A public key names its algorithm by object identifier, so this gives a CPkiOid and not the
    // CPkiAlgorithm that enveloped data uses.
    return Object<CPkiOid>(m_p, [&](CPkiOid::LibraryPtr* o) { return m_p->Algorithm(o); });
}
LONG CPkiPublicKey::GetLength() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Length(v); });
}
CPkiEncodedData CPkiPublicKey::GetEncodedKey() const {
    return Object<CPkiEncodedData>(m_p, [&](CPkiEncodedData::LibraryPtr* o) { return m_p->EncodedKey(o); });
}
CPkiEncodedData CPkiPublicKey::GetEncodedParameters() const {
    return Object<CPkiEncodedData>(m_p,
                                   [&](CPkiEncodedData::LibraryPtr* o) { return m_p->EncodedParameters(o); });
}

HV_PKI_DEFINE_COMMON(CPkiExtensions)
HV_PKI_DEFINE_ASSIGN(CPkiExtensions)
LONG CPkiExtensions::GetCount() const {
    return Number(m_p, [&](LONG* v) { return m_p->get_Count(v); });
}
CPkiExtension CPkiExtensions::GetItem(LONG position) const {
    // ItemAt needs just the collection and the position, so there is no lambda. The position is
    // not checked here.
    return ItemAt<CPkiExtension>(m_p, position);
}

HV_PKI_DEFINE_COMMON(CPkiExtension)
HV_PKI_DEFINE_ASSIGN(CPkiExtension)
CPkiOid CPkiExtension::GetOid() const {
    return Object<CPkiOid>(m_p, [&](CPkiOid::LibraryPtr* o) { return m_p->get_OID(o); });
}
bool CPkiExtension::IsCritical() const {
    return Flag(
        m_p, [&](VARIANT_BOOL* v) { return m_p->get_IsCritical(v); }, true);
}
bool CPkiExtension::GetEncodedData(CByteBuffer& out) const {
    // Emptied before the null test, so that a false return for an empty wrapper does not leave
    // bytes from an earlier call.
    out.Free(false);
    if (!m_p) return false;
    // RaisingBuffer is not given m_p, which is why the null test above has to come first.
    return RaisingBuffer([&](BSTR* b) { return m_p->get_EncodedData(b); }, out);
}
HV_PKI_DEFINE_CREATABLE(CPkiUtilities, Utilities)
CByteBuffer CPkiUtilities::BinaryStringToByteArray(BSTR binary) const {
    CByteBuffer bytes;
    if (!m_p) return bytes;
    // bytes is declared outside the lambda so that the result survives it. Check runs before
    // Attach, so held receives an array only after the library call has been accepted.
    Guard([&] {
        hv::com::VARIANT array;
        hv::com::VariantInit(&array);
        Check(m_p->BinaryStringToByteArray(binary, &array));
        CSafeArray held;
        held.Attach(array);
        bytes = held.ToByteBuffer();
    });
    return bytes;
}

// This wrapper has the shared members alone and adds no accessors of its own here.
HV_PKI_DEFINE_COMMON(CPkiExtendedProperties)
HV_PKI_DEFINE_ASSIGN(CPkiExtendedProperties)
