// Volume devices in-process: mount failures, the transfer bounds that keep every request
// off the header, sectors encrypted under their position in the container, the disk
// requests, the state gate, hidden volumes, dismounting (busy, forced, all) and a hundred
// mount and dismount cycles that leave nothing behind.
#include "driver/tests/volume_fixture.h"
#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/client/creation.h"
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
using namespace driver_tests;

namespace {

// A header whose decrypted fields are changed (and sealed again) the way only a newer
// program would write them.
void DemandNewerProgram(const std::string& path, const char* password) {
    // The first 64 bytes go into the key derivation and are not encrypted; the other 448 are, and
    // 64 + 448 makes the 512-byte header.
    std::vector<uint8_t> h = ReadFile(path, 0, 512);
    uint8_t key[HEADER_KEY_SIZE];
    DeriveKeySha1(password, strlen(password), h.data(), 64, 2000, key, sizeof key);
    KeyData* kd = AllocKeyData();
    // The cipher key starts at byte 32 of the derived material; the first 16 bytes supply the IV
    // and whitening below.
    ScheduleAlgorithmKeys(1, key + 32, kd->keySchedule);
    uint32_t iv[4], whitening[2];
    for (int i = 0; i < 4; ++i) iv[i] = hv::LoadLe32(key + 4 * i);
    // The whitening words come from bytes 8 to 15, the same bytes that fill iv[2] and iv[3].
    whitening[0] = hv::LoadLe32(key + 8);
    whitening[1] = hv::LoadLe32(key + 12);
    EXPECT_TRUE(DecryptHeaderArea(h.data() + 64, 448, kd->keySchedule, iv, whitening, 1));
    // Offsets count from the start of the header, so these are bytes 6 and 7 of the encrypted
    // area. They mean something only between the decryption and the encryption.
    h[70] = 0x03;
    h[71] = 0x1B;
    // Sealed with the same key, IV and whitening, so the password still opens the header and the
    // mount gets as far as the version check instead of answering a wrong password.
    EXPECT_TRUE(EncryptHeaderArea(h.data() + 64, 448, kd->keySchedule, iv, whitening, 1));
    FreeKeyData(kd);
    WriteFile(path, 0, h);
}

} // namespace

// Runs each refusal against one loaded driver, checks after each that nothing was left behind, and
// then mounts on the same drive 7 to show that the refusals did not spoil it.
TEST_F(VolumeDevice, MountFailures) {
    const std::string good = NewVolume("good.hv", 256 * KB, "secret");
    const std::string smallest = NewVolume("smallest.hv", 19456, "secret", FILESYS_NONE);
    const std::string tooSmall = dir_ + "/too-small.hv";
    {
        // Copies the smallest container less its last byte, so the header is a good one and the
        // size alone is at fault: 19455 is refused where 19456 mounts.
        std::vector<uint8_t> bytes = ReadFile(smallest, 0, 19455);
        int fd = open(tooSmall.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 19455);
        close(fd);
    }
    const std::string newer = NewVolume("newer.hv", 64 * KB, "secret", FILESYS_NONE);
    DemandNewerProgram(newer, "secret");

    // `result` counts only when `status` is a success. The missing container fails the request
    // itself, so the 0 in its row is not compared.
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
        // The count is taken after each case, so a block lost by one refusal shows up under that
        // case's name and not at the end of the test.
        EXPECT_EQ(OutstandingPoolBlocks("ZIZO"), 1) << c.what << ": only the password cache is held";
    }

    const MountAnswer ok = Mount(7, smallest, "secret");
    EXPECT_EQ(ok.status, STATUS_SUCCESS);
    EXPECT_EQ(ok.result, 0) << "exactly 19456 bytes mounts";
    EXPECT_EQ(Dismount(7, 0), 0);
}

