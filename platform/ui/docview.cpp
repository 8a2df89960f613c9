/*
 * Keeps the link between a document and its views the same on both sides: views_ and m_pDocument
 * change together in AddView and RemoveView, and both destructors undo the link, so either object
 * may go first. CreateViewFromContext makes the link before the window exists, so a view can reach
 * its document while it is being created. A CWinThread goes through Start and then EndThread,
 * which may delete the object.
 */
#include "platform/ui/docview.h"

#include "platform/ui/app.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

CDocument::~CDocument() {
    for (CView* v : views_)
        v->m_pDocument = nullptr;
}

void CDocument::AddView(CView* view) {
    if (!view || view->m_pDocument == this) return;
    if (view->m_pDocument) view->m_pDocument->RemoveView(view);
    views_.push_back(view);
    view->m_pDocument = this;
}

void CDocument::RemoveView(CView* view) {
    auto it = std::find(views_.begin(), views_.end(), view);
    if (it == views_.end()) return;
    views_.erase(it);
    view->m_pDocument = nullptr;
}

void CDocument::UpdateAllViews(CView* sender, LPARAM hint, CObject* hint_object) {
    // A view may drop out of the document while it is told; walk a copy.
    const std::vector<CView*> views = views_;
    for (CView* v : views) {
        // A view that an earlier OnUpdate removed is skipped; its pointer is only compared here,
        // not followed, so it may already be deleted.
        if (v != sender && std::find(views_.begin(), views_.end(), v) != views_.end())
            v->OnUpdate(sender, hint, hint_object);
    }
}

BOOL CDocument::OnOpenDocument(LPCTSTR path) {
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(path, ec)) return FALSE;
    return std::ifstream(path, std::ios::binary).is_open() ? TRUE : FALSE;
}

void CDocument::SetPathName(LPCTSTR path) {
    m_strPathName = path ? path : "";
    const std::string full = m_strPathName.c_str();
    // "/home/a.txt" gives the title "a.txt", a path without a slash is the title whole, and a null
    // path empties both.
    const size_t slash = full.find_last_of('/');
    m_strTitle = slash == std::string::npos ? full.c_str() : full.substr(slash + 1).c_str();
}

CView::~CView() {
    if (m_pDocument) m_pDocument->RemoveView(this);
}

void CView::OnInitialUpdate() {
    OnUpdate(nullptr, 0, nullptr);
}

void CView::OnUpdate(CView*, LPARAM, CObject*) {
    if (m_hWnd) Invalidate(TRUE);
}

namespace hv::ui {
CView* CreateViewFromContext(CCreateContext* context, CWnd* parent, UINT id, const RECT& rect) {
    if (!context || !context->m_pNewViewClass) return nullptr;
    CObject* object = context->m_pNewViewClass->CreateObject();
    auto* view = dynamic_cast<CView*>(object);
    if (!view) {
        delete object;
        return nullptr;
    }
    if (context->m_pCurrentDoc) context->m_pCurrentDoc->AddView(view);
    const DWORD style = WS_CHILD | WS_VISIBLE | (parent ? 0 : WS_POPUP);
    if (!view->CreateEx(0, nullptr, "", style, rect, parent, id)) {
        delete view; // no window: the view is not self-deleting yet
        return nullptr;
    }
    return view;
}
} // namespace hv::ui

BOOL CWinThread::CreateThread(bool now) {
    if (now && hv::ui::IsGuiThread()) {
        Start();
        return TRUE;
    }
    hv::ui::PostToGuiThread([this] { Start(); });
    return TRUE;
}

void CWinThread::Start() {
    running_ = true;
    // A failed start must not look like success, so an exit code still 0 becomes 1.
    if (!InitInstance()) EndThread(m_nExitCode ? m_nExitCode : 1);
}

void CWinThread::EndThread(int exit_code) {
    if (!running_) return;
    // Cleared first, so a call of EndThread from within ExitInstance returns at once.
    running_ = false;
    m_nExitCode = exit_code;
    m_nExitCode = ExitInstance();
    if (m_bAutoDelete) delete this;
}
