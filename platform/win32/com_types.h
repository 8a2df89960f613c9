// The scalar names of the component interfaces that several layers share: result codes
// (HRESULT) and automation value types (VARTYPE and its VT_ numbers), with the values the
// platform gives them.
#pragma once

#include "platform/win32/win32.h"

typedef LONG HRESULT;
typedef unsigned short VARTYPE;

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000Eu)
#define E_ACCESSDENIED static_cast<HRESULT>(0x80070005u)

#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I2 2
#define VT_I4 3
#define VT_R4 4
#define VT_R8 5
#define VT_DATE 7
#define VT_BSTR 8
#define VT_BOOL 11
#define VT_VARIANT 12
#define VT_I1 16
#define VT_UI1 17
#define VT_UI2 18
#define VT_UI4 19
#define VT_I8 20
#define VT_UI8 21
#define VT_VECTOR 0x1000
#define VT_ARRAY 0x2000
#define VT_BYREF 0x4000

#define MAKE_HRESULT(severity, facility, code)                                                               \
    static_cast<HRESULT>((static_cast<ULONG>(severity) << 31) | (static_cast<ULONG>(facility) << 16) |       \
                         static_cast<ULONG>(code))
#define HRESULT_CODE(hr) (static_cast<HRESULT>(hr) & 0xFFFF)
#define SEVERITY_SUCCESS 0

typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

// Interface ids. Ours are made up for this process; they never leave it.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
    friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
typedef GUID IID;
typedef const IID& REFIID;
inline bool IsEqualIID(REFIID a, REFIID b) {
    return a == b;
}

// The reference-counted interface base: an object lives while it holds references and frees
// itself when the last one is released.
// AddRef and Release answer the new count; an object that lives as long as its owner (page
// elements, sinks) answers 1. QueryInterface answers E_NOINTERFACE unless the object says more.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) {
        (void)iid;
        if (object) *object = nullptr;
        return E_NOINTERFACE;
    }
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

typedef LONG DISPID;
typedef short VARIANT_BOOL;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
#define DISP_E_MEMBERNOTFOUND static_cast<HRESULT>(0x80020003u)
#define DISP_E_TYPEMISMATCH static_cast<HRESULT>(0x80020005u)
