// The older generation's mount and dismount servers: classes of the library halvcom.so,
// which hands them out through DllGetClassObject. Each object is made for one call and
// works through a legacy driver client of its own.
#pragma once

#include "legacy/client/legacy_com.h"

// The class factory of either server (IID_IClassFactory or IID_IUnknown), else
// CLASS_E_CLASSNOTAVAILABLE for another class, E_NOINTERFACE for another interface.
HRESULT LegacyComGetClassObject(REFCLSID clsid, REFIID iid, void** object);
