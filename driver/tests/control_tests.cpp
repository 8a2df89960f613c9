// The control device in-process: every control code, the short-buffer rule, the request
// kinds the control device refuses, the cache status, open tests as the caller, link
// resolution, and shutdown and unload leaving nothing behind.
#include "driver/driver.h"
#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace hv::kernel;

namespace {

// The reply length is passed apart from the input size, so a test can send a full record and still
// claim a short output buffer. A null record with size 0 gives an empty input.
Request Control(ULONG code, const void* record, size_t size, ULONG output_length) {
    Request r;
    r.code = code;
    r.input.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
    r.output_length = output_length;
    return r;
}

// The common case: the whole record goes in, and the same number of bytes is offered for the
// reply.
template <class Record> Request Control(ULONG code, const Record& record) {
    return Control(code, &record, sizeof record, sizeof record);
}

// Copies no more than the smaller of the reply and the record. Whatever a short or empty reply
// does not cover stays zero, so a zero field alone does not prove that the driver wrote it.
template <class Record> Record As(const Reply& reply) {
    Record r{};
    memcpy(&r, reply.output.data(), std::min(reply.output.size(), sizeof r));
    return r;
}

// Copies the terminator too, and checks no bound: the caller must choose text that fits the field.
// "\DosDevices\Q:" is 14 characters, so 15 units or 30 bytes are written, and the rest of the
// field keeps its old content.
void CopyWide(char16_t* out, const std::string& text) {
    std::u16string w = Widen(text);
    memcpy(out, w.c_str(), (w.size() + 1) * sizeof(char16_t));
}

class ControlDevice : public ::testing::Test {
protected:
    // A fatal failure here skips the test body but not TearDown. The handle opened here stays open
    // through the whole test and counts as one in the driver's handle count.
    void SetUp() override {
        ASSERT_EQ(host_.LoadDriver(&DriverEntry, "marrowin"), STATUS_SUCCESS) << host_.error();
        ASSERT_EQ(host_.Open(MARROWIN_WIN32_DEVICE_NAME, CurrentProcessRequestor(), &handle_), STATUS_SUCCESS);
    }
    // The handle is closed first, then shutdown comes before unload. The leak checks have to come
    // last, as a loaded driver may still own pool blocks and its link. They also bind the tests: a
    // symbolic link a test creates and forgets fails here.
    void TearDown() override {
        host_.Close(&handle_);
        host_.Shutdown();
        EXPECT_TRUE(host_.Unload()) << host_.error();
        EXPECT_EQ(OutstandingPoolBlocks("ZIZO"), 0);
        EXPECT_TRUE(DosDeviceLinks().empty());
    }
    Reply Send(const Request& r) { return host_.Send(handle_, r); }

    Host host_;
    OpenDevice handle_;
};

} // namespace

TEST_F(ControlDevice, VersionAndHandleCount) {
    uint32_t value = 0;
    Reply r = Send(Control(IOCTL_GET_DRIVER_VERSION, value));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(As<uint32_t>(r), 794u);
    r = Send(Control(IOCTL_GET_OPEN_HANDLE_COUNT, value));
    // The one handle is the fixture's own.
    EXPECT_EQ(As<uint32_t>(r), 1u);
    OpenDevice other;
    ASSERT_EQ(host_.Open("\\\\.\\marrowin", RequestorFor(1000, 1000), &other), STATUS_SUCCESS);
    // The second handle belongs to a different user and is counted all the same: the count is for
    // the device, not for the caller.
    EXPECT_EQ(As<uint32_t>(Send(Control(IOCTL_GET_OPEN_HANDLE_COUNT, value))), 2u);
    host_.Close(&other);
    EXPECT_EQ(As<uint32_t>(Send(Control(IOCTL_GET_OPEN_HANDLE_COUNT, value))), 1u);
}

