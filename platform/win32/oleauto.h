// Automation strings (BSTR): UTF-16 text with its byte length stored just before the first
// character and a terminating NUL after the last byte. Byte-length strings may hold any bytes;
// the certificate wrappers pass binary contents this way.
#pragma once

#include "platform/win32/win32.h"

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

// A string of `chars` characters copied from `text` (which may be null: the characters are
// then zero). Null when memory runs out.
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars);
// A copy of a zero-terminated text; null for a null text.
BSTR SysAllocString(const OLECHAR* text);
// A string of `bytes` bytes copied from `data` (null: zero bytes).
BSTR SysAllocStringByteLen(const char* data, UINT bytes);
// Frees a string; null is allowed. The bytes are overwritten first (0xFF, then zeros),
// since strings may carry secrets.
void SysFreeString(BSTR text);
// Length in bytes and in characters (0 for null).
UINT SysStringByteLen(BSTR text);
UINT SysStringLen(BSTR text);

// Automation dates: days since 1899-12-30 as a double; for negative dates the fraction still
// counts forward from midnight (-1.25 is 1899-12-29 06:00). Valid from year 100 to 9999.
typedef double DATE;
constexpr DATE kMinVariantTime = -657434.0;
constexpr DATE kMaxVariantTime = 2958465.0;
INT SystemTimeToVariantTime(const SYSTEMTIME* time, DATE* date);
INT VariantTimeToSystemTime(DATE date, SYSTEMTIME* time);
