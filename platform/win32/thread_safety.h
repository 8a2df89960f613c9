// Locking rules the compiler checks. Shared state says which lock guards it (GUARDED_BY),
// and a function what it must be called with (REQUIRES), what it takes (ACQUIRE) or lets go
// (RELEASE); clang's -Wthread-safety then proves every access holds the lock it names. The
// marks are empty for other compilers, so they cost nothing there.
//
// The standard library's mutexes carry no such marks, so the annotated code locks through
// the small types below: a Mutex, a MutexLock for a scope, and a UniqueMutexLock for a scope
// that lets the lock go meanwhile or waits on a condition variable with it.
//
// The analysis checks a guarded variable where it is named: read, written, or a method called
// on it. It does not follow an address or a reference taken of it, so shared state that code
// would reach through one (a list head the list routines take by address, an array walked by
// a range-for, whose hidden reference is all the analysis sees) is kept in a type that offers
// neither: GuardedArray below, and the kernel drivers' queues.
#pragma once

#include <cstddef>
#include <mutex>

#if defined(__clang__)
#define HV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex, a spin lock); the name shows in the warnings.
#define CAPABILITY(name) HV_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY HV_THREAD_ANNOTATION(scoped_lockable)
// Read and written only with the lock held.
#define GUARDED_BY(lock) HV_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(lock) HV_THREAD_ANNOTATION(pt_guarded_by(lock))
// Called with the locks held (and returns with them held).
#define REQUIRES(...) HV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// Called without the locks (it takes them itself).
#define EXCLUDES(...) HV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Takes the locks and returns with them held.
#define ACQUIRE(...) HV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// Lets go of locks the caller held.
#define RELEASE(...) HV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Takes the locks when it returns `result`.
#define TRY_ACQUIRE(...) HV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Returns a reference to the lock named (an accessor of a lock).
#define RETURN_CAPABILITY(lock) HV_THREAD_ANNOTATION(lock_returned(lock))
// Tells the analysis that the lock is held here (checked at run time, if at all, by the caller).
#define ASSERT_CAPABILITY(lock) HV_THREAD_ANNOTATION(assert_capability(lock))
// A function the analysis cannot follow (a lock's own implementation); say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS HV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace hv {

// A fixed array of shared state, marked GUARDED_BY its lock, reached one element at a time
// through [], which the analysis checks. It has no begin() and end() and no address to take:
// a loop over it names it at every element.
template <typename T, std::size_t N>
class GuardedArray {
public:
    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }
    GuardedArray* operator&() = delete;
    const GuardedArray* operator&() const = delete;

private:
    T items_[N];
};

// std::mutex, known to the analysis as a lock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueMutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for the scope it lives in.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds a Mutex for the scope it lives in, and may let it go and take it again meanwhile.
// A condition variable waits with native(): the wait lets the mutex go and has it again
// when it returns, so to the analysis the lock is held throughout.
class SCOPED_CAPABILITY UniqueMutexLock {
public:
    explicit UniqueMutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueMutexLock() RELEASE() {}
    UniqueMutexLock(const UniqueMutexLock&) = delete;
    UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace hv