// The result a mount answers is the driver's, whatever the request's field held on its way in.
TEST_F(VolumeDevice, AMountAnswersItsOwnResultNotTheOneTheRequestCarried) {
    const std::string good = NewVolume("good.hv", 256 * KB, "secret");
    // Sent in nReturnCode of each mount below. A driver that set the field only on failure would
    // echo 77 from the successful mount, which a zeroed request would hide.
    carriedResult_ = 77;
    struct Case {
        const char* password;
        int result;
    } cases[] = {{"wrong", MOUNT_RESULT_WRONG_PASSWORD}, {"secret", MOUNT_RESULT_SUCCESS}};
    // The refused mount comes first, since it leaves drive 7 free for the one that succeeds.
    for (const Case& c : cases) {
        const MountAnswer a = Mount(7, good, c.password);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << c.password;
        EXPECT_EQ(a.result, c.result) << c.password;
    }
    EXPECT_EQ(Dismount(7, 0), 0);
}

// The container's access and write times come back to the nanosecond after a refused mount
// and after a dismount, though the driver sees them in 100 ns units only.
TEST_F(VolumeDevice, ContainerTimesComeBackToTheNanosecond) {
    const std::string path = NewVolume("times.hv", 128 * KB, "secret");
    const std::string newer = NewVolume("times-newer.hv", 64 * KB, "secret", FILESYS_NONE);
    DemandNewerProgram(newer, "secret");
    // Odd nanoseconds that 100 ns units cannot hold, in the past so that no read moves them.
    const timespec set[2] = {{1'500'000'000, 123'456'789}, {1'400'000'000, 987'654'321}};
    // ASSERT returns from the lambda only, so a failed stamp does not stop the test; the time
    // checks that follow would fail as well.
    auto stamp = [&](const std::string& file) { ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), set, 0), 0); };
    // Seconds and nanoseconds are compared apart. Times put back in 100 ns units would give
    // 123,456,700 instead of 123,456,789 and 987,654,300 instead of 987,654,321, so the tv_nsec
    // checks catch them.
    auto expectTimes = [&](const std::string& file, const char* what) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, set[0].tv_sec) << what;
        EXPECT_EQ(st.st_atim.tv_nsec, set[0].tv_nsec) << what;
        EXPECT_EQ(st.st_mtim.tv_sec, set[1].tv_sec) << what;
        EXPECT_EQ(st.st_mtim.tv_nsec, set[1].tv_nsec) << what;
    };

    struct Refusal {
        const char* what;
        std::string path;
        const char* password;
        int result;
    } refusals[] = {
        {"wrong password", path, "wrong", MOUNT_RESULT_WRONG_PASSWORD},
        {"header version too new", newer, "secret", MOUNT_RESULT_NEWER_VERSION},
    };
    for (const Refusal& r : refusals) {
        // Stamped again right before each mount, because creating the container and rewriting its
        // header have set times of their own.
        stamp(r.path);
        const MountAnswer a = Mount(6, r.path, r.password);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << r.what;
        EXPECT_EQ(a.result, r.result) << r.what;
        expectTimes(r.path, r.what);
    }

    // Mounted, written through the volume and dismounted.
    stamp(path);
    ASSERT_EQ(Mount(6, path, "secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(6), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    // A real write to the container, which would move its modification time if the dismount did
    // not put it back.
    EXPECT_EQ(Write(h, 4096, std::vector<uint8_t>(512, 0x5A)).status, STATUS_SUCCESS);
    // The handle has to go first: an unforced dismount of a volume with an open handle answers
    // MOUNT_RESULT_IN_USE.
    host_.Close(&h);
    EXPECT_EQ(Dismount(6, 0), 0);
    expectTimes(path, "mounted, written and dismounted");
}

// Tries two other names for a container already mounted on drive 3. Drive 4 is free, so the
// sharing violation can come only from the container.
TEST_F(VolumeDevice, AContainerIsMountedOnceWhateverItsPathSpelling) {
    const std::string path = NewVolume("once.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(3, path, "secret").result, 0);
    // The same file with a redundant "./" in its path, so the text differs while the file does
    // not.
    const std::string other = dir_ + "/./once.hv";
    EXPECT_EQ(Mount(4, other, "secret").status, STATUS_SHARING_VIOLATION);
    const std::string linked = dir_ + "/hard.hv";
    // A hard link is a second name for the same file. Tidying up the path would not reveal it, so
    // the driver cannot rely on comparing path strings.
    ASSERT_EQ(link(path.c_str(), linked.c_str()), 0);
    EXPECT_EQ(Mount(4, linked, "secret").status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(host_.FindDevice(DeviceName(4)), nullptr);
    EXPECT_EQ(Dismount(3, 0), 0);
}

// Both mounts pass 0 for read-only and 1 for exclusive. The first holds the container open, and
// the second, on another drive, must fail as a request and not through a result code.
TEST_F(VolumeDevice, ExclusiveAccessToAContainerOpenElsewhereIsASharingViolation) {
    const std::string path = NewVolume("busy.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(5, path, "secret", 0, 1).result, 0);
    EXPECT_EQ(Mount(6, path, "secret", 0, 1).status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Dismount(5, 0), 0);
}

// Tries reads and writes at and past the edges of the volume, then compares the header in the file
// with a copy taken before the mount.
TEST_F(VolumeDevice, TransferBoundsKeepEveryRequestOffTheHeader) {
    const std::string path = NewVolume("bounds.hv", 128 * KB, "secret");
    const std::vector<uint8_t> headerBefore = ReadFile(path, 0, 512);
    ASSERT_EQ(Mount(1, path, "secret").result, 0);
    OpenDevice h;
    // Drive 1 is B, opened here by its drive letter and not by its device name.
    ASSERT_EQ(host_.Open("\\\\.\\B:", CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    // The volume is the container less its 512-byte header: 131072 - 512 = 130560 bytes, so the
    // last sector starts at 130048.
    const int64_t size = 128 * KB - 512;
    // Volume offset -512 would be container offset 0, the header itself. INT64_MAX - 511 is 2^63 -
    // 512, a multiple of 512, so it passes an alignment check, but adding 1024 overflows; the
    // bounds check must hold without trusting offset + length.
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
        // The zero-length case is run as a read only.
        if (c.length > 0) {
            EXPECT_EQ(Write(h, c.offset, std::vector<uint8_t>(c.length, 0xA5)).status, c.expected) << "write: " << c.what;
        }
    }
    host_.Close(&h);
    EXPECT_EQ(Dismount(1, 0), 0);
    // Read after the dismount, so it also covers what the dismount writes. A stray write would
    // have left 0xA5 bytes in the header.
    EXPECT_EQ(ReadFile(path, 0, 512), headerBefore);
}

// Reading back through the volume shows only that writing and reading agree. The test therefore
// also decrypts the raw container bytes itself, with the sector number it expects.
TEST_F(VolumeDevice, SectorsAreEncryptedUnderTheirPositionInTheContainer) {
    const std::string path = NewVolume("sectors.hv", 256 * KB, "secret", FILESYS_NONE);
    ASSERT_EQ(Mount(2, path, "secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(2), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    std::vector<uint8_t> data(4096);
    // 7 is odd, so any 256 consecutive bytes hold 256 different values and shifted or swapped
    // bytes show.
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
    // Takes the key from the container's own header, not from the mounted device. The second
    // argument is the place for a hidden volume's header, and there is none here.
    ASSERT_EQ(ReadVolumeHeader(ReadFile(path, 0, 512).data(), nullptr, "secret", &key), 0);
    // 8704 / 512 = 17 is the first sector and 4096 / 512 = 8 the count. Numbering from the start
    // of the volume would give 16 and fail to restore the data.
    EXPECT_TRUE(DecryptVolumeSectors(stored.data(), 17, 8, key->keySchedule, key->ivSeed, key->algorithmId));
    FreeKeyData(key);
    EXPECT_EQ(stored, data);
}

// A key the sector passes cannot run fails every transfer: no plaintext reaches the
// container and no ciphertext comes back as the volume's data, from a short transfer or a
// long one.
TEST_F(VolumeDevice, AnUnusableKeyFailsTransfersClosed) {
    const std::string path = NewVolume("closed.hv", 2048 * KB, "secret", FILESYS_NONE);
    ASSERT_EQ(Mount(13, path, "secret").result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(13), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    // A known sector for the failed read to cover and for the later read to find unchanged.
    ASSERT_EQ(Write(h, 4096, std::vector<uint8_t>(512, 0x3C)).status, STATUS_SUCCESS);
    // A long write first: the helpers start and the cipher's speed is measured with the key.
    ASSERT_EQ(Write(h, 64 * KB, std::vector<uint8_t>(1024 * KB, 0x5A)).status, STATUS_SUCCESS);
    // Taken from the file while the volume is mounted, after both good writes have completed, so
    // it is the state the refused writes must not alter.
    const std::vector<uint8_t> before = ReadFile(path, 0, 2048 * KB);

    PDEVICE_OBJECT device = host_.FindDevice(DeviceName(13));
    ASSERT_NE(device, nullptr);
    // Reaches into the live device to spoil the key in use. This works because the driver runs in
    // the test's own process.
    KeyData* key = static_cast<VolumeDeviceExtension*>(device->DeviceExtension)->keyData;
    // Kept so that the real algorithm can be put back before the volume is read again and
    // dismounted.
    const int32_t algorithm = key->algorithmId;
    key->algorithmId = 99;
    // The long write at 8192 reaches to 1,056,768 and so overlaps the 0x5A data from 65,536 on;
    // had any of it landed, the later long read would show it.
    for (const size_t length : {size_t{4096}, size_t{1024 * KB}}) {
        SCOPED_TRACE(length);
        const Reply written = Write(h, 8192, std::vector<uint8_t>(length, 0xA7));
        EXPECT_EQ(written.status, STATUS_DRIVER_INTERNAL_ERROR);
        // A failed transfer must not claim any bytes, even if some sectors were handled before the
        // failure.
        EXPECT_EQ(written.information, 0u);
    }
    // Covers the 0x3C sector and the one after it, and must return no bytes at all, since bytes
    // the cipher did not decrypt would be ciphertext.
    const Reply read = Read(h, 4096, 1024);
    EXPECT_EQ(read.status, STATUS_DRIVER_INTERNAL_ERROR);
    EXPECT_EQ(read.information, 0u);
    EXPECT_TRUE(read.output.empty());
    // With the key whole again, the same open handle must work: the failures may not have left the
    // volume in an error state.
    key->algorithmId = algorithm;

    const Reply again = Read(h, 4096, 512);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.output, std::vector<uint8_t>(512, 0x3C)) << "the volume is as it was";
    const Reply longAgain = Read(h, 64 * KB, 1024 * KB);
    ASSERT_EQ(longAgain.status, STATUS_SUCCESS);
    EXPECT_EQ(longAgain.output, std::vector<uint8_t>(1024 * KB, 0x5A));
    host_.Close(&h);
    ASSERT_EQ(Dismount(13, 0), 0);
    EXPECT_EQ(ReadFile(path, 0, 2048 * KB), before) << "the refused writes left the container alone";
}

// The container is compared byte for byte before and after, so writes by the driver itself at
// mount or dismount would show as well as those of the client.
TEST_F(VolumeDevice, ReadOnlyMountRefusesWritesAndLeavesTheContainer) {
    const std::string path = NewVolume("ro.hv", 128 * KB, "secret");
    const std::vector<uint8_t> before = ReadFile(path, 0, 128 * KB);
    ASSERT_EQ(Mount(8, path, "secret", 1).result, 0);
    OpenDevice h;
    ASSERT_EQ(host_.Open(DeviceName(8), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
    EXPECT_EQ(Write(h, 0, std::vector<uint8_t>(512, 1)).status, STATUS_MEDIA_WRITE_PROTECTED);
    // This request moves no data, yet it must report the write protection just as the write does.
    EXPECT_EQ(Ioctl(h, 0x70024, 0).status, STATUS_MEDIA_WRITE_PROTECTED);
    // Write protection must not get in the way of reads.
    EXPECT_EQ(Read(h, 0, 512).status, STATUS_SUCCESS);
    VolumePropertiesRecord p{};
    // The properties are asked of the control device, not of the volume's handle, so driveNo says
    // which volume is meant.
    p.driveNo = 8;
    Request q;
    q.code = IOCTL_GET_VOLUME_PROPERTIES;
    q.input.assign(reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + sizeof p);
    q.output_length = sizeof p;
    const Reply props = host_.Send(control_, q);
    ASSERT_EQ(props.status, STATUS_SUCCESS);
    memcpy(&p, props.output.data(), sizeof p);
    EXPECT_EQ(p.readOnly, 1);
    EXPECT_EQ(int64_t{p.diskLength}, 128 * KB - 512); // a packed field, copied out
    host_.Close(&h);
    EXPECT_EQ(Dismount(8, 0), 0);
    EXPECT_EQ(ReadFile(path, 0, 128 * KB), before);
}

// Sends raw request codes to a volume on drive 25, the last letter, and checks the byte layout of
// each answer as well as the status for buffers that are too short.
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
    // Fields are copied out of the byte buffer at fixed offsets: 8 bytes at 0, 4 at 8 and 4 at 20,
    // which ends the 24-byte answer.
    memcpy(&cylinders, r.output.data(), 8);
    memcpy(&media, r.output.data() + 8, 4);
    memcpy(&bytes, r.output.data() + 20, 4);
    // 130560 / 512 = 255.
    EXPECT_EQ(cylinders, size / 512);
    EXPECT_EQ(media, 12u);
    EXPECT_EQ(bytes, 512u);
    // One byte short is an invalid parameter here, unlike the length and name requests below,
    // which answer a buffer overflow.
    EXPECT_EQ(Ioctl(h, 0x70000, 23).status, STATUS_INVALID_PARAMETER);

    r = Ioctl(h, 0x7400C, 40);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 40u);
    EXPECT_EQ(r.output[0], 1);
    int64_t length;
    // In this answer the volume length is the 8 bytes at offset 16.
    memcpy(&length, r.output.data() + 16, 8);
    EXPECT_EQ(length, size);

    r = Ioctl(h, 0x7405C, 8);
    memcpy(&length, r.output.data(), 8);
    EXPECT_EQ(length, size);
    EXPECT_EQ(Ioctl(h, 0x7405C, 4).status, STATUS_BUFFER_OVERFLOW);

    // Four bytes cannot hold the name, but the answer still fills them, and the first two give the
    // name's length in bytes. A caller uses that to size its second request.
    r = Ioctl(h, 0x4D0008, 4);
    EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.information, 4u);
    uint16_t nameBytes;
    memcpy(&nameBytes, r.output.data(), 2);
    const std::u16string name = u"\\Device\\MarrowinVolumeZ";
    EXPECT_EQ(nameBytes, name.size() * 2);
    // The name has 23 characters, so nameBytes is 46 and the exact buffer is 48 bytes. The length
    // counts no terminator.
    r = Ioctl(h, 0x4D0008, 2 + nameBytes);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.output.data() + 2), name.size()), name);

    r = Ioctl(h, 0x4D0000, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // 2 bytes of length and the 9 characters of "MarrowinZ", one byte each, unlike the 16-bit
    // device name above.
    EXPECT_EQ(r.information, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.output.data() + 2), 9), "MarrowinZ");

    r = Ioctl(h, 0x4D000C, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const std::u16string link = u"\\DosDevices\\Z:";
    // The link's 14 characters take 28 bytes after a 4-byte head, 32 in all.
    EXPECT_EQ(r.information, 4 + link.size() * 2);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.output.data() + 4), link.size()), link);

    std::vector<uint8_t> verify(12, 0);
    // Bytes 8 to 11 hold 0x1000 in little-endian order, and information must come back as that
    // same 4096 although no output is asked for.
    verify[8] = 0x00;
    verify[9] = 0x10;
    r = Ioctl(h, 0x70014, 0, verify);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0x1000u);
    // A request for the driver's version is refused when it arrives through a volume's handle.
    EXPECT_EQ(Ioctl(h, IOCTL_GET_DRIVER_VERSION, 4).status, STATUS_INVALID_DEVICE_REQUEST);

    // Resolving the drive's link names the volume device.
    LinkResolveRequest lr{};
    const std::u16string dos = u"\\DosDevices\\Z:";
    // The size counts 2 bytes per character and includes the terminator.
    memcpy(lr.symLinkName, dos.c_str(), (dos.size() + 1) * 2);
    Request q;
    q.code = IOCTL_RESOLVE_SYMBOLIC_LINK;
    q.input.assign(reinterpret_cast<uint8_t*>(&lr), reinterpret_cast<uint8_t*>(&lr) + sizeof lr);
    q.output_length = sizeof lr;
    r = host_.Send(control_, q);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    memcpy(&lr, r.output.data(), sizeof lr);
    // Builds the string up to its terminator, so the driver must end targetName with one.
    EXPECT_EQ(std::u16string(lr.targetName), name);

    host_.Close(&h);
    EXPECT_EQ(Dismount(25, 0), 0);
}

