// The kernel host in-process: dispatcher objects, names and links, the pool, the file layer,
// and a test driver module loaded into the host and sent requests as user mode sends them.
#include "platform/files/locations.h"
#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/tests/utf_table.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

using namespace hv::kernel;

namespace {

constexpr ULONG Code(ULONG f) { return CTL_CODE(FILE_DEVICE_UNKNOWN, f, METHOD_BUFFERED, FILE_ANY_ACCESS); }
constexpr ULONG kEcho = Code(0x800), kQueue = Code(0x801), kLayered = Code(0x802), kSyncBuild = Code(0x803),
                kAlloc = Code(0x804), kFreeAll = Code(0x805), kMutex = Code(0x806), kWaits = Code(0x807),
                kWhoAmI = Code(0x808), kOpenFile = Code(0x809), kHandles = Code(0x80A),
                kLayeredPassUp = Code(0x80B), kBlock = Code(0x80E);

std::string ModulePath() { return std::string(HV_BINARY_DIR) + "/bin/hv_test_driver.sys"; }

Request Control(ULONG code, std::vector<uint8_t> input, ULONG output_length) {
    Request r;
    r.code = code;
    r.input = std::move(input);
    r.output_length = output_length;
    return r;
}

std::vector<uint8_t> Echo(NTSTATUS status, ULONG information) {
    std::vector<uint8_t> in(8);
    memcpy(in.data(), &status, 4);
    memcpy(in.data() + 4, &information, 4);
    return in;
}

std::vector<uint8_t> WideBytes(const std::string& text) {
    std::u16string w = Widen(text);
    std::vector<uint8_t> out((w.size() + 1) * 2);
    memcpy(out.data(), w.c_str(), out.size());
    return out;
}

std::string ReadLog() {
    std::ifstream in(hv::testing::SandboxDir() + "/run/hv_test_driver.log");
    std::string all, line;
    while (std::getline(in, line)) all += line + ";";
    return all;
}

class LoadedDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(host_.LoadDriver(ModulePath(), "hvtest"), STATUS_SUCCESS) << host_.error();
        me_ = CurrentProcessRequestor();
        ASSERT_EQ(host_.Open("\\\\.\\HvTest", me_, &handle_), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.Close(&handle_);
        host_.Shutdown();
        EXPECT_TRUE(host_.Unload()) << host_.error();
        EXPECT_EQ(OutstandingPoolBlocks("Tst1"), 0);
        const ObjectCounts live = LiveObjects();
        EXPECT_EQ(live.threads, 0);
        EXPECT_EQ(live.requests, 0);
        EXPECT_EQ(live.handles, 0);
        EXPECT_EQ(live.mdls, 0);
    }
    Host host_;
    HV_REQUESTOR me_{};
    OpenDevice handle_;
};

} // namespace

// ---- dispatcher objects without a driver ---------------------------------------------------------
TEST(Dispatcher, EventsSemaphoresAndTimeouts) {
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeSetEvent(&notification, 0, FALSE);
    // A notification event stays signalled for every waiter; a synchronisation event lets one through.
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 10);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

    // A waiter on another thread wakes when the event is set, well before its time-out.
    KEVENT wake;
    KeInitializeEvent(&wake, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{-1};
    std::thread waiter([&] {
        LARGE_INTEGER ten_seconds;
        ten_seconds.QuadPart = -100000000LL;
        result = KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, &ten_seconds);
    });
    KeSetEvent(&wake, 0, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_SUCCESS);
}

// A signal that one waiter can take wakes one waiter, not all; objects share the wait
// conditions of a fixed number of buckets, so waiters of many objects sleep side by side.
// Every unit of every semaphore (released two at a time), every set of a synchronisation
// event and every release of a mutex reaches one of its own waiters, also while waiters of
// other objects sleep on the same condition, so nobody is left waiting.
TEST(Dispatcher, EverySignalReachesAWaiterOfItsOwnObject) {
    constexpr int kObjects = 48; // of each kind: far more objects than buckets between them
    constexpr int kWaiters = 4 * kObjects;
    std::vector<KSEMAPHORE> semaphores(kObjects);
    std::vector<KEVENT> events(kObjects);
    std::vector<KMUTEX> mutexes(kObjects);
    for (int i = 0; i < kObjects; ++i) {
        KeInitializeSemaphore(&semaphores[i], 0, 2);
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        KeInitializeMutex(&mutexes[i], 1);
    }
    // The main thread holds every mutex until the waiters sleep.
    for (KMUTEX& m : mutexes)
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    std::atomic<int> woken{0};
    auto wait = [&](PVOID object) {
        // A waiter whose signal went elsewhere sleeps until its time-out, then finds the
        // object signalled and takes it: the threads always end, late.
        LARGE_INTEGER limit;
        limit.QuadPart = -300000000LL; // 30 s
        EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
        ++woken;
    };
    std::vector<std::thread> waiters;
    for (int i = 0; i < kObjects; ++i) {
        waiters.emplace_back(wait, &semaphores[i]);
        waiters.emplace_back(wait, &semaphores[i]);
        waiters.emplace_back(wait, &events[i]);
        waiters.emplace_back([&, i] {
            wait(&mutexes[i]);
            KeReleaseMutex(&mutexes[i], FALSE);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // most of them asleep by now
    for (int i = kObjects - 1; i >= 0; --i) {
        KeReleaseSemaphore(&semaphores[i], 0, 2, FALSE);
        KeSetEvent(&events[i], 0, FALSE);
        KeReleaseMutex(&mutexes[i], FALSE);
    }
    // Every waiter is woken by its signal, long before the time-outs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (woken.load() < kWaiters && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(woken.load(), kWaiters) << "signals were lost: waiters are still asleep";
    for (std::thread& t : waiters)
        t.join();
    // Each signal was taken once: nothing is left over.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    for (int i = 0; i < kObjects; ++i) {
        EXPECT_EQ(KeWaitForSingleObject(&semaphores[i], Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        EXPECT_EQ(KeWaitForSingleObject(&events[i], Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    }
}

TEST(Dispatcher, MutexIsRecursiveAndExcludesOthers) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 1);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); // the owner may take it again
    std::atomic<NTSTATUS> other{-1};
    std::thread t([&] {
        LARGE_INTEGER short_wait;
        short_wait.QuadPart = -200000; // 20 ms
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &short_wait);
    });
    t.join();
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_LE(KeReadStateMutex(&mutex), 0); // still held once
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    std::thread t2([&] {
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
    });
    t2.join();
    EXPECT_EQ(other.load(), STATUS_SUCCESS);
}

TEST(Dispatcher, ReleasingAMutexNotOwnedIsABugCheck) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 1);
    EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE), "bug check");
}

