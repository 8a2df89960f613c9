// The volume-device fixture of the in-process driver tests: the driver loaded into a host
// of this process, its control device open, and helpers to make containers, mount,
// dismount and send requests.
#pragma once

#include "driver/driver.h"
#include "platform/kernel/host.h"
#include "platform/testing/sandbox.h"
#include "volume/client/creation.h"
#include "volume/format.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace driver_tests {

using namespace hv::kernel;

// Signed 64-bit, so that products such as 2048 * KB and differences such as 128 * KB - 512 are
// worked out in the type of the offsets and sizes they are compared with.
constexpr int64_t KB = 1024;

// Checks with EXPECT because a function that returns a value cannot use ASSERT. The vector has
// `length` bytes even after a failed open or a short read; the bytes not read stay zero and the
// test is marked failed.
inline std::vector<uint8_t> ReadFile(const std::string& path, int64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, data.data(), length, offset), static_cast<ssize_t>(length));
    close(fd);
    return data;
}

// Opens without O_CREAT or O_TRUNC, so it patches bytes of an existing file and keeps the rest. A
// failed ASSERT leaves this function only; the calling test runs on.
inline void WriteFile(const std::string& path, int64_t offset, const std::vector<uint8_t>& data) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

// A mount can fail at two levels: `status` is how the request itself completed, `result` the code
// in the record it returned. `result` is -1 when the reply is not one whole record.
struct MountAnswer {
    NTSTATUS status;
    int result;
};

// Each test gets a new object, hence its own host, loaded driver, control handle and directory,
// with `carriedResult_` back at 0. Only the random pool is shared by the suite.
class VolumeDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        dir_ = hv::testing::MakeTempDir("volumes");
        // A failed ASSERT here skips the test body, but TearDown still runs.
        ASSERT_EQ(host_.LoadDriver(&DriverEntry, "marrowin"), STATUS_SUCCESS) << host_.error();
        ASSERT_EQ(host_.Open(MARROWIN_WIN32_DEVICE_NAME, CurrentProcessRequestor(), &control_),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        // The order matters: the control handle is closed and the host shut down before the
        // unload, and the counts come last, because a loaded driver still holds its password cache
        // block.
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
        // The path is returned even when creation fails, so the failure shows here first and again
        // in whatever uses the container.
        EXPECT_EQ(CreateVolume(&p), 0) << name;
        return path;
    }

    // The result field of the mount requests sent (a client may leave anything there).
    int32_t carriedResult_ = 0;

    MountAnswer Mount(int drive, const std::string& path, const char* password, int readOnly = 0,
                      int exclusive = 0, int cache = 0) {
        return MountThrough(control_, drive, path, password, readOnly, exclusive, cache);
    }
    // The same through another user's handle of the control device.
    MountAnswer MountThrough(const OpenDevice& control, int drive, const std::string& path,
                             const char* password, int readOnly = 0, int exclusive = 0, int cache = 0) {
        VolumeMountRequest r{};
        const std::u16string w = Widen(path);
        // The + 1 copies the terminator too; the path must fit in wszVolume together with it.
        memcpy(r.wszVolume, w.c_str(), (w.size() + 1) * sizeof(char16_t));
        // The record starts zeroed and at most size - 1 bytes are copied, so szPassword stays
        // terminated.
        strncpy(r.szPassword, password, sizeof r.szPassword - 1);
        r.nPasswordLen = static_cast<int32_t>(strlen(password));
        r.bCache = cache;
        r.nDosDriveNo = drive;
        r.bMountReadOnly = readOnly;
        r.bExclusiveAccess = exclusive;
        r.nReturnCode = carriedResult_;
        Request q;
        q.code = IOCTL_MOUNT_VOLUME;
        q.input.assign(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
        q.output_length = sizeof r;
        const Reply reply = host_.Send(control, q);
        VolumeMountRequest back{};
        // Copies no more than the reply holds. A short reply would leave nReturnCode at 0 and look
        // like success, so the next line turns it into -1.
        memcpy(&back, reply.output.data(), std::min(reply.output.size(), sizeof back));
        return {reply.status, reply.output.size() == sizeof back ? back.nReturnCode : -1};
    }

    // The request must complete with success even when the dismount is refused; the refusal, such
    // as MOUNT_RESULT_IN_USE, is the returned code. IOCTL_DISMOUNT_ALL takes the same record.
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

    // Drive 0 gives the name ending in A and drive 25 the one ending in Z.
    std::string DeviceName(int drive) { return std::string("\\Device\\MarrowinVolume") + char('A' + drive); }

    Reply Read(const OpenDevice& h, int64_t offset, ULONG length) {
        Request q;
        q.major = IRP_MJ_READ;
        q.offset = offset;
        q.output_length = length;
        return host_.Send(h, q);
    }
    // The transfer length is the size of `data`; no output is asked for.
    Reply Write(const OpenDevice& h, int64_t offset, const std::vector<uint8_t>& data) {
        Request q;
        q.major = IRP_MJ_WRITE;
        q.offset = offset;
        q.input = data;
        return host_.Send(h, q);
    }
    // Leaves `major` at the default of Request, as the mount and dismount requests do. `output` is
    // the size of the buffer offered, which tests shorten to provoke errors.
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

} // namespace driver_tests
