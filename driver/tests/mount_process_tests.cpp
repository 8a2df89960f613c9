// Mounted volumes through the real kernel host, from this separate process: the volume's
// device file in the host's FUSE folder, written and read by ordinary tools, and the
// container checked afterwards by decrypting it with the volume core's own functions and
// handing the plain image to fsck.fat and mtools.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/loop.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/testing/fat_check.h"
#include "platform/testing/folder_writer.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_file_system.h"
#include "platform/win32/device_io.h"
#include "volume/crypto.h"
#include "volume/client/driver_connection.h"
#include "volume/client/creation.h"
#include "volume/header.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"
#include "volume/testing/container_image.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class DeviceClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        hv::files::SetDeviceOpener(win32::OpenDevice);
        ASSERT_EQ(StartRandomPool(), 0);
    }
    void TearDown() override { StopRandomPool(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceClientEnvironment);

constexpr int kDrive = 'M' - 'A';

std::vector<uint8_t> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteWhole(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using hv::volume::testing::DecryptContainer;

// What `losetup -a` lists that is backed by a file of this sandbox's run folder.
std::string LoopsOfThisHost() {
    std::string output;
    if (hv::testing::RunCommand({"losetup", "-a"}, &output) != 0) return {};
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.find(hv::locations::RunDir() + "/") != std::string::npos) found += line + "\n";
    return found;
}

// Whether a process still runs whose arguments name `folder` (the file-system process of a
// drive is started with its folder among them).
bool FileSystemProcessServes(const std::string& folder) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (struct dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        for (std::string arg; !found && std::getline(in, arg, '\0');) found = arg == folder;
        if (found) break;
    }
    closedir(proc);
    return found;
}

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> data(size);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

class MountedThroughHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        for (const char* tool : {"mtype", "fsck.fat"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        dir_ = hv::testing::MakeTempDir("mounts");
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        if (access(DisksDir().c_str(), F_OK) != 0 || !IsMountPoint(DisksDir())) {
            host_.Stop();
            GTEST_SKIP() << "the host could not mount its disk files (FUSE refused): " << host_.Log();
        }
        control_ = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        if (control_ != INVALID_HANDLE_VALUE) {
            Dismount(kDrive, 1);
            CloseHandle(control_);
        }
        if (host_.pid()) {
            const int code = host_.Stop();
            EXPECT_EQ(code, 0) << host_.Log();
        }
        EXPECT_FALSE(IsMountPoint(DisksDir())) << "the disk files stayed mounted";
    }

    static std::string DisksDir() { return hv::locations::RunDir() + "/disks"; }
    static std::string DeviceFile(int drive) {
        return DisksDir() + "/MarrowinVolume" + static_cast<char>('A' + drive);
    }
    static bool IsMountPoint(const std::string& path) {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line))
            if (line.find(" " + path + " ") != std::string::npos &&
                line.find(" hv-drive-ended ") == std::string::npos)
                return true;
        return false;
    }

    // What a row that tries both FAT and NTFS goes through (ntfs false, then true): NTFS only
    // where mkntfs and ntfs-3g are installed, which it says where they are not.
    static std::vector<bool> FatAndNtfsWhereInstalled() {
        if (hv::testing::HavePrograms({"mkntfs", "ntfs-3g"})) return {false, true};
        printf("NTFS not tried: mkntfs or ntfs-3g is not installed\n");
        return {false};
    }
    // The FAT or the NTFS volume of such a row (`name`-fat.hv, `name`-ntfs.hv).
    std::string NewFatOrNtfsVolume(bool ntfs, const std::string& name, const char* password) {
        if (!ntfs) return NewVolume(name + "-fat.hv", 4 << 20, password, FILESYS_FAT);
        return NewNtfsVolume(name + "-ntfs.hv", 16 << 20, password);
    }

    // Root's writer at work on the letter's drive, mounted from `container`, while a file held
    // open on it (*held) keeps the drive in use: its dismount must be forced.
    void StartRootsWriterOnABusyDrive(const std::string& container, const char* password, int* held,
                                      std::optional<hv::testing::FolderWriter>& writer) {
        ASSERT_EQ(Mount(kDrive, container, password), 0) << host_.Log();
        const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
        ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
        *held = open((drive + "/held.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(*held, 0) << strerror(errno);
        writer.emplace(drive, "file ", ".bin", 4096);
        EXPECT_TRUE(writer->WaitForSynced(10)) << host_.Log();
    }

    // The letter's drive, mounted again after the last one ended, serves: its folder is no
    // longer covered, a file written on it reads back whole, and it dismounts in order.
    void ServesAndDismountsInOrder(const std::string& drive) {
        EXPECT_FALSE(hv::testing::CoveredAsEnded(drive)) << "the cover stayed on the new drive";
        WriteWhole(drive + "/after.bin", std::vector<uint8_t>(100, 'a'));
        EXPECT_EQ(ReadWhole(drive + "/after.bin").size(), 100u);
        EXPECT_EQ(Dismount(kDrive, 0), 0) << host_.Log();
    }

    // A volume formatted NTFS by mkntfs through the host, as users make them.
    std::string NewNtfsVolume(const std::string& name, int64_t size, const char* password) {
        InitVolumeApplication(nullptr);
        EXPECT_EQ(ConnectDriver(), 0);
        VolumeCreationParams p;
        p.containerPath = dir_ + "/" + name;
        p.size = size;
        p.password = password;
        p.quickFormat = TRUE;
        p.fileSystem = FILESYS_NTFS;
        p.clusterSize = 8;
        EXPECT_EQ(CreateVolume(&p), 0) << host_.Log();
        EXPECT_NE(p.resultText.find("File system:\t\tNTFS"), std::string::npos) << p.resultText;
        DisconnectDriver();
        return p.containerPath;
    }

    std::string NewVolume(const std::string& name, int64_t size, const char* password, int fileSystem,
                          int algorithmId = 1) {
        const std::string path = dir_ + "/" + name;
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = size;
        p.password = password;
        p.quickFormat = TRUE;
        p.fileSystem = fileSystem;
        p.algorithmId = algorithmId;
        EXPECT_EQ(CreateVolume(&p), 0) << name;
        return path;
    }

    int Mount(int drive, const std::string& path, const char* password, int readOnly = 0, int cache = 0) {
        VolumeMountRequest r{};
        for (size_t i = 0; i < path.size() && i + 1 < MARROWIN_MAX_PATH; ++i)
            r.wszVolume[i] = path[i];
        strncpy(r.szPassword, password, sizeof r.szPassword - 1);
        r.nPasswordLen = static_cast<int32_t>(strlen(password));
        r.nDosDriveNo = drive;
        r.bMountReadOnly = readOnly;
        r.bCache = cache;
        DWORD bytes = 0;
        if (!DeviceIoControl(control_, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr))
            return -1;
        explicit_bzero(r.szPassword, sizeof r.szPassword);
        return r.nReturnCode;
    }

    int Dismount(int drive, int force) {
        DriveDismountRequest r{drive, force, 0};
        DWORD bytes = 0;
        if (!DeviceIoControl(control_, IOCTL_DISMOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr))
            return -1;
        return r.nReturnCode;
    }

    std::string dir_;
    hv::testing::KernelHostProcess host_;
    HANDLE control_ = INVALID_HANDLE_VALUE;
};

TEST_F(MountedThroughHost, FatDriveRoundTripStaysEncrypted) {
    const int64_t size = 2 << 20;
    const std::string container = NewVolume("fat.hv", size, "round-trip", FILESYS_FAT);
    ASSERT_EQ(Mount(kDrive, container, "round-trip"), 0);

    const std::string device = DeviceFile(kDrive);
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0) << device;
    EXPECT_EQ(st.st_size, size - 512);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();

    // An ordinary program writes a file on the drive.
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i) + " of the file written on the drive\n";
    WriteWhole(drive + "/HELLO.TXT", std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    EXPECT_FALSE(IsMountPoint(drive));
    EXPECT_NE(access(device.c_str(), F_OK), 0) << "the device file outlived its volume";

    // The container holds no plain text; decrypted, it is a sound FAT volume with the file.
    const std::vector<uint8_t> stored = ReadWhole(container);
    EXPECT_EQ(std::search(stored.begin(), stored.end(), text.begin(), text.begin() + 20), stored.end());
    const std::vector<uint8_t> image = DecryptContainer(container, "round-trip");
    ASSERT_EQ(image.size(), static_cast<size_t>(size - 512));
    const std::string plain = dir_ + "/plain.img";
    WriteWhole(plain, image);
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/HELLO.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, text);

    // Mounted again, the drive reads the file back.
    ASSERT_EQ(Mount(kDrive, container, "round-trip"), 0);
    const std::vector<uint8_t> back = ReadWhole(drive + "/HELLO.TXT");
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    EXPECT_EQ(Dismount(kDrive, 0), 0);
}

