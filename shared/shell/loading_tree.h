// A tree control that fills an item's children only when the item is opened: a placeholder
// child ("Loading...") shows while the picture is held still, a virtual operation fills the
// children, then the result is shown. While it fills, a worker thread (and an optional
// periodic timer) hands progress to a virtual hook.
#pragma once

#include "shared/shell/tree_cursor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class CLoadingTreeCtrl : public CCursorTreeCtrl {
public:
    CLoadingTreeCtrl();
    ~CLoadingTreeCtrl() override;

    // Loads the children of the item (or of the root) again; only for the root or an item
    // with an expand button.
    void Refresh(HTREEITEM item = TVI_ROOT);
    void DeleteChildren(HTREEITEM item);
    // The placeholder's text and its icon (not owned; shown only while the placeholder is drawn).
    void SetLoadingItem(LPCTSTR text, HICON icon = nullptr);
    // Period of the progress timer while children load; 0: no timer.
    void SetTimerPeriod(UINT milliseconds) { m_timerPeriod = milliseconds; }

protected:
    virtual void OnBeginLoading(HTREEITEM placeholder);
    // Runs on the worker thread while the user-interface thread is inside LoadChildren and
    // waits for nothing but the fill: an override may post to the window, never wait on
    // the user-interface thread (that would never return) and never touch the tree.
    virtual void OnLoadingProgress(BOOL timer_tick, BOOL done, int count);
    virtual void OnEndLoading();
    // TRUE: children are deleted on collapse and loaded again on the next expansion.
    virtual BOOL DiscardChildren(HTREEITEM item);
    // Fills the item's children; FALSE keeps the expand button of an item left without any.
    virtual BOOL LoadChildren(HTREEITEM item) = 0;
    virtual void OnSelectionChanged(CTreeCursor item);

    void SetProgress(int count);
    void AddProgress(int delta);
    void SetProgressState(BOOL done, int count);
    int GetProgress(BOOL* done = nullptr) const;

    void BeginExpand(HTREEITEM item);
    void EndExpand(HTREEITEM item);
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

    // TRUE: the placeholder is shown with its icon while the children load (this class
    // never sets it; a subclass that wants the "Loading..." line seen does).
    BOOL m_drawPlaceholder = FALSE;

private:
    // The placeholder's icon left of its text, on the tree's background (only with an image list).
    void DrawPlaceholderIcon();
    void StartWorker();
    void StopWorker();
    void SetUpdate();
    void WorkerLoop();
    void TimerLoop();

    std::thread m_worker;
    std::thread m_timer;
    std::mutex m_mutex;
    std::condition_variable m_wake; // the worker's events and the stop flag
    std::condition_variable m_timerStop;
    bool m_timerEvent = false;  // auto-reset: set by the timer
    bool m_updateEvent = false; // auto-reset: set by every progress change
    bool m_stop = false;
    UINT m_timerPeriod = 0;
    CString m_placeholderText = "Loading...";
    HICON m_placeholderIcon = nullptr;
    std::atomic<int> m_progress{0};
    std::atomic<bool> m_done{false};
    HTREEITEM m_placeholder = nullptr;
    HTREEITEM m_expanding = nullptr; // null cancels the fill
};
