// The last page of the mount and driver setup wizards: a task list ticked by a worker
// thread, a busy bar, and Finish enabled only when the worker has ended. The worker starts
// on the first tick of a 1200 ms timer after the page becomes active; while it runs the
// wizard refuses Cancel and close, and the page waits for it before it goes.
#pragma once

#include "shared/controls/gradient_progress.h"
#include "shared/controls/shade_button.h"
#include "shared/controls/statics.h"
#include "shared/lists/key_data_list.h"
#include "shared/sheets/base_sheet.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class CTaskFinishPage : public CPropertyPage {
public:
    explicit CTaskFinishPage(UINT template_id);
    ~CTaskFinishPage() override;

    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnQueryCancel() override;
    BOOL OnWizardFinish() override;
    void OnTimer(UINT_PTR id) override;
    void OnDestroy() override;

    // The rows of this run's task list (none: nothing is listed).
    virtual std::vector<std::string> TaskRows() = 0;
    // The work of the worker thread; ends with WorkDone (or returns, which calls it).
    virtual void Work() = 0;
    // wParam of the message posted to the library's hidden window on Finish when embedded.
    virtual WPARAM FinishCode() const = 0;
    // The line that replaces the page's "Please wait" once the work has ended (GUI thread);
    // empty: the line stays.
    virtual std::string EndedLine(bool /*failed*/) { return {}; }

    // From the worker: the work failed; Back is offered beside Finish, so that the user can
    // mend what the work was given and run it again.
    void WorkFailed() { failed_ = true; }
    // From the worker: tick (done) or clear a row of the list, on the GUI thread.
    void MarkRow(int row);
    void ClearRow(int row);
    void ClearRows();
    bool IsWorking() const { return working_.load(); }
    bool HasWorked() const { return worked_.load(); }
    // Waits for a running worker, letting the GUI thread answer what it asks meanwhile.
    void WaitForWorker();

    CKeyDataList m_List;
    CGradientProgressCtrl m_Busy;
    CLabelStatic m_Title;
    CLabelStatic m_Subtitle;
    CLinkStatic m_Link;
    CShadeButton m_Button;

protected:
    int RowCount() const { return row_count_; }

private:
    void StartWorker();
    void WorkerEnded();

    std::thread worker_;
    std::atomic<bool> working_{false};
    std::atomic<bool> worked_{false};
    std::atomic<bool> failed_{false};
    int row_count_ = 0;
    CString wait_line_;
};

// A wizard whose last page is a task page: Cancel and close are refused while its worker
// runs.
class CTaskWizardSheet : public CBaseSheet {
public:
    using CBaseSheet::CBaseSheet;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

protected:
    virtual CTaskFinishPage* TaskPage() = 0;
};
