// The burning toolkit's own burn and erase dialogs, for programs with a Qt user interface:
// the writer, the job's button, a progress bar with the bytes written, the result line and
// Close (disabled while the job runs). The toolkit itself stays free of Qt; installing them
// also gives it a wait hook that lets the window paint while a job runs on the GUI thread.
#pragma once

#include <cstdint>

class QWidget;

namespace hv::burn {

// Makes BurnDialog and EraseDialog show these dialogs (unless a dialog hook answers them)
// and installs the wait hook. Needs a QApplication.
void InstallToolkitDialogs();
// Takes the dialogs and the wait hook out of the toolkit again.
void RemoveToolkitDialogs();
// The wait hook on its own: handles waiting events, user input excluded, so that a window
// paints the progress its callbacks set and cannot be clicked into a second job.
void WaitHandlingEvents();

// The dialogs themselves; each answers the job's code, or BS_ERR_CANCELLED when closed
// before starting.
int32_t RunBurnDialog(QWidget* parent);
int32_t RunEraseDialog(const char* caption, QWidget* parent);

} // namespace hv::burn
