// Modal HTML dialogs and the HTML message boxes.
#pragma once

#include "platform/ui/html_host.h"
#include "platform/ui/ui.h"

// Keeps the HTML engine loaded for the library's lifetime (one static object).
class CMshtmlLoader {
public:
    CMshtmlLoader();
    virtual ~CMshtmlLoader();
    HMODULE m_hModule = nullptr;
};

class CHtmlDialog {
public:
    CHtmlDialog();
    CHtmlDialog(int resource_id, CWnd* parent);
    CHtmlDialog(LPCTSTR text, BOOL is_resource, CWnd* parent);
    virtual ~CHtmlDialog();
    CHtmlDialog(const CHtmlDialog&) = delete;
    CHtmlDialog& operator=(const CHtmlDialog&) = delete;

    // 0 when the page was shown and closed, -1 when it could not be shown.
    virtual int DoModal();
    void SetArgument(LPCTSTR text);
    void SetArgument(const VARIANT& value);
    void SetOptions(LPCTSTR text);
    void SetSize(int width, int height);
    const VARIANT& GetResult() const { return m_varResult; }
    CString GetResultText() const;
    const CString& GetURL() const { return m_strURL; }
    const CString& GetOptions() const { return m_strOptions; }
    void SetParentWindow(HWND parent) { m_hWndParent = parent; }

    HWND m_hWndParent = nullptr;
    CString m_strOptions;
    VARIANT m_varArgs;
    VARIANT m_varResult;
    CString m_strURL;
    HMODULE m_hInstMSHTML = nullptr;

private:
    void SetResourceURL(const CString& name);
};

// The product name that HTML message boxes show with every message.
inline constexpr const char* kHtmlMessageProduct = "Brevolt";

namespace hv::shared {
// The folder of the running library's pages: the current module's folder, ending in '/'.
std::string MessagePageFolder();
// The HTML message box convention: beeps, shows HELP/mbox.htm (one button) or
// HELP/mboxyesno.htm (Yes/No) from the module folder with "Brevolt;<text>" as argument.
// One button: 0 when shown. Yes/No: IDYES when the page answered "Yes" (any case), else
// IDNO. A page that cannot be shown falls back to the native message box with the same
// text and buttons, so that no message is lost.
int ShowHtmlMessageBox(HWND parent, const std::string& text, bool yes_no);
// Whether the HTML pages show the buttons of a message box of this type: one OK button, or
// Yes and No (Yes/No/Cancel is shown as Yes and No, closing it answers No). Every other set
// belongs to the platform's box.
inline bool HtmlPagesShowButtons(UINT type) {
    const UINT kind = type & 0xF;
    return kind == MB_OK || kind == MB_YESNO || kind == MB_YESNOCANCEL;
}
} // namespace hv::shared
