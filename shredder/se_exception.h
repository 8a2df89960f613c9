// Processor and system faults of the shredder's worker as exception objects: the fault's
// code and where it happened, with a readable message.
#pragma once

#include "platform/win32/win32.h"

#include <exception>
#include <functional>
#include <string>

// Message box types used by the engine's reports.
#ifndef MB_OK
#define MB_OK 0x00000000u
#endif
#ifndef MB_ICONERROR
#define MB_ICONERROR 0x00000010u
#endif

// The fault's record as the system hands it to a translator.
struct SHRED_EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    SHRED_EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
};
struct SHRED_EXCEPTION_POINTERS {
    SHRED_EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord;
};

class CSeException : public std::exception {
public:
    CSeException(UINT code, SHRED_EXCEPTION_POINTERS* pointers);
    CSeException(const CSeException& other);
    ~CSeException() override = default;

    UINT GetSeCode() const { return m_nSeCode; }
    SHRED_EXCEPTION_POINTERS* GetSePointers() const { return m_pExPointers; }
    void* GetExceptionAddress() const;
    // Destroys a heap object made by the translator.
    void Delete();

    // TRUE and the message for a known code; FALSE and "Unknown exception." otherwise.
    BOOL FormatErrorMessage(std::string& message) const;
    // Copies the message when it fits (length below maxLength); otherwise an empty string
    // and FALSE. The help context, when asked for, becomes 0.
    virtual BOOL GetErrorMessage(char* buffer, UINT maxLength, UINT* helpContext = nullptr) const;
    // Shows the message through the engine's report hook; returns the box's answer.
    virtual int ReportError(UINT type = MB_ICONERROR, UINT messageId = 0) const;

    const char* what() const noexcept override;

private:
    UINT m_nSeCode;
    SHRED_EXCEPTION_POINTERS* m_pExPointers;
    mutable std::string m_what;
};

// Throws a CSeException for a fault (as the system's translator would).
[[noreturn]] void SeTranslator(UINT code, SHRED_EXCEPTION_POINTERS* pointers);
// Installs the translator for the calling thread. Does nothing here: faults on this
// platform arrive as signals, and unwinding C++ frames out of a signal handler is not
// sound, so a fault ends the process rather than becoming an exception.
void ShredInstallSeTranslator();

// The engine's message box: errors the engine must show the user (an exception's own
// report) go through this hook. The user-interface layer binds it to its message box; by
// default the text goes to standard error and the answer is IDOK (1).
using ShredReportHook = std::function<int(const std::string& text, UINT type, UINT messageId)>;
ShredReportHook ShredSetReportHook(ShredReportHook hook);
int ShredReportError(const std::string& text, UINT type, UINT messageId = 0);
