/*
 * Serves one container file from memory through FUSE and makes its requests wait when a test asks.
 * Start mounts it and runs the request loop on a thread of its own; the callbacks reach the object
 * through Self and read its switches under lock_. The condition variable works both ways: a
 * callback announces that it waits, and a control method wakes it. Release is final, since nothing
 * clears released_ again, and Stop relies on it to get the loop's threads back.
 */
#include "platform/testing/stalling_file_system.h"

#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace hv::testing {

// Works only inside a FUSE callback, where the context belongs to the current request;
// private_data is the `this` that Start gave to fuse_new.
StallingFileSystem* StallingFileSystem::Self() {
    return static_cast<StallingFileSystem*>(fuse_get_context()->private_data);
}

// The callbacks are lambdas without captures because FUSE takes plain function pointers. That lets
// one static table serve every object. The fields are set before the mount, so the first request
// already finds them.
bool StallingFileSystem::Start(const std::string& dir, const std::string& content, uint32_t owner) {
    content_ = content;
    owner_ = owner;
    dir_ = dir;
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
            memset(st, 0, sizeof *st);
            if (strcmp(path, "/") == 0) {
                st->st_mode = S_IFDIR | 0755;
                st->st_nlink = 2;
                return 0;
            }
            if (strcmp(path, "/container.hv") != 0) {
                // Any other name is looked up for as long as lookups are held.
                StallingFileSystem* self = Self();
                std::unique_lock<std::mutex> lock(self->lock_);
                // Only Release ends this wait; ReleaseReads does not. The lookup counts in
                // waiting_, so WaitForStalledReads sees it too.
                if (self->lookupsHeld_ && !self->released_) {
                    ++self->waiting_;
                    self->cv_.notify_all();
                    self->cv_.wait(lock, [&] { return self->released_; });
                    --self->waiting_;
                }
                return -ENOENT;
            }
            st->st_mode = S_IFREG | 0600;
            st->st_nlink = 1;
            st->st_uid = st->st_gid = Self()->owner_;
            st->st_size = static_cast<off_t>(Self()->content_.size());
            return 0;
        };
        o.open = [](const char* path, fuse_file_info* fi) -> int {
            // Direct I/O passes the kernel's page cache by. Otherwise cached pages could answer a
            // read that is meant to stall.
            fi->direct_io = 1;
            return strcmp(path, "/container.hv") == 0 ? 0 : -ENOENT;
        };
        o.read = [](const char*, char* out, size_t size, off_t offset, fuse_file_info*) -> int {
            StallingFileSystem* self = Self();
            std::unique_lock<std::mutex> lock(self->lock_);
            // Only the start of a read counts: with StallReads(4096, 8192), a read of 8192 bytes
            // at 0 is answered, one at 4096 stalls. The default range 0 to 0 matches nothing.
            // After Release the condition still holds, so later reads pass the wait at once and
            // fail as well.
            if (self->stalled_ || (offset >= self->stallFrom_ && offset < self->stallTo_)) {
                ++self->waiting_;
                self->cv_.notify_all();
                self->cv_.wait(lock, [&] { return self->released_; });
                --self->waiting_;
                return -EIO;
            }
            if (offset >= self->holdFrom_ && offset < self->holdTo_ && !self->released_) {
                ++self->waiting_;
                self->cv_.notify_all();
                // An empty range is the sign to go on: ReleaseReads sets both ends to 0. The read
                // is then answered below, unlike a stalled one.
                self->cv_.wait(lock, [&] { return self->holdTo_ <= self->holdFrom_ || self->released_; });
                --self->waiting_;
            }
            if (offset >= static_cast<off_t>(self->content_.size())) return 0;
            // A read across the end is cut short: with 10000 bytes of content, 4096 asked at 8192
            // give 1808.
            const size_t n = std::min(size, self->content_.size() - static_cast<size_t>(offset));
            memcpy(out, self->content_.data() + offset, n);
            return static_cast<int>(n);
        };
        o.write = [](const char*, const char* in, size_t size, off_t offset, fuse_file_info*) -> int {
            StallingFileSystem* self = Self();
            std::unique_lock<std::mutex> lock(self->lock_);
            if (self->writesHeld_ && !self->released_) {
                ++self->heldWrites_;
                self->cv_.notify_all();
                self->cv_.wait(lock, [&] { return !self->writesHeld_ || self->released_; });
                --self->heldWrites_;
            }
            if (!self->released_ && self->writeRate_ > 0) {
                // lock_ must be free here: it is taken again below as `turn`, and a write queued
                // for slowDisk_ would otherwise block the one whose turn it is. The order is
                // slowDisk_ first, then lock_.
                lock.unlock();
                {
                    // One write after the other, each at the rate the disk has when its turn
                    // comes: once the disk is fast again (SlowWrites(0)), the writes queued
                    // behind go at once.
                    std::lock_guard<std::mutex> disk(self->slowDisk_);
                    std::unique_lock<std::mutex> turn(self->lock_);
                    // 131072 bytes at 1048576 bytes a second wait 125000 microseconds. The wait
                    // gives lock_ up, so reads go on meanwhile.
                    if (const size_t rate = self->released_ ? 0 : self->writeRate_; rate > 0)
                        self->cv_.wait_for(turn, std::chrono::microseconds(size * 1000000 / rate),
                                           [&] { return self->released_ || self->writeRate_ == 0; });
                }
                lock.lock();
            }
            // Writes never grow the container. Its size stays fixed after Start, which is why
            // getattr reads it without lock_.
            if (offset + size > self->content_.size()) return -ENOSPC;
            memcpy(self->content_.data() + offset, in, size);
            return static_cast<int>(size);
        };
        return o;
    }();
    // allow_other lets users besides the mounting one in; default_permissions has the kernel check
    // the owner and mode that getattr reports.
    std::vector<std::string> args = {"stalling", "-o", "allow_other,default_permissions"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_ = fuse_new(&fargs, &ops, sizeof ops, this);
    fuse_opt_free_args(&fargs);
    if (!fuse_ || fuse_mount(fuse_, dir.c_str()) != 0) return false;
    loop_ = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        // Each waiting request keeps a thread of the loop, so there must be enough of them for
        // others to be answered meanwhile.
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_mt(fuse_, config);
        fuse_loop_cfg_destroy(config);
    });
    return true;
}

