// The legacy personality in one in-process kernel host beside our own driver: the control
// protocol of the older generation, volumes of the legacy core served sector by sector,
// and the host's rules (the caller's rights on the container, one mount per container by
// either driver, a volume its owner's). The client's own code speaks to it through a port
// that reaches this host.
#include "legacy/client/core_utils.h"
#include "legacy/client/legacy_com.h"
#include "legacy/driver/com_servers.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "legacy/client/tests/legacy_test_support.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/loop.h"
#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/device_io.h"
#include "platform/win32/utf8.h"
#include "volume/client/volume_utils.h"
#include "volume/protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace hv::kernel;
using namespace legacy_driver;

namespace {

// The record goes in as input and its size is also the room asked for the reply, because these
// requests answer with the same struct filled in. A null record with size 0 gives an empty
// request, which the tests use for codes that carry no data.
Request Control(ULONG code, const void* record, size_t size) {
    Request r;
    r.code = code;
    r.input.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
    r.output_length = static_cast<ULONG>(size);
    return r;
}

// Builds a mount record by widening the path byte by byte, so it suits plain ASCII paths only. The
// path must fit the record's field together with its terminator, which the copy includes. The
// drive goes in unchecked, so that a test can send 26 or -1 and see the driver refuse it.
MountRequest MountRecord(const std::string& path, const char* password, int drive) {
    MountRequest r{};
    const std::u16string wide(path.begin(), path.end());
    memcpy(r.path, wide.c_str(), (wide.size() + 1) * 2);
    snprintf(r.password, sizeof r.password, "%s", password);
    r.passwordLength = static_cast<int32_t>(strlen(password));
    r.drive = drive;
    return r;
}

// Gives every test a fresh host with both drivers loaded and a folder of its own. Requests to the
// control device go through Send, sector traffic goes through ReadDisk and WriteDisk, and
// ContainerSector supplies the independent view that the driver's output is compared with.
class LegacyDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs, so TearDown has to
        // cope with a host that was never made.
        ASSERT_EQ(randomPoolOpen(), 0);
        dir_ = hv::testing::MakeTempDir("legacy-driver");
        host_ = std::make_unique<Host>();
        ASSERT_EQ(host_->LoadDriver(HV_MARROWIN_MODULE, "marrowin"), STATUS_SUCCESS) << host_->error();
        // Both modules sit in one host, so each test also runs with the other driver present. The
        // name given here is the one a test later unloads by.
        ASSERT_EQ(host_->LoadDriver(HV_HALVD10_MODULE, "halvd10"), STATUS_SUCCESS) << host_->error();
    }
    void TearDown() override {
        // The host is null when SetUp stopped before creating it; there is then nothing to unload
        // or count.
        if (host_) {
            // Shutdown comes first because it dismounts the volumes a test left mounted; only then
            // are the modules unloaded and the host destroyed. Tests may therefore end with a
            // volume still mounted.
            host_->Shutdown();
            EXPECT_TRUE(host_->Unload()) << host_->error();
            host_.reset();
            // The counts are taken after the host is gone, so a thread or a pool block tagged HV10
            // that still exists has been leaked by the test's run.
            EXPECT_EQ(LiveObjects().threads, 0);
            EXPECT_EQ(OutstandingPoolBlocks("HV10"), 0);
        }
        randomPoolClose();
    }

    // Creates a volume of 1048576 bytes in the test's folder with the legacy core, not the driver,
    // so that what the driver mounts was written by other code. A failure is recorded but the path
    // is still returned, and the mount that follows then fails as well.
    std::string NewVolume(const std::string& name, int32_t type, int32_t cipher, const char* password) {
        const std::string path = dir_ + "/" + name;
        LegacyFormatParams params{};
        EXPECT_EQ(coreCreateVolume(path, FALSE, 1048576, type, password, cipher, kLegacyPrfSha1, &params), 0);
        return path;
    }

    // Each request gets a handle of its own, opened as the given requestor and closed before
    // returning, so nothing carries over between two requests by way of a handle. The raw reply is
    // returned because many tests expect a failing status.
    Reply Send(const HV_REQUESTOR& who, ULONG code, const void* record, size_t size) {
        OpenDevice handle;
        EXPECT_EQ(host_->Open(kControlDeviceName, who, &handle), STATUS_SUCCESS);
        Reply reply = host_->Send(handle, Control(code, record, size));
        host_->Close(&handle);
        return reply;
    }
    // For requests that must succeed as requests: the driver's own verdict then sits in the
    // record's result field. An answer of the wrong size is not copied; the caller gets a zeroed
    // record and the test has already been marked failed.
    template <class T> T Answer(const Reply& reply) {
        T out{};
        EXPECT_EQ(reply.status, STATUS_SUCCESS) << StatusName(reply.status);
        EXPECT_EQ(reply.output.size(), sizeof out);
        if (reply.output.size() == sizeof out) memcpy(&out, reply.output.data(), sizeof out);
        return out;
    }

    // Reads length bytes at a byte offset from a volume's device. A failed open yields an empty
    // vector and the open's status, a failed read yields the read's status. Callers that pass no
    // status pointer have to judge by the size or contents of what comes back.
    std::vector<uint8_t> ReadDisk(const std::string& device, const HV_REQUESTOR& who, int64_t offset, ULONG length,
                                  NTSTATUS* status = nullptr) {
        OpenDevice handle;
        NTSTATUS s = host_->Open(device, who, &handle);
        std::vector<uint8_t> out;
        if (NT_SUCCESS(s)) {
            Request r;
            r.major = IRP_MJ_READ;
            r.output_length = length;
            r.offset = offset;
            const Reply reply = host_->Send(handle, r);
            s = reply.status;
            out.assign(reply.output.begin(), reply.output.end());
            host_->Close(&handle);
        }
        if (status) *status = s;
        return out;
    }
    // Writes as the current process, at a byte offset. The status is that of the open if the open
    // fails, otherwise that of the write, so a refusal by either one reaches the caller.
    NTSTATUS WriteDisk(const std::string& device, int64_t offset, const std::vector<uint8_t>& data) {
        OpenDevice handle;
        NTSTATUS s = host_->Open(device, CurrentProcessRequestor(), &handle);
        if (!NT_SUCCESS(s)) return s;
        Request r;
        r.major = IRP_MJ_WRITE;
        r.input = data;
        r.offset = offset;
        s = host_->Send(handle, r).status;
        host_->Close(&handle);
        return s;
    }

    // The container's sector decrypted by the legacy core itself.
    std::vector<uint8_t> ContainerSector(const std::string& path, const char* password, uint32_t sector) {
        // The file is read directly, past the driver, which makes this an independent check of
        // where the driver puts data and how it encrypts it. The sector number counts from the
        // start of the container, with the header at 0.
        const int fd = open(path.c_str(), O_RDONLY);
        uint8_t header[512];
        std::vector<uint8_t> data(512);
        EXPECT_EQ(pread(fd, header, 512, 0), 512);
        EXPECT_EQ(pread(fd, data.data(), 512, static_cast<off_t>(sector) * 512), 512);
        close(fd);
        int32_t type = 0;
        LegacyKeyContext* c = nullptr;
        // Opening the header with the password yields the key context, which this function owns
        // and must free. It stays null when the header does not open, and the empty vector
        // returned then matches no real sector.
        EXPECT_EQ(legacyHeaderOpen(header, password, &type, &c), 0);
        if (!c) return {};
        // The same number that gave the file offset goes into the decryption, so a sector
        // encrypted under any other number comes out as garbage and the comparison fails.
        c->decryptSectors(data.data(), sector, 1, c->keySchedule, c->ivArea, c->cipherId);
        keyContextFree(c);
        return data;
    }

    std::string dir_;
    std::unique_ptr<Host> host_;
};

