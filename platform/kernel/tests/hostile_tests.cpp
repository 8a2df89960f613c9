// The kernel host against what a hostile local user can bring about: a device deleted while
// others still hold it, a file system taken off its disk under an open file, opens through
// magic links and of /proc files, and drive links on letters that real file systems hold.
#include "platform/files/drives.h"
#include "platform/kernel/host.h"
#include "platform/kernel/internal.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

using namespace hv::kernel;

namespace {

std::atomic<int> g_dispatched[IRP_MJ_MAXIMUM_FUNCTION + 1];

NTSTATUS CountingDispatch(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    g_dispatched[major]++;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CountingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction)
        f = CountingDispatch;
    return STATUS_SUCCESS;
}

class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& n : g_dispatched)
            n = 0;
        ASSERT_EQ(host_.LoadDriver(&CountingEntry, "hvcount"), STATUS_SUCCESS) << host_.error();
    }
    void TearDown() override {
        SetDriveFileSystemHooks({});
        for (const auto& link : created_)
            DeleteLink(link);
        EXPECT_TRUE(host_.Unload()) << host_.error();
    }

    PDEVICE_OBJECT NewDevice(const std::string& name, DEVICE_TYPE type = FILE_DEVICE_DISK) {
        const std::u16string wide = Widen(name);
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, wide.c_str());
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(host_.driver(), 16, &text, type, 0, FALSE, &device), STATUS_SUCCESS);
        if (device) device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    NTSTATUS Link(const std::string& link, const std::string& target) {
        const std::u16string l = Widen(link), t = Widen(target);
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, l.c_str());
        RtlInitUnicodeString(&b, t.c_str());
        const NTSTATUS status = IoCreateSymbolicLink(&a, &b);
        if (NT_SUCCESS(status)) created_.push_back(link);
        return status;
    }
    static void DeleteLink(const std::string& link) {
        const std::u16string l = Widen(link);
        UNICODE_STRING a;
        RtlInitUnicodeString(&a, l.c_str());
        IoDeleteSymbolicLink(&a);
    }

    NTSTATUS OpenFile(const std::string& nt_name) {
        const std::u16string wide = Widen(nt_name);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, wide.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK iosb{};
        const NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &iosb, nullptr,
                                             FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (NT_SUCCESS(status)) ZwClose(handle);
        return status;
    }

    static Request ReadRequest() {
        Request r;
        r.major = IRP_MJ_READ;
        r.output_length = 512;
        return r;
    }

    Host host_;
    std::vector<std::string> created_;
};

} // namespace