// The host's own FAT file system (where the kernel has no vfat) or vfat: the drive is mounted
// nodev,nosuid; a rewrite replaces a file whole; every file fsynced before the host is
// killed in the middle of a writer is intact, in an image fsck.fat finds sound. Whatever
// the writer manages after the kill counts too: an fsync that answers success must have put
// the file in the container. And the drive folder, its file system gone with the host, never
// turns into a plain folder in which the writer goes on creating and fsyncing files that are
// in no container.
TEST_F(MountedThroughHost, FatDriveKeepsEveryFsyncedFileWhenTheHostIsKilled) {
    const int64_t size = 16 << 20;
    const std::string container = NewVolume("synced.hv", size, "synced", FILESYS_FAT);
    ASSERT_EQ(Mount(kDrive, container, "synced"), 0);
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
    {
        std::ifstream in("/proc/self/mountinfo");
        std::string line, options;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point;
            fields >> id >> parent >> numbers >> root >> point >> options;
            if (point == drive) break;
            options.clear();
        }
        EXPECT_NE(options.find("nodev"), std::string::npos) << options;
        EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
    }
    struct stat mounted;
    ASSERT_EQ(stat(drive.c_str(), &mounted), 0);
    struct statfs kind;
    ASSERT_EQ(statfs(drive.c_str(), &kind), 0);
    const bool served = kind.f_type == 0x65735546; // FUSE: a file-system process, not the kernel's vfat
    // A rewrite with O_TRUNC leaves the new contents alone, not the new over the old.
    WriteWhole(drive + "/t.txt", std::vector<uint8_t>(30, 'A'));
    WriteWhole(drive + "/t.txt", {'B', 'B', '\n'});
    EXPECT_EQ(ReadWhole(drive + "/t.txt"), (std::vector<uint8_t>{'B', 'B', '\n'}));

    // A writer: files fsynced one after the other, and between them files rewritten,
    // grown and removed without fsync.
    using Clock = std::chrono::steady_clock;
    std::atomic<int> synced{0};
    std::atomic<int> elsewhere{-1}; // a file the writer made outside the drive's file system
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> syncedAt(100000);
    std::thread writer([&] {
        for (int i = 0; !stop && size_t(i) < syncedAt.size(); ++i) {
            const std::vector<uint8_t> data = RandomBytes(20000 + size_t(i % 7) * 9000, uint64_t(i));
            const std::string name = drive + "/synced file " + std::to_string(i) + ".bin";
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return;
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_dev != mounted.st_dev) {
                elsewhere = i;
                close(fd);
                return;
            }
            const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
            close(fd);
            if (!ok) return;
            syncedAt[size_t(i)] = Clock::now();
            synced = i + 1;
            const std::string scratch = drive + "/scratch" + std::to_string(i % 5);
            const int s = open(scratch.c_str(), O_WRONLY | O_CREAT | (i % 2 ? O_TRUNC : O_APPEND), 0600);
            if (s >= 0) {
                if (write(s, data.data(), data.size() / 2) < 0) {
                }
                close(s);
            }
            if (i % 3 == 0) unlink((drive + "/scratch" + std::to_string((i + 2) % 5)).c_str());
        }
    });
    for (int i = 0; i < 3000 && synced < 40; ++i)
        usleep(10 * 1000);
    ASSERT_GE(synced.load(), 40) << host_.Log();
    const Clock::time_point killed = Clock::now();
    ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
    stop = true;
    writer.join();
    EXPECT_EQ(host_.Stop(), 128 + SIGKILL);
    const int kept = synced;
    EXPECT_EQ(elsewhere.load(), -1) << "the writer created a file in the bare drive folder after the host was killed";

    // Once the drive's file-system process has ended (the kernel's vfat stays, on a device
    // that fails), no file can be made, written and fsynced in the drive folder.
    for (int i = 0; served && i < 3000 && FileSystemProcessServes(drive); ++i)
        usleep(10 * 1000);
    {
        const int fd = open((drive + "/made after the host.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool made = fd >= 0 && write(fd, "x", 1) == 1 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        EXPECT_FALSE(made) << "the drive folder took and fsynced a file after its host was killed";
    }

    const std::vector<uint8_t> image = DecryptContainer(container, "synced");
    ASSERT_EQ(image.size(), static_cast<size_t>(size - 512));
    const std::string plain = dir_ + "/synced.img";
    WriteWhole(plain, image);
    std::string output;
    // Sound as the kill left it: at worst clusters nobody uses yet, which fsck.fat reclaims.
    EXPECT_EQ(hv::testing::FatCheckComplaints(plain), "");
    const int check = hv::testing::RunCommand({"fsck.fat", "-a", plain}, &output);
    EXPECT_TRUE(check == 0 || check == 1) << output; // 1: errors found and repaired
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    for (int i = 0; i < kept; ++i) {
        const std::vector<uint8_t> data = RandomBytes(20000 + size_t(i % 7) * 9000, uint64_t(i));
        EXPECT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/synced file " + std::to_string(i) + ".bin"}, &output), 0)
            << i;
        EXPECT_TRUE(output.size() == data.size() && memcmp(output.data(), data.data(), data.size()) == 0)
            << "fsynced file " << i << " of " << kept << " is not intact (" << output.size()
            << " bytes); its fsync returned "
            << std::chrono::duration_cast<std::chrono::milliseconds>(syncedAt[size_t(i)] - killed).count()
            << " ms after the kill";
    }
    unsetenv("MTOOLS_SKIP_CHECK");
    std::string error;
    ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
    CloseHandle(control_);
    control_ = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
}

// The same for NTFS, whose program is not ours: a killed host takes ntfs-3g with it at once,
// the drive left answering errors until the next host clears it. A writer that goes on
// creating and fsyncing files on the drive after the kill, as root (whom no folder's modes
// stop), makes none outside the container: none lands in the drive folder on the host's
// own disk, neither before the next host starts nor after it has taken the dead drive away
// (the folder stays covered until the letter's next drive, which serves).
TEST_F(MountedThroughHost, NtfsDriveTakesNoFileOutsideItsContainerWhenTheHostIsKilled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the writer must be one whom no folder's modes stop";
    for (const char* tool : {"mkntfs", "ntfs-3g"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string container = NewNtfsVolume("killed.hv", 16 << 20, "killed-ntfs");
    if (HasFailure()) return;
    ASSERT_EQ(Mount(kDrive, container, "killed-ntfs"), 0);
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();

    // The writer does not give up on errors: it tries again, as a program at work would.
    hv::testing::FolderWriter writer(drive, "file ", ".bin", 8192);
    EXPECT_TRUE(writer.WaitForSynced(10)) << host_.Log();
    ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
    EXPECT_EQ(host_.Stop(), 128 + SIGKILL);
    // Until ntfs-3g has ended, and for a good many tries of the writer after that.
    for (int i = 0; i < 3000 && FileSystemProcessServes(drive); ++i)
        usleep(10 * 1000);
    EXPECT_FALSE(FileSystemProcessServes(drive)) << "ntfs-3g outlived its host";
    writer.WaitForTries(200);
    {
        const int fd = open((drive + "/made after the host.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_LT(fd, 0) << "the drive folder took a new file after its host was killed";
        if (fd >= 0) close(fd);
    }

    // The next host takes the dead drive away and covers its folder in its place; the
    // writer goes on meanwhile and after.
    std::string error;
    ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
    CloseHandle(control_);
    control_ = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
    writer.WaitForTries(300);
    EXPECT_EQ(writer.Stop(), -1)
        << "the writer created a file in the bare drive folder after the host was killed\n"
        << host_.Log();
    EXPECT_FALSE(IsMountPoint(drive)) << "the dead drive stayed\n" << host_.Log();
    EXPECT_TRUE(hv::testing::CoveredAsEnded(drive)) << host_.Log();
    EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(drive), "")
        << "files of the writer landed in the drive folder";

    // The letter's next drive serves.
    ASSERT_EQ(Mount(kDrive, container, "killed-ntfs"), 0) << host_.Log();
    EXPECT_TRUE(IsMountPoint(drive));
    ServesAndDismountsInOrder(drive);
    EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(drive), "")
        << "files of the writer landed in the drive folder";
}

// A container whose own file system fills up: the writer on the drive is told ENOSPC (at
// the latest by fsync), never success, and what was fsynced before stays readable.
TEST_F(MountedThroughHost, FullContainerFileSystemAnswersEnospc) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs for the container";
    const int64_t size = 16 << 20;
    const std::string made = NewVolume("full.hv", size, "full", FILESYS_FAT);
    const std::string small = dir_ + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_NODEV | MS_NOSUID, "size=4m"), 0) << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string container = small + "/full.hv";
    ASSERT_EQ(hv::testing::RunCommand({"cp", "--sparse=always", made, container}), 0);
    ASSERT_EQ(Mount(kDrive, container, "full"), 0);
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
    const std::vector<uint8_t> block = RandomBytes(1 << 20, 9);
    int error = 0;
    int fsynced = 0;
    for (int i = 0; i < 14 && !error; ++i) {
        const std::string name = drive + "/fill" + std::to_string(i);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            error = errno;
        else if (fsync(fd) != 0)
            error = errno;
        else
            fsynced = i + 1;
        close(fd);
    }
    EXPECT_EQ(error, ENOSPC) << strerror(error) << " after " << fsynced << " fsynced files";
    EXPECT_GT(fsynced, 0);
    for (int i = 0; i + 1 < fsynced; ++i)
        EXPECT_TRUE(ReadWhole(drive + "/fill" + std::to_string(i)) == block) << i;
    Dismount(kDrive, 1);
}

// A file open on the drive makes it "in use"; the forced dismount detaches the file
// system and the old handle fails from then on (for data the kernel has not cached).
TEST_F(MountedThroughHost, BusyDriveThenForcedDismount) {
    const std::string container = NewVolume("busy.hv", 1 << 20, "busy", FILESYS_FAT);
    ASSERT_EQ(Mount(kDrive, container, "busy"), 0);
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
    WriteWhole(drive + "/OPEN.TXT", std::vector<uint8_t>(5000, 'x'));
    const int fd = open((drive + "/OPEN.TXT").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Dismount(kDrive, 0), MOUNT_RESULT_IN_USE);
    EXPECT_TRUE(IsMountPoint(drive));
    char buffer[100];
    EXPECT_EQ(Dismount(kDrive, 1), 0);
    EXPECT_FALSE(IsMountPoint(drive));
    EXPECT_LT(pread(fd, buffer, sizeof buffer, 0), 0) << "the old handle still reads";
    EXPECT_EQ(LoopsOfThisHost(), "") << "a loop device stayed attached to the dismounted volume";
    close(fd);
    EXPECT_EQ(LoopsOfThisHost(), "");
}

// A forced dismount of a drive that root's programs are still at work on (a backup job, a
// shell that creates, writes, fsyncs and closes a file again and again): none of their
// files lands in the bare drive folder on the host's own disk, where the letter's next
// mount would hide it. The folder refuses every new file from the dismount on, root's too,
// until the letter is mounted again; then the new drive serves.
TEST_F(MountedThroughHost, RootsWritersFindNoBareFolderAfterAForcedDismount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the writer must be one whom no folder's modes stop";
    for (const bool ntfs : FatAndNtfsWhereInstalled()) {
        const char* const name = ntfs ? "NTFS" : "FAT";
        SCOPED_TRACE(name);
        const std::string container = NewFatOrNtfsVolume(ntfs, "forced", "forced");
        if (HasFailure()) return;
        int held = -1;
        std::optional<hv::testing::FolderWriter> writer;
        ASSERT_NO_FATAL_FAILURE(StartRootsWriterOnABusyDrive(container, "forced", &held, writer));
        const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
        EXPECT_EQ(Dismount(kDrive, 0), MOUNT_RESULT_IN_USE);
        EXPECT_EQ(Dismount(kDrive, 1), 0) << host_.Log();
        // A good many tries of the writer after the dismount.
        writer->WaitForTries(300);
        const int elsewhere = writer->Stop();
        close(held);
        EXPECT_EQ(elsewhere, -1)
            << "the writer created a file in the bare drive folder after the forced dismount\n"
            << host_.Log();
        EXPECT_TRUE(hv::testing::CoveredAsEnded(drive)) << host_.Log();
        {
            const int fd =
                open((drive + "/made after the dismount.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_LT(fd, 0) << "the drive folder took a new file after its forced dismount";
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(drive), "")
            << "files of the writer landed in the drive folder";

        // The letter takes the next mount, which serves.
        ASSERT_EQ(Mount(kDrive, container, "forced"), 0) << host_.Log();
        EXPECT_TRUE(IsMountPoint(drive));
        ServesAndDismountsInOrder(drive);
        EXPECT_FALSE(hv::testing::CoveredAsEnded(drive)) << "a dismount in order leaves the folder as it was";
    }
}

// Whether the kernel mounts a file system beneath the one in sight at a folder (6.5 on).
bool KernelMountsBeneath() {
    struct utsname u {};
    int major = 0, minor = 0;
    return uname(&u) == 0 && sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 5));
}

