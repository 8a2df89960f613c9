// An in-process driver for the client's tests: answers the control requests the client
// sends, with volumes that are containers known by path and password, drives that stay
// busy for a number of dismount requests, and programs that hold containers open. Mounted
// drives are registered in the drive table, so the logical-drive mask follows them.
#pragma once

#include "volume/client/driver_client.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class FakeDriver : public DriverClientPort {
public:
    struct Container {
        std::string password;
        int64_t size = 0;
        int algorithm = 1;
        bool heldOpen = false;      // another program has it open: exclusive opens fail
        bool heldExclusive = false; // ... and shared opens fail too
        bool damaged = false;       // its file system is refused as damaged until a repairing mount
    };
    struct Volume {
        std::u16string listed;
        int64_t size = 0;
        int algorithm = 1;
        int busyFor = 0; // dismount requests without force that answer 7 (-1: always)
        bool exclusive = true;
    };

    FakeDriver();
    ~FakeDriver() override;

    int Connect() override;
    HANDLE SharedHandle() override;
    void Disconnect() override;
    HANDLE Open() override;
    void Close(HANDLE handle) override;
    BOOL Control(HANDLE handle, DWORD code, void* buffer, DWORD size, DWORD* returned) override;

    std::map<std::string, Container> containers; // by the path the client sends
    std::map<int, Volume> volumes;               // by drive number
    std::vector<std::string> cache;
    bool reachable = true;   // the device can be opened
    std::vector<DWORD> sent; // codes of every request
    std::vector<VolumeMountRequest> mounts; // mount requests as received (password kept)
    int connects = 0, disconnects = 0;
    bool open = false;

    int Count(DWORD code) const;
    // Mounts directly, as if another client had.
    void AddVolume(int drive, const std::string& path, int64_t size, int algorithm = 1, int busyFor = 0);

private:
    void Unmount(int drive);
};
