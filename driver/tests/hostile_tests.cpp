// The driver in-process against requests a hostile local user can send: a volume stacked on
// the driver's own devices, another user's volume opened by name, link or open test, a
// container that never answers (at the mount and at the dismount), a lower device deleted
// under a volume, and the control device's extension read as its own kind. After each, a
// request of another user is answered at once.
#include "driver/tests/volume_fixture.h"
#include "volume/crypto.h"
#include "volume/header.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace hv::kernel;
using namespace driver_tests;
using namespace std::chrono_literals;

namespace {

// A disk of another driver, served from memory: the raw device a volume can be mounted on.
// Its device controls or its reads can be held back, as a device that stops answering.
struct MemoryDisk {
    std::vector<uint8_t> image;
    std::mutex lock;
    bool holdControls = false;
    bool holdReads = false;
    std::vector<PIRP> held;
};

struct MemoryDiskExtension {
    MemoryDisk* disk;
};

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Transfer(MemoryDisk* disk, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<uint8_t*>(irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0)
                                                         : irp->UserBuffer);
    const int64_t offset = sp->Parameters.Read.ByteOffset.QuadPart;
    const ULONG length = sp->Parameters.Read.Length;
    if (!buffer || offset < 0 || offset + length > static_cast<int64_t>(disk->image.size()))
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    if (sp->MajorFunction == IRP_MJ_READ)
        memcpy(buffer, disk->image.data() + offset, length);
    else
        memcpy(disk->image.data() + offset, buffer, length);
    return Finish(irp, STATUS_SUCCESS, length);
}

NTSTATUS MemoryDiskDispatch(PDEVICE_OBJECT device, PIRP irp) {
    MemoryDisk* disk = static_cast<MemoryDiskExtension*>(device->DeviceExtension)->disk;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const UCHAR kind = sp->MajorFunction;
    if (kind == IRP_MJ_DEVICE_CONTROL || kind == IRP_MJ_READ) {
        std::lock_guard<std::mutex> guard(disk->lock);
        if (kind == IRP_MJ_DEVICE_CONTROL ? disk->holdControls : disk->holdReads) {
            IoMarkIrpPending(irp);
            disk->held.push_back(irp);
            return STATUS_PENDING;
        }
    }
    switch (kind) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return Transfer(disk, irp);
    case IRP_MJ_DEVICE_CONTROL: {
        auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        const ULONG length = sp->Parameters.DeviceIoControl.OutputBufferLength;
        const int64_t size = static_cast<int64_t>(disk->image.size());
        if (sp->Parameters.DeviceIoControl.IoControlCode == 0x74004 && length >= 32 && out) {
            memset(out, 0, 32);
            memcpy(out + 8, &size, 8);
            return Finish(irp, STATUS_SUCCESS, 32);
        }
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    default:
        return Finish(irp, STATUS_SUCCESS, 0);
    }
}

DRIVER_OBJECT* MemoryDriver() {
    static DRIVER_OBJECT driver = [] {
        DRIVER_OBJECT d{};
        for (auto& f : d.MajorFunction)
            f = MemoryDiskDispatch;
        return d;
    }();
    return &driver;
}

constexpr char kMemoryDiskName[] = "\\Device\\Harddisk7\\Partition1";

Request Control(ULONG code, const void* record, size_t size) {
    Request r;
    r.code = code;
    r.input.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
    r.output_length = static_cast<ULONG>(size);
    return r;
}

void CopyWide(char16_t* out, const std::string& text) {
    const std::u16string w = Widen(text);
    memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
}

