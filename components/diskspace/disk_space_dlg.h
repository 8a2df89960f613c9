// The disk space information dialog: a drive list and a two-slice pie chart of the chosen
// drive's used and free space with their figures. Built with the template and icon its
// creator gives (the components library: 30067 and 142 of HVRes).
#pragma once

#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"

#include <cstdint>
#include <string>

class CDiskSpaceChart : public CStatic {
public:
    // Stores the root, reads the counts (all 0 when the drive cannot be queried) and repaints.
    // A drive that does not answer is said so in place of the chart.
    void SetDrive(LPCTSTR root);
    void OnPaint() override;
    // "Capacity: 1024.00 MB" and the like: GB above 2^30 bytes, MB above 2^20, else KB.
    static std::string SizeText(const char* what, uint64_t bytes);

    CString m_strRoot;
    uint64_t m_nTotal = 0;
    uint64_t m_nUsed = 0;
    uint64_t m_nFree = 0;
    bool m_bNotAnswering = false;
    static constexpr const char* kNotAnsweringText = "The drive does not answer.";

    static constexpr COLORREF kUsedColour = 0x00FF4242; // RGB(0x42, 0x42, 0xFF)
    static constexpr COLORREF kFreeColour = 0x00FF14FF; // RGB(0xFF, 0x14, 0xFF)
};

class CDiskSpaceInfoDlg : public CDialog {
public:
    explicit CDiskSpaceInfoDlg(CWnd* parent = nullptr, UINT template_id = 30067, UINT icon_id = 142);
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    void OnSelectionChange();

    CComboBox m_Drives;
    CDiskSpaceChart m_Chart;
    CBannerCtrl m_Banner;
    UINT m_nIconId;
    HICON m_hIcon = nullptr;
};
