// The call shapes of the older generation's two COM servers: the mount server and the
// dismount server, each one class with one interface whose first method after the four
// dispatch methods is its call. A negative result means nothing was mounted or dismounted.
#pragma once

#include "platform/win32/com_runtime.h"
#include "platform/win32/com_types.h"
#include "platform/win32/oleauto.h"

#include <cstdint>

// The dispatch methods every automation interface begins with; the servers answer
// E_NOTIMPL there (their callers bind early).
struct ILegacyDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, DWORD locale, void** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, DWORD locale, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, DWORD locale, WORD flags, void* parameters, void* result,
                           void* exception, UINT* argumentError) = 0;

protected:
    ~ILegacyDispatch() = default;
};

struct ILegacyMountServer : ILegacyDispatch {
    // Mounts the legacy volume at `path` on the drive of `driveCode` with `password`, as the
    // legacy driver client's MountVolume does with no password cache and no folder window.
    virtual HRESULT Mount(int32_t driveCode, BSTR path, int32_t unused, BSTR password) = 0;

protected:
    ~ILegacyMountServer() = default;
};

struct ILegacyDismountServer : ILegacyDispatch {
    // Dismounts the legacy volume of drive `drive` (0..25), as DismountDrive does.
    virtual HRESULT Dismount(int32_t unused, int32_t drive) = 0;

protected:
    ~ILegacyDismountServer() = default;
};

inline constexpr CLSID CLSID_LegacyMountServer = {
    0xFE85506F, 0x7E1F, 0x417D, {0xAC, 0xFA, 0x33, 0x0C, 0x93, 0xC9, 0x36, 0x23}};
inline constexpr IID IID_ILegacyMountServer = {
    0x8FE361A3, 0xD04C, 0x4B6F, {0x8D, 0xD2, 0x7B, 0x46, 0x0D, 0xC9, 0x56, 0x05}};
inline constexpr CLSID CLSID_LegacyDismountServer = {
    0xB3CF3C7A, 0x3A9B, 0x4BB3, {0xAE, 0x0C, 0x00, 0xB0, 0xEF, 0x1C, 0xD2, 0xA1}};
inline constexpr IID IID_ILegacyDismountServer = {
    0x0D39D9F6, 0x6A2B, 0x4636, {0xAC, 0x45, 0x9E, 0x66, 0x8E, 0x21, 0x0E, 0xC6}};

// What a server answers when the driver refused the call: the driver's result code (of the
// legacy protocol) in a failure of the interface facility, so that the caller can say why.
// A call that failed in the system answers its Win32 error as an HRESULT instead.
inline HRESULT LegacyResultHResult(int result) {
    return MAKE_HRESULT(1, 4, 0x200 + (result & 0xFF));
}
// The driver's result code in a server's answer; 0 when the answer carries none.
inline int LegacyResultOf(HRESULT answer) {
    const auto code = static_cast<uint32_t>(answer);
    return (code & 0xFFFFFF00u) == static_cast<uint32_t>(MAKE_HRESULT(1, 4, 0x200))
               ? static_cast<int>(code & 0xFF)
               : 0;
}

// The servers' library, a file of the host install folder.
inline constexpr char kLegacyComLibrary[] = "halvcom.so";