// The same writer, going on through the letter's next mount, which takes its time: its
// container answers the reads of the file system's program only once the writer has tried
// many more files (a slow machine, a container on a network). The folder is never bare
// meanwhile: the new drive comes in beneath the cover, which goes only then, so none of the
// writer's files lies in the folder under the new drive, which serves; a dismount in order
// of it leaves the folder as it was before any drive.
TEST_F(MountedThroughHost, RootsWritersFindNoBareFolderWhileTheLetterIsMountedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the writer must be one whom no folder's modes stop";
    if (!KernelMountsBeneath()) GTEST_SKIP() << "the kernel cannot mount beneath a mount (6.5 on)";
    for (const bool ntfs : FatAndNtfsWhereInstalled()) {
        const char* const name = ntfs ? "NTFS" : "FAT";
        SCOPED_TRACE(name);
        const std::string made = NewFatOrNtfsVolume(ntfs, "again", "again");
        if (HasFailure()) return;
        hv::testing::StallingFileSystem fs;
        const std::string slow = dir_ + "/slow-" + name;
        if (!hv::testing::ServeOnStallingFileSystem(fs, made, slow, 0))
            GTEST_SKIP() << "the test's own FUSE file system could not be mounted";
        const std::string container = slow + "/container.hv";
        int held = -1;
        std::optional<hv::testing::FolderWriter> writer;
        ASSERT_NO_FATAL_FAILURE(StartRootsWriterOnABusyDrive(container, "again", &held, writer));
        const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
        EXPECT_EQ(Dismount(kDrive, 1), 0) << host_.Log();
        close(held);
        writer->WaitForTries(100);
        EXPECT_TRUE(hv::testing::CoveredAsEnded(drive)) << host_.Log();

        // The next mount: the volume's header and boot sector come at once, the rest of the
        // disk (what the file system's program reads to start) only after many more tries.
        fs.HoldReads(1024, 1LL << 40);
        std::future<int> mounted =
            std::async(std::launch::async, [&] { return Mount(kDrive, container, "again"); });
        EXPECT_TRUE(fs.WaitForStalledReads(1)) << "the file system's program read nothing\n" << host_.Log();
        writer->WaitForTries(300);
        fs.ReleaseReads();
        ASSERT_EQ(mounted.get(), 0) << host_.Log();
        ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
        writer->WaitForTries(20);
        EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(drive), "")
            << "files of the writer landed in the drive folder, under the new drive\n"
            << host_.Log();
        writer->Stop();
        ServesAndDismountsInOrder(drive);
        EXPECT_FALSE(hv::testing::CoveredAsEnded(drive)) << "a dismount in order leaves the folder as it was";
        EXPECT_FALSE(IsMountPoint(drive));
        EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(drive), "");
    }
}

