/*
 * Hands out the factory for the mount or the dismount class, and the factory makes the server
 * object that carries out the call. Each object starts with one reference held by the code that
 * made it, which is dropped right after the query for the caller's interface: a refused query thus
 * deletes the object, and a granted one leaves the caller as its owner. The servers work through
 * their own typed method, as the inherited dispatch methods answer E_NOTIMPL. Driver results and
 * Win32 errors travel back as an HRESULT.
 */
#include "legacy/driver/com_servers.h"

#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"

#include <atomic>

namespace {

// The reference count and the dispatch methods both servers share.
template <class Interface> class Server : public Interface {
public:
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        // The count is copied out because the object, m_references with it, may be gone by the
        // return. The atomic decrement lets just one thread see zero.
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, DWORD, void** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, DWORD, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, DWORD, WORD, void*, void*, void*, UINT*) override { return E_NOTIMPL; }

protected:
    Server(REFIID own) : m_own(own) {}
    // Virtual, so that the delete in Release destroys the derived server; protected, so that
    // holders of the object must go through Release.
    virtual ~Server() = default;
    // Knows IUnknown and the server's own interface alone: a query for IDispatch gets null and
    // E_NOINTERFACE, though its methods are there.
    HRESULT Query(REFIID iid, void** object) {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, m_own)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> m_references{1};
    const IID m_own;
};

class MountServer final : public Server<ILegacyMountServer> {
public:
    MountServer() : Server(IID_ILegacyMountServer) {}
    HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, object); }
    // The unnamed third argument is ignored, and the client is given 0 in its place.
    HRESULT Mount(int32_t driveCode, BSTR path, int32_t, BSTR password) override {
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        // The caller says why a mount failed (a wrong password above all): the answer
        // carries the driver's result, or the system's error of a call that failed.
        if (const int opened = client.OpenDriver(); opened != 0)
            return opened == legacy_driver::RESULT_WRONG_VERSION ? LegacyResultHResult(opened)
                                                                 : ErrorAnswer(E_FAIL);
        if (SUCCEEDED(client.MountFromStrings(static_cast<DWORD>(driveCode), path, 0, password))) return S_OK;
        // A result other than RESULT_OK is the driver's own answer. RESULT_OK after a failed mount
        // means that the driver gave no reason, so the system's last error is used.
        if (const int result = client.LastMountRequest().result; result != legacy_driver::RESULT_OK)
            return LegacyResultHResult(result);
        return ErrorAnswer(E_FAIL);
    }

private:
    // The last Win32 error as the answer, else `otherwise`.
    static HRESULT ErrorAnswer(HRESULT otherwise) {
        // Reads the calling thread's last error, so nothing that may change it should come between
        // the failed call and this. The local client is destroyed only after the return value is
        // worked out.
        const DWORD error = GetLastError();
        return error ? HResultFromWin32(error) : otherwise;
    }
};

class DismountServer final : public Server<ILegacyDismountServer> {
public:
    DismountServer() : Server(IID_ILegacyDismountServer) {}
    HRESULT QueryInterface(REFIID iid, void** object) override { return Query(iid, object); }
    HRESULT Dismount(int32_t, int32_t drive) override {
        // Checked before the driver is opened, so a bad drive number gets E_INVALIDARG whether or
        // not the driver is there.
        if (drive < 0 || drive >= legacy_driver::kDrives) return E_INVALIDARG;
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        if (client.OpenDriver() != 0) return E_FAIL;
        DWORD error = 0;
        int result = 0;
        if (client.DismountDrive(drive, &error, &result)) return S_OK;
        // A call that failed says its Win32 error; the driver's refusal (in use, no volume)
        // says its result code.
        if (result == legacy_driver::RESULT_WIN32_ERROR && error) return HResultFromWin32(error);
        // Also reached when the result is RESULT_WIN32_ERROR but no error code came with it.
        return LegacyResultHResult(result);
    }
};

class Factory final : public IClassFactory {
public:
    explicit Factory(bool mount) : m_mount(mount) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // The cast gives both branches a common type, as the two server classes do not convert to
        // each other.
        IUnknown* made = m_mount ? static_cast<IUnknown*>(new MountServer) : new DismountServer;
        const HRESULT hr = made->QueryInterface(iid, object);
        // Drops the reference from new. After a granted query the count goes from 2 to 1, the
        // caller's; after a refused one from 1 to 0, which deletes the server.
        made->Release();
        return hr;
    }
    // Keeps no lock count: locking and unlocking both just succeed.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    // Needs no virtual, as the class is final and deletes itself through its own type.
    ~Factory() = default;
    std::atomic<ULONG> m_references{1};
    const bool m_mount;
};

} // namespace

HRESULT LegacyComGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    const bool mount = IsEqualIID(clsid, CLSID_LegacyMountServer);
    // Decided before anything is allocated; the caller's pointer is already null by then.
    if (!mount && !IsEqualIID(clsid, CLSID_LegacyDismountServer)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory(mount);
    const HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
}