// A system thread's stack is small (the host locks all its memory, so each byte of every
// volume worker's and transfer helper's stack would be locked), and deep enough for a frame
// of 64 KiB.
TEST(Dispatcher, SystemThreadsHaveSmallStacks) {
    static std::atomic<size_t> stack{0};
    static std::atomic<bool> deep{false};
    PKSTART_ROUTINE routine = [](void*) {
        pthread_attr_t attr;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
        }
        stack = size;
        volatile uint8_t frame[64 << 10];
        for (size_t i = 0; i < sizeof frame; i += 4096)
            frame[i] = 1;
        deep = frame[0] == 1;
    };
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    ZwClose(handle);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_TRUE(deep.load());
    EXPECT_GE(stack.load(), 128u << 10);
    EXPECT_LE(stack.load(), 1u << 20) << "not the library's default of 8 MiB";
}

TEST(Pool, TagsAreCountedAndFreedBlocksAreWiped) {
    const ULONG tag = PoolTag("Pq01");
    const int64_t before = OutstandingPoolBlocks("Pq01");
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, tag);
    void* b = ExAllocatePoolWithTag(PagedPool, 10, tag);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(OutstandingPoolBlocks("Pq01"), before + 2);
    ExFreePoolWithTag(a, tag);
    ExFreePool(b);
    EXPECT_EQ(OutstandingPoolBlocks("Pq01"), before);
    bool found = false;
    for (const auto& u : PoolUsage())
        if (u.name == "Pq01") {
            found = true;
            EXPECT_EQ(u.allocations, 2u);
            EXPECT_EQ(u.frees, 2u);
            EXPECT_EQ(u.outstanding_bytes, 0);
        }
    EXPECT_TRUE(found);
    EXPECT_DEATH(ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 4, tag), PoolTag("Othr")), "bug check");
}

// The mappings of this process advised for huge pages ("hg" among their flags), as [start, end).
// Neighbouring chunks may show as one mapping.
std::vector<std::pair<uintptr_t, uintptr_t>> HugeAdvisedMappings() {
    std::vector<std::pair<uintptr_t, uintptr_t>> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    uintptr_t start = 0, end = 0;
    while (std::getline(smaps, line)) {
        unsigned long a, b;
        if (sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
            start = a;
            end = b;
        } else if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" hg ") != std::string::npos) {
            out.emplace_back(start, end);
        }
    }
    return out;
}

// Transfer-sized blocks come from chunks advised for huge pages (so that a transfer reaches
// the disk in few physically contiguous pieces); they are still separate page-aligned blocks,
// chunks that run full make room for more, and freed chunks do not pile up.
TEST(Pool, TransferSizedBlocksLieInChunksAdvisedForHugePages) {
    const ULONG tag = PoolTag("Pq02");
    auto advised_bytes = [] {
        size_t n = 0;
        for (const auto& m : HugeAdvisedMappings()) n += m.second - m.first;
        return n;
    };
    const size_t before_bytes = advised_bytes();
    const int64_t before = OutstandingPoolBlocks("Pq02");
    struct Case {
        size_t bytes;
        bool chunked; // in a chunk: transfer-sized and small enough for one
    } cases[] = {
        {64 << 10, false}, {256 << 10, true}, {1 << 20, true}, {(1 << 20) + 512, true}, {1 << 20, true},
        {4 << 20, true},   {1 << 20, true},   {1 << 20, true}, {3 << 20, true},         {9 << 20, false},
    };
    std::vector<uint8_t*> blocks;
    for (const Case& c : cases) {
        auto* b = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, c.bytes, tag));
        ASSERT_TRUE(b) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u) << c.bytes;
        memset(b, static_cast<int>(blocks.size() + 1), c.bytes);
        blocks.push_back(b);
    }
    const auto advised = HugeAdvisedMappings();
    // Under AddressSanitizer every block stays in the heap, where the sanitizer sees its bounds.
#if defined(__SANITIZE_ADDRESS__)
    const bool chunks_serve = false;
#else
    const bool chunks_serve = true;
