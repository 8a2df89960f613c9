// The host's stop ends within the service's stop wait, whatever its threads wait for. A
// thread that waits for a FUSE request which its file system has already taken cannot be
// interrupted, not even by the host's end: a file system that stops answering (the host's
// own, or one under a container) would keep the host from ending for good. When the clean
// stop does not come in time, the guard aborts, through the kernel's FUSE control folder,
// first the host's own FUSE connections (its disk files and its drives' file systems), then
// those of the file systems under the files it still has open (a user's container on a FUSE
// file system of his own that has not answered for the whole wait), and at last ends the
// host itself, its own mounts detached. With the latter go the FUSE file systems that the
// paths the host is still opening for its clients look into, however they reach them: a
// user's file system that holds a lookup holds the open (and the mount that asked for it)
// before any file is open, and a thread that waits on it would outlive the host's end, a
// process that never ends.
#include "platform/kernel/internal.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace hv::kernel {
namespace {

constexpr const char* kConnections = detail::kFuseConnections;

// Aborts the FUSE connections among `devices`; how many there were.
int AbortConnections(const std::vector<dev_t>& devices) {
    int aborted = 0;
    for (dev_t d : devices) {
        // A connection is named by its device number as the kernel encodes it.
        const std::string name = std::to_string((static_cast<unsigned long>(major(d)) << 20) | minor(d));
        // file-change: the kernel's abort switch of one FUSE connection, no file of anybody's
        std::ofstream abort(std::string(kConnections) + "/" + name + "/abort");
        if (!abort) continue; // not a FUSE file system
        abort << "1";
        abort.flush();
        if (abort) ++aborted;
    }
    return aborted;
}

} // namespace

void GuardStop(int seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto at = [start, seconds](double part) {
        return start + std::chrono::milliseconds(static_cast<long>(seconds * 1000 * part));
    };
    std::thread([=] {
        std::this_thread::sleep_until(at(0.4));
        detail::EnsureFuseControl();
        if (const int n = AbortConnections(detail::HostMountDevices()))
            fprintf(stderr, "kernel-host: the stop is taking long: aborted %d of the host's own FUSE connections\n", n);
        std::this_thread::sleep_until(at(0.6));
        std::vector<dev_t> under = detail::OpenFileDevices();
        if (const int n = AbortConnections(under))
            fprintf(stderr, "kernel-host: the stop is taking long: aborted %d FUSE connections under open containers\n",
                    n);
        if (const int n = AbortConnections(detail::FuseDevicesAlongOpens()))
            fprintf(stderr,
                    "kernel-host: the stop is taking long: aborted %d FUSE connections along paths still being "
                    "opened\n",
                    n);
        std::this_thread::sleep_until(at(0.85));
        fprintf(stderr, "kernel-host: the stop did not end in time: ending the host\n");
        // Drives first: they lie on the disk files.
        std::vector<std::string> points = detail::HostMountPoints();
        std::sort(points.rbegin(), points.rend(), [](const std::string& a, const std::string& b) {
            return a.size() < b.size();
        });
        AbortConnections(detail::HostMountDevices());
        AbortConnections(detail::FuseDevicesAlongOpens());
        for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
        _exit(3);
    }).detach();
}

} // namespace hv::kernel