class HostileRequests : public VolumeDevice {
protected:
    void SetUp() override {
        VolumeDevice::SetUp();
        saved_ = g_Limits;
        me_ = CurrentProcessRequestor();
        // Another ordinary user, whoever runs the tests.
        other_ = RequestorFor(me_.UserId == 65534 ? 65533 : 65534, 65534);
        ASSERT_EQ(host_.Open(MARROWIN_WIN32_DEVICE_NAME, other_, &otherControl_), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.Close(&otherControl_);
        g_Limits = saved_;
        VolumeDevice::TearDown();
        if (memoryDevice_) IoDeleteDevice(memoryDevice_);
    }

    // A list request of `who` is answered within a second: nothing holds the driver.
    ::testing::AssertionResult ListAnswersAtOnce(const HV_REQUESTOR& who) {
        OpenDevice control;
        if (host_.Open(MARROWIN_WIN32_DEVICE_NAME, who, &control) != STATUS_SUCCESS)
            return ::testing::AssertionFailure() << "the control device did not open";
        auto list = std::make_unique<MountedVolumeList>();
        memset(list.get(), 0, sizeof *list);
        auto answer = std::async(std::launch::async, [&] {
            return host_.Send(control, Control(IOCTL_LIST_MOUNTED, list.get(), sizeof *list)).status;
        });
        const bool ready = answer.wait_for(1s) == std::future_status::ready;
        const NTSTATUS status = answer.get();
        host_.Close(&control);
        if (!ready) return ::testing::AssertionFailure() << "the list took more than a second";
        if (status != STATUS_SUCCESS) return ::testing::AssertionFailure() << StatusName(status);
        return ::testing::AssertionSuccess();
    }

    // The answer of a request that must come within `limit`.
    template <class F> auto Within(std::chrono::seconds limit, F body) {
        auto answer = std::async(std::launch::async, body);
        EXPECT_EQ(answer.wait_for(limit), std::future_status::ready) << "no answer in time";
        return answer.get();
    }

    // A memory disk holding a container made with `password`.
    void MakeMemoryDisk(const char* password) {
        const std::string path = NewVolume("raw.hv", 128 * KB, password, FILESYS_NONE);
        memory_.image = ReadFile(path, 0, 128 * KB);
        std::u16string name = Widen(kMemoryDiskName);
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name.c_str());
        ASSERT_EQ(IoCreateDevice(MemoryDriver(), sizeof(MemoryDiskExtension), &text, FILE_DEVICE_DISK, 0,
                                 FALSE, &memoryDevice_),
                  STATUS_SUCCESS);
        static_cast<MemoryDiskExtension*>(memoryDevice_->DeviceExtension)->disk = &memory_;
        memoryDevice_->Flags |= DO_DIRECT_IO;
        memoryDevice_->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    // Lets the held requests go: reads are served, the rest fail.
    void ReleaseHeld() {
        std::vector<PIRP> held;
        {
            std::lock_guard<std::mutex> guard(memory_.lock);
            memory_.holdControls = memory_.holdReads = false;
            held.swap(memory_.held);
        }
        for (PIRP irp : held) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ)
                Transfer(&memory_, irp);
            else
                Finish(irp, STATUS_IO_DEVICE_ERROR, 0);
        }
    }

    // Waits (a few seconds at most) until no system thread runs any more.
    void WaitForWorkersToEnd() {
        for (int i = 0; i < 500 && LiveObjects().threads != 0; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(LiveObjects().threads, 0);
    }

    size_t HeldCount() {
        std::lock_guard<std::mutex> guard(memory_.lock);
        return memory_.held.size();
    }

    DriverLimits saved_{};
    HV_REQUESTOR me_{}, other_{};
    OpenDevice otherControl_;
    MemoryDisk memory_;
    PDEVICE_OBJECT memoryDevice_ = nullptr;
};

} // namespace

