// Helpers of the legacy client's tests: fatal messages by number on standard error (where
// death tests read them), and the client's port into an in-process kernel host.
#pragma once

#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "platform/kernel/host.h"
#include "platform/services/services.h"
#include "platform/win32/device_io.h"
#include "volume/client/volume_utils.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace legacy_testing {

// Stops and deletes the helper service, so that none outlives a test that failed half-way.
inline void RemoveHelperService() {
    // Nothing is reported to the caller. If the manager cannot be opened or the service does not
    // exist, the function just returns, so it can be called whether or not a test left a service
    // behind.
    if (SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        if (SC_HANDLE s = OpenService(manager, legacy_driver::kServiceName, SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS st;
            // The stop goes first because DeleteService only marks a service for deletion, and a
            // running one stays until it has stopped. The result is ignored, since stopping a
            // stopped service fails.
            ControlService(s, SERVICE_CONTROL_STOP, &st);
            DeleteService(s);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(manager);
    }
}

// Answers OK at once, so no test waits for a user, and ignores everything but the number.
inline int MessageIdToStderr(HWND, unsigned id, const char*, const char*, unsigned) {
    fprintf(stderr, "message %u\n", id);
    return VOLUME_IDOK;
}

using namespace hv::kernel;

// The client's own code against the module: a port that reaches this host.
class HostPort : public LegacyDriverPort {
public:
    explicit HostPort(Host* host) : host_(host) {}
    HANDLE OpenControlDevice() override { return OpenName(legacy_driver::kControlDeviceName); }
    HANDLE OpenVolume(const std::string& name) override { return OpenName(name); }
    // Follows DeviceIoControl: FALSE and a last error on failure, TRUE and the byte count on
    // success. A failed call leaves output and returned untouched.
    BOOL Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                 DWORD* returned) override {
        auto it = handles_.find(handle);
        if (it == handles_.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // A null input is sent as empty whatever inputSize says, so the copy below never starts
        // from a null pointer.
        Request r = Control(code, input, input ? inputSize : 0);
        r.output_length = outputSize;
        // The upper 16 bits of a control code are its device type: FSCTL_LOCK_VOLUME, 0x00090018,
        // gives 9.
        if ((code >> 16) == 9) r.major = IRP_MJ_FILE_SYSTEM_CONTROL; // FSCTL_*
        const Reply reply = host_->Send(it->second, r);
        if (!NT_SUCCESS(reply.status)) {
            SetLastError(win32::ErrorFromNtStatus(reply.status));
            return FALSE;
        }
        if (output && !reply.output.empty()) memcpy(output, reply.output.data(), reply.output.size());
        if (returned) *returned = static_cast<DWORD>(reply.output.size());
        SetLastError(0);
        return TRUE;
    }
    void Close(HANDLE handle) override {
        // Erasing the entry makes a second Close of the same handle do nothing.
        auto it = handles_.find(handle);
        if (it == handles_.end()) return;
        host_->Close(&it->second);
        handles_.erase(it);
    }
    // Changes no link and only tells whether the wanted state already holds in the host's list.
    // Adding succeeds if the name exists with the same target, removing if the name is gone; a
    // name with another target fails both. Case is ignored.
    BOOL DefineDosName(const std::string& name, const std::string& target, DosNameChange change) override {
        const bool remove = change == DOS_NAME_REMOVE_EXACT;
        for (const LinkEvent& link : DosDeviceLinks())
            if (UpperAscii(link.link) == UpperAscii("\\DosDevices\\" + name))
                return !remove && UpperAscii(link.target) == UpperAscii(target);
        return remove;
    }
    // Counts instead of sleeping, so retries cost no time and a test can read how often the client
    // waited.
    void Pause(DWORD) override { ++pauses; }
    void Beep() override {}
    int pauses = 0;

private:
    static Request Control(DWORD code, void* input, DWORD size) {
        Request r;
        r.code = code;
        if (size) r.input.assign(static_cast<uint8_t*>(input), static_cast<uint8_t*>(input) + size);
        return r;
    }
    HANDLE OpenName(const std::string& name) {
        OpenDevice handle;
        const NTSTATUS status = host_->Open(name, CurrentProcessRequestor(), &handle);
        if (!NT_SUCCESS(status)) {
            SetLastError(win32::ErrorFromNtStatus(status));
            return INVALID_HANDLE_VALUE;
        }
        // Handles are invented numbers from 100 upwards and are not reused, so a stale one misses
        // in the map instead of reaching a newer device.
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(next_++));
        handles_[h] = handle;
        return h;
    }
    // Borrowed, not owned: the host must outlive the port.
    Host* host_;
    std::map<HANDLE, OpenDevice> handles_;
    int next_ = 100;
};

} // namespace legacy_testing
