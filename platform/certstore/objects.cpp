// The simple objects: collections, algorithms, attributes, extension views, settings, object
// identifiers, encoded data and signed code.
#include "platform/certstore/internal.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <mutex>

namespace hv::certstore {
using namespace detail;

namespace {
// The library's settings are process-wide, as the platform keeps them.
std::mutex g_settingsMutex;
// Both settings are read and written under g_settingsMutex through ReadSetting and WriteSetting.
// Touching them directly would let one thread read while another writes.
VARIANT_BOOL g_promptForCertificate = VARIANT_FALSE;
LONG g_searchLocation = 0;
} // namespace

namespace {
// Indexes count from 1: with three items, 3 gives items[2], while 0 and 4 are refused. The test
// for values below 1 comes first, so a negative index is never cast to a huge size_t.
template <class T> HRESULT ItemOf(const std::vector<std::shared_ptr<T>>& items, LONG index, ObjectPtr* out) {
    HV_OUT(out);
    if (index < 1 || static_cast<size_t>(index) > items.size())
        return Fail(E_INVALIDARG, "index out of range");
    *out = items[static_cast<size_t>(index) - 1];
    return S_OK;
}
template <class T> HRESULT CountOf(const std::vector<std::shared_ptr<T>>& items, LONG* out) {
    HV_OUT(out);
    *out = static_cast<LONG>(items.size());
    return S_OK;
}
// Uses the same 1-based range as ItemOf. Later items move down by one, so a caller removing
// several by index should go from the highest to the lowest.
template <class T> HRESULT RemoveAt(std::vector<std::shared_ptr<T>>& items, LONG index) {
    if (index < 1 || static_cast<size_t>(index) > items.size())
        return Fail(E_INVALIDARG, "index out of range");
    items.erase(items.begin() + (index - 1));
    return S_OK;
}
// An index that does not convert to a number becomes -1, which ItemOf and RemoveAt refuse as out
// of range, so callers need no separate check. The converted VT_I4 value owns no memory, so it is
// not cleared.
LONG IndexOf(const hv::com::VARIANT& index) {
    hv::com::VARIANT v;
    hv::com::VariantInit(&v);
    if (FAILED(hv::com::VariantChangeType(&v, &index, 0, VT_I4))) return -1;
    return v.lVal;
}
} // namespace

template <class T> HRESULT Collection<T>::Item(LONG index, ObjectPtr* out) {
    return ItemOf(items, index, out);
}
template <class T> HRESULT Collection<T>::get_Count(LONG* out) {
    return CountOf(items, out);
}
// The base class depends on T, so items must be reached through this; the bare name would not be
// looked up there.
template <class T> HRESULT EditableCollection<T>::Remove(LONG index) {
    return RemoveAt(this->items, index);
}
template <class T> HRESULT EditableCollection<T>::Clear() {
    this->items.clear();
    return S_OK;
}
// The member bodies live in this source file, so each element type used elsewhere must be
// instantiated here. A new collection type without its line compiles but does not link.
template class Collection<Certificate>;
template class Collection<Attribute>;
template class Collection<Eku>;
template class Collection<Signer>;
template class Collection<Extension>;
template class EditableCollection<Certificate>;
template class EditableCollection<Attribute>;

// The range test relies on the algorithm constants being consecutive from kAlgorithmRc2 to
// kAlgorithmAes. A refused value leaves the earlier name in place.
HRESULT Algorithm::put_Name(LONG value) {
    if (value < kAlgorithmRc2 || value > kAlgorithmAes)
        return Fail(CAPICOM_E_INVALID_ALGORITHM, "invalid algorithm");
    name = value;
    return S_OK;
}
HRESULT Algorithm::put_KeyLength(LONG value) {
    if (value < kKeyLengthMaximum || value > kKeyLength256)
        return Fail(CAPICOM_E_INVALID_KEY_LENGTH, "invalid key length");
    keyLength = value;
    return S_OK;
}

// The collection shares the caller's certificate object and does not copy it. An object without an
// X.509 certificate is refused here, so every item added this way had one at that time.
HRESULT Recipients::Add(std::shared_ptr<Certificate> cert) {
    if (!cert || !cert->X509Cert()) return Fail(CAPICOM_E_CERTIFICATE_NOT_INITIALIZED, "no certificate");
    items.push_back(std::move(cert));
    return S_OK;
}

// A VARIANT is a plain structure with no constructor. It must be set to VT_EMPTY first, because
// VariantCopy in put_Value clears the old contents, and get_Value reads VT_EMPTY as not set.
Attribute::Attribute() {
    hv::com::VariantInit(&value);
}
Attribute::~Attribute() {
    hv::com::VariantClear(&value);
}
// A negative name stands for not set; Attributes::Add makes the same test.
HRESULT Attribute::get_Name(LONG* out) {
    if (name < 0) return Fail(CAPICOM_E_ATTRIBUTE_NAME_NOT_INITIALIZED, "the attribute has no name");
    return PutValue(name, out);
}
HRESULT Attribute::put_Name(LONG v) {
    if (v < kAttributeSigningTime || v > kAttributeDocumentDescription)
        return Fail(CAPICOM_E_ATTRIBUTE_INVALID_NAME, "invalid attribute name");
    name = v;
    return S_OK;
}
// The caller gets its own copy and must clear it; the attribute keeps its value.
HRESULT Attribute::get_Value(hv::com::VARIANT* out) {
    HV_OUT(out);
    if (value.vt == VT_EMPTY)
        return Fail(CAPICOM_E_ATTRIBUTE_VALUE_NOT_INITIALIZED, "the attribute has no value");
    return hv::com::VariantCopy(out, &value);
}
// The date check looks at the name held at this moment, so put_Name has to come before put_Value
// for a signing time. VariantCopy releases the former value.
HRESULT Attribute::put_Value(const hv::com::VARIANT& v) {
    if (name == kAttributeSigningTime && v.vt != VT_DATE)
        return Fail(CAPICOM_E_ATTRIBUTE_INVALID_VALUE, "a date is needed");
    return hv::com::VariantCopy(&value, &v);
}

// Name and value are checked once, when the attribute is added. The object stays shared, so later
// changes by the caller show in the collection.
HRESULT Attributes::Add(std::shared_ptr<Attribute> a) {
    if (!a) return E_POINTER;
    if (a->name < 0) return Fail(CAPICOM_E_ATTRIBUTE_NAME_NOT_INITIALIZED, "the attribute has no name");
    if (a->value.vt == VT_EMPTY)
        return Fail(CAPICOM_E_ATTRIBUTE_VALUE_NOT_INITIALIZED, "the attribute has no value");
    items.push_back(std::move(a));
    return S_OK;
}

// The number is an index into kOids: 2 sets the identifier ending in 7.3.2. Zero means a usage
// given by its identifier alone, so the identifier already held stays as it is.
HRESULT Eku::put_Name(LONG v) {
    static const char* const kOids[] = {"",
                                        "1.3.6.1.5.5.7.3.1",
                                        "1.3.6.1.5.5.7.3.2",
                                        "1.3.6.1.5.5.7.3.3",
                                        "1.3.6.1.5.5.7.3.4",
                                        "1.3.6.1.4.1.311.20.2.2",
                                        "1.3.6.1.4.1.311.10.3.4"};
    // The upper bound must match the last index of kOids; extending the table means changing both.
    if (v < 0 || v > 6) return Fail(E_INVALIDARG, "invalid usage");
    name = v;
    if (v) oid = kOids[v];
    return S_OK;
}
HRESULT Eku::get_OID(BSTR* out) {
    if (oid.empty()) return Fail(CAPICOM_E_EKU_OID_NOT_INITIALIZED, "the usage has no identifier");
    return PutText(oid, out);
}
namespace {
// S_OK for the text of an object identifier, else `invalid` with OpenSSL's reason.
HRESULT CheckOid(const std::string& text, HRESULT invalid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
    if (!obj) return FailSsl(invalid, "invalid object identifier");
    ASN1_OBJECT_free(obj);
    return S_OK;
}
} // namespace

// The text is checked before anything is stored, so a refused identifier leaves both fields
// untouched. The name becomes 0 even when the identifier is one that put_Name knows.
HRESULT Eku::put_OID(BSTR v) {
    std::string text = Text(v);
    if (HRESULT hr = CheckOid(text, CAPICOM_E_EKU_INVALID_OID); FAILED(hr)) return hr;
    oid = text;
    name = 0;
    return S_OK;
}

namespace {
// The value is copied out while the lock is held, so the caller never keeps a reference to the
// shared setting.
template <class T> HRESULT ReadSetting(const T& setting, T* out) {
    HV_OUT(out);
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    *out = setting;
    return S_OK;
}
template <class T> HRESULT WriteSetting(T& setting, T value) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    setting = value;
    return S_OK;
}
} // namespace