// A volume mounted on its own device, on another of ours by name or by drive link, or on
// the control device: refused with access denied, at once, and nothing stays behind.
TEST_F(HostileRequests, NoVolumeIsStackedOnTheDriversOwnDevices) {
    const std::string container = NewVolume("own.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(3, container, "secret").result, 0);
    const struct {
        const char* what;
        int drive;
        std::string path;
    } cases[] = {
        {"its own device", 12, DeviceName(12)},
        {"another volume by name", 4, DeviceName(3)},
        {"another volume by name, other case", 4, "\\Device\\marrowinvolumed"},
        {"another volume by its drive link", 4, "D:"},
        {"the control device", 4, "\\Device\\Marrowin"},
    };
    for (const auto& c : cases) {
        const MountAnswer a = Within(10s, [&] { return Mount(c.drive, c.path, "secret"); });
        EXPECT_EQ(a.status, STATUS_ACCESS_DENIED) << c.what;
        EXPECT_EQ(host_.FindDevice(DeviceName(c.drive)), nullptr) << c.what;
        EXPECT_TRUE(ListAnswersAtOnce(other_)) << c.what;
    }
    EXPECT_EQ(Dismount(3, 0), 0);
}

// Another user opens nothing of a volume: not its device by name or drive link, not through
// an open test or a mount of its device (even with a header of his own planted inside, which
// would otherwise decrypt), and he resolves no link to it.
TEST_F(HostileRequests, AVolumeOpensOnlyForItsOwnerAndRoot) {
    const int64_t size = 256 * KB;
    const std::string container = NewVolume("owned.hv", size, "owner-password", FILESYS_NONE);
    ASSERT_EQ(Mount(7, container, "owner-password").result, 0);

    // The intruder's header, hidden-volume sized so that it fits the owner's volume, lands
    // where a hidden header is read (say, in a file the owner copied from him).
    const int64_t volume = size - 512;
    std::vector<uint8_t> planted(512);
    KeyData* key = nullptr;
    ASSERT_EQ(CreateVolumeHeader(planted.data(), 1, "intruder", 1, nullptr, 0, &key, volume - 2048), 0);
    FreeKeyData(key);
    OpenDevice owner;
    ASSERT_EQ(host_.Open(DeviceName(7), me_, &owner), STATUS_SUCCESS);
    ASSERT_EQ(Write(owner, volume - 1536, planted).status, STATUS_SUCCESS);
    key = nullptr;
    ASSERT_EQ(ReadVolumeHeader(Read(owner, volume - 1536, 512).output.data(), nullptr, "intruder", &key), 0)
        << "the planted header decrypts";
    FreeKeyData(key);
    host_.Close(&owner);

    OpenDevice h;
    EXPECT_EQ(host_.Open(DeviceName(7), other_, &h), STATUS_ACCESS_DENIED);
    EXPECT_EQ(host_.Open("\\\\.\\H:", other_, &h), STATUS_ACCESS_DENIED);
    EXPECT_EQ(MountThrough(otherControl_, 9, DeviceName(7), "intruder").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(MountThrough(otherControl_, 9, "H:", "intruder").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(host_.FindDevice(DeviceName(9)), nullptr);

    OpenTestRequest test{};
    CopyWide(test.wszFileName, DeviceName(7));
    EXPECT_EQ(host_.Send(otherControl_, Control(IOCTL_TEST_OPEN_FILE, &test, sizeof test)).status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(host_.Send(control_, Control(IOCTL_TEST_OPEN_FILE, &test, sizeof test)).status, STATUS_SUCCESS);

    LinkResolveRequest link{};
    CopyWide(link.symLinkName, "\\DosDevices\\H:");
    Reply r = host_.Send(otherControl_, Control(IOCTL_RESOLVE_SYMBOLIC_LINK, &link, sizeof link));
    EXPECT_EQ(r.status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(r.output.empty());
    r = host_.Send(control_, Control(IOCTL_RESOLVE_SYMBOLIC_LINK, &link, sizeof link));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    memcpy(&link, r.output.data(), sizeof link);
    EXPECT_EQ(Narrow(std::u16string(link.targetName)), DeviceName(7));

    VolumePropertiesRecord properties{};
    properties.driveNo = 7;
    EXPECT_EQ(host_.Send(otherControl_, Control(IOCTL_GET_VOLUME_PROPERTIES, &properties, sizeof properties))
                  .status,
              STATUS_INVALID_PARAMETER);
    auto list = std::make_unique<MountedVolumeList>();
    memset(list.get(), 0, sizeof *list);
    r = host_.Send(otherControl_, Control(IOCTL_LIST_MOUNTED, list.get(), sizeof *list));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    memcpy(list.get(), r.output.data(), sizeof *list);
    EXPECT_EQ(list->ulMountedDrives, 0u);

    // Root opens every volume; the owner's own open still works.
    ASSERT_EQ(host_.Open(DeviceName(7), RequestorFor(0, 0), &h), STATUS_SUCCESS);
    host_.Close(&h);
    EXPECT_TRUE(ListAnswersAtOnce(other_));
    EXPECT_EQ(Dismount(7, 0), 0);
}

// A container that does not answer while the mount waits for it: the mount gives up within
// its bound (the control mutex with it), and the worker left behind ends on its own once
// the device answers, leaving nothing.
TEST_F(HostileRequests, AMountWaitsForItsWorkerOnlySoLong) {
    MakeMemoryDisk("raw-secret");
    memory_.holdControls = true;
    g_Limits.workerWait = 1 * 10000000LL;
    const MountAnswer a = Within(10s, [&] { return Mount(14, kMemoryDiskName, "raw-secret"); });
    EXPECT_EQ(a.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(host_.FindDevice(DeviceName(14)), nullptr) << "the letter is free again";
    EXPECT_TRUE(ListAnswersAtOnce(other_));
    EXPECT_EQ(HeldCount(), 1u);
    ReleaseHeld();
    WaitForWorkersToEnd();
    EXPECT_EQ(OutstandingPoolBlocks("ZIZO"), 1) << "only the password cache";

    // The device answering again, the same mount works.
    const MountAnswer b = Mount(14, kMemoryDiskName, "raw-secret");
    EXPECT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(Dismount(14, 0), 0);
}

// Eight mounts at once by one ordinary user, of a container that does not answer: only four
// workers are started (and left behind when the wait runs out), the other mounts are
// refused at once, and once the container answers again and the workers have ended the
// user mounts again.
TEST_F(HostileRequests, ABurstOfStalledMountsLeavesAtMostFourWorkersBehind) {
    MakeMemoryDisk("raw-secret");
    memory_.holdControls = true;
    g_Limits.workerWait = 2 * 10000000LL;
    std::vector<std::future<MountAnswer>> burst;
    for (int i = 0; i < 8; ++i)
        burst.push_back(std::async(std::launch::async, [&, i] {
            return MountThrough(otherControl_, 10 + i, kMemoryDiskName, "raw-secret");
        }));
    int timedOut = 0, refused = 0;
    for (auto& mount : burst) {
        const MountAnswer a = Within(30s, [&] { return mount.get(); });
        if (a.status == STATUS_IO_TIMEOUT) ++timedOut;
        if (a.status == STATUS_INSUFFICIENT_RESOURCES) ++refused;
    }
    EXPECT_EQ(timedOut, 4);
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(HeldCount(), 4u) << "one held request for each worker left behind";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(host_.FindDevice(DeviceName(10 + i)), nullptr);
    EXPECT_EQ(MountThrough(otherControl_, 18, kMemoryDiskName, "raw-secret").status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(ListAnswersAtOnce(other_));

    ReleaseHeld();
    WaitForWorkersToEnd();
    const MountAnswer again = MountThrough(otherControl_, 18, kMemoryDiskName, "raw-secret");
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.result, 0);
    DriveDismountRequest r{18, 0, 0};
    Request q;
    q.code = IOCTL_DISMOUNT_VOLUME;
    q.input.assign(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
    q.output_length = sizeof r;
    EXPECT_EQ(host_.Send(otherControl_, q).status, STATUS_SUCCESS);
}

// A transfer the lower device holds at a forced dismount: the dismount waits for the worker
// only so long, the volume's keys stay until the transfer is back (it is answered with the
// plaintext), and the device goes when its worker does.
TEST_F(HostileRequests, ADismountWaitsForItsWorkerOnlySoLong) {
    MakeMemoryDisk("raw-secret");
    ASSERT_EQ(Mount(15, kMemoryDiskName, "raw-secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(15), me_, &h), STATUS_SUCCESS);
    const std::vector<uint8_t> data(4096, 0x3C);
    ASSERT_EQ(Write(h, 8192, data).status, STATUS_SUCCESS);

    memory_.holdReads = true;
    auto late = std::async(std::launch::async, [&] { return Read(h, 8192, 4096); });
    for (int i = 0; i < 500 && HeldCount() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(HeldCount(), 1u);

    g_Limits.workerWait = 1 * 10000000LL;
    EXPECT_EQ(Within(10s, [&] { return Dismount(15, 1); }), 0);
    EXPECT_EQ(host_.FindDevice(DeviceName(15)), nullptr);
    EXPECT_TRUE(ListAnswersAtOnce(other_));
    EXPECT_EQ(Read(h, 0, 512).status, STATUS_NO_SUCH_DEVICE) << "a deleted device takes no new request";

    ReleaseHeld();
    const Reply back = late.get();
    EXPECT_EQ(back.status, STATUS_SUCCESS);
    EXPECT_EQ(back.output, data);
    host_.Close(&h);
    WaitForWorkersToEnd();
}

// The lower device of a volume deleted under it: kept in memory while the volume keeps it,
// the volume's transfers fail cleanly, and it goes with the dismount.
TEST_F(HostileRequests, ALowerDeviceDeletedUnderAVolumeStaysUntilTheVolumeLetsGo) {
    MakeMemoryDisk("raw-secret");
    const int64_t unmounted = LiveObjects().devices;
    ASSERT_EQ(Mount(16, kMemoryDiskName, "raw-secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(16), me_, &h), STATUS_SUCCESS);
    ASSERT_EQ(Read(h, 0, 512).status, STATUS_SUCCESS);

    const int64_t devices = LiveObjects().devices;
    IoDeleteDevice(memoryDevice_);
    memoryDevice_ = nullptr;
    EXPECT_EQ(host_.FindDevice(kMemoryDiskName), nullptr);
    EXPECT_EQ(LiveObjects().devices, devices) << "freed while the volume keeps it";
    EXPECT_EQ(Read(h, 0, 512).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Write(h, 0, std::vector<uint8_t>(512, 1)).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(ListAnswersAtOnce(other_));
    host_.Close(&h);
    EXPECT_EQ(Dismount(16, 0), 0);
    EXPECT_EQ(LiveObjects().devices, unmounted - 1) << "the lower device went with the volume";
}

// The control device's extension is its kind alone: nothing reads it as a volume's.
TEST_F(HostileRequests, EachExtensionIsReadAsItsOwnKind) {
    PDEVICE_OBJECT control = host_.FindDevice("\\Device\\Marrowin");
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(VolumeExtensionOf(control), nullptr);
    EXPECT_FALSE(IsLiveVolumeDevice(control));
    const std::string container = NewVolume("kind.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(5, container, "secret").result, 0);
    EXPECT_NE(VolumeExtensionOf(host_.FindDevice(DeviceName(5))), nullptr);
    // Walks over every device: the other user's have nothing of his; the owner's dismount all.
    DriveDismountRequest all{0, 1, -1};
    Reply r = host_.Send(otherControl_, Control(IOCTL_DISMOUNT_ALL, &all, sizeof all));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    memcpy(&all, r.output.data(), sizeof all);
    EXPECT_EQ(all.nReturnCode, 0);
    EXPECT_NE(host_.FindDevice(DeviceName(5)), nullptr);
    EXPECT_TRUE(ListAnswersAtOnce(other_));
    EXPECT_EQ(Dismount(0, 0, IOCTL_DISMOUNT_ALL), 0);
    EXPECT_EQ(host_.FindDevice(DeviceName(5)), nullptr);
}
