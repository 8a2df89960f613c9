/*
 * Owns one SAFEARRAY inside a VARIANT and turns the platform's failure codes into _com_error.
 * Construction and assignment copy the array, while `Attach` and `Detach` move ownership without
 * copying. The VARIANT's type field decides whether there is an array to copy, so it is kept in
 * step with the pointer. The stored dimension count and element size are a snapshot, whereas the
 * getters ask the array itself.
 */
#include "certificates/cert_safearray.h"

#include <cstring>

using namespace hv::com;

namespace {
void Must(HRESULT hr) {
    if (FAILED(hr)) throw _com_error(hr);
}
// By-reference arrays are left out because such a VARIANT points to an array pointer held
// elsewhere and does not own the array.
bool HasArray(const VARIANT* v) {
    return v && (v->vt & VT_ARRAY) && !(v->vt & VT_BYREF);
}
} // namespace

CSafeArray::CSafeArray() {
    VariantInit(&m_value);
}

// Delegating to the default constructor makes the object complete first, so the destructor still
// runs if a step in this body throws.
CSafeArray::CSafeArray(SAFEARRAY* array, VARTYPE elementType) : CSafeArray() {
    SAFEARRAY* copy = nullptr;
    Must(SafeArrayCopy(array, &copy));
    m_value.vt = static_cast<VARTYPE>(elementType | VT_ARRAY);
    m_value.parray = copy;
    TakeCounts();
}

CSafeArray::CSafeArray(const VARIANT* value) : CSafeArray() {
    if (!HasArray(value)) return;
    Must(VariantCopy(&m_value, value));
    TakeCounts();
}

CSafeArray::CSafeArray(const CByteBuffer& bytes) : CSafeArray() {
    if (bytes.GetLength()) CreateOneDim(VT_UI1, bytes.GetLength(), bytes.GetData(), 0);
}

CSafeArray::CSafeArray(const CSafeArray& other) : CSafeArray(&other.m_value) {}

CSafeArray::~CSafeArray() {
    VariantClear(&m_value);
}

void CSafeArray::Clear() {
    Must(VariantClear(&m_value));
}

void CSafeArray::TakeCounts() {
    m_nDims = SafeArrayGetDim(m_value.parray);
    m_nElemSize = SafeArrayGetElemsize(m_value.parray);
}

CSafeArray& CSafeArray::operator=(const VARIANT& value) {
    // Assigning something that is not an array keeps the current one. Self-assignment must stop
    // here, since `Clear` would destroy the source before it is copied.
    if (!HasArray(&value) || &value == &m_value) return *this;
    Clear();
    Must(VariantCopy(&m_value, &value));
    TakeCounts();
    return *this;
}

CSafeArray& CSafeArray::operator=(const CSafeArray& other) {
    if (this == &other || !HasArray(&other.m_value)) return *this;
    Clear();
    Must(VariantCopy(&m_value, &other.m_value));
    TakeCounts();
    return *this;
}

void CSafeArray::Attach(VARIANT& value) {
    if (!HasArray(&value)) return;
    Clear();
    m_value = value;
    // Marking the source empty leaves the array with one owner: a later VariantClear on the source
    // frees nothing.
    value.vt = VT_EMPTY;
    TakeCounts();
}

VARIANT CSafeArray::Detach() {
    VARIANT r = m_value;
    m_value.vt = VT_EMPTY;
    m_value.parray = nullptr;
    return r;
}

void CSafeArray::CreateOneDim(VARTYPE vt, DWORD count, const void* elements, LONG lowerBound) {
    // Unusable requests return before `Clear`, so the array already held survives them.
    if (count == 0 || vt == VT_EMPTY || vt == VT_NULL || (vt & (VT_ARRAY | VT_BYREF | VT_VECTOR))) return;
    Clear();
    SAFEARRAYBOUND bound{count, lowerBound};
    SAFEARRAY* a = SafeArrayCreate(vt, 1, &bound);
    if (!a) return;
    m_value.vt = static_cast<VARTYPE>(vt | VT_ARRAY);
    m_value.parray = a;
    m_nDims = 1;
    m_nElemSize = SafeArrayGetElemsize(a);
    if (elements) {
        void* data = nullptr;
        Must(SafeArrayAccessData(a, &data));
        // The caller must supply at least this many bytes: 3 elements of 4 bytes copy 12.
        memcpy(data, elements, static_cast<size_t>(count) * m_nElemSize);
        Must(SafeArrayUnaccessData(a));
    }
}

DWORD CSafeArray::GetOneDimSize() {
    if (GetDim() != 1) return 1;
    LONG lower = 0, upper = 0;
    GetLBound(1, &lower);
    GetUBound(1, &upper);
    // Both bounds are inclusive: 0 to 9 gives 10, and an array without elements, with bounds 0 and
    // -1, gives 0.
    return static_cast<DWORD>(upper - lower + 1);
}

void CSafeArray::ResizeOneDim(DWORD count) {
    if (GetDim() != 1) return;
    // The lower bound becomes 0 whatever it was before. SafeArrayRedim changes only the last
    // dimension, which here is the sole one.
    SAFEARRAYBOUND bound{count, 0};
    Redim(&bound);
}