// A deleted device that a driver still keeps (as its lower device): its memory stays until
// the last reference goes, new requests fail without reaching its driver, and the close of
// a file opened on it still does.
TEST_F(Kernel, ADeletedDeviceStaysWhileHeldAndTakesNoNewWork) {
    PDEVICE_OBJECT device = NewDevice("\\Device\\HeldDisk");
    ASSERT_NE(device, nullptr);
    OpenDevice open;
    ASSERT_EQ(host_.Open("\\Device\\HeldDisk", CurrentProcessRequestor(), &open), STATUS_SUCCESS);
    ObReferenceObject(device); // as a driver keeping it below one of its own
    const int64_t devices = LiveObjects().devices;

    IoDeleteDevice(device);
    EXPECT_EQ(host_.FindDevice("\\Device\\HeldDisk"), nullptr);
    EXPECT_EQ(LiveObjects().devices, devices);
    const int reads = g_dispatched[IRP_MJ_READ];
    EXPECT_EQ(host_.SendToDevice(device, ReadRequest(), CurrentProcessRequestor()).status,
              STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(host_.Send(open, ReadRequest()).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(g_dispatched[IRP_MJ_READ], reads) << "the driver saw a request for a deleted device";
    OpenDevice late;
    EXPECT_EQ(host_.Open("\\Device\\HeldDisk", CurrentProcessRequestor(), &late),
              STATUS_OBJECT_NAME_NOT_FOUND);

    const int closes = g_dispatched[IRP_MJ_CLOSE];
    host_.Close(&open);
    EXPECT_EQ(g_dispatched[IRP_MJ_CLOSE], closes + 1);
    EXPECT_EQ(LiveObjects().devices, devices) << "still held by the reference";
    ObDereferenceObject(device);
    EXPECT_EQ(LiveObjects().devices, devices - 1);
}

// A file opened through a drive link goes through the file system mounted on the disk; when
// the link goes, so does that file system, and the open file's requests reach the disk.
TEST_F(Kernel, AFileSystemTakenOffItsDiskLeavesOpenFilesToTheDisk) {
    PDEVICE_OBJECT disk = NewDevice("\\Device\\LetteredDisk");
    ASSERT_NE(disk, nullptr);
    const int64_t devices = LiveObjects().devices;
    ASSERT_EQ(Link("\\DosDevices\\Q:", "\\Device\\LetteredDisk"), STATUS_SUCCESS);
    EXPECT_EQ(LiveObjects().devices, devices + 1) << "the file system on the disk";
    OpenDevice open;
    ASSERT_EQ(host_.Open("\\\\.\\Q:", CurrentProcessRequestor(), &open), STATUS_SUCCESS);
    const int reads = g_dispatched[IRP_MJ_READ];
    EXPECT_EQ(host_.Send(open, ReadRequest()).status, STATUS_SUCCESS);
    EXPECT_EQ(g_dispatched[IRP_MJ_READ], reads + 1);

    DeleteLink("\\DosDevices\\Q:");
    created_.clear();
    EXPECT_EQ(LiveObjects().devices, devices) << "the file system went with its link";
    EXPECT_EQ(host_.Send(open, ReadRequest()).status, STATUS_SUCCESS);
    EXPECT_EQ(g_dispatched[IRP_MJ_READ], reads + 2);
    host_.Close(&open);
    IoDeleteDevice(disk);
}

// A drive's volume is locked, dismounted and unlocked by its owner or root only. A lock
// belongs to the handle that took it: another handle can neither lock, unlock nor dismount
// meanwhile, and the lock's end (unlock or the handle's close) mounts the file system
// again; a dismount without a lock lasts until its handle closes.
TEST_F(Kernel, DriveVolumeControlsBelongToItsOwnerAndTheLockingHandle) {
    const HV_REQUESTOR owner = RequestorFor(4321, 4321), other = RequestorFor(1234, 1234),
                       root = RequestorFor(0, 0);
    HvImpersonateRequestor(&owner);
    PDEVICE_OBJECT disk = NewDevice("\\Device\\OwnedDisk");
    HvRevertToSelf();
    ASSERT_NE(disk, nullptr);
    std::atomic<int> locks{0}, dismounts{0}, remounts{0};
    DriveFileSystemHooks hooks;
    hooks.lock = [&](char, PDEVICE_OBJECT) {
        ++locks;
        return STATUS_SUCCESS;
    };
    hooks.dismount = [&](char, PDEVICE_OBJECT) { ++dismounts; };
    hooks.remount = [&](char, PDEVICE_OBJECT) { ++remounts; };
    SetDriveFileSystemHooks(hooks);
    ASSERT_EQ(Link("\\DosDevices\\Q:", "\\Device\\OwnedDisk"), STATUS_SUCCESS);
    auto Control = [&](const OpenDevice& h, ULONG code) {
        Request r;
        r.major = IRP_MJ_FILE_SYSTEM_CONTROL;
        r.code = code;
        return host_.Send(h, r).status;
    };
    OpenDevice mine, again, theirs, admin;
    ASSERT_EQ(host_.Open("\\\\.\\Q:", owner, &mine), STATUS_SUCCESS);
    ASSERT_EQ(host_.Open("\\\\.\\Q:", owner, &again), STATUS_SUCCESS);
    ASSERT_EQ(host_.Open("\\\\.\\Q:", other, &theirs), STATUS_SUCCESS);
    ASSERT_EQ(host_.Open("\\\\.\\Q:", root, &admin), STATUS_SUCCESS);

    for (ULONG code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME})
        EXPECT_EQ(Control(theirs, code), STATUS_ACCESS_DENIED) << std::hex << code;
    EXPECT_EQ(locks + dismounts + remounts, 0);

    EXPECT_EQ(Control(mine, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Control(again, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED) << "locked twice";
    EXPECT_EQ(Control(again, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    EXPECT_EQ(Control(admin, FSCTL_DISMOUNT_VOLUME), STATUS_ACCESS_DENIED) << "dismounted under a lock";
    EXPECT_EQ(Control(mine, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(remounts, 0);
    EXPECT_EQ(Control(mine, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(remounts, 1);
    EXPECT_EQ(Control(mine, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);

    EXPECT_EQ(Control(again, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    host_.Close(&again);
    EXPECT_EQ(remounts, 2) << "the lock ends with its handle";

    EXPECT_EQ(Control(admin, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(remounts, 2);
    host_.Close(&admin);
    EXPECT_EQ(remounts, 3) << "the dismount ends with its handle";
    host_.Close(&mine);
    host_.Close(&theirs);
    EXPECT_EQ(remounts, 3);
    EXPECT_EQ(locks, 2);
    EXPECT_EQ(dismounts, 2);

    DeleteLink("\\DosDevices\\Q:");
    created_.clear();
    IoDeleteDevice(disk);
}

// What a client names is opened as a file of its own: never a file of the host's process
// through a magic link, and nothing under /proc.
TEST_F(Kernel, MagicLinksAndProcFilesAreNotOpened) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string file = dir + "/container";
    std::ofstream(file) << "contents";
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string fd_link = dir + "/via-fd";
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), fd_link.c_str()), 0);
    const std::string plain_link = dir + "/plain";
    ASSERT_EQ(symlink(file.c_str(), plain_link.c_str()), 0);

    EXPECT_EQ(OpenFile("\\??\\" + file), STATUS_SUCCESS);
    EXPECT_EQ(OpenFile("\\??\\" + plain_link), STATUS_SUCCESS) << "ordinary links are followed";
    for (const std::string& path :
         {"/proc/self/fd/" + std::to_string(fd), "/dev/fd/" + std::to_string(fd),
          "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd), fd_link,
          "/proc/self/root" + file, std::string("/proc/self/status"), std::string("/proc/self/environ")})
        EXPECT_FALSE(NT_SUCCESS(OpenFile("\\??\\" + path))) << path;
    close(fd);
}

// While drive letters are real mounts, a drive link is refused on a letter that the drive
// table gives to a real file system (C: is "/"), and made on a free one.
TEST_F(Kernel, DriveLinksOnLettersOfRealFileSystemsAreRefused) {
    PDEVICE_OBJECT disk = NewDevice("\\Device\\LetterDisk");
    ASSERT_NE(disk, nullptr);
    // Without real mounts on drive letters, the letter is the link's alone.
    EXPECT_EQ(Link("\\DosDevices\\C:", "\\Device\\LetterDisk"), STATUS_SUCCESS);
    DeleteLink("\\DosDevices\\C:");
    created_.clear();

    DriveFileSystemHooks hooks;
    hooks.attached = [](char, PDEVICE_OBJECT) { return STATUS_SUCCESS; };
    SetDriveFileSystemHooks(hooks);
    const DWORD used = GetLogicalDrives();
    ASSERT_TRUE(used & (1u << 2));
    EXPECT_EQ(Link("\\DosDevices\\C:", "\\Device\\LetterDisk"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Link("\\DosDevices\\c:", "\\Device\\LetterDisk"), STATUS_OBJECT_NAME_COLLISION);
    for (int d = 3; d < 26; ++d) {
        const std::string link = std::string("\\DosDevices\\") + static_cast<char>('A' + d) + ":";
        if (used & (1u << d)) {
            EXPECT_EQ(Link(link, "\\Device\\LetterDisk"), STATUS_OBJECT_NAME_COLLISION) << link;
        } else {
            EXPECT_EQ(Link(link, "\\Device\\LetterDisk"), STATUS_SUCCESS) << link;
            break;
        }
    }
    EXPECT_EQ(Link("\\DosDevices\\NotADrive", "\\Device\\LetterDisk"), STATUS_SUCCESS)
        << "other links are not letters";
    SetDriveFileSystemHooks({});
    for (const auto& link : created_)
        DeleteLink(link);
    created_.clear();
    IoDeleteDevice(disk);
}

// The owner's dismount ends the mount its drive link is bringing up. A dismount that asks for
// that end only once the drive is up (after the link's mount, before the driver let go of the
// link), and then finds the drive in use, must leave nothing set that would end a later link
// of the same device (a relink after a lock, say).
TEST_F(Kernel, AnEndAskedForOnceTheDriveIsUpEndsNoLaterMount) {
    using hv::kernel::detail::DriveMountEnded;
    using hv::kernel::detail::NoteDriveMountEnded;
    PDEVICE_OBJECT disk = NewDevice("\\Device\\EndFlagDisk");
    ASSERT_NE(disk, nullptr);
    HvEndDriveMount(disk); // during the link's mount: it ends
    EXPECT_TRUE(DriveMountEnded(disk));
    NoteDriveMountEnded(disk, false); // the mount ended, no drive
    EXPECT_FALSE(DriveMountEnded(disk));

    NoteDriveMountEnded(disk, true); // a later link's mount: the drive is up
    HvEndDriveMount(disk);           // the late dismount, which then finds the drive in use
    EXPECT_FALSE(DriveMountEnded(disk)) << "the late dismount's end stayed set for the next link";

    NoteDriveMountEnded(disk, false); // the drive taken off: a next link's mount can be ended
    HvEndDriveMount(disk);
    EXPECT_TRUE(DriveMountEnded(disk));
    IoDeleteDevice(disk);
}