// One container opens as two volumes, and the password alone decides which. The test writes into
// the hidden one, finds that sector in the file, and mounts the outer one again.
TEST_F(VolumeDevice, HiddenVolumeWithItsOwnPasswordAndTheOuterStillMounting) {
    const int64_t host = 512 * KB, hiddenSize = 128 * KB;
    const std::string path = NewVolume("outer.hv", host, "outer");
    // The second creation works on the existing container: `size` is that of the hidden volume and
    // `hostSize` that of the whole file.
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
    // The hidden volume offers its full 131072 bytes; no 512 are taken off for a header as with an
    // ordinary volume.
    EXPECT_EQ(length, hiddenSize);
    std::vector<uint8_t> data(512, 0x5A);
    ASSERT_EQ(Write(h, 0, data).status, STATUS_SUCCESS);
    host_.Close(&h);
    ASSERT_EQ(Dismount(9, 0), 0);

    // The hidden volume's first sector lies at host - hidden - 1536.
    const int64_t offset = host - hiddenSize - 1536;
    // 524288 - 131072 - 1536 = 391680. The hidden data ends at 522752, which is host - 1536,
    // exactly where the hidden header read below begins.
    std::vector<uint8_t> stored = ReadFile(path, offset, 512);
    KeyData* key = nullptr;
    // Both headers are passed, and "inner" matches the second one. The key returned is therefore
    // the hidden volume's.
    ASSERT_EQ(ReadVolumeHeader(ReadFile(path, 0, 512).data(), ReadFile(path, host - 1536, 512).data(), "inner", &key), 0);
    // 391680 / 512 = 765: sectors of a hidden volume are also numbered from the start of the
    // container, not from its own first sector.
    EXPECT_TRUE(DecryptVolumeSectors(stored.data(), offset / 512, 1, key->keySchedule, key->ivSeed, key->algorithmId));
    FreeKeyData(key);
    EXPECT_EQ(stored, data);

    // The write through the hidden volume must not have harmed the outer header.
    EXPECT_EQ(Mount(10, path, "outer").result, 0);
    EXPECT_EQ(Dismount(10, 0), 0);
}

