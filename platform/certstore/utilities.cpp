// The library's conversions object: byte-length strings into byte arrays.
#include "platform/certstore/internal.h"

#include <cstring>

namespace hv::certstore {
using detail::Fail;

HRESULT Utilities::BinaryStringToByteArray(BSTR binary, hv::com::VARIANT* out) {
    if (!out) return E_POINTER;
    hv::com::VariantInit(out);
    // The length is counted in bytes, so an odd count or embedded zeros survive; a null BSTR
    // counts as empty.
    const UINT length = binary ? SysStringByteLen(binary) : 0;
    hv::com::SAFEARRAYBOUND bound{length, 0};
    hv::com::SAFEARRAY* array = hv::com::SafeArrayCreate(VT_UI1, 1, &bound);
    if (!array) return Fail(E_OUTOFMEMORY, "cannot make the byte array");
    // Empty input skips the copy and still yields an array, of zero elements.
    if (length) {
        void* data = nullptr;
        if (FAILED(hv::com::SafeArrayAccessData(array, &data))) {
            hv::com::SafeArrayDestroy(array);
            return Fail(E_FAIL, "cannot reach the byte array");
        }
        std::memcpy(data, binary, length);
        hv::com::SafeArrayUnaccessData(array);
    }
    // Set only once the array is filled, so a failure above leaves the result as VariantInit made
    // it; from here the caller owns the array.
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
    return S_OK;
}

} // namespace hv::certstore
