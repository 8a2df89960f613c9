/*
 * Exercises raw access to images and block devices: geometry, transfers at given offsets, and the
 * rules for who may open what. Plain image files cover the transfers and the end of file, while a
 * loop device attached by the test itself covers what needs a real block device and is skipped
 * without root. The last test reaches an image through a drive letter and other names through a
 * replaceable opener. Allowed roots, registered drives and the opener outlive a single call, so
 * the order of steps within a test matters.
 */
#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/files/raw.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using hv::files::AlignedBuffer;
using hv::files::RawGeometry;
using hv::files::RawOpenOptions;

namespace {

// The stream only creates the file, since resize_file needs an existing one; growing it then gives
// an image that reads as zeros.
std::string MakeImage(const std::string& path, uint64_t size) {
    { std::ofstream(path).close(); }
    fs::resize_file(path, size);
    return path;
}

// A loop device over an image in the sandbox, detached again at the end.
class LoopDevice {
public:
    // Construction does not throw when attaching fails: the path stays empty and fd_ stays -1, so
    // the caller checks path() and the destructor has nothing to undo.
    explicit LoopDevice(const std::string& image) {
        if (geteuid() != 0) return;
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return;
        // The kernel only names a free device here and does not reserve it. If another process
        // attaches it first, LOOP_SET_FD fails and the cleanup below runs.
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        close(control);
        if (number < 0) return;
        const std::string device = "/dev/loop" + std::to_string(number);
        const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
        fd_ = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (backing < 0 || fd_ < 0 || ioctl(fd_, LOOP_SET_FD, backing) != 0) {
            if (backing >= 0) close(backing);
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        // The kernel holds its own reference to the image once it is attached, so this descriptor
        // is no longer needed; fd_ stays open for the detach.
        close(backing);
        path_ = device;
    }
    ~LoopDevice() {
        if (fd_ >= 0) {
            ioctl(fd_, LOOP_CLR_FD, 0);
            close(fd_);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace

TEST(RawAccess, ImageFileSizeSectorsAndPositionedTransfers) {
    const std::string image = MakeImage(hv::testing::MakeTempDir() + "/disk.img", 8 << 20);
    RawOpenOptions options;
    options.write = true;
    options.direct = true;
    HANDLE h = hv::files::OpenRawDevice(image, options);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    RawGeometry g;
    ASSERT_EQ(hv::files::GetRawGeometry(h, &g), ERROR_SUCCESS);
    EXPECT_EQ(g.size, 8u << 20);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_FALSE(g.block_device);

    AlignedBuffer out(4096), in(4096);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.data()) % 4096, 0u);
    // The bytes wrap at 256, so index 37 gives 259 and is stored as 3. The pattern differs from
    // the zeros of a fresh image, so a read that returned untouched data would show.
    for (size_t i = 0; i < out.size(); ++i)
        out.data()[i] = static_cast<unsigned char>(i * 7);
    size_t done = 0;
    // With direct I/O the offset, the length and the buffer address all have to be aligned; 1 MiB
    // and 4096 are multiples of the 512-byte sector.
    ASSERT_EQ(hv::files::WriteAt(h, 1 << 20, out.data(), out.size(), &done), ERROR_SUCCESS);
    EXPECT_EQ(done, 4096u);
    ASSERT_EQ(hv::files::ReadAt(h, 1 << 20, in.data(), in.size(), &done), ERROR_SUCCESS);
    EXPECT_EQ(memcmp(in.data(), out.data(), 4096), 0);
    // Reading past the end stops there.
    EXPECT_EQ(hv::files::ReadAt(h, (8 << 20) - 512, in.data(), 4096, &done),
              static_cast<DWORD>(ERROR_HANDLE_EOF));
    // The read starts one sector before the end, so 512 of the 4096 bytes arrive. The count is
    // valid even though the call returns an error.
    EXPECT_EQ(done, 512u);
    CloseHandle(h);

    // Read-only handles refuse writes.
    HANDLE ro = hv::files::OpenRawDevice(image, RawOpenOptions{});
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    EXPECT_EQ(hv::files::WriteAt(ro, 0, out.data(), 512), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(ro);
    EXPECT_EQ(hv::files::OpenRawDevice(image + ".missing", RawOpenOptions{}), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(RawAccess, BlockDeviceThroughALoopDevice) {
    const std::string image = MakeImage(hv::testing::MakeTempDir() + "/loop.img", 4 << 20);
    if (geteuid() != 0) GTEST_SKIP() << "needs root: attaching a loop device is root's";
    LoopDevice loop(image);
    if (loop.path().empty()) GTEST_SKIP() << "no free loop device";

    // Writing a device is destructive: refused until its node is an allowed root.
    RawOpenOptions write;
    write.write = true;
    write.direct = true;
    EXPECT_EQ(hv::files::OpenRawDevice(loop.path(), write), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE r = hv::files::OpenRawDevice(loop.path(), RawOpenOptions{});
    ASSERT_NE(r, INVALID_HANDLE_VALUE); // reading is fine
    CloseHandle(r);

    // This has to follow the refusal above: the same path and options fail before the call and
    // succeed after it, so the allowed root alone makes the difference.
    hv::locations::AllowDestructiveRoot(loop.path());
    HANDLE h = hv::files::OpenRawDevice(loop.path(), write);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    RawGeometry g;
    ASSERT_EQ(hv::files::GetRawGeometry(h, &g), ERROR_SUCCESS);
    EXPECT_TRUE(g.block_device);
    EXPECT_EQ(g.size, 4u << 20);
    EXPECT_EQ(g.sector_size, 512u);
    EXPECT_TRUE(g.direct);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 4 << 20);

    AlignedBuffer sector(512);
    // The text is 26 bytes long without its terminating zero; the transfer still covers the whole
    // 512-byte sector.
    memcpy(sector.data(), "written through the device", 26);
    ASSERT_EQ(hv::files::WriteAt(h, 3 * 512, sector.data(), 512), ERROR_SUCCESS);
    // The text is read back below through the image file and not the device, so the data must have
    // reached the file first.
    ASSERT_TRUE(FlushFileBuffers(h));
    // Misaligned transfers with direct I/O are refused as on Windows without buffering.
    EXPECT_EQ(hv::files::WriteAt(h, 100, sector.data(), 512), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);

    std::ifstream in(image, std::ios::binary);
    in.seekg(3 * 512);
    char text[26];
    in.read(text, sizeof text);
    EXPECT_EQ(std::string(text, sizeof text), "written through the device");

    // Exclusive opens of one device exclude each other.
    RawOpenOptions exclusive;
    exclusive.exclusive = true;
    // The first handle must stay open during the second attempt, as it is what causes the sharing
    // violation.
    HANDLE first = hv::files::OpenRawDevice(loop.path(), exclusive);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(hv::files::OpenRawDevice(loop.path(), exclusive), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(first);
}

TEST(RawAccess, DriveLetterDeviceOfARegisteredVolume) {
    const std::string image = MakeImage(hv::testing::MakeTempDir() + "/volume.img", 1 << 20);
    // The letter is bound to a plain image file, so opening the volume device gives a raw handle
    // whose size is that of the image, 1 MiB.
    ASSERT_EQ(hv::files::RegisterDrive('R', {image, false}), ERROR_SUCCESS);
    HANDLE h = CreateFile("\\\\.\\R:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    RawGeometry g;
    ASSERT_EQ(hv::files::GetRawGeometry(h, &g), ERROR_SUCCESS);
    EXPECT_EQ(g.size, 1u << 20);
    CloseHandle(h);
    EXPECT_EQ(CreateFile("\\\\.\\S:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Other device names go to the opener the kernel host installs.
    std::string asked;
    // The opener receives the name without its device prefix. It captures a local by reference, so
    // the previous opener must be put back before this test returns.
    auto previous = hv::files::SetDeviceOpener([&](const std::string& name, DWORD, DWORD, DWORD, DWORD) {
        asked = name;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    });
    CreateFile("\\\\.\\Marrowin", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(asked, "Marrowin");
    hv::files::SetDeviceOpener(previous);
    // The registration would otherwise remain for later tests in the same process, with the letter
    // still bound to this image.
    EXPECT_EQ(hv::files::UnregisterDrive('R'), ERROR_SUCCESS);
}
