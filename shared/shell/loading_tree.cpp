/*
 * Fills a tree branch in two halves driven by the tree's own notifications: BeginExpand prepares
 * the item before it opens, and EndExpand loads it once it has opened. m_expanding carries the
 * decision from one to the other. The worker and timer threads live only inside EndExpand, around
 * LoadChildren. They share the event flags and the stop flag under m_mutex, while count and done
 * state are atomics that the loader may change at any moment.
 */
#include "shared/shell/loading_tree.h"

#include "platform/ui/resources.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QTreeWidget>

#include <chrono>

CLoadingTreeCtrl::CLoadingTreeCtrl() = default;

CLoadingTreeCtrl::~CLoadingTreeCtrl() {
    // Destroying a std::thread that is still joinable ends the program, so both are joined first.
    StopWorker();
}

void CLoadingTreeCtrl::OnBeginLoading(HTREEITEM) {}
void CLoadingTreeCtrl::OnLoadingProgress(BOOL, BOOL, int) {}
void CLoadingTreeCtrl::OnEndLoading() {}
BOOL CLoadingTreeCtrl::DiscardChildren(HTREEITEM) {
    return FALSE;
}
void CLoadingTreeCtrl::OnSelectionChanged(CTreeCursor) {}

void CLoadingTreeCtrl::SetLoadingItem(LPCTSTR text, HICON icon) {
    m_placeholderText = text ? text : "";
    m_placeholderIcon = icon;
}

void CLoadingTreeCtrl::SetUpdate() {
    {
        // Setting the flag under the lock keeps the worker from missing it between testing its
        // condition and going to sleep. Several changes before it wakes merge into one call with
        // the latest count.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_updateEvent = true;
    }
    m_wake.notify_all();
}

void CLoadingTreeCtrl::SetProgress(int count) {
    m_progress = count;
    SetUpdate();
}

void CLoadingTreeCtrl::AddProgress(int delta) {
    m_progress += delta;
    SetUpdate();
}

void CLoadingTreeCtrl::SetProgressState(BOOL done, int count) {
    m_done = done != FALSE;
    m_progress = count;
    SetUpdate();
}

int CLoadingTreeCtrl::GetProgress(BOOL* done) const {
    if (done) *done = m_done ? TRUE : FALSE;
    return m_progress;
}

void CLoadingTreeCtrl::DeleteChildren(HTREEITEM item) {
    if (!item) return;
    // The first child is fetched anew each round, because a deleted item can no longer lead to its
    // sibling.
    while (HTREEITEM child = CTreeCtrl::GetChildItem(item))
        DeleteItem(child);
}

void CLoadingTreeCtrl::BeginExpand(HTREEITEM item) {
    CTreeCursor cursor(item, this);
    if (cursor.GetChild()) {
        if (!DiscardChildren(item)) {
            m_expanding = nullptr; // the loaded children stay
            return;
        }
        DeleteChildren(item);
    }
    m_expanding = item;
    // Pending painting is finished before redraw goes off, so the picture that stays on screen is
    // current.
    UpdateWindow();
    SetRedraw(FALSE);
    // The tree needs a child to open an item at all; this one stands in until EndExpand deletes
    // it.
    m_placeholder = cursor.InsertChild(m_placeholderText.c_str(), -1, TVI_LAST);
    m_done = true;
    m_progress = 0;
}

void CLoadingTreeCtrl::EndExpand(HTREEITEM item) {
    if (!m_expanding) return;
    if (m_drawPlaceholder) {
        SetRedraw(TRUE);
        EnsureVisible(m_placeholder);
        UpdateWindow();
    }
    OnBeginLoading(m_placeholder);
    StartWorker();
    if (m_drawPlaceholder) {
        DrawPlaceholderIcon();
        UpdateWindow();
    }
    // Redraw off keeps the last picture on the screen until the children are in: Qt holds
    // it, no copy of the client area is needed.
    SetRedraw(FALSE);
    // The placeholder goes before the fill, so LoadChildren starts with an empty item.
    if (m_placeholder) DeleteItem(m_placeholder);
    m_placeholder = nullptr;
    const BOOL result = LoadChildren(item);
    // The join ensures that no OnLoadingProgress call is still running or can follow once
    // OnEndLoading is called.
    StopWorker();
    OnEndLoading();
    if (item != TVI_ROOT) {
        const bool has_child = CTreeCtrl::GetChildItem(item) != nullptr;
        // After a successful load the button follows the real result, so an empty item loses it.
        // After a failed one without children only the expanded state is cleared; the next click
        // expands the item again and retries the load.
        if (result) {
            TVITEM tv{};
            tv.mask = TVIF_CHILDREN | TVIF_HANDLE;
            tv.hItem = item;
            tv.cChildren = has_child ? 1 : 0;
            SetItem(&tv);
        } else if (!has_child) {
            SetItemState(item, 0, TVIS_EXPANDED);
        }
    }
    SetRedraw(TRUE);
    m_expanding = nullptr;
    // The new children scrolled into view, as far as the opened item stays at the top.
    for (CTreeCursor child = CTreeCursor(item, this).GetChild();
         child && item != CTreeCtrl::GetFirstVisibleItem(); child = child.GetNextSibling())
        EnsureVisible(child);
}

