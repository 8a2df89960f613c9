/*
 * Copies the choices made on the wizard pages into the record the legacy workers read, and maps
 * the algorithm code to a cipher.
 */
#include "legacy/ui/disk_wizard_data.h"

#include "legacy/ciphers.h"

namespace hv::legacy {

int CDiskWizardData::CipherId() const {
    switch (m_nAlgorithm) {
    case 0: return LEGACY_CIPHER_DES;
    case 6: return LEGACY_CIPHER_BLOWFISH;
    default: return LEGACY_CIPHER_TRIPLEDES;
    }
}

void CDiskWizardData::CopyFrom(const DiskCreationRequest& request) {
    m_strFilePath = request.m_strFilePath;
    m_strDevicePath = request.m_strDevicePath;
    m_nDevice = request.m_nTargetKind == DISK_TARGET_DEVICE ? 1 : 0;
    m_nSize = request.m_nSize;
    m_nAlgorithm = request.m_nAlgorithm;
    m_nKeyCode = request.m_nKeyLength;
    // Wiped before the assignment, which may otherwise release the old buffer with the password
    // still in it.
    DiskMountRequest::WipeSecret(m_strPassword);
    m_strPassword = request.m_Password.c_str();
}

// Leaves size, algorithm and key code as they were; the other overload likewise leaves drive and
// password option.
void CDiskWizardData::CopyFrom(const DiskMountRequest& request) {
    m_strFilePath = request.filePath;
    m_strDevicePath = request.devicePath;
    m_nDevice = request.targetKind == 1 ? 1 : 0;
    m_nDrive = request.drive;
    m_nPasswordOption = request.mountOptions;
    DiskMountRequest::WipeSecret(m_strPassword);
    m_strPassword = request.password;
}

} // namespace hv::legacy
