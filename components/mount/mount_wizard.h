// The disk mount wizard: mounts a container file or a device on a free drive letter, or
// dismounts a mounted drive. Welcome, mount or dismount, file or device, passphrase, drive
// letter, and the finish page whose worker mounts or dismounts through the driver client.
#pragma once

#include "components/mount/task_finish_page.h"
#include "shared/controls/statics.h"
#include "shared/lists/key_data_list.h"

#include <string>
#include <vector>

// What the mount wizard's pages gather and its worker reads once.
struct DiskMountRequest {
    std::string filePath;
    std::string devicePath;
    int targetKind = -1;  // 0 file, 1 device
    int drive = -1;       // drive code: letter in the high 16 bits, 1 in the low ones when mounted
    int mountOptions = 0; // 1: cache the password in the driver
    CString password;     // wiped when the request goes
    bool passwordFromCard = false;
    ~DiskMountRequest() { WipeSecret(password); }
    static void WipeSecret(CString& text);
};

class CDiskMountWizard;

class CMTMainPage : public CPropertyPage {
public:
    CMTMainPage();
    BOOL OnSetActive() override;
};

class CMTOptionsPage : public CPropertyPage {
public:
    CMTOptionsPage();
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    int m_nMode = 0; // radio 2018 mount / 2023 dismount
};

class CMTFilePage : public CPropertyPage {
public:
    CMTFilePage();
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    LRESULT OnWizardNext() override;
    void UpdateSourceButtons();
    int m_nSource = 0; // radio 1076 file / 2012 device
    CString m_strFile;
    CString m_strDevice;
};

class MTPassPage : public CPropertyPage {
public:
    MTPassPage();
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnSetActive() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    LRESULT OnWizardNext() override;
    CString m_strPassword;
    int m_bCache = 0;
};

class MTListPage : public CPropertyPage {
public:
    MTListPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;
    LRESULT OnWizardNext() override;
    LRESULT OnWizardBack() override;
    // Refills the list from the radio: 0 available drives, 1 mounted drives. A wizard of
    // another driver generation lists that driver's drives.
    virtual void FillList(int which);
    // The drives of the list: 0 the free letters, 1 the mounted drives (letters, drive codes,
    // device names); answers whether the user may dismount any of them.
    virtual bool ListDrives(int which, std::vector<std::string>& letters, std::vector<DWORD>& values,
                            std::vector<std::string>& paths);
    // The properties button (2056): the selected mounted drive's properties.
    virtual void OnPropertiesButton();
    int ShownList() const { return m_nShown; }

    CKeyDataList m_List;
    CColorStatic m_Static;
    CShadeButton m_Properties;
    std::vector<DWORD> m_Values;
    int m_nSelected = -1;
    int m_nShown = 0;
};

class CMTFinishPage : public CTaskFinishPage {
public:
    CMTFinishPage();
    std::vector<std::string> TaskRows() override;
    void Work() override;
    WPARAM FinishCode() const override { return 103; }
    std::string EndedLine(bool failed) override;

private:
    // The mount or dismount of the request; true when it succeeded.
    bool Operate(class CDriverClient& client, const DiskMountRequest& request, int mode);
};

class CDiskMountWizard : public CTaskWizardSheet {
public:
    CDiskMountWizard(LPCTSTR caption, CWnd* parent = nullptr);
    ~CDiskMountWizard() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;

    DiskMountRequest m_Request;
    int m_nMode = 0; // 0 mount, 1 dismount

    CMTMainPage m_Main;
    CMTOptionsPage m_Options;
    CMTFilePage m_File;
    MTPassPage m_Pass;
    MTListPage m_List;
    CMTFinishPage m_Finish;

protected:
    CTaskFinishPage* TaskPage() override { return &m_Finish; }
    // The welcome, options, file and passphrase pages, then `list` and `finish`: a wizard of
    // another driver generation puts its own drive list and last page there.
    BOOL AddMountPages(CPropertyPage* list, CPropertyPage* finish);
};

namespace hv::components {
void InstallMountWizard();
// The device button of the file page and of the mount dialogs: runs the partition dialog in
// device-selection mode and answers the chosen device path (empty: nothing chosen). Tests
// put a chooser of their own in its place.
using ChooseDeviceFunction = std::string (*)(CWnd* parent);
ChooseDeviceFunction SetChooseDeviceFunction(ChooseDeviceFunction choose);
std::string ChooseDevice(CWnd* parent);
} // namespace hv::components