// What a flush acknowledged is in the container, even when the host dies right after:
// a file written on the drive and synced, then the host killed (SIGKILL, nothing written
// back on the way out); the container decrypted by the volume core's own functions holds a
// clean file system with the file.
TEST_F(MountedThroughHost, SyncedFileSurvivesAKilledHost) {
    if (!hv::testing::LoopDevicesUnavailable().empty())
        std::printf("note: %s; the drive runs uncached\n", hv::testing::LoopDevicesUnavailable().c_str());
    struct Case {
        const char* name;
        int fileSystem;
        std::vector<const char*> tools;
    };
    const Case cases[] = {{"FAT", FILESYS_FAT, {"fsck.fat", "mtype"}},
                          {"NTFS", FILESYS_NTFS, {"mkntfs", "ntfs-3g", "ntfsfix", "ntfscat"}}};
    const int64_t size = 16 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool have = hv::testing::HavePrograms(c.tools);
        if (!have) {
            std::printf("note: %s skipped: its tools are not installed\n", c.name);
            continue;
        }
        const std::string password = std::string("killed-") + c.name;
        const std::string container =
            c.fileSystem == FILESYS_NTFS
                ? NewNtfsVolume(std::string(c.name) + ".hv", size, password.c_str())
                : NewVolume(std::string(c.name) + ".hv", size, password.c_str(), c.fileSystem);
        ASSERT_EQ(Mount(kDrive, container, password.c_str()), 0);
        const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
        ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
        // The host's own FAT file system (where the kernel has no vfat) works on the disk
        // file; the others on a loop device.
        std::ifstream filesystems("/proc/filesystems");
        const std::string known((std::istreambuf_iterator<char>(filesystems)), {});
        const bool ownFat = c.fileSystem == FILESYS_FAT && known.find("\tvfat") == std::string::npos;
        if (hv::testing::LoopDevicesUnavailable().empty() && !ownFat) {
            EXPECT_NE(LoopsOfThisHost(), "")
                << "the drive's file system works on no loop device: " << host_.Log();
        }

        const std::vector<uint8_t> data = RandomBytes(3 << 20, 42);
        const int fd = open((drive + "/KEPT.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(fsync(fd), 0) << strerror(errno);
        close(fd);
        sync();

        ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
        EXPECT_EQ(host_.Stop(), 128 + SIGKILL);
        const std::vector<uint8_t> image = DecryptContainer(container, password.c_str());
        ASSERT_EQ(image.size(), static_cast<size_t>(size - 512));
        const std::string plain = dir_ + "/" + c.name + ".img";
        WriteWhole(plain, image);
        std::string output;
        if (c.fileSystem == FILESYS_FAT) {
            EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
            // A FAT file system may leave its dirty mark after a crash:
            // mtools is told to read on anyway.
            setenv("MTOOLS_SKIP_CHECK", "1", 1);
            EXPECT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/KEPT.BIN"}, &output), 0);
            unsetenv("MTOOLS_SKIP_CHECK");
        } else {
            EXPECT_EQ(hv::testing::RunCommand({"ntfsfix", "-n", plain}, &output), 0) << output;
            EXPECT_EQ(hv::testing::RunCommand({"ntfscat", plain, "/KEPT.BIN"}, &output), 0);
        }
        EXPECT_TRUE(output.size() == data.size() && memcmp(output.data(), data.data(), data.size()) == 0)
            << "the synced file is not intact (" << output.size() << " bytes)";

        // A new host takes over what the dead one left: no mount, no loop device stays.
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        CloseHandle(control_);
        control_ = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_FALSE(IsMountPoint(drive));
        for (int i = 0; i < 100 && !LoopsOfThisHost().empty(); ++i)
            usleep(20 * 1000);
        EXPECT_EQ(LoopsOfThisHost(), "");
    }
}

namespace {

// A FUSE file system of the test's own with one file, a container, that behaves as a disk
// with a write cache: writes land in what it serves, and only fsync makes them durable. A
// cut (a power failure of that disk) leaves what was durable and drops the rest. Every byte
// of the file has its space, as on a disk (so the host acknowledges writes before they are
// down); from FailWrites() on, every write fails as on a disk that broke.
class CuttingFileSystem {
public:
    bool Start(const std::string& dir, const std::vector<uint8_t>& content) {
        live_ = durable_ = content;
        dir_ = dir;
        static const fuse_operations ops = [] {
            fuse_operations o{};
            o.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
                memset(st, 0, sizeof *st);
                if (strcmp(path, "/") == 0) {
                    st->st_mode = S_IFDIR | 0755;
                    st->st_nlink = 2;
                    return 0;
                }
                if (strcmp(path, "/container.hv") != 0) return -ENOENT;
                st->st_mode = S_IFREG | 0600;
                st->st_nlink = 1;
                std::lock_guard<std::mutex> lock(Self()->lock_);
                st->st_size = static_cast<off_t>(Self()->live_.size());
                st->st_blocks = st->st_size / 512;
                return 0;
            };
            o.open = [](const char* path, fuse_file_info* fi) -> int {
                fi->direct_io = 1;
                return strcmp(path, "/container.hv") == 0 ? 0 : -ENOENT;
            };
            o.read = [](const char*, char* out, size_t size, off_t offset, fuse_file_info*) -> int {
                CuttingFileSystem* self = Self();
                std::lock_guard<std::mutex> lock(self->lock_);
                if (offset >= static_cast<off_t>(self->live_.size())) return 0;
                const size_t n = std::min(size, self->live_.size() - static_cast<size_t>(offset));
                memcpy(out, self->live_.data() + offset, n);
                return static_cast<int>(n);
            };
            o.write = [](const char*, const char* in, size_t size, off_t offset, fuse_file_info*) -> int {
                CuttingFileSystem* self = Self();
                std::lock_guard<std::mutex> lock(self->lock_);
                if (self->failWrites_) return -EIO;
                if (offset + size > self->live_.size()) return -ENOSPC;
                memcpy(self->live_.data() + offset, in, size);
                ++self->unflushedWrites_;
                return static_cast<int>(size);
            };
            o.fsync = [](const char*, int, fuse_file_info*) -> int {
                CuttingFileSystem* self = Self();
                std::lock_guard<std::mutex> lock(self->lock_);
                self->durable_ = self->live_;
                self->unflushedWrites_ = 0;
                ++self->fsyncs_;
                return 0;
            };
            return o;
        }();
        std::vector<std::string> args = {"cutting", "-o", "allow_other,default_permissions"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        fuse_ = fuse_new(&fargs, &ops, sizeof ops, this);
        fuse_opt_free_args(&fargs);
        if (!fuse_ || fuse_mount(fuse_, dir.c_str()) != 0) return false;
        loop_ = std::thread([this] {
            fuse_loop_config* config = fuse_loop_cfg_create();
            // No worker ends on its own (an idle one would end detached, unordered with the
            // close below): the loop joins them all.
            fuse_loop_cfg_set_max_threads(config, 16);
            fuse_loop_cfg_set_idle_threads(config, 16);
            fuse_loop_mt(fuse_, config);
            fuse_loop_cfg_destroy(config);
        });
        return true;
    }
    // The cut: what the disk holds from now on is what was fsynced.
    std::vector<uint8_t> Cut() {
        std::lock_guard<std::mutex> lock(lock_);
        live_ = durable_;
        return durable_;
    }
    int Fsyncs() {
        std::lock_guard<std::mutex> lock(lock_);
        return fsyncs_;
    }
    void FailWrites() {
        std::lock_guard<std::mutex> lock(lock_);
        failWrites_ = true;
    }
    int UnflushedWrites() {
        std::lock_guard<std::mutex> lock(lock_);
        return unflushedWrites_;
    }
    std::string Path() const { return dir_ + "/container.hv"; }
    void Stop() {
        if (!fuse_) return;
        fuse_exit(fuse_);
        // Nothing holds the file any more: the detached mount goes at once and ends the
        // connection, and with it the loop; the descriptor is closed after.
        umount2(dir_.c_str(), MNT_DETACH);
        if (loop_.joinable()) loop_.join();
        fuse_unmount(fuse_);
        fuse_destroy(fuse_);
        fuse_ = nullptr;
    }
    ~CuttingFileSystem() { Stop(); }

private:
    static CuttingFileSystem* Self() { return static_cast<CuttingFileSystem*>(fuse_get_context()->private_data); }

    std::vector<uint8_t> live_, durable_;
    std::string dir_;
    std::mutex lock_;
    int fsyncs_ = 0;
    int unflushedWrites_ = 0;
    bool failWrites_ = false;
    fuse* fuse_ = nullptr;
    std::thread loop_;
};

} // namespace

// The volume writes its container without waiting for the disk on every request; what a
// file system fsynced on the drive must still be durable. The container lies on a file
// system that keeps only what was fsynced: a file written and fsynced on the drive (nothing
// else synced), the host killed, the container's disk cut, and what the disk kept decrypted
// holds a file system with the whole file: NTFS (ntfs-3g), FAT and ext4 (the kernel's, on a
// loop device of the disk file).
TEST_F(MountedThroughHost, FsyncedFileSurvivesACutOfTheContainersDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host opens a container on the test's own FUSE file system";
    struct Case {
        const char* name;
        int fileSystem; // ext4: made on the disk file
        std::vector<const char*> tools;
    };
    const Case cases[] = {{"FAT", FILESYS_FAT, {"fsck.fat", "mtype"}},
                          {"NTFS", FILESYS_NTFS, {"mkntfs", "ntfs-3g", "ntfsfix", "ntfscat"}},
                          {"ext4", FILESYS_NONE, {"mkfs.ext4", "e2fsck", "debugfs", "mount", "losetup"}}};
    const int64_t size = 16 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool have = hv::testing::HavePrograms(c.tools);
        if (c.fileSystem == FILESYS_NONE && !hv::testing::LoopDevicesUnavailable().empty()) have = false;
        if (!have) {
            std::printf("note: %s skipped: its tools or loop devices are not here\n", c.name);
            continue;
        }
        const std::string password = std::string("cut-") + c.name;
        const std::string made =
            c.fileSystem == FILESYS_NTFS
                ? NewNtfsVolume(std::string(c.name) + "-cut.hv", size, password.c_str())
                : NewVolume(std::string(c.name) + "-cut.hv", size, password.c_str(), c.fileSystem);
        const std::string disk = dir_ + "/cut-" + c.name;
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        CuttingFileSystem fs;
        if (!fs.Start(disk, ReadWhole(made))) GTEST_SKIP() << "the test's own FUSE file system did not mount";
        ASSERT_EQ(Mount(kDrive, fs.Path(), password.c_str()), 0) << host_.Log();
        std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
        if (c.fileSystem == FILESYS_NONE) {
            std::string output;
            ASSERT_EQ(hv::testing::RunCommand({"mkfs.ext4", "-q", "-F", DeviceFile(kDrive)}, &output), 0) << output;
            drive = dir_ + "/ext4-drive";
            ASSERT_EQ(mkdir(drive.c_str(), 0755), 0);
            ASSERT_EQ(hv::testing::RunCommand({"mount", "-t", "ext4", "-o", "loop", DeviceFile(kDrive), drive}, &output),
                      0)
                << output;
        }
        ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();

        const std::vector<uint8_t> data = RandomBytes(3 << 20, 7);
        const int fd = open((drive + "/KEPT.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(fsync(fd), 0) << strerror(errno);
        // Written after the fsync and never synced: the cut may take it.
        ASSERT_EQ(write(fd, data.data(), 1 << 20), 1 << 20);
        close(fd);
        EXPECT_GT(fs.Fsyncs(), 0) << "no flush reached the container";

        ASSERT_EQ(kill(host_.pid(), SIGKILL), 0);
        EXPECT_EQ(host_.Stop(), 128 + SIGKILL);
        const std::vector<uint8_t> kept = fs.Cut();
        std::printf("note: %s: %d writes of the container unflushed at the cut, %d flushes\n", c.name,
                    fs.UnflushedWrites(), fs.Fsyncs());
        if (c.fileSystem == FILESYS_NONE) umount2(drive.c_str(), MNT_DETACH);
        const std::string keptPath = dir_ + "/" + c.name + "-kept.hv";
        WriteWhole(keptPath, kept);
        const std::vector<uint8_t> image = DecryptContainer(keptPath, password.c_str());
        ASSERT_EQ(image.size(), static_cast<size_t>(size - 512));
        const std::string plain = dir_ + "/" + c.name + "-kept.img";
        WriteWhole(plain, image);
        std::string output;
        if (c.fileSystem == FILESYS_FAT) {
            EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
            setenv("MTOOLS_SKIP_CHECK", "1", 1);
            EXPECT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/KEPT.BIN"}, &output), 0);
            unsetenv("MTOOLS_SKIP_CHECK");
        } else if (c.fileSystem == FILESYS_NTFS) {
            EXPECT_EQ(hv::testing::RunCommand({"ntfsfix", "-n", plain}, &output), 0) << output;
            EXPECT_EQ(hv::testing::RunCommand({"ntfscat", plain, "/KEPT.BIN"}, &output), 0);
        } else {
            // The journal is replayed as a mount would, then the file system must be clean.
            EXPECT_LE(hv::testing::RunCommand({"e2fsck", "-fy", plain}, &output), 1) << output;
            EXPECT_EQ(hv::testing::RunCommand({"e2fsck", "-fn", plain}, &output), 0) << output;
            const std::string out = dir_ + "/ext4-kept.bin";
            EXPECT_EQ(hv::testing::RunCommand({"debugfs", "-R", "dump /KEPT.BIN " + out, plain}, &output), 0)
                << output;
            const std::vector<uint8_t> file = ReadWhole(out);
            output.assign(file.begin(), file.end());
        }
        EXPECT_TRUE(output.size() >= data.size() && memcmp(output.data(), data.data(), data.size()) == 0)
            << "the fsynced part of the file is not intact (" << output.size() << " bytes)";

        fs.Stop();
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        CloseHandle(control_);
        control_ = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE) << GetLastError();
    }
}

// A write acknowledged before it was down (the container has all its space) that then fails
// on the container's disk: no flush after it may answer that the volume's writes are durable.
TEST_F(MountedThroughHost, AFailedWriteBehindFailsEveryLaterFlush) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host opens a container on the test's own FUSE file system";
    const std::string made = NewVolume("behind.hv", 16 << 20, "behind", FILESYS_NONE);
    const std::string disk = dir_ + "/behind";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    CuttingFileSystem fs;
    if (!fs.Start(disk, ReadWhole(made))) GTEST_SKIP() << "the test's own FUSE file system did not mount";
    ASSERT_EQ(Mount(kDrive, fs.Path(), "behind"), 0) << host_.Log();
    const int fd = open(DeviceFile(kDrive).c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    constexpr size_t kBlock = 1 << 20;
    void* block = aligned_alloc(4096, kBlock);
    ASSERT_NE(block, nullptr);
    memset(block, 0x5A, kBlock);
    // A long write first starts the volume's helpers; a flush then finds everything down.
    ASSERT_EQ(pwrite(fd, block, kBlock, 0), static_cast<ssize_t>(kBlock)) << strerror(errno);
    ASSERT_EQ(fsync(fd), 0) << strerror(errno);
    fs.FailWrites();
    // Acknowledged as a disk with a write cache acknowledges; it cannot reach the container.
    // The volume's helpers start on their own threads: until they run (a busy machine), a
    // write is served where it came and its failure answered at once, which is sound too.
    ssize_t acknowledged = -1;
    for (int tries = 0; tries < 100 && acknowledged < 0; ++tries) {
        acknowledged = pwrite(fd, block, kBlock, kBlock);
        if (acknowledged < 0) {
            ASSERT_EQ(errno, EIO) << strerror(errno);
            usleep(100 * 1000);
        }
    }
    ASSERT_EQ(acknowledged, static_cast<ssize_t>(kBlock)) << "no write was ever acknowledged behind";
    EXPECT_NE(fsync(fd), 0) << "a flush said a write that never reached the container was durable";
    EXPECT_NE(fsync(fd), 0) << "a later flush forgot the lost write";
    close(fd);
    free(block);
    Dismount(kDrive, 1);
    fs.Stop();
}

// Another user sees neither the volume's files nor a volume to dismount.
TEST_F(MountedThroughHost, AnotherUserCannotTouchTheDrive) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to act as another user";
    const std::string container = NewVolume("owned.hv", 1 << 20, "owner", FILESYS_FAT);
    ASSERT_EQ(Mount(kDrive, container, "owner"), 0);
    const std::string device = DeviceFile(kDrive);
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    const int code = hv::testing::RunAsUnprivileged([&] {
        HANDLE control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (control == INVALID_HANDLE_VALUE) return 10;
        DriveDismountRequest r{kDrive, 1, 0};
        DWORD bytes = 0;
        if (!DeviceIoControl(control, IOCTL_DISMOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr))
            return 11;
        if (r.nReturnCode != MOUNT_RESULT_NOT_MOUNTED) return 12;
        CloseHandle(control);
        // Another user's disk file does not exist for him (nor its owner and size).
        if (open(device.c_str(), O_RDONLY) >= 0 || errno != ENOENT) return 13;
        if (opendir(drive.c_str()) != nullptr) return 14;
        return 0;
    });
    EXPECT_EQ(code, 0);
    struct stat st {};
    EXPECT_EQ(stat(device.c_str(), &st), 0) << "the volume went away";
    EXPECT_EQ(Dismount(kDrive, 0), 0);
}

