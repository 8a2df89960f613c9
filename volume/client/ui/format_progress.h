// The progress display of volume formatting: a progress bar and three texts (amount done
// 1038, speed 1039, time left 1041) on the window that SetFormatProgressTarget names. The
// volume core reports through the FormatProgress interface, from any thread; the display
// touches its widgets on the GUI thread only.
#pragma once

#include "platform/ui/win_types.h"
#include "volume/progress.h"

#include <cstdint>
#include <functional>
#include <string>

enum : int { IDC_FORMAT_DONE = 1038, IDC_FORMAT_SPEED = 1039, IDC_FORMAT_TIME_LEFT = 1041 };

// Stores the window, a value kept for the caller, the abort value and the bar's id.
void SetFormatProgressTarget(HWND window, int value, int abortValue, int barId);
// Changes the answer of UpdateFormatProgress: 1 stops the formatting.
void SetFormatProgressAbort(int abortValue);
// Range 0..10000, step 1; the start and last-update times become now.
void InitFormatProgress(int64_t totalSectors);
// Shows the progress of `sectorsDone` and answers the abort value.
int UpdateFormatProgress(int64_t sectorsDone);

// The texts UpdateFormatProgress shows, from sectors done, total and whole seconds since
// the start. `timeLeft` is empty once everything is done.
struct FormatProgressTexts {
    std::string done, speed, timeLeft;
    int position = 0;
};
FormatProgressTexts ComputeFormatProgressTexts(int64_t sectorsDone, int64_t totalSectors, int64_t seconds);

// Milliseconds of a monotonic clock; tests set their own. Returns the previous one.
using FormatProgressClock = std::function<int64_t()>;
FormatProgressClock SetFormatProgressClock(FormatProgressClock clock);

// The display as the volume core's progress interface.
FormatProgress* FormatProgressDisplay();
