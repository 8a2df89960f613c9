// Named pipes as user mode calls them: "\\.\pipe\<name>" is a Unix stream socket
// "<name>" in the run folder's "pipe" folder. A call is one request and one reply on one
// connection: the request is written whole, the writing half closed, and the reply read
// until the server closes.
#pragma once

#include "platform/win32/win32.h"

#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFF
#define NMPWAIT_USE_DEFAULT_WAIT 0

// TRUE with the reply's bytes in *read; ERROR_FILE_NOT_FOUND when nobody serves the pipe,
// ERROR_BAD_PATHNAME for a name that is not a pipe's, ERROR_MORE_DATA (FALSE, the first
// `outSize` bytes kept) for a longer reply, ERROR_SEM_TIMEOUT when the reply does not come
// within `timeout` milliseconds (NMPWAIT_WAIT_FOREVER: no limit; 0: 50 ms).
BOOL CallNamedPipe(LPCSTR name, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD read, DWORD timeout);

namespace hv::files {
// The socket path of a pipe name, or "" when it is not "\\.\pipe\<name>" with a plain name.
std::string PipeSocketPath(const std::string& name);
} // namespace hv::files
