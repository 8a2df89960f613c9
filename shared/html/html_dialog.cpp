/*
 * Shows HTML pages as modal dialogs and builds message boxes on top of them. A dialog collects an
 * address, an argument and options, then DoModal passes them to the engine's ShowHTMLDialog and
 * keeps what the page returns. Each engine handle acquired by an object is released in its
 * destructor. ShowHtmlMessageBox turns to the native box when DoModal reports -1.
 */
#include "shared/html/html_dialog.h"

#include <strings.h>

CMshtmlLoader::CMshtmlLoader() : m_hModule(hv::ui::AcquireHtmlEngine()) {}
CMshtmlLoader::~CMshtmlLoader() {
    if (m_hModule) hv::ui::ReleaseHtmlEngine(m_hModule);
}

namespace {
// The engine stays loaded from library load to unload.
CMshtmlLoader g_mshtmlLoader;
} // namespace

// Acquires no engine and sets no address; DoModal returns -1 while the address is empty.
CHtmlDialog::CHtmlDialog() = default;

CHtmlDialog::CHtmlDialog(int resource_id, CWnd* parent)
    : m_hWndParent(parent ? parent->m_hWnd : nullptr), m_hInstMSHTML(hv::ui::AcquireHtmlEngine()) {
    SetResourceURL(StrFormat("%d", resource_id));
}

CHtmlDialog::CHtmlDialog(LPCTSTR text, BOOL is_resource, CWnd* parent)
    : m_hWndParent(parent ? parent->m_hWnd : nullptr), m_hInstMSHTML(hv::ui::AcquireHtmlEngine()) {
    if (is_resource) SetResourceURL(text ? text : "");
    else m_strURL = text ? text : "";
}

CHtmlDialog::~CHtmlDialog() {
    if (m_hInstMSHTML) hv::ui::ReleaseHtmlEngine(m_hInstMSHTML);
}

void CHtmlDialog::SetResourceURL(const CString& name) {
    const std::string path = hv::ui::ResourceLibraryPath(AfxGetResourceHandle());
    if (path.empty() || path.size() >= MAX_PATH) return; // the URL stays empty
    m_strURL.Format("res://%s/%s", path.c_str(), name.c_str());
}

void CHtmlDialog::SetArgument(LPCTSTR text) { m_varArgs = MakeStringVariant(text ? text : ""); }
void CHtmlDialog::SetArgument(const VARIANT& value) { m_varArgs = value; }
void CHtmlDialog::SetOptions(LPCTSTR text) { m_strOptions = text ? text : ""; }
// Replaces the whole option text, so of SetSize and SetOptions the later call wins.
void CHtmlDialog::SetSize(int width, int height) {
    m_strOptions.Format("dialogWidth: %d; dialogHeight: %d", width, height);
}

int CHtmlDialog::DoModal() {
    hv::ui::ShowHtmlDialogFn show = hv::ui::GetHtmlEngineProc(m_hInstMSHTML, "ShowHTMLDialog");
    if (!show) return -1;
    if (m_strURL.empty()) return -1; // no moniker for an empty address
    const HRESULT hr = show(m_hWndParent, m_strURL, &m_varArgs, m_strOptions, &m_varResult);
    // Any success code counts as shown, not just S_OK.
    return FAILED(hr) ? -1 : 0;
}

CString CHtmlDialog::GetResultText() const { return m_varResult.vt == VT_BSTR ? CString(m_varResult.bstrVal) : CString(); }

namespace hv::shared {
std::string MessagePageFolder() {
    std::string folder = hv::ui::CurrentModuleState().module_folder;
    // Without a module folder, the address of this function identifies the library whose folder is
    // used.
    if (folder.empty()) folder = win32::ModuleFolder(reinterpret_cast<const void*>(&MessagePageFolder));
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

int ShowHtmlMessageBox(HWND parent, const std::string& text, bool yes_no) {
    MessageBeep(0xFFFFFFFF);
    const std::string page = MessagePageFolder() + (yes_no ? "HELP/mboxyesno.htm" : "HELP/mbox.htm");
    CHtmlDialog dialog(page.c_str(), FALSE, nullptr);
    // The constructor takes a CWnd, but the caller has a bare window handle, so the parent is set
    // separately.
    dialog.SetParentWindow(parent);
    // The text is not escaped: its own semicolons arrive unchanged after the first one, which ends
    // the product name.
    dialog.SetArgument((std::string(kHtmlMessageProduct) + ";" + text).c_str());
    const int shown = dialog.DoModal();
    if (shown == -1) {
        // A message never vanishes: the platform's own box says the same.
        const int answer = MessageBox(parent, text.c_str(), kHtmlMessageProduct,
                                      yes_no ? (MB_YESNO | MB_ICONQUESTION) : (MB_OK | MB_ICONINFORMATION));
        // Anything but IDYES, including a failed box, counts as No.
        if (yes_no) return answer == IDYES ? IDYES : IDNO;
        return 0;
    }
    if (!yes_no) return shown;
    // A page closed without an answer leaves an empty result text, which gives IDNO.
    return strcasecmp(dialog.GetResultText().c_str(), "Yes") == 0 ? IDYES : IDNO;
}
} // namespace hv::shared
