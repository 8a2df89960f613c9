// A safe array held in a variant, owned by the wrapper. Failing platform calls raise
// _com_error with the platform's code.
#pragma once

#include "platform/certstore/com.h"
#include "shared/core/byte_buffer.h"

// Keeps its array inside m_value, so that one object serves calls that want a VARIANT and calls
// that want the SAFEARRAY in it. The element size and the number of dimensions sit beside it as
// separate state and have to agree with the array held.
class CSafeArray {
public:
    CSafeArray();
    CSafeArray(hv::com::SAFEARRAY* array, VARTYPE elementType);
    explicit CSafeArray(const hv::com::VARIANT* value);
    explicit CSafeArray(const hv::com::VARIANT& value) : CSafeArray(&value) {}
    explicit CSafeArray(const CByteBuffer& bytes);
    CSafeArray(const CSafeArray& other);
    virtual ~CSafeArray();

    void Clear();
    CSafeArray& operator=(const hv::com::VARIANT& value);
    CSafeArray& operator=(const CSafeArray& other);
    void Attach(hv::com::VARIANT& value);
    hv::com::VARIANT Detach();
    // The pointer leads into the wrapper, which stays the owner. A write through it does not pass
    // TakeCounts, so m_nElemSize and m_nDims do not follow it.
    hv::com::VARIANT* GetVariant() { return &m_value; }
    const hv::com::VARIANT* GetVariant() const { return &m_value; }
    // A variant typed as an array but with a null pointer counts as holding none.
    bool HoldsArray() const { return (m_value.vt & VT_ARRAY) != 0 && m_value.parray != nullptr; }

    void CreateOneDim(VARTYPE elementType, DWORD count, const void* elements = nullptr, LONG lowerBound = 0);
    DWORD GetOneDimSize();
    void ResizeOneDim(DWORD count);
    DWORD GetDim();
    DWORD GetElemSize();

    // On the platform, access locks the array until UnaccessData, and a locked array cannot be
    // resized or destroyed.
    void AccessData(void** data);
    void UnaccessData();
    void AllocData();
    void AllocDescriptor(UINT dims);
    void Copy(hv::com::SAFEARRAY** out);
    void GetLBound(UINT dim, LONG* bound);
    void GetUBound(UINT dim, LONG* bound);
    void GetElement(const LONG* indices, void* out);
    void PtrOfIndex(const LONG* indices, void** out);
    void PutElement(const LONG* indices, const void* value);
    void Redim(const hv::com::SAFEARRAYBOUND* bound);
    void Lock();
    void Unlock();
    void Destroy();
    void DestroyData();
    void DestroyDescriptor();

    CByteBuffer ToByteBuffer();

    bool operator==(const CSafeArray& other) const;
    bool operator==(const hv::com::VARIANT& other) const;
    bool operator==(hv::com::SAFEARRAY* other) const;
    static bool CompareArrays(hv::com::SAFEARRAY* a, hv::com::SAFEARRAY* b);

private:
    void TakeCounts();
    hv::com::VARIANT m_value;
    DWORD m_nElemSize = 0;
    DWORD m_nDims = 0;
};
