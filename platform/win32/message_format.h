// The platform's message formatter for texts given as strings: "%1" to "%99" insert the
// arguments by number, "%%" is a percent sign, "%n" a line break, "%0" ends the text. The
// arguments are texts (const char*) read from a va_list; an insert may name its printf form
// as "%1!s!", the only one texts have. The result is a buffer the formatter allocates.
#pragma once

#include "platform/win32/win32.h"

#include <cstdarg>

namespace win32 {

// Formats `format` into a new buffer (*buffer, freed with FreeMessageBuffer) and returns its
// length in bytes without the terminating zero. On failure returns 0 with *buffer null and
// the last error set: ERROR_INVALID_PARAMETER for a malformed insert or missing arguments.
// An empty result also answers 0, with no buffer and the last error ERROR_SUCCESS.
DWORD FormatMessageFromString(const char* format, char** buffer, va_list* arguments);
void FreeMessageBuffer(char* buffer);

} // namespace win32
