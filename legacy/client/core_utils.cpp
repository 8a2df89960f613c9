/*
 * Opens legacy headers with a typed or cached password, turns command lines into options and
 * values, forwards volume and driver work to the legacy client code, and brings up the helper
 * service. State lives in the caller's LegacyCoreContext: each driver operation builds a
 * short-lived CLegacyDriverClient over core.driver, so a device opened by one call is there for
 * the next. For options, commandLineSplit makes the arguments, argumentLookup finds the option and
 * the offset of its value, and argumentValue uses that offset to fetch it. coreReleaseState ends
 * the use of the handles and also runs from the context's destructor.
 */
#include "legacy/client/core_utils.h"

#include "legacy/client/legacy_volume.h"
#include "platform/services/services.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"
#include "volume/secure_wipe.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int kCacheSlots = LegacyPasswordCache::kSlots;
constexpr size_t kSlotBytes = LegacyPasswordCache::kSlotBytes;

// legacyHeaderOpen leaves the header alone when it fails, so each attempt reads the same bytes.
int OpenWith(uint8_t header[kLegacyHeaderSize], const uint8_t* password, size_t length, int32_t* volumeType,
             LegacyKeyContext** context) {
    char text[kSlotBytes];
    // The clamp keeps the terminator inside the buffer: at most 100 characters are copied, so the
    // zero lands at index 100 of 101 at the latest.
    const size_t n = length < kLegacyCorePasswordMax ? length : kLegacyCorePasswordMax;
    memcpy(text, password, n);
    text[n] = 0;
    const int result = legacyHeaderOpen(header, text, volumeType, context);
    // The stack copy is overwritten on success and failure alike, before the result goes back, so
    // the password does not linger in this frame.
    hv::SecureFill(text, 0xFF, sizeof text);
    hv::SecureWipe(text, sizeof text);
    return result;
}

} // namespace

LegacyPasswordCache::~LegacyPasswordCache() { passwordCacheWipe(*this); }

LegacyCoreContext::~LegacyCoreContext() { coreReleaseState(*this); }

void coreGlobalsSet(LegacyCoreContext& core, HANDLE mutex, HANDLE device, int) {
    core.driver.mutex.reset(mutex);
    core.driver.device = device;
    core.ownTexts = true;
}

void coreGlobalsClear(LegacyCoreContext& core) {
    core.osClass = 0;
    core.driver.device = INVALID_HANDLE_VALUE;
    core.ownTexts = false;
    core.driver.mutex.release(); // forgotten, not closed
}

HANDLE coreDeviceHandle(const LegacyCoreContext& core) { return core.driver.device; }
HANDLE coreMutexHandle(const LegacyCoreContext& core) { return core.driver.mutex.get(); }
int coreOsClass(const LegacyCoreContext& core) { return core.osClass; }

// ---- password cache ----------------------------------------------------------------------------
int passwordCacheTryOpen(LegacyPasswordCache& passwords, int cache, uint8_t header[kLegacyHeaderSize],
                         int32_t* volumeType, const char* password, int passwordLength, LegacyKeyContext** context) {
    // A zero or negative length counts as an empty password, and a longer one is cut to the slot's
    // capacity. Exactly that many bytes are read from the password, so the length must not exceed
    // what the caller's buffer holds.
    size_t length = passwordLength > 0 ? static_cast<size_t>(passwordLength) : 0;
    if (length > kLegacyCorePasswordMax) length = kLegacyCorePasswordMax;
    int result = OpenWith(header, reinterpret_cast<const uint8_t*>(password ? password : ""), length, volumeType,
                          context);
    // Noted before the loop overwrites the result: when a cached password opens the header, the
    // typed one was wrong and must not enter the cache.
    const bool openedByItself = result == LEGACY_HEADER_OK;
    // Cached passwords are tried only while the answer is "wrong password"; success or any other
    // error ends the search and is returned as it is.
    for (int i = 0; result == LEGACY_HEADER_WRONG_PASSWORD && i < kCacheSlots; ++i)
        if (passwords.lengths[i] > 0)
            result = OpenWith(header, passwords.slots[i], static_cast<size_t>(passwords.lengths[i]), volumeType, context);
    if (cache == 1 && length > 0 && openedByItself) {
        // A password already held is not stored twice, as a second copy would push another one
        // out.
        for (int i = 0; i < kCacheSlots; ++i)
            if (passwords.lengths[i] == static_cast<int32_t>(length) && memcmp(passwords.slots[i], password, length) == 0)
                return result;
        // Slots are filled in turn, so with four of them the fifth password replaces the first:
        // next goes from 3 to (3 + 1) % 4 = 0. The whole slot is wiped beforehand so that a
        // shorter password leaves no tail of a longer one.
        uint8_t* slot = passwords.slots[passwords.next];
        hv::SecureWipe(slot, kSlotBytes);
        memcpy(slot, password, length);
        passwords.lengths[passwords.next] = static_cast<int32_t>(length);
        passwords.next = (passwords.next + 1) % kCacheSlots;
    }
    return result;
}