TEST_F(VolumeDevice, DismountBusyForcedAndAll) {
    const std::string a = NewVolume("a.hv", 128 * KB, "secret");
    const std::string b = NewVolume("b.hv", 128 * KB, "secret");
    // Nothing is mounted yet, so this is the answer for an empty drive and not an error of the
    // request.
    EXPECT_EQ(Dismount(11, 0), MOUNT_RESULT_NOT_MOUNTED);
    ASSERT_EQ(Mount(11, a, "secret").result, 0);
    // Two volumes, so that dismounting all meets a free one as well as a busy one.
    ASSERT_EQ(Mount(12, b, "secret").result, 0);

    OpenDevice open;
    // Drive 11 is L; this handle is what makes the volume busy.
    ASSERT_EQ(host_.Open("\\\\.\\L:", CurrentProcessRequestor(), &open), STATUS_SUCCESS);
    EXPECT_EQ(Dismount(11, 0), MOUNT_RESULT_IN_USE);
    EXPECT_EQ(Read(open, 0, 512).status, STATUS_SUCCESS) << "a busy volume stays mounted and usable";

    // All, not forced: the free one goes, the busy one stays and answers 7.
    EXPECT_EQ(Dismount(0, 0, IOCTL_DISMOUNT_ALL), MOUNT_RESULT_IN_USE);
    EXPECT_EQ(host_.FindDevice(DeviceName(12)), nullptr);
    // The one failure must neither stop the others from being dismounted nor take the busy volume
    // with it.
    ASSERT_NE(host_.FindDevice(DeviceName(11)), nullptr);

    // Forced: gone, and the old handle's reads fail.
    EXPECT_EQ(Dismount(11, 1), 0);
    EXPECT_EQ(host_.FindDevice(DeviceName(11)), nullptr);
    // Any failure status will do. What matters is that a handle which outlived its device gets an
    // answer and no data.
    EXPECT_FALSE(NT_SUCCESS(Read(open, 0, 512).status));
    // A forced dismount does not close the client's handle, so the test still has to.
    host_.Close(&open);
}

