// Fuzz target: settings records read from a tampered user hive. The input is a list of
// values, each put under one of the records' keys: [key index][type][name length][name]
// [data length, 2 bytes][data]; then every record of the user is loaded.
#include "components/records/mount_records.h"
#include "components/records/settings_records.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"

#include <cstdint>
#include <string>

namespace {
// Count and the numbered entries can be set independently, so the list may claim more or fewer
// entries than there are subkeys.
const char* const kKeys[] = {
    GENERAL_SETTINGS_KEY,
    SHREDDER_SETTINGS_KEY,
    MOUNT_LIST_KEY,
    MOUNT_LIST_KEY "\\DriveList",
    MOUNT_LIST_KEY "\\DriveList\\0",
    MOUNT_LIST_KEY "\\DriveList\\1",
    MOUNT_LIST_KEY "\\DriveList\\2",
};
constexpr DWORD kTypes[] = {REG_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ, REG_EXPAND_SZ, REG_NONE};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hv::testing::ProcessSandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Clears what the previous input wrote, so a result depends on the current input alone.
    RegDeleteTree(HKEY_CURRENT_USER, "Software\\Pellory");
    size_t at = 0;
    // Hands out the next n bytes, or null without moving when fewer remain. A request for zero
    // bytes succeeds even at the end of the input.
    const auto take = [&](size_t n) -> const uint8_t* {
        if (size - at < n) return nullptr;
        const uint8_t* p = data + at;
        at += n;
        return p;
    };
    for (int values = 0; values < 64; ++values) {
        const uint8_t* head = take(3);
        if (!head) break;
        // The remainder makes any byte a valid index: with seven keys, 9 selects index 2, the
        // mount key.
        const char* key_path = kKeys[head[0] % (sizeof kKeys / sizeof *kKeys)];
        const DWORD type = kTypes[head[1] % (sizeof kTypes / sizeof *kTypes)];
        const uint8_t* name = take(head[2] % 40);
        if (!name) break;
        const uint8_t* length = take(2);
        if (!length) break;
        // The length is stored low byte first (10 01 hex is 272) and cut to what is left, so the
        // take below cannot fail.
        const size_t n = std::min<size_t>(size - at, length[0] | (length[1] << 8));
        const uint8_t* value = take(n);
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, key_path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                           nullptr) != ERROR_SUCCESS)
            continue;
        // The name ends at its first zero byte. Type and data are chosen separately, so a
        // REG_DWORD may carry any number of bytes.
        RegSetValueEx(key, std::string(reinterpret_cast<const char*>(name), head[2] % 40).c_str(), 0, type, value,
                      static_cast<DWORD>(n));
        RegCloseKey(key);
    }
    // Return codes are ignored because malformed values may fail to load; only a crash or a
    // sanitizer report counts.
    GeneralSettings general;
    general.Load();
    ShredderSettings shredder;
    shredder.Load();
    MountListSettings mounts;
    mounts.Load();
    return 0;
}
