// The disk creation wizard of the older driver generation ("CDiskCreatorWizard" of the UI
// extension library): the components' pages choose the target, the encryption, the password
// and the size (1 to 2048 MB), and the last page writes a legacy volume (header and FAT12/16,
// every sector encrypted) on a worker thread, then registers it in the mount list.
#pragma once

#include "components/disks/disk_creator_wizard.h"
#include "components/mount/task_finish_page.h"
#include "components/records/mount_records.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/format.h"
#include "legacy/ui/disk_wizard_data.h"

#include <atomic>
#include <string>
#include <vector>

namespace hv::legacy {

// The older generation's algorithms (DES, Triple DES, Blowfish) with one key length each, and
// its two key derivations in the radio group.
class CDCEncryptPage : public ::CDCEncryptPage {
public:
    BOOL OnInitDialog() override;
    void FillAlgorithms() override;
    void FillKeyLengths() override;
};

// Template 25062 with the file-system and cluster controls hidden: the size in MB, checked to
// 1..2048, and what the target offers.
class CDCSizePage : public CDiskRequestPage {
public:
    CDCSizePage();
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
};

class CDiskCreatorWizard;

// The last page: writes the legacy volume on a worker thread and records it in the mount list
// (the components' wizard has its own, different finish page).
class CLegacyCreationFinishPage : public CTaskFinishPage {
public:
    CLegacyCreationFinishPage();
    std::vector<std::string> TaskRows() override;
    void Work() override;
    WPARAM FinishCode() const override { return 101; }
    void OnTimer(UINT_PTR id) override;

    // Switches the progress timer on or off, only when it is not so already (any thread).
    void SetTimerRunning(BOOL run);

    // How the last run ended (tests read it): the creation's result, -1 when none ran.
    std::atomic<int> m_nResult{-1};

private:
    CDiskCreatorWizard* Wizard() const;
    void CreationThread();
    void CreationWorker(CDiskWizardData& data);
    // Asks before a device or an existing file is written over and makes a read-only file
    // writable; a device gets its raw name (*rawName, *rawDefined). FALSE when the creation
    // must not go on (what stopped it was shown).
    bool PrepareTarget(CLegacyDriverClient& client, const std::string& path, BOOL isDevice, std::string* rawName,
                       bool* rawDefined);
    // The summary fields: the file system, sector and cluster size a volume of this size gets,
    // and the algorithm (code of the encryption page).
    void ShowSummary(int64_t sizeBytes, int algorithm);
    // After a creation that succeeded: the statistics box and the mount list entry.
    void RecordCreated(const CMountEntry& entry, const LegacyFormatParams& params, DWORD milliseconds);
    int Message(const std::string& text, UINT type);
    void ShowLastError();
    std::atomic<bool> m_bTimerRunning{false};
};

class CDiskCreatorWizard : public CTaskWizardSheet, public IDiskRequestSheet {
public:
    CDiskCreatorWizard(LPCTSTR caption, CWnd* parent = nullptr, UINT select_page = 0);
    ~CDiskCreatorWizard() override;
    static CBaseSheet* Create(CWnd* parent);
    using CWnd::Create;

    const FormEntry* GetFormEntry() const override;
    BOOL AddPages() override;
    DiskCreationRequest& GetRequest() override { return m_Request; }

    DiskCreationRequest m_Request;
    CDiskWizardData m_Data;
    CDCMainPage m_Main;
    DCVolumePage m_Volume;
    CDCEncryptPage m_Encrypt;
    CDCPswPage m_Password;
    CDCSizePage m_Size;
    CLegacyCreationFinishPage m_Finish;

protected:
    CTaskFinishPage* TaskPage() override { return &m_Finish; }
};

// The statistics message of a new volume: texts 51 to 53 filled with the format record's
// geometry, its label phrase (54 or 55) and the milliseconds the writing took.
std::string CreationStatistics(const LegacyFormatParams& params, DWORD milliseconds);

} // namespace hv::legacy