#endif
    const bool huge_pages_here = access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const size_t bytes = cases[i].bytes;
        EXPECT_EQ(std::count(blocks[i], blocks[i] + bytes, static_cast<uint8_t>(i + 1)),
                  static_cast<std::ptrdiff_t>(bytes))
            << "block " << i << " was overwritten by another";
        const auto b = reinterpret_cast<uintptr_t>(blocks[i]);
        const bool inside = std::any_of(advised.begin(), advised.end(), [&](const auto& m) {
            return m.first <= b && b + bytes <= m.second;
        });
        if (huge_pages_here) {
            EXPECT_EQ(inside, chunks_serve && cases[i].chunked) << "block " << i << " of " << bytes;
        }
    }
    EXPECT_EQ(OutstandingPoolBlocks("Pq02"), before + static_cast<int64_t>(blocks.size()));
    // Freed out of order, then taken again: the chunks' free pages are found again.
    for (size_t i : {3, 0, 5, 1, 8, 2, 9, 4, 7, 6}) ExFreePoolWithTag(blocks[i], tag);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < blocks.size(); ++i)
            ASSERT_TRUE(blocks[i] = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, cases[i].bytes, tag)));
        for (uint8_t* b : blocks) ExFreePoolWithTag(b, tag);
    }
    EXPECT_EQ(OutstandingPoolBlocks("Pq02"), before);
    EXPECT_LE(advised_bytes(), before_bytes + (8u << 20)) << "one empty chunk is kept, the others go";
}

// ---- names and links --------------------------------------------------------------------------------
TEST(Names, SymbolicLinksOpenWithoutCaseAndQueryTheirTarget) {
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Q:");
    RtlInitUnicodeString(&target, u"\\Device\\SomeVolumeQ");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);

    UNICODE_STRING lower;
    RtlInitUnicodeString(&lower, u"\\??\\q:");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &lower, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE handle;
    ASSERT_EQ(ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes), STATUS_SUCCESS);
    WCHAR buffer[64];
    UNICODE_STRING out{0, sizeof buffer, buffer};
    ULONG length = 0;
    ASSERT_EQ(ZwQuerySymbolicLinkObject(handle, &out, &length), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(&out), "\\Device\\SomeVolumeQ");
    // A buffer too small for the target is refused, not cut.
    WCHAR tiny[4];
    UNICODE_STRING small{0, sizeof tiny, tiny};
    EXPECT_EQ(ZwQuerySymbolicLinkObject(handle, &small, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    // Without OBJ_CASE_INSENSITIVE the spelling counts.
    InitializeObjectAttributes(&attributes, &lower, 0, nullptr, nullptr);
    EXPECT_EQ(ZwOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LiveObjects().links, 0);
}

// ---- the file layer ------------------------------------------------------------------------------------
namespace {
NTSTATUS CreateByName(const std::u16string& wide, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                      HANDLE* h, IO_STATUS_BLOCK* iosb) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwCreateFile(h, access, &attributes, iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition, options,
                        nullptr, 0);
}

HANDLE OpenPath(const std::string& nt_name, ACCESS_MASK access, ULONG share, ULONG disposition, NTSTATUS* status,
                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
    HANDLE h = nullptr;
    IO_STATUS_BLOCK iosb;
    *status = CreateByName(Widen(nt_name), access, share, disposition, options, &h, &iosb);
    return h;
}
} // namespace

TEST(Files, ReadWriteQueryAndSetWithSixtyFourBitOffsets) {
    Host host; // the host's file-system device lives with a host
    const std::string path = hv::testing::MakeTempDir() + "/container";
    NTSTATUS status;
    HANDLE h = OpenPath("\\??\\" + path, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Beyond 4 GiB, sparse.
    const char data[] = "beyond four gigabytes";
    LARGE_INTEGER offset;
    offset.QuadPart = (5LL << 30) + 7;
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(data), sizeof data, &offset, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof data);
    char back[sizeof data] = {};
    ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, sizeof back, &offset, nullptr), STATUS_SUCCESS);
    EXPECT_STREQ(back, data);
    LARGE_INTEGER past;
    past.QuadPart = (6LL << 30);
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, sizeof back, &past, nullptr), STATUS_END_OF_FILE);

    FILE_STANDARD_INFORMATION standard{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &standard, sizeof standard, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(standard.EndOfFile.QuadPart, offset.QuadPart + static_cast<LONGLONG>(sizeof data));

    FILE_BASIC_INFORMATION basic{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
    EXPECT_TRUE(basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE);
    // Put back an older write time, as a driver does after a dismount.
    FILE_BASIC_INFORMATION older = basic;
    older.LastWriteTime.QuadPart -= 10LL * 86400 * 10000000;
    older.LastAccessTime.QuadPart -= 20LL * 86400 * 10000000;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &older, sizeof older, FileBasicInformation), STATUS_SUCCESS);
    FILE_BASIC_INFORMATION now{};
    ZwQueryInformationFile(h, &iosb, &now, sizeof now, FileBasicInformation);
    EXPECT_EQ(now.LastWriteTime.QuadPart, older.LastWriteTime.QuadPart);
    EXPECT_EQ(now.LastAccessTime.QuadPart, older.LastAccessTime.QuadPart);
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &basic, 8, FileBasicInformation), NTSTATUS_VALUE(0xC0000004));

    // Opened with no sharing: a second open is a sharing violation until the first closes.
    HANDLE second = OpenPath("\\??\\" + path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &status);
    EXPECT_EQ(status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    second = OpenPath("\\??\\" + path, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ZwWriteFile(second, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(data), 4, &offset, nullptr),
              STATUS_ACCESS_DENIED);
    ZwClose(second);
    EXPECT_EQ(LiveObjects().handles, 0);
    EXPECT_EQ(LiveObjects().files, 0);
}

