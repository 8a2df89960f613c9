/*
 * Carries a mount or dismount to a COM server made for that one call, turns failures into the text
 * a window shows, and edits the registered disk list afterwards. A caller first looks at *created:
 * when it is false the HRESULT goes to ServerNotCreatedText, otherwise a negative HRESULT from a
 * mount goes to MountFailedText. The list is changed separately, by ForgetDriveLetter after a
 * dismount and RecordDriveOf after a mount, both through UpdateMountList.
 */
#include "legacy/ui/mount_servers.h"

#include "legacy/client/legacy_com.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/ui/mount_list_settings.h"
#include "platform/win32/utf8.h"
#include "platform/win32/win32.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hv::legacy {
namespace {
// Writes through a volatile pointer, so the stores stay even though the buffer is freed without
// being read again.
void Wipe(void* data, size_t size) {
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = 0;
}
} // namespace

HRESULT MountThroughServer(DWORD driveCode, const std::string& path, const CString& password, bool* created) {
    void* object = nullptr;
    const HRESULT made =
        CoCreateInstance(CLSID_LegacyMountServer, nullptr, CLSCTX_SERVER, IID_ILegacyMountServer, &object);
    *created = SUCCEEDED(made) && object;
    // A success code that came with a null object counts as not created and becomes E_FAIL, so the
    // caller still receives a failure.
    if (!*created) return FAILED(made) ? made : E_FAIL;
    auto* server = static_cast<ILegacyMountServer*>(object);
    const std::u16string widePath = win32::Utf8ToUtf16(path);
    std::u16string widePassword = win32::Utf8ToUtf16(std::string_view(password.data(), password.size()));
    BSTR pathText = SysAllocString(widePath.c_str());
    BSTR passwordText = SysAllocString(widePassword.c_str());
    // The BSTR now holds its own copy, so this intermediate one can go before the server is
    // called.
    Wipe(widePassword.data(), widePassword.size() * sizeof(char16_t));
    const HRESULT result = server->Mount(static_cast<int32_t>(driveCode), pathText, 0, passwordText);
    server->Release();
    // SysAllocString gives null when memory runs out, hence the test. The byte length has to be
    // read while the string still exists.
    if (passwordText) Wipe(passwordText, SysStringByteLen(passwordText));
    SysFreeString(passwordText);
    SysFreeString(pathText);
    return result;
}

std::string ServerNotCreatedText(bool mount, HRESULT made) {
    std::string reason;
    const auto code = static_cast<uint32_t>(made);
    switch (code) {
    case static_cast<uint32_t>(REGDB_E_CLASSNOTREG):
        reason = "Class not registered";
        break;
    case static_cast<uint32_t>(CO_E_DLLNOTFOUND):
        reason = "DLL could not be found.";
        break;
    case static_cast<uint32_t>(CO_E_ERRORINDLL):
        reason = "Error in the DLL";
        break;
    case static_cast<uint32_t>(E_NOINTERFACE):
        reason = "No such interface supported";
        break;
    case static_cast<uint32_t>(CO_E_NOTINITIALIZED):
        reason = "CoInitialize has not been called.";
        break;
    // For example 0x80070005 has 0x8007 in its upper half, so its lower half, 5, is looked up as
    // the Win32 error "access denied". E_FAIL, 0x80004005, gets the unspecified text.
    default:
        // A Win32 error carried as a result (access denied, out of memory...).
        reason = (code >> 16) == 0x8007 ? win32::ErrorText(code & 0xFFFFu) : "Unspecified error";
        break;
    }
    char number[16];
    snprintf(number, sizeof number, "0x%08X", code);
    return std::string("The ") + (mount ? "mount" : "dismount") +
           " server of Halvorn Driver Services could not be started, so the disk was not " +
           (mount ? "mounted" : "dismounted") + ".\n\n" + reason + " (" + number + ")";
}

std::string MountFailedText(HRESULT result) {
    std::string text = "Disk Mount operations failed";
    const auto code = static_cast<uint32_t>(result);
    std::string reason;
    // A driver result is tried first, then a Win32 code; when neither applies the text stays at
    // its first line.
    if (const int driver = LegacyResultOf(result); driver != 0)
        reason = CLegacyDriverClient::ResultMessageText(driver);
    else if ((code >> 16) == 0x8007)
        reason = win32::ErrorText(code & 0xFFFFu);
    if (!reason.empty()) text += "\n\n" + reason;
    return text;
}

HRESULT DismountThroughServer(int drive, bool* created) {
    void* object = nullptr;
    const HRESULT made =
        CoCreateInstance(CLSID_LegacyDismountServer, nullptr, CLSCTX_SERVER, IID_ILegacyDismountServer, &object);
    *created = SUCCEEDED(made) && object;
    if (!*created) return FAILED(made) ? made : E_FAIL;
    auto* server = static_cast<ILegacyDismountServer*>(object);
    const HRESULT result = server->Dismount(0, drive);
    server->Release();
    return result;
}

void ForgetDriveLetter(char letter) {
    UpdateMountList([letter](MountListSettings& record) {
        for (int i = 0; i < record.m_List.GetCount(); ++i) {
            CMountEntry& entry = record.m_List.GetAt(i);
            // Compares the first character without regard to case, so 'e' matches an entry "E:\".
            // The casts matter because toupper is undefined for negative char values.
            if (!entry.Drive.empty() && toupper(static_cast<unsigned char>(entry.Drive[0])) ==
                                            toupper(static_cast<unsigned char>(letter))) {
                entry.Drive.clear();
                record.Save();
            }
        }
    });
}

void RecordDriveOf(const std::string& file, const std::string& drive) {
    UpdateMountList([&](MountListSettings& record) {
        for (int i = 0; i < record.m_List.GetCount(); ++i) {
            CMountEntry& entry = record.m_List.GetAt(i);
            // The path must match exactly, case included; with no match nothing is added or saved.
            if (entry.FileName == file) {
                entry.Drive = drive;
                record.Save();
            }
        }
    });
}

} // namespace hv::legacy
