// Driving the UI from tests: act on the next modal dialog once it is shown, answer
// message boxes, click links of HTML dialogs, and record beeps.
#pragma once

#include "platform/ui/app.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;
class QWidget;

namespace hv::ui::testing {

// Runs `action` on the next modal widget that appears (polled from a timer on the GUI
// thread). `name` names the dialog's screenshot, which the action saves with
// SaveModalScreenshot where it has checked the state it shows. The action usually closes
// the dialog; a dialog still open after `timeout_ms` is rejected so that a test never hangs.
void WhenModal(const std::string& name, std::function<void(QWidget*)> action, int timeout_ms = 5000);
// Saves the window of a dialog WhenModal handed over, under the name given there (when
// HV_SCREENSHOTS is set).
void SaveModalScreenshot(QWidget* dialog);
// Clicks the link with this href in an HTML dialog shown by the engine.
bool ClickHtmlLink(QWidget* dialog, const std::string& href);
// Clicks the control with this id in a dialog (a button of a dialog or sheet).
bool ClickControl(QWidget* dialog, int id);
// Lets queued events run.
void ProcessEvents(int milliseconds = 0);
// Lets events run until `done` answers true or `timeout_ms` pass; the last answer of `done`.
// A step that takes several trips through the event loop (a posted command, then a close
// queued after it) is waited for so, not for a fixed time a loaded machine may overrun.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 60000);
// An action for WhenModal on a file dialog: types `path` as the file name and accepts.
std::function<void(QWidget*)> ChooseFile(const std::string& path);
// An action for WhenModal on the folder browser (CFolderBrowser): selects `path` in its
// tree and presses OK when the browser allows that folder, else Cancel.
std::function<void(QWidget*)> ChooseFolder(const std::string& path);
// Selects `path` in the folder browser's tree, opening its parents; false when it is not there.
bool SelectFolder(QWidget* dialog, const std::string& path);
// The path of the folder browser's selection ("" for none or a virtual folder).
std::string SelectedFolder(QWidget* dialog);

// Replaces message boxes for its lifetime: records each request and answers from a queue
// (IDOK when the queue is empty or for MB_OK boxes without an answer).
class FakeMessageBoxes {
public:
    FakeMessageBoxes();
    ~FakeMessageBoxes();
    void Answer(int result) { answers.push_back(result); }
    std::vector<MessageBoxRequest> requests;
    std::vector<int> answers;

private:
    MessageBoxService previous_;
};

// Counts MessageBeep calls for its lifetime.
class BeepCounter {
public:
    BeepCounter();
    ~BeepCounter();
    std::vector<UINT> beeps;

private:
    BeepHook previous_;
};

// Watches, for its lifetime, every paint of a page browser's page (any path's: a view, a
// dialog, the help window): how many showed a page while only its first part was in, and how
// many showed the whole page.
class PagePaints {
public:
    PagePaints();
    ~PagePaints();
    PagePaints(const PagePaints&) = delete;
    PagePaints& operator=(const PagePaints&) = delete;
    int in_part() const;
    int whole() const;

private:
    std::unique_ptr<QObject> filter_;
};

} // namespace hv::ui::testing