// Times travel in 100 ns units; one put back as this handle reported it returns to the
// nanosecond, any other value is taken at its own precision.
TEST(Files, TimesPutBackAsReportedKeepTheirNanoseconds) {
    Host host;
    const std::string path = hv::testing::MakeTempDir() + "/container";
    ASSERT_TRUE(std::ofstream(path) << "data");
    const timespec odd[2] = {{1'600'000'000, 111'111'119}, {1'500'000'000, 222'222'229}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), odd, 0), 0);
    NTSTATUS status;
    HANDLE h = OpenPath("\\??\\" + path, GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb{};
    FILE_BASIC_INFORMATION read{};
    ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &read, sizeof read, FileBasicInformation), STATUS_SUCCESS);
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), now, 0), 0);

    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &read, sizeof read, FileBasicInformation), STATUS_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, odd[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, odd[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, odd[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, odd[1].tv_nsec);

    FILE_BASIC_INFORMATION other = read;
    other.LastWriteTime.QuadPart += 1;
    ASSERT_EQ(ZwSetInformationFile(h, &iosb, &other, sizeof other, FileBasicInformation), STATUS_SUCCESS);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_nsec, odd[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, odd[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222'222'300) << "a value never reported is taken in 100 ns units";
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// A container is opened write-through without intermediate buffering: whole sectors in an
// aligned buffer go around the page cache, anything else through it, and the file holds
// every byte either way.
TEST(Files, UnbufferedWriteThroughTakesAnyTransfer) {
    Host host;
    const std::string path = hv::testing::MakeTempDir() + "/container";
    NTSTATUS status;
    HANDLE h = OpenPath("\\??\\" + path, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, &status,
                        FILE_SYNCHRONOUS_IO_NONALERT | FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING);
    ASSERT_EQ(status, STATUS_SUCCESS);
    const ULONG tag = PoolTag("Dio1");
    auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 8192, tag));
    ASSERT_TRUE(block);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u) << "blocks of a page or more start on a page";

    std::vector<uint8_t> expected(8192 + 4096, 0);
    struct Case {
        const char* what;
        size_t buffer_shift; // from the page-aligned block
        int64_t offset;
        ULONG length;
    } cases[] = {
        {"whole sectors, aligned buffer", 0, 0, 8192},
        {"whole sectors, unaligned buffer", 1, 512, 1024},
        {"part of a sector", 0, 1000, 100},
        {"past the end", 0, 8192 + 512, 512},
    };
    auto transfer = [&](auto call, const Case& c) {
        LARGE_INTEGER at;
        at.QuadPart = c.offset;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(call(h, nullptr, nullptr, nullptr, &iosb, block + c.buffer_shift, c.length, &at, nullptr),
                  STATUS_SUCCESS)
            << c.what;
        EXPECT_EQ(iosb.Information, c.length) << c.what;
    };
    uint8_t seed = 1;
    for (const Case& c : cases) {
        for (ULONG i = 0; i < c.length; ++i)
            block[c.buffer_shift + i] = static_cast<uint8_t>(seed * 31 + i);
        ++seed;
        memcpy(expected.data() + c.offset, block + c.buffer_shift, c.length);
        transfer(ZwWriteFile, c);
    }
    // The real file, read past the host, and the same through the handle.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(onDisk.size(), 8192u + 1024);
    EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), expected.begin()));
    for (const Case& c : cases) {
        memset(block, 0, 8192);
        transfer(ZwReadFile, c);
        EXPECT_EQ(memcmp(block + c.buffer_shift, expected.data() + c.offset, c.length), 0) << c.what;
    }
    ExFreePoolWithTag(block, tag);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(LiveObjects().files, 0);
}