HRESULT Settings::get_EnablePromptForCertificateUI(VARIANT_BOOL* out) {
    return ReadSetting(g_promptForCertificate, out);
}
HRESULT Settings::put_EnablePromptForCertificateUI(VARIANT_BOOL value) {
    // Any nonzero value is stored as VARIANT_TRUE, so callers that compare with that constant get
    // the expected answer.
    return WriteSetting<VARIANT_BOOL>(g_promptForCertificate, value ? VARIANT_TRUE : VARIANT_FALSE);
}
HRESULT Settings::get_ActiveDirectorySearchLocation(LONG* out) {
    return ReadSetting(g_searchLocation, out);
}
HRESULT Settings::put_ActiveDirectorySearchLocation(LONG value) {
    if (value < 0 || value > 2) return Fail(E_INVALIDARG, "invalid search location");
    return WriteSetting(g_searchLocation, value);
}

HRESULT Oid::put_Name(LONG v) {
    name = v;
    return S_OK;
}
HRESULT Oid::get_FriendlyName(BSTR* out) {
    ASN1_OBJECT* obj = value.empty() ? nullptr : OBJ_txt2obj(value.c_str(), 1);
    const int nid = obj ? OBJ_obj2nid(obj) : NID_undef;
    ASN1_OBJECT_free(obj);
    ERR_clear_error();
    return PutText(nid != NID_undef ? OBJ_nid2ln(nid) : "", out);
}
HRESULT Oid::put_FriendlyName(BSTR v) {
    const int nid = OBJ_ln2nid(Text(v).c_str());
    if (nid == NID_undef) return Fail(E_INVALIDARG, "unknown name");
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(nid), 1);
    value = buf;
    return S_OK;
}
HRESULT Oid::put_Value(BSTR v) {
    std::string text = Text(v);
    if (HRESULT hr = CheckOid(text, E_INVALIDARG); FAILED(hr)) return hr;
    value = text;
    return S_OK;
}
// Goes through IndexOf, so an index that is not a number fails just like one out of range.
HRESULT Oids::Item(const hv::com::VARIANT& index, ObjectPtr* out) {
    return ItemOf(items, IndexOf(index), out);
}
HRESULT Oids::get_Count(LONG* out) {
    return CountOf(items, out);
}
HRESULT Oids::Add(std::shared_ptr<Oid> oid) {
    if (!oid) return E_POINTER;
    items.push_back(std::move(oid));
    return S_OK;
}
HRESULT Oids::Remove(const hv::com::VARIANT& index) {
    return RemoveAt(items, IndexOf(index));
}
HRESULT Oids::Clear() {
    items.clear();
    return S_OK;
}