// The drive's volume through its "\\.\X:" handle: a lock is refused while a file on the
// drive or another handle of the volume is open (the drive stays mounted) and for another
// user; while locked and dismounted nothing is mounted, a new file system can be written,
// and the unlock (or the handle's close) mounts the file system that is there then.
TEST_F(MountedThroughHost, LockAndDismountThroughTheDriveHandle) {
    if (!hv::testing::HaveProgram("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
    constexpr DWORD kUnlockVolume = 0x9001C;
    const std::string container = NewVolume("lock.hv", 2 << 20, "locked", FILESYS_FAT);
    ASSERT_EQ(Mount(kDrive, container, "locked"), 0);
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
    WriteWhole(drive + "/OLD.TXT", {'o', 'l', 'd'});

    {
        const int fd = open((drive + "/OLD.TXT").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(LockAndDismountVolume(kDrive), INVALID_HANDLE_VALUE) << "locked with a file open";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(IsMountPoint(drive));
        char c = 0;
        EXPECT_EQ(pread(fd, &c, 1, 0), 1);
        close(fd);
    }
    {
        const int fd = open(DeviceFile(kDrive).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(LockAndDismountVolume(kDrive), INVALID_HANDLE_VALUE) << "locked with the disk file open";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        close(fd);
        EXPECT_TRUE(IsMountPoint(drive)) << "the file system did not come back: " << host_.Log();
        EXPECT_EQ(ReadWhole(drive + "/OLD.TXT").size(), 3u);
    }
    if (hv::testing::CanSwitchUser()) {
        const int code = hv::testing::RunAsUnprivileged([] {
            if (LockAndDismountVolume(kDrive) != INVALID_HANDLE_VALUE) return 1;
            return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << "another user";
        EXPECT_TRUE(IsMountPoint(drive));
    }

    HANDLE volume = LockAndDismountVolume(kDrive);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError() << host_.Log();
    EXPECT_FALSE(IsMountPoint(drive));
    EXPECT_EQ(LockAndDismountVolume(kDrive), INVALID_HANDLE_VALUE) << "locked twice";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"mkfs.fat", "-n", "FRESH", DeviceFile(kDrive)}, &output), 0) << output;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(volume, kUnlockVolume, nullptr, 0, nullptr, 0, &bytes, nullptr))
        << GetLastError();
    EXPECT_TRUE(IsMountPoint(drive)) << host_.Log();
    EXPECT_NE(access((drive + "/OLD.TXT").c_str(), F_OK), 0) << "the old file system came back";
    EXPECT_FALSE(DeviceIoControl(volume, kUnlockVolume, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    CloseHandle(volume);
    WriteWhole(drive + "/NEW.TXT", {'n', 'e', 'w'});

    volume = LockAndDismountVolume(kDrive);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_FALSE(IsMountPoint(drive));
    CloseHandle(volume);
    // The host closes the handle after the client has let it go.
    for (int i = 0; i < 1000 && !IsMountPoint(drive); ++i)
        usleep(10 * 1000);
    EXPECT_TRUE(IsMountPoint(drive)) << "the lock did not end with its handle";
    ASSERT_EQ(Dismount(kDrive, 0), 0);

    const std::string plain = dir_ + "/lock.img";
    WriteWhole(plain, DecryptContainer(container, "locked"));
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", plain}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", plain, "::/NEW.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, "new");
    ASSERT_EQ(hv::testing::RunCommand({"fatlabel", plain}, &output), 0) << output;
    EXPECT_EQ(output.substr(0, 5), "FRESH");
}

// Each successful mount asked to cache its password keeps it; four are kept, the oldest
// goes first; an empty password tries them; wiping empties the cache.
TEST_F(MountedThroughHost, PasswordCacheRotatesThenWipes) {
    const char* passwords[] = {"first-one", "second-one", "third-one", "fourth-one", "fifth-one"};
    std::vector<std::string> containers;
    for (int i = 0; i < 5; ++i)
        containers.push_back(
            NewVolume("cache" + std::to_string(i) + ".hv", 64 << 10, passwords[i], FILESYS_NONE));
    auto CacheEmpty = [&] {
        DWORD bytes = 0;
        return !DeviceIoControl(control_, IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, nullptr, 0, &bytes,
                                nullptr);
    };
    EXPECT_TRUE(CacheEmpty());
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Mount(kDrive, containers[i], passwords[i], 0, 1), 0) << i;
        ASSERT_EQ(Dismount(kDrive, 0), 0);
    }
    EXPECT_FALSE(CacheEmpty());
    EXPECT_EQ(Mount(kDrive, containers[0], ""), MOUNT_RESULT_WRONG_PASSWORD) << "the oldest stayed cached";
    for (int i = 1; i < 5; ++i) {
        ASSERT_EQ(Mount(kDrive, containers[i], ""), 0) << i;
        ASSERT_EQ(Dismount(kDrive, 0), 0);
    }
    DWORD bytes = 0;
    ASSERT_TRUE(
        DeviceIoControl(control_, IOCTL_WIPE_PASSWORD_CACHE, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_TRUE(CacheEmpty());
    EXPECT_EQ(Mount(kDrive, containers[4], ""), MOUNT_RESULT_WRONG_PASSWORD);
}

// Requests of every alignment land where they should: the device file behaves as a plain
// file of the volume's size (reads and writes across and inside sectors, at the end).
TEST_F(MountedThroughHost, UnalignedRequestsReadModifyWrite) {
    const int64_t size = 1 << 20;
    const std::string container = NewVolume("raw.hv", size, "aligned", FILESYS_NONE);
    ASSERT_EQ(Mount(kDrive, container, "aligned"), 0);
    const std::string device = DeviceFile(kDrive);
    const int64_t volume = size - 512;
    std::vector<uint8_t> model(static_cast<size_t>(volume));
    int fd = open(device.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(pread(fd, model.data(), model.size(), 0), static_cast<ssize_t>(model.size()));
    struct Case {
        int64_t offset;
        size_t length;
    } cases[] = {{0, 512},      {1, 10}, {510, 4},        {1000, 3000},
                 {4096, 65536}, {7, 1},  {volume - 3, 3}, {volume - 700, 700}};
    uint8_t fill = 1;
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.length, fill++);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), c.offset), static_cast<ssize_t>(data.size()))
            << c.offset;
        std::copy(data.begin(), data.end(), model.begin() + c.offset);
    }
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, volume), 0) << "read past the end";
    EXPECT_LT(pwrite(fd, &byte, 1, volume), 0) << "wrote past the end";
    std::vector<uint8_t> back(model.size());
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == model);
    std::vector<uint8_t> piece(999);
    ASSERT_EQ(pread(fd, piece.data(), piece.size(), 509), 999);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), model.begin() + 509));
    close(fd);
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    const std::vector<uint8_t> image = DecryptContainer(container, "aligned");
    EXPECT_TRUE(image == model);
}

// Many readers and writers at once on one volume, on overlapping ranges of its disk file
// (aligned and not), against a model; a forced dismount in the middle. Each range is locked
// in the test while it is written or read, so the model knows what every read must see:
// every read before the dismount sees the last completed write, nothing hangs, and the
// container holds every write that completed.
TEST_F(MountedThroughHost, ConcurrentTransfersThenDismount) {
    const int64_t size = 4 << 20;
    const std::string container = NewVolume("busy-many.hv", size, "many", FILESYS_NONE);
    ASSERT_EQ(Mount(kDrive, container, "many"), 0);
    const std::string device = DeviceFile(kDrive);
    const int64_t volume = size - 512;
    constexpr int64_t kBlock = 4096;
    const int64_t blocks = volume / kBlock;
    std::vector<uint8_t> model(static_cast<size_t>(volume));
    {
        const int fd = open(device.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, model.data(), model.size(), 0), static_cast<ssize_t>(model.size()));
        close(fd);
    }
    std::vector<std::mutex> locks(static_cast<size_t>(blocks));
    std::vector<char> unknown(static_cast<size_t>(blocks), 0); // a write there failed midway
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0}, completed{0};

    auto worker = [&](int id) {
        std::mt19937_64 rng(1000 + static_cast<uint64_t>(id));
        const int fd = open(device.c_str(), O_RDWR);
        if (fd < 0) return;
        std::vector<uint8_t> data(2 * kBlock), back(2 * kBlock);
        while (!stop.load()) {
            // A range inside two neighbouring blocks: whole sectors or any bytes.
            const int64_t first = static_cast<int64_t>(rng() % static_cast<uint64_t>(blocks - 1));
            const bool aligned = rng() % 2 == 0;
            const int64_t offset = first * kBlock + (aligned ? 512 * static_cast<int64_t>(rng() % 8)
                                                             : static_cast<int64_t>(rng() % kBlock));
            const int64_t length = aligned ? 512 * (1 + static_cast<int64_t>(rng() % 8))
                                           : 1 + static_cast<int64_t>(rng() % kBlock);
            const int64_t last = (offset + length - 1) / kBlock;
            std::unique_lock<std::mutex> one(locks[first]), two;
            if (last != first) two = std::unique_lock<std::mutex>(locks[last]);
            if (rng() % 3 == 0) {
                for (int64_t i = 0; i < length; ++i)
                    data[i] = static_cast<uint8_t>(rng());
                const ssize_t n = pwrite(fd, data.data(), static_cast<size_t>(length), offset);
                if (n != length) {
                    unknown[first] = unknown[last] = 1;
                    break;
                }
                std::copy(data.begin(), data.begin() + length, model.begin() + offset);
            } else {
                if (pread(fd, back.data(), static_cast<size_t>(length), offset) != length) break;
                if (!std::equal(back.begin(), back.begin() + length, model.begin() + offset)) ++mismatches;
            }
            ++completed;
        }
        close(fd);
    };
    std::vector<std::future<void>> workers;
    for (int i = 0; i < 8; ++i)
        workers.push_back(std::async(std::launch::async, worker, i));
    // The volume goes under transfers in full swing: once many have completed, however busy
    // the machine is (bounded, in case they do not come back).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (completed.load() <= 100 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Dismount(kDrive, 1), 0);
    stop = true;
    for (auto& w : workers)
        ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a transfer hangs";
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(completed.load(), 100);

    const std::vector<uint8_t> image = DecryptContainer(container, "many");
    ASSERT_EQ(image.size(), model.size());
    int lost = 0;
    for (int64_t b = 0; b < blocks; ++b)
        if (!unknown[b] && !std::equal(image.begin() + b * kBlock, image.begin() + (b + 1) * kBlock,
                                       model.begin() + b * kBlock))
            ++lost;
    EXPECT_EQ(lost, 0) << "blocks whose completed writes are not in the container";
}

