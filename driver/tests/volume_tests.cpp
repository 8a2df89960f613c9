// Volume devices in-process: mount failures, the transfer bounds that keep every request
// off the header, sectors encrypted under their position in the container, the disk
// requests, the state gate, hidden volumes, dismounting (busy, forced, all) and a hundred
// mount and dismount cycles that leave nothing behind.
#include "driver/driver.h"
#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"
#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/format.h"
#include "volume/hashes.h"
#include "volume/header.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace hv::kernel;

namespace {

constexpr int64_t KB = 1024;

std::vector<uint8_t> ReadFile(const std::string& path, int64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, data.data(), length, offset), static_cast<ssize_t>(length));
    close(fd);
    return data;
}

void WriteFile(const std::string& path, int64_t offset, const std::vector<uint8_t>& data) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

struct MountAnswer {
    NTSTATUS status;
    int result;
};

class VolumeDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        dir_ = hv::testing::MakeTempDir("volumes");
        ASSERT_EQ(host_.LoadDriver(&DriverEntry, "marrowin"), STATUS_SUCCESS) << host_.error();
        ASSERT_EQ(host_.Open(MARROWIN_WIN32_DEVICE_NAME, CurrentProcessRequestor(), &control_), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.Close(&control_);
        host_.Shutdown();
        EXPECT_TRUE(host_.Unload()) << host_.error();
        EXPECT_EQ(OutstandingPoolBlocks("ZIZO"), 0);
        const ObjectCounts live = LiveObjects();
        EXPECT_EQ(live.threads, 0);
        EXPECT_EQ(live.requests, 0);
        EXPECT_EQ(live.mdls, 0);
        EXPECT_TRUE(DosDeviceLinks().empty());
    }

    // A new container of `size` bytes (header included).
    std::string NewVolume(const std::string& name, int64_t size, const char* password,
                          int fileSystem = FILESYS_FAT) {
        const std::string path = dir_ + "/" + name;
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = size;
        p.password = password;
        p.quickFormat = TRUE;
        p.fileSystem = fileSystem;
        EXPECT_EQ(CreateVolume(&p), 0) << name;
        return path;
    }

    MountAnswer Mount(int drive, const std::string& path, const char* password, int readOnly = 0, int exclusive = 0,
                      int cache = 0) {
        VolumeMountRequest r{};
        const std::u16string w = Widen(path);
        memcpy(r.wszVolume, w.c_str(), (w.size() + 1) * sizeof(char16_t));
        strncpy(r.szPassword, password, sizeof r.szPassword - 1);
        r.nPasswordLen = static_cast<int32_t>(strlen(password));
        r.bCache = cache;
        r.nDosDriveNo = drive;
        r.bMountReadOnly = readOnly;
        r.bExclusiveAccess = exclusive;
        Request q;
        q.code = IOCTL_MOUNT_VOLUME;
        q.input.assign(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
        q.output_length = sizeof r;
        const Reply reply = host_.Send(control_, q);
        VolumeMountRequest back{};
        memcpy(&back, reply.output.data(), std::min(reply.output.size(), sizeof back));
        return {reply.status, reply.output.size() == sizeof back ? back.nReturnCode : -1};
    }

    int Dismount(int drive, int force, ULONG code = IOCTL_DISMOUNT_VOLUME) {
        DriveDismountRequest r{drive, force, 0};
        Request q;
        q.code = code;
        q.input.assign(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
        q.output_length = sizeof r;
        const Reply reply = host_.Send(control_, q);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        memcpy(&r, reply.output.data(), std::min(reply.output.size(), sizeof r));
        return r.nReturnCode;
    }

    std::string DeviceName(int drive) { return std::string("\\Device\\MarrowinVolume") + char('A' + drive); }

    Reply Read(const OpenDevice& h, int64_t offset, ULONG length) {
        Request q;
        q.major = IRP_MJ_READ;
        q.offset = offset;
        q.output_length = length;
        return host_.Send(h, q);
    }
    Reply Write(const OpenDevice& h, int64_t offset, const std::vector<uint8_t>& data) {
        Request q;
        q.major = IRP_MJ_WRITE;
        q.offset = offset;
        q.input = data;
        return host_.Send(h, q);
    }
    Reply Ioctl(const OpenDevice& h, ULONG code, ULONG output, std::vector<uint8_t> input = {}) {
        Request q;
        q.code = code;
        q.output_length = output;
        q.input = std::move(input);
        return host_.Send(h, q);
    }

    std::string dir_;
    Host host_;
    OpenDevice control_;
};

// A header whose decrypted fields are changed (and sealed again) the way only a newer
// program would write them.
void DemandNewerProgram(const std::string& path, const char* password) {
    std::vector<uint8_t> h = ReadFile(path, 0, 512);
    uint8_t key[HEADER_KEY_SIZE];
    DeriveKeySha1(password, strlen(password), h.data(), 64, 2000, key, sizeof key);
    KeyData* kd = AllocKeyData();
    ScheduleAlgorithmKeys(1, key + 32, kd->keySchedule);
    uint32_t iv[4], whitening[2];
    for (int i = 0; i < 4; ++i) iv[i] = hv::LoadLe32(key + 4 * i);
    whitening[0] = hv::LoadLe32(key + 8);
    whitening[1] = hv::LoadLe32(key + 12);
    DecryptHeaderArea(h.data() + 64, 448, kd->keySchedule, iv, whitening, 1);
    h[70] = 0x03;
    h[71] = 0x1B;
    EncryptHeaderArea(h.data() + 64, 448, kd->keySchedule, iv, whitening, 1);
    FreeKeyData(kd);
    WriteFile(path, 0, h);
}

} // namespace

