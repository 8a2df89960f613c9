// The disc-burning toolkit the burner drives: one current project (a tree of folders and
// source files), one current device and one options record, with integer result codes
// (0 for success) whose texts GetText gives. Built on libisofs (the image) and libburn
// (the drives). Devices are the writers libburn finds plus "stdio:" pseudo-drives (image
// files) that the program names; an image file behaves as an overwritable medium and
// grows session by session as growisofs-style media do, so readers such as xorriso see
// each session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hv::burn {

// Record values that mean "keep the toolkit's value".
inline constexpr const char kLeaveText[] = "BS_NDEF";
inline constexpr uint8_t kLeaveByte = 255;
inline constexpr int32_t kLeaveInt = -1;

enum ProjectType : int32_t { kProjectIso9660 = 2, kProjectUdf = 6 };

struct DeviceEntry {
    char text[50]; // "E: <vendor> <model> (<address>)", the letter first
};
static_assert(sizeof(DeviceEntry) == 50);

struct BurnOptions {
    char volume_label[128];
    int32_t session_to_continue;
    uint8_t joliet;
    uint8_t bootable;
    char boot_image[260];
    uint8_t finalize;
    uint8_t test_write;   // not used by the burner
    uint8_t underrun_off; // not used by the burner
    uint8_t verify;
    uint8_t pad1[2];
    int32_t write_speed; // not used by the burner
    uint8_t reserved1;   // not used by the burner
    uint8_t eject;
    uint8_t pad2[2];
    int32_t copies; // not used by the burner
};
static_assert(sizeof(BurnOptions) == 412);
static_assert(offsetof(BurnOptions, session_to_continue) == 128);
static_assert(offsetof(BurnOptions, joliet) == 132);
static_assert(offsetof(BurnOptions, bootable) == 133);
static_assert(offsetof(BurnOptions, boot_image) == 134);
static_assert(offsetof(BurnOptions, finalize) == 394);
static_assert(offsetof(BurnOptions, verify) == 397);
static_assert(offsetof(BurnOptions, write_speed) == 400);
static_assert(offsetof(BurnOptions, reserved1) == 404);
static_assert(offsetof(BurnOptions, eject) == 405);
static_assert(offsetof(BurnOptions, copies) == 408);

struct BootInfo {
    char developer_id[24];
    uint8_t bootable;
    uint8_t pad[3];
    uint32_t load_segment;
    uint32_t platform;  // 0 80x86, 1 PowerPC, 2 Mac
    uint32_t emulation; // 0 none, 1 1.2 MB, 2 1.44 MB, 3 2.88 MB floppy, 4 hard disk
    uint32_t sector_count;
};
static_assert(sizeof(BootInfo) == 44);
static_assert(offsetof(BootInfo, bootable) == 24);
static_assert(offsetof(BootInfo, load_segment) == 28);
static_assert(offsetof(BootInfo, sector_count) == 40);

struct DirInfo {
    char name[260];
    char parent[260]; // folder inside the disc, "\" for the top level
};
static_assert(sizeof(DirInfo) == 520);

struct FileInfo {
    char source[260]; // full path on this computer
    char target[260]; // folder inside the disc
    uint8_t flag;     // always 0
    uint8_t pad[3];
    uint32_t value; // always 0
};
static_assert(sizeof(FileInfo) == 528);
static_assert(offsetof(FileInfo, flag) == 520);
static_assert(offsetof(FileInfo, value) == 524);

struct IsoHeaderInfo {
    char abstract_file[36];
    char application[128];
    char biblio_file[36];
    char copyright_file[36];
    char data_preparer[128];
    char publisher[128];
    char volume_set[128];
    char system[31];
};
static_assert(sizeof(IsoHeaderInfo) == 651);
static_assert(offsetof(IsoHeaderInfo, application) == 36);
static_assert(offsetof(IsoHeaderInfo, biblio_file) == 164);
static_assert(offsetof(IsoHeaderInfo, copyright_file) == 200);
static_assert(offsetof(IsoHeaderInfo, data_preparer) == 236);
static_assert(offsetof(IsoHeaderInfo, publisher) == 364);
static_assert(offsetof(IsoHeaderInfo, volume_set) == 492);
static_assert(offsetof(IsoHeaderInfo, system) == 620);