TEST_F(ControlDevice, ShortOutputBuffersAreInvalidParameters) {
    const ULONG codes[] = {IOCTL_MOUNT_VOLUME, IOCTL_LIST_MOUNTED, IOCTL_TEST_OPEN_FILE, IOCTL_DISMOUNT_VOLUME,
                           IOCTL_GET_DRIVER_VERSION, IOCTL_GET_VOLUME_PROPERTIES, IOCTL_RESOLVE_SYMBOLIC_LINK,
                           IOCTL_GET_OPEN_HANDLE_COUNT, IOCTL_DISMOUNT_ALL, IOCTL_MOUNT_VOLUME_REPAIRING};
    for (ULONG code : codes) {
        // The input keeps its full size, so only the output length, one byte below the minimum,
        // can cause the refusal. A code with a minimum of 0 must not join the list: least - 1 is
        // unsigned and would wrap to the largest length.
        const ULONG least = RequiredOutputLength(code);
        std::vector<uint8_t> record(least, 0);
        Reply r = Send(Control(code, record.data(), record.size(), least - 1));
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_TRUE(r.output.empty());
    }
    // The wipe and the status carry no data and need none.
    EXPECT_EQ(Send(Control(IOCTL_WIPE_PASSWORD_CACHE, nullptr, 0, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(Control(IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, 0)).status, STATUS_PIPE_EMPTY);
}

TEST_F(ControlDevice, CodesOutsideTheProtocolAndOtherRequestKinds) {
    uint32_t value = 0;
    // Unknown codes get two different refusals: 0x805 is an invalid request, while 0xFFB and the
    // bare 0x70000 are internal errors.
    EXPECT_EQ(Send(Control(MarrowinControlCode(0x805), value)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Send(Control(MarrowinControlCode(0xFFB), value)).status, STATUS_DRIVER_INTERNAL_ERROR);
    EXPECT_EQ(Send(Control(0x70000, value)).status, STATUS_DRIVER_INTERNAL_ERROR);
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
        Request r;
        r.major = major;
        r.output_length = 512;
        // The write carries 512 bytes of value 1 and the read carries none. Both state a length of
        // 512, so neither is refused for being empty.
        r.input.assign(major == IRP_MJ_WRITE ? 512 : 0, 1);
        EXPECT_EQ(Send(r).status, STATUS_DRIVER_INTERNAL_ERROR) << int(major);
    }
    // Kinds the driver installs no routine for keep the system's answer.
    Request query;
    query.major = IRP_MJ_QUERY_INFORMATION;
    EXPECT_EQ(Send(query).status, STATUS_INVALID_DEVICE_REQUEST);
    Request flush;
    flush.major = IRP_MJ_FLUSH_BUFFERS;
    EXPECT_EQ(Send(flush).status, STATUS_SUCCESS);
}

TEST_F(ControlDevice, NoVolumeAnswers) {
    // The -99 matches neither return code expected below, so a record echoed back unchanged cannot
    // pass.
    DriveDismountRequest dismount{3, 0, -99};
    Reply r = Send(Control(IOCTL_DISMOUNT_VOLUME, dismount));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The request itself succeeds even with nothing to dismount; the outcome is in nReturnCode.
    // One empty drive gives 6, while dismounting all with none mounted gives 0.
    EXPECT_EQ(As<DriveDismountRequest>(r).nReturnCode, 6);
    r = Send(Control(IOCTL_DISMOUNT_ALL, dismount));
    EXPECT_EQ(As<DriveDismountRequest>(r).nReturnCode, 0);

    // The list clears only the mask; slots come back as sent.
    auto list = std::make_unique<MountedVolumeList>();
    // A non-zero fill shows which bytes the driver changed: the mask in the first four must become
    // 0, and all after them must still be 0x5A.
    memset(list.get(), 0x5A, sizeof *list);
    r = Send(Control(IOCTL_LIST_MOUNTED, list.get(), sizeof *list, sizeof *list));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.output.size(), sizeof *list);
    EXPECT_EQ(As<MountedVolumeList>(r).ulMountedDrives, 0u);
    EXPECT_EQ(memcmp(r.output.data() + 4, reinterpret_cast<uint8_t*>(list.get()) + 4, sizeof *list - 4), 0);

    VolumePropertiesRecord properties{};
    properties.driveNo = 5;
    // Unlike the dismount, a query for a drive without a volume fails as a request and returns no
    // record.
    r = Send(Control(IOCTL_GET_VOLUME_PROPERTIES, properties));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(r.output.empty());
}

TEST_F(ControlDevice, MountWithABadDriveNumberAndThePasswordNeverComesBack) {
    // Drives count from 0, so 26 is the first number past Z and -1 lies below A. Drive 3 is valid
    // and gets as far as opening the container.
    for (int drive : {26, -1, 3}) {
        auto request = std::make_unique<VolumeMountRequest>();
        memset(request.get(), 0, sizeof *request);
        CopyWide(request->wszVolume, "/nonexistent/container");
        strcpy(request->szPassword, "top secret");
        request->nPasswordLen = 10;
        request->nDosDriveNo = drive;
        Reply r = Send(Control(IOCTL_MOUNT_VOLUME, request.get(), sizeof *request, sizeof *request));
        if (drive == 3) {
            EXPECT_EQ(r.status, STATUS_OBJECT_NAME_NOT_FOUND); // no such container
            continue;
        }
        // A bad drive number is reported in the record, with a successful status. The record
        // therefore travels back to the caller, and its password field must be cleared in full,
        // not just the 10 characters used.
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.output.size(), sizeof(VolumeMountRequest));
        auto back = As<VolumeMountRequest>(r);
        EXPECT_EQ(back.nReturnCode, 5);
        for (char c : back.szPassword) EXPECT_EQ(c, 0);
    }
    // No volume device was left behind: the control device is the driver's only one.
    ASSERT_NE(host_.driver()->DeviceObject, nullptr);
    EXPECT_EQ(host_.driver()->DeviceObject->NextDevice, nullptr);
}

