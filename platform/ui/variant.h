// The automation value type that HTML dialogs exchange with their pages: empty, a 32-bit
// integer or a string (UTF-8 here).
#pragma once

#include "platform/win32/win32.h"

#include <string>

typedef unsigned short VARTYPE;
#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I4 3
#define VT_BSTR 8
#define VT_BOOL 11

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
