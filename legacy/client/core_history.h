// History combo boxes of the legacy core's procedural front end: each item carries, as its
// item data, the time it was last added or used; a history is kept in an INI file as up to
// eight keys prefix0..prefix7, newest first.
#pragma once

#include "platform/ui/wnd.h"

#include <ctime>
#include <functional>
#include <vector>

void comboAddItem(CComboBox* combo, const char* text);
// The edit text added (or restamped when present); its index, or the selection when empty.
int comboCommitEdit(CComboBox* combo);
// The newest item whose index is not taken, or -1.
int comboNewestIndex(CComboBox* combo, const std::vector<int>& taken);
void comboTouchSelection(CComboBox* combo);
void comboHistoryLoad(CComboBox* combo, const char* section, const char* prefix, const char* iniFile);
void comboHistorySave(CComboBox* combo, const char* section, const char* prefix, const char* iniFile);

// The clock that stamps the items (tests set their own; an empty function restores time()).
using LegacyClock = std::function<time_t()>;
LegacyClock comboSetClock(LegacyClock clock);
