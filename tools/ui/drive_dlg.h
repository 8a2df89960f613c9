// The drive combo box (the local drives with their icons and names, then one entry for all
// local hard drives) and the drive selection dialog around it.
#pragma once

#include "platform/ui/owner_draw.h"
#include "platform/ui/ui.h"

#include <string>
#include <vector>

// The combo box's entry for all local hard drives.
inline constexpr char kAllDrivesRoot[] = " :\\";

class CDriveComboBox : public CComboBox {
public:
    CDriveComboBox() = default;
    ~CDriveComboBox() override = default;

    // Lists the drives, then the entry for all local hard drives unless m_bSingleDrives.
    void FillDrives();
    int AddDrive(const std::string& root);
    void GetSelectedDrive(std::string& root) const;
    // Who the selected drive was when the list was filled (hv::files::DriveIdentity; "" for
    // the entry of all local drives), and what the list called it then.
    std::string GetSelectedIdentity() const;
    std::string GetSelectedName() const;
    // Empties the list and fills it again with the drives as they are now.
    void RefillDrives();
    int SelectDrive(const std::string& root);
    static void GetFixedDrives(std::vector<std::string>& roots);
    // Paints one item (the combo box's list calls it for every row it shows).
    virtual void DrawItem(LPDRAWITEMSTRUCT dis);
    // The name an item shows: the drive's name, or "Local Hard Drives" for " :\".
    static std::string DriveName(const std::string& root);

    void OnWidgetAttached() override;

    int m_bSingleDrives = 0;
    std::vector<std::string> m_arrDrives;
    std::vector<std::string> m_arrIdentities; // beside m_arrDrives
    std::vector<std::string> m_arrNames;      // beside m_arrDrives
    // The system image list's index of each entry's icon when the list was filled (-1: none).
    std::vector<int> m_arrIcons; // beside m_arrDrives
    // The icon of a root now: the drive's own; C's for " :\"; -1 when the letter names no drive.
    static int DriveIconIndex(const std::string& root);
};

class DriveDlg : public CDialog {
public:
    explicit DriveDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;

    CDriveComboBox m_cbDrives;
    // The drive chosen on OK; none is chosen when the dialog opens (a destructive job never
    // starts on a drive the user did not pick).
    std::string m_strDrive;
    // Who that drive was when the user saw it in the list (see hv::files::DriveIdentity):
    // the job checks it again before its first write. "" for all local drives.
    std::string m_strIdentity;
    int m_bRefuseSystemDrive = 0;
    // The prompt, when it is not the template's (the job the drive is chosen for).
    std::string m_strPrompt;
    // Only single drives are offered (a job that takes one drive at a time, such as formatting).
    int m_bSingleDrives = 0;
};
