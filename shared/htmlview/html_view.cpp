/*
 * Shows local and resource pages in a Qt text widget and keeps a view in step with them.
 * CHtmlBrowser checks an address, loads and parses the page, and reports three stages to its event
 * receiver: before navigating, navigated and complete. CDHTMLView answers them by dropping the old
 * document, adopting and advising the new one, and finally connecting element handlers and filling
 * in values. Clicks come back from the widget through ClickLink, which lets the page's handlers
 * decide before the link is followed.
 */
#include "shared/htmlview/html_view.h"

#include "platform/ui/app.h"
#include "platform/ui/html_host.h"
#include "platform/ui/resources.h"

#include <QTextBrowser>
#include <QUrl>

using hv::html::Document;

namespace {
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string Lower(std::string s) {
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 127 can be.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// A link's target against the page's address: absolute ones stay, others join its folder.
std::string Resolve(const std::string& base, const std::string& href) {
    // A colon anywhere makes the link absolute. Otherwise, "next.htm" on "/docs/a.htm" becomes
    // "/docs/next.htm".
    if (href.find(':') != std::string::npos || StartsWith(href, "/")) return href;
    const size_t slash = base.rfind('/');
    return slash == std::string::npos ? href : base.substr(0, slash + 1) + href;
}
} // namespace

// ---- the browser stand-in -----------------------------------------------------------------------
CHtmlBrowser::CHtmlBrowser(QWidget* parent, IBrowserEvents* events)
    : widget_(new hv::ui::PageBrowser(parent)), events_(events) {
    widget_->setObjectName("hvHtmlView");
    // The widget must not follow links itself; it only signals the click, and ClickLink decides
    // what happens.
    widget_->setOpenLinks(false);
    widget_->setOpenExternalLinks(false);
    widget_->setReadOnly(true);
    widget_->setFrameShape(QFrame::NoFrame);
    clicks_ = QObject::connect(widget_, &QTextBrowser::anchorClicked, widget_,
                     [this](const QUrl& link) { ClickLink(link.toString().toStdString()); });
}

CHtmlBrowser::~CHtmlBrowser() {
    // The handler captures this object, while the widget belongs to the view's window and can
    // outlive it.
    QObject::disconnect(clicks_); // no click reaches a gone browser
}

void CHtmlBrowser::Navigate(const std::string& url) { Go(url, nullptr); }

void CHtmlBrowser::Go(const std::string& url, const std::vector<std::string>* places) {
    const std::string scheme = Lower(url.substr(0, url.find(':') == std::string::npos ? 0 : url.find(':')));
    if (scheme == "http" || scheme == "https" || scheme == "mailto") {
        hv::ui::OpenUrl(url); // never loaded into the view
        return;
    }
    const bool local = url == "about:blank" || scheme == "file" || scheme == "res" || StartsWith(url, "/");
    if (!local) return; // refused
    // A link to a file goes on only when the file may be read: from a page that has no folder
    // of its own (a resource page) none may, else one in its folder. A refused link does
    // nothing at all, like a link of an unknown kind.
    const bool file = scheme == "file" || StartsWith(url, "/");
    if (places && file && places->empty()) return;
    std::string page;
    bool found = url == "about:blank";
    if (places && file) {
        // A linked file is loaded before the first event, because that event makes the view drop
        // its current document, and a refused link has to leave it alone.
        page = hv::ui::LoadHtmlPage(url, &found, *places);
        if (!found) return;
    }
    bool cancel = false;
    events_->OnBrowserEvent(DISPID_BEFORENAVIGATE2, this, url, &cancel);
    if (cancel) return;
    // Still not found here: direct navigation and links to resource pages, which are loaded only
    // once the event has let them pass.
    if (!found) {
        page = hv::ui::LoadHtmlPage(url, &found);
        if (!found) return;
    }
    if (widget_) {
        const std::string folder = hv::ui::PageFolder(url);
        // Set before Render, so the widget already knows the new page's folder when it shows the
        // page.
        widget_->SetPlaces(folder.empty() ? std::vector<std::string>() : std::vector<std::string>{folder});
    }
    document_ = Document::Parse(page, url);
    // Sent before rendering so that the view has adopted the document and connected its events by
    // the time the page appears.
    events_->OnBrowserEvent(DISPID_NAVIGATECOMPLETE2, this, url, nullptr);
    Render();
    if (document_) document_->Complete();
    // In answer the view writes its values into the page and renders it again.
    events_->OnBrowserEvent(DISPID_DOCUMENTCOMPLETE, this, url, nullptr);
}

void CHtmlBrowser::Render() {
    if (!widget_) return;
    if (!document_ || !document_->documentElement()) {
        widget_->clear();
        return;
    }
    widget_->ShowPage(*document_->documentElement());
}

void CHtmlBrowser::ClickLink(const std::string& href) {
    if (!document_) return;
    // Holding a reference keeps the clicked page alive even if a handler replaces document_.
    auto doc = document_; // a handler may navigate away
    hv::html::NodePtr anchor;
    for (const auto& e : doc->AllElements()) {
        // The widget reports only the address, so with two anchors of the same href the first one
        // receives the click.
        if (e->tag() == "a" && e->GetAttribute("href") == href) {
            anchor = e;
            break;
        }
    }
    if (!anchor) return;
    const bool go_on = doc->FireEvent(anchor, hv::html::kEventClick);
    // Shows changes made by the handler, unless it has moved on to another page, which has been
    // rendered already.
    if (document_ == doc) Render();
    if (!go_on) return;
    const std::string folder = hv::ui::PageFolder(doc->url());
    const std::vector<std::string> places = folder.empty() ? std::vector<std::string>() : std::vector<std::string>{folder};
    // Address and folder come from the page that was clicked, not from one a handler may have
    // opened since.
    Go(Resolve(doc->url(), href), &places);
}

HRESULT CHtmlBrowser::ProcessUrlAction(const std::string& url, DWORD action) {
    return action == URLACTION_ACTIVEX_OVERRIDE_OBJECT_SAFETY && StartsWith(url, "res://") ? S_OK : S_FALSE;
}

// ---- the view ------------------------------------------------------------------------------------------
CDHTMLView::CDHTMLView() = default;

CDHTMLView::~CDHTMLView() {
    UnadviseDocumentEvents();
    if (m_spScriptExternal) m_spScriptExternal->Release();
}

BOOL CDHTMLView::CreateBrowser(const RECT& client) {
    m_spBrowser = std::make_unique<CHtmlBrowser>(widget(), this);
    QTextBrowser* w = m_spBrowser->widget();
    w->setGeometry(client.left, client.top, client.right - client.left, client.bottom - client.top);
    w->show();
    // The cast to QWidget comes first because the handle stands for that base part of the object.
    m_wndBrowserHost.Attach(reinterpret_cast<HWND>(static_cast<QWidget*>(w)));
    return TRUE;
}

void CDHTMLView::OnInitialUpdate() {
    CView::OnInitialUpdate();
    RECT client{};
    GetClientRect(&client);
    if (!m_spBrowser) {
        // CreateBrowser can be overridden, so a TRUE without a browser is treated as a failure
        // too.
        if (!CreateBrowser(client) || !m_spBrowser) {
            m_spBrowser.reset();
            if (m_wndBrowserHost.m_hWnd) m_wndBrowserHost.DestroyWindow();
            DestroyWindow(); // the view deletes itself
            return;
        }
        ModifyStyleEx(WS_EX_CLIENTEDGE, 0, SWP_FRAMECHANGED);
    }
    // Runs on repeated calls as well: the existing browser is kept and returns to the start page.
    NavigateTo(GetStartUrl().c_str());
}

void CDHTMLView::OnSize(UINT type, int cx, int cy) {
    CView::OnSize(type, cx, cy);
    // No host window exists before the first OnInitialUpdate, so earlier size messages stop here.
    if (!m_bFixedBrowser && m_wndBrowserHost.m_hWnd) m_wndBrowserHost.MoveWindow(0, 0, cx, cy, TRUE);
}

void CDHTMLView::OnDestroy() {
    UnadviseDocumentEvents();
    m_spDocument.reset();
    // Detaching lets go of the widget without destroying it, since the view's window owns it.
    if (m_wndBrowserHost.m_hWnd) m_wndBrowserHost.Detach();
    m_spBrowser.reset();
    CView::OnDestroy();
}

void CDHTMLView::DoDataExchange(CDataExchange*) {}

// With save FALSE the values go into the page model, which is then rendered to make them visible.
// An exception during the exchange returns FALSE without rendering.
BOOL CDHTMLView::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    try {
        DoDataExchange(&dx);
    } catch (const std::exception&) {
        return FALSE;
    }
    if (m_spBrowser && !save) m_spBrowser->Render();
    return !dx.failed;
}