// Both kinds of container: a file, and a raw device (a loop device of the file, which the
// host reaches through its root-owned list of raw devices as a partition).
class MountedOnEither : public MountedThroughHost, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            const std::string why = hv::files::LoopDevicesUnavailableHere();
            if (!why.empty()) GTEST_SKIP() << "a raw device needs a loop device: " << why;
        }
        MountedThroughHost::SetUp();
    }

    // What a mount names for `container`: the file, or the partition on its loop device.
    std::string Place(const std::string& container) {
        if (!GetParam()) return container;
        if (hv::files::AttachLoopDevice(container, false, &loop_) != ERROR_SUCCESS) {
            ADD_FAILURE() << "no loop device for " << container;
            return container;
        }
        const std::string list = hv::locations::MachineDir() + "/raw-devices";
        std::filesystem::create_directories(hv::locations::MachineDir());
        std::ofstream(list) << kPartition << " " << loop_.path() << "\n";
        chmod(list.c_str(), 0644);
        return kPartition;
    }

    void LongTransfersKeepTheirOrder(int algorithmId);

    // A fresh 12 MiB volume (`name`, password `password`) mounted at kDrive, its device file
    // opened with `flags` into `fd`, and the model of its sectors as the device reads them.
    // Returns the container.
    std::string MountWithModel(const char* name, const char* password, int flags, int* fd,
                               std::vector<uint8_t>* model, int algorithmId = 1, int64_t size = 12 << 20) {
        const std::string container = NewVolume(name, size, password, FILESYS_NONE, algorithmId);
        *fd = -1;
        if (Mount(kDrive, Place(container), password) != 0) {
            ADD_FAILURE() << "no mount of " << name;
            return container;
        }
        model->assign(static_cast<size_t>(size - 512), 0);
        *fd = open(DeviceFile(kDrive).c_str(), flags);
        if (*fd < 0 || pread(*fd, model->data(), model->size(), 0) != static_cast<ssize_t>(model->size()))
            ADD_FAILURE() << "the device file does not read: " << strerror(errno);
        return container;
    }

    static constexpr const char* kPartition = "\\Device\\Harddisk9\\Partition1";
    hv::files::LoopDevice loop_; // detached after the host let it go
};
INSTANTIATE_TEST_SUITE_P(Containers, MountedOnEither, ::testing::Values(false, true),
                         [](const auto& row) { return row.param ? "RawDevice" : "File"; });

// Long transfers (up to a few MiB) from several threads on overlapping ranges, against a
// model: every read sees the last write of its range, whole or in part, and after the
// dismount the container, decrypted by the volume core, holds exactly the model (each piece
// encrypted under its own sector numbers).
void MountedOnEither::LongTransfersKeepTheirOrder(int algorithmId) {
    std::vector<uint8_t> model;
    int modelFd = -1;
    const std::string container = MountWithModel("long.hv", "long", O_RDONLY, &modelFd, &model, algorithmId);
    if (modelFd >= 0) close(modelFd);
    if (HasFailure()) return;
    const std::string device = DeviceFile(kDrive);
    const int64_t volume = static_cast<int64_t>(model.size());
    constexpr int64_t kSlot = 256 << 10;
    const int64_t slots = volume / kSlot;
    std::vector<std::mutex> locks(static_cast<size_t>(slots));
    std::atomic<int> mismatches{0}, failures{0}, writes{0}, reads{0};

    auto worker = [&](int id) {
        std::mt19937_64 rng(77 + static_cast<uint64_t>(id));
        const int fd = open(device.c_str(), O_RDWR);
        if (fd < 0) {
            ++failures;
            return;
        }
        std::vector<uint8_t> data(static_cast<size_t>(5 * kSlot)), back(data.size());
        for (int round = 0; round < 40; ++round) {
            // One to five neighbouring slots, locked in order; the range trimmed at both ends
            // by whole sectors or by any bytes.
            const int64_t count = 1 + static_cast<int64_t>(rng() % 5);
            const int64_t first = static_cast<int64_t>(rng() % static_cast<uint64_t>(slots - count + 1));
            const bool aligned = rng() % 2 == 0;
            const int64_t unit = aligned ? 512 : 1;
            const int64_t lead = unit * static_cast<int64_t>(rng() % static_cast<uint64_t>(kSlot / 2 / unit));
            const int64_t trail =
                unit * static_cast<int64_t>(rng() % static_cast<uint64_t>(kSlot / 2 / unit));
            const int64_t offset = first * kSlot + lead;
            const int64_t length = count * kSlot - lead - trail;
            std::vector<std::unique_lock<std::mutex>> held;
            for (int64_t s = first; s < first + count; ++s)
                held.emplace_back(locks[static_cast<size_t>(s)]);
            if (rng() % 2 == 0) {
                for (int64_t i = 0; i < length; i += 8) {
                    const uint64_t v = rng();
                    memcpy(data.data() + i, &v, static_cast<size_t>(std::min<int64_t>(8, length - i)));
                }
                if (pwrite(fd, data.data(), static_cast<size_t>(length), offset) != length) {
                    ++failures;
                    break;
                }
                std::copy(data.begin(), data.begin() + length, model.begin() + offset);
                ++writes;
                // Read straight back, whole or a part from within: the write is not overtaken.
                const int64_t part =
                    rng() % 2 ? length : 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(length));
                if (pread(fd, back.data(), static_cast<size_t>(part), offset + length - part) != part) {
                    ++failures;
                    break;
                }
                if (!std::equal(back.begin(), back.begin() + part, model.begin() + offset + length - part))
                    ++mismatches;
            } else {
                if (pread(fd, back.data(), static_cast<size_t>(length), offset) != length) {
                    ++failures;
                    break;
                }
                if (!std::equal(back.begin(), back.begin() + length, model.begin() + offset)) ++mismatches;
                ++reads;
            }
        }
        close(fd);
    };
    std::vector<std::future<void>> workers;
    for (int i = 0; i < 6; ++i)
        workers.push_back(std::async(std::launch::async, worker, i));
    for (auto& w : workers)
        ASSERT_EQ(w.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a transfer hangs";
    EXPECT_EQ(failures.load(), 0) << host_.Log();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(writes.load(), 20);
    EXPECT_GT(reads.load(), 20);
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    const std::vector<uint8_t> image = DecryptContainer(container, "long");
    ASSERT_EQ(image.size(), model.size());
    EXPECT_TRUE(image == model) << "the container does not hold what the volume was told";
}

// Sixteen threads, each with its own descriptor, reading and writing short ranges (a
// sector to 64 KiB) at random places against a model: reads of the same sectors may be in
// flight together (each holds its blocks shared), a write holds its blocks alone, so writes
// overlap only reads and writes of other sectors. Every read sees the model, every write is
// read straight back by its thread, and after the dismount the container holds the model.
TEST_P(MountedOnEither, ManyReadersAndWritersAtRandomPlacesMatchTheModel) {
    std::vector<uint8_t> model;
    int modelFd = -1;
    const std::string container = MountWithModel("random.hv", "random", O_RDONLY, &modelFd, &model);
    if (modelFd >= 0) close(modelFd);
    if (HasFailure()) return;
    const std::string device = DeviceFile(kDrive);
    constexpr int64_t kBlock = 4096, kSector = 512;
    const int64_t blocks = static_cast<int64_t>(model.size()) / kBlock;
    std::vector<std::shared_mutex> locks(static_cast<size_t>(blocks));
    std::atomic<int> mismatches{0}, failures{0}, writes{0}, reads{0};
    auto worker = [&](int id) {
        std::mt19937_64 rng(1000 + static_cast<uint64_t>(id));
        const int fd = open(device.c_str(), O_RDWR);
        if (fd < 0) {
            ++failures;
            return;
        }
        std::vector<uint8_t> data(64 << 10), back(data.size());
        for (int round = 0; round < 150; ++round) {
            const int64_t length = kSector * (1 + static_cast<int64_t>(rng() % 128));
            const int64_t offset =
                kSector * static_cast<int64_t>(rng() % static_cast<uint64_t>((blocks * kBlock - length) / kSector + 1));
            const int64_t first = offset / kBlock, last = (offset + length - 1) / kBlock;
            const bool writing = rng() % 3 == 0;
            if (writing) {
                std::vector<std::unique_lock<std::shared_mutex>> held;
                for (int64_t b = first; b <= last; ++b) held.emplace_back(locks[static_cast<size_t>(b)]);
                for (int64_t i = 0; i < length; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
                if (pwrite(fd, data.data(), static_cast<size_t>(length), offset) != length) {
                    ++failures;
                    break;
                }
                std::copy(data.begin(), data.begin() + length, model.begin() + offset);
                ++writes;
                if (pread(fd, back.data(), static_cast<size_t>(length), offset) != length) {
                    ++failures;
                    break;
                }
                if (!std::equal(back.begin(), back.begin() + length, model.begin() + offset)) ++mismatches;
            } else {
                std::vector<std::shared_lock<std::shared_mutex>> held;
                for (int64_t b = first; b <= last; ++b) held.emplace_back(locks[static_cast<size_t>(b)]);
                if (pread(fd, back.data(), static_cast<size_t>(length), offset) != length) {
                    ++failures;
                    break;
                }
                if (!std::equal(back.begin(), back.begin() + length, model.begin() + offset)) ++mismatches;
                ++reads;
            }
        }
        close(fd);
    };
    std::vector<std::future<void>> workers;
    for (int i = 0; i < 16; ++i)
        workers.push_back(std::async(std::launch::async, worker, i));
    for (auto& w : workers)
        ASSERT_EQ(w.wait_for(std::chrono::seconds(300)), std::future_status::ready) << "a transfer hangs";
    EXPECT_EQ(failures.load(), 0) << host_.Log();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(writes.load(), 100);
    EXPECT_GT(reads.load(), 100);
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    EXPECT_TRUE(DecryptContainer(container, "random") == model) << "the container does not hold the model";
}

// Reads are served in pieces side by side; with AES a short write is encrypted at once and
// goes down whole, a long one in pieces.
TEST_P(MountedOnEither, LongTransfersInPiecesKeepTheirOrder) {
    LongTransfersKeepTheirOrder(1);
}

// A slow cipher (Serpent) has long writes cut into pieces too, each encrypted and written by
// its own thread.
TEST_P(MountedOnEither, LongWritesOfASlowCipherInPiecesKeepTheirOrder) {
    LongTransfersKeepTheirOrder(4);
}

// Sequential long reads have the next sectors read ahead, several reads' worth; a write
// between two reads (into any of the ranges read ahead, or anywhere) is what the next read
// sees, also after reads that skip a range, split one, or reach past it, reads of sizes that
// straddle what was read ahead, reads that come a little late, and at the end of the volume.
TEST_P(MountedOnEither, ReadsAheadSeeTheWritesBetweenThem) {
    std::vector<uint8_t> model;
    int fd = -1;
    const std::string container = MountWithModel("ahead.hv", "ahead", O_RDWR, &fd, &model);
    if (HasFailure()) return;
    const int64_t volume = static_cast<int64_t>(model.size());
    std::mt19937_64 rng(5);
    struct Step {
        bool write;
        int64_t offset;
        int64_t length;
    };
    constexpr int64_t kMiB = 1 << 20, kLong = 512 << 10, kQuarter = 256 << 10;
    const Step steps[] = {{false, 0, kLong},
                          {false, kLong, kLong},
                          {true, 2 * kLong + 4096, 8192},
                          {false, 2 * kLong, kLong},
                          {false, 3 * kLong, kLong},
                          {true, 5 * kMiB, 512},
                          {false, 4 * kLong, kLong},
                          {false, 5 * kLong, kLong},
                          // a read that starts inside what was read ahead, then on to the end of the volume
                          {false, 6 * kLong + 512, kLong},
                          {false, 7 * kLong + 512, kLong},
                          {true, 8 * kLong + 512, kLong},
                          {false, 8 * kLong + 512, kLong},
                          // several ranges ahead at once: a write into the last of them
                          {false, 10 * kLong, kLong},
                          {false, 11 * kLong, kLong},
                          {false, 12 * kLong, kLong},
                          {true, 15 * kLong - 1024, 4096},
                          {false, 13 * kLong, kLong},
                          {false, 14 * kLong, kLong},
                          // a read that skips a range read ahead, then one split in two
                          {false, 16 * kLong, kLong},
                          {false, 17 * kLong, 4096},
                          {true, 17 * kLong + 4096, 512},
                          {false, 17 * kLong + 4096, kLong - 4096},
                          {false, 18 * kLong, kLong},
                          // one that reaches past a range into the next
                          {false, 19 * kLong + 512, kLong},
                          {false, 20 * kLong + 512, kLong},
                          // from the start again as a loop device reads: a megabyte and a quarter
                          // at a time in two requests, the second sometimes first
                          {false, 0, kMiB},
                          {false, kMiB, kQuarter},
                          {false, 5 * kQuarter, kMiB},
                          {false, 9 * kQuarter + kMiB, kQuarter},
                          {false, 9 * kQuarter, kMiB},
                          {true, 14 * kQuarter + 4096, 8192},
                          {false, 14 * kQuarter, kMiB},
                          {false, 18 * kQuarter, kQuarter},
                          {false, 19 * kQuarter, kMiB},
                          {true, 23 * kQuarter + kMiB - 512, 1024},
                          {false, 23 * kQuarter + kMiB, kQuarter},
                          {false, 23 * kQuarter, kMiB},
                          {false, 28 * kQuarter, kMiB},
                          {false, volume - 3 * kLong, kLong},
                          {false, volume - 2 * kLong, kLong},
                          {false, volume - kLong, kLong}};
    std::vector<uint8_t> data(static_cast<size_t>(kMiB)), back(data.size());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset);
        if (step.write) {
            for (int64_t i = 0; i < step.length; ++i)
                data[i] = static_cast<uint8_t>(rng());
            ASSERT_EQ(pwrite(fd, data.data(), static_cast<size_t>(step.length), step.offset), step.length);
            std::copy(data.begin(), data.begin() + step.length, model.begin() + step.offset);
        } else {
            ASSERT_EQ(pread(fd, back.data(), static_cast<size_t>(step.length), step.offset), step.length);
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + step.length, model.begin() + step.offset));
        }
    }
    close(fd);
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    EXPECT_TRUE(DecryptContainer(container, "ahead") == model);
}