// A request that passed the state gate just before the worker ended is answered, not left
// on a list that nobody serves any more.
TEST_F(VolumeDevice, ARequestArrivingAsTheWorkerEndsIsAnswered) {
    const std::string a = NewVolume("a.hv", 128 * KB, "secret");
    ASSERT_EQ(Mount(11, a, "secret").result, 0);
    OpenDevice open;
    ASSERT_EQ(host_.Open(DeviceName(11), CurrentProcessRequestor(), &open), STATUS_SUCCESS);
    // Shows that the worker serves this handle before it is stopped.
    EXPECT_EQ(Read(open, 0, 512).status, STATUS_SUCCESS);

    PDEVICE_OBJECT device = host_.FindDevice(DeviceName(11));
    ASSERT_NE(device, nullptr);
    auto* extension = static_cast<VolumeDeviceExtension*>(device->DeviceExtension);
    StopVolumeThread(device, extension); // as a dismount does, before its flag reaches the gate
    // The flag must still be 0, or the gate would turn the read away and the case meant here would
    // not be reached.
    ASSERT_EQ(extension->dismounted, 0);
    // Sent from another thread, so that a read nobody answers shows up as a timeout and does not
    // block the test at this call.
    auto late = std::async(std::launch::async, [&] { return Read(open, 0, 512).status; });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the request was stranded";
    // This status comes from the read being failed after it passed the gate, since no worker is
    // left to carry it out.
    EXPECT_EQ(late.get(), STATUS_IO_DEVICE_ERROR);

    host_.Close(&open);
    // The dismount must cope with a worker that has already ended and still remove the device.
    EXPECT_EQ(Dismount(11, 1), 0);
    EXPECT_EQ(host_.FindDevice(DeviceName(11)), nullptr);
}