DWORD CSafeArray::GetDim() {
    return SafeArrayGetDim(m_value.parray);
}
DWORD CSafeArray::GetElemSize() {
    return SafeArrayGetElemsize(m_value.parray);
}
void CSafeArray::AccessData(void** data) {
    Must(SafeArrayAccessData(m_value.parray, data));
}
void CSafeArray::UnaccessData() {
    Must(SafeArrayUnaccessData(m_value.parray));
}
void CSafeArray::AllocData() {
    Must(SafeArrayAllocData(m_value.parray));
}
void CSafeArray::AllocDescriptor(UINT dims) {
    SAFEARRAY* a = nullptr;
    // Allocated before `Clear`, so a failure leaves the present array untouched.
    Must(SafeArrayAllocDescriptor(dims, &a));
    Clear();
    // No element type is known yet, so only the array flag is set; the descriptor must be filled
    // in before `AllocData`.
    m_value.vt = VT_ARRAY;
    m_value.parray = a;
    m_nDims = dims;
}
void CSafeArray::Copy(SAFEARRAY** out) {
    Must(SafeArrayCopy(m_value.parray, out));
}
void CSafeArray::GetLBound(UINT dim, LONG* bound) {
    Must(SafeArrayGetLBound(m_value.parray, dim, bound));
}
void CSafeArray::GetUBound(UINT dim, LONG* bound) {
    Must(SafeArrayGetUBound(m_value.parray, dim, bound));
}
void CSafeArray::GetElement(const LONG* indices, void* out) {
    Must(SafeArrayGetElement(m_value.parray, indices, out));
}
void CSafeArray::PtrOfIndex(const LONG* indices, void** out) {
    Must(SafeArrayPtrOfIndex(m_value.parray, indices, out));
}
void CSafeArray::PutElement(const LONG* indices, const void* value) {
    Must(SafeArrayPutElement(m_value.parray, indices, value));
}
void CSafeArray::Redim(const SAFEARRAYBOUND* bound) {
    Must(SafeArrayRedim(m_value.parray, bound));
}
void CSafeArray::Lock() {
    Must(SafeArrayLock(m_value.parray));
}
void CSafeArray::Unlock() {
    Must(SafeArrayUnlock(m_value.parray));
}
void CSafeArray::Destroy() {
    Must(SafeArrayDestroy(m_value.parray));
    // Without this reset the destructor would free the destroyed array a second time.
    m_value.vt = VT_EMPTY;
    m_value.parray = nullptr;
}
void CSafeArray::DestroyData() {
    Must(SafeArrayDestroyData(m_value.parray));
}
void CSafeArray::DestroyDescriptor() {
    Must(SafeArrayDestroyDescriptor(m_value.parray));
    m_value.vt = VT_EMPTY;
    m_value.parray = nullptr;
}

CByteBuffer CSafeArray::ToByteBuffer() {
    CByteBuffer out(0, false);
    if (!HasArray(&m_value)) return out;
    void* data = nullptr;
    AccessData(&data);
    // Element size times count: 4-byte elements with bounds 0 to 2 give 12 bytes.
    const DWORD bytes = GetElemSize() * GetOneDimSize();
    out.Write(bytes, data, 0);
    UnaccessData();
    return out;
}

// Two null arrays are equal; one null is not. Extents are compared, not bounds, so 0 to 2 matches
// 1 to 3. The data is then compared byte by byte, which means elements holding pointers, such as
// BSTRs, match by address and not by text. A platform failure counts as unequal.
bool CSafeArray::CompareArrays(SAFEARRAY* a, SAFEARRAY* b) {
    if (!a || !b) return !a && !b;
    void* da = nullptr;
    void* db = nullptr;
    try {
        const UINT dims = SafeArrayGetDim(a);
        if (dims != SafeArrayGetDim(b)) return false;
        if (dims == 0) return true;
        const UINT size = SafeArrayGetElemsize(a);
        if (size != SafeArrayGetElemsize(b)) return false;
        size_t count = 1;
        for (UINT d = 1; d <= dims; ++d) {
            LONG la, ua, lb, ub;
            Must(SafeArrayGetLBound(a, d, &la));
            Must(SafeArrayGetUBound(a, d, &ua));
            Must(SafeArrayGetLBound(b, d, &lb));
            Must(SafeArrayGetUBound(b, d, &ub));
            if (ua - la != ub - lb) return false;
            count *= static_cast<size_t>(ua - la + 1);
        }
        Must(SafeArrayAccessData(a, &da));
        Must(SafeArrayAccessData(b, &db));
        const bool same = memcmp(da, db, count * size) == 0;
        SafeArrayUnaccessData(b);
        db = nullptr;
        SafeArrayUnaccessData(a);
        return same;
    } catch (const _com_error&) {
        // A non-null pointer marks an array locked above, so only locks actually taken are
        // released.
        if (db) SafeArrayUnaccessData(b);
        if (da) SafeArrayUnaccessData(a);
        return false;
    }
}

bool CSafeArray::operator==(const CSafeArray& other) const {
    // The type is compared too because shape and bytes cannot tell VT_I4 from VT_R4, both 4 bytes
    // wide.
    return m_value.vt == other.m_value.vt && CompareArrays(m_value.parray, other.m_value.parray);
}
bool CSafeArray::operator==(const VARIANT& other) const {
    return m_value.vt == other.vt &&
           CompareArrays(m_value.parray, (other.vt & VT_ARRAY) ? other.parray : nullptr);
}
// A bare SAFEARRAY comes without a VARIANT type, so only shape and bytes count here.
bool CSafeArray::operator==(SAFEARRAY* other) const {
    return CompareArrays(m_value.parray, other);
}