// One request of a batch submitted at once (asynchronous direct I/O, as a loop device sends a
// file system's writeback and read-ahead).
struct AioRequest {
    bool write;
    int64_t offset;
    int64_t length;
};

struct AioBatch {
    std::vector<std::unique_ptr<uint8_t, decltype(&free)>> buffers; // one per request
    std::vector<io_event> events; // as they came back; `data` is the request's index
    bool hung = false;            // one did not come back within a minute
};

// Submits `batch` at once on `fd` and waits for every request of it. A write takes fresh
// random bytes, and `model` takes them as the write is submitted.
AioBatch RunAioBatch(aio_context_t aio, int fd, const std::vector<AioRequest>& batch, std::mt19937_64& rng,
                     std::vector<uint8_t>* model) {
    AioBatch done;
    std::vector<iocb> blocks(batch.size());
    std::vector<iocb*> pointers;
    for (size_t i = 0; i < batch.size(); ++i) {
        const AioRequest& r = batch[i];
        void* data = nullptr;
        if (posix_memalign(&data, 4096, static_cast<size_t>(r.length)) != 0) abort();
        done.buffers.emplace_back(static_cast<uint8_t*>(data), &free);
        uint8_t* bytes = done.buffers.back().get();
        for (int64_t k = 0; k < r.length; ++k)
            bytes[k] = static_cast<uint8_t>(rng());
        if (r.write) std::copy(bytes, bytes + r.length, model->begin() + r.offset);
        memset(&blocks[i], 0, sizeof blocks[i]);
        blocks[i].aio_fildes = static_cast<uint32_t>(fd);
        blocks[i].aio_lio_opcode = r.write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
        blocks[i].aio_buf = reinterpret_cast<uint64_t>(data);
        blocks[i].aio_nbytes = static_cast<uint64_t>(r.length);
        blocks[i].aio_offset = r.offset;
        blocks[i].aio_data = i;
        pointers.push_back(&blocks[i]);
    }
    const long submitted = syscall(SYS_io_submit, aio, static_cast<long>(pointers.size()), pointers.data());
    done.events.resize(submitted > 0 ? static_cast<size_t>(submitted) : 0);
    size_t got = 0;
    while (got < done.events.size()) {
        timespec wait{60, 0};
        const long n = syscall(SYS_io_getevents, aio, 1L, static_cast<long>(done.events.size() - got),
                               done.events.data() + got, &wait);
        if (n <= 0) {
            done.hung = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    done.events.resize(got);
    return done;
}

// Every request of the batch came back whole, and every read saw `model`.
void ExpectBatchMatches(const std::vector<AioRequest>& batch, const AioBatch& done,
                        const std::vector<uint8_t>& model) {
    ASSERT_FALSE(done.hung) << "a request hangs";
    ASSERT_EQ(done.events.size(), batch.size()) << "not every request was taken: " << strerror(errno);
    for (const io_event& e : done.events) {
        const AioRequest& r = batch[e.data];
        EXPECT_EQ(e.res, r.length) << (r.write ? "write" : "read") << " at " << r.offset;
        if (!r.write) {
            const uint8_t* bytes = done.buffers[e.data].get();
            EXPECT_TRUE(std::equal(bytes, bytes + r.length, model.begin() + r.offset)) << "read at " << r.offset;
        }
    }
}

// Reads and writes in flight together (asynchronous direct I/O, as a loop device sends a file
// system's writeback and read-ahead): runs of neighbouring writes, which the volume sends
// down together, beside requests with gaps between them, runs that cross the end of what one
// write down may hold, and reads and writes in one batch. Every request completes whole,
// every read sees the model, and the device and the container, decrypted by the volume core,
// hold exactly the model.
TEST_P(MountedOnEither, NeighbouringRequestsInFlightTogetherLandWhole) {
    std::vector<uint8_t> model;
    int fd = -1;
    const std::string container = MountWithModel("neighbours.hv", "neighbours", O_RDWR | O_DIRECT, &fd, &model);
    if (HasFailure()) return;
    const int64_t volume = static_cast<int64_t>(model.size());
    aio_context_t aio = 0;
    ASSERT_EQ(syscall(SYS_io_setup, 64, &aio), 0) << strerror(errno);
    constexpr int64_t kKiB = 1024;
    // Batches submitted at once; no write of a batch overlaps another request of it (their
    // order is not fixed), but batches overwrite and read each other.
    const auto run = [](bool write, int64_t from, int count, int64_t length) {
        std::vector<AioRequest> requests;
        for (int i = 0; i < count; ++i)
            requests.push_back({write, from + i * length, length});
        return requests;
    };
    const auto join = [](std::vector<std::vector<AioRequest>> parts) {
        std::vector<AioRequest> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    std::vector<AioRequest> over; // the first run again in long and short pieces
    for (int64_t at = 1024 * kKiB; at < 4096 * kKiB; at += at % (512 * kKiB) ? 64 * kKiB : 448 * kKiB)
        over.push_back({true, at, at % (512 * kKiB) ? 64 * kKiB : 448 * kKiB});
    const std::vector<std::vector<AioRequest>> batches = {
        // 24 neighbours of 256 KiB: 6 MiB, more than one transfer down holds
        run(true, 512, 24, 256 * kKiB),
        // short neighbours, gaps, and a run to the end of the volume
        join({run(true, 64 * kKiB, 20, 4 * kKiB), {{true, 2048 * kKiB, 512}, {true, 2048 * kKiB + 1024, 512}},
              run(true, volume - 8 * 128 * kKiB, 8, 128 * kKiB)}),
        over,
        // what was written, read back the same ways
        run(false, 512, 24, 256 * kKiB),
        join({run(false, 0, 20, 4 * kKiB), {{false, 2048 * kKiB, 1024}},
              run(false, volume - 8 * 128 * kKiB, 8, 128 * kKiB)}),
        // reads and writes of one batch, side by side and alternating
        join({run(true, 8192 * kKiB, 8, 64 * kKiB), run(false, 1024 * kKiB, 8, 128 * kKiB),
              run(true, 8704 * kKiB, 4, 32 * kKiB), run(false, 2048 * kKiB, 4, 512 * kKiB)}),
    };
    std::mt19937_64 rng(11);
    for (const auto& batch : batches) {
        const AioBatch done = RunAioBatch(aio, fd, batch, rng, &model);
        // No read of a batch overlaps its writes: it sees the model either way.
        ExpectBatchMatches(batch, done, model);
        if (HasFatalFailure()) break;
    }
    syscall(SYS_io_destroy, aio);
    std::vector<uint8_t> back(model.size());
    ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == model) << "the device does not read back what was written";
    close(fd);
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    EXPECT_TRUE(DecryptContainer(container, "neighbours") == model)
        << "the container does not hold what the volume was told";
}

// Overlapping and neighbouring writes in flight together (asynchronous direct I/O, as a file
// system's writeback and journal come through a loop device), served side by side where their
// sectors allow it. Writes of the same sectors keep an order: every 4 KiB block holds the
// whole block of one write that covered it, never sectors of two (a write is cut into pieces
// at sector bounds), and of two writes of the same blocks, one holds them all. Neighbouring writes land whole, reads of other sectors in flight beside
// them see the model, reads after them see what they left, an fsync after them answers, and
// the container, decrypted by the volume core, holds the same.
TEST_P(MountedOnEither, OverlappingWritesInFlightTogetherLeaveWholeBlocksOfOne) {
    std::vector<uint8_t> model;
    int fd = -1;
    // A slow cipher (Serpent): long writes are cut into pieces, each sent down on its own
    // thread, and a write of the same sectors beside them would land between them.
    const std::string container = MountWithModel("overlap.hv", "overlap", O_RDWR | O_DIRECT, &fd, &model, 4);
    if (HasFailure()) return;
    aio_context_t aio = 0;
    ASSERT_EQ(syscall(SYS_io_setup, 64, &aio), 0) << strerror(errno);
    constexpr int64_t kBlock = 4096, kKiB = 1024, kMiB = 1 << 20, kRegion = 2 * kMiB;
    std::unique_ptr<uint8_t, decltype(&free)> back(nullptr, &free);
    void* aligned = nullptr;
    ASSERT_EQ(posix_memalign(&aligned, 4096, kRegion), 0);
    back.reset(static_cast<uint8_t*>(aligned));
    std::mt19937_64 rng(31);
    int blocksOfSeveral = 0; // blocks that more than one write of a batch covered
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Twelve writes of 4 KiB to 1 MiB at random blocks of two megabytes, eight neighbours
        // of 64 KiB elsewhere, and reads of sectors none of them writes.
        const int64_t region = (round % 4) * kRegion;
        std::vector<AioRequest> batch;
        for (int i = 0; i < 12; ++i) {
            const int64_t blocks = 1 + static_cast<int64_t>(rng() % 256);
            const int64_t first = static_cast<int64_t>(rng() % static_cast<uint64_t>(kRegion / kBlock - blocks + 1));
            batch.push_back({true, region + first * kBlock, blocks * kBlock});
        }
        const size_t overlapping = batch.size();
        const int64_t neighbours = (8 + round % 2) * kMiB;
        for (int i = 0; i < 8; ++i)
            batch.push_back({true, neighbours + i * 64 * kKiB, 64 * kKiB});
        for (int i = 0; i < 4; ++i)
            batch.push_back({false, 10 * kMiB + i * 128 * kKiB, 128 * kKiB});
        const std::vector<uint8_t> before = model;
        const AioBatch done = RunAioBatch(aio, fd, batch, rng, &model);
        // The model took the overlapping writes in the order they were sent, which the volume
        // need not keep: the neighbours and the reads are checked against it, the region
        // against the writes that covered each block.
        ExpectBatchMatches(batch, done, model);
        if (HasFatalFailure()) break;
        ASSERT_EQ(pread(fd, back.get(), kRegion, region), kRegion) << strerror(errno);
        int torn = 0;
        std::vector<int> holder(static_cast<size_t>(kRegion / kBlock), -1); // the write each block holds
        for (int64_t b = 0; b < kRegion / kBlock; ++b) {
            const int64_t at = region + b * kBlock;
            const uint8_t* got = back.get() + b * kBlock;
            int covering = 0;
            for (size_t i = 0; i < overlapping; ++i) {
                const AioRequest& w = batch[i];
                if (at < w.offset || at >= w.offset + w.length) continue;
                ++covering;
                if (memcmp(got, done.buffers[i].get() + (at - w.offset), kBlock) == 0)
                    holder[static_cast<size_t>(b)] = static_cast<int>(i);
            }
            const bool one = covering == 0 ? memcmp(got, before.data() + at, kBlock) == 0
                                           : holder[static_cast<size_t>(b)] >= 0;
            if (covering > 1) ++blocksOfSeveral;
            if (!one) ++torn;
        }
        EXPECT_EQ(torn, 0) << "blocks that hold no one write of them whole";
        // Of two writes of the same blocks, one came last: the blocks they share hold the
        // other's nowhere (though a third may have come later still).
        int mixed = 0;
        for (size_t i = 0; i < overlapping; ++i)
            for (size_t j = i + 1; j < overlapping; ++j) {
                const int64_t from = std::max(batch[i].offset, batch[j].offset) - region;
                const int64_t end = std::min(batch[i].offset + batch[i].length, batch[j].offset + batch[j].length) - region;
                bool sawI = false, sawJ = false;
                for (int64_t at = from; at < end; at += kBlock) {
                    sawI = sawI || holder[static_cast<size_t>(at / kBlock)] == static_cast<int>(i);
                    sawJ = sawJ || holder[static_cast<size_t>(at / kBlock)] == static_cast<int>(j);
                }
                if (sawI && sawJ) ++mixed;
            }
        EXPECT_EQ(mixed, 0) << "pairs of writes that each overwrote the other in part";
        std::copy(back.get(), back.get() + kRegion, model.begin() + region);
    }
    EXPECT_GT(blocksOfSeveral, 100) << "the writes did not overlap";
    // Everything read back in flight together, after an fsync.
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    std::vector<AioRequest> reads;
    for (int64_t at = 0; at + 512 * kKiB <= static_cast<int64_t>(model.size()); at += 512 * kKiB)
        reads.push_back({false, at, 512 * kKiB});
    ExpectBatchMatches(reads, RunAioBatch(aio, fd, reads, rng, &model), model);
    syscall(SYS_io_destroy, aio);
    close(fd);
    ASSERT_EQ(Dismount(kDrive, 0), 0);
    EXPECT_TRUE(DecryptContainer(container, "overlap") == model)
        << "the container does not hold what the volume was told";
}

// A reader with requests in flight together, as a loop device reads ahead (a megabyte and a
// quarter at a time, each cut in two as the disk file's transfers are), has the later ones
// served from the sectors read ahead beside the first, on their own threads, once those
// sectors are there. Writes land beside the reads of a batch (in sectors none of them reads)
// and between batches in what the reader has read ahead: every read sees every write that
// came back before it was sent, and the container holds the model. Then a forced dismount
// while the reader goes on: every request comes back, nothing hangs.
TEST_P(MountedOnEither, ReadsInFlightTogetherServedBesideSeeTheWritesBeforeThem) {
    std::vector<uint8_t> model;
    int fd = -1;
    // A slow cipher keeps the reader's later requests waiting for sectors still being read ahead.
    const std::string container = MountWithModel("beside.hv", "beside", O_RDWR | O_DIRECT, &fd, &model, 4, 24 << 20);
    if (HasFailure()) return;
    const int64_t volume = static_cast<int64_t>(model.size());
    aio_context_t aio = 0;
    ASSERT_EQ(syscall(SYS_io_setup, 64, &aio), 0) << strerror(errno);
    constexpr int64_t kMiB = 1 << 20, kQuarter = kMiB / 4, kStep = 10 * kQuarter, kSpan = 2 * kStep;
    // Four of a loop device's requests: each batch reads 5 MiB, the last 2.5 MiB of it again
    // in the next.
    const auto readsAt = [&](int64_t at) {
        std::vector<AioRequest> reads;
        for (int64_t from = at; from < at + kSpan; from += 5 * kQuarter) {
            reads.push_back({false, from, kMiB});
            reads.push_back({false, from + kMiB, kQuarter});
        }
        return reads;
    };
    std::mt19937_64 rng(23);
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        for (int64_t at = 0; at + kSpan <= volume; at += kStep) {
            SCOPED_TRACE(at);
            std::vector<AioRequest> batch = readsAt(at);
            // Beside the reads: a write 4 MiB away from them.
            if (pass == 1) batch.push_back({true, at >= kSpan ? at - 4 * kMiB : at + kSpan + 4096, 8192});
            ExpectBatchMatches(batch, RunAioBatch(aio, fd, batch, rng, &model), model);
            if (HasFatalFailure()) return;
            // Between the batches: a write into what lies read ahead of the reader, or into
            // what the next batch reads.
            if (pass == 2) {
                const int64_t ahead = at + kStep + static_cast<int64_t>(rng() % (4 * kMiB)) / 512 * 512;
                const std::vector<AioRequest> write = {{true, ahead, 4096}};
                if (ahead + 4096 <= volume) ExpectBatchMatches(write, RunAioBatch(aio, fd, write, rng, &model), model);
            }
        }
    }
    // The reader starts again from the beginning, and the volume goes under it.
    std::atomic<bool> hung{false};
    std::atomic<int> batches{0};
    auto reader = std::async(std::launch::async, [&] {
        std::mt19937_64 own(29);
        std::vector<uint8_t> scratch = model; // the reader's writes (none) must not touch the model
        for (int64_t at = 0;; at = at + kStep + kSpan <= volume ? at + kStep : 0) {
            const std::vector<AioRequest> batch = readsAt(at);
            const AioBatch done = RunAioBatch(aio, fd, batch, own, &scratch);
            ++batches;
            if (done.hung) hung = true;
            bool failed = done.events.size() != batch.size();
            for (const io_event& e : done.events)
                failed = failed || e.res != batch[e.data].length;
            if (done.hung || failed) return;
        }
    });
    // The volume goes under a reader that has completed batches and is still reading: wait
    // for that, however busy the machine is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (batches.load() < 2 && std::chrono::steady_clock::now() < until &&
           reader.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    EXPECT_EQ(Dismount(kDrive, 1), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a read hangs";
    EXPECT_FALSE(hung.load()) << "a request did not come back";
    EXPECT_GE(batches.load(), 2) << "the volume went before the reader had read twice";
    syscall(SYS_io_destroy, aio);
    close(fd);
    EXPECT_TRUE(DecryptContainer(container, "beside") == model)
        << "the container does not hold what the volume was told";
}

// An NTFS volume made end to end (written, mounted on a free letter, formatted by mkntfs
// through its device file, dismounted), then used through ntfs-3g and checked decrypted.
TEST_F(MountedThroughHost, NtfsVolumeEndToEnd) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsinfo", "ntfsfix", "ntfscat"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const int64_t size = 8 << 20;
    const std::string container = NewNtfsVolume("ntfs.hv", size, "new-ntfs");
    if (HasFailure()) return;

    ASSERT_EQ(Mount(kDrive, container, "new-ntfs"), 0) << host_.Log();
    const std::string drive = hv::files::DriveMountDirectory('A' + kDrive);
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
    const std::string text = "written through ntfs-3g on an encrypted volume\n";
    WriteWhole(drive + "/note.txt", std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(Dismount(kDrive, 0), 0);

    // Mounted read-only, the drive reads what was written and takes no write.
    ASSERT_EQ(Mount(kDrive, container, "new-ntfs", 1), 0) << host_.Log();
    ASSERT_TRUE(IsMountPoint(drive)) << host_.Log();
    {
        std::ifstream in(drive + "/note.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
        const int fd = open((drive + "/other.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EROFS) << strerror(errno);
        if (fd >= 0) close(fd);
        struct statvfs st {};
        EXPECT_EQ(statvfs(drive.c_str(), &st), 0);
        EXPECT_TRUE(st.f_flag & ST_RDONLY);
    }
    ASSERT_EQ(Dismount(kDrive, 0), 0);

    const std::vector<uint8_t> image = DecryptContainer(container, "new-ntfs");
    ASSERT_EQ(image.size(), static_cast<size_t>(size - 512));
    const std::string plain = dir_ + "/ntfs.img";
    WriteWhole(plain, image);
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"ntfsinfo", "-m", plain}, &output), 0) << output;
    EXPECT_NE(output.find("Cluster Size: 4096"), std::string::npos) << output;
    EXPECT_EQ(hv::testing::RunCommand({"ntfsfix", "-n", plain}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"ntfscat", plain, "/note.txt"}, &output), 0) << output;
    EXPECT_EQ(output, text);
}

} // namespace