struct MediumInfo {
    char type[28];  // the medium's profile name
    int32_t status; // 0 empty drive, 1 blank, 2 appendable, 3 full/closed
    double used_bytes;
    double free_bytes;
    double capacity_bytes;
    int32_t first_session; // 0 when the medium has none
    int32_t last_session;
    int32_t profile; // MMC profile number (0xffff for an image file)
    int16_t sessions;
};
static_assert(sizeof(MediumInfo) == 72);
static_assert(offsetof(MediumInfo, used_bytes) == 32);
static_assert(offsetof(MediumInfo, first_session) == 56);
static_assert(offsetof(MediumInfo, last_session) == 60);
static_assert(offsetof(MediumInfo, profile) == 64);
static_assert(offsetof(MediumInfo, sessions) == 68);

struct SessionInfo {
    double sectors; // size in 2048-byte sectors
    uint8_t last;   // 1 for the medium's last session
    uint8_t pad[3];
    int32_t start_sector;
};
static_assert(sizeof(SessionInfo) == 16);
static_assert(offsetof(SessionInfo, start_sector) == 12);

// Result codes.
enum : int32_t {
    BS_OK = 0,
    BS_ERR_LIBRARY = 0x100, // libburn or libisofs could not start
    BS_ERR_NO_DEVICE,       // no current device
    BS_ERR_UNKNOWN_DEVICE,  // the letter names no device
    BS_ERR_DRIVE_OPEN,      // the drive could not be opened
    BS_ERR_NO_MEDIUM,       // no medium, or one the drive cannot write
    BS_ERR_MEDIUM_CLOSED,   // the medium takes no further session
    BS_ERR_NO_PROJECT,      // CreateProject was not called
    BS_ERR_BAD_NAME,        // empty name, a separator in it, or too long
    BS_ERR_EXISTS,          // the folder already holds this name
    BS_ERR_NO_FOLDER,       // the target folder is not in the project
    BS_ERR_SOURCE,          // the source file cannot be read
    BS_ERR_IMAGE,           // the image could not be built
    BS_ERR_BOOT_IMAGE,      // the boot image is missing or does not fit its emulation
    BS_ERR_WRITE,           // writing failed
    BS_ERR_VERIFY,          // the written data differs from the sources
    BS_ERR_ERASE,           // the medium could not be erased
    BS_ERR_NO_SESSION,      // the medium has no such session
    BS_ERR_TOO_BIG,         // the project does not fit on the medium
    BS_ERR_CANCELLED,       // the user cancelled
    BS_ERR_DENIED,          // the target lies outside the allowed roots
    BS_ERR_ARGUMENT,        // a bad argument
};

// Capability bits of GetDeviceCapabilities.
enum : uint32_t {
    BS_CAP_WRITE_CDR = 0x200,
    BS_CAP_WRITE_CDRW = 0x400,
    BS_CAP_WRITE_DVDR = 0x800,
    BS_CAP_WRITE_DVDRW = 0x1000,
    BS_CAP_WRITE_DVDPR = 0x2000,
    BS_CAP_WRITE_DVDPRW = 0x4000,
    BS_CAP_WRITE_DVDRAM = 0x8000,
    BS_CAP_WRITE_DVDPR_DL = 0x10000,
    BS_CAP_ALL = 0x1FE00,
};

// Whether a text field of a record holds kLeaveText.
bool IsLeave(const char* field);
// A header record that leaves every text as the toolkit has it.
IsoHeaderInfo LeaveHeader();

// ---- the toolkit's calls -------------------------------------------------------------
int32_t CreateProject(int32_t type);
int32_t ClearAll();
int32_t CreateDir(DirInfo dir);
int32_t AddFile(FileInfo file);
int32_t GetOptions(BurnOptions* options);
int32_t SetOptions(BurnOptions options);
int32_t SetISOInfoEx(IsoHeaderInfo info);
int32_t SetBootInfoEx(BootInfo info);
int32_t GetDevices(DeviceEntry* entries, int32_t* count, int32_t flag);
int32_t SetDevice(char letter);
int32_t GetDeviceCapabilities(uint32_t* caps);
int32_t Prepare();
int32_t Burn();
// The toolkit's own burn dialog: asks through the burn-dialog hook, then burns.
int32_t BurnDialog(int32_t a, int32_t b, int32_t c, int32_t d);
int32_t PrepareISO();
int32_t BuildISO(const char* path);
// Erases the current device's medium after the erase hook agreed.
int32_t EraseDialog(const char* caption);
int32_t GetMediumInformation(MediumInfo* info);
int32_t GetSessionInformation(int32_t number, SessionInfo* info);
int32_t GetText(int32_t code, char* buffer, int32_t* size);

