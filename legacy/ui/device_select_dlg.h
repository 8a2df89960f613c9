// The device a legacy volume is made on or mounted from: the partitions and floppies the
// legacy driver client finds, in a drop-down list (template 154).
#pragma once

#include "platform/ui/wnd.h"
#include "shared/controls/icon_button.h"

#include <string>

namespace hv::legacy {

class CDeviceSelectDlg : public CDialog {
public:
    explicit CDeviceSelectDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void OnOK() override;

    // The chosen device name once the dialog closed with OK.
    std::string m_strDevice;
    CComboBox m_Devices;
    CIconButton m_Ok;
    CIconButton m_Cancel;
};

// The device buttons' choice: runs the dialog and gives the name, or "" when none was chosen.
std::string ChooseLegacyDevice(CWnd* parent);

} // namespace hv::legacy
