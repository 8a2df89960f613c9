// The open and save dialogs over QFileDialog (Qt's own dialog, so that it behaves the same
// everywhere and can be driven headless). CFileDialog keeps the platform's record of the
// request and the result: the file buffer holds one full path, or for a multiple selection
// the folder followed by the names, each ended by a zero, with a final zero.
#pragma once

#include "platform/ui/wnd.h"

#include <string>
#include <vector>

class QFileDialog;

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_ALLOWMULTISELECT 0x00000200
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_ENABLEHOOK 0x00000020
#define OFN_ENABLETEMPLATE 0x00000040
#define OFN_EXPLORER 0x00080000
#define OFN_ENABLESIZING 0x00800000

// The notifications a hooked dialog sends its object (OnNotify, an OFNOTIFY record).
#define CDN_FIRST (0U - 601U)
#define CDN_INITDONE (CDN_FIRST - 0x0000)
#define CDN_SELCHANGE (CDN_FIRST - 0x0001)
#define CDN_FOLDERCHANGE (CDN_FIRST - 0x0002)

#define OPENFILENAME_SIZE_VERSION_400 76
#define OPENFILENAME_SIZE_EX 88

typedef void* POSITION;

struct OPENFILENAME {
    DWORD lStructSize = OPENFILENAME_SIZE_VERSION_400;
    HWND hwndOwner = nullptr;
    LPCSTR lpstrFilter = nullptr; // pairs "Description|patterns|...", converted at run time
    DWORD nFilterIndex = 1;       // 1-based index of the chosen filter
    LPSTR lpstrFile = nullptr;
    DWORD nMaxFile = 0;
    LPCSTR lpstrInitialDir = nullptr;
    LPCSTR lpstrTitle = nullptr;
    DWORD Flags = 0;
    LPCSTR lpstrDefExt = nullptr;
    DWORD FlagsEx = 0;
    HINSTANCE hInstance = nullptr;   // the resource library of the hook's template
    LPCSTR lpTemplateName = nullptr; // the template's number (MAKEINTRESOURCE)
};

struct OFNOTIFY {
    NMHDR hdr;
    OPENFILENAME* lpOFN;
    LPSTR pszFile;
};

namespace hv::lists {
// "Text (*.txt)|*.txt;*.log|All (*.*)|*.*||" -> {"Text (*.txt *.log)", "All (*)"}: each
// description keeps its words, loses a trailing "(...)" of its own and gets the patterns
// in Qt's form (';' separated patterns become spaces, "*.*" becomes "*").
std::vector<std::string> ConvertFileFilter(const std::string& filter);
} // namespace hv::lists

class CFileDialog : public CWnd {
public:
    CFileDialog(BOOL open, LPCTSTR default_ext = nullptr, LPCTSTR file_name = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR filter = nullptr,
                CWnd* parent = nullptr);
    ~CFileDialog() override;

    virtual INT_PTR DoModal();
    CString GetPathName() const;
    CString GetFileName() const;
    CString GetFileExt() const;
    POSITION GetStartPosition() const;
    CString GetNextPathName(POSITION& pos) const;
    // While the dialog runs: its folder ("" otherwise).
    CString GetFolderPath() const;

    OPENFILENAME m_ofn;
    BOOL m_bOpenFileDialog;

    // A hooked dialog (OFN_ENABLEHOOK): its events arrive here as CDN_INITDONE (once it is
    // shown), CDN_FOLDERCHANGE and CDN_SELCHANGE; the base calls the three handlers below.
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

protected:
    // Runs the dialog on the record `ofn`; TRUE when files were chosen (and fit the buffer).
    BOOL RunDialog(OPENFILENAME& ofn);
    // The hook of a dialog with OFN_ENABLEHOOK: runs once the dialog is built, before it
    // shows, with this object bound to the dialog's window until it closes (so the
    // commands of the widgets a subclass adds here reach the object).
    virtual void OnHookDialog(QFileDialog& dialog);
    virtual void OnInitDone();
    virtual void OnFileNameChange();
    virtual void OnFolderChange();
    // The dialog while it runs, else nullptr.
    QFileDialog* RunningDialog() const { return m_pRunning; }
    std::vector<std::string> Selection() const;

    CString m_strFilter;
    CString m_strDefExt;
    char m_szFileName[260] = {};
    CString m_strTitle;
    CWnd* m_pParentWnd;

private:
    void Notify(UINT code, OPENFILENAME& ofn);
    QFileDialog* m_pRunning = nullptr;
    std::string m_strCurrent; // while running: the item the list is on
};

// A file dialog whose buffer holds 4096 bytes, enough for a multiple selection. The name
// given to the constructor is not shown.
class MFileDlg : public CFileDialog {
public:
    MFileDlg(BOOL open, LPCTSTR default_ext = nullptr, LPCTSTR file_name = nullptr,
             DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR filter = nullptr,
             CWnd* parent = nullptr);
    ~MFileDlg() override;
    INT_PTR DoModal() override;

private:
    char* m_pszFileBuffer;
};

// A file dialog that runs on a private record of the larger layout and copies the shared
// part back; it restores the focus it found.
class CFileDialogEx : public CFileDialog {
public:
    using CFileDialog::CFileDialog;
    INT_PTR DoModal() override;
    // The size of the record the last run used.
    DWORD GetRunRecordSize() const { return m_ofnEx.lStructSize; }

private:
    OPENFILENAME m_ofnEx;
};
