// A small library with the two entry points the application object looks up: its version is
// 5.82 and it counts its registrations.
#include <cstdint>

namespace {
int g_register_calls = 0;
}

struct TestDllVersionInfo {
    uint32_t cbSize, dwMajorVersion, dwMinorVersion, dwBuildNumber, dwPlatformID;
};

extern "C" __attribute__((visibility("default"))) int32_t DllGetVersion(TestDllVersionInfo* info) {
    if (!info || info->cbSize != sizeof *info) return static_cast<int32_t>(0x80070057); // E_INVALIDARG
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 82;
    info->dwBuildNumber = 3790;
    info->dwPlatformID = 2;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t DllRegisterServer() {
    ++g_register_calls;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int UiExtTestRegisterCalls() {
    return g_register_calls;
}
