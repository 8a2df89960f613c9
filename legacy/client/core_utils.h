// The procedural front end of the older volume generation: the password cache that opens
// headers, command-line splitting and option matching, and the module state (the driver's
// device handle and the process mutex) that the legacy driver client hands over.
#pragma once

#include "legacy/format.h"
#include "legacy/header.h"
#include "legacy/client/legacy_protocol.h"
#include "platform/win32/win32.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kLegacyCorePasswordMax = 100;

// ---- module state ----------------------------------------------------------------------------
// Stores the mutex and the device handle and makes the program's own texts current; the
// class argument is not stored (the core keeps its own).
void coreGlobalsSet(HANDLE mutex, HANDLE device, int osClass);
// Class 0, device invalid, no text module, no mutex.
void coreGlobalsClear();
HANDLE coreDeviceHandle();
HANDLE& coreDeviceHandleRef();
HANDLE coreMutexHandle();
int coreOsClass();

// ---- password cache ----------------------------------------------------------------------------
// legacyHeaderOpen with the password, then, when that is the wrong password, with each
// cached one; a password that opened the header by itself is cached when `cache` is 1.
int passwordCacheTryOpen(int cache, uint8_t header[kLegacyHeaderSize], int32_t* volumeType, const char* password,
                         int passwordLength, LegacyKeyContext** context);
void passwordCacheWipe();
// Tests: the 404 slot bytes, the lengths and the next slot.
struct PasswordCacheView {
    const uint8_t* slots; // 4 x 101 bytes
    const int32_t* lengths;
    int next;
};
PasswordCacheView passwordCacheView();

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
// The legacy driver client's operations on the core's device handle.
int coreOpenDriver();
BOOL coreDismountDrive(int drive, DWORD* error, int* result);
BOOL coreLockAndDismount(int drive, DWORD* error, int* result);
BOOL coreDismountAll(HWND owner, DWORD* error, int* result);
BOOL coreTestVolumeOpen(const std::string& path, legacy_driver::OpenTest* record);
int coreFillPartitionList(std::vector<std::string>& items);
int coreFillFloppyList(std::vector<std::string>& items);
void coreShowResultMessage(HWND owner, int code);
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
void coreStartupState(int osClass, HANDLE mutex, const std::string& helpFile);
// The help file the start-up found ("" before it).
std::string coreHelpFile();
// Closes the device and the mutex the start-up made and clears the module state.
void coreReleaseState();