// Only the address is used; the remaining parameters are ignored.
void CDHTMLView::NavigateTo(LPCTSTR url, DWORD, LPCTSTR, LPCTSTR, const void*, DWORD) {
    if (!m_spBrowser || !url) return;
    m_spBrowser->Navigate(url);
}

BOOL CDHTMLView::NavigateToResource(LPCTSTR name) {
    const std::string path = hv::ui::ResourceLibraryPath(AfxGetResourceHandle());
    if (path.empty() || !name) return FALSE;
    NavigateTo(StrFormat("res://%s/%s", path.c_str(), name).c_str());
    // TRUE means that the navigation was requested, not that the page was found.
    return TRUE;
}

BOOL CDHTMLView::NavigateToResource(UINT id) {
    const std::string path = hv::ui::ResourceLibraryPath(AfxGetResourceHandle());
    if (path.empty()) return FALSE;
    NavigateTo(StrFormat("res://%s/%u", path.c_str(), id).c_str());
    return TRUE;
}

void CDHTMLView::SetScriptExternal(IUnknown* external) {
    // AddRef comes before Release so that passing the object already held cannot destroy it in
    // between.
    if (external) external->AddRef();
    if (m_spScriptExternal) m_spScriptExternal->Release();
    m_spScriptExternal = external;
}

