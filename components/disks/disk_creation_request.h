// One disk creation (or mount) request as the wizards' pages and the dialogs that run them
// fill it, the checks of the creation wizard's pages, and the waits and exits of the disk
// workers that tests replace.
#pragma once

#include "components/mount/mount_common.h"

#include "platform/ui/ui.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

// Target kinds of a request.
enum : int { DISK_TARGET_FILE = 0, DISK_TARGET_DEVICE = 1 };
// File systems of a request.
enum : int { DISK_FS_FAT32 = 1, DISK_FS_NTFS = 2 };

// A passphrase in memory that is wiped when it changes or goes.
class DiskPassword {
public:
    static constexpr size_t kMaxBytes = 64;
    DiskPassword() { m_text.fill(0); }
    ~DiskPassword() { Clear(); }
    DiskPassword(const DiskPassword&) = delete;
    DiskPassword& operator=(const DiskPassword&) = delete;
    // FALSE (and nothing kept) for a text longer than kMaxBytes.
    BOOL Set(const char* text);
    void Clear();
    const char* c_str() const { return m_text.data(); }
    bool empty() const { return m_text[0] == 0; }

private:
    std::array<char, kMaxBytes + 1> m_text;
};

struct DiskCreationRequest {
    CString m_strFilePath;     // container path for a file target
    CString m_strDevicePath;   // "\Device\Harddisk%d\Partition%d" for a device target
    int m_nTargetKind = -1;    // DISK_TARGET_FILE or DISK_TARGET_DEVICE
    int m_nSize = -1;          // MB
    int m_nDrive = -1;         // the mount wizard's chosen drive
    int m_nMountOptions = 0;   // the mount wizard's password-cache choice
    int m_nFileSystem = DISK_FS_NTFS;
    int m_nClusterSize = 4096; // bytes per cluster
    int m_nQuick = 0;
    CString m_strDescription;
    int m_nSparse = 0;
    int m_nAlgorithm = 5;      // algorithm code of the list (5: AES)
    int m_nKeyLength = 5;      // key-length code (5: 256 bits)
    DiskPassword m_Password;
    int m_nStorageOption = -1;
    CWnd* m_pOwner = nullptr;  // a caller's dialog: after a creation the wizard presses Finish

    // The volume core's algorithm id and the display text of the algorithm code.
    int AlgorithmId() const;
    std::string AlgorithmText() const;
};

namespace hv::components {

// The algorithm codes of the encryption page, in list order, with their key-length entry.
struct AlgorithmChoice {
    const char* name;
    int code;
    const char* keyLength;
    int keyLengthCode;
};
extern const AlgorithmChoice kAlgorithmChoices[4];
const AlgorithmChoice* FindAlgorithmChoice(int code);

// ---- the checks of the pages; each gives the message to show, or "" when the input passes ----
// The volume page. A file name with the folder option on becomes folder/name(.HVD); with it
// off the name is the path. *path receives the request's path.
std::string CheckVolumeTarget(bool device, const std::string& devicePath, const std::string& fileName,
                              bool folderOption, const std::string& diskFolder, std::string* path);
std::string CheckPassphrase(const char* passphrase, const char* confirmation);
// Size in MB of a file target (a device has its own size).
std::string CheckDiskSize(bool fileTarget, int fileSystem, int sizeMb);

// Messages of the checks above.
inline constexpr const char* kNoDeviceText = "Please select a device or a partition";
inline constexpr const char* kNoFileText = "Please select a virtual disk file";
inline constexpr const char* kBadDiskNameText =
    "A virtual disk name cannot contain \"/\" and cannot be \".\" or \"..\". Please enter another name";
inline constexpr const char* kPassphraseMismatchText =
    "Passphrase doesnt match with the confirm passphrase. Please re-enter";
inline constexpr const char* kPassphraseShortText = "Passphrase minimum length is 8 letters. Please re-enter";
inline constexpr const char* kPassphraseLongText =
    "Passphrase maximum length is 64 bytes. Please enter a shorter passphrase";
inline constexpr const char* kDiskSizeText = "Please enter Virtual Disk size over 4 MB";
inline constexpr const char* kPasswordLongText =
    "Maximum Password length is 64 bytes. Please enter a shorter password";

// The disk folder option of the user's disk options ("m_FolderOption" of the Options key):
// names are typed and the containers go into the library's virtual-disk folder.
bool ReadDiskFolderOption();

// Size in bytes of a device target given by its device name (an NT name of the raw-device
// list, or a block device or image path); -1 when it cannot be read.
int64_t DeviceTargetSize(const std::string& device);
// The native path (block device or image) an NT device name stands for; the name itself
// when it is already a path; "" for an unknown name.
std::string DeviceNativePath(const std::string& device);

// The workers' waits, the GUI-thread hand-off and the process-exit seam are the wizards'
// ones (components/mount/mount_common.h).

} // namespace hv::components
