// The procedural front end of the older volume generation: the password cache that opens
// headers, command-line splitting and option matching, and the module state (the driver's
// device handle and the process mutex) of a program that runs it. It is a library of plain
// functions with no state of its own: whoever runs the front end keeps one LegacyCoreContext
// and passes it to every operation that needs the module state. The legacy driver client
// neither needs nor knows it.
#pragma once

#include "legacy/format.h"
#include "legacy/header.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "platform/win32/win32.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kLegacyCorePasswordMax = kLegacyPasswordMax;

// ---- password cache ----------------------------------------------------------------------------
// Four slots of a password and its terminating zero, their lengths (0: empty) and the slot the
// next password fills. Wiped when it goes.
struct LegacyPasswordCache {
    static constexpr int kSlots = 4;
    static constexpr size_t kSlotBytes = kLegacyCorePasswordMax + 1;
    LegacyPasswordCache() = default;
    ~LegacyPasswordCache();
    LegacyPasswordCache(const LegacyPasswordCache&) = delete;
    LegacyPasswordCache& operator=(const LegacyPasswordCache&) = delete;

    uint8_t slots[kSlots][kSlotBytes]{};
    int32_t lengths[kSlots]{};
    int next = 0;
};
static_assert(sizeof(LegacyPasswordCache::slots) == 404);

// ---- module state ----------------------------------------------------------------------------
// What one program running the front end keeps: the driver's handles (opened by the start-up
// or the first driver operation, closed by coreReleaseState or when the context goes), the
// system class, whether the texts are the program's own, the help file, the password cache,
// and the windows' drawing objects and help window (core_dialogs.h).
struct LegacyCoreContext {
    static constexpr int kGdiObjects = 5;
    LegacyCoreContext() = default;
    // Closes what the context still holds.
    ~LegacyCoreContext();
    LegacyCoreContext(const LegacyCoreContext&) = delete;
    LegacyCoreContext& operator=(const LegacyCoreContext&) = delete;

    LegacyDriverHandles driver;
    int osClass = 0;
    bool ownTexts = false;
    std::string helpFile;
    LegacyPasswordCache passwords;
    void* gdiObjects[kGdiObjects] = {};
    HWND helpWindow = nullptr;
};

// Hands the mutex and the device handle to the context (coreReleaseState, or the context's
// end, closes them) and makes the program's own texts current; the class argument is not
// stored.
void coreGlobalsSet(LegacyCoreContext& core, HANDLE mutex, HANDLE device, int osClass);
// Class 0, device invalid, no text module, no mutex: the context forgets the handles
// without closing them.
void coreGlobalsClear(LegacyCoreContext& core);
HANDLE coreDeviceHandle(const LegacyCoreContext& core);
HANDLE coreMutexHandle(const LegacyCoreContext& core);
int coreOsClass(const LegacyCoreContext& core);

// legacyHeaderOpen with the password, then, when that is the wrong password, with each
// cached one; a password that opened the header by itself is cached when `cache` is 1.
int passwordCacheTryOpen(LegacyPasswordCache& passwords, int cache, uint8_t header[kLegacyHeaderSize],
                         int32_t* volumeType, const char* password, int passwordLength, LegacyKeyContext** context);
void passwordCacheWipe(LegacyPasswordCache& passwords);

// ---- command lines ------------------------------------------------------------------------------
constexpr int kLegacyMaxArguments = 16;
constexpr size_t kLegacyMaxArgumentChars = 256;
// The arguments of a line (quoted runs keep their spaces, the quotes dropped); 0 with no
// arguments on an unclosed quote or an argument of more than 256 characters. At most 16.
int commandLineSplit(const char* line, std::vector<std::string>* arguments);
// 1 for "/", 2 for "--", 1 for "-", else 0.
int argumentPrefixLength(const char* argument);

struct LegacyOption {
    char longName[16];  // lower case, "/volume"
    char shortName[8];  // "/v"; the identifier is its second character
};
static_assert(sizeof(LegacyOption) == 24);
// The option's identifier, or -1; *valueOffset 0 when the argument is exactly the name,
// else the name's length (the value follows it directly).
int argumentLookup(const LegacyOption* table, int count, const char* argument, int* valueOffset);
// The value of the option at *index: the rest of that argument, or the next argument when
// it is no option (*index then moves past it). 1 with a value, 0 without. The value is
// cut to destinationSize - 1.
int argumentValue(const std::vector<std::string>& arguments, int valueOffset, int* index, int count,
                  char* destination, size_t destinationSize);
// The usage text: one line per option, long and short name.
std::string argumentUsageText(const LegacyOption* table, int count);

// ---- procedural volume operations ------------------------------------------------------------------
// The core's own label text: eleven blanks (no label).
extern const char kLegacyCoreBlankLabel[12];
// The volume path as the procedural front end takes it: a file name without any '.' gets
// ".vol".
std::string coreNormalizeVolumePath(const std::string& path, BOOL* isDevice);
// The volume creation with the core's label; results as the client's.
int coreCreateVolume(const std::string& target, BOOL isDevice, int64_t sizeBytes, int32_t volumeType,
                     const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params);
BOOL coreChangePassword(const std::string& path, const char* oldPassword, const char* newPassword);

// ---- procedural driver operations ---------------------------------------------------------------
// The legacy driver client's operations on the context's handles (a client borrowing them:
// it opens the driver into them and closes neither).
int coreOpenDriver(LegacyCoreContext& core);
BOOL coreDismountDrive(LegacyCoreContext& core, int drive, DWORD* error, int* result);
BOOL coreLockAndDismount(LegacyCoreContext& core, int drive, DWORD* error, int* result);
BOOL coreDismountAll(LegacyCoreContext& core, HWND owner, DWORD* error, int* result);
BOOL coreTestVolumeOpen(LegacyCoreContext& core, const std::string& path, legacy_driver::OpenTest* record);
int coreFillPartitionList(LegacyCoreContext& core, std::vector<std::string>& items);
int coreFillFloppyList(LegacyCoreContext& core, std::vector<std::string>& items);
void coreShowResultMessage(LegacyCoreContext& core, HWND owner, int code);
// Fatal errors of the start-up and of allocation: a beep, the text, and the process ends.
[[noreturn]] void coreFatalError(unsigned textId);
void* coreAllocate(size_t size);

// ---- the helper service -----------------------------------------------------------------------------
// Makes sure the service "halvorn10" runs: creates it when it is missing and the caller may,
// starts it when it is stopped. A caller without the right to create or start it meets a
// fatal error (25015 missing, 25016 stopped); other failures show the system's text. 1 when
// the service runs, else 0.
int coreStartHelperService();

// ---- password fields --------------------------------------------------------------------------------
// Whether a new password and its repetition may be taken: equal, and long enough for the
// header family (families 1 and 4: 8 characters; family 2: 10, with a space that has at
// least one character after it).
bool corePasswordFieldsAcceptable(int volumeType, const std::string& password, const std::string& repeated);

// ---- start-up and clean-up --------------------------------------------------------------------------
// The start-up with its window classes is the user interface's (core_dialogs.h); these are
// the module state it fills and empties.
// Records what the start-up found: the system class, the program's mutex and the help file.
void coreStartupState(LegacyCoreContext& core, int osClass, HANDLE mutex, const std::string& helpFile);
// The help file the start-up found ("" before it).
std::string coreHelpFile(const LegacyCoreContext& core);
// Closes the device and the mutex the start-up made and clears the module state.
void coreReleaseState(LegacyCoreContext& core);
