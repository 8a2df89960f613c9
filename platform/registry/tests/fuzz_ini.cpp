// Fuzz target: an INI file from anyone, read the ways the suite reads one (the lists of
// sections and keys, a string, a number) and changed once.
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {
// Set once before the first input; each input then overwrites this same file.
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = hv::testing::ProcessSandbox() + "/fuzz.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // If the write fails the input is skipped, so results never come from an earlier input's
    // contents.
    if (hv::files::ReplaceFileContents(g_file, data, size) != ERROR_SUCCESS) return 0;
    std::vector<char> buffer(4096);
    // A null section asks for the list of names. Building a string from the buffer stops at the
    // first NUL, which picks the first name.
    GetPrivateProfileString(nullptr, nullptr, "", buffer.data(), static_cast<DWORD>(buffer.size()), g_file.c_str());
    const std::string first_section(buffer.data());
    GetPrivateProfileString(first_section.c_str(), nullptr, "", buffer.data(), static_cast<DWORD>(buffer.size()),
                            g_file.c_str());
    const std::string first_key(buffer.data());
    GetPrivateProfileString(first_section.c_str(), first_key.c_str(), "none", buffer.data(),
                            static_cast<DWORD>(buffer.size()), g_file.c_str());
    GetPrivateProfileInt(first_section.c_str(), first_key.c_str(), 7, g_file.c_str());
    // The size is given as 8 although the buffer is larger, so values longer than 7 characters
    // take the truncation path.
    GetPrivateProfileString("Settings", "Language", "", buffer.data(), 8, g_file.c_str());
    // An existing section is edited when the file has one; otherwise "Settings" is used.
    WritePrivateProfileString(first_section.empty() ? "Settings" : first_section.c_str(), "Written", "1",
                              g_file.c_str());
    return 0;
}
