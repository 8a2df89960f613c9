// A device that works ahead of the file system. On a drive, the device is the drive's disk
// file, served by the kernel host: each transfer is a trip through the host and the volume's
// encryption. Answering a file write once its data is kept here lets the next write come in
// (its own trip through the kernel) while this one goes down; reading the next stretches of
// a file read in order while the last one is handed back does the same for reads, and two
// reads at once let the host serve them side by side.
#include "platform/fat/fat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hv::fat {

PipelinedDevice::PipelinedDevice(BlockDevice* below, size_t most, size_t largest, size_t aheadFrom)
    : below_(below), most_(most ? most : 1), largest_(largest), aheadFrom_(aheadFrom), thread_([this] { Run(); }) {
    for (int k = 0; k < kAheadSlots; ++k) readers_[k] = std::thread([this, k] { RunReader(k); });
}

PipelinedDevice::~PipelinedDevice() {
    {
        hv::UniqueMutexLock lock(mutex_);
        changed_.wait(lock.native(),
                      [this]() REQUIRES(mutex_) { return pending_.empty() && !ReadsQueued(); });
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (std::thread& reader : readers_) reader.join();
}

// The writes, one after the other in the order they came.
void PipelinedDevice::Run() {
    hv::UniqueMutexLock lock(mutex_);
    for (;;) {
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;
        // The front stays listed while it is under way, so a read of its bytes waits for it.
        Pending& front = pending_.front();
        lock.unlock();
        const int r = below_->Write(front.offset, front.buffer.data(), front.size);
        lock.lock();
        // The latest write of these bytes tells whether they failed.
        ForgetLocked(front.offset, front.size);
        if (r < 0) failed_.push_back({front.offset, front.size, r});
        spare_.push_back(std::move(front.buffer));
        pending_.pop_front();
        changed_.notify_all();
    }
}

// One stretch read ahead at a time, once no write waiting before it touches its bytes.
void PipelinedDevice::RunReader(int slot) {
    hv::UniqueMutexLock lock(mutex_);
    Ahead& ahead = ahead_[slot];
    for (;;) {
        changed_.wait(lock.native(), [&]() REQUIRES(mutex_) {
            return stop_ || (ahead.state == Ahead::kQueued && !WriteWaits(ahead.offset, ahead.size));
        });
        if (ahead.state != Ahead::kQueued) return;
        const uint64_t offset = ahead.offset;
        const size_t size = ahead.size;
        uint8_t* into = ahead.buffer.data();
        lock.unlock();
        const int r = below_->Read(offset, into, size);
        lock.lock();
        ahead.state = r == 0 && !ahead.worthless ? Ahead::kReady : Ahead::kNone;
        changed_.notify_all();
    }
}

bool PipelinedDevice::WriteWaits(uint64_t offset, size_t size) const {
    for (const Pending& p : pending_)
        if (offset < p.offset + p.size && p.offset < offset + size) return true;
    return false;
}

bool PipelinedDevice::ReadsQueued() const {
    for (const Ahead& a : ahead_)
        if (a.state == Ahead::kQueued) return true;
    return false;
}

// What was read ahead of bytes now written is worth nothing (a read ahead that has not begun
// reads them only after the write, yet is dropped all the same).
void PipelinedDevice::Written(uint64_t offset, size_t size) {
    for (Ahead& a : ahead_) {
        if (a.state == Ahead::kNone || !a.Meets(offset, size)) continue;
        if (a.state == Ahead::kReady)
            a.state = Ahead::kNone;
        else
            a.worthless = true;
    }
}

// The stretches of `size` bytes from `offset` on, as many as there are slots, are read ahead
// where they are not already; a slot is taken when it is empty or holds a stretch no longer
// wanted.
void PipelinedDevice::ReadAhead(uint64_t offset, size_t size) {
    const uint64_t end = below_->Size();
    const auto wanted = [&](const Ahead& a) {
        return a.state != Ahead::kNone && a.offset >= offset && a.offset < offset + uint64_t(kAheadSlots) * size &&
               (a.offset - offset) % size == 0;
    };
    for (int i = 0; i < kAheadSlots; ++i) {
        const uint64_t at = offset + uint64_t(i) * size;
        if (at >= end) return;
        bool held = false;
        for (const Ahead& a : ahead_) held = held || (a.state != Ahead::kNone && a.offset == at);
        if (held) continue;
        Ahead* slot = nullptr;
        for (Ahead& a : ahead_)
            if (!slot && a.state != Ahead::kQueued && !wanted(a)) slot = &a;
        if (!slot) return;
        if (!slot->buffer.data()) slot->buffer = PageBuffer(largest_);
        if (!slot->buffer.data()) return; // no memory: nothing read ahead
        slot->state = Ahead::kQueued;
        slot->worthless = false;
        slot->offset = at;
        slot->size = size_t(std::min<uint64_t>(size, end - at));
        changed_.notify_all();
    }
}

// The failures in these bytes are taken back: only the part of each outside them stays.
void PipelinedDevice::ForgetLocked(uint64_t offset, uint64_t size) {
    const uint64_t end = offset + size;
    std::vector<Failure> kept;
    for (const Failure& f : failed_) {
        const uint64_t fEnd = f.offset + f.size;
        if (fEnd <= offset || end <= f.offset) {
            kept.push_back(f);
            continue;
        }
        if (f.offset < offset) kept.push_back({f.offset, offset - f.offset, f.error});
        if (end < fEnd) kept.push_back({end, fEnd - end, f.error});
    }
    failed_.swap(kept);
}

void PipelinedDevice::Forget(uint64_t offset, uint64_t size) {
    hv::MutexLock lock(mutex_);
    ForgetLocked(offset, size);
}

int PipelinedDevice::Failed(uint64_t offset, uint64_t size) {
    hv::MutexLock lock(mutex_);
    for (const Failure& f : failed_)
        if (offset < f.offset + f.size && f.offset < offset + size) return f.error;
    return 0;
}

int PipelinedDevice::WriteBehind(uint64_t offset, const void* data, size_t size) {
    const uint64_t end = below_->Size();
    if (offset > end || size > end - offset) return -EIO; // never past the device, as below
    if (size > largest_) {
        Settle();
        return Write(offset, data, size);
    }
    hv::UniqueMutexLock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return pending_.size() < most_; });
    // Written again: whether these bytes failed is this write's to tell now.
    ForgetLocked(offset, size);
    Written(offset, size);
    Pending p;
    p.offset = offset;
    p.size = size;
    if (!spare_.empty()) {
        p.buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    if (p.buffer.size() < size) {
        p.buffer = PageBuffer(largest_); // once, for any later write
        if (!p.buffer.data()) {
            lock.unlock();
            Settle();
            return Write(offset, data, size); // no memory: down at once
        }
    }
    memcpy(p.buffer.data(), data, size);
    pending_.push_back(std::move(p));
    changed_.notify_all();
    return 0;
}

