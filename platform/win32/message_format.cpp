#include "platform/win32/message_format.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace win32 {

namespace {

// The number of an insert at format[i] (just after the '%'), or 0 when it is none; `end`
// gets the position after it, its "!s!" form included. -1 for a printf form other than s.
int InsertAt(const char* format, size_t i, size_t& end) {
    if (format[i] < '1' || format[i] > '9') return 0;
    int number = format[i] - '0';
    ++i;
    if (format[i] >= '0' && format[i] <= '9') {
        number = number * 10 + (format[i] - '0');
        ++i;
    }
    if (format[i] == '!') {
        const char* close = std::strchr(format + i + 1, '!');
        if (!close || std::string(format + i + 1, close) != "s") return -1;
        i = static_cast<size_t>(close - format) + 1;
    }
    end = i;
    return number;
}

} // namespace

DWORD FormatMessageFromString(const char* format, char** buffer, va_list* arguments) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *buffer = nullptr;
    if (!format) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The arguments come off the list in their order up to the highest insert used.
    int highest = 0;
    for (size_t i = 0; format[i]; ++i) {
        if (format[i] != '%') continue;
        size_t end = 0;
        const int n = InsertAt(format, i + 1, end);
        if (n < 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (n > highest) highest = n;
        if (format[i + 1] != '\0') ++i;
    }
    if (highest > 0 && !arguments) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<const char*> values;
    if (highest > 0) {
        va_list copy;
        va_copy(copy, *arguments);
        for (int n = 0; n < highest; ++n) values.push_back(va_arg(copy, const char*));
        va_end(copy);
    }
    std::string text;
    for (size_t i = 0; format[i];) {
        const char c = format[i];
        if (c != '%') {
            text += c;
            ++i;
            continue;
        }
        const char next = format[i + 1];
        if (next == '\0') break; // a lone percent at the end is dropped
        if (next == '0') break;
        size_t end = 0;
        const int n = InsertAt(format, i + 1, end);
        if (n > 0) {
            const char* value = values[static_cast<size_t>(n - 1)];
            if (!value) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            text += value;
            i = end;
            continue;
        }
        text += next == 'n' ? '\n' : next;
        i += 2;
    }
    if (text.empty()) {
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *buffer = out;
    return static_cast<DWORD>(text.size());
}

void FreeMessageBuffer(char* buffer) {
    std::free(buffer);
}

} // namespace win32
