// Loop devices attached through the file layer: writes through the device reach the file
// once flushed, cached blocks go with the device, and the fence holds for the backing file.
#include "platform/files/loop.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string MakeFile(const std::string& path, size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
}

// The backing file of a loop device, as the kernel shows it; empty when it has none.
std::string BackingOf(const std::string& device) {
    std::ifstream in("/sys/block/" + device.substr(device.find_last_of('/') + 1) + "/loop/backing_file");
    std::string backing;
    std::getline(in, backing);
    return backing;
}

TEST(LoopDevices, WritesReachTheFileAndTheDeviceGoes) {
    const std::string why = hv::files::LoopDevicesUnavailableHere();
    if (!why.empty()) GTEST_SKIP() << "needs root: " << why;
    const std::string file = MakeFile(hv::testing::MakeTempDir() + "/backing.img", 1 << 20, 'a');
    hv::files::LoopDevice loop;
    ASSERT_EQ(hv::files::AttachLoopDevice(file, false, &loop), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(loop);
    EXPECT_EQ(BackingOf(loop.path()), file);

    // An ordinary program writes through the device's cache; the flush brings it to the file.
    const int fd = open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = "written through the loop device";
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 4096), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(loop.Flush(), static_cast<DWORD>(ERROR_SUCCESS));
    std::ifstream in(file, std::ios::binary);
    std::vector<char> back(text.size());
    in.seekg(4096);
    in.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);

    const std::string device = loop.path();
    loop.Detach();
    EXPECT_FALSE(loop);
    for (int i = 0; i < 100 && BackingOf(device) == file; ++i)
        usleep(10 * 1000);
    EXPECT_NE(BackingOf(device), file) << "the device stayed attached";
}

TEST(LoopDevices, ReadOnlyAndRefusals) {
    const std::string why = hv::files::LoopDevicesUnavailableHere();
    if (!why.empty()) GTEST_SKIP() << "needs root: " << why;
    const std::string dir = hv::testing::MakeTempDir();
    const std::string file = MakeFile(dir + "/backing.img", 1 << 20, 'b');
    {
        hv::files::LoopDevice loop;
        ASSERT_EQ(hv::files::AttachLoopDevice(file, true, &loop), static_cast<DWORD>(ERROR_SUCCESS));
        const int fd = open(loop.path().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_LT(pwrite(fd, "x", 1, 0), 0) << "a read-only loop device took a write";
            close(fd);
        }
    } // detached by its owner's end
    hv::files::LoopDevice loop;
    EXPECT_NE(hv::files::AttachLoopDevice(dir + "/missing.img", false, &loop),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(hv::files::AttachLoopDevice(dir, false, &loop), static_cast<DWORD>(ERROR_SUCCESS))
        << "a folder";
    // A writable device on a file outside the sandbox would change it: the fence refuses it.
    EXPECT_EQ(hv::files::AttachLoopDevice("/etc/passwd", false, &loop),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(loop);
}

} // namespace
