/*
 * Turns a fault code and its record into a C++ exception with a readable message, and carries
 * error texts to the user. FormatErrorMessage builds the text from the code table, and
 * GetErrorMessage, ReportError and what all rely on it. ReportError passes the text to
 * ShredReportError, which calls the installed hook or writes to standard error. The hook is shared
 * by all threads under g_hookLock.
 */
#include "shredder/se_exception.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
struct SeCodeName {
    DWORD code;
    const char* name;
};
const SeCodeName kSeCodes[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

std::mutex g_hookLock;
ShredReportHook g_hook;
} // namespace

CSeException::CSeException(UINT code, SHRED_EXCEPTION_POINTERS* pointers)
    : m_nSeCode(code), m_pExPointers(pointers) {}

// The copy shares the fault record by pointer, so the record must outlive every copy that is asked
// for its address. The cached text is not copied; what builds it again.
CSeException::CSeException(const CSeException& other)
    : std::exception(other), m_nSeCode(other.m_nSeCode), m_pExPointers(other.m_pExPointers) {}

void* CSeException::GetExceptionAddress() const {
    if (!m_pExPointers || !m_pExPointers->ExceptionRecord) return nullptr;
    return m_pExPointers->ExceptionRecord->ExceptionAddress;
}

// Valid only for an object made with new, and nothing may touch the object afterwards.
void CSeException::Delete() {
    delete this;
}

BOOL CSeException::FormatErrorMessage(std::string& message) const {
    for (const auto& c : kSeCodes) {
        if (c.code != m_nSeCode) continue;
        // The longest name in the table has 24 characters and gives a message of 70, well within
        // the buffer. Without a record the address reads 0x00000000.
        char buf[128];
        // The address is shown as the 32-bit number the message was designed for.
        snprintf(buf, sizeof buf, "Exception %s (0x%.8x) at address 0x%.8x.", c.name, m_nSeCode,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetExceptionAddress())));
        message = buf;
        return TRUE;
    }
    message = "Unknown exception.";
    return FALSE;
}

// The result says whether the text fitted, not whether the code is known: "Unknown exception." has
// 18 characters, so a maxLength of 19 succeeds and 18 gives an empty string.
BOOL CSeException::GetErrorMessage(char* buffer, UINT maxLength, UINT* helpContext) const {
    if (helpContext) *helpContext = 0;
    std::string message;
    FormatErrorMessage(message);
    if (!buffer || maxLength == 0) return FALSE;
    if (message.size() < maxLength) {
        memcpy(buffer, message.c_str(), message.size() + 1);
        return TRUE;
    }
    buffer[0] = 0;
    return FALSE;
}

int CSeException::ReportError(UINT type, UINT messageId) const {
    std::string message;
    FormatErrorMessage(message);
    return ShredReportError(message, type, messageId);
}

const char* CSeException::what() const noexcept {
    try {
        // The text is rebuilt in the object on each call, so the returned pointer must not be kept
        // past the next call or the object's life. An exception leaving this noexcept function
        // would end the process, hence the catch.
        FormatErrorMessage(m_what);
        return m_what.c_str();
    } catch (...) {
        return "Unknown exception.";
    }
}

void SeTranslator(UINT code, SHRED_EXCEPTION_POINTERS* pointers) {
    throw CSeException(code, pointers);
}

void ShredInstallSeTranslator() {}

ShredReportHook ShredSetReportHook(ShredReportHook hook) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    ShredReportHook old = std::move(g_hook);
    g_hook = std::move(hook);
    return old;
}

int ShredReportError(const std::string& text, UINT type, UINT messageId) {
    ShredReportHook hook;
    {
        // The hook is copied and then called without the lock, so it may take its time or replace
        // itself without a deadlock. A hook just replaced may therefore still be running.
        std::lock_guard<std::mutex> lock(g_hookLock);
        hook = g_hook;
    }
    if (hook) return hook(text, type, messageId);
    fprintf(stderr, "%s\n", text.c_str());
    return 1;
}