void CLoadingTreeCtrl::DrawPlaceholderIcon() {
    QTreeWidgetItem* item = Item(m_placeholder);
    if (!item || !GetImageList(TVSIL_NORMAL)) return;
    const int cx = GetSystemMetrics(SM_CXSMICON);
    const int cy = GetSystemMetrics(SM_CYSMICON);
    // The icon's box is the one the tree gives an item's picture: left of the text, centred
    // on its line. Without an icon the box is only cleared.
    QImage box(cx, cy, QImage::Format_ARGB32_Premultiplied);
    QTreeWidget* t = tree();
    box.fill(t ? t->viewport()->palette().color(t->viewport()->backgroundRole()) : QColor(Qt::white));
    if (const QImage* icon = m_placeholderIcon ? hv::ui::ImageOfIcon(m_placeholderIcon) : nullptr) {
        QPainter p(&box);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(0, 0, cx, cy), *icon);
    }
    item->setIcon(0, QIcon(QPixmap::fromImage(box)));
}

// Since both events start set, the worker calls the hook at least twice unless stopped first: once
// as a timer tick, even with period 0, and once as an update. The previous threads must have been
// joined, as assigning over a joinable std::thread ends the program.
void CLoadingTreeCtrl::StartWorker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
        m_timerEvent = true; // both events start set
        m_updateEvent = true;
    }
    m_worker = std::thread([this] { WorkerLoop(); });
    if (m_timerPeriod != 0) m_timer = std::thread([this] { TimerLoop(); });
}

// Works without running threads too, thanks to the joinable tests. It waits for a hook call in
// progress, and events still pending are dropped because the worker tests m_stop first.
void CLoadingTreeCtrl::StopWorker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_updateEvent = true;
    }
    m_wake.notify_all();
    m_timerStop.notify_all();
    if (m_timer.joinable()) m_timer.join();
    if (m_worker.joinable()) m_worker.join();
}

void CLoadingTreeCtrl::WorkerLoop() {
    for (;;) {
        bool tick = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || m_timerEvent || m_updateEvent; });
            if (m_stop) return;
            // One event at a time, the timer's first, as a wait on both answers.
            if (m_timerEvent) {
                m_timerEvent = false;
                tick = true;
            } else {
                m_updateEvent = false;
            }
        }
        // The hook runs with the lock released: SetProgress takes the same mutex, so a call from
        // an override would otherwise block for good.
        OnLoadingProgress(tick ? TRUE : FALSE, m_done ? TRUE : FALSE, m_progress);
    }
}

void CLoadingTreeCtrl::TimerLoop() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(m_timerPeriod);
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // The wait gives the lock up while sleeping and returns true only for a stop; a timeout
        // returns false and counts as a tick.
        if (m_timerStop.wait_until(lock, next, [this] { return m_stop; })) break;
        m_timerEvent = true;
        m_wake.notify_all();
        // Counting from the planned time avoids drift: with a period of 100, a tick due at 100
        // that wakes at 103 is still followed by one at 200.
        next += period;
        // A late tick is not made up for: the next one follows a period from now.
        if (next < Clock::now()) next = Clock::now() + period;
    }
}

void CLoadingTreeCtrl::Refresh(HTREEITEM item) {
    if (item != TVI_ROOT && (!item || !ItemHasChildren(item))) return;
    SetRedraw(FALSE);
    // With the children already gone, BeginExpand does not ask DiscardChildren, so even an item
    // that normally keeps its children is loaded again.
    DeleteChildren(item);
    BeginExpand(item);
    EndExpand(item);
    if (item == TVI_ROOT) {
        SetRedraw(FALSE);
        QTreeWidget* t = tree();
        // EnsureVisible may also scroll sideways, so the horizontal position is saved and put
        // back.
        const int x = t ? t->horizontalScrollBar()->value() : 0;
        if (HTREEITEM first = GetRootItem()) EnsureVisible(first);
        if (t) t->horizontalScrollBar()->setValue(x);
    }
    SetRedraw(TRUE);
}

BOOL CLoadingTreeCtrl::OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    if (msg == WM_NOTIFY && lp) {
        auto* nm = reinterpret_cast<NMTREEVIEW*>(lp);
        switch (nm->hdr.code) {
        case TVN_ITEMEXPANDING:
            if (nm->action & TVE_EXPAND) BeginExpand(nm->itemNew.hItem);
            // Zero lets the expansion go ahead; a nonzero answer to TVN_ITEMEXPANDING would forbid
            // it.
            if (result) *result = 0;
            return TRUE;
        case TVN_ITEMEXPANDED:
            if (nm->action & TVE_EXPAND)
                EndExpand(nm->itemNew.hItem);
            else if ((nm->action & TVE_COLLAPSE) && DiscardChildren(nm->itemNew.hItem))
                DeleteChildren(nm->itemNew.hItem);
            if (result) *result = 0;
            return TRUE;
        case TVN_SELCHANGED:
            OnSelectionChanged(GetSelectedItem());
            if (result) *result = 0;
            return TRUE;
        default:
            break;
        }
    }
    return CCursorTreeCtrl::OnChildNotify(msg, wp, lp, result);
}
