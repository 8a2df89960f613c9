// ShellExecute as the system's shell offers it, for what this suite asks of it: the verb
// "open" (or none) on a document, a folder or a "file://" text, started through the one
// document opener (opener.h). A drive text ("X:\dir", also after "file://") names the
// drive's folder. No program is started with arguments: parameters are refused.
#pragma once

#include "platform/win32/win32.h"

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_NOASSOC 31

// A value above 32 when the opener started; else SE_ERR_FNF (no such file, or a drive text
// that names no drive), SE_ERR_NOASSOC (another verb, or no opener on this machine) or
// SE_ERR_ACCESSDENIED (parameters were given). Owner, folder and show mode are not used.
HINSTANCE ShellExecute(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show);