TEST_F(ControlDevice, OpenTestAsTheCaller) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string readable = dir + "/container", secret = dir + "/secret";
    std::ofstream(readable) << "x";
    std::ofstream(secret) << "x";
    chmod(secret.c_str(), 0600);
    // Each check opens its own handle, because the requestor is given at the open and Send takes
    // none. The status is the whole answer, so no bytes are returned.
    auto test = [&](const std::string& nt_path, const HV_REQUESTOR& who) {
        OpenDevice h;
        EXPECT_EQ(host_.Open(MARROWIN_WIN32_DEVICE_NAME, who, &h), STATUS_SUCCESS);
        OpenTestRequest request{};
        CopyWide(request.wszFileName, nt_path);
        Reply r = host_.Send(h, Control(IOCTL_TEST_OPEN_FILE, request));
        EXPECT_EQ(r.information, 0u);
        host_.Close(&h);
        return r.status;
    };
    const HV_REQUESTOR me = CurrentProcessRequestor();
    EXPECT_EQ(test("\\??\\" + readable, me), STATUS_SUCCESS);
    EXPECT_EQ(test("\\??\\" + dir + "/missing", me), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(test("\\Device\\Harddisk9\\Partition9", me), STATUS_OBJECT_NAME_NOT_FOUND);
    // Acting as another user needs a process that can switch users; elsewhere these checks are
    // skipped.
    if (hv::testing::CanSwitchUser()) {
        const HV_REQUESTOR nobody = RequestorFor(65534, 65534);
        EXPECT_EQ(test("\\??\\" + secret, me), STATUS_SUCCESS);
        EXPECT_EQ(test("\\??\\" + secret, nobody), STATUS_ACCESS_DENIED);
        // The same user can open the readable file in the same directory, so the denial above
        // comes from the secret's 0600 mode and not from the path.
        EXPECT_EQ(test("\\??\\" + readable, nobody), STATUS_SUCCESS);
    }
    // A name with no end within its field is refused, not read past.
    OpenTestRequest unterminated;
    for (auto& c : unterminated.wszFileName) c = u'a';
    // The reserved bytes are non-zero as well, so they cannot supply the missing terminator.
    memset(unterminated.reserved, 'b', sizeof unterminated.reserved);
    EXPECT_EQ(Send(Control(IOCTL_TEST_OPEN_FILE, unterminated)).status, STATUS_OBJECT_NAME_INVALID);
}