TEST_F(LegacyDriver, SitsBesideOurDriverAndUnloadsOnItsOwn) {
    // SetUp has already loaded a module under this name, so a second load must be refused while
    // the first is in place.
    EXPECT_EQ(host_->LoadDriver(HV_HALVD10_MODULE, "halvd10"), STATUS_OBJECT_NAME_COLLISION);
    uint32_t version = 0;
    EXPECT_EQ(Answer<uint32_t>(Send(CurrentProcessRequestor(), IOCTL_VERSION, &version, 4)), kDriverVersion);

    // Each control device has its own handler: our mount record at the older device and the
    // other family's requests are refused.
    const std::vector<uint8_t> ours(sizeof(VolumeMountRequest));
    // The buffer is zeroed and has exactly the size of the other driver's mount record. The older
    // device knows this code but not a record of that size.
    EXPECT_EQ(Send(CurrentProcessRequestor(), IOCTL_MOUNT, ours.data(), ours.size()).status, STATUS_INVALID_PARAMETER);
    for (ULONG code : {IOCTL_FLUSH_9X, IOCTL_PREPARE_DISMOUNT_9X, IOCTL_SECTOR_IO_9X, IOCTL_OPENED_9X})
        EXPECT_EQ(Send(CurrentProcessRequestor(), code, nullptr, 0).status, STATUS_INVALID_DEVICE_REQUEST);

    // Unloading by name must take away this driver alone: its control device stops opening, while
    // the other driver still opens and answers a version request.
    ASSERT_TRUE(host_->Unload("halvd10")) << host_->error();
    OpenDevice gone;
    EXPECT_NE(host_->Open(kControlDeviceName, CurrentProcessRequestor(), &gone), STATUS_SUCCESS);
    OpenDevice marrowin;
    ASSERT_EQ(host_->Open(MARROWIN_WIN32_DEVICE_NAME, CurrentProcessRequestor(), &marrowin), STATUS_SUCCESS);
    uint32_t ourVersion = 0;
    EXPECT_EQ(host_->Send(marrowin, Control(IOCTL_GET_DRIVER_VERSION, &ourVersion, 4)).status, STATUS_SUCCESS);
    host_->Close(&marrowin);
    // Loading again shows that the unload left no device or name behind to collide with, and it
    // brings back the state TearDown expects.
    EXPECT_EQ(host_->LoadDriver(HV_HALVD10_MODULE, "halvd10"), STATUS_SUCCESS) << host_->error();
}

