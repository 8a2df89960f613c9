// The class library's document/view core: a document knows its views and tells them of
// changes; views are created by run-time class with a creation context that names their
// document; and the least user-interface thread object, whose instance runs on the GUI
// thread (Qt widgets live on that thread only).
#pragma once

#include "platform/ui/archive.h"
#include "platform/ui/wnd.h"

#include <vector>

class CDocument : public CCmdTarget {
public:
    ~CDocument() override;

    // Attaches the view (detaching it from a document it had); the view's m_pDocument
    // points here afterwards.
    void AddView(CView* view);
    void RemoveView(CView* view);
    const std::vector<CView*>& GetViews() const { return views_; }
    // Calls OnUpdate on every view but the sender.
    void UpdateAllViews(CView* sender, LPARAM hint = 0, CObject* hint_object = nullptr);

    // Opening a document from a file: the base has no data of its own, so it only checks
    // that the file is one it can open for reading (FALSE otherwise). A document with data
    // overrides it and reads them.
    virtual BOOL OnOpenDocument(LPCTSTR path);
    // The file the document came from; the title becomes its name.
    void SetPathName(LPCTSTR path);
    const CString& GetPathName() const { return m_strPathName; }

    CString m_strTitle;
    CString m_strPathName;

private:
    std::vector<CView*> views_;
};

// What a new view is created for: its class and its document.
struct CCreateContext {
    const CRuntimeClass* m_pNewViewClass = nullptr;
    CDocument* m_pCurrentDoc = nullptr;
};

namespace hv::ui {
// Creates a view of the context's class (a class declared with DECLARE_DYNCREATE that
// derives from CView) as a visible child window of `parent` with the id and rectangle,
// added to the context's document. nullptr when the class is no view or the window
// cannot be made.
CView* CreateViewFromContext(CCreateContext* context, CWnd* parent, UINT id, const RECT& rect);
} // namespace hv::ui

// A user-interface "thread". Its instance runs on the GUI thread: CreateThread queues
// InitInstance there; the thread ends with EndThread (or at once when InitInstance
// answers FALSE), which runs ExitInstance and deletes an auto-deleting object.
class CWinThread : public CCmdTarget {
public:
    ~CWinThread() override = default;
    // Answering FALSE ends the thread; InitInstance must not end it itself.
    virtual BOOL InitInstance() { return FALSE; }
    virtual int ExitInstance() { return m_nExitCode; }

    // Queues the start on the GUI thread; runs it at once when called there and `now`.
    BOOL CreateThread(bool now = false);
    // Ends the instance with the exit code (on the GUI thread).
    void EndThread(int exit_code);
    bool IsRunning() const { return running_; }

    CWnd* m_pMainWnd = nullptr;
    BOOL m_bAutoDelete = TRUE;
    int m_nExitCode = 0;

private:
    void Start();
    bool running_ = false;
};