using FinalizeEventCallback = void (*)(void* context);
using BurnDoneEventCallback = void (*)(const char* error, void* context);
using ProcessEventCallback = void (*)(float percent, uint32_t, float buffer, double bytes, uint32_t, uint32_t,
                                      void* context);
using StartVerifyEventCallback = void (*)(void* context);
using VerifyFileEventCallback = void (*)(const char* file, void* context);
using VerifyErrorEventCallback = void (*)(uint32_t, const char* error, void* context);
using VerifyDoneEventCallback = void (*)(uint32_t, void* context);
void SetFinalizeEventCallback(FinalizeEventCallback f, void* context);
void SetBurnDoneEventCallback(BurnDoneEventCallback f, void* context);
void SetProcessEventCallback(ProcessEventCallback f, void* context);
void SetStartVerifyEventCallback(StartVerifyEventCallback f, void* context);
void SetVerifyFileEventCallback(VerifyFileEventCallback f, void* context);
void SetVerifyErrorEventCallback(VerifyErrorEventCallback f, void* context);
void SetVerifyDoneEventCallback(VerifyDoneEventCallback f, void* context);

// ---- our own setup --------------------------------------------------------------------
// Whether GetDevices asks libburn for real writers. Off until a program that burns for a
// person (the burner, the components library) turns it on; tests offer image files.
void SetScanRealDrives(bool scan);
bool ScansRealDrives();
// Offers an image file as a writer. `caps` 0 gives every CD and DVD bit.
int32_t AddPseudoDrive(const std::string& path, uint32_t caps = 0);
// Answers the toolkit's dialogs: the burn dialog (TRUE to burn) and the erase dialog
// (TRUE to erase), instead of showing them. Without a hook and without dialogs both go ahead.
using DialogHook = std::function<bool(const char* caption, const char* text)>;
void SetDialogHook(DialogHook hook);
// The toolkit's own dialogs, installed by a program with a user interface (the toolkit has
// none of its own). Each runs modally and answers the job's code, or BS_ERR_CANCELLED when
// it was closed before starting.
struct DialogUi {
    std::function<int32_t()> burn;
    std::function<int32_t(const char* caption)> erase;
};
void SetDialogUi(DialogUi ui);
// Called on the calling thread between the polls of a running job (burn, erase, image), so
// that a program waiting on its user-interface thread can paint.
void SetWaitHook(std::function<void()> hook);
// Sees every progress value the Process callback gets: percent and bytes written.
void SetProgressHook(std::function<void(float percent, double bytes)> hook);
// Erases the current device's medium without asking: quickly (the descriptors) or fully.
int32_t EraseMedium(bool full);
// The writers of the last GetDevices as a list shows them to the user, and the index of the
// current one (-1 for none): a drive by its letter and model, an image file by its name and
// path without a letter (its letter is the toolkit's key only, and may be a real drive's);
// `letter` is the key SetDevice takes.
struct DeviceListing {
    char letter;
    std::string text;
};
std::vector<DeviceListing> DeviceTexts(int* current);
// The medium of the current writer as seen by the last poll: an image file appearing,
// changing or vanishing, a real drive's disc status.
enum class MediumChange { kNone, kArrived, kChanged, kRemoved };
// Looks at the current writer's medium (cheap: a stat of an image file, the drive's status)
// and tells what changed since the last call. The first call only notes the state.
MediumChange PollMediumChange();
// The room of a nominal medium for image-file writers, in 2048-byte sectors.
inline constexpr uint32_t kCdSectors = 360000;   // a 700 MB CD-R
inline constexpr uint32_t kDvdSectors = 2295104; // a 4.7 GB DVD+-R
// Forgets project, devices, options and callbacks (tests; program end).
void ResetToolkit();
// Text given after the fixed text of the last error (libburn's or libisofs' message).
std::string LastErrorDetail();

} // namespace hv::burn
