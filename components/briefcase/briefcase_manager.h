// The briefcase manager: the briefcases of the mount list with their state, and the one
// action of its mode (open, close, import, export, backup, restore, shred, change password).
// Its list logic is shared with the auto-mount manager through CDiskListDlg.
#pragma once

#include "platform/ui/ui.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/controls/shade_button.h"
#include "shared/lists/key_data_list.h"

#include <string>
#include <vector>

class CMountEntry;

// A dialog listing entries of the mount list on list 1033 with a banner and shaded buttons.
class CDiskListDlg : public CDialog {
public:
    CDiskListDlg(UINT template_id, CWnd* parent);

    virtual void FillList() = 0;
    virtual void UpdateButtons() = 0;
    // The list's double-click (row already made current); nothing by default.
    virtual void OnListDoubleClick() {}
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    // A current row inside the list (an index past the end after a rebuild counts as none).
    bool HasRow() const;
    bool RowClosed() const { return HasRow() && m_States[m_nCurrent] == 255; }
    bool RowOpen() const { return HasRow() && m_States[m_nCurrent] != 255; }

    // Asks for the current row's password until it opens the header (read only: nothing is
    // written) or the user cancels.
    BOOL VerifyBriefcasePassword();

protected:
    void SetUpButton(CShadeButton& button, int id, UINT icon);
    void ClearRows();
    // Appends a row of the mount list's entry; the drive and state columns come from the
    // driver (`reported_suffix` is added to the driver's drive text).
    void AddRow(const CMountEntry& entry, const std::string& name, const std::string& size,
                const char* reported_suffix);
    // Shows the collected rows under the headings and selects the current row.
    void ShowRows(const std::vector<std::string>& headings);
    // The open steps: password (read-only box shown), first free letter from D:, mount and
    // open. true when mounted.
    bool MountCurrent();
    // Dismounts the current row's drive. A row the driver does not report (a stale drive
    // value) dismounts nothing, since that letter may hold another volume: its value is
    // cleared instead. true when the list changed.
    bool DismountCurrent();
    // Copies one file with progress and cancel; true when the copy completed.
    bool CopyWithProgress(const std::vector<std::string>& sources, const std::string& target,
                          const char* title);
    void ConnectDoubleClick();

public:
    CBannerCtrl m_Banner;
    CKeyDataList m_List;
    std::vector<std::string> m_FileNames;
    std::vector<std::string> m_Names;
    std::vector<UINT> m_States;
    std::vector<bool> m_Reported; // the driver reports the file mounted
    int m_nCurrent = 0;

protected:
    std::vector<std::string> m_Columns[4];
};

class CBriefcaseManagerDlg : public CDiskListDlg {
public:
    explicit CBriefcaseManagerDlg(CWnd* parent = nullptr);
    BOOL OnInitDialog() override;
    void FillList() override;
    void UpdateButtons() override;
    void OnListDoubleClick() override;

    void OnOpenBriefcase();
    void OnCloseBriefcase();
    void OnImportBriefcase();
    void OnExportBriefcase();
    void OnShredBriefcase();
    void OnChangePassword();

    int m_nMode = 1;
    CShadeButton m_Buttons[10];
};

// Runs the manager in a mode for the exports.
void RunBriefcaseManager(HWND owner, int mode);