TEST_F(VolumeDevice, MountFailures) {
    const std::string good = NewVolume("good.hv", 256 * KB, "secret");
    const std::string smallest = NewVolume("smallest.hv", 19456, "secret", FILESYS_NONE);
    const std::string tooSmall = dir_ + "/too-small.hv";
    {
        std::vector<uint8_t> bytes = ReadFile(smallest, 0, 19455);
        int fd = open(tooSmall.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 19455);
        close(fd);
    }
    const std::string newer = NewVolume("newer.hv", 64 * KB, "secret", FILESYS_NONE);
    DemandNewerProgram(newer, "secret");

    struct Case {
        const char* what;
        int drive;
        std::string path;
        const char* password;
        NTSTATUS status;
        int result;
    } cases[] = {
        {"drive 26", 26, good, "secret", STATUS_SUCCESS, MOUNT_RESULT_BAD_DRIVE},
        {"drive -1", -1, good, "secret", STATUS_SUCCESS, MOUNT_RESULT_BAD_DRIVE},
        {"19455-byte container", 7, tooSmall, "secret", STATUS_SUCCESS, MOUNT_RESULT_BAD_SIZE},
        {"wrong password", 7, good, "wrong", STATUS_SUCCESS, MOUNT_RESULT_WRONG_PASSWORD},
        {"header version too new", 7, newer, "secret", STATUS_SUCCESS, MOUNT_RESULT_NEWER_VERSION},
        {"missing container", 7, dir_ + "/none.hv", "secret", STATUS_OBJECT_NAME_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        const MountAnswer a = Mount(c.drive, c.path, c.password);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(a.result, c.result) << c.what;
        }
        EXPECT_EQ(host_.FindDevice(DeviceName(7)), nullptr) << c.what << ": no device remains";
        EXPECT_EQ(OutstandingPoolBlocks("ZIZO"), 1) << c.what << ": only the password cache is held";
    }

    const MountAnswer ok = Mount(7, smallest, "secret");
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    EXPECT_EQ(ok.result, 0) << "exactly 19456 bytes mounts";
    EXPECT_EQ(Dismount(7, 0), 0);
}

