// The small automation value of the UI layer and the page model: empty, a 32-bit integer,
// a boolean, a double or a string (UTF-8 here). The certificate library has its own
// (hv::com::VARIANT); this is the other one, and there is no third.
#pragma once

#include "platform/win32/com_types.h"
#include "platform/win32/win32.h"

#include <string>


struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    LONG lVal = 0;
    VARIANT_BOOL boolVal = VARIANT_FALSE;
    double dblVal = 0;
    std::string bstrVal;
};

inline void VariantInit(VARIANT* v) { *v = VARIANT{}; }
inline void VariantClear(VARIANT* v) { *v = VARIANT{}; }
inline VARIANT MakeStringVariant(const std::string& s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = s;
    return v;
}
inline VARIANT MakeIntVariant(LONG value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
inline VARIANT MakeBoolVariant(bool value) {
    VARIANT v;
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
inline VARIANT MakeDoubleVariant(double value) {
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}
