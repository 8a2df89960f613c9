/*
 * Lists the partitions and floppies that the legacy driver client finds and hands back the chosen
 * name. OnInitDialog fills the list, OnOK copies the selection to m_strDevice, and
 * ChooseLegacyDevice returns it after the dialog has closed.
 */
#include "legacy/ui/device_select_dlg.h"

#include "legacy/client/legacy_driver_client.h"
#include "legacy/ui/control_ids.h"
#include "resources/HVRes/legacy_ids.h"

namespace hv::legacy {

CDeviceSelectDlg::CDeviceSelectDlg(CWnd* parent) : CDialog(IDD_DEVICE_SELECT, parent) {}

BOOL CDeviceSelectDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The same control as the core's device choice.
    m_Devices.SubclassDlgItem(IDC_LEGACY_DEVICE_COMBO, this);
    m_Ok.SubclassDlgItem(IDOK, this);
    m_Cancel.SubclassDlgItem(IDCANCEL, this);
    m_Ok.SetIcon(1071, 1071);
    m_Cancel.SetIcon(147, 147);
    CLegacyDriverClient client;
    const int opened = client.OpenDriver();
    // Result 1 is explained by the last error, other nonzero results by their own message. Either
    // way the dialog stays up with an empty list.
    if (opened == 1) {
        client.ShowLastError(m_hWnd);
        return TRUE;
    }
    if (opened != 0) {
        client.ShowResultMessage(m_hWnd, opened);
        return TRUE;
    }
    LegacyTextList names;
    client.FillPartitionList(names);
    client.FillFloppyList(names);
    for (const std::string& name : names) m_Devices.AddString(name.c_str());
    return TRUE;
}

void CDeviceSelectDlg::OnOK() {
    CString text;
    const int selected = m_Devices.GetCurSel();
    if (selected >= 0) m_Devices.GetLBText(selected, text);
    // Without a selection the base OnOK is not called, so the dialog stays open.
    if (text.empty()) {
        AfxMessageBox("Please select a device", MB_OK | MB_ICONINFORMATION);
        return;
    }
    m_strDevice = text;
    CDialog::OnOK();
}

std::string ChooseLegacyDevice(CWnd* parent) {
    CDeviceSelectDlg dialog(parent);
    return dialog.DoModal() == IDOK ? dialog.m_strDevice : std::string();
}

} // namespace hv::legacy
