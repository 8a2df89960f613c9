// The HTML view: a view filled with a read-only browser stand-in that shows our page model
// (platform/html) in a QTextBrowser, follows its navigation events, routes page events to
// the table of the derived view and exchanges values with page elements. Pages are data:
// no scripts run, form controls are shown as text, no ActiveX controls are hosted, and no
// remote page is loaded (web addresses go to the user's browser).
#pragma once

#include "platform/ui/page_browser.h"
#include "shared/htmlview/page_sink.h"

#include <QPointer>
#include <QTextBrowser>

#include <memory>
#include <string>
#include <vector>

// Events of the browser stand-in, with the browser's own event ids.
constexpr DISPID DISPID_BEFORENAVIGATE2 = 250;
constexpr DISPID DISPID_NAVIGATECOMPLETE2 = 252;
constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;
// The URL action that lets objects not marked safe for scripting be scripted.
constexpr DWORD URLACTION_ACTIVEX_OVERRIDE_OBJECT_SAFETY = 0x1201;

struct IBrowserEvents {
    // `frame` identifies the frame (the browser itself for the top frame).
    virtual void OnBrowserEvent(DISPID id, void* frame, const std::string& url, bool* cancel) = 0;

protected:
    ~IBrowserEvents() = default;
};

class CHtmlBrowser {
public:
    CHtmlBrowser(QWidget* parent, IBrowserEvents* events);
    ~CHtmlBrowser();
    hv::ui::PageBrowser* widget() const { return widget_.data(); }
    // Loads about:blank, a local file (path or file: URL) or a page of a resource library
    // (res://); web and mail addresses are handed to the shell; anything else is refused.
    // A file page is a bounded regular file; it shows pictures from its own folder only.
    void Navigate(const std::string& url);
    std::shared_ptr<hv::html::Document> document() const { return document_; }
    // Shows the page model's current state.
    void Render();
    // A click on a link: raises the click on its anchor; a routed FALSE keeps the page. A
    // link goes on only to a page of a loaded resource library, or from a file page to a
    // file in its own folder or below.
    void ClickLink(const std::string& href);

    // The security manager's answer for an action on a page: S_OK for the override of
    // object safety only on pages of our own resource libraries.
    static HRESULT ProcessUrlAction(const std::string& url, DWORD action);

private:
    // `places`, for a page reached by a link: the folders its file must lie in.
    void Go(const std::string& url, const std::vector<std::string>* places);

    QPointer<hv::ui::PageBrowser> widget_; // owned by the view's window
    QMetaObject::Connection clicks_;
    IBrowserEvents* events_;
    std::shared_ptr<hv::html::Document> document_;
};

struct DOCHOSTUIINFO {
    ULONG cbSize = sizeof(DOCHOSTUIINFO);
    DWORD dwFlags = 0;
    DWORD dwDoubleClick = 0;
};

class CDHTMLView : public CView, public CPageAccess, public IBrowserEvents {
public:
    CDHTMLView();
    ~CDHTMLView() override;

    void OnInitialUpdate() override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnDestroy() override;
    // Runs when a page has loaded (into the page) and when asked.
    virtual void DoDataExchange(CDataExchange* dx);
    BOOL UpdateData(BOOL save = TRUE);

    void NavigateTo(LPCTSTR url, DWORD flags = 0, LPCTSTR target_frame = nullptr, LPCTSTR headers = nullptr,
                    const void* post_data = nullptr, DWORD post_length = 0);
    BOOL NavigateToResource(LPCTSTR name);
    BOOL NavigateToResource(UINT id);
    void GetPageUrl(CString& url) const { url = m_strPageUrl; }
    void SetUiFlags(DWORD flags) { m_dwUiFlags = flags; }
    void SetScriptExternal(IUnknown* external);
    void AdviseDocumentEvents(const std::shared_ptr<hv::html::Document>& doc);
    void UnadviseDocumentEvents();

    virtual BOOL ExternalAccessAllowed();
    virtual void OnPageNavigating(void* frame, LPCTSTR url);
    virtual void OnPageNavigated(void* frame, LPCTSTR url);
    virtual void OnPageLoaded(void* frame, LPCTSTR url);
    virtual BOOL IsScriptExternalSafe() { return FALSE; }
    // The document host's answers; the view neither calls them nor registers them.
    virtual HRESULT ShowContextMenu(DWORD, POINT*, void*, void*) { return S_FALSE; }
    virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info);
    virtual HRESULT ShowUI(DWORD, void*, void*, void*, void*) { return S_FALSE; }
    virtual HRESULT HideUI() { return E_NOTIMPL; }
    virtual HRESULT UpdateUI() { return E_NOTIMPL; }
    virtual HRESULT EnableModeless(BOOL) { return E_NOTIMPL; }
    virtual HRESULT OnDocWindowActivate(BOOL) { return E_NOTIMPL; }
    virtual HRESULT OnFrameWindowActivate(BOOL) { return E_NOTIMPL; }
    virtual HRESULT ResizeBorder(LPCRECT, void*, BOOL) { return E_NOTIMPL; }
    virtual HRESULT TranslateAccelerator(MSG*, const void*, DWORD) { return S_FALSE; }
    virtual HRESULT GetOptionKeyPath(LPSTR*, DWORD) { return E_NOTIMPL; }
    virtual HRESULT GetDropTarget(void*, void** out);
    virtual HRESULT GetExternal(IUnknown** out);
    virtual HRESULT TranslateUrl(DWORD, LPCTSTR, std::string* out);
    virtual HRESULT FilterDataObject(void*, void** out);
    virtual CString GetStartUrl() { return "about:blank"; }

    // The sink part: no table of its own; the document it shows.
    const PageEventEntry* GetEventTable() const override { return nullptr; }
    HRESULT QueryPageDocument(std::shared_ptr<hv::html::Document>* doc) const override;
    void OnBrowserEvent(DISPID id, void* frame, const std::string& url, bool* cancel) override;

    CHtmlBrowser* browser() const { return m_spBrowser.get(); }

    CString m_strPageUrl;
    std::unique_ptr<CHtmlBrowser> m_spBrowser;
    std::shared_ptr<hv::html::Document> m_spDocument;
    BOOL m_bTitleFromPage = FALSE;
    BOOL m_bFixedBrowser = FALSE;
    CWnd m_wndBrowserHost;
    DWORD m_dwDocEventsCookie = 0;
    DWORD m_dwUiFlags = 12;
    IUnknown* m_spScriptExternal = nullptr;

protected:
    // Makes the browser in the client rectangle; FALSE when it cannot be made.
    virtual BOOL CreateBrowser(const RECT& client);

private:
    std::weak_ptr<hv::html::Document> advised_;
};