TEST_F(VolumeDevice, AContainerIsMountedOnceWhateverItsPathSpelling) {
    const std::string path = NewVolume("once.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(3, path, "secret").result, 0);
    const std::string other = dir_ + "/./once.hv";
    EXPECT_EQ(Mount(4, other, "secret").status, STATUS_SHARING_VIOLATION);
    const std::string linked = dir_ + "/hard.hv";
    ASSERT_EQ(link(path.c_str(), linked.c_str()), 0);
    EXPECT_EQ(Mount(4, linked, "secret").status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(host_.FindDevice(DeviceName(4)), nullptr);
    EXPECT_EQ(Dismount(3, 0), 0);
}

TEST_F(VolumeDevice, ExclusiveAccessToAContainerOpenElsewhereIsASharingViolation) {
    const std::string path = NewVolume("busy.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(5, path, "secret", 0, 1).result, 0);
    EXPECT_EQ(Mount(6, path, "secret", 0, 1).status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Dismount(5, 0), 0);
}

TEST_F(VolumeDevice, TransferBoundsKeepEveryRequestOffTheHeader) {
    const std::string path = NewVolume("bounds.hv", 128 * KB, "secret");
    const std::vector<uint8_t> headerBefore = ReadFile(path, 0, 512);
    ASSERT_EQ(Mount(1, path, "secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open("\\\\.\\B:", CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    const int64_t size = 128 * KB - 512;
    struct Case {
        const char* what;
        int64_t offset;
        ULONG length;
        NTSTATUS expected;
    } cases[] = {
        {"last sector", size - 512, 512, STATUS_SUCCESS},
        {"one past the end", size, 512, STATUS_INVALID_PARAMETER},
        {"ending one sector late", size - 512, 1024, STATUS_INVALID_PARAMETER},
        {"length not a multiple of 512", 0, 1000, STATUS_INVALID_PARAMETER},
        {"zero length", 0, 0, STATUS_INVALID_PARAMETER},
        {"unaligned offset", 100, 512, STATUS_INVALID_PARAMETER},
        {"negative offset", -512, 512, STATUS_INVALID_PARAMETER},
        {"offset that wraps around", INT64_MAX - 511, 1024, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read(h, c.offset, c.length).status, c.expected) << "read: " << c.what;
        if (c.length > 0) {
            EXPECT_EQ(Write(h, c.offset, std::vector<uint8_t>(c.length, 0xA5)).status, c.expected) << "write: " << c.what;
        }
    }
    host_.Close(&h);
    EXPECT_EQ(Dismount(1, 0), 0);
    EXPECT_EQ(ReadFile(path, 0, 512), headerBefore);
}

TEST_F(VolumeDevice, SectorsAreEncryptedUnderTheirPositionInTheContainer) {
    const std::string path = NewVolume("sectors.hv", 256 * KB, "secret", FILESYS_NONE);
    ASSERT_EQ(Mount(2, path, "secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(2), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(Write(h, 8192, data).status, STATUS_SUCCESS);
    const Reply back = Read(h, 8192, 4096);
    ASSERT_EQ(back.status, STATUS_SUCCESS);
    EXPECT_EQ(back.output, data);
    host_.Close(&h);
    ASSERT_EQ(Dismount(2, 0), 0);

    // Volume offset 8192 is container offset 8704: sector 17, and the plaintext is not there.
    std::vector<uint8_t> stored = ReadFile(path, 8192 + 512, 4096);
    EXPECT_NE(stored, data);
    KeyData* key = nullptr;
    ASSERT_EQ(ReadVolumeHeader(ReadFile(path, 0, 512).data(), nullptr, "secret", &key), 0);
    DecryptVolumeSectors(stored.data(), 17, 8, key->keySchedule, key->ivSeed, key->algorithmId);
    FreeKeyData(key);
    EXPECT_EQ(stored, data);
}

TEST_F(VolumeDevice, ReadOnlyMountRefusesWritesAndLeavesTheContainer) {
    const std::string path = NewVolume("ro.hv", 128 * KB, "secret");
    const std::vector<uint8_t> before = ReadFile(path, 0, 128 * KB);
    ASSERT_EQ(Mount(8, path, "secret", 1).result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(8), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    EXPECT_EQ(Write(h, 0, std::vector<uint8_t>(512, 1)).status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(Ioctl(h, 0x70024, 0).status, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(Read(h, 0, 512).status, STATUS_SUCCESS);
    VolumePropertiesRecord p{};
    p.driveNo = 8;
    Request q;
    q.code = IOCTL_GET_VOLUME_PROPERTIES;
    q.input.assign(reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + sizeof p);
    q.output_length = sizeof p;
    const Reply props = host_.Send(control_, q);
    ASSERT_EQ(props.status, STATUS_SUCCESS);
    memcpy(&p, props.output.data(), sizeof p);
    EXPECT_EQ(+p.readOnly, 1);
    EXPECT_EQ(+p.diskLength, 128 * KB - 512);
    host_.Close(&h);
    EXPECT_EQ(Dismount(8, 0), 0);
    EXPECT_EQ(ReadFile(path, 0, 128 * KB), before);
}

TEST_F(VolumeDevice, DiskAndMountDeviceRequests) {
    const std::string path = NewVolume("disk.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(25, path, "secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(25), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    const int64_t size = 128 * KB - 512;

    Reply r = Ioctl(h, 0x70000, 24);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    int64_t cylinders;
    uint32_t media, bytes;
    memcpy(&cylinders, r.output.data(), 8);
    memcpy(&media, r.output.data() + 8, 4);
    memcpy(&bytes, r.output.data() + 20, 4);
    EXPECT_EQ(cylinders, size / 512);
    EXPECT_EQ(media, 12u);
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(Ioctl(h, 0x70000, 23).status, STATUS_INVALID_PARAMETER);

    r = Ioctl(h, 0x7400C, 40);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 40u);
    EXPECT_EQ(r.output[0], 1);
    int64_t length;
    memcpy(&length, r.output.data() + 16, 8);
    EXPECT_EQ(length, size);

    r = Ioctl(h, 0x7405C, 8);
    memcpy(&length, r.output.data(), 8);
    EXPECT_EQ(length, size);
    EXPECT_EQ(Ioctl(h, 0x7405C, 4).status, STATUS_BUFFER_OVERFLOW);

    r = Ioctl(h, 0x4D0008, 4);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 4u);
    uint16_t nameBytes;
    memcpy(&nameBytes, r.output.data(), 2);
    const std::u16string name = u"\\Device\\MarrowinVolumeZ";
    EXPECT_EQ(nameBytes, name.size() * 2);
    r = Ioctl(h, 0x4D0008, 2 + nameBytes);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.output.data() + 2), name.size()), name);

    r = Ioctl(h, 0x4D0000, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.output.data() + 2), 9), "MarrowinZ");

    r = Ioctl(h, 0x4D000C, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const std::u16string link = u"\\DosDevices\\Z:";
    EXPECT_EQ(r.information, 4 + link.size() * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.output.data() + 4), link.size()), link);

    std::vector<uint8_t> verify(12, 0);
    verify[8] = 0x00;
    verify[9] = 0x10;
    r = Ioctl(h, 0x70014, 0, verify);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0x1000u);
    EXPECT_EQ(Ioctl(h, IOCTL_GET_DRIVER_VERSION, 4).status, STATUS_INVALID_DEVICE_REQUEST);

    // Resolving the drive's link names the volume device.
    LinkResolveRequest lr{};
    const std::u16string dos = u"\\DosDevices\\Z:";
    memcpy(lr.symLinkName, dos.c_str(), (dos.size() + 1) * 2);
    Request q;
    q.code = IOCTL_RESOLVE_SYMBOLIC_LINK;
    q.input.assign(reinterpret_cast<uint8_t*>(&lr), reinterpret_cast<uint8_t*>(&lr) + sizeof lr);
    q.output_length = sizeof lr;
    r = host_.Send(control_, q);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    memcpy(&lr, r.output.data(), sizeof lr);
    EXPECT_EQ(std::u16string(lr.targetName), name);

    host_.Close(&h);
    EXPECT_EQ(Dismount(25, 0), 0);
}

TEST_F(VolumeDevice, HiddenVolumeWithItsOwnPasswordAndTheOuterStillMounting) {
    const int64_t host = 512 * KB, hiddenSize = 128 * KB;
    const std::string path = NewVolume("outer.hv", host, "outer");
    VolumeCreationParams p;
    p.containerPath = path;
    p.size = hiddenSize;
    p.hostSize = host;
    p.hidden = TRUE;
    p.password = "inner";
    p.fileSystem = FILESYS_FAT;
    p.quickFormat = TRUE;
    ASSERT_EQ(CreateVolume(&p), 0);

    ASSERT_EQ(Mount(9, path, "inner").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(9), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    Reply r = Ioctl(h, 0x7405C, 8);
    int64_t length;
    memcpy(&length, r.output.data(), 8);
    EXPECT_EQ(length, hiddenSize);
    std::vector<uint8_t> data(512, 0x5A);
    ASSERT_EQ(Write(h, 0, data).status, STATUS_SUCCESS);
    host_.Close(&h);
    ASSERT_EQ(Dismount(9, 0), 0);

    // The hidden volume's first sector lies at host - hidden - 1536.
    const int64_t offset = host - hiddenSize - 1536;
    std::vector<uint8_t> stored = ReadFile(path, offset, 512);
    KeyData* key = nullptr;
    ASSERT_EQ(ReadVolumeHeader(ReadFile(path, 0, 512).data(), ReadFile(path, host - 1536, 512).data(), "inner", &key), 0);
    DecryptVolumeSectors(stored.data(), offset / 512, 1, key->keySchedule, key->ivSeed, key->algorithmId);
    FreeKeyData(key);
    EXPECT_EQ(stored, data);

    EXPECT_EQ(Mount(10, path, "outer").result, 0);
    EXPECT_EQ(Dismount(10, 0), 0);
}

TEST_F(VolumeDevice, DismountBusyForcedAndAll) {
    const std::string a = NewVolume("a.hv", 128 * KB, "secret");
    const std::string b = NewVolume("b.hv", 128 * KB, "secret");
    EXPECT_EQ(Dismount(11, 0), MOUNT_RESULT_NOT_MOUNTED);
    ASSERT_EQ(Mount(11, a, "secret").result, 0);
    ASSERT_EQ(Mount(12, b, "secret").result, 0);

    OpenDevice open;
    ASSERT_EQ(host_.Open("\\\\.\\L:", CurrentProcessRequestor(), &open), STATUS_SUCCESS);
    EXPECT_EQ(Dismount(11, 0), MOUNT_RESULT_IN_USE);
    EXPECT_EQ(Read(open, 0, 512).status, STATUS_SUCCESS) << "a busy volume stays mounted and usable";

    // All, not forced: the free one goes, the busy one stays and answers 7.
    EXPECT_EQ(Dismount(0, 0, IOCTL_DISMOUNT_ALL), MOUNT_RESULT_IN_USE);
    EXPECT_EQ(host_.FindDevice(DeviceName(12)), nullptr);
    ASSERT_NE(host_.FindDevice(DeviceName(11)), nullptr);

    // Forced: gone, and the old handle's reads fail.
    EXPECT_EQ(Dismount(11, 1), 0);
    EXPECT_EQ(host_.FindDevice(DeviceName(11)), nullptr);
    EXPECT_FALSE(NT_SUCCESS(Read(open, 0, 512).status));
    host_.Close(&open);
}

// A request that passed the state gate just before the worker ended is answered, not left
// on a list that nobody serves any more.
TEST_F(VolumeDevice, ARequestArrivingAsTheWorkerEndsIsAnswered) {
    const std::string a = NewVolume("a.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(11, a, "secret").result, 0);
    OpenDevice open;
    ASSERT_EQ(host_.Open(DeviceName(11), CurrentProcessRequestor(), &open), STATUS_SUCCESS);
    EXPECT_EQ(Read(open, 0, 512).status, STATUS_SUCCESS);

    PDEVICE_OBJECT device = host_.FindDevice(DeviceName(11));
    ASSERT_NE(device, nullptr);
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    StopVolumeThread(device, extension); // as a dismount does, before its flag reaches the gate
    ASSERT_EQ(extension->dismounted, 0);
    auto late = std::async(std::launch::async, [&] { return Read(open, 0, 512).status; });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the request was stranded";
    EXPECT_EQ(late.get(), STATUS_IO_DEVICE_ERROR);

    host_.Close(&open);
    EXPECT_EQ(Dismount(11, 1), 0);
    EXPECT_EQ(host_.FindDevice(DeviceName(11)), nullptr);
}

TEST_F(VolumeDevice, AHundredMountsAndDismountsLeaveNothingBehind) {
    const std::string path = NewVolume("cycle.hv", 64 * KB, "secret");
    // The first mount brings up the host's own file-system device, which stays.
    ASSERT_EQ(Mount(20, path, "secret").result, 0);
    ASSERT_EQ(Dismount(20, 0), 0);
    const ObjectCounts before = LiveObjects();
    const int64_t pool = OutstandingPoolBlocksTotal();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Mount(20, path, i % 2 ? "" : "secret", 0, 0, 1).result, 0) << i;
        OpenDevice h;
        ASSERT_EQ(host_.Open(DeviceName(20), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
        ASSERT_EQ(Read(h, 0, 4096).status, STATUS_SUCCESS);
        host_.Close(&h);
        ASSERT_EQ(Dismount(20, 0), 0) << i;
    }
    const ObjectCounts after = LiveObjects();
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.requests, before.requests);
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_EQ(after.mdls, before.mdls);
    EXPECT_EQ(OutstandingPoolBlocksTotal(), pool);
}