// This and the other methods that only start a hold wake nobody, because no waiter looks for a
// hold to begin; requests see the flag when they arrive.
void StallingFileSystem::Stall() {
    std::lock_guard<std::mutex> lock(lock_);
    stalled_ = true;
}

void StallingFileSystem::HoldLookups() {
    std::lock_guard<std::mutex> lock(lock_);
    lookupsHeld_ = true;
}

// Replaces the earlier range, as there is only one. Reads already stalled keep waiting for
// Release.
void StallingFileSystem::StallReads(off_t from, off_t to) {
    std::lock_guard<std::mutex> lock(lock_);
    stallFrom_ = from;
    stallTo_ = to;
}

void StallingFileSystem::HoldReads(off_t from, off_t to) {
    std::lock_guard<std::mutex> lock(lock_);
    holdFrom_ = from;
    holdTo_ = to;
}

void StallingFileSystem::ReleaseReads() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        holdFrom_ = holdTo_ = 0;
    }
    cv_.notify_all();
}

void StallingFileSystem::HoldWrites() {
    std::lock_guard<std::mutex> lock(lock_);
    writesHeld_ = true;
}

void StallingFileSystem::ReleaseWrites() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        writesHeld_ = false;
    }
    cv_.notify_all();
}

// The wake-up cuts a running wait short only when the rate is 0; with another rate the current
// write finishes its old time and the next one takes the new.
void StallingFileSystem::SlowWrites(size_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(lock_);
    writeRate_ = bytesPerSecond;
    cv_.notify_all();
}

// Counts the writes held at this moment, not all that ever were; false after the minute.
bool StallingFileSystem::WaitForHeldWrites(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return heldWrites_ >= count; });
}

bool StallingFileSystem::WaitForStalledReads(int count) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= count; });
}

void StallingFileSystem::Release() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        released_ = true;
    }
    cv_.notify_all();
}

// Release comes first, because a callback still waiting would keep the loop from ending and the
// join would hang. The object is destroyed only after the join, as the loop uses it until then.
// Clearing fuse_ makes a second call, such as the destructor's, do nothing.
void StallingFileSystem::Stop() {
    if (!fuse_) return;
    Release();
    fuse_exit(fuse_);
    umount2(dir_.c_str(), MNT_DETACH);
    // A request wakes the loop so that it sees its end.
    struct stat st;
    stat((dir_ + "/container.hv").c_str(), &st);
    fuse_unmount(fuse_);
    if (loop_.joinable()) loop_.join();
    fuse_destroy(fuse_);
    fuse_ = nullptr;
}

// The folder must not exist yet, or mkdir fails and so does the call. The volume is copied into
// memory, so writes through the mount leave the file itself unchanged.
bool ServeOnStallingFileSystem(StallingFileSystem& fs, const std::string& volume, const std::string& folder,
                               uint32_t owner) {
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    std::ifstream in(volume, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    return fs.Start(folder, content, owner);
}

} // namespace hv::testing
