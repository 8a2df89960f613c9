// The COM and OLE Automation pieces the certificate code is written against: result codes,
// the exception type of the COM support, variants, safe arrays and automation dates.
// Variants and safe arrays live in hv::com so that they never meet the UI layer's small
// variant of the same name; the scalar names (HRESULT, VARTYPE, VT_*) are shared.
#pragma once

#include "platform/win32/com_runtime.h"
#include "platform/win32/com_types.h"
#include "platform/win32/oleauto.h"
#include "platform/win32/utf8.h"
#include "platform/win32/win32.h"

#include <cstdint>
#include <ctime>
#include <string>

typedef double DATE;
typedef LONG LCID;

#define DISP_E_TYPEMISMATCH static_cast<HRESULT>(0x80020005u)
#define DISP_E_OVERFLOW static_cast<HRESULT>(0x8002000Au)
#define DISP_E_BADINDEX static_cast<HRESULT>(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED static_cast<HRESULT>(0x8002000Du)
#define DISP_E_BADVARTYPE static_cast<HRESULT>(0x80020008u)

// Variant types (values as the platform numbers them).

// VarBstrFromDate and VarDateFromStr flags.
#define VAR_TIMEVALUEONLY 0x1u
#define VAR_DATEVALUEONLY 0x2u
#define LOCALE_USER_DEFAULT 0x0400

// The exception of the COM support: a result code and, when the library gave one, a
// description text.
class _com_error {
public:
    explicit _com_error(HRESULT hr, std::u16string description = {})
        : m_hr(hr), m_description(std::move(description)) {}
    HRESULT Error() const { return m_hr; }
    // The library's description ("" when it gave none).
    const std::u16string& Description() const { return m_description; }

private:
    HRESULT m_hr;
    std::u16string m_description;
};

namespace hv::com {

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        DATE date;
        BSTR bstrVal;
        SAFEARRAY* parray;
        void* byref;
    };
};
static_assert(sizeof(VARIANT) == 16 && offsetof(VARIANT, lVal) == 8);

// Variants.
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// Converts between the scalar kinds, strings and dates; DISP_E_TYPEMISMATCH otherwise.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, USHORT flags, VARTYPE vt);

// Safe arrays: the element kinds VT_BSTR and VT_VARIANT own what they hold; others are
// plain bytes.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
HRESULT SafeArrayAllocDescriptor(UINT dims, SAFEARRAY** out);
HRESULT SafeArrayAllocData(SAFEARRAY* array);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayDestroyData(SAFEARRAY* array);
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** out);
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* out);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value);
// Changes the extent of the last (least significant) dimension.
HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* bound);
// Element kind of the array, as SafeArrayCreate was told (VT_EMPTY when unknown).
VARTYPE SafeArrayElementType(SAFEARRAY* array);

// Automation dates: the platform's conversions (platform/win32/oleauto.h).
using ::SystemTimeToVariantTime;
using ::VariantTimeToSystemTime;
// Text forms. The locale argument is not read: every call follows the user's time locale
// (LC_ALL, LC_TIME, LANG) with its %x and %X; C and POSIX (or a locale the system lacks) keep
// month/day/year with a 12-hour clock ("12/31/1999 6:00:00 PM"). ISO dates ("1999-12-31
// 18:00:00") are read under every locale.
HRESULT VarBstrFromDate(DATE date, LCID locale, ULONG flags, BSTR* out);
// The broken-down time of a system time (tm_isdst -1: the zone decides).
struct tm TmOfSystemTime(const SYSTEMTIME& time);
HRESULT VarDateFromStr(const OLECHAR* text, LCID locale, ULONG flags, DATE* out);
// Picture formats as the platform knows them (d, dd, ddd, dddd, M, MM, MMM, MMMM, y, yy, yyyy;
// h, hh, H, HH, m, mm, s, ss, t, tt; quoted text); a null picture gives the user's locale's
// date (%x) or time (%X), under C and POSIX "M/d/yyyy" and "h:mm:ss tt".
// Returns the characters written including the terminator, 0 on failure.
int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture, char* out,
                   int size);
int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, const char* picture, char* out,
                   int size);

// UTF-16 <-> UTF-8 for strings that cross into the platform, replacing what is broken as
// platform/win32/utf8.h says.
using win32::Utf16ToUtf8;
using win32::Utf8ToUtf16;
std::string BstrToUtf8(BSTR text);
BSTR BstrFromUtf8(const std::string& text);

} // namespace hv::com
