// Named mutexes of this process. Each CreateMutex gives a handle of its own on one object
// per name, which lives while a handle to it is open; a name that is in use answers its
// object with ERROR_ALREADY_EXISTS. An unnamed mutex is an object of its own. Nothing here
// waits on them: their one use is to exist (an instance marker).
#pragma once

#include "platform/win32/win32.h"

HANDLE CreateMutex(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);

namespace win32 {
// The name of the object behind a mutex handle ("" for an unnamed one or another handle).
std::string MutexName(HANDLE mutex);
} // namespace win32
