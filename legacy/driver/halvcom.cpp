// halvcom.so: the library of the older generation's mount and dismount servers, loaded by
// CoCreateInstance from the host install folder.
#include "legacy/driver/com_servers.h"
#include "volume/client/volume_utils.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,
                                                                            void** object) {
    // The servers have no window: what their client would show goes to standard error (the
    // caller learns of the failure from the negative result).
    static const bool bound = (BindVolumeConsole(), true);
    (void)bound;
    return LegacyComGetClassObject(clsid, iid, object);
}
