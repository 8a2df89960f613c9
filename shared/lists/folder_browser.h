// The folder selection dialog: an instruction line, a tree of folders (directories only)
// from a root folder, an optional status line, OK and Cancel. A derived class judges each
// selection in OnSelectionChanged: it enables or disables OK and may fill the status line.
#pragma once

#include "platform/ui/wnd.h"

class CFolderBrowser {
public:
    CFolderBrowser() = default;
    CFolderBrowser(LPCTSTR caption, LPCTSTR instruction)
        : m_strCaption(caption ? caption : ""), m_strInstruction(instruction ? instruction : "") {}
    virtual ~CFolderBrowser() = default;

    // TRUE when a folder was chosen: its path is then in m_strPath. FALSE on cancel (the
    // path stays as it was) or when the root folder does not exist (no dialog is shown).
    BOOL Browse(CWnd* owner);
    virtual BOOL OnSelectionChanged(LPCTSTR path, CString& status);

    CString m_strCaption;
    CString m_strPath;
    CString m_strRoot;
    CString m_strInitial;
    CString m_strInstruction;
    int m_nImage = 0;
    BOOL m_bStatusText = FALSE;
};