TEST(Files, ErrorsMapToStatuses) {
    Host host;
    const std::string dir = hv::testing::MakeTempDir();
    struct Case {
        std::string name;
        NTSTATUS expected;
    } cases[] = {
        {"\\??\\" + dir + "/missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\??\\" + dir + "/missing/below", STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\??\\" + dir, STATUS_FILE_IS_A_DIRECTORY},
        {"\\??\\relative/path", STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\Device\\NoSuchDevice", STATUS_OBJECT_NAME_NOT_FOUND},
        {"no-backslash", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"\\??\\/dev/null", STATUS_ACCESS_DENIED}, // not a container: character devices are refused
    };
    for (const Case& c : cases) {
        NTSTATUS status;
        HANDLE h = OpenPath(c.name, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &status);
        EXPECT_EQ(status, c.expected) << c.name << " gave " << StatusName(status);
        if (NT_SUCCESS(status)) ZwClose(h);
    }
    EXPECT_EQ(HvStatusFromErrno(ENOSPC), STATUS_DISK_FULL);
    EXPECT_EQ(HvStatusFromErrno(EROFS), STATUS_MEDIA_WRITE_PROTECTED);
}

// What each disposition reports for a file that is there and one that is not, as the platform
// documents the information value; an opened file keeps its contents unless the disposition
// empties it.
TEST(Files, EachDispositionReportsWhatItDid) {
    Host host;
    const std::string dir = hv::testing::MakeTempDir();
    struct Case {
        const char* what;
        ULONG disposition;
        bool exists;
        NTSTATUS status;
        ULONG_PTR information;
        off_t size_after; // -1: no file afterwards
    } cases[] = {
        {"open, there", FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, 4},
        {"open, missing", FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, -1},
        {"create, there", FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, 4},
        {"create, missing", FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, 0},
        {"open-if, there", FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, 4},
        {"open-if, missing", FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
        {"overwrite, there", FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
        {"overwrite, missing", FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, -1},
        {"overwrite-if, there", FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
        {"overwrite-if, missing", FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
        {"supersede, there", FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, 0},
        {"supersede, missing", FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/file" + std::to_string(n++);
        if (c.exists) {
            std::ofstream(path) << "data";
        }
        HANDLE h = nullptr;
        IO_STATUS_BLOCK iosb{};
        iosb.Information = 99;
        const NTSTATUS status = CreateByName(Widen("\\??\\" + path), GENERIC_READ | GENERIC_WRITE, 0, c.disposition,
                                             FILE_SYNCHRONOUS_IO_NONALERT, &h, &iosb);
        EXPECT_EQ(status, c.status) << StatusName(status);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(iosb.Information, c.information);
        if (NT_SUCCESS(status)) ZwClose(h);
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st) == 0 ? st.st_size : -1, c.size_after);
    }
}

// A name with a lone surrogate names nothing: refused, never passed on as bytes that are not
// UTF-8 (which would make a file no other name reaches).
TEST(Files, NamesWithALoneSurrogateAreRefused) {
    Host host;
    const std::string dir = hv::testing::MakeTempDir();
    std::u16string wide = Widen("\\??\\" + dir + "/a");
    wide.push_back(0xD800);
    wide += u"b";
    for (ULONG disposition : {FILE_CREATE, FILE_OPEN, FILE_OPEN_IF}) {
        HANDLE h = nullptr;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(CreateByName(wide, GENERIC_READ | GENERIC_WRITE, 0, disposition, FILE_SYNCHRONOUS_IO_NONALERT, &h,
                               &iosb),
                  STATUS_OBJECT_NAME_INVALID)
            << disposition;
        EXPECT_EQ(iosb.Status, STATUS_OBJECT_NAME_INVALID);
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, wide.c_str());
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_OBJECT_NAME_INVALID);
    std::u16string link = u"\\DosDevices\\Q";
    link.push_back(0xDC00);
    UNICODE_STRING link_name, target;
    RtlInitUnicodeString(&link_name, link.c_str());
    RtlInitUnicodeString(&target, u"\\Device\\Null");
    EXPECT_EQ(IoCreateSymbolicLink(&link_name, &target), STATUS_OBJECT_NAME_INVALID);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing made under another name";
    // Other text of the kernel (messages, names shown) takes U+FFFD, as everywhere.
    hv::testing::utf::CheckUtf8ToUtf16([](const std::string& s) { return Widen(s); });
    hv::testing::utf::CheckUtf16ToUtf8([](const std::u16string& s) { return Narrow(s); });
}

TEST(Files, BlockDevicesOnlyFromTheAllowList) {
    Host host;
    // An allow-listed image file is a raw device with a device object and disk queries.
    const std::string image = hv::testing::MakeTempDir() + "/disk.img";
    {
        std::ofstream f(image);
        f << std::string(1 << 20, '\0');
    }
    AllowRawDevice("\\Device\\Harddisk7\\Partition1", image);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Harddisk7\\Partition1");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_DISK));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    unsigned char partition[32] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(0x74004, device, nullptr, 0, partition, sizeof partition, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 32u);
    int64_t length;
    memcpy(&length, partition + 8, 8);
    EXPECT_EQ(length, 1 << 20);
    ObDereferenceObject(file);

    // A block device that is not on the list is refused, whatever its name.
    struct stat st;
    if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        HANDLE h = OpenPath("\\??\\/dev/loop0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, &status);
        EXPECT_EQ(status, STATUS_ACCESS_DENIED);
        if (NT_SUCCESS(status)) ZwClose(h);
    }
}

TEST(Files, OpensAreCheckedAgainstTheIdentityTheThreadActsFor) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to act for another user";
    Host host;
    const std::string dir = hv::testing::MakeTempDir();
    const std::string secret = dir + "/root-only", open_file = dir + "/everyone";
    for (const auto& [path, mode] : {std::pair{secret, 0600}, std::pair{open_file, 0644}}) {
        std::ofstream(path) << "content";
        chmod(path.c_str(), mode);
    }
    chmod(dir.c_str(), 0755);
    const HV_REQUESTOR nobody = RequestorFor(65534, 65534);
    HvImpersonateRequestor(&nobody);
    NTSTATUS status;
    HANDLE h = OpenPath("\\??\\" + secret, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &status);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    h = OpenPath("\\??\\" + open_file, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (NT_SUCCESS(status)) ZwClose(h);
    h = OpenPath("\\??\\" + open_file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, &status);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    HvRevertToSelf();
    // The thread is root again, and so are other threads all along.
    h = OpenPath("\\??\\" + secret, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (NT_SUCCESS(status)) ZwClose(h);
}

// A host run by an ordinary user (it cannot switch identity) opens for that user as it is,
// and for anyone with another user, group or set of groups not at all.
TEST(Files, AnOrdinaryUsersHostOpensForItsOwnIdentityOnly) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string path = dir + "/everyone";
    std::ofstream(path) << "content";
    chmod(path.c_str(), 0644);
    chmod(dir.c_str(), 0755);
    const int rc = hv::testing::RunAsUnprivileged([&] {
        Host host;
        const HV_REQUESTOR me = CurrentProcessRequestor();
        HV_REQUESTOR more_groups = me;
        more_groups.Groups[more_groups.GroupCount++] = 4242;
        HV_REQUESTOR other_group = me;
        other_group.GroupId = 4242;
        const HV_REQUESTOR other_user = RequestorFor(me.UserId + 1, me.GroupId);
        struct Case {
            const HV_REQUESTOR* who;
            NTSTATUS status;
        } cases[] = {{&me, STATUS_SUCCESS},
                     {&more_groups, STATUS_ACCESS_DENIED},
                     {&other_group, STATUS_ACCESS_DENIED},
                     {&other_user, STATUS_ACCESS_DENIED}};
        int failed = 0;
        for (const Case& c : cases) {
            HvImpersonateRequestor(c.who);
            NTSTATUS status;
            HANDLE h = OpenPath("\\??\\" + path, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, &status);
            HvRevertToSelf();
            if (NT_SUCCESS(status)) ZwClose(h);
            failed = failed * 2 + (status != c.status);
        }
        return failed;
    });
    EXPECT_EQ(rc, 0) << "a bit per case that answered otherwise, the first case highest";
}

// ---- a driver module in the host ---------------------------------------------------------------------
TEST_F(LoadedDriver, BufferedCopyBackFollowsTheStatus) {
    struct Case {
        NTSTATUS status;
        ULONG information;
        size_t expected_bytes;
    } cases[] = {
        {STATUS_SUCCESS, 16, 16},
        {STATUS_SUCCESS, 100, 32}, // never more than the caller's buffer
        {STATUS_BUFFER_OVERFLOW, 8, 8}, // a warning still copies
        {STATUS_INVALID_PARAMETER, 16, 0}, // an error copies nothing
        {STATUS_ACCESS_DENIED, 32, 0},
    };
    for (const Case& c : cases) {
        Reply r = host_.Send(handle_, Control(kEcho, Echo(c.status, c.information), 32));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output.size(), c.expected_bytes) << StatusName(c.status);
        for (uint8_t b : r.output) EXPECT_EQ(b, 0xA5);
    }
}

TEST_F(LoadedDriver, RequestsQueuedToAWorkerThreadCompleteInOrder) {
    std::vector<std::thread> senders;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&] {
            OpenDevice h;
            ASSERT_EQ(host_.Open("\\DosDevices\\HvTest", me_, &h), STATUS_SUCCESS);
            Reply r = host_.Send(h, Control(kQueue, {}, 16));
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(std::string(r.output.begin(), r.output.begin() + 4), "done");
            host_.Close(&h);
            done++;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(done.load(), 8);
}

TEST_F(LoadedDriver, CompletionRoutinesRunUpwardAndMoreProcessingStopsThem) {
    OpenDevice layered;
    // The name of the lower device opens the top of its stack, as in the kernel.
    ASSERT_EQ(host_.Open("\\Device\\HvTestLower", me_, &layered), STATUS_SUCCESS);
    Reply r = host_.Send(layered, Control(kLayered, std::vector<uint8_t>(256, 0), 256));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.output.data()), "upper,lower,worker,completion(upper),upper-again");

    // A routine that lets completion go on sees the lower driver's pending return.
    r = host_.Send(layered, Control(kLayeredPassUp, std::vector<uint8_t>(256, 0), 256));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.output.data()), "upper,lower,worker,completion(pending)");
    host_.Close(&layered);
}