TEST_F(LegacyDriver, ServesEachFamilysSectorsAndDismounts) {
    // The last column gives the container sector behind device sector 1. From there on the two run
    // in step, so device sector n is container sector n + firstContainerSector - 1.
    const struct {
        int32_t type;
        int32_t cipher;
        uint32_t firstContainerSector; // what device sector 1 is
    } families[] = {
        {LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, 2},
        {LEGACY_VOLUME_HV10, LEGACY_CIPHER_TRIPLEDES, 2},
        {LEGACY_VOLUME_CAV, LEGACY_CIPHER_MDCSHA, 2},
        {LEGACY_VOLUME_SFS, LEGACY_CIPHER_MDCSHA, 1},
    };
    for (const auto& f : families) {
        SCOPED_TRACE("family " + std::to_string(f.type) + ", cipher " + std::to_string(f.cipher));
        const std::string path = NewVolume("family" + std::to_string(f.type) + "-" + std::to_string(f.cipher) + ".vol",
                                           f.type, f.cipher, "legacy secret");
        // Drives are counted from A as 0, so drive 4 is E: and the volume's device is named HV10E.
        MountRequest request = MountRecord(path, "legacy secret", 4);
        const MountRequest back = Answer<MountRequest>(Send(CurrentProcessRequestor(), IOCTL_MOUNT, &request, sizeof request));
        EXPECT_EQ(back.result, RESULT_OK);
        for (char c : back.password) EXPECT_EQ(c, 0) << "the password field goes back wiped";
        // The result is checked twice on purpose: the first check lets the wiping of the password
        // be tested even after a failed mount, and this one ends the test, since nothing below
        // works without a volume.
        ASSERT_EQ(back.result, RESULT_OK);

        // Sector 0 is a FAT boot sector; sector 1 is the container's sector as the core reads it.
        const std::vector<uint8_t> boot = ReadDisk("\\Device\\HV10E", CurrentProcessRequestor(), 0, 1024);
        ASSERT_EQ(boot.size(), 1024u);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        EXPECT_EQ(std::vector<uint8_t>(boot.begin() + 512, boot.end()),
                  ContainerSector(path, "legacy secret", f.firstContainerSector));
        // A write lands in the container encrypted at its own sector number.
        std::vector<uint8_t> pattern(4096);
        // The value wraps at 256, so index 36 gives 255 and index 37 gives 6. No byte run of the
        // pattern looks like an empty or zeroed sector.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
        // The 4096 bytes at offset 51200 cover device sectors 100 to 107 in one request.
        ASSERT_EQ(WriteDisk("\\Device\\HV10E", 100 * 512, pattern), STATUS_SUCCESS);
        EXPECT_EQ(ReadDisk("\\Device\\HV10E", CurrentProcessRequestor(), 100 * 512, 4096), pattern);
        // Reading back through the driver would also succeed if it used a wrong sector number both
        // ways, so the file is checked too. Device sector 100 is container sector 101 where the
        // table says 2, and container sector 100 where it says 1.
        EXPECT_EQ(ContainerSector(path, "legacy secret", 100 + f.firstContainerSector - 1),
                  std::vector<uint8_t>(pattern.begin(), pattern.begin() + 512));
        // Nothing past the end.
        NTSTATUS status = STATUS_SUCCESS;
        // The volume was created with 1048576 bytes, so this offset is sector 2048 counted from 0,
        // the first one that does not exist.
        ReadDisk("\\Device\\HV10E", CurrentProcessRequestor(), 1048576, 512, &status);
        EXPECT_FALSE(NT_SUCCESS(status));

        MountList list = Answer<MountList>(Send(CurrentProcessRequestor(), IOCTL_LIST, &list, sizeof list));
        // The mask has one bit for each drive index: drive 4 alone gives 16.
        EXPECT_EQ(list.mask, 1u << 4);
        const std::u16string listed(list.paths[4]);
        const std::u16string wide(path.begin(), path.end());
        // The list carries at most 63 characters of a path, so a longer one comes back cut. The
        // comparison cuts the expected path the same way, since the temporary folder's length is
        // not fixed.
        EXPECT_EQ(listed, wide.substr(0, 63));

        // The dismount also clears the way for the next pass of the loop, which mounts its own
        // container on drive 4 again.
        DismountRequest dismount{-1, 4};
        EXPECT_EQ(Answer<DismountRequest>(Send(CurrentProcessRequestor(), IOCTL_DISMOUNT, &dismount, sizeof dismount)).result,
                  RESULT_OK);
        // The device object itself must be gone, not merely refuse to open.
        EXPECT_EQ(host_->FindDevice("\\Device\\HV10E"), nullptr);
        list = Answer<MountList>(Send(CurrentProcessRequestor(), IOCTL_LIST, &list, sizeof list));
        EXPECT_EQ(list.mask, 0u);
    }
}

