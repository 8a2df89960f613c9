// halvcom.so: the library of the older generation's mount and dismount servers, loaded by
// CoCreateInstance from the host install folder.
#include "legacy/driver/com_servers.h"
#include "platform/services/com_servers.h"
#include "volume/client/volume_utils.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                            void** object) {
    // The servers have no window: what their client would show goes to standard error (the
    // caller learns of the failure from the negative result).
    static const bool bound = (BindVolumeConsole(), true);
    (void)bound;
    return LegacyComGetClassObject(clsid, iid, object);
}

// Registers both classes for this library of the host install folder (the suite calls it
// when it starts the legacy driver's service).
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    for (const CLSID* clsid : {&CLSID_LegacyMountServer, &CLSID_LegacyDismountServer}) {
        const LONG rc = hv::services::RegisterComServer(*clsid, kLegacyComLibrary);
        if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    }
    return S_OK;
}