void CDHTMLView::AdviseDocumentEvents(const std::shared_ptr<Document>& doc) {
    // Drops the previous connection first, so the view is advised by one document at a time.
    UnadviseDocumentEvents();
    if (!doc) return;
    m_dwDocEventsCookie = Connect(doc.get());
    advised_ = doc;
}

void CDHTMLView::UnadviseDocumentEvents() {
    DisconnectElementSinks();
    // The link is weak: if the document has already gone, there is nothing left to disconnect.
    if (auto doc = advised_.lock()) Disconnect(doc.get(), m_dwDocEventsCookie);
    advised_.reset();
    m_dwDocEventsCookie = 0;
}

HRESULT CDHTMLView::QueryPageDocument(std::shared_ptr<Document>* doc) const {
    *doc = m_spDocument;
    return m_spDocument ? S_OK : E_NOINTERFACE;
}

void CDHTMLView::OnBrowserEvent(DISPID id, void* frame, const std::string& url, bool*) {
    switch (id) {
        case DISPID_BEFORENAVIGATE2: OnPageNavigating(frame, url.c_str()); break;
        case DISPID_NAVIGATECOMPLETE2: OnPageNavigated(frame, url.c_str()); break;
        case DISPID_DOCUMENTCOMPLETE: OnPageLoaded(frame, url.c_str()); break;
        default: break;
    }
}

void CDHTMLView::OnPageNavigating(void* frame, LPCTSTR) {
    if (!m_spBrowser || frame != m_spBrowser.get()) return; // inner frames change nothing
    UnadviseDocumentEvents();
    m_spDocument.reset();
    m_strPageUrl.Empty();
}

void CDHTMLView::OnPageNavigated(void* frame, LPCTSTR url) {
    if (!m_spBrowser || frame != m_spBrowser.get()) return;
    auto doc = m_spBrowser->document();
    if (!doc) return;
    m_spDocument = doc;
    if (m_bTitleFromPage) SetWindowText(doc->title().c_str());
    m_strPageUrl = url ? url : "";
    AdviseDocumentEvents(doc);
}

void CDHTMLView::OnPageLoaded(void* frame, LPCTSTR) {
    if (!m_spBrowser || frame != m_spBrowser.get()) return;
    // Passes the distance in bytes from the start of the view to its CPageEventSink part, which
    // need not be 0 because CView is the first base.
    ConnectElementSinks(reinterpret_cast<char*>(static_cast<CPageEventSink*>(this)) - reinterpret_cast<char*>(this));
    UpdateData(FALSE);
}

BOOL CDHTMLView::ExternalAccessAllowed() {
    if (IsScriptExternalSafe()) return TRUE;
    if (!m_spDocument) return FALSE;
    return CHtmlBrowser::ProcessUrlAction(m_spDocument->url(), URLACTION_ACTIVEX_OVERRIDE_OBJECT_SAFETY) == S_OK;
}

HRESULT CDHTMLView::GetHostInfo(DOCHOSTUIINFO* info) {
    if (info) info->dwFlags = m_dwUiFlags;
    return S_OK;
}

HRESULT CDHTMLView::GetDropTarget(void*, void** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

HRESULT CDHTMLView::GetExternal(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (m_spScriptExternal && ExternalAccessAllowed()) {
        // The caller receives its own reference and has to release it.
        m_spScriptExternal->AddRef();
        *out = m_spScriptExternal;
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CDHTMLView::TranslateUrl(DWORD, LPCTSTR, std::string* out) {
    if (out) out->clear();
    return S_FALSE;
}

HRESULT CDHTMLView::FilterDataObject(void*, void** out) {
    if (out) *out = nullptr;
    return S_FALSE;
}