TEST_F(LoadedDriver, SynchronousRequestsBuiltByTheDriver) {
    Reply r = host_.Send(handle_, Control(kSyncBuild, {}, 16));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "synchronous");
}

TEST_F(LoadedDriver, HandleCountFollowsOpensAndCloses) {
    auto count = [&] {
        Reply r = host_.Send(handle_, Control(kHandles, {}, 4));
        uint32_t n = 0;
        memcpy(&n, r.output.data(), 4);
        return n;
    };
    EXPECT_EQ(count(), 1u);
    OpenDevice more[3];
    for (auto& h : more) ASSERT_EQ(host_.Open("\\\\.\\HvTest", me_, &h), STATUS_SUCCESS);
    EXPECT_EQ(count(), 4u);
    for (auto& h : more) host_.Close(&h);
    EXPECT_EQ(count(), 1u);
}

TEST_F(LoadedDriver, MutexRecursionWaitsAndRequestor) {
    Reply r = host_.Send(handle_, Control(kMutex, {}, 12));
    ASSERT_EQ(r.output.size(), 12u);
    int32_t states[3];
    memcpy(states, r.output.data(), 12);
    EXPECT_EQ(states[0], -1); // held twice
    EXPECT_EQ(states[1], 0);  // held once
    EXPECT_EQ(states[2], 1);  // free
    r = host_.Send(handle_, Control(kWaits, {}, 8));
    int32_t waits[2];
    memcpy(waits, r.output.data(), 8);
    EXPECT_EQ(waits[0], STATUS_TIMEOUT);
    EXPECT_EQ(waits[1], STATUS_SUCCESS);

    OpenDevice as_other;
    ASSERT_EQ(host_.Open("\\\\.\\HvTest", RequestorFor(1234, 5678, 42), &as_other), STATUS_SUCCESS);
    r = host_.Send(as_other, Control(kWhoAmI, {}, 12));
    uint32_t who[3];
    memcpy(who, r.output.data(), 12);
    EXPECT_EQ(who[0], 1234u);
    EXPECT_EQ(who[1], 5678u);
    EXPECT_EQ(who[2], 42u);
    host_.Close(&as_other);
}

