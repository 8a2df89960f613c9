// The selected-files dialog: the files about to be shredded with size and date, Add (a
// multiple file choice), Remove, Remove all, OK and Cancel; it zooms open from the control
// that opened it and back. A view-only mode shows Open instead of the editing buttons.
#pragma once

#include "platform/ui/ui.h"
#include "shared/controls/statics.h"
#include "shared/lists/key_data_list.h"

#include <cstdint>
#include <string>
#include <vector>

class CSelectedFilesDlg : public CDialog {
public:
    explicit CSelectedFilesDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnShowWindow(BOOL show, UINT status) override;
    void OnDestroy() override;

    void RefreshList();
    void UpdateButtons();
    // A row reported selected (-1: a click outside the rows).
    void OnRowSelected(int row, bool doubleClick);
    void OnAdd();
    // Appends chosen paths that are not listed yet (compared exactly).
    void AddPaths(const std::vector<std::string>& paths);
    void OnRemove();
    void OnRemoveAll();
    void OnOpen();

    // The texts of a row: size in bytes and the local modification date.
    static std::string SizeText(uint64_t size);
    static std::string DateText(int64_t seconds);

    CColorStatic m_label;
    CKeyDataList m_List;
    std::vector<std::string> m_arrFiles;
    BYTE m_bViewOnly = FALSE;
    BYTE m_bZoom = TRUE;
    RECT m_rcOrigin{0, 0, 0, 0};
    int m_nSelected = 0;
    BYTE m_bProtectedOnly = FALSE;

private:
    bool m_bZoomedIn = false;
};