// Compares counts with a snapshot taken after one warm-up cycle, so that objects made once and
// kept do not count as leaks.
TEST_F(VolumeDevice, AHundredMountsAndDismountsLeaveNothingBehind) {
    const std::string path = NewVolume("cycle.hv", 64 * KB, "secret");
    // The first mount brings up the host's own file-system device, which stays.
    ASSERT_EQ(Mount(20, path, "secret").result, 0);
    ASSERT_EQ(Dismount(20, 0), 0);
    const ObjectCounts before = LiveObjects();
    // Total over all pool tags, wider than the single tag that TearDown checks.
    const int64_t pool = OutstandingPoolBlocksTotal();
    for (int i = 0; i < 100; ++i) {
        // The final 1 turns on the password cache, which the warm-up mount left off. The pool
        // total must still match at the end, so caching may not leave an extra block behind.
        ASSERT_EQ(Mount(20, path, i % 2 ? "" : "secret", 0, 0, 1).result, 0) << i;
        OpenDevice h;
        ASSERT_EQ(host_.Open(DeviceName(20), CurrentProcessRequestor(), &h), STATUS_SUCCESS);
        // Each round also sends a read, so that requests and their buffers are part of what must
        // be released.
        ASSERT_EQ(Read(h, 0, 4096).status, STATUS_SUCCESS);
        host_.Close(&h);
        ASSERT_EQ(Dismount(20, 0), 0) << i;
    }
    const ObjectCounts after = LiveObjects();
    // Compared with the snapshot and not with zero, because the driver is still loaded and its
    // control device still open.
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.requests, before.requests);
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_EQ(after.mdls, before.mdls);
    EXPECT_EQ(OutstandingPoolBlocksTotal(), pool);
}