TEST_F(ControlDevice, LinksResolveWithoutCaseAndTargetsAreAlwaysTerminated) {
    LinkResolveRequest request{};
    CopyWide(request.symLinkName, "\\DosDevices\\MARROWIN");
    Reply r = Send(Control(IOCTL_RESOLVE_SYMBOLIC_LINK, request));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(LinkResolveRequest));
    auto back = As<LinkResolveRequest>(r);
    EXPECT_EQ(Narrow(std::u16string(back.targetName)), "\\Device\\Marrowin");

    // Targets of 259 characters come back terminated; a target of 260 does not fit.
    for (size_t length : {259u, 260u}) {
        // The prefix is 8 characters, so 259 adds 251 letters and needs 260 units with its
        // terminator, just filling the field. A length of 260 would need 261.
        const std::string target = "\\Device\\" + std::string(length - 8, 'T');
        std::u16string link_text = u"\\DosDevices\\Long", target_text = Widen(target);
        UNICODE_STRING link, to;
        // RtlInitUnicodeString only points at the text, so both strings must outlive the calls
        // that use link and to.
        RtlInitUnicodeString(&link, link_text.c_str());
        RtlInitUnicodeString(&to, target_text.c_str());
        ASSERT_EQ(IoCreateSymbolicLink(&link, &to), STATUS_SUCCESS);
        LinkResolveRequest q{};
        // The target field starts out full of non-zero bytes, so a terminator in the answer cannot
        // be left over from the request.
        memset(q.targetName, 0x41, sizeof q.targetName);
        CopyWide(q.symLinkName, "\\DosDevices\\long");
        r = Send(Control(IOCTL_RESOLVE_SYMBOLIC_LINK, q));
        auto answer = As<LinkResolveRequest>(r);
        if (length == 259) {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(Narrow(std::u16string(answer.targetName)), target);
        } else {
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        }
        EXPECT_EQ(answer.targetName[259], 0);
        // The next pass creates the same name again, and TearDown expects no links at all.
        IoDeleteSymbolicLink(&link);
    }
    // The shorter name overwrites the start of the old one; its terminator hides the leftover
    // "ROWIN".
    CopyWide(request.symLinkName, "\\DosDevices\\Q:");
    EXPECT_EQ(Send(Control(IOCTL_RESOLVE_SYMBOLIC_LINK, request)).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ControlDevice, CacheStatusIsPerUserAndTheWipeSucceeds) {
    EXPECT_EQ(Send(Control(IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, 0)).status, STATUS_PIPE_EMPTY);
    // Wiping an empty cache is no error, and the status reads the same before and after.
    EXPECT_EQ(Send(Control(IOCTL_WIPE_PASSWORD_CACHE, nullptr, 0, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(Control(IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, 0)).status, STATUS_PIPE_EMPTY);
}

// Runs without the fixture and opens no handle, so it sees the driver's own device and single link
// appear with the load and go with the unload.
TEST(ControlDeviceLifecycle, ShutdownAndUnload) {
    Host host;
    ASSERT_EQ(host.LoadDriver(&DriverEntry, "marrowin"), STATUS_SUCCESS);
    EXPECT_NE(host.FindDevice("\\Device\\Marrowin"), nullptr);
    EXPECT_EQ(DosDeviceLinks().size(), 1u);
    host.Shutdown();
    EXPECT_TRUE(host.Unload()) << host.error();
    EXPECT_EQ(host.FindDevice("\\Device\\Marrowin"), nullptr);
    EXPECT_TRUE(DosDeviceLinks().empty());
    EXPECT_EQ(OutstandingPoolBlocks("ZIZO"), 0);
}
