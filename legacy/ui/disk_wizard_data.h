// What the legacy creation and mount wizards carry from page to page. The components' pages
// fill their own requests; the legacy sheets copy what they chose into this record, which their
// workers read.
#pragma once

#include "components/disks/disk_creation_request.h"
#include "components/mount/mount_wizard.h"

#include <string>

namespace hv::legacy {

struct CDiskWizardData {
    CDiskWizardData() = default;
    CDiskWizardData(const CDiskWizardData&) = delete;
    CDiskWizardData& operator=(const CDiskWizardData&) = delete;
    ~CDiskWizardData() { DiskMountRequest::WipeSecret(m_strPassword); }

    std::string m_strFilePath;
    std::string m_strDevicePath;
    int m_nDevice = -1;        // 1: the device path is the target
    int m_nSize = -1;          // MB
    int m_nDrive = -1;         // drive code: letter in the high 16 bits
    int m_nPasswordOption = 0; // the password page's check box; no worker reads it
    int m_nAlgorithm = 0;      // 0 DES, 1 Triple DES, 6 Blowfish
    int m_nKeyCode = 0;        // 0, 4 or 5; no worker reads it
    CString m_strPassword;     // wiped when it goes
    int m_nHash = -1;          // 0 HMAC-SHA-1, 1 HMAC-MD5

    // The legacy cipher the creation makes for the chosen algorithm (Triple DES for any
    // other code).
    int CipherId() const;

    // Takes what the components' pages chose (the password replaced, the old one wiped).
    void CopyFrom(const DiskCreationRequest& request);
    void CopyFrom(const DiskMountRequest& request);
};

} // namespace hv::legacy