void passwordCacheWipe(LegacyPasswordCache& cache) {
    hv::SecureFill(cache.slots, 0xFF, sizeof cache.slots);
    hv::SecureWipe(cache.slots, sizeof cache.slots);
    // The lengths end at 0, the mark by which passwordCacheTryOpen skips a slot.
    for (int32_t& length : cache.lengths) length = -1;
    for (int32_t& length : cache.lengths) length = 0;
    cache.next = 0;
}

// ---- command lines ------------------------------------------------------------------------------
int commandLineSplit(const char* line, std::vector<std::string>* arguments) {
    // Arguments are gathered locally, so a line that fails leaves the caller's vector as it was.
    std::vector<std::string> out;
    std::string current;
    const char* p = line ? line : "";
    auto append = [&](char c) {
        // The limit holds for quoted and plain characters together: the 257th character of one
        // argument fails the whole line.
        if (current.size() >= kLegacyMaxArgumentChars) return false;
        current += c;
        return true;
    };
    // The loop stops at the sixteenth argument; the rest of the line is ignored, even an unclosed
    // quote in it.
    while (*p && out.size() < static_cast<size_t>(kLegacyMaxArguments)) {
        const char c = *p++;
        if (c == ' ') {
            // Runs of spaces add nothing because an empty argument is never stored; for the same
            // reason a bare pair of quotes yields no argument.
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else if (c == '"') {
            // Quotes do not end an argument, they only protect spaces: /v"my file" becomes the
            // single argument /vmy file.
            while (*p && *p != '"')
                if (!append(*p++)) return 0;
            if (!*p) return 0; // never closed
            ++p;
        } else if (!append(c)) {
            return 0;
        }
    }
    // The last argument has no space after it to store it, so it is stored here.
    if (!current.empty() && out.size() < static_cast<size_t>(kLegacyMaxArguments)) out.push_back(std::move(current));
    if (arguments) *arguments = out;
    return static_cast<int>(out.size());
}

int argumentPrefixLength(const char* argument) {
    if (!argument) return 0;
    if (argument[0] == '/') return 1;
    // The double dash must be tested before the single one, which would match it too and answer 1.
    if (argument[0] == '-' && argument[1] == '-') return 2;
    if (argument[0] == '-') return 1;
    return 0;
}

namespace {
// The first entry whose name begins the argument and no later entry's name does too.
int MatchNames(const LegacyOption* table, int count, const std::string& argument, bool useLong) {
    // The length is bounded by the field size because a name may fill its field without a
    // terminating zero. An empty name matches nothing; otherwise it would begin every argument.
    auto prefixOf = [&](int i) {
        const char* name = useLong ? table[i].longName : table[i].shortName;
        const size_t n = strnlen(name, useLong ? sizeof table[i].longName : sizeof table[i].shortName);
        return n > 0 && argument.compare(0, n, name, n) == 0;
    };
    for (int i = 0; i < count; ++i) {
        if (!prefixOf(i)) continue;
        bool later = false;
        // In effect the last matching entry wins, not the longest, so a name that begins another
        // must stand before it in the table. With "/p" before "/pa", the argument "/pa5" finds
        // "/pa"; in the reverse order it would find "/p" with the value "a5".
        for (int j = i + 1; j < count && !later; ++j) later = prefixOf(j);
        if (!later) return i;
    }
    return -1;
}
} // namespace

int argumentLookup(const LegacyOption* table, int count, const char* argument, int* valueOffset) {
    // Only this copy is lowered, so the names in the table must be lower case to match. The length
    // stays the same, so the offset also fits the original argument, where the value keeps its
    // case.
    std::string lower = argument ? argument : "";
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool useLong = true;
    int entry = MatchNames(table, count, lower, true);
    // Short names are tried only when no long name matches, so "/volume" is not taken for "/v"
    // followed by "olume".
    if (entry < 0) {
        useLong = false;
        entry = MatchNames(table, count, lower, false);
    }
    if (entry < 0) return -1;
    const char* name = useLong ? table[entry].longName : table[entry].shortName;
    const size_t n = strnlen(name, useLong ? sizeof table[entry].longName : sizeof table[entry].shortName);
    // With the short name "/v", the argument "/vx" gives offset 2 and "/v" alone gives 0, which
    // tells argumentValue to look at the next argument.
    if (valueOffset) *valueOffset = lower.size() == n ? 0 : static_cast<int>(n);
    // The unsigned cast keeps an identifier from being negative and so from being confused with
    // -1, the answer for no match.
    return static_cast<unsigned char>(table[entry].shortName[1]);
}

int argumentValue(const std::vector<std::string>& arguments, int valueOffset, int* index, int count,
                  char* destination, size_t destinationSize) {
    // The index is checked against both the caller's count and the vector, so a count larger than
    // the vector cannot lead past its end.
    if (!index || *index < 0 || *index >= count || *index >= static_cast<int>(arguments.size())) return 0;
    std::string value;
    if (valueOffset != 0) {
        const std::string& current = arguments[static_cast<size_t>(*index)];
        if (static_cast<size_t>(valueOffset) > current.size()) return 0;
        value = current.substr(static_cast<size_t>(valueOffset));
    } else {
        const int next = *index + 1;
        if (next >= count || next >= static_cast<int>(arguments.size())) return 0;
        // An argument with an option prefix is not taken as a value, so a value that itself starts
        // with '/' or '-' has to be attached to its option.
        if (argumentPrefixLength(arguments[static_cast<size_t>(next)].c_str()) != 0) return 0;
        value = arguments[static_cast<size_t>(next)];
        *index = next;
    }
    // Without a destination the answer is still 1 and the index still moves, so a caller can step
    // over a value it does not want.
    if (destination && destinationSize) {
        const size_t n = value.size() < destinationSize - 1 ? value.size() : destinationSize - 1;
        memcpy(destination, value.data(), n);
        destination[n] = 0;
    }
    return 1;
}

std::string argumentUsageText(const LegacyOption* table, int count) {
    std::string text;
    // The size is tested before a line is added, and a line is at most 32 characters (16 + 7 + 8 +
    // 1), so the text can pass the limit slightly and is cut to 8191 afterwards.
    for (int i = 0; i < count && text.size() < 8192; ++i) {
        text += std::string(table[i].longName, strnlen(table[i].longName, sizeof table[i].longName));
        text += "       ";
        text += std::string(table[i].shortName, strnlen(table[i].shortName, sizeof table[i].shortName));
        text += "\n";
    }
    if (text.size() > 8191) text.resize(8191);
    return text;
}

// ---- procedural volume operations ------------------------------------------------------------------
const char kLegacyCoreBlankLabel[12] = "           ";

std::string coreNormalizeVolumePath(const std::string& path, BOOL* isDevice) {
    return CLegacyDriverClient::NormalizeVolumePath(path, isDevice, ".vol");
}

int coreCreateVolume(const std::string& target, BOOL isDevice, int64_t sizeBytes, int32_t volumeType,
                     const char* password, int32_t cipherId, int32_t prfSelector, LegacyFormatParams* params) {
    return legacyCreateVolume(target, isDevice != FALSE, sizeBytes, volumeType, password, cipherId, prfSelector,
                              params, kLegacyCoreBlankLabel);
}

BOOL coreChangePassword(const std::string& path, const char* oldPassword, const char* newPassword) {
    BOOL isDevice = FALSE;
    // Normalizing also settles whether the path names a device, which legacyChangePassword has to
    // be told.
    const std::string target = coreNormalizeVolumePath(path, &isDevice);
    return legacyChangePassword(target, isDevice != FALSE, oldPassword, newPassword);
}

// ---- procedural driver operations ---------------------------------------------------------------
int coreOpenDriver(LegacyCoreContext& core) { return CLegacyDriverClient(core.driver).OpenDriver(); }

BOOL coreDismountDrive(LegacyCoreContext& core, int drive, DWORD* error, int* result) {
    return CLegacyDriverClient(core.driver).DismountDrive(drive, error, result);
}

BOOL coreLockAndDismount(LegacyCoreContext& core, int drive, DWORD* error, int* result) {
    return CLegacyDriverClient(core.driver).LockAndDismount(drive, error, result);
}

BOOL coreDismountAll(LegacyCoreContext& core, HWND owner, DWORD* error, int* result) {
    return CLegacyDriverClient(core.driver).DismountAll(owner, error, result);
}

BOOL coreTestVolumeOpen(LegacyCoreContext& core, const std::string& path, legacy_driver::OpenTest* record) {
    return CLegacyDriverClient(core.driver).TestVolumeOpen(path, record);
}

int coreFillPartitionList(LegacyCoreContext& core, std::vector<std::string>& items) {
    return CLegacyDriverClient(core.driver).FillPartitionList(items);
}

int coreFillFloppyList(LegacyCoreContext& core, std::vector<std::string>& items) {
    return CLegacyDriverClient(core.driver).FillFloppyList(items);
}

void coreShowResultMessage(LegacyCoreContext& core, HWND owner, int code) {
    CLegacyDriverClient(core.driver).ShowResultMessage(owner, code);
}

void coreFatalError(unsigned textId) { FatalErrorExit(textId); }

void* coreAllocate(size_t size) { return AllocOrDie(size); }

// ---- the helper service -----------------------------------------------------------------------------
namespace {
constexpr int kServiceChecks = 3;

int ServiceFailure(SC_HANDLE service, SC_HANDLE manager) {
    // The error is saved first and set again after the closes, since closing a handle may replace
    // it and ShowLastWin32Error would then report the wrong one. Call this straight after the
    // failing function; its 0 is the caller's own answer.
    const DWORD error = GetLastError();
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    SetLastError(error);
    ShowLastWin32Error(nullptr);
    return 0;
}
} // namespace

int coreStartHelperService() {
    // Records whether full access to the service manager was granted; it decides the rights asked
    // for on the service and whether creating or starting it is tried at all.
    bool mayChange = true;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        mayChange = false;
        // The service manager here has no database lock to query: connecting and enumerating
        // are what an ordinary user gets.
        manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    }
    if (!manager) return ServiceFailure(nullptr, nullptr);
    const DWORD access = mayChange ? SERVICE_ALL_ACCESS : SERVICE_QUERY_STATUS;
    SC_HANDLE service = OpenService(manager, legacy_driver::kServiceName, access);
    // Only a missing service is created; any other failure to open it, such as denied access,
    // falls through to the error report below.
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        if (!mayChange) coreFatalError(25015);
        // This is reached only with full access, because coreFatalError does not return. Creating
        // a service does not start it, even with automatic start, so the status check below still
        // has to.
        SC_HANDLE created = CreateService(manager, legacy_driver::kServiceName, "Halvorn Services", SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          "halvdnt.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!created) return ServiceFailure(nullptr, manager);
        CloseServiceHandle(created);
        service = OpenService(manager, legacy_driver::kServiceName, access);
    }
    if (!service) return ServiceFailure(nullptr, manager);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return ServiceFailure(service, manager);
    // A service already on its way up is not started again. It is not waited for either, as the
    // wait belongs to a start made here, so the answer for it is 0.
    if (status.dwCurrentState != SERVICE_RUNNING && status.dwCurrentState != SERVICE_START_PENDING) {
        if (!mayChange) coreFatalError(25016);
        // Another process may start the service between the query and this call; that error
        // therefore counts as success.
        if (!StartService(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
            return ServiceFailure(service, manager);
        // Starting returns before the service is up, so its state is asked up to three times with
        // a pause after each query that does not find it running. The last state read decides the
        // answer.
        for (int check = 0; check < kServiceChecks; ++check) {
            if (!QueryServiceStatus(service, &status)) return ServiceFailure(service, manager);
            if (status.dwCurrentState == SERVICE_RUNNING) break;
            LegacyPause(1000);
        }
    }
    const int running = status.dwCurrentState == SERVICE_RUNNING ? 1 : 0;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return running;
}

// ---- password fields --------------------------------------------------------------------------------
bool corePasswordFieldsAcceptable(int volumeType, const std::string& password, const std::string& repeated) {
    if (password != repeated || password.size() > kLegacyCorePasswordMax) return false;
    if (volumeType == LEGACY_VOLUME_SFS) {
        const size_t space = password.find(' ');
        // The search for npos comes before the addition, as npos + 1 wraps to 0 and would pass the
        // last test. The first space is enough to look at: "secret pass" has it at 6 and 7 < 11
        // holds, while "longpasswd " has it at 10 and 11 < 11 fails.
        return password.size() >= 10 && space != std::string::npos && space + 1 < password.size();
    }
    return password.size() >= 8;
}

// ---- start-up and clean-up --------------------------------------------------------------------------
void coreStartupState(LegacyCoreContext& core, int osClass, HANDLE mutex, const std::string& helpFile) {
    core.osClass = osClass;
    core.driver.mutex.reset(mutex);
    core.helpFile = helpFile;
}

std::string coreHelpFile(const LegacyCoreContext& core) { return core.helpFile; }

void coreReleaseState(LegacyCoreContext& core) {
    // Closing must come before coreGlobalsClear, which merely forgets the handles; the other way
    // round they would stay open with nothing left to close them.
    core.driver.Close();
    core.helpFile.clear();
    coreGlobalsClear(core);
}
