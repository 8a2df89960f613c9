// The disk creation wizard: six pages collect a DiskCreationRequest (target, encryption,
// passphrase, size), and the last page creates the disk on a worker thread through the
// volume core, with a task list, the format progress and a summary, then registers it in
// the mount list. Callers that fill the request themselves start it on the last page.
//
// The pages find their request through their sheet (IDiskRequestSheet), so another sheet
// that holds a request can reuse them.
#pragma once

#include <functional>
#include <initializer_list>

#include "components/disks/disk_creation_request.h"
#include "shared/controls/gradient_progress.h"
#include "shared/controls/shade_button.h"
#include "shared/controls/statics.h"
#include "shared/lists/key_data_list.h"
#include "shared/sheets/base_sheet.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class IDiskRequestSheet {
public:
    virtual ~IDiskRequestSheet() = default;
    virtual DiskCreationRequest& GetRequest() = 0;
    // The index of the page left last (the passphrase page skips itself in that direction).
    int m_nLastPage = -1;
};

// A page of a sheet that holds a request.
class CDiskRequestPage : public CPropertyPage {
public:
    CDiskRequestPage(UINT template_id, UINT title_id, UINT subtitle_id);
    DiskCreationRequest* Request() const;
    BOOL OnKillActive() override;
    // Shows a message of the page (the library's message box).
    static int Message(const std::string& text, UINT type = MB_OK);
};

class CDCMainPage : public CDiskRequestPage {
public:
    CDCMainPage();
    BOOL OnSetActive() override;
};

class DCVolumePage : public CDiskRequestPage {
public:
    DCVolumePage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    void ApplySource();
    void Browse();
    void ChooseDevice();
    int m_nSource = 0; // 0 file, 1 device
    bool m_bFolderOption = false;
};

class CDCEncryptPage : public CDiskRequestPage {
public:
    CDCEncryptPage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    BOOL OnWizardFinish() override;
    BOOL OnCommand(WPARAM wp, LPARAM lp) override;

    // The two lists: the algorithms (item data the algorithm code) and the key lengths of
    // the chosen one (item data the key code). A wizard of another volume generation offers
    // its own.
    virtual void FillAlgorithms();
    virtual void FillKeyLengths();
    // Selects what the recommended-encryption box names, AES (with its 256 bits).
    void SelectRecommended();
    static constexpr int kRecommendedAlgorithm = 5;
    CComboBox m_Algorithms;
    CComboBox m_KeyLengths;
};

class CDCPswPage : public CDiskRequestPage {
public:
    CDCPswPage();
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
};

class CDCSizePage : public CDiskRequestPage {
public:
    CDCSizePage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;

    CComboBox m_Clusters;
    CComboBox m_FileSystems;
};

struct DiskCreationTarget;

// The finish page's summary of what a request will make: "NTFS" or the FAT type the core
// chooses for its size and cluster, and the cluster size as the page shows it.
struct PlannedDisk {
    std::string fs, cluster;
};
PlannedDisk PlanOf(const DiskCreationRequest& request);

// A cluster size as the summary shows it: "512 Bytes", "8 KB".
std::string ClusterSizeText(int bytes);
// Shows a creation's summary on a finish page (GUI thread): file system, "512 Bytes" sectors,
// cluster size and algorithm in fields 1200 to 1203.
void ShowCreationSummary(CWnd& page, const std::string& fs, const std::string& cluster,
                         const std::string& algorithm);
// The line that replaces the finish page's "Please wait" once its work has ended.
const char* CreationEndedText(bool ran, bool cancelled, bool created);

class CDCFinishPage : public CDiskRequestPage {
public:
    CDCFinishPage();
    ~CDCFinishPage() override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnWizardFinish() override;
    BOOL OnQueryCancel() override;
    void OnTimer(UINT_PTR id) override;

    // Waits for the worker, letting the GUI thread serve what the worker asks of it.
    void WaitForWorker();
    bool IsWorkerRunning() const { return m_bRunning.load(); }
    bool WorkerStarted() const { return m_bStarted; }

    // What the creation ended with (tests read it): the volume core's result, -1 before or
    // without one.
    std::atomic<int> m_nResult{-1};
    // Summary of the created disk as shown in 1200 to 1203.
    std::string m_strSummaryFs, m_strSummarySector, m_strSummaryCluster, m_strSummaryAlgorithm;

    CLabelStatic m_Title;
    CLabelStatic m_Subtitle;
    CLinkStatic m_Link;
    CGradientProgressCtrl m_Busy;
    CKeyDataList m_Tasks;
    CShadeButton m_QuickMount;

private:
    void Worker();
    // The creation's steps, in the worker: each step that can stop it has told the user why.
    int Create(DiskCreationRequest& request);
    using CWnd::Create;
    bool ConfirmAsOrdinaryUser(const DiskCreationRequest& request);
    bool PrepareFileTarget(DiskCreationTarget& target);
    bool PrepareDeviceTarget(DiskCreationTarget& target);
    int SettleTarget(DiskCreationTarget& target, int result);
    void ShowLastErrorOnGuiThread();
    void MarkRow(int row, bool done);
    void Post(std::function<void()> work);
    void ShowSummary(const std::string& fs, const std::string& cluster, const std::string& algorithm);

    std::thread m_worker;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bCancelled{false};
    bool m_bStarted = false;
    std::mutex m_summaryLock;
};

class CDiskCreatorWizard : public CBaseSheet, public IDiskRequestSheet {
public:
    CDiskCreatorWizard(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    ~CDiskCreatorWizard() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;
    static const FormEntry& FormEntryOf();

    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    DiskCreationRequest& GetRequest() override { return m_Request; }

    DiskCreationRequest m_Request;
    CDCMainPage m_Main;
    DCVolumePage m_Volume;
    CDCEncryptPage m_Encrypt;
    CDCPswPage m_Password;
    CDCSizePage m_Size;
    CDCFinishPage m_Finish;
};

namespace hv::components {
// The creation wizard's pages in a sheet, each with the wizard's tab icon and title (the
// older generation's creation wizard uses the same).
void AddDiskCreationPages(CBaseSheet& sheet, std::initializer_list<CPropertyPage*> pages);

// Installs the wizard's create function in the forms registry (the library does it when it starts).
void InstallDiskCreatorWizard();

// Runs the form "CDiskCreatorWizard" for a caller that already has the disk's data: embedded
// off, help and system menu on, its request filled by `fill`, started at `startPage`,
// modally, then deleted. Nothing happens when no wizard is made; exceptions are swallowed.
void RunFilledDiskCreatorWizard(CWnd* parent, const std::function<void(DiskCreationRequest&)>& fill,
                                int startPage);

// Where the device buttons find a device: runs the partition dialog in selection mode and
// gives the chosen device path, or "" when none was chosen.
std::string ChooseDeviceWithPartitionDialog(CWnd* parent);
} // namespace hv::components