// Each call builds a new object, so changing the returned identifier does not change the template.
HRESULT Template::OID(std::shared_ptr<Oid>* out) {
    HV_OUT(out);
    auto o = std::make_shared<Oid>();
    o->value = oid;
    *out = o;
    return S_OK;
}

HRESULT EncodedData::get_Value(LONG encoding, BSTR* out) {
    return Encode(bytes, encoding, out);
}
// The separator goes before each byte except the first, so nothing trails. With multiLine, 18
// bytes give 16 on the first line and 2 on the next; without it all stand on one line. No bytes
// give empty text.
HRESULT EncodedData::Format(VARIANT_BOOL multiLine, BSTR* out) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += multiLine && i % 16 == 0 ? "\r\n" : " ";
        text += Hex(reinterpret_cast<const unsigned char*>(&bytes[i]), 1);
    }
    return PutText(text, out);
}

HRESULT SignedCode::put_FileName(BSTR v) {
    m_fileName = Text(v);
    return S_OK;
}
HRESULT SignedCode::put_Description(BSTR v) {
    m_description = Text(v);
    return S_OK;
}
HRESULT SignedCode::put_DescriptionURL(BSTR v) {
    m_descriptionUrl = Text(v);
    return S_OK;
}
// This and the two methods below always fail and leave the out pointer untouched, so callers must
// look at the result before using it.
HRESULT SignedCode::Signer(std::shared_ptr<hv::certstore::Signer>*) {
    return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "the file is not signed");
}
HRESULT SignedCode::TimeStamper(std::shared_ptr<hv::certstore::Signer>*) {
    return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "the file is not time-stamped");
}
HRESULT SignedCode::Certificates(std::shared_ptr<hv::certstore::Certificates>*) {
    return Fail(CAPICOM_E_SIGN_NOT_SIGNED, "the file is not signed");
}
HRESULT SignedCode::Sign(std::shared_ptr<hv::certstore::Signer>) {
    return Fail(CAPICOM_E_NOT_SUPPORTED, "executable signing is not available");
}
HRESULT SignedCode::Timestamp(BSTR) {
    return Fail(CAPICOM_E_NOT_SUPPORTED, "executable time-stamping is not available");
}
HRESULT SignedCode::Verify(VARIANT_BOOL) {
    return Fail(CAPICOM_E_NOT_SUPPORTED, "executable signatures are not available");
}

} // namespace hv::certstore