int PipelinedDevice::Settle() {
    hv::UniqueMutexLock lock(mutex_);
    changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return pending_.empty() && !ReadsQueued(); });
    return failed_.empty() ? 0 : failed_.front().error;
}

int PipelinedDevice::Read(uint64_t offset, void* data, size_t size) {
    hv::UniqueMutexLock lock(mutex_);
    changed_.wait(lock.native(), [&]() REQUIRES(mutex_) {
        if (WriteWaits(offset, size)) return false;
        for (const Ahead& a : ahead_)
            if (a.state == Ahead::kQueued && a.Holds(offset, size)) return false;
        return true;
    });
    const Ahead* ready = nullptr;
    for (const Ahead& a : ahead_)
        if (a.state == Ahead::kReady && a.Holds(offset, size)) ready = &a;
    int r = 0;
    if (ready) {
        memcpy(data, ready->buffer.data() + (offset - ready->offset), size);
    } else {
        lock.unlock();
        r = below_->Read(offset, data, size);
        lock.lock();
    }
    const bool inOrder = offset == lastReadEnd_;
    lastReadEnd_ = offset + size;
    if (r == 0 && inOrder && size >= aheadFrom_ && size <= largest_) ReadAhead(offset + size, size);
    return r;
}

// Metadata goes down in the order it was written, after every file write before it, so the
// device passes through the same states as with no writes behind at all.
int PipelinedDevice::Write(uint64_t offset, const void* data, size_t size) {
    {
        hv::UniqueMutexLock lock(mutex_);
        changed_.wait(lock.native(), [this]() REQUIRES(mutex_) { return pending_.empty(); });
        Written(offset, size);
    }
    const int r = below_->Write(offset, data, size);
    if (r == 0) Forget(offset, size);
    return r;
}

// Makes what is down durable: a write behind that failed is its writer's to hear of (Failed),
// not every flush's.
int PipelinedDevice::Flush() {
    Settle();
    return below_->Flush();
}

} // namespace hv::fat
