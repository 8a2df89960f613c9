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
// Frees a string; null is allowed. The bytes are zeroed first, since strings may carry secrets.
void SysFreeString(BSTR text);
// Length in bytes and in characters (0 for null).
UINT SysStringByteLen(BSTR text);
UINT SysStringLen(BSTR text);