// A partition name of the contract that the host's allow-list maps to a block device: the
// volume is served from the device as from a file, and one device is mounted once, however
// its name is spelt.
TEST_F(LegacyDriver, ServesAVolumeOnAnAllowedRawDevice) {
    // A non-empty answer is the reason why loop devices cannot be used here, and the test is then
    // skipped rather than failed.
    if (const std::string why = hv::files::LoopDevicesUnavailableHere(); !why.empty())
        GTEST_SKIP() << "needs loop devices: " << why;
    const std::string path = NewVolume("partition.img", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "raw secret");
    hv::files::LoopDevice loop;
    ASSERT_EQ(hv::files::AttachLoopDevice(path, false, &loop), static_cast<DWORD>(ERROR_SUCCESS));
    // The mount below names the partition, not the loop device; this entry is what lets the host
    // turn that name into the device it opens.
    AllowRawDevice("\\Device\\Harddisk5\\Partition1", loop.path());
    const HV_REQUESTOR me = CurrentProcessRequestor();

    MountRequest request = MountRecord("\\Device\\Harddisk5\\Partition1", "raw secret", 4);
    ASSERT_EQ(Answer<MountRequest>(Send(me, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_OK);
    const std::vector<uint8_t> boot = ReadDisk("\\Device\\HV10E", me, 0, 1024);
    ASSERT_EQ(boot.size(), 1024u);
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    // The driver read this through the block device and the helper reads the file behind it. Both
    // must see container sector 2 as device sector 1.
    EXPECT_EQ(std::vector<uint8_t>(boot.begin() + 512, boot.end()), ContainerSector(path, "raw secret", 2));
    std::vector<uint8_t> pattern(2048);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
    ASSERT_EQ(WriteDisk("\\Device\\HV10E", 200 * 512, pattern), STATUS_SUCCESS);
    EXPECT_EQ(ReadDisk("\\Device\\HV10E", me, 200 * 512, 2048), pattern);

    // Drive 5 is free, so the refusal can only come from the container being in use. The second
    // spelling differs in case alone and must count as the same device.
    for (const char* spelling : {"\\Device\\Harddisk5\\Partition1", "\\DEVICE\\harddisk5\\PARTITION1"}) {
        MountRequest again = MountRecord(spelling, "raw secret", 5);
        EXPECT_EQ(Send(me, IOCTL_MOUNT, &again, sizeof again).status, STATUS_SHARING_VIOLATION) << spelling;
    }
    MountList list{};
    list = Answer<MountList>(Send(me, IOCTL_LIST, &list, sizeof list));
    // Only the bit of drive 4 is set: the refused mounts have left nothing on drive 5.
    EXPECT_EQ(list.mask, 1u << 4);
    EXPECT_EQ(std::u16string(list.paths[4]), u"\\Device\\Harddisk5\\Partition1");

    DismountRequest dismount{-1, 4};
    EXPECT_EQ(Answer<DismountRequest>(Send(me, IOCTL_DISMOUNT, &dismount, sizeof dismount)).result, RESULT_OK);
    // The sectors were written through the block device, while the check below reads the backing
    // file. Without the flush the file might not yet hold them.
    ASSERT_EQ(loop.Flush(), static_cast<DWORD>(ERROR_SUCCESS));
    // In the file behind the device, encrypted at its own sector number.
    EXPECT_EQ(ContainerSector(path, "raw secret", 201), std::vector<uint8_t>(pattern.begin(), pattern.begin() + 512));
}

// Family 2's sector 0 is the boot image its header stands for: written back as it is, it
// passes; changed, the write is refused as write-protected and nothing of it reaches the
// container, neither the header nor the sectors after it in the same request.
TEST_F(LegacyDriver, AFamilyTwoBootSectorIsWriteProtected) {
    const std::string path = NewVolume("sfs.vol", LEGACY_VOLUME_SFS, LEGACY_CIPHER_MDCSHA, "sfs secret");
    // Reads the container's first 1024 bytes as they lie in the file, undecrypted: the header and
    // the sector after it. In this family device sector 1 is container sector 1, so these are
    // exactly the bytes a write to the first two device sectors could touch.
    auto fileBytes = [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        std::vector<uint8_t> bytes(1024);
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), 1024);
        close(fd);
        return bytes;
    };
    const std::vector<uint8_t> before = fileBytes();
    const HV_REQUESTOR me = CurrentProcessRequestor();
    MountRequest request = MountRecord(path, "sfs secret", 4);
    ASSERT_EQ(Answer<MountRequest>(Send(me, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_OK);

    const std::vector<uint8_t> head = ReadDisk("\\Device\\HV10E", me, 0, 1024);
    ASSERT_EQ(head.size(), 1024u);
    // Writing the boot image back unchanged has to succeed, since file systems do rewrite their
    // boot sector. The comparison at the end shows that the header was not replaced by the image.
    EXPECT_EQ(WriteDisk("\\Device\\HV10E", 0, std::vector<uint8_t>(head.begin(), head.begin() + 512)),
              STATUS_SUCCESS);
    std::vector<uint8_t> changed = head;
    changed[3] ^= 0xFF;                    // the boot image's name
    for (size_t i = 512; i < 1024; ++i) changed[i] = 0x5A; // and the next sector
    // The request covers both sectors and must be refused whole. Had the driver written what it
    // could, the 0x5A bytes would show up in sector 1.
    EXPECT_EQ(WriteDisk("\\Device\\HV10E", 0, changed), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(WriteDisk("\\Device\\HV10E", 0, std::vector<uint8_t>(changed.begin(), changed.begin() + 512)),
              STATUS_MEDIA_WRITE_PROTECTED);
    // A refused write must not show in later reads either, neither in the boot image nor in the
    // sector after it.
    EXPECT_EQ(ReadDisk("\\Device\\HV10E", me, 0, 1024), head);

    DismountRequest dismount{-1, 4};
    EXPECT_EQ(Answer<DismountRequest>(Send(me, IOCTL_DISMOUNT, &dismount, sizeof dismount)).result, RESULT_OK);
    // Compared only after the dismount, so that a write held back until then would be caught as
    // well.
    EXPECT_EQ(fileBytes(), before);
    request = MountRecord(path, "sfs secret", 4);
    // The header still opens with the password, which is what the write protection is there to
    // preserve. This mount is left for TearDown to end.
    EXPECT_EQ(Answer<MountRequest>(Send(me, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_OK);
}

TEST_F(LegacyDriver, AnswersTheSharedResultCodes) {
    const std::string path = NewVolume("codes.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "right");
    const std::string plain = dir_ + "/plain.vol";
    {
        // A file of 65536 zero bytes is long enough to hold a header but contains none, which sets
        // this case apart from the short file below.
        const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<uint8_t> zeros(65536);
        ASSERT_EQ(write(fd, zeros.data(), zeros.size()), 65536);
        close(fd);
    }
    const std::string tiny = dir_ + "/tiny.vol";
    {
        // Four bytes cannot fill a 512-byte header, so this case must be reported as a short
        // header and not as a wrong password.
        const int fd = open(tiny.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(write(fd, "HV10", 4), 4);
        close(fd);
    }
    const HV_REQUESTOR me = CurrentProcessRequestor();
    // These failures come back as a successful request whose record holds the result. Drive
    // indexes run from 0 to 25, so 26 and -1 are the nearest values outside the range on either
    // side.
    const struct {
        std::string path;
        const char* password;
        int drive;
        int result;
    } cases[] = {
        {path, "wrong", 4, RESULT_WRONG_PASSWORD},
        {path, "right", 26, RESULT_BAD_DRIVE},
        {path, "right", -1, RESULT_BAD_DRIVE},
        {plain, "right", 4, 6},
        {tiny, "right", 4, RESULT_SHORT_HEADER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.password + " " + std::to_string(c.drive));
        MountRequest request = MountRecord(c.path, c.password, c.drive);
        const MountRequest back = Answer<MountRequest>(Send(me, IOCTL_MOUNT, &request, sizeof request));
        EXPECT_EQ(back.result, c.result);
        // The password is wiped from the answer on every one of these failures too, not just after
        // a mount that worked.
        for (char ch : back.password) EXPECT_EQ(ch, 0);
    }
    // A container that does not open fails with its own error.
    MountRequest missing = MountRecord(dir_ + "/missing.vol", "right", 4);
    // Unlike the cases above, this failure is the status of the request itself, so the reply is
    // looked at directly; Answer would count it as an error.
    EXPECT_EQ(Send(me, IOCTL_MOUNT, &missing, sizeof missing).status, STATUS_OBJECT_NAME_NOT_FOUND);

    MountRequest request = MountRecord(path, "right", 4);
    ASSERT_EQ(Answer<MountRequest>(Send(me, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_OK);
    // The letter is taken; the container is in use (by this driver, and so for ours too).
    request = MountRecord(path, "right", 4);
    // Both the letter and the container are taken here, and the answer names the drive, so the
    // letter is judged first. The next request uses the free drive 5 to bring out the container's
    // own error.
    EXPECT_EQ(Answer<MountRequest>(Send(me, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_BAD_DRIVE);
    request = MountRecord(path, "right", 5);
    EXPECT_EQ(Send(me, IOCTL_MOUNT, &request, sizeof request).status, STATUS_SHARING_VIOLATION);
    // The open test answers the sharing violation for the mounted container, success for a
    // free one.
    OpenTest test{};
    const std::u16string wide(path.begin(), path.end());
    memcpy(test.path, wide.c_str(), (wide.size() + 1) * 2);
    EXPECT_EQ(Send(me, IOCTL_OPEN_TEST, &test, sizeof test).status, STATUS_SHARING_VIOLATION);
    const std::u16string free(plain.begin(), plain.end());
    // The second path is copied over the first together with its terminator, so nothing left from
    // the earlier path can be read as part of it.
    memcpy(test.path, free.c_str(), (free.size() + 1) * 2);
    EXPECT_EQ(Send(me, IOCTL_OPEN_TEST, &test, sizeof test).status, STATUS_SUCCESS);
    // No volume on a drive: 6.
    DismountRequest dismount{-1, 7};
    // Drive 7 holds no volume in this test, although another drive does. The request succeeds and
    // the record says there was nothing to dismount.
    EXPECT_EQ(Answer<DismountRequest>(Send(me, IOCTL_DISMOUNT, &dismount, sizeof dismount)).result, 6);
    EXPECT_EQ(Send(me, IOCTL_WIPE_CACHE, nullptr, 0).status, STATUS_SUCCESS);
}

TEST_F(LegacyDriver, AVolumeIsItsOwnersAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host opens containers as another user";
    const std::string path = NewVolume("owned.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "mine");
    // With mode 0600 only the file's owner may open the container, apart from root. The mount
    // below gives the right password, so its refusal rests on the file's permissions alone.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const HV_REQUESTOR other = RequestorFor(65534, 65534, 4242);
    // A container the caller cannot open is not opened for him.
    MountRequest request = MountRecord(path, "mine", 4);
    EXPECT_EQ(Send(other, IOCTL_MOUNT, &request, sizeof request).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(host_->FindDevice("\\Device\\HV10E"), nullptr);

    request = MountRecord(path, "mine", 4);
    ASSERT_EQ(Answer<MountRequest>(Send(CurrentProcessRequestor(), IOCTL_MOUNT, &request, sizeof request)).result,
              RESULT_OK);
    MountList list{};
    list = Answer<MountList>(Send(other, IOCTL_LIST, &list, sizeof list));
    // The request itself succeeds for the other user; the volume is simply left out of the answer.
    EXPECT_EQ(list.mask, 0u) << "another user's volume is not listed";
    DismountRequest dismount{-1, 4};
    // The answer is 6, the same as for a drive without a volume, so the other user cannot tell
    // from it that the drive is in use.
    EXPECT_EQ(Answer<DismountRequest>(Send(other, IOCTL_DISMOUNT, &dismount, sizeof dismount)).result, 6);
    NTSTATUS status = STATUS_SUCCESS;
    // The volume is tried by its device name and then by its drive letter. Both must end in the
    // same refusal, as a check on only one of the names could be bypassed through the other.
    ReadDisk("\\Device\\HV10E", other, 0, 512, &status);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    ReadDisk("\\\\.\\E:", other, 0, 512, &status);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ReadDisk("\\\\.\\E:", CurrentProcessRequestor(), 0, 512).size(), 512u);
    // Our driver's control device resolves the drive's link for its owner alone, as it does
    // for its own volumes: another user is answered as if there were no such link.
    for (const HV_REQUESTOR& who : {CurrentProcessRequestor(), other}) {
        OpenDevice marrowin;
        ASSERT_EQ(host_->Open(MARROWIN_WIN32_DEVICE_NAME, who, &marrowin), STATUS_SUCCESS);
        LinkResolveRequest resolve{};
        const std::u16string link = u"\\DosDevices\\E:";
        // The name is copied without a terminator; the zeroed record supplies it.
        std::copy(link.begin(), link.end(), resolve.symLinkName);
        const Reply reply =
            host_->Send(marrowin, Control(IOCTL_RESOLVE_SYMBOLIC_LINK, &resolve, sizeof resolve));
        host_->Close(&marrowin);
        // The test runs only as root, so the two requestors have different user ids and each pass
        // of the loop takes a different branch.
        if (who.UserId == other.UserId) {
            EXPECT_EQ(reply.status, STATUS_OBJECT_NAME_NOT_FOUND)
                << "another user's legacy drive link was resolved";
        } else {
            ASSERT_EQ(reply.status, STATUS_SUCCESS);
            ASSERT_GE(reply.output.size(), sizeof resolve);
            memcpy(&resolve, reply.output.data(), sizeof resolve);
            // The owner gets the legacy driver's device name from the other driver's control
            // device: the drive link is shared between the two.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(resolve.targetName)),
                      u"\\Device\\HV10E");
        }
    }
    // Devices of the drivers are no containers, nor the host's own process files; the
    // contract's partition names open only from the host's allow-list.
    for (const char* target : {"\\Device\\HV10E", "\\Device\\hv10e", "\\Device\\HV10Root",
                               "\\Device\\Marrowin", "\\Device\\Harddisk0\\Partition1\\..\\..\\HV10E",
                               "/proc/self/environ"}) {
        // Drive 5 is free and the caller is the volume's owner, so each refusal is due to the
        // target. The list tries another case, the control devices of both drivers, and a
        // partition name that climbs back to the volume with dot-dot steps.
        MountRequest nested = MountRecord(target, "mine", 5);
        EXPECT_EQ(Send(CurrentProcessRequestor(), IOCTL_MOUNT, &nested, sizeof nested).status, STATUS_ACCESS_DENIED)
            << target;
    }
    MountRequest partition = MountRecord("\\Device\\Harddisk63\\Partition4", "mine", 5);
    // Only failure is required here, not a particular status. The partition is not one this test
    // has allowed.
    EXPECT_FALSE(NT_SUCCESS(Send(CurrentProcessRequestor(), IOCTL_MOUNT, &partition, sizeof partition).status));
    // Drive 5 would be HV10F, so its absence covers all the refused mounts above at once.
    EXPECT_EQ(host_->FindDevice("\\Device\\HV10F"), nullptr);
    // The host's shutdown dismounts what is left.
}

TEST_F(LegacyDriver, AUserMountsAtMostEightVolumes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host opens containers as another user";
    const HV_REQUESTOR user = RequestorFor(65534, 65534, 4343);
    // The user 65534 has to pass through the folder, and below he also needs write access to the
    // files. Without these modes his mounts would fail on permissions and never reach the limit.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    // Ten volumes go to drives 4 to 13. The user mounts numbers 0 to 7, is refused number 8, and
    // number 9 is mounted by the test's own user, which shows that the limit counts per user and
    // not for the whole host.
    for (int i = 0; i <= 9; ++i) {
        const std::string path = NewVolume("many" + std::to_string(i) + ".vol", LEGACY_VOLUME_HV10,
                                           LEGACY_CIPHER_BLOWFISH, "pw");
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        MountRequest request = MountRecord(path, "pw", 4 + i);
        const Reply reply = Send(i < 9 ? user : CurrentProcessRequestor(), IOCTL_MOUNT, &request, sizeof request);
        if (i < 8 || i == 9) {
            EXPECT_EQ(Answer<MountRequest>(reply).result, RESULT_OK) << i;
        } else {
            // The limit is reported as the status of the request, not as a result in the record.
            EXPECT_EQ(reply.status, STATUS_QUOTA_EXCEEDED);
            // Number 8 was meant for drive 12, which is M:, and the refusal must not leave a
            // device there.
            EXPECT_EQ(host_->FindDevice("\\Device\\HV10M"), nullptr);
        }
    }
    // One dismounted, the ninth mounts.
    DismountRequest dismount{-1, 4};
    EXPECT_EQ(Answer<DismountRequest>(Send(user, IOCTL_DISMOUNT, &dismount, sizeof dismount)).result, RESULT_OK);
    // This is the same container on the same drive that was refused above. It mounts now, so the
    // refusal kept no hold on either of them.
    MountRequest request = MountRecord(dir_ + "/many8.vol", "pw", 12);
    EXPECT_EQ(Answer<MountRequest>(Send(user, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_OK);
}

// The budget of eight is one for both drivers: with eight legacy volumes a user's mount
// through our driver is refused with the same error, and passes the budget again once one
// of them is dismounted.
TEST_F(LegacyDriver, TheEightVolumesAreCountedAcrossBothDrivers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host opens containers as another user";
    const HV_REQUESTOR user = RequestorFor(65534, 65534, 4343);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    // The eight volumes take drives 4 to 11 and use up the user's whole budget.
    for (int i = 0; i < 8; ++i) {
        const std::string path = NewVolume("budget" + std::to_string(i) + ".vol", LEGACY_VOLUME_HV10,
                                           LEGACY_CIPHER_BLOWFISH, "pw");
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        MountRequest request = MountRecord(path, "pw", 4 + i);
        ASSERT_EQ(Answer<MountRequest>(Send(user, IOCTL_MOUNT, &request, sizeof request)).result, RESULT_OK) << i;
    }
    // Our driver's mount of a container that does not exist: refused for the budget before
    // anything else, while the user holds eight.
    auto ourMount = [&] {
        // The record is zeroed first, so the path, copied one character at a time, ends in a
        // terminator. Drive 20 is U:, which is free and gives the device name checked below.
        VolumeMountRequest r{};
        const std::string path = dir_ + "/none.hv";
        for (size_t i = 0; i < path.size(); ++i) r.wszVolume[i] = path[i];
        strcpy(r.szPassword, "pw");
        r.nPasswordLen = 2;
        r.nDosDriveNo = 20;
        OpenDevice control;
        EXPECT_EQ(host_->Open(MARROWIN_WIN32_DEVICE_NAME, user, &control), STATUS_SUCCESS);
        // The same user makes this request, because the budget belongs to the user and not to the
        // driver that is asked.
        const NTSTATUS status = host_->Send(control, Control(IOCTL_MOUNT_VOLUME, &r, sizeof r)).status;
        host_->Close(&control);
        return status;
    };
    EXPECT_EQ(ourMount(), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(host_->FindDevice("\\Device\\MarrowinVolumeU"), nullptr);
    DismountRequest dismount{-1, 4};
    EXPECT_EQ(Answer<DismountRequest>(Send(user, IOCTL_DISMOUNT, &dismount, sizeof dismount)).result, RESULT_OK);
    // With seven volumes left the request gets past the budget and fails on the missing container
    // instead. Only the quota error is ruled out; which other error comes back does not matter
    // here.
    EXPECT_NE(ourMount(), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(host_->FindDevice("\\Device\\MarrowinVolumeU"), nullptr) << "nothing mounted";
}

// A drive that stays busy is in use (7) after a few seconds' wait, and while its dismount
// waits, other users' requests are answered at once.
TEST_F(LegacyDriver, ABusyDismountHoldsUpNobodyElse) {
    const std::string path = NewVolume("busy.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "busy");
    MountRequest request = MountRecord(path, "busy", 4);
    ASSERT_EQ(Answer<MountRequest>(Send(CurrentProcessRequestor(), IOCTL_MOUNT, &request, sizeof request)).result,
              RESULT_OK);
    // An open handle on the volume's device is what keeps it busy. It stays open until after the
    // first dismount has given up.
    OpenDevice busy;
    ASSERT_EQ(host_->Open("\\Device\\HV10E", CurrentProcessRequestor(), &busy), STATUS_SUCCESS);
    // Stays at -1 until the thread has its answer, which lets the main thread see whether the
    // dismount has ended. It is atomic because both threads use it.
    std::atomic<int> dismounted{-1};
    // The dismount blocks until its wait runs out, so it needs a thread of its own to leave the
    // main one free for the other user's request.
    std::thread dismount([&] {
        DismountRequest r{-1, 4};
        dismounted = Answer<DismountRequest>(Send(CurrentProcessRequestor(), IOCTL_DISMOUNT, &r, sizeof r)).result;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the dismount is waiting by now
    MountList list{};
    list = Answer<MountList>(Send(RequestorFor(65534, 65534, 4545), IOCTL_LIST, &list, sizeof list));
    // Answered while the dismount still waits on its busy drive (it ends only after its own
    // wait): the list waited on nothing of it.
    EXPECT_EQ(dismounted.load(), -1) << "the list was answered only once the dismount had ended";
    dismount.join();
    EXPECT_EQ(dismounted, RESULT_IN_USE);
    // A dismount that gave up leaves the volume as it was, and once the handle is closed the same
    // request succeeds.
    EXPECT_NE(host_->FindDevice("\\Device\\HV10E"), nullptr);
    host_->Close(&busy);
    DismountRequest r{-1, 4};
    EXPECT_EQ(Answer<DismountRequest>(Send(CurrentProcessRequestor(), IOCTL_DISMOUNT, &r, sizeof r)).result, RESULT_OK);
}

// The client's own code against the module: a port that reaches this host.
using legacy_testing::HostPort;

TEST_F(LegacyDriver, TheClientMountsListsAndDismountsThroughIt) {
    const std::string path = NewVolume("client.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "client secret");
    // The port carries the client's requests to this test's host. The previous port is kept
    // because the setting outlives this function while the port object does not.
    HostPort port(host_.get());
    LegacyDriverPort* previous = SetLegacyDriverPort(&port);
    {
        // The block ends the client's life before the port it talks through is put back.
        CLegacyDriverClient client;
        client.m_bInteractive = 0;
        ASSERT_EQ(client.OpenDriver(), 0);
        ASSERT_TRUE(client.MountVolume(DriveCode(4, false), path, 0, "client secret", FALSE));
        // The client keeps its last mount record, so its own copy of the password must be wiped as
        // well as the one in the driver's answer.
        for (char c : client.LastMountRequest().password) EXPECT_EQ(c, 0);
        LegacyTextList letters, paths;
        LegacyCodeList codes;
        ASSERT_TRUE(client.ListMountedVolumes(letters, codes, paths));
        ASSERT_EQ(letters, LegacyTextList{"E:"});
        // The drive was offered as DriveCode(4, false) and is listed as DriveCode(4, true): the
        // flag tells a mounted drive from a free one.
        EXPECT_EQ(codes, LegacyCodeList{DriveCode(4, true)});
        EXPECT_EQ(paths, LegacyTextList{path.substr(0, 63)});
        // A handle on the disk keeps the raw file system from locking: 14 after the passes.
        OpenDevice busy;
        // This handle is opened on the host directly, not through the client, so the client has no
        // knowledge of it and meets a drive that someone else is using.
        ASSERT_EQ(host_->Open("\\Device\\HV10E", CurrentProcessRequestor(), &busy), STATUS_SUCCESS);
        DWORD error = 0;
        int result = 0;
        EXPECT_FALSE(client.DismountDrive(4, &error, &result));
        EXPECT_EQ(result, RESULT_NOT_LOCKED);
        // The client waits through the port rather than sleeping by itself, so the test can count
        // the waits: the failed dismount made one.
        EXPECT_EQ(port.pauses, 1);
        host_->Close(&busy);
        // The same client object is used again, which shows that the failed attempt left neither
        // the client nor the volume in a state that blocks a second try.
        EXPECT_TRUE(client.DismountDrive(4, &error, &result)) << error << " " << result;
        EXPECT_EQ(result, RESULT_OK);
        EXPECT_EQ(host_->FindDevice("\\Device\\HV10E"), nullptr);
    }
    SetLegacyDriverPort(previous);
}

// Raw-target names: only for devices of the host's allow-list, and removed only by exactly
// the definition that made them.
TEST_F(LegacyDriver, RawTargetNamesNameOnlyAllowedDevices) {
    // An empty ordinary file plays the partition here; the entry in the allow-list is what makes
    // it a raw device.
    const std::string device = dir_ + "/partition.img";
    {
        const int fd = open(device.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    AllowRawDevice("\\Device\\Harddisk7\\Partition2", device);
    CLegacyDriverClient client;
    std::string name, path;
    ASSERT_EQ(client.DefineRawDevice("\\Device\\Harddisk7\\Partition2", &name, &path), 0);
    // The process id in the name keeps two processes that define a name at the same time from
    // meeting on the same one.
    EXPECT_EQ(name, "hvformat" + std::to_string(getpid()));
    EXPECT_EQ(path, "\\\\.\\" + name);
    // The name exists as a symbolic link in the run folder, so the test can look at it without
    // going through the client.
    const std::string link = hv::locations::RunDir() + "/dosdevices/" + name;
    char target[4096] = {};
    // readlink adds no terminator, which is why the text is built from the returned length.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << link;
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), device);
    // The name opens what it names.
    const HANDLE opened = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(opened, "raw", 3, &written, nullptr));
    CloseHandle(opened);
    char back[4] = {};
    // The bytes were written through the new name and are read back through the file's real path,
    // which proves that both lead to the same file.
    const int fd = open(device.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, back, 3), 3);
    close(fd);
    EXPECT_STREQ(back, "raw");
    // Another device's removal leaves it; its own removes it.
    EXPECT_NE(client.RemoveRawDevice("\\Device\\Harddisk7\\Partition3", name), 0);
    // That this succeeds also shows that the attempt with the other partition's name left the link
    // alone.
    EXPECT_EQ(client.RemoveRawDevice("\\Device\\Harddisk7\\Partition2", name), 0);
    EXPECT_NE(access(link.c_str(), F_OK), 0);
    // A device the host may not open gets no name.
    EXPECT_EQ(client.DefineRawDevice("\\Device\\Harddisk9\\Partition1", &name, &path), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The mount and dismount servers, each by its class and interface, doing what the client's
// MountVolume and DismountDrive do.
TEST_F(LegacyDriver, TheComServersMountAndDismountByTheirInterfaces) {
    const std::string path = NewVolume("com.vol", LEGACY_VOLUME_HV10, LEGACY_CIPHER_BLOWFISH, "com secret");
    HostPort port(host_.get());
    LegacyDriverPort* previous = SetLegacyDriverPort(&port);

    // Each row holds a class, the interface it must offer and the interface of the other class,
    // which it must refuse.
    const struct {
        const CLSID& clsid;
        const IID& iid;
        const IID& other;
    } classes[] = {{CLSID_LegacyMountServer, IID_ILegacyMountServer, IID_ILegacyDismountServer},
                   {CLSID_LegacyDismountServer, IID_ILegacyDismountServer, IID_ILegacyMountServer}};
    for (const auto& c : classes) {
        IClassFactory* factory = nullptr;
        ASSERT_EQ(LegacyComGetClassObject(c.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        // The pointer starts out non-null, so finding it null after the refused call shows that
        // the factory cleared it and did not leave it untouched.
        void* object = &factory;
        EXPECT_EQ(factory->CreateInstance(nullptr, c.other, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
        ASSERT_EQ(factory->CreateInstance(nullptr, c.iid, &object), S_OK);
        // A successful CreateInstance hands over one reference, which must be released even though
        // the object is not used.
        static_cast<IUnknown*>(object)->Release();
        factory->Release();
    }
    void* none = nullptr;
    // An interface id is passed where a class id belongs, so it matches no class and the lookup
    // itself must fail.
    EXPECT_EQ(LegacyComGetClassObject(IID_IClassFactory, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);

    // Returns the interface pointer with one reference that the caller must release, or null on
    // failure. The factory can be released at once, since the object does not need it to stay
    // alive.
    auto make = [](const CLSID& clsid, const IID& iid) {
        IClassFactory* factory = nullptr;
        void* object = nullptr;
        EXPECT_EQ(LegacyComGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        if (factory) {
            EXPECT_EQ(factory->CreateInstance(nullptr, iid, &object), S_OK);
            factory->Release();
        }
        return object;
    };
    // Makes a counted string that the caller must free with SysFreeString. Its length is stored
    // with it, which lets the wiping be checked below even when every character has become zero.
    auto bstr = [](const std::string& text) {
        const std::u16string wide = win32::Utf8ToUtf16(text);
        return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    };
    BSTR volume = bstr(path);
    // The message handler captures nothing, so it can only reach a static list. That list survives
    // a repeated run in the same process and is therefore emptied first.
    static std::vector<std::string> shown;
    shown.clear();
    const VolumeMessageFunction previousMessages =
        SetVolumeMessageFunction([](HWND, unsigned, const char* text, const char*, unsigned) {
            shown.push_back(text ? text : "");
            return 1;
        });
    {
        // A wrong password mounts nothing; the right one mounts E:.
        auto* mount = static_cast<ILegacyMountServer*>(make(CLSID_LegacyMountServer, IID_ILegacyMountServer));
        ASSERT_NE(mount, nullptr);
        BSTR wrong = bstr("not it");
        // The answer says why: the driver's result for a wrong password.
        const HRESULT refused = mount->Mount(static_cast<int32_t>(DriveCode(4, false)), volume, 0, wrong);
        // Failure codes are negative as HRESULT values. The driver's own result is packed inside
        // and LegacyResultOf takes it out again.
        EXPECT_LT(refused, 0);
        EXPECT_EQ(LegacyResultOf(refused), legacy_driver::RESULT_WRONG_PASSWORD);
        // The server wipes the caller's string in place and keeps its length: the six characters
        // of "not it" have become six zeros.
        EXPECT_EQ(std::u16string(wrong, SysStringLen(wrong)), std::u16string(6, u'\0')) << "the password is wiped";
        SysFreeString(wrong);
        EXPECT_EQ(host_->FindDevice("\\Device\\HV10E"), nullptr);
        EXPECT_EQ(shown.size(), 1u) << "the client's own message for the wrong password";
        mount->Release();
        // The second attempt uses a new server object, so it owes nothing to the failed one.
        mount = static_cast<ILegacyMountServer*>(make(CLSID_LegacyMountServer, IID_ILegacyMountServer));
        BSTR right = bstr("com secret");
        EXPECT_EQ(mount->Mount(static_cast<int32_t>(DriveCode(4, false)), volume, 0, right), S_OK);
        EXPECT_EQ(std::u16string(right, SysStringLen(right)), std::u16string(10, u'\0')) << "the password is wiped";
        SysFreeString(right);
        mount->Release();
        // The server object has been released by now, yet the volume is still there: a mount does
        // not end with the object that made it.
        EXPECT_NE(host_->FindDevice("\\Device\\HV10E"), nullptr);
    }
    {
        // A busy drive is not dismounted; an idle one is.
        auto* dismount =
            static_cast<ILegacyDismountServer*>(make(CLSID_LegacyDismountServer, IID_ILegacyDismountServer));
        ASSERT_NE(dismount, nullptr);
        OpenDevice busy;
        ASSERT_EQ(host_->Open("\\Device\\HV10E", CurrentProcessRequestor(), &busy), STATUS_SUCCESS);
        // The open handle makes the dismount fail, and the volume must survive the attempt. The
        // same object then succeeds once the handle is closed.
        EXPECT_LT(dismount->Dismount(0, 4), 0);
        EXPECT_NE(host_->FindDevice("\\Device\\HV10E"), nullptr);
        host_->Close(&busy);
        EXPECT_EQ(dismount->Dismount(0, 4), S_OK);
        EXPECT_EQ(host_->FindDevice("\\Device\\HV10E"), nullptr);
        EXPECT_LT(dismount->Dismount(0, 4), 0) << "no volume there any more";
        // Drive 26 lies outside the range and is rejected as a bad argument, unlike the valid but
        // empty drive just before it.
        EXPECT_EQ(dismount->Dismount(0, 26), E_INVALIDARG);
        dismount->Release();
    }
    SysFreeString(volume);
    // Both settings are global, so the previous handler and port go back before this test's port
    // is destroyed and the next test begins.
    SetVolumeMessageFunction(previousMessages);
    SetLegacyDriverPort(previous);
}

} // namespace