TEST_F(LoadedDriver, PoolAccountingSeesTheDriversBlocks) {
    uint32_t size = 1000;
    std::vector<uint8_t> in(4);
    memcpy(in.data(), &size, 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host_.Send(handle_, Control(kAlloc, in, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingPoolBlocks("Tst1"), 3);
    EXPECT_EQ(host_.Send(handle_, Control(kFreeAll, {}, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingPoolBlocks("Tst1"), 0);
    // Blocks the driver still holds are its unload's to free (checked in TearDown).
    EXPECT_EQ(host_.Send(handle_, Control(kAlloc, in, 0)).status, STATUS_SUCCESS);
}

TEST_F(LoadedDriver, DriverOpensFilesAsTheCaller) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string path = dir + "/data";
    std::ofstream(path) << "hello";
    Reply r = host_.Send(handle_, Control(kOpenFile, WideBytes("\\??\\" + path), 5));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(r.output.begin(), r.output.end()), "hello");
    r = host_.Send(handle_, Control(kOpenFile, WideBytes("\\??\\" + dir + "/none"), 5));
    EXPECT_EQ(r.status, STATUS_OBJECT_NAME_NOT_FOUND);
    if (hv::testing::CanSwitchUser()) {
        chmod(path.c_str(), 0600);
        OpenDevice as_nobody;
        ASSERT_EQ(host_.Open("\\\\.\\HvTest", RequestorFor(65534, 65534), &as_nobody), STATUS_SUCCESS);
        r = host_.Send(as_nobody, Control(kOpenFile, WideBytes("\\??\\" + path), 5));
        EXPECT_EQ(r.status, STATUS_ACCESS_DENIED);
        host_.Close(&as_nobody);
    }
}

namespace {

// What the kernel itself opens for `path` as `uid` (-1: as this process): the status the
// host gives to the kernel's error, and the first five bytes.
std::pair<NTSTATUS, std::string> KernelOpens(const std::string& path, int uid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {STATUS_UNSUCCESSFUL, ""};
    const char* name = path.c_str();
    const pid_t child = fork();
    if (child == 0) {
        if (uid >= 0 &&
            (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(2);
        int err = 0;
        char bytes[5] = {};
        ssize_t n = 0;
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) err = errno;
        if (fd >= 0 && (n = pread(fd, bytes, sizeof bytes, 0)) < 0) err = errno;
        if (write(fds[1], &err, sizeof err) != sizeof err || (n > 0 && write(fds[1], bytes, n) != n))
            _exit(3);
        _exit(0);
    }
    close(fds[1]);
    int err = -1;
    char bytes[5] = {};
    ssize_t n = 0;
    if (read(fds[0], &err, sizeof err) != sizeof err) err = -1;
    if (err == 0) n = read(fds[0], bytes, sizeof bytes);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (err < 0) return {STATUS_UNSUCCESSFUL, "the kernel's open did not answer"};
    return {HvStatusFromErrno(err), std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0)};
}

} // namespace

// The host follows a client's links itself, one name at a time (so that it knows every file
// system a path looks into); it must open exactly what the kernel opens for the same path and
// the same user: relative and absolute links, links to links, ".." taken after the link in
// front of it (never folded away), trailing slashes, loops and the bound on links, and
// folders the user may not search.
TEST_F(LoadedDriver, PathsThroughLinksOpenWhatTheKernelOpens) {
    const std::string dir = hv::testing::MakeTempDir("links");
    chmod(dir.c_str(), 0755);
    for (const char* sub : {"a", "b", "b/sub", "locked"})
        ASSERT_EQ(mkdir((dir + "/" + sub).c_str(), 0755), 0);
    chmod((dir + "/locked").c_str(), 0700);
    for (const auto& [file, text] : {std::pair{"a/f1", "ONE11"}, {"b/f2", "TWO22"}, {"locked/f3", "SEC33"}}) {
        std::ofstream(dir + "/" + file) << text;
        chmod((dir + "/" + file).c_str(), 0644);
    }
    std::vector<std::pair<std::string, std::string>> links = {
        {"abs", dir + "/a"},         {"a/rel", "../b/f2"}, {"b/chain", "../a/rel"},
        {"dotdot", "a/../b"},        {"a/up", ".."},       {"x", "b/sub"},
        {"loop", "loop2"},           {"loop2", "loop"},    {"dangling", "none"},
        {"via-locked", "locked/f3"}, {"slash", "a/f1/"},
    };
    for (const int count : {40, 41}) // the kernel follows at most 40 links for one path
        for (int i = 0; i < count; ++i)
            links.emplace_back("n" + std::to_string(count) + "-" + std::to_string(i),
                               i + 1 < count ? "n" + std::to_string(count) + "-" + std::to_string(i + 1)
                                             : "a/f1");
    for (const auto& [at, target] : links)
        ASSERT_EQ(symlink(target.c_str(), (dir + "/" + at).c_str()), 0) << at;

    const char* paths[] = {"a/f1",      "abs/f1",  "abs/../b/f2",  "a/rel",  "b/chain",  "dotdot/f2",
                           "a/up/b/f2", "x/../f2", "x/../../a/f1", "loop",   "dangling", "via-locked",
                           "locked/f3", "a/f1/",   "a/f1/more",    "a/rel/", "slash",    "a//./f1",
                           "n40-0",     "n41-0",   "abs/"};
    std::vector<std::pair<const char*, int>> users = {{"this process", -1}};
    if (hv::testing::CanSwitchUser()) users.emplace_back("nobody", 65534);
    for (const auto& [who, uid] : users) {
        OpenDevice other;
        if (uid >= 0) {
            ASSERT_EQ(host_.Open("\\\\.\\HvTest", RequestorFor(uid, uid), &other), STATUS_SUCCESS);
        }
        const OpenDevice& device = uid < 0 ? handle_ : other;
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(who) + ": " + path);
            const std::string full = dir + "/" + path;
            const auto [status, bytes] = KernelOpens(full, uid);
            if (std::string(path) == "abs/f1") {
                ASSERT_EQ(bytes, "ONE11") << "the user cannot reach the folder";
            }
            const Reply r = host_.Send(device, Control(kOpenFile, WideBytes("\\??\\" + full), 5));
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(std::string(r.output.begin(), r.output.end()), bytes);
        }
        if (uid >= 0) host_.Close(&other);
    }
}

