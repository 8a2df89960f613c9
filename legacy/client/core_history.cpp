/*
 * Keeps combo box histories in which each item's data is a time stamp, so the order of use can be
 * saved to an INI file however the box lists its items. comboAddItem and comboCommitEdit put texts
 * in, comboTouchSelection renews the stamp of the selected one, and comboHistorySave ranks items
 * by repeated comboNewestIndex calls. Loading stamps texts afresh, since the file holds their
 * order and not their times.
 */
#include "legacy/client/core_history.h"

#include "platform/registry/registry.h"

#include <string>

namespace {
LegacyClock g_clock;
DWORD_PTR Now() { return static_cast<DWORD_PTR>(g_clock ? g_clock() : time(nullptr)); }
constexpr int kHistoryKeys = 8;
} // namespace

LegacyClock comboSetClock(LegacyClock clock) {
    LegacyClock previous = std::move(g_clock);
    g_clock = std::move(clock);
    return previous;
}

void comboAddItem(CComboBox* combo, const char* text) {
    // An empty text only clears the selection, so unused keys met by comboHistoryLoad add no blank
    // items.
    if (!text || !*text) {
        combo->SetCurSel(-1);
        return;
    }
    int index = combo->FindStringExact(-1, text);
    // A text already listed keeps its old stamp here, whereas comboCommitEdit renews it.
    if (index < 0) {
        index = combo->AddString(text);
        combo->SetItemData(index, Now());
    }
    combo->SetCurSel(index);
}

int comboCommitEdit(CComboBox* combo) {
    std::string text = combo->GetWindowTextString();
    if (text.size() > 255) text.resize(255);
    if (text.empty()) return combo->GetCurSel();
    int index = combo->FindStringExact(-1, text.c_str());
    if (index < 0) index = combo->AddString(text.c_str());
    combo->SetItemData(index, Now());
    return index;
}

int comboNewestIndex(CComboBox* combo, const std::vector<int>& taken) {
    int newest = -1;
    DWORD_PTR stamp = 0;
    for (int i = 0; i < combo->GetCount(); ++i) {
        bool isTaken = false;
        for (int t : taken) isTaken = isTaken || t == i;
        if (isTaken) continue;
        const DWORD_PTR data = combo->GetItemData(i);
        // The strict comparison gives a tie to the lower index, so items stamped in the same
        // second are ranked in list order.
        if (newest < 0 || data > stamp) {
            newest = i;
            stamp = data;
        }
    }
    return newest;
}

void comboTouchSelection(CComboBox* combo) {
    const int index = combo->GetCurSel();
    if (index >= 0) combo->SetItemData(index, Now());
}

void comboHistoryLoad(CComboBox* combo, const char* section, const char* prefix, const char* iniFile) {
    for (int i = 0; i < kHistoryKeys; ++i) {
        char value[256] = {};
        const std::string key = std::string(prefix) + std::to_string(i);
        GetPrivateProfileString(section, key.c_str(), "", value, sizeof value, iniFile);
        comboAddItem(combo, value);
    }
    combo->SetCurSel(0);
}

void comboHistorySave(CComboBox* combo, const char* section, const char* prefix, const char* iniFile) {
    std::vector<int> taken;
    for (int i = 0; i < kHistoryKeys; ++i) {
        const int index = comboNewestIndex(combo, taken);
        CString text;
        if (index >= 0) {
            combo->GetLBText(index, text);
            taken.push_back(index);
        }
        const std::string key = std::string(prefix) + std::to_string(i);
        // Slots past the last item are written empty, which clears what a longer history left
        // there.
        WritePrivateProfileString(section, key.c_str(), text.c_str(), iniFile);
    }
}
