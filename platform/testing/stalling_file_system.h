// A FUSE file system served by the test process itself, holding one file, a container
// ("container.hv"), whose reads stop being answered when told (as any user's own FUSE file
// system can): they wait until released, then fail. Unlike hv_stall_fs (stalling_mount.h),
// it can hold reads of a part of the file only, so a container answers its header and
// stalls on its data; or it can hold the lookups of other names, as a file system that holds
// whoever looks at a path through it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct fuse;

namespace hv::testing {

class StallingFileSystem {
public:
    StallingFileSystem() = default;
    StallingFileSystem(const StallingFileSystem&) = delete;
    StallingFileSystem& operator=(const StallingFileSystem&) = delete;
    ~StallingFileSystem() { Stop(); }

    // Mounts the file system at `dir` (for every user, its container given to `owner`, 0600)
    // with `content` as the container. False when it could not be mounted.
    bool Start(const std::string& dir, const std::string& content, uint32_t owner);
    // Every read from now on stalls.
    void Stall();
    // Lookups of any name but the container's wait (count as stalled reads) until released,
    // then find nothing.
    void HoldLookups();
    // Reads that start in [from, to) stall from the start.
    void StallReads(off_t from, off_t to);
    // Reads that start in [from, to) wait from now on (counted as stalled reads) until
    // ReleaseReads, then are answered: a container whose machine is slow to answer but gets on.
    void HoldReads(off_t from, off_t to);
    void ReleaseReads();
    // Every write from now on waits (as on a container its machine is slow to take writes
    // on) until ReleaseWrites, then goes on.
    void HoldWrites();
    void ReleaseWrites();
    // Every write from now on (a held one once it goes on) takes its time, one after the
    // other, at `bytesPerSecond`, as on a container whose disk is slow but gets on; 0: as
    // they come.
    void SlowWrites(size_t bytesPerSecond);
    // Until `count` writes are held (at most a minute).
    bool WaitForHeldWrites(int count);
    // Until `count` reads wait unanswered (at most a minute).
    bool WaitForStalledReads(int count);
    // Waiting reads fail, and so do those that come later.
    void Release();
    // Releases the reads, detaches the file system and ends its loop.
    void Stop();

private:
    static StallingFileSystem* Self();

    std::string content_, dir_;
    uint32_t owner_ = 0;
    std::mutex lock_;
    std::condition_variable cv_;
    bool stalled_ = false, released_ = false, lookupsHeld_ = false, writesHeld_ = false;
    off_t stallFrom_ = 0, stallTo_ = 0, holdFrom_ = 0, holdTo_ = 0;
    size_t writeRate_ = 0;
    std::mutex slowDisk_; // the slow writes go down one at a time
    int waiting_ = 0, heldWrites_ = 0;
    fuse* fuse_ = nullptr;
    std::thread loop_;
};

// Serves the container file `volume` as container.hv of `fs`, mounted at `folder` (made
// here), for `owner`.
bool ServeOnStallingFileSystem(StallingFileSystem& fs, const std::string& volume, const std::string& folder,
                               uint32_t owner);

} // namespace hv::testing
