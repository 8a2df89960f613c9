// The automation value type that HTML dialogs exchange with their pages: empty, a 32-bit
// integer or a string (UTF-8 here).
#pragma once

#include "platform/win32/com_types.h"
#include "platform/win32/win32.h"

#include <string>


struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    LONG lVal = 0;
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
