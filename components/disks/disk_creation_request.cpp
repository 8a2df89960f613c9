/*
 * Decides whether what the wizard pages collect is acceptable and turns it into values the volume
 * core can use. Each page check returns the message to show, and an empty string means the input
 * passed, so a caller tests the text before it reads any output. Two tables work on the algorithm
 * code kept in a request: one feeds the page's lists, the other gives the core's id and the
 * display text. Device names are first turned into native paths, and the size is then read from
 * the opened device.
 */
#include "components/disks/disk_creation_request.h"
#include "components/profile/disk_profile_sheet.h"

#include "platform/files/raw.h"
#include "platform/kernel/host.h"
#include "platform/registry/registry.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// ---- the passphrase ------------------------------------------------------------------------------------------

BOOL DiskPassword::Set(const char* text) {
    // Clearing first means a refused text leaves an empty passphrase, not the old one. The scan
    // stops at 65 bytes, enough to know the text is too long, and 64 bytes still leave the final
    // zero in place. Null counts as empty and succeeds.
    Clear();
    const size_t n = text ? strnlen(text, kMaxBytes + 1) : 0;
    if (n > kMaxBytes) return FALSE;
    if (n) memcpy(m_text.data(), text, n);
    return TRUE;
}

void DiskPassword::Clear() { explicit_bzero(m_text.data(), m_text.size()); }

// ---- the request ---------------------------------------------------------------------------------------------

namespace hv::components {

const AlgorithmChoice kAlgorithmChoices[4] = {
    {"AES", 5, "256 Bits", 5},
    {"Triple DES", 1, "192 Bits", 4},
    {"Blowfish", 6, "448 Bits", 6},
    {"Twofish", 7, "256 Bits", 5},
};

const AlgorithmChoice* FindAlgorithmChoice(int code) {
    for (const AlgorithmChoice& c : kAlgorithmChoices)
        if (c.code == code) return &c;
    return nullptr;
}

} // namespace hv::components

namespace {
struct AlgorithmRow {
    int code;
    int id;
    const char* text;
};
// Code and id are separate numberings: code 5 gives id 1, while code 1 gives id 5. A code without
// a row here gets id 1, the AES one, and an empty text.
constexpr AlgorithmRow kAlgorithmRows[] = {
    {1, 5, "3-DES with 192 bits"},
    {5, 1, "AES with 256 bits"},
    {6, 2, "Blowfish with 448 bits"},
    {7, 6, "Twofish with 256 bits"},
};
} // namespace

int DiskCreationRequest::AlgorithmId() const {
    for (const AlgorithmRow& r : kAlgorithmRows)
        if (r.code == m_nAlgorithm) return r.id;
    return 1;
}

std::string DiskCreationRequest::AlgorithmText() const {
    for (const AlgorithmRow& r : kAlgorithmRows)
        if (r.code == m_nAlgorithm) return r.text;
    return {};
}

namespace hv::components {

// ---- checks --------------------------------------------------------------------------------------------------

std::string CheckVolumeTarget(bool device, const std::string& devicePath, const std::string& fileName,
                              bool folderOption, const std::string& diskFolder, std::string* path) {
    if (device) {
        if (devicePath.empty()) return kNoDeviceText;
        *path = devicePath;
        return {};
    }
    if (fileName.empty()) return kNoFileText;
    if (!folderOption) {
        *path = fileName;
        return {};
    }
    // A typed name stays inside the disk folder.
    if (fileName.find('/') != std::string::npos || fileName == "." || fileName == "..") return kBadDiskNameText;
    // The upper-case copy serves the search only, so the name keeps its case: "work" in "/disks"
    // becomes "/disks/work.HVD", and "work.hvd" gets no second ending.
    std::string upper = fileName;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string full = diskFolder;
    if (!full.empty() && full.back() != '/') full += '/';
    full += fileName;
    if (upper.find(".HVD") == std::string::npos) full += ".HVD";
    *path = full;
    return {};
}

std::string CheckPassphrase(const char* passphrase, const char* confirmation) {
    const char* p = passphrase ? passphrase : "";
    const char* c = confirmation ? confirmation : "";
    if (strcmp(p, c) != 0) return kPassphraseMismatchText;
    // Characters as the user typed them (UTF-8 sequences count once).
    size_t characters = 0;
    // UTF-8 continuation bytes start with the bits 10 and are skipped: eight two-byte letters take
    // 16 bytes but count as 8. The upper limit below is in bytes instead.
    for (const char* s = p; *s; ++s)
        if ((static_cast<unsigned char>(*s) & 0xC0) != 0x80) ++characters;
    if (characters < 8) return kPassphraseShortText;
    if (strlen(p) > DiskPassword::kMaxBytes) return kPassphraseLongText;
    return {};
}

std::string CheckDiskSize(bool fileTarget, int fileSystem, int sizeMb) {
    if (!fileTarget) return {};
    if ((fileSystem == DISK_FS_NTFS && sizeMb < 4) || (fileSystem == DISK_FS_FAT32 && sizeMb < 1))
        return kDiskSizeText;
    return {};
}

bool ReadDiskFolderOption() {
    DiskOptionsRecord options;
    options.Load();
    return options.m_FolderOption != 0;
}

std::string DeviceNativePath(const std::string& device) {
    // Only names starting with "\Device\" (8 characters, in either case) are looked up; other
    // names count as paths already.
    if (strncasecmp(device.c_str(), "\\Device\\", 8) != 0) return device;
    for (const hv::kernel::RawDevice& raw : hv::kernel::RawDeviceAllowList())
        if (strcasecmp(raw.nt_name.c_str(), device.c_str()) == 0) return raw.path;
    return {};
}

int64_t DeviceTargetSize(const std::string& device) {
    const std::string native = DeviceNativePath(device);
    if (native.empty()) return -1;
    HANDLE h = hv::files::OpenRawDevice(native, {});
    if (h == INVALID_HANDLE_VALUE) return -1;
    hv::files::RawGeometry geometry;
    const bool sized = hv::files::GetRawGeometry(h, &geometry) == 0;
    CloseHandle(h);
    return sized ? static_cast<int64_t>(geometry.size) : -1;
}


} // namespace hv::components