TEST_F(LoadedDriver, RequestsOfOtherKindsAndDeviceLookups) {
    Request read;
    read.major = IRP_MJ_READ;
    read.output_length = 512;
    Reply r = host_.Send(handle_, read);
    EXPECT_EQ(r.status, STATUS_DRIVER_INTERNAL_ERROR);
    EXPECT_TRUE(r.output.empty());
    EXPECT_NE(host_.FindDevice("\\device\\hvtest"), nullptr);
    EXPECT_EQ(ResolveDevice("\\\\.\\HvTest"), nullptr); // Win32 names are user mode's
    EXPECT_EQ(ResolveDevice("\\??\\HvTest"), host_.FindDevice("\\Device\\HvTest"));
}

TEST(LoadedDriverLifecycle, ShutdownThenUnloadLeaveNothing) {
    const ObjectCounts before = LiveObjects();
    {
        Host host;
        ASSERT_EQ(host.LoadDriver(ModulePath(), "hvtest"), STATUS_SUCCESS) << host.error();
        EXPECT_GE(LiveObjects().threads, before.threads + 1);
        host.Shutdown();
        EXPECT_TRUE(host.Unload()) << host.error();
    }
    EXPECT_EQ(ReadLog(), "shutdown;unload;");
    const ObjectCounts after = LiveObjects();
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.links, before.links);
    EXPECT_EQ(DosDeviceLinks().size(), 0u);
    EXPECT_EQ(OutstandingPoolBlocks("Tst1"), 0);
}

// A request still in a driver's dispatch routine when the driver is unloaded: the module is
// closed only once it has returned, no request reaches the driver after its unload routine,
// and the handles still open on its devices close without it.
TEST(LoadedDriverLifecycle, AnUnloadWaitsForTheRequestsInTheDriver) {
    ASSERT_TRUE(hv::locations::EnsureDirectory(hv::locations::RunDir()));
    const std::string gate = hv::locations::RunDir() + "/hv_test_driver.hold-dispatch";
    Host host;
    ASSERT_EQ(host.LoadDriver(ModulePath(), "hvtest"), STATUS_SUCCESS) << host.error();
    const HV_REQUESTOR me = CurrentProcessRequestor();
    OpenDevice blocked, other;
    ASSERT_EQ(host.Open("\\\\.\\HvTest", me, &blocked), STATUS_SUCCESS);
    ASSERT_EQ(host.Open("\\\\.\\HvTest", me, &other), STATUS_SUCCESS);
    { std::ofstream(gate).put('x'); }
    auto in_driver = std::async(std::launch::async, [&] { return host.Send(blocked, Control(kBlock, {}, 0)).status; });
    auto logged = [](const std::string& what) {
        for (int i = 0; i < 1000; ++i) {
            if (ReadLog().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(logged("blocked;"));
    host.Shutdown();
    auto unloaded = std::async(std::launch::async, [&] { return host.Unload(); });
    // The unload routine runs beside the request and deletes the driver's devices.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = host.Send(other, Control(kEcho, Echo(STATUS_SUCCESS, 0), 8)).status == STATUS_NO_SUCH_DEVICE;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(gone);
    EXPECT_EQ(unloaded.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the module closed under a request in its dispatch routine";

    std::filesystem::remove(gate);
    EXPECT_EQ(in_driver.get(), STATUS_SUCCESS);
    EXPECT_TRUE(unloaded.get()) << host.error();
    EXPECT_EQ(host.Send(other, Control(kEcho, Echo(STATUS_SUCCESS, 0), 8)).status, STATUS_NO_SUCH_DEVICE);
    host.Close(&blocked);
    host.Close(&other);
    const std::string log = ReadLog();
    EXPECT_EQ(log.substr(log.find("blocked;")), "blocked;shutdown;unload;unblocked;");
    EXPECT_EQ(LiveObjects().requests, 0);
}

TEST(LoadedDriverLifecycle, AModuleThatCannotLoadIsReported) {
    Host host;
    EXPECT_EQ(host.LoadDriver(hv::testing::SandboxDir() + "/missing.sys", "x"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(host.loaded());
    EXPECT_FALSE(host.error().empty());
}
