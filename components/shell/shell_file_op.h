// Shell helpers of the library: file operations over lists with progress and cancel. (The
// SHA-1 digest of a byte range, ComputeSha1Digest, lives in volume/hashes.h.)
#pragma once

#include "platform/shell/file_operation.h"
#include "platform/ui/ui.h"

#include <list>
#include <string>

class CShellFileOp {
public:
    CShellFileOp();
    // Empties both lists, clears the flags and the progress title.
    void Reset();
    int AddSource(LPCTSTR path);
    int AddDestination(LPCTSTR path);
    void SetProgressTitle(LPCTSTR text);
    // Operation FO_MOVE, FO_COPY, FO_DELETE or FO_RENAME; the flags from the BOOLs.
    void SetOperation(UINT operation, CWnd* owner, BOOL silent, BOOL allow_undo, BOOL files_only,
                      BOOL no_confirmation, BOOL no_confirm_mkdir, BOOL rename_on_collision, BOOL simple_progress);
    // Runs the operation when it is complete (see the lists' rules). *started TRUE when it
    // ran, *result its result (0 or a Win32 error), *aborted the cancel. TRUE when 0.
    BOOL Execute(BOOL* started, int* result, BOOL* aborted);

    BOOL m_bReady = FALSE;
    BOOL m_bStarted = FALSE;
    std::list<CString> m_lstSource;
    std::list<CString> m_lstDestination;
    CString m_strProgressTitle;
    SHFILEOPSTRUCT m_rFOS{};
};
