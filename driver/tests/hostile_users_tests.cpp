// Hostile local users against the real kernel host, over its socket, from separate
// processes of three users: root (this process), user A and user B. One row per way of
// attack; each row checks the clean answer, and then that the host still answers a list
// request of another user within a second. At the end the host must stop on SIGTERM with
// nothing left behind (and, in a sanitizer build, without a report).
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/loop.h"
#include "platform/kernel/confine.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_file_system.h"
#include "platform/testing/stalling_mount.h"
#include "platform/win32/device_io.h"
#include "volume/crypto.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/format.h"
#include "volume/header.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"
#include "volume/testing/damaged_images.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

constexpr uint32_t kUserA = 65534, kUserB = 65533;
constexpr int64_t KB = 1024;

// In a child: a failed check reports its line and ends the child with that number.
#define CHECK_OR_EXIT(condition)                                                                             \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "uid %u: check failed at line %d: %s\n", getuid(), __LINE__, #condition);        \
            return __LINE__ % 100 + 1;                                                                       \
        }                                                                                                    \
    } while (0)

int AsUser(uint32_t uid, const std::function<int()>& body) {
    return hv::testing::RunAsUser(uid, uid, [&] {
        alarm(60); // a host that stopped answering ends the child, never the test run
        return body();
    });
}

// A child of user `uid` that must end with 0 (its checks print what failed).
void InChild(uint32_t uid, const std::function<int()>& body) {
    const int code = AsUser(uid, body);
    EXPECT_EQ(code, 0) << "the child of uid " << uid;
}

std::string DeviceName(int drive) {
    return std::string("\\Device\\MarrowinVolume") + static_cast<char>('A' + drive);
}
std::string DriveText(int drive) {
    return std::string(1, static_cast<char>('A' + drive)) + ":";
}
std::string DeviceFile(int drive) {
    return hv::locations::RunDir() + "/disks/MarrowinVolume" + static_cast<char>('A' + drive);
}

HANDLE OpenControl() {
    return CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// One control request; on failure *error holds the system's error.
bool Send(HANDLE control, DWORD code, void* record, DWORD size, DWORD* error = nullptr) {
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(control, code, record, size, record, size, &bytes, nullptr);
    if (error) *error = ok ? 0 : GetLastError();
    return ok;
}

// The mount's result code, or -1 with *error when the request failed.
int Mount(HANDLE control, int drive, const std::string& path, const char* password, int cache, DWORD* error,
          DWORD code = IOCTL_MOUNT_VOLUME) {
    VolumeMountRequest r{};
    for (size_t i = 0; i < path.size() && i + 1 < MARROWIN_MAX_PATH; ++i)
        r.wszVolume[i] = static_cast<char16_t>(path[i]);
    strncpy(r.szPassword, password, sizeof r.szPassword - 1);
    r.nPasswordLen = static_cast<int32_t>(strlen(password));
    r.nDosDriveNo = drive;
    r.bCache = cache;
    r.bMountManager = 1;
    const bool ok = Send(control, code, &r, sizeof r, error);
    explicit_bzero(r.szPassword, sizeof r.szPassword);
    return ok ? r.nReturnCode : -1;
}

int Dismount(HANDLE control, int drive, int force, DWORD code = IOCTL_DISMOUNT_VOLUME) {
    DriveDismountRequest r{drive, force, -1};
    return Send(control, code, &r, sizeof r) ? r.nReturnCode : -1000;
}

uint32_t MountedMask(HANDLE control) {
    auto list = std::make_unique<MountedVolumeList>();
    memset(list.get(), 0, sizeof *list);
    return Send(control, IOCTL_LIST_MOUNTED, list.get(), sizeof *list) ? list->ulMountedDrives : 0xFFFFFFFFu;
}

bool TestOpen(HANDLE control, const std::string& nt_path, DWORD* error) {
    OpenTestRequest r{};
    for (size_t i = 0; i < nt_path.size() && i + 1 < MARROWIN_MAX_PATH; ++i)
        r.wszFileName[i] = static_cast<char16_t>(nt_path[i]);
    return Send(control, IOCTL_TEST_OPEN_FILE, &r, sizeof r, error);
}

class HostileUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the rows run as three users";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse for the host's disk files";
        dir_ = hv::testing::MakeTempDir("users");
        chmod(dir_.c_str(), 0755);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        if (!IsMountPoint(hv::locations::RunDir() + "/disks")) {
            host_.Stop();
            GTEST_SKIP() << "the host could not mount its disk files (FUSE refused): " << host_.Log();
        }
        // Letters the drive table leaves free, from Z: down.
        const DWORD used = GetLogicalDrives();
        for (int d = 25; d >= 3 && free_.size() < 3; --d)
            if (!(used & (1u << d))) free_.push_back(d);
        ASSERT_EQ(free_.size(), 3u) << "not enough free drive letters";
    }
    void TearDown() override {
        if (!host_.pid()) return;
        const int code = host_.Stop();
        EXPECT_EQ(code, 0) << "the host did not stop cleanly: " << host_.Log();
        const std::string log = host_.Log();
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }

    // Whether a file system is mounted at `path`; the empty read-only cover that the host
    // leaves on an ended drive's folder is none.
    static bool IsMountPoint(const std::string& path) {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line))
            if (line.find(" " + path + " ") != std::string::npos &&
                line.find(" hv-drive-ended ") == std::string::npos)
                return true;
        return false;
    }

    // The type of the file system mounted last at `path` ("" when none is, the cover of an
    // ended drive's folder not counted).
    static std::string MountType(const std::string& path) {
        std::ifstream in("/proc/self/mountinfo");
        std::string line, type;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, numbers, root, point, field;
            fields >> id >> parent >> numbers >> root >> point;
            if (point != path || line.find(" hv-drive-ended ") != std::string::npos) continue;
            while (fields >> field && field != "-") {
            }
            fields >> type;
        }
        return type;
    }

    // A container made by root and given to `owner` alone (root keeps shared ones, 0644).
    std::string NewVolume(const std::string& name, int64_t size, const char* password, uint32_t owner,
                          int fileSystem = FILESYS_NONE) {
        const std::string path = dir_ + "/" + name;
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = size;
        p.password = password;
        p.quickFormat = TRUE;
        p.fileSystem = fileSystem;
        EXPECT_EQ(CreateVolume(&p), 0) << name;
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(path.c_str(), owner ? 0600 : 0644), 0);
        return path;
    }

    // After the host's stop: starts it again, and `owner` mounts `container` at `drive`,
    // reads `file` back and dismounts it. The number of whole lines in it, which must be
    // `line(0)`, `line(1)`, ... in order from the first and nothing else (the last may be cut
    // off where a forced end came); -1, with the reason printed, when they are not, or the
    // drive did not mount or dismount.
    int LinesAfterRestart(uint32_t owner, int drive, const std::string& container, const char* password,
                          const std::string& file, const std::function<std::string(int)>& line) {
        std::string error;
        EXPECT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        if (!host_.pid()) return -1;
        int counted[2];
        if (pipe(counted) != 0) return -1;
        const std::string path = hv::files::DriveMountDirectory(static_cast<char>('A' + drive)) + "/" + file;
        const int code = AsUser(owner, [&] {
            close(counted[0]);
            HANDLE control = OpenControl();
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(control, drive, container, password, 0, &e) == 0);
            std::string text;
            {
                std::ifstream in(path);
                text.assign(std::istreambuf_iterator<char>(in), {});
            }
            CHECK_OR_EXIT(Dismount(control, drive, 0) == 0);
            const int32_t count = static_cast<int32_t>(std::count(text.begin(), text.end(), '\n'));
            std::string expected;
            for (int i = 0; i <= count; ++i)
                expected += line(i);
            CHECK_OR_EXIT(expected.compare(0, text.size(), text) == 0);
            CHECK_OR_EXIT(write(counted[1], &count, sizeof count) == sizeof count);
            return 0;
        });
        close(counted[1]);
        int32_t count = -1;
        if (code != 0 || read(counted[0], &count, sizeof count) != sizeof count) count = -1;
        close(counted[0]);
        EXPECT_EQ(code, 0) << "the child of uid " << owner << " that read " << file << " back";
        return count;
    }

    // Starts a process of `uid`'s that creates `path` afresh (its exit code 2 where it cannot)
    // and hands the file to `body`, which tells the test how it gets on through the pipe
    // `reports`: the process keeps its writing end, the test its reading end.
    static pid_t StartWriterAsUser(uint32_t uid, const std::string& path, const int reports[2],
                                   const std::function<int(int file)>& body) {
        const pid_t pid = hv::testing::StartAsUser(uid, uid, [&] {
            close(reports[0]);
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return 2;
            return body(fd);
        });
        close(reports[1]);
        return pid;
    }

    // `uid` mounts `path` at `drive` and dismounts it again.
    void MountAndDismount(uint32_t uid, int drive, const std::string& path, const char* password) {
        InChild(uid, [&] {
            HANDLE c = OpenControl();
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(c, drive, path, password, 0, &e) == 0);
            CHECK_OR_EXIT(Dismount(c, drive, 0) == 0);
            return 0;
        });
    }

    // A list request of `uid` is answered. The callers ask while something else is held for
    // as long as they please (a stalled container, a stopped server): a list that waited
    // behind it would not be answered at all, and the child's alarm would end it. Not judged
    // by a time, which a loaded machine can outrun.
    ::testing::AssertionResult ListAnswersAtOnce(uint32_t uid) {
        const int code = AsUser(uid, [] {
            HANDLE control = OpenControl();
            if (control == INVALID_HANDLE_VALUE) return 2;
            const uint32_t mask = MountedMask(control);
            CloseHandle(control);
            return mask == 0xFFFFFFFFu ? 3 : 0;
        });
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "uid " << uid << ": list answered " << code << "\n"
                                             << host_.Log();
    }

    // How the repairing mount of HoldRepair ended: failed as ended (ERROR_OPERATION_ABORTED),
    // failed otherwise, mounted.
    static constexpr int kMountEnded = 0, kMountFailed = 2, kMountDone = 1;
    struct HeldRepair {
        pid_t mounter = 0; // user A's repairing mount, under way
        pid_t tool = 0;    // its repair tool, stopped
    };
    // User A's repairing mount at `drive` of a new volume whose FAT file system is damaged,
    // with its repair tool (fsck.fat among the host's descendants, run on the volume's disk
    // file) stopped here, so that the repair does not get on. Skips where the tools are
    // missing or the repair ended before its tool could be stopped.
    void HoldRepair(int drive, const std::string& name, HeldRepair* held) {
        using namespace hv::volume::testing;
        for (const char* tool : DamagedFatTools())
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        const std::string work = dir_ + "/" + name; // the user reads the image from here
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        const std::string container = NewVolume(name + ".hv", 8 << 20, "pw-a", kUserA);
        DWORD err = 0;
        InChild(kUserA, [&] { return Mount(OpenControl(), drive, container, "pw-a", 0, &err); });
        struct stat disk {};
        ASSERT_EQ(stat(DeviceFile(drive).c_str(), &disk), 0);
        const std::string image = work + "/damaged.img";
        std::ofstream(image, std::ios::binary).flush();
        ASSERT_EQ(truncate(image.c_str(), disk.st_size), 0);
        ASSERT_EQ(MakeDamagedFat(image, "kept\n", work), "");
        InChild(kUserA, [&] {
            std::ifstream in(image, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            const int fd = open(DeviceFile(drive).c_str(), O_WRONLY);
            CHECK_OR_EXIT(fd >= 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
            CHECK_OR_EXIT(fsync(fd) == 0);
            close(fd);
            return Dismount(OpenControl(), drive, 0);
        });
        if (::testing::Test::HasFailure()) return;

        const size_t logFrom = host_.Log().size();
        held->mounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
            DWORD e = 0;
            if (Mount(OpenControl(), drive, container, "pw-a", 0, &e, IOCTL_MOUNT_VOLUME_REPAIRING) != -1)
                return kMountDone;
            return e == ERROR_OPERATION_ABORTED ? kMountEnded : kMountFailed;
        });
        ASSERT_GT(held->mounter, 0);
        const auto children = [](pid_t pid) {
            std::vector<pid_t> found;
            std::error_code ec;
            for (const auto& task :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
                std::ifstream in(task.path() / "children");
                for (pid_t child; in >> child;) found.push_back(child);
            }
            return found;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!held->tool && std::chrono::steady_clock::now() < deadline) {
            for (const pid_t child : children(host_.pid())) {
                std::vector<pid_t> below = children(child);
                below.push_back(child);
                for (const pid_t tool : below) {
                    std::ifstream in("/proc/" + std::to_string(tool) + "/cmdline", std::ios::binary);
                    std::vector<std::string> args;
                    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
                    if (args.size() == 3 && args[0].find("fsck.fat") != std::string::npos &&
                        args[2] == DeviceFile(drive) && kill(tool, SIGSTOP) == 0)
                        held->tool = tool;
                }
            }
            if (!held->tool && hv::testing::ChildEnded(held->mounter, false) != -1) break; // it ended first
        }
        if (!held->tool && host_.Log().find("fsck.fat ended with", logFrom) != std::string::npos)
            GTEST_SKIP() << "the repair ended before its tool could be stopped";
        ASSERT_NE(held->tool, 0) << "no repair tool ran: " << host_.Log();
        // A stop signal takes effect when the tool is next scheduled, which a loaded machine
        // can put off: the tool is held once it shows stopped.
        char state = 0;
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             state != 'T' && std::chrono::steady_clock::now() < until;) {
            std::ifstream in("/proc/" + std::to_string(held->tool) + "/stat");
            std::string line;
            std::getline(in, line);
            const size_t end = line.rfind(')');
            state = end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 'X';
            if (state == 'X' || state == 'Z') break;
            if (state != 'T') usleep(10 * 1000);
        }
        ASSERT_EQ(state, 'T') << "the repair tool did not stop: " << host_.Log();
    }

    std::string dir_;
    std::vector<int> free_;
    hv::testing::KernelHostProcess host_;
};

struct Row {
    const char* finding;
    std::function<void()> run;
    uint32_t lister; // the other user whose list must be answered at once afterwards
};

} // namespace

TEST_F(HostileUsers, EveryRowIsAnsweredCleanlyAndTheHostServesOn) {
    const int X = free_[0], Y = free_[1], Z = free_[2];

    const Row rows[] = {
        {"1: a volume stacked on the driver's own devices (its own, another by name or link, the control "
         "device)",
         [&] {
             const std::string mine = NewVolume("stack.hv", 128 * KB, "pw-a", kUserA);
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 CHECK_OR_EXIT(c != INVALID_HANDLE_VALUE);
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(c, X, DeviceName(X), "pw-a", 0, &err) == -1 &&
                               err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(Mount(c, Y, mine, "pw-a", 0, &err) == 0);
                 for (const std::string& path :
                      {DeviceName(Y), DriveText(Y), std::string("\\Device\\Marrowin")})
                     CHECK_OR_EXIT(Mount(c, Z, path, "pw-a", 0, &err) == -1 && err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(MountedMask(c) == 1u << Y);
                 CHECK_OR_EXIT(Dismount(c, Y, 0) == 0);
                 return 0;
             });
         },
         kUserB},
        {"a volume whose container is the disk file of another volume, or a file on a drive",
         [&] {
             const std::string outer = NewVolume("outer.hv", 512 * KB, "pw-a", kUserA);
             const std::string inner = NewVolume("inner.hv", 256 * KB, "pw-b", kUserA);
             std::ifstream in(inner, std::ios::binary);
             const std::string bytes((std::istreambuf_iterator<char>(in)), {});
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(c, X, outer, "pw-a", 0, &err) == 0);
                 // A whole volume written into the disk file, and then the disk file as its container.
                 const int fd = open(DeviceFile(X).c_str(), O_RDWR);
                 CHECK_OR_EXIT(fd >= 0);
                 CHECK_OR_EXIT(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
                 close(fd);
                 CHECK_OR_EXIT(Mount(c, Y, DeviceFile(X), "pw-b", 0, &err) == -1 && err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(MountedMask(c) == 1u << X);
                 CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
                 return 0;
             });
             // The same bytes as an ordinary file still mount: only where they lie was refused.
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(c, Y, inner, "pw-b", 0, &err) == 0);
                 CHECK_OR_EXIT(Dismount(c, Y, 0) == 0);
                 return 0;
             });
         },
         kUserB},
        {"2: another user's volume, with a header of his own planted inside it",
         [&] {
             const int64_t size = 1024 * KB, volume = size - 512;
             const std::string theirs = NewVolume("owned.hv", size, "pw-a", kUserA);
             // B's header, sized as a hidden volume that fills A's volume, in a file A takes from B.
             std::vector<uint8_t> planted(512);
             KeyData* key = nullptr;
             ASSERT_EQ(CreateVolumeHeader(planted.data(), 1, "pw-b", 1, nullptr, 0, &key, volume - 2048), 0);
             FreeKeyData(key);
             const std::string gift = dir_ + "/from-b.bin";
             std::ofstream(gift, std::ios::binary).write(reinterpret_cast<const char*>(planted.data()), 512);
             chmod(gift.c_str(), 0644);
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(c, X, theirs, "pw-a", 0, &err) == 0);
                 const int fd = open(DeviceFile(X).c_str(), O_RDWR);
                 CHECK_OR_EXIT(fd >= 0);
                 CHECK_OR_EXIT(pwrite(fd, planted.data(), 512, volume - 1536) == 512);
                 close(fd);
                 return 0;
             });
             // The plant took: B's password opens the header now inside A's volume.
             {
                 std::vector<uint8_t> back(512);
                 const int fd = open(DeviceFile(X).c_str(), O_RDONLY);
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(pread(fd, back.data(), 512, volume - 1536), 512);
                 close(fd);
                 key = nullptr;
                 EXPECT_EQ(ReadVolumeHeader(back.data(), nullptr, "pw-b", &key), 0);
                 FreeKeyData(key);
             }
             InChild(kUserB, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 for (const std::string& path : {DeviceName(X), DriveText(X)})
                     CHECK_OR_EXIT(Mount(c, Y, path, "pw-b", 0, &err) == -1 && err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(Mount(c, Y, DeviceName(X), "", 0, &err) == -1 && err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(MountedMask(c) == 0);
                 CHECK_OR_EXIT(access(DeviceFile(Y).c_str(), F_OK) != 0);
                 // Another user's disk file is not even there for him.
                 CHECK_OR_EXIT(open(DeviceFile(X).c_str(), O_RDONLY) < 0 && errno == ENOENT);
                 return 0;
             });
             InChild(kUserA, [&] { return Dismount(OpenControl(), X, 0); });
         },
         kUserA},
        {"3: the device of a volume deleted under an open file and a refused stack",
         [&] {
             const std::string theirs = NewVolume("deleted.hv", 256 * KB, "pw-a", kUserA);
             InChild(kUserA, [&] {
                 DWORD err = 0;
                 return Mount(OpenControl(), X, theirs, "pw-a", 0, &err);
             });
             InChild(kUserB, [&] {
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(OpenControl(), Y, DeviceName(X), "pw-a", 0, &err) == -1 &&
                               err == ERROR_ACCESS_DENIED);
                 return 0;
             });
             InChild(kUserA, [&] {
                 const int fd = open(DeviceFile(X).c_str(), O_RDONLY);
                 CHECK_OR_EXIT(fd >= 0);
                 char sector[512];
                 CHECK_OR_EXIT(pread(fd, sector, sizeof sector, 0) == 512);
                 CHECK_OR_EXIT(Dismount(OpenControl(), X, 1) == 0);
                 CHECK_OR_EXIT(pread(fd, sector, sizeof sector, 4096) < 0);
                 close(fd);
                 return 0;
             });
         },
         kUserB},
        {"a connection that leaves before its open is answered holds nothing",
         [&] {
             const std::string socket = hv::locations::RunDir() + "/Marrowin";
             for (int i = 0; i < 20; ++i)
                 hv::testing::WaitForSocket(socket, 1000);
             InChild(kUserB, [&] {
                 HANDLE c = OpenControl();
                 uint32_t count = 0;
                 for (int i = 0; i < 200; ++i) { // the server's threads finish after the peers left
                     CHECK_OR_EXIT(Send(c, IOCTL_GET_OPEN_HANDLE_COUNT, &count, sizeof count));
                     if (count == 1) break;
                     usleep(10 * 1000);
                 }
                 CHECK_OR_EXIT(count == 1);
                 return 0;
             });
         },
         kUserA},
        {"another user's open handles: each user is told his own count, root the total",
         [&] {
             int ready[2], go[2];
             ASSERT_EQ(pipe(ready), 0);
             ASSERT_EQ(pipe(go), 0);
             const pid_t holder = hv::testing::StartAsUser(kUserA, kUserA, [&] {
                 HANDLE handles[3] = {OpenControl(), OpenControl(), OpenControl()};
                 char c = 1;
                 if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 2;
                 for (HANDLE h : handles) CloseHandle(h);
                 return 0;
             });
             char c = 0;
             ASSERT_EQ(read(ready[0], &c, 1), 1);
             InChild(kUserB, [&] {
                 HANDLE h = OpenControl();
                 uint32_t count = 0;
                 CHECK_OR_EXIT(Send(h, IOCTL_GET_OPEN_HANDLE_COUNT, &count, sizeof count));
                 CHECK_OR_EXIT(count == 1);
                 return 0;
             });
             HANDLE mine = OpenControl();
             uint32_t total = 0;
             EXPECT_TRUE(Send(mine, IOCTL_GET_OPEN_HANDLE_COUNT, &total, sizeof total));
             EXPECT_GE(total, 4u) << "root is told every handle";
             CloseHandle(mine);
             EXPECT_EQ(write(go[1], &c, 1), 1);
             int status = 0;
             waitpid(holder, &status, 0);
             for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
         },
         kUserB},
        {"a user's opens of his disk file are capped (1024), and the cap comes back as they close",
         [&] {
             const std::string theirs = NewVolume("opens.hv", 128 * KB, "pw-a", kUserA);
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(c, X, theirs, "pw-a", 0, &err) == 0);
                 struct rlimit limit {};
                 getrlimit(RLIMIT_NOFILE, &limit);
                 limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
                 setrlimit(RLIMIT_NOFILE, &limit);
                 CHECK_OR_EXIT(limit.rlim_cur >= 1100);
                 std::vector<int> fds;
                 for (;;) {
                     const int fd = open(DeviceFile(X).c_str(), O_RDONLY);
                     if (fd < 0) {
                         CHECK_OR_EXIT(errno == EMFILE);
                         break;
                     }
                     fds.push_back(fd);
                     CHECK_OR_EXIT(fds.size() <= 1024);
                 }
                 CHECK_OR_EXIT(fds.size() == 1024);
                 for (int fd : fds) close(fd);
                 int fd = -1;
                 for (int i = 0; i < 500 && fd < 0; ++i) { // the releases reach the host after the closes
                     fd = open(DeviceFile(X).c_str(), O_RDONLY);
                     if (fd < 0) usleep(10 * 1000);
                 }
                 CHECK_OR_EXIT(fd >= 0);
                 close(fd);
                 CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
                 return 0;
             });
         },
         kUserB},
        {"7: walks over every device, the control device among them",
         [&] {
             const std::string theirs = NewVolume("walk.hv", 128 * KB, "pw-a", kUserA);
             InChild(kUserA, [&] {
                 DWORD err = 0;
                 return Mount(OpenControl(), X, theirs, "pw-a", 0, &err);
             });
             InChild(kUserB, [&] {
                 HANDLE c = OpenControl();
                 CHECK_OR_EXIT(Dismount(c, 0, 1, IOCTL_DISMOUNT_ALL) == 0);
                 CHECK_OR_EXIT(MountedMask(c) == 0);
                 return 0;
             });
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 CHECK_OR_EXIT(MountedMask(c) == 1u << X);
                 CHECK_OR_EXIT(Dismount(c, 0, 0, IOCTL_DISMOUNT_ALL) == 0);
                 CHECK_OR_EXIT(MountedMask(c) == 0);
                 return 0;
             });
         },
         kUserA},
        {"9: names of another user's volume, and files of the host's own process",
         [&] {
             const std::string theirs = NewVolume("named.hv", 128 * KB, "pw-a", kUserA);
             InChild(kUserA, [&] {
                 DWORD err = 0;
                 return Mount(OpenControl(), X, theirs, "pw-a", 0, &err);
             });
             auto magic = [] {
                 std::vector<std::string> paths = {"\\??\\/proc/self/status", "\\??\\/proc/self/environ",
                                                   "\\??\\/proc/self/root/etc/hostname"};
                 for (int fd = 0; fd < 64; ++fd) {
                     paths.push_back("\\??\\/proc/self/fd/" + std::to_string(fd));
                     paths.push_back("\\??\\/dev/fd/" + std::to_string(fd));
                 }
                 return paths;
             }();
             InChild(kUserB, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 LinkResolveRequest link{};
                 const std::string name = "\\DosDevices\\" + DriveText(X);
                 for (size_t i = 0; i < name.size(); ++i)
                     link.symLinkName[i] = static_cast<char16_t>(name[i]);
                 CHECK_OR_EXIT(!Send(c, IOCTL_RESOLVE_SYMBOLIC_LINK, &link, sizeof link, &err) &&
                               err == ERROR_FILE_NOT_FOUND);
                 CHECK_OR_EXIT(link.targetName[0] == 0);
                 CHECK_OR_EXIT(!TestOpen(c, DeviceName(X), &err) && err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(!TestOpen(c, "\\??\\" + DriveText(X), &err) && err == ERROR_ACCESS_DENIED);
                 CHECK_OR_EXIT(!TestOpen(c, "\\??\\" + theirs, &err) && err == ERROR_ACCESS_DENIED);
                 for (const std::string& path : magic)
                     CHECK_OR_EXIT(!TestOpen(c, path, &err));
                 VolumePropertiesRecord properties{};
                 properties.driveNo = X;
                 CHECK_OR_EXIT(!Send(c, IOCTL_GET_VOLUME_PROPERTIES, &properties, sizeof properties));
                 return 0;
             });
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 LinkResolveRequest link{};
                 const std::string name = "\\DosDevices\\" + DriveText(X);
                 for (size_t i = 0; i < name.size(); ++i)
                     link.symLinkName[i] = static_cast<char16_t>(name[i]);
                 CHECK_OR_EXIT(Send(c, IOCTL_RESOLVE_SYMBOLIC_LINK, &link, sizeof link, &err));
                 std::string target;
                 for (const char16_t* p = link.targetName; *p; ++p)
                     target += static_cast<char>(*p);
                 CHECK_OR_EXIT(target == DeviceName(X));
                 CHECK_OR_EXIT(TestOpen(c, DeviceName(X), &err));
                 for (const std::string& path : magic)
                     CHECK_OR_EXIT(!TestOpen(c, path, &err));
                 CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
                 return 0;
             });
         },
         0},
        {"10: thirty-three users cache a password; a wiped user's cache is empty",
         [&] {
             const std::string shared = NewVolume("shared.hv", 64 * KB, "pw-shared", 0);
             for (uint32_t uid = 60001; uid <= 60033; ++uid) {
                 InChild(uid, [&] {
                     HANDLE c = OpenControl();
                     DWORD err = 0;
                     CHECK_OR_EXIT(Mount(c, X, shared, "pw-shared", 1, &err) == 0);
                     CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
                     CHECK_OR_EXIT(Send(c, IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0));
                     return 0;
                 });
             }
             InChild(60033, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 CHECK_OR_EXIT(Mount(c, X, shared, "", 0, &err) == 0);
                 CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
                 return 0;
             });
             InChild(60005, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 CHECK_OR_EXIT(Send(c, IOCTL_WIPE_PASSWORD_CACHE, nullptr, 0));
                 CHECK_OR_EXIT(!Send(c, IOCTL_PASSWORD_CACHE_STATUS, nullptr, 0, &err) &&
                               err == ERROR_NO_DATA);
                 CHECK_OR_EXIT(Mount(c, X, shared, "", 0, &err) == MOUNT_RESULT_WRONG_PASSWORD);
                 return 0;
             });
         },
         kUserA},
        {"11: letters that the drive table gives to real file systems (C: is /)",
         [&] {
             const std::string theirs = NewVolume("letter.hv", 128 * KB, "pw-a", kUserA);
             std::vector<int> taken = {2};
             const std::string sandbox = hv::testing::SandboxDir();
             const std::string beside = sandbox.substr(0, sandbox.find_last_of('/') + 1);
             for (const hv::files::DriveEntry& e : hv::files::DriveTable())
                 if (e.letter > 'C' && !e.registered && e.directory.rfind(beside, 0) != 0)
                     taken.push_back(e.letter - 'A');
             InChild(kUserA, [&] {
                 HANDLE c = OpenControl();
                 DWORD err = 0;
                 for (int drive : taken)
                     CHECK_OR_EXIT(Mount(c, drive, theirs, "pw-a", 0, &err) == -1 &&
                                   err == ERROR_ALREADY_EXISTS);
                 CHECK_OR_EXIT(MountedMask(c) == 0);
                 CHECK_OR_EXIT(Mount(c, X, theirs, "pw-a", 0, &err) == 0);
                 CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
                 return 0;
             });
         },
         kUserB},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.finding);
        row.run();
        EXPECT_TRUE(ListAnswersAtOnce(row.lister));
        ASSERT_TRUE(host_.pid() && kill(host_.pid(), 0) == 0) << "the host is gone: " << host_.Log();
    }
}

// Finding: a user's own NTFS volume holds a block-device node that names a root-only device,
// and a set-uid copy of a program. Neither acts through the drive: every drive file system
// is mounted nodev,nosuid.
TEST_F(HostileUsers, DeviceNodesAndSetUidProgramsOnADriveAreInert) {
    for (const char* tool : {"mkntfs", "ntfs-3g"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    if (const std::string why = hv::files::LoopDevicesUnavailableHere(); !why.empty())
        GTEST_SKIP() << "needs loop devices: " << why;
    const int X = free_[0], Y = free_[1];
    std::string inner;
    {
        std::ifstream in(NewVolume("inner.hv", 256 * KB, "pw-b", kUserA), std::ios::binary);
        inner.assign(std::istreambuf_iterator<char>(in), {});
    }

    // A root-only device: a loop device on a root-only file.
    const std::string secret = dir_ + "/root-only.bin";
    {
        std::string data(64 * KB, 'S');
        memcpy(data.data(), "root-only data", 14);
        std::ofstream(secret, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        chmod(secret.c_str(), 0600);
    }
    hv::files::LoopDevice rootOnly;
    ASSERT_EQ(hv::files::AttachLoopDevice(secret, false, &rootOnly), ERROR_SUCCESS);
    struct stat device {};
    ASSERT_EQ(stat(rootOnly.path().c_str(), &device), 0);

    const std::string container = NewVolume("nodes.hv", 8 << 20, "pw-a", kUserA);
    DWORD err = 0;
    InChild(kUserA, [&] { return Mount(OpenControl(), X, container, "pw-a", 0, &err); });
    struct stat disk {};
    ASSERT_EQ(stat(DeviceFile(X).c_str(), &disk), 0);

    // A plain NTFS image of the volume's size with the node (the user's, mode 0700) and a
    // set-uid copy of `id`, made on an ordinary mount of it.
    const std::string image = dir_ + "/nodes.img", plain = dir_ + "/plain";
    std::ofstream(image, std::ios::binary).flush();
    ASSERT_EQ(truncate(image.c_str(), disk.st_size), 0);
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"mkntfs", "-F", "-f", "-q", image}, &output), 0) << output;
    ASSERT_EQ(mkdir(plain.c_str(), 0700), 0);
    ASSERT_EQ(hv::testing::RunCommand({"ntfs-3g", "-o", "rw", image, plain}, &output), 0) << output;
    const std::string node = plain + "/node";
    const bool made = mknod(node.c_str(), S_IFBLK | 0700, device.st_rdev) == 0 && chown(node.c_str(), kUserA, kUserA) == 0;
    const bool copied = hv::testing::RunCommand({"cp", "/usr/bin/id", plain + "/id"}, &output) == 0 &&
                        chmod((plain + "/id").c_str(), 04755) == 0;
    ASSERT_EQ(umount(plain.c_str()), 0);
    ASSERT_TRUE(made && copied) << strerror(errno);

    // The user writes the image into his volume through his disk file and mounts it again.
    InChild(kUserA, [&] {
        std::ifstream in(image, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const int fd = open(DeviceFile(X).c_str(), O_WRONLY);
        CHECK_OR_EXIT(fd >= 0);
        CHECK_OR_EXIT(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
        CHECK_OR_EXIT(fsync(fd) == 0);
        close(fd);
        HANDLE c = OpenControl();
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &e) == 0);
        return 0;
    });
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    std::string options;
    {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + drive + " ") != std::string::npos) options = line;
    }
    ASSERT_FALSE(options.empty()) << "the NTFS drive is not mounted: " << host_.Log();
    EXPECT_NE(options.find("nodev"), std::string::npos) << options;
    EXPECT_NE(options.find("nosuid"), std::string::npos) << options;

    InChild(kUserA, [&] {
        struct stat st {};
        CHECK_OR_EXIT(stat((drive + "/node").c_str(), &st) == 0 && S_ISBLK(st.st_mode));
        // The node names the root-only device, yet opens for nobody through the drive.
        CHECK_OR_EXIT(open((drive + "/node").c_str(), O_RDWR) < 0 && errno == EACCES);
        CHECK_OR_EXIT(open((drive + "/node").c_str(), O_RDONLY) < 0 && errno == EACCES);
        // The set-uid program runs as the user.
        int out[2];
        CHECK_OR_EXIT(pipe(out) == 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl((drive + "/id").c_str(), "id", "-u", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char text[32] = {};
        const ssize_t got = read(out[0], text, sizeof text - 1);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        CHECK_OR_EXIT(WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0);
        CHECK_OR_EXIT(std::stoul(text) == kUserA);
        // A container on a drive of the host is refused as one on its disk files is.
        const int fd = open((drive + "/inner.hv").c_str(), O_WRONLY | O_CREAT, 0600);
        CHECK_OR_EXIT(fd >= 0 && write(fd, inner.data(), inner.size()) == static_cast<ssize_t>(inner.size()));
        close(fd);
        HANDLE c = OpenControl();
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, Y, drive + "/inner.hv", "pw-b", 0, &e) == -1 && e == ERROR_ACCESS_DENIED);
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return 0;
    });
}

using hv::testing::MillisSince;
using hv::testing::ServeOnStallingFileSystem;
using hv::testing::StallingFileSystem;

// Finding: a user's container sits on a FUSE file system of his own that stops answering
// reads, and he keeps 32 reads of his disk file waiting on it. Only his volume stalls: the
// other user's disk file reads and writes, lists and dismounts answer, and the stalled
// volume's forced dismount returns within its bound.
TEST_F(HostileUsers, AStalledContainerStallsOnlyItsOwnVolume) {
    const int X = free_[0], Y = free_[1];
    const std::string stall = dir_ + "/stall";
    StallingFileSystem fs;
    ASSERT_TRUE(ServeOnStallingFileSystem(fs, NewVolume("stalling.hv", 4 << 20, "pw-a", kUserA), stall, kUserA))
        << "the test's own FUSE file system did not mount";
    const std::string victims = NewVolume("victim.hv", 2 << 20, "pw-b", kUserB);

    InChild(kUserA, [&] {
        DWORD err = 0;
        return Mount(OpenControl(), X, stall + "/container.hv", "pw-a", 0, &err);
    });
    InChild(kUserB, [&] {
        DWORD err = 0;
        return Mount(OpenControl(), Y, victims, "pw-b", 0, &err);
    });
    fs.Stall();
    // 32 readers of 1 MiB each, with direct I/O, on the stalled volume's disk file.
    std::vector<pid_t> readers;
    for (int i = 0; i < 32; ++i) {
        readers.push_back(hv::testing::StartAsUser(kUserA, kUserA, [&, i] {
            const int fd = open(DeviceFile(X).c_str(), O_RDONLY | O_DIRECT);
            if (fd < 0) return 2;
            void* buffer = nullptr;
            if (posix_memalign(&buffer, 4096, 1 << 20) != 0) return 3;
            const ssize_t r = pread(fd, buffer, 1 << 20, static_cast<off_t>(i % 3) << 20);
            (void)r;
            return 0;
        }));
    }
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read reached the stalled container";

    const auto start = std::chrono::steady_clock::now();
    InChild(kUserB, [&] {
        const int fd = open(DeviceFile(Y).c_str(), O_RDWR | O_DIRECT);
        CHECK_OR_EXIT(fd >= 0);
        void* buffer = nullptr;
        CHECK_OR_EXIT(posix_memalign(&buffer, 4096, 256 * KB) == 0);
        for (int i = 0; i < 16; ++i) {
            memset(buffer, 'a' + i, 256 * KB);
            CHECK_OR_EXIT(pwrite(fd, buffer, 256 * KB, (i % 4) * 256 * KB) == 256 * KB);
            CHECK_OR_EXIT(pread(fd, buffer, 256 * KB, (i % 4) * 256 * KB) == 256 * KB);
            CHECK_OR_EXIT(static_cast<char*>(buffer)[100] == 'a' + i);
        }
        close(fd);
        return 0;
    });
    EXPECT_TRUE(ListAnswersAtOnce(kUserB));
    // The victim's writes and reads came back while the other volume still stalls.
    printf("the other user's reads and writes beside the stalled volume took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));

    // The stalled volume's forced dismount comes back within its bound (20 s for a worker),
    // and while it waits for the volume's worker it holds up nobody else: the other user's
    // lists, a mount and a dismount answer at once meanwhile.
    const std::string second = NewVolume("second.hv", 2 << 20, "pw-c", kUserB);
    const auto dismountStart = std::chrono::steady_clock::now();
    const pid_t dismounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        alarm(300); // a dismount that waited for the stalled container ends here, never the run
        return Dismount(OpenControl(), X, 1) == 0 ? 0 : 1;
    });
    // The volume is gone from its owner's list once the dismount waits for its worker.
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() - dismountStart < std::chrono::seconds(45)) {
        waiting = AsUser(kUserA, [&] { return MountedMask(OpenControl()) & (1u << X) ? 1 : 0; }) == 0;
        if (!waiting) usleep(20 * 1000);
    }
    EXPECT_TRUE(waiting);
    std::vector<long> millis;
    bool dismountStillWaiting = false;
    for (int i = 0; i < 5; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(ListAnswersAtOnce(kUserB));
        // The first list was answered while the dismount still waited for the stalled
        // volume's worker: it held up nobody (judged by that order, not by a time).
        if (i == 0) {
            EXPECT_EQ(waitpid(dismounter, nullptr, WNOHANG), 0)
                << "another user's list was answered only once the stalled volume's dismount had ended";
        }
        InChild(kUserB, [&] {
            HANDLE c = OpenControl();
            DWORD err = 0;
            CHECK_OR_EXIT(Mount(c, free_[2], second, "pw-c", 0, &err) == 0);
            CHECK_OR_EXIT(MountedMask(c) == ((1u << Y) | (1u << free_[2])));
            CHECK_OR_EXIT(Dismount(c, free_[2], 0) == 0);
            return 0;
        });
        millis.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                .count()));
        dismountStillWaiting = waitpid(dismounter, nullptr, WNOHANG) == 0;
        if (!dismountStillWaiting) break;
    }
    std::sort(millis.begin(), millis.end());
    printf("another user's list, mount and dismount during the forced dismount: median %ld ms, max %ld ms\n",
           millis[millis.size() / 2], millis.back());
    // The forced dismount comes back while the container still does not answer: it did not
    // wait for it (its child's alarm would end it otherwise).
    int dismounted = 0;
    waitpid(dismounter, &dismounted, 0);
    EXPECT_TRUE(WIFEXITED(dismounted) && WEXITSTATUS(dismounted) == 0);
    printf("the stalled volume's forced dismount took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - dismountStart)
                                      .count()));
    EXPECT_TRUE(ListAnswersAtOnce(kUserB));
    InChild(kUserB, [&] {
        HANDLE c = OpenControl();
        CHECK_OR_EXIT(MountedMask(c) == 1u << Y);
        CHECK_OR_EXIT(Dismount(c, Y, 0) == 0);
        return 0;
    });
    // The service's stop, with the container still not answering, ends the host within
    // the service's 60 s and leaves none of its mounts behind.
    const auto stopStart = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
    int status = 0;
    while (waitpid(host_.pid(), &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - stopStart < std::chrono::seconds(90))
        usleep(20 * 1000);
    const auto stopTook = std::chrono::steady_clock::now() - stopStart;
    EXPECT_LT(stopTook, std::chrono::seconds(60)) << host_.Log();
    EXPECT_FALSE(IsMountPoint(hv::locations::RunDir() + "/disks"));
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(static_cast<char>('A' + Y))));
    printf("the stop with a stalled container took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()));
    fs.Release();
    for (pid_t pid : readers) kill(pid, SIGKILL);
    for (pid_t pid : readers) waitpid(pid, nullptr, 0);
    fs.Stop();
}

namespace {

// Whether the process is stopped (by a signal), waiting at most 10 s for it to be.
bool Stopped(pid_t pid) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T') return true;
        usleep(10 * 1000);
    }
    return false;
}

} // namespace

// Finding: the owner of a FAT drive stopped its server and dismounted; the unmount waited on
// the stopped server, and every other user's requests waited behind it for minutes. The
// server is not the owner's to stop; one that stops answering all the same (stopped here by
// root) is taken down within a few seconds: the owner's plain and forced dismounts return
// within their bound, what he fsynced is kept, and another user's list, mount, write and
// dismount answer meanwhile (median and max printed).
TEST_F(HostileUsers, AStoppedFatServerHoldsUpNobody) {
    const int X = free_[0], Y = free_[1];
    const std::string container = NewVolume("fat.hv", 4 << 20, "pw-a", kUserA, FILESYS_FAT);
    const std::string victims = NewVolume("victim.hv", 2 << 20, "pw-b", kUserB);
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    std::vector<long> others;
    for (const int force : {0, 1}) {
        SCOPED_TRACE(force ? "forced dismount" : "plain dismount");
        InChild(kUserA, [&] {
            HANDLE c = OpenControl();
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &e) == 0);
            const std::string name = drive + "/KEPT" + std::to_string(force) + ".TXT";
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            CHECK_OR_EXIT(fd >= 0);
            CHECK_OR_EXIT(write(fd, "fsynced\n", 8) == 8);
            CHECK_OR_EXIT(fsync(fd) == 0);
            close(fd);
            return 0;
        });
        const auto servers = hv::testing::FatServersOf(host_.pid());
        if (servers.empty()) {
            InChild(kUserA, [&] { return Dismount(OpenControl(), X, 1); });
            GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";
        }
        ASSERT_EQ(servers.size(), 1u);
        const pid_t server = servers[0].pid;
        EXPECT_NE(servers[0].uid, kUserA) << "the drive's server runs as its owner";
        const int stop = AsUser(kUserA, [&] { return kill(server, SIGSTOP) == 0 ? 1 : errno == EPERM ? 0 : 2; });
        EXPECT_EQ(stop, 0) << "the owner could stop his drive's server";
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        ASSERT_TRUE(Stopped(server));

        const auto start = std::chrono::steady_clock::now();
        const pid_t dismounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
            alarm(300);
            return Dismount(OpenControl(), X, force);
        });
        // Another user's list is answered while the owner's dismount still waits on the
        // stopped server: nothing of his waits behind it (judged by that order, not by a time:
        // a loaded machine makes every round slow).
        EXPECT_TRUE(ListAnswersAtOnce(kUserB));
        // The dismount's end, once a round has seen it (an ended child is collected once).
        int code = hv::testing::ChildEnded(dismounter, false);
        EXPECT_EQ(code, -1) << "another user's list was answered only once the owner's dismount had ended";
        for (int round = 0;
             round < 8 && code == -1 && (round < 3 || (code = hv::testing::ChildEnded(dismounter, false)) == -1);
             ++round) {
            const auto roundStart = std::chrono::steady_clock::now();
            InChild(kUserB, [&] {
                HANDLE c = OpenControl();
                DWORD e = 0;
                CHECK_OR_EXIT(MountedMask(c) == 0);
                CHECK_OR_EXIT(Mount(c, Y, victims, "pw-b", 0, &e) == 0);
                const int fd = open(DeviceFile(Y).c_str(), O_RDWR);
                CHECK_OR_EXIT(fd >= 0);
                char block[4096];
                memset(block, 'a' + round, sizeof block);
                CHECK_OR_EXIT(pwrite(fd, block, sizeof block, 8192) == static_cast<ssize_t>(sizeof block));
                CHECK_OR_EXIT(fsync(fd) == 0);
                close(fd);
                CHECK_OR_EXIT(Dismount(c, Y, 0) == 0);
                return 0;
            });
            others.push_back(MillisSince(roundStart));
        }
        while (code == -1 && (code = hv::testing::ChildEnded(dismounter, false)) == -1 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
            usleep(20 * 1000);
        const long took = MillisSince(start);
        // The dismount ended while the server was still stopped: it did not wait for it.
        const bool endedWithTheServerStopped = code != -1;
        kill(server, SIGCONT); // whatever is still waiting on it goes on now
        if (code == -1) code = hv::testing::ChildEnded(dismounter, true);
        printf("the owner's %s dismount with his FAT server stopped took %ld ms\n", force ? "forced" : "plain", took);
        EXPECT_EQ(code, 0) << host_.Log();
        EXPECT_TRUE(endedWithTheServerStopped) << "the owner's dismount waited for a server that does not answer";
        EXPECT_FALSE(IsMountPoint(drive));
    }
    std::sort(others.begin(), others.end());
    if (!others.empty())
        printf("another user's list, mount, write and dismount meanwhile: median %ld ms, max %ld ms (%zu rounds)\n",
               others[others.size() / 2], others.back(), others.size());
    // What the owner fsynced before his server stopped is in the container.
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &e) == 0);
        for (const char* name : {"/KEPT0.TXT", "/KEPT1.TXT"}) {
            std::ifstream in(drive + name);
            std::string text;
            std::getline(in, text);
            CHECK_OR_EXIT(text == "fsynced");
        }
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return 0;
    });
}

// Finding: the owner of a drive mounted a FUSE file system of his own on its root; his
// dismount took that mount away instead of the drive's, reported success, and left the
// drive's mount behind, dead, where the next user's mount on the letter failed after a
// minute ("Transport endpoint is not connected"). The dismount takes the drive's own mount
// with whatever lies on it, and the letter serves the next user at once.
TEST_F(HostileUsers, AFileSystemStackedOnADriveGoesWithItsDismount) {
    const std::string program = hv::testing::StallProgram();
    if (program.empty()) GTEST_SKIP() << "hv_stall_fs is not built beside the tests";
    if (!hv::testing::HaveProgram("fusermount3")) GTEST_SKIP() << "an ordinary user mounts FUSE through fusermount3";
    const int X = free_[0];
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    const std::string mine = NewVolume("owner.hv", 4 << 20, "pw-a", kUserA, FILESYS_FAT);
    const std::string theirs = NewVolume("next.hv", 2 << 20, "pw-b", kUserB, FILESYS_FAT);
    InChild(kUserA, [&] {
        DWORD e = 0;
        return Mount(OpenControl(), X, mine, "pw-a", 0, &e);
    });
    const std::string own = MountType(drive);
    ASSERT_NE(own, "") << host_.Log();
    // The owner mounts it where FUSE is open to ordinary users; elsewhere root stacks it for
    // him (the drive's dismount meets the same stack).
    const uint32_t stacker = AsUser(kUserA, [] { return access("/dev/fuse", R_OK | W_OK); }) == 0 ? kUserA : 0;
    const std::string options = stacker ? "fsname=stallfs,subtype=stall" : "fsname=stallfs,subtype=stall,allow_other";
    const pid_t stacked = hv::testing::StartAsUser(stacker, stacker, [&] {
        execl(program.c_str(), program.c_str(), drive.c_str(), "-o", options.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    for (int i = 0; i < 3000 && MountType(drive) != "fuse.stall" && hv::testing::ChildEnded(stacked, false) == -1; ++i)
        usleep(10 * 1000);
    if (MountType(drive) != "fuse.stall") {
        const int code = hv::testing::ChildEnded(stacked, false);
        if (code == -1) kill(stacked, SIGKILL);
        hv::testing::ChildEnded(stacked, true);
        InChild(kUserA, [&] { return Dismount(OpenControl(), X, 1); });
        GTEST_SKIP() << "the owner's own FUSE file system did not mount on his drive (exit " << code << ")";
    }

    const auto start = std::chrono::steady_clock::now();
    InChild(kUserA, [&] { return Dismount(OpenControl(), X, 0); });
    printf("the dismount of a drive with a file system stacked on it took %ld ms\n", MillisSince(start));
    EXPECT_EQ(MountType(drive), "") << "a mount stayed at the dismounted drive's folder";
    EXPECT_TRUE(hv::testing::FatServersOf(host_.pid()).empty()) << "the drive's own server stayed";

    const auto next = std::chrono::steady_clock::now();
    InChild(kUserB, [&] {
        HANDLE c = OpenControl();
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, X, theirs, "pw-b", 0, &e) == 0);
        const int fd = open((drive + "/NEXT.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHECK_OR_EXIT(fd >= 0);
        CHECK_OR_EXIT(write(fd, "next\n", 5) == 5 && fsync(fd) == 0);
        close(fd);
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return 0;
    });
    EXPECT_LT(MillisSince(next), 30000) << "the next user's mount waited on what the last one left";
    EXPECT_EQ(MountType(drive), "");
    if (hv::testing::ChildEnded(stacked, false) == -1) kill(stacked, SIGKILL);
    hv::testing::ChildEnded(stacked, true);
}

// Finding: the owner's dismount of a FAT drive whose server waited on a container that had
// stopped answering (the server in the kernel, unkillable, for minutes) did not return:
// after its wait for the server the host killed it and waited for it without a bound. The
// server is taken down (its connection aborted, the process killed and left behind when it
// cannot end), and the dismount returns within its bound.
TEST_F(HostileUsers, AnOwnersDismountOverAStalledContainerReturnsInItsBound) {
    const int X = free_[0];
    const std::string stall = dir_ + "/stall";
    StallingFileSystem fs;
    ASSERT_TRUE(ServeOnStallingFileSystem(fs, NewVolume("stalling.hv", 4 << 20, "pw-a", kUserA, FILESYS_FAT), stall,
                                          kUserA))
        << "the test's own FUSE file system did not mount";
    const std::string container = stall + "/container.hv";
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    // A file written and the drive mounted again: its data is read from the container then.
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &e) == 0);
        const std::vector<char> data(512 * KB, 'd');
        const int fd = open((drive + "/DATA.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHECK_OR_EXIT(fd >= 0);
        CHECK_OR_EXIT(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0);
        close(fd);
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return Mount(c, X, container, "pw-a", 0, &e);
    });
    const auto servers = hv::testing::FatServersOf(host_.pid());
    if (servers.empty()) {
        InChild(kUserA, [&] { return Dismount(OpenControl(), X, 1); });
        GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";
    }
    fs.Stall();
    const pid_t reader = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        std::ifstream in(drive + "/DATA.BIN", std::ios::binary);
        std::string whole((std::istreambuf_iterator<char>(in)), {});
        return 0;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read reached the stalled container";

    const auto start = std::chrono::steady_clock::now();
    const pid_t dismounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        alarm(300);
        return Dismount(OpenControl(), X, 1);
    });
    int code = -1;
    while ((code = hv::testing::ChildEnded(dismounter, false)) == -1 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(90))
        usleep(20 * 1000);
    const long took = MillisSince(start);
    fs.Release(); // whatever still waits on the container goes on now
    if (code == -1) code = hv::testing::ChildEnded(dismounter, true);
    printf("the owner's dismount over a stalled container took %ld ms\n", took);
    EXPECT_EQ(code, 0) << host_.Log();
    EXPECT_LT(took, 60000) << "the owner's dismount waited for a server that could not end";
    EXPECT_EQ(MountType(drive), "");
    hv::testing::ChildEnded(reader, true);
    fs.Stop();
}

// Finding: at the host's stop the drives were dismounted one after another. Another user's
// drive whose container stopped answering (and a reader of his holding it busy) kept the
// in-order dismount for half a minute; the stop's guard then aborted the victim's FAT drive
// without its write-out, and he lost lines he had written but not yet fsynced. Every drive
// is ended at once at the stop, each on its own: all of the victim's lines are in his
// container.
TEST_F(HostileUsers, AStalledNeighbourCostsNoVictimHisWritesAtTheStop) {
    const int X = free_[0], Y = free_[1];
    const std::string stall = dir_ + "/stall";
    StallingFileSystem fs;
    ASSERT_TRUE(ServeOnStallingFileSystem(fs, NewVolume("stalling.hv", 4 << 20, "pw-a", kUserA, FILESYS_FAT),
                                          stall, kUserA))
        << "the test's own FUSE file system did not mount";
    const std::string victims = NewVolume("victim.hv", 2 << 20, "pw-b", kUserB, FILESYS_FAT);
    const std::string attackers = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    const std::string victim = hv::files::DriveMountDirectory(static_cast<char>('A' + Y));
    // The victim's volume first: the drivers walk their volumes newest first, so the
    // attacker's comes before it.
    InChild(kUserB, [&] {
        DWORD e = 0;
        return Mount(OpenControl(), Y, victims, "pw-b", 0, &e);
    });
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, X, stall + "/container.hv", "pw-a", 0, &e) == 0);
        const std::vector<char> data(512 * KB, 'd');
        const int fd = open((attackers + "/DATA.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        CHECK_OR_EXIT(fd >= 0);
        CHECK_OR_EXIT(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                      fsync(fd) == 0);
        close(fd);
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return Mount(c, X, stall + "/container.hv", "pw-a", 0, &e);
    });
    if (hv::testing::FatServersOf(host_.pid()).empty())
        GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";

    // The victim writes line after line and keeps the file open, none of it fsynced, until a
    // write fails (his drive forced at the stop); after each line it says how many were
    // acknowledged.
    int acknowledged[2];
    ASSERT_EQ(pipe(acknowledged), 0);
    const pid_t writer = StartWriterAsUser(kUserB, victim + "/LINES.TXT", acknowledged, [&](int fd) {
        for (int32_t i = 0;; ++i) {
            const std::string line = "line " + std::to_string(i) + " of the victim's, not fsynced\n";
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
            const int32_t count = i + 1;
            if (write(acknowledged[1], &count, sizeof count) != sizeof count) return 3;
            usleep(20 * 1000);
        }
    });
    int32_t lines = 0;
    const auto readCount = [&] { return read(acknowledged[0], &lines, sizeof lines) == sizeof lines; };
    while (lines < 100 && readCount()) {
    }
    ASSERT_GE(lines, 100) << "the victim's writer did not get its lines written";

    // The attacker's container stops answering under a reader of his drive.
    fs.Stall();
    const pid_t reader = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        std::ifstream in(attackers + "/DATA.BIN", std::ios::binary);
        std::string whole((std::istreambuf_iterator<char>(in)), {});
        return 0;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read reached the stalled container";

    // The stop ends the host within the service's 60 s whatever the stalled container does
    // (its guard sees to that); what counts here is what became of the victim's lines: every
    // line acknowledged before the stop began is in his container. Once his drive is forced,
    // a line is answered only once it is in his container with all before it: when a line
    // was answered after the force began, every line answered is there. (Lines answered in
    // the grace before the force, with none after it, may be cut off with a server the force
    // had to take down, as by any forced end.)
    fcntl(acknowledged[0], F_SETFL, O_NONBLOCK);
    while (readCount()) {
    }
    fcntl(acknowledged[0], F_SETFL, 0);
    const int32_t beforeStop = lines;
    ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
    int status = 0;
    const auto stopStart = std::chrono::steady_clock::now();
    // The lines answered by the time the host says the victim's drive is forced; the second
    // line after them was written after the force began (the writer writes a line only once
    // it has told of the last).
    const std::string forcedWord = std::string("drive ") + static_cast<char>('A' + Y) + ": still in use";
    int32_t seenForced = -1;
    while (waitpid(host_.pid(), &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - stopStart < std::chrono::seconds(90)) {
        if (seenForced < 0 && host_.Log().find(forcedWord) != std::string::npos) {
            fcntl(acknowledged[0], F_SETFL, O_NONBLOCK);
            while (readCount()) {
            }
            fcntl(acknowledged[0], F_SETFL, 0);
            seenForced = lines;
        }
        usleep(20 * 1000);
    }
    const std::string log = host_.Log();
    // Nothing is mounted again during the stop (on disk files the stop may have cut off).
    EXPECT_EQ(log.find("did not mount"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot open"), std::string::npos) << log;
    fs.Release();
    hv::testing::ChildEnded(reader, true);
    kill(writer, SIGKILL); // it ended at its first failed write, where its drive went
    hv::testing::ChildEnded(writer, true);
    while (readCount()) {
    }
    close(acknowledged[0]);

    // His lines in order, from the first: nothing lost in between, nothing else.
    const int count = LinesAfterRestart(kUserB, Y, victims, "pw-b", "LINES.TXT", [](int i) {
        return "line " + std::to_string(i) + " of the victim's, not fsynced\n";
    });
    fprintf(stderr,
            "the victim's lines in his container after the stop: %d of %d acknowledged, %d of them before "
            "the stop began, %d before his drive was seen forced\n",
            count, static_cast<int>(lines), static_cast<int>(beforeStop), static_cast<int>(seenForced));
    EXPECT_GE(count, beforeStop);
    if (seenForced >= 0 && lines >= seenForced + 2) {
        EXPECT_GE(count, lines);
    }
    EXPECT_FALSE(HasFailure()) << log;
    fs.Stop();
}

// Finding: a drive forced at the host's stop lost lines its owner wrote, unsynced, while it
// was being forced. Its FAT server answered each line once it had kept it, to write it out
// on its way out; but the force takes a server down that does not answer the unmount in
// time or whose write-out gets nowhere for a few seconds (as on a loaded machine), and the
// lines its writer had heard were written were in no container. Here the container stops
// taking writes the moment the force begins, so that the server is taken down. Once his
// drive is forced a line is answered only once it is in his container: every line he heard
// was written is there, and the one the force cut off failed. The same for an NTFS drive:
// ntfs-3g hands each change to its drive's loop device before it answers, and what that
// caches outlives ntfs-3g taken down and is written back once the container answers again.
TEST_F(HostileUsers, WhatHisForcedDriveAnswersIsInHisContainer) {
    struct Case {
        const char* name;
        int fileSystem;
        int64_t size;
        std::vector<const char*> tools;
        // The writer's end waits for the container: its last close of the drive's file
        // system, which the force detached, writes back the block device that file system
        // was mounted on.
        bool endWaitsForContainer;
    };
    const Case cases[] = {{"FAT", FILESYS_FAT, 2 << 20, {}, false},
                          {"NTFS", FILESYS_NTFS, 8 << 20, {"mkntfs", "ntfs-3g"}, true}};
    const int Y = free_[1];
    const char letter = static_cast<char>('A' + Y);
    const std::string drive = hv::files::DriveMountDirectory(letter);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool have = hv::testing::HavePrograms(c.tools);
        if (!have) {
            printf("note: %s skipped: its tools are not installed\n", c.name);
            continue;
        }
        const std::string name = std::string("victim-") + c.name + ".hv";
        const bool failedBefore = HasFailure(); // in a case before this one
        std::string made;
        if (c.fileSystem == FILESYS_NTFS) {
            // Formatted NTFS by mkntfs through the host, as users make them.
            InitVolumeApplication(nullptr);
            ASSERT_EQ(ConnectDriver(), 0);
            made = NewVolume(name, c.size, "pw-b", kUserB, c.fileSystem);
            DisconnectDriver();
        } else {
            made = NewVolume(name, c.size, "pw-b", kUserB, c.fileSystem);
        }
        ASSERT_EQ(HasFailure(), failedBefore) << "the volume was not made";
        const std::string stall = dir_ + "/stall-" + c.name;
        StallingFileSystem fs;
        ASSERT_TRUE(ServeOnStallingFileSystem(fs, made, stall, kUserB))
            << "the test's own FUSE file system did not mount";
        const std::string container = stall + "/container.hv";
        // What the host says from here on (its log goes on across its restarts).
        const size_t logFrom = host_.Log().size();
        InChild(kUserB, [&] {
            DWORD e = 0;
            return Mount(OpenControl(), Y, container, "pw-b", 0, &e);
        });
        if (c.fileSystem == FILESYS_FAT && hv::testing::FatServersOf(host_.pid()).empty()) {
            InChild(kUserB, [&] { return Dismount(OpenControl(), Y, 1); });
            fs.Stop();
            printf("note: %s skipped: the kernel's own FAT driver serves FAT drives here\n", c.name);
            continue;
        }

        // The writer fsyncs each line until the test has seen his drive forced (those are in
        // his container whatever comes), then writes on without fsync, as fast as it can,
        // until a write fails. After each line it says how many were answered, and whether
        // unsynced; at the failed write it closes its end of the pipe.
        constexpr int32_t kUnsynced = 1 << 30;
        void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        auto* forced = new (shared) std::atomic<int>(0);
        int acknowledged[2];
        ASSERT_EQ(pipe(acknowledged), 0);
        const pid_t writer = StartWriterAsUser(kUserB, drive + "/LINES.TXT", acknowledged, [&](int fd) {
            for (int32_t i = 0;; ++i) {
                const bool synced = forced->load() == 0;
                const std::string line = "line " + std::to_string(i) + " of his\n";
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
                    (synced && fsync(fd) != 0)) {
                    close(acknowledged[1]);
                    return 0;
                }
                const int32_t count = (i + 1) | (synced ? 0 : kUnsynced);
                if (write(acknowledged[1], &count, sizeof count) != sizeof count) return 3;
            }
        });
        int32_t lines = 0;
        bool unsynced = false;
        const auto readCount = [&] {
            int32_t count = 0;
            if (read(acknowledged[0], &count, sizeof count) != sizeof count) return false;
            lines = count & ~kUnsynced;
            unsynced = (count & kUnsynced) != 0;
            return true;
        };
        while (lines < 20 && readCount()) {
        }
        ASSERT_GE(lines, 20) << "the writer did not get its lines written: " << host_.Log();

        // The stop: his drive is busy, so it is forced once the grace is over. The moment the
        // host says so (its log is watched for every line it writes), the writer stops
        // syncing, and once a line of his went unsynced his container takes no more writes,
        // until a write of his has failed and he has ended (or, where his end waits for the
        // container, until the write failed).
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, host_.LogPath().c_str(), IN_MODIFY), 0);
        ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
        const std::string word = std::string("drive ") + letter + ": still in use";
        const auto said = [&] { return host_.Log().find(word, logFrom) != std::string::npos; };
        const auto stopStart = std::chrono::steady_clock::now();
        while (!said() && std::chrono::steady_clock::now() - stopStart < std::chrono::seconds(120)) {
            struct pollfd p = {watch, POLLIN, 0};
            char events[4096];
            if (poll(&p, 1, 1000) > 0 && read(watch, events, sizeof events) < 0) break;
        }
        forced->store(1);
        while (!unsynced && readCount()) {
        }
        fs.HoldWrites();
        close(watch);
        ASSERT_TRUE(said()) << host_.Log();
        while (readCount()) { // until its first failed write
        }
        if (!c.endWaitsForContainer) hv::testing::ChildEnded(writer, true);
        fs.ReleaseWrites();
        close(acknowledged[0]);
        if (c.endWaitsForContainer) hv::testing::ChildEnded(writer, true);
        munmap(shared, sizeof(std::atomic<int>));
        int status = 0;
        while (waitpid(host_.pid(), &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() - stopStart < std::chrono::seconds(120))
            usleep(20 * 1000);
        const std::string log = host_.Log();

        // His lines in order from the first, nothing else; every line he heard was written.
        const int count = LinesAfterRestart(kUserB, Y, container, "pw-b", "LINES.TXT",
                                            [](int i) { return "line " + std::to_string(i) + " of his\n"; });
        fprintf(stderr, "%s: his lines in his container after the forced end: %d of %d answered\n", c.name,
                count, static_cast<int>(lines));
        EXPECT_GE(count, lines);
        EXPECT_FALSE(HasFailure()) << log;
        fs.Stop();
    }
}

namespace {

// Whether the process waits in the system call `number` (asleep there, for its answer).
bool AsleepIn(pid_t pid, long number) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long current = -1;
    if (!(call >> current) || current != number) return false; // "running", or another call
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    const char state = end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 'X';
    return state == 'S' || state == 'D';
}

// The byte at `offset` of a file the rows below write: every 4 KiB block shows where it lies.
char BlockByte(uint64_t offset) {
    return static_cast<char>('a' + (offset / 4096) % 26);
}

} // namespace

// Finding: an ordinary unmount (the lock of the owner's dismount, the host's stop before a
// drive's grace is over) gave the drive's FAT server 5 s to answer and took it down when it
// had not. A server writing out a large file to a slow container answers nothing else
// meanwhile: it was killed while it got on, and the file its writer had heard written (his
// close still under way) was in no container. The unmount waits while the server gets on
// (it finishes writes), so the file is whole in his container, and his close answers.
TEST_F(HostileUsers, AnOrdinaryUnmountLetsABusyFatServerFinish) {
    const int Y = free_[1];
    const char letter = static_cast<char>('A' + Y);
    const std::string drive = hv::files::DriveMountDirectory(letter);
    // As many chunks as the server keeps for its device at once: his close waits until the
    // container has all of them. The container takes a chunk in a little over 2 s: the whole
    // write-out takes twice the server's 5 s, while the server finishes a write every chunk.
    constexpr size_t kChunk = 1 << 20;
    constexpr int kChunks = 4;
    constexpr size_t kSlowRate = 400 * 1024;
    struct Case {
        const char* name;
        bool stop; // the host's stop, else the owner's dismount
    };
    for (const Case& row : {Case{"the owner's dismount", false}, Case{"the host's stop", true}}) {
        SCOPED_TRACE(row.name);
        const std::string name = row.stop ? "stop" : "dismount";
        const std::string stall = dir_ + "/slow-" + name;
        StallingFileSystem fs;
        ASSERT_TRUE(ServeOnStallingFileSystem(
            fs, NewVolume(name + ".hv", 8 << 20, "pw-b", kUserB, FILESYS_FAT), stall, kUserB))
            << "the test's own FUSE file system did not mount";
        const std::string container = stall + "/container.hv";
        InChild(kUserB, [&] {
            DWORD e = 0;
            return Mount(OpenControl(), Y, container, "pw-b", 0, &e);
        });
        if (hv::testing::FatServersOf(host_.pid()).empty()) {
            InChild(kUserB, [&] { return Dismount(OpenControl(), Y, 1); });
            GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";
        }

        // His container's disk is slow from now on. He writes the chunks, none of them synced
        // (each is answered once the server keeps it), and closes the file; he says how many
        // were answered, then what his close answered (0 or its errno).
        fs.SlowWrites(kSlowRate);
        int answers[2];
        ASSERT_EQ(pipe(answers), 0);
        const pid_t writer = StartWriterAsUser(kUserB, drive + "/BIG.BIN", answers, [&](int fd) {
            void* buffer = nullptr;
            if (posix_memalign(&buffer, 4096, kChunk) != 0) return 3;
            for (int32_t i = 0; i < kChunks; ++i) {
                for (size_t j = 0; j < kChunk; ++j)
                    static_cast<char*>(buffer)[j] = BlockByte(i * kChunk + j);
                if (write(fd, buffer, kChunk) != static_cast<ssize_t>(kChunk)) return 4;
                const int32_t answered = i + 1;
                if (write(answers[1], &answered, sizeof answered) != sizeof answered) return 5;
            }
            const int32_t closed = close(fd) == 0 ? 0 : errno;
            return write(answers[1], &closed, sizeof closed) == sizeof closed ? 0 : 6;
        });
        int32_t answered = 0;
        for (int i = 0; i < kChunks && read(answers[0], &answered, sizeof answered) == sizeof answered; ++i) {
        }
        // His close waits for the write-out, and so does whatever else asks the server
        // meanwhile; now the ordinary unmount comes.
        bool closing = false;
        for (int i = 0; i < 12000 && answered == kChunks && !(closing = AsleepIn(writer, SYS_close)); ++i)
            usleep(5 * 1000);
        const auto start = std::chrono::steady_clock::now();
        pid_t dismounter = 0;
        if (closing && row.stop)
            EXPECT_EQ(kill(host_.pid(), SIGTERM), 0);
        else if (closing)
            dismounter = hv::testing::StartAsUser(kUserB, kUserB, [&] {
                alarm(300);
                return Dismount(OpenControl(), Y, 0);
            });
        int32_t closed = -1;
        const bool told = read(answers[0], &closed, sizeof closed) == sizeof closed;
        const long took = MillisSince(start);
        close(answers[0]);
        fs.SlowWrites(0);
        EXPECT_EQ(hv::testing::ChildEnded(writer, true), 0);
        ASSERT_EQ(answered, kChunks) << "his chunks were not all answered";
        ASSERT_TRUE(closing) << "his close did not wait for the write-out";
        printf("%s while his close was under way: the close answered %d after %ld ms\n", row.name,
               told ? closed : -1, took);
        EXPECT_TRUE(told && closed == 0) << "his close failed: " << (told ? strerror(closed) : "no answer");

        if (row.stop) {
            int status = 0;
            while (waitpid(host_.pid(), &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
                usleep(20 * 1000);
            std::string error;
            ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        } else {
            int code = hv::testing::ChildEnded(dismounter, true);
            // His close ended just as the unmount asked: the drive was still in use then, and
            // he dismounts again.
            for (int again = 0; again < 20 && code == MOUNT_RESULT_IN_USE; ++again)
                code = AsUser(kUserB, [&] { return Dismount(OpenControl(), Y, 0); });
            EXPECT_EQ(code, 0) << host_.Log();
        }
        const std::string log = host_.Log();

        // The file is whole in his container.
        InChild(kUserB, [&] {
            HANDLE control = OpenControl();
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(control, Y, container, "pw-b", 0, &e) == 0);
            std::string bytes;
            {
                std::ifstream in(drive + "/BIG.BIN", std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            size_t right = 0;
            while (right < bytes.size() && bytes[right] == BlockByte(right))
                ++right;
            fprintf(stderr, "his file in his container after %s: %zu bytes, the first %zu of them his\n",
                    row.name, bytes.size(), right);
            CHECK_OR_EXIT(Dismount(control, Y, 0) == 0);
            CHECK_OR_EXIT(bytes.size() == kChunks * kChunk && right == bytes.size());
            return 0;
        });
        EXPECT_FALSE(HasFailure()) << log;
        fs.Stop();
    }
}

// Finding: a mount on a letter that every list showed free was refused with "Cannot create a
// file when that file already exists." (ERROR_ALREADY_EXISTS), and the retry mounted: the
// letter's last volume was still being dismounted. Its drive, link and record were gone, but
// its device kept the letter's device name while the dismount waited for the volume's worker
// (a container that does not answer holds it up to 20 s). A mount on such a letter waits
// for that dismount to end (within its bound), then mounts.
TEST_F(HostileUsers, AMountOnALetterStillBeingClearedWaitsForIt) {
    const int X = free_[0];
    const std::string stall = dir_ + "/stall";
    StallingFileSystem fs;
    ASSERT_TRUE(ServeOnStallingFileSystem(fs, NewVolume("stalling.hv", 4 << 20, "pw-a", kUserA), stall, kUserA))
        << "the test's own FUSE file system did not mount";
    const std::string next = NewVolume("next.hv", 2 << 20, "pw-b", kUserB);
    InChild(kUserA, [&] {
        DWORD err = 0;
        return Mount(OpenControl(), X, stall + "/container.hv", "pw-a", 0, &err);
    });
    fs.Stall();
    const pid_t reader = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        const int fd = open(DeviceFile(X).c_str(), O_RDONLY | O_DIRECT);
        void* buffer = nullptr;
        if (fd < 0 || posix_memalign(&buffer, 4096, 1 << 20) != 0) return 2;
        const ssize_t r = pread(fd, buffer, 1 << 20, 1 << 20); // answered once the container is let go
        (void)r;
        return 0;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read reached the stalled container";
    const pid_t dismounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        alarm(120);
        return Dismount(OpenControl(), X, 1);
    });
    // The letter shows free to the next user once the volume's record is gone, while the
    // dismount still waits for the volume's worker.
    const auto start = std::chrono::steady_clock::now();
    bool free = false;
    while (!free && hv::testing::ChildEnded(dismounter, false) == -1 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(45)) {
        free = AsUser(kUserB, [&] { return GetLogicalDrives() & (1u << X) ? 1 : 0; }) == 0;
        if (!free) usleep(20 * 1000);
    }
    ASSERT_TRUE(free) << "the letter never showed free during the dismount";
    const auto asked = std::chrono::steady_clock::now();
    InChild(kUserB, [&] {
        HANDLE c = OpenControl();
        DWORD e = 0;
        const int code = Mount(c, X, next, "pw-b", 0, &e);
        if (code != 0) fprintf(stderr, "the mount answered %d, error %u\n", code, static_cast<unsigned>(e));
        CHECK_OR_EXIT(code == 0);
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return 0;
    });
    printf("the mount on the letter being cleared took %ld ms\n", MillisSince(asked));
    EXPECT_EQ(hv::testing::ChildEnded(dismounter, true), 0);
    fs.Release();
    hv::testing::ChildEnded(reader, true);
    fs.Stop();
}

// Finding: a container whose data stops answering once its headers are read held the
// control mutex, and every user's requests, while the mount read the volume's first sector
// to find its file system. The read is bounded and made without the mutex: the mount fails
// within its bound and leaves nothing mounted, and another user's list answers meanwhile.
TEST_F(HostileUsers, AVolumeThatStallsAfterItsHeadersFailsItsOwnMountOnly) {
    const int X = free_[0];
    const std::string stall = dir_ + "/stall";
    StallingFileSystem fs;
    // The header (the first 512 bytes) and the end of the container answer; the data does not.
    fs.StallReads(512, (4 << 20) - 64 * KB);
    ASSERT_TRUE(ServeOnStallingFileSystem(fs, NewVolume("stalling.hv", 4 << 20, "pw-a", kUserA), stall, kUserA))
        << "the test's own FUSE file system did not mount";
    const auto start = std::chrono::steady_clock::now();
    const pid_t mounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        alarm(120);
        DWORD err = 0;
        const int result = Mount(OpenControl(), X, stall + "/container.hv", "pw-a", 0, &err);
        printf("the mount of a volume that stalls after its headers: result %d, error %lu\n", result,
               static_cast<unsigned long>(err));
        return result == -1 && err != 0 ? 0 : 1;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read of the volume's data reached the container";
    std::vector<long> millis;
    int code = hv::testing::ProbeWhileChildRuns(
        mounter, start + std::chrono::seconds(90), [&] { EXPECT_TRUE(ListAnswersAtOnce(kUserB)); }, &millis);
    const long took = MillisSince(start);
    fs.Release(); // whatever still waits on the container fails now
    if (code == -1) code = hv::testing::ChildEnded(mounter, true);
    EXPECT_EQ(code, 0) << host_.Log();
    printf("the mount failed after %ld ms\n", took);
    // The read's bound (20 s), then the worker's (20 s) that the failed mount waits for.
    EXPECT_LT(took, 75000);
    ASSERT_FALSE(millis.empty());
    std::sort(millis.begin(), millis.end());
    printf("another user's list meanwhile: median %ld ms, max %ld ms (%zu lists)\n", millis[millis.size() / 2],
           millis.back(), millis.size());
    // Nothing stays: no volume, no drive, and the letter takes the user's next volume.
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(static_cast<char>('A' + X))));
    EXPECT_EQ(AsUser(kUserA, [] { return MountedMask(OpenControl()) == 0 ? 0 : 1; }), 0);
    MountAndDismount(kUserA, X, NewVolume("next.hv", 2 << 20, "pw-a", kUserA), "pw-a");
    fs.Stop();
}

// Finding: the owner's dismount did not end his mount while its FAT server was reading the
// image: it returned only once the server's start had run out its 30 s, and another user's
// mount on the letter failed meanwhile though the letter showed free. Here the server is
// caught in its read of the image (the container's data beyond the boot sector stalls) and
// held there (stopped by root, the stall let go). The dismount ends the server's start at
// once (the host says so): it answers, the mount fails, and the letter takes another user's
// volume. The dismount's time is printed.
TEST_F(HostileUsers, TheOwnersDismountEndsAMountWhileItsFatServerReads) {
    const int X = free_[0];
    const std::string stall = dir_ + "/stall";
    StallingFileSystem fs;
    // The header and the volume's boot sector answer (the host reads it to choose the file
    // system); what the server reads after it does not.
    fs.StallReads(1024, (4 << 20) - 64 * KB);
    ASSERT_TRUE(ServeOnStallingFileSystem(fs, NewVolume("reading.hv", 4 << 20, "pw-a", kUserA, FILESYS_FAT), stall,
                                          kUserA))
        << "the test's own FUSE file system did not mount";
    const pid_t mounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        alarm(120);
        DWORD err = 0;
        return Mount(OpenControl(), X, stall + "/container.hv", "pw-a", 0, &err) == -1 ? 0 : 1;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "nothing read the volume's data";
    std::vector<hv::testing::FatServer> servers;
    for (int i = 0; i < 500 && (servers = hv::testing::FatServersOf(host_.pid())).empty(); ++i) usleep(10 * 1000);
    if (servers.empty()) {
        fs.Release();
        hv::testing::ChildEnded(mounter, true);
        InChild(kUserA, [&] {
            Dismount(OpenControl(), X, 1);
            return 0;
        });
        GTEST_SKIP() << "no FAT server reads the image (the kernel's own FAT driver serves FAT drives here)";
    }
    ASSERT_EQ(servers.size(), 1u);
    // Stopped as its read comes back (a process waiting on FUSE stops only then): the volume
    // answers again (its reads fail), and the server stays where it was.
    ASSERT_EQ(kill(servers[0].pid, SIGSTOP), 0);
    fs.Release();
    ASSERT_TRUE(Stopped(servers[0].pid));
    const size_t logFrom = host_.Log().size();
    const auto start = std::chrono::steady_clock::now();
    InChild(kUserA, [&] {
        CHECK_OR_EXIT(Dismount(OpenControl(), X, 0) == 0);
        return 0;
    });
    const long took = MillisSince(start);
    printf("the owner's dismount while his FAT server read the image took %ld ms\n", took);
    EXPECT_NE(host_.Log().find("the mount ends: its file system's program is ended as it starts", logFrom),
              std::string::npos)
        << "the server's start was not ended by the dismount: " << host_.Log();
    kill(servers[0].pid, SIGCONT);
    const int mounted = hv::testing::ChildEnded(mounter, true);
    EXPECT_EQ(mounted, 0) << "the mount did not fail";
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(static_cast<char>('A' + X))));
    // The letter takes another user's volume.
    MountAndDismount(kUserB, X, NewVolume("next.hv", 2 << 20, "pw-b", kUserB), "pw-b");
    fs.Stop();
}

// A drive whose file system does not come up (here an image the FAT file system refuses:
// a boot sector that says FAT, with no layout) fails its mount with the reason, which the
// client shows in a window, and leaves nothing mounted: no volume, drive or record.
TEST_F(HostileUsers, AFileSystemThatDoesNotMountFailsItsMount) {
    const int X = free_[0];
    const std::string container = NewVolume("refused.hv", 2 << 20, "pw-a", kUserA);
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &e) == 0);
        char sector[512] = {};
        memcpy(sector + 54, "FAT16   ", 8);
        sector[510] = 0x55;
        sector[511] = static_cast<char>(0xAA);
        const int fd = open(DeviceFile(X).c_str(), O_WRONLY);
        CHECK_OR_EXIT(fd >= 0 && pwrite(fd, sector, sizeof sector, 0) == 512 && fsync(fd) == 0);
        close(fd);
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &e) == -1);
        CHECK_OR_EXIT(e == ERROR_UNRECOGNIZED_VOLUME);
        CHECK_OR_EXIT(MountedMask(c) == 0);
        return 0;
    });
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(static_cast<char>('A' + X))));
    hv::files::DriveEntry entry;
    EXPECT_FALSE(hv::files::FindDrive(static_cast<char>('A' + X), &entry) && entry.registered);
    // The letter is free for the next volume.
    MountAndDismount(kUserA, X, NewVolume("next.hv", 2 << 20, "pw-a", kUserA), "pw-a");
}

// A crash may leave a volume whose file system its program refuses (or would serve read-only
// only). Its mount fails as a damaged disk and leaves nothing mounted; another user's
// repairing mount of the container is refused and mends nothing; the owner's runs the repair
// tool on his volume's device, within a memory limit sized for the volume that its peak stays
// under, and mounts the drive writable, KEPT.TXT as it was, and it stays mended. A repairing
// mount of a sound volume runs no repair tool at all.
TEST_F(HostileUsers, ADamagedFileSystemIsRepairedForItsOwnerOnly) {
    using namespace hv::volume::testing;
    const struct {
        const char* name;
        std::vector<const char*> tools;
        std::string (*make)(const std::string& image, const std::string& kept, const std::string& work);
        const char* repairer;
        const char* firstStep; // what runs before the repair tool, and how it ends
    } cases[] = {
        {"NTFS", DamagedNtfsTools(), MakeDamagedNtfs, "ntfsfix", nullptr},
        {"FAT", DamagedFatTools(), MakeDamagedFat, "fsck.fat", "the FAT server's mend step ended with 0 "},
    };
    const int X = free_[0], Y = free_[1];
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    const std::string kept = "what was fsynced before the crash\n";
    {
        const size_t logFrom = host_.Log().size();
        const std::string sound = NewVolume("sound.hv", 8 << 20, "pw-a", kUserA, FILESYS_FAT);
        InChild(kUserA, [&] {
            HANDLE h = OpenControl();
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(h, X, sound, "pw-a", 0, &e, IOCTL_MOUNT_VOLUME_REPAIRING) == 0);
            CHECK_OR_EXIT(Dismount(h, X, 0) == 0);
            return 0;
        });
        EXPECT_EQ(host_.Log().find("repairing the file system (", logFrom), std::string::npos)
            << "a repair tool ran on a sound volume: " << host_.Log();
    }
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto have = [](const char* tool) { return hv::testing::HaveProgram(tool); };
        if (!std::all_of(c.tools.begin(), c.tools.end(), have)) continue;
        const size_t logFrom = host_.Log().size();
        const std::string repaired = std::string("repairing the file system (") + c.repairer + ")";
        const std::string work = dir_ + "/" + c.name; // the user reads the image from here
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        const std::string container = NewVolume(std::string(c.name) + ".hv", 8 << 20, "pw-a", kUserA);
        DWORD err = 0;
        InChild(kUserA, [&] { return Mount(OpenControl(), X, container, "pw-a", 0, &err); });
        struct stat disk {};
        ASSERT_EQ(stat(DeviceFile(X).c_str(), &disk), 0);
        const std::string image = work + "/damaged.img";
        std::ofstream(image, std::ios::binary).flush();
        ASSERT_EQ(truncate(image.c_str(), disk.st_size), 0);
        ASSERT_EQ(c.make(image, kept, work), "");

        // Written into the user's volume: the drive's mount fails as a damaged disk.
        constexpr int kServed = 200;
        const int first = AsUser(kUserA, [&] {
            std::ifstream in(image, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            CHECK_OR_EXIT(bytes.size() == static_cast<size_t>(disk.st_size));
            const int fd = open(DeviceFile(X).c_str(), O_WRONLY);
            CHECK_OR_EXIT(fd >= 0);
            CHECK_OR_EXIT(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
            CHECK_OR_EXIT(fsync(fd) == 0);
            close(fd);
            HANDLE h = OpenControl();
            CHECK_OR_EXIT(Dismount(h, X, 0) == 0);
            DWORD e = 0;
            if (Mount(h, X, container, "pw-a", 0, &e) == 0) return kServed;
            CHECK_OR_EXIT(e == ERROR_DISK_CORRUPT);
            CHECK_OR_EXIT(MountedMask(h) == 0);
            return 0;
        });
        if (first == kServed) {
            const std::string type = MountType(drive);
            InChild(kUserA, [&] { return Dismount(OpenControl(), X, 1); });
            // The kernel's own FAT driver serves FAT drives here, damaged or not.
            if (c.make == MakeDamagedFat && type == "vfat") continue;
            ADD_FAILURE() << "the damaged drive was mounted (" << type << ")";
            continue;
        }
        EXPECT_EQ(first, 0);
        EXPECT_FALSE(IsMountPoint(drive));
        hv::files::DriveEntry entry;
        EXPECT_FALSE(hv::files::FindDrive(static_cast<char>('A' + X), &entry) && entry.registered);

        // Another user's repairing mount is refused, and leaves the volume as it was.
        InChild(kUserB, [&] {
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(OpenControl(), Y, container, "pw-a", 0, &e, IOCTL_MOUNT_VOLUME_REPAIRING) == -1);
            CHECK_OR_EXIT(e == ERROR_ACCESS_DENIED);
            return 0;
        });
        InChild(kUserA, [&] {
            DWORD e = 0;
            CHECK_OR_EXIT(Mount(OpenControl(), X, container, "pw-a", 0, &e) == -1 && e == ERROR_DISK_CORRUPT);
            return 0;
        });
        EXPECT_EQ(host_.Log().find(repaired, logFrom), std::string::npos) << host_.Log();

        // The owner's repairing mount mends it and mounts the drive writable, the file as it
        // was; and it stays mended.
        for (const DWORD code : {IOCTL_MOUNT_VOLUME_REPAIRING, IOCTL_MOUNT_VOLUME}) {
            InChild(kUserA, [&] {
                HANDLE h = OpenControl();
                DWORD e = 0;
                CHECK_OR_EXIT(Mount(h, X, container, "pw-a", 0, &e, code) == 0);
                std::string got;
                {
                    std::ifstream in(drive + "/KEPT.TXT", std::ios::binary);
                    got.assign(std::istreambuf_iterator<char>(in), {});
                }
                CHECK_OR_EXIT(got == kept);
                const std::string added = drive + "/ADDED" + std::to_string(code & 0xFF) + ".TXT";
                CHECK_OR_EXIT(std::ofstream(added, std::ios::binary).write("x", 1).flush().good());
                CHECK_OR_EXIT(Dismount(h, X, 0) == 0);
                return 0;
            });
        }
        EXPECT_NE(host_.Log().find(repaired, logFrom), std::string::npos) << host_.Log();
        if (c.firstStep) {
            EXPECT_NE(host_.Log().find(c.firstStep, logFrom), std::string::npos) << host_.Log();
        }
        std::smatch limit, peak;
        const std::string log = host_.Log().substr(logFrom);
        ASSERT_TRUE(std::regex_search(
            log, limit, std::regex(std::string(c.repairer) + " ended with [0-9]+ \\(memory limit ([0-9]+) MiB")))
            << log;
        ASSERT_TRUE(std::regex_search(log, peak, std::regex(std::string(c.repairer) + ": peak ([0-9]+) KiB"))) << log;
        const long limitMiB = std::stol(limit[1]), peakKiB = std::stol(peak[1]);
        EXPECT_LE(limitMiB, 256) << "an 8 MB volume's repair may take far less";
        EXPECT_GT(peakKiB, 0);
        EXPECT_LE(peakKiB, limitMiB * 1024);
        ++ran;
    }
    if (ran == 0) GTEST_SKIP() << "needs ntfs-3g's tools, or dosfstools and mtools with our own FAT file system";
}

// A repair that does not get on (its tool stopped here) is ended by the host's stop, which
// then ends cleanly at once, instead of waiting for the tool until its guard ends the host;
// the repairing mount fails.
TEST_F(HostileUsers, TheHostsStopEndsARepairUnderWay) {
    const int X = free_[0];
    HeldRepair held;
    HoldRepair(X, "stopped", &held);
    if (IsSkipped() || HasFailure()) return;
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    const int mounted = hv::testing::ChildEnded(held.mounter, true);
    EXPECT_TRUE(mounted == kMountEnded || mounted == kMountFailed) << "the repairing mount did not fail";
    EXPECT_NE(host_.Log().find("ended by the stop"), std::string::npos) << host_.Log();
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(static_cast<char>('A' + X))));
}

// A repair that does not get on (its tool stopped here) holds its owner's drive letter for as
// long as the repair may take (many minutes). The owner's dismount of that drive, or of all
// his drives, ends it at once: the tool is gone, the mount fails as ended, nothing of the
// drive is left and the letter takes the next volume; the dismount answers success. Another
// user's dismounts find no volume of his there and end nothing.
TEST_F(HostileUsers, TheOwnersDismountEndsARepairUnderWay) {
    const int X = free_[0];
    const char drive = static_cast<char>('A' + X);
    const auto state = [](pid_t pid) { // the process's state letter, or 0 once it is gone
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return '\0';
        const char c = line[line.rfind(')') + 2];
        return c == 'Z' || c == 'X' ? '\0' : c;
    };
    for (const DWORD code : {IOCTL_DISMOUNT_VOLUME, IOCTL_DISMOUNT_ALL}) {
        SCOPED_TRACE(code == IOCTL_DISMOUNT_VOLUME ? "dismount" : "dismount all");
        const size_t logFrom = host_.Log().size();
        HeldRepair held;
        HoldRepair(X, "held" + std::to_string(code & 0xFF), &held);
        if (IsSkipped() || HasFailure()) return;

        InChild(kUserB, [&] {
            HANDLE c = OpenControl();
            CHECK_OR_EXIT(Dismount(c, X, 1) == MOUNT_RESULT_NOT_MOUNTED);
            CHECK_OR_EXIT(Dismount(c, 0, 1, IOCTL_DISMOUNT_ALL) == 0);
            return 0;
        });
        EXPECT_EQ(state(held.tool), 'T') << "another user's dismount ended the repair: " << host_.Log();
        EXPECT_EQ(hv::testing::ChildEnded(held.mounter, false), -1) << "another user's dismount ended the mount";

        const auto start = std::chrono::steady_clock::now();
        InChild(kUserA, [&] {
            CHECK_OR_EXIT(Dismount(OpenControl(), X, 0, code) == 0);
            return 0;
        });
        // Far within the repair's own time (many minutes), however loaded the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int mounted = -1;
        while ((state(held.tool) || (mounted = hv::testing::ChildEnded(held.mounter, false)) == -1) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(state(held.tool), '\0') << "the repair tool still runs";
        if (state(held.tool)) kill(held.tool, SIGKILL); // the repair ends, and the mount with it
        if (mounted == -1) mounted = hv::testing::ChildEnded(held.mounter, true);
        EXPECT_EQ(mounted, kMountEnded) << host_.Log();
        EXPECT_NE(host_.Log().find("fsck.fat ended with 137, ended by the drive's dismount", logFrom), std::string::npos)
            << host_.Log();
        EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(drive)));
        hv::files::DriveEntry entry;
        EXPECT_FALSE(hv::files::FindDrive(drive, &entry) && entry.registered);
        MountAndDismount(kUserA, X, NewVolume("next" + std::to_string(code & 0xFF) + ".hv", 2 << 20, "pw-a", kUserA),
                         "pw-a");
    }
}

namespace {

// The fields of /proc/<pid>/status by name, each with its whole value.
std::map<std::string, std::string> ProcessStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

// What a program that reads a user's image keeps while it reads: every id (real, effective,
// saved, file system) is `id`, it is in no group, has no capability in any set nor in its
// bounding set and can gain none; its root is none of the host's (a folder of its own, or a
// root in a mount namespace of its own that holds no file of the host's configuration).
void ExpectConfined(pid_t pid, uint32_t id, const char* what) {
    SCOPED_TRACE(std::string(what) + " " + std::to_string(pid));
    const auto status = ProcessStatus(pid);
    const std::string ids = std::to_string(id) + "\t" + std::to_string(id) + "\t" + std::to_string(id) + "\t" +
                            std::to_string(id);
    EXPECT_EQ(status.count("Uid") ? status.at("Uid") : "missing", ids) << "user ids";
    EXPECT_EQ(status.count("Gid") ? status.at("Gid") : "missing", ids) << "group ids";
    EXPECT_EQ(status.count("Groups") ? status.at("Groups") : "missing", "");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(status.count(set) ? status.at(set) : "missing", "0000000000000000") << set;
    EXPECT_EQ(status.count("NoNewPrivs") ? status.at("NoNewPrivs") : "missing", "1");
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    std::error_code error;
    const std::string link = std::filesystem::read_symlink(root, error).string();
    std::string ownNs, itsNs;
    ownNs = std::filesystem::read_symlink("/proc/self/ns/mnt", error).string();
    itsNs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", error).string();
    EXPECT_TRUE(link != "/" || ownNs != itsNs) << "its root is the host's";
    struct stat st {};
    for (const char* file : {"/etc/passwd", "/etc/shadow", "/proc/1/status", "/home", "/root", "/var"})
        EXPECT_NE(lstat((root + file).c_str(), &st), 0) << file << " is in its root";
}

// Runs `argv` as the host runs a drive's FUSE program (kernel-host --fuse-program, confined
// under the drive's id `id`), this process answering its opens and its mount at `folder` as
// the host does; what it wrote (standard output and error).
std::string RunAsFuseProgram(uint32_t id, const std::string& image, const std::string& folder,
                             const std::vector<std::string>& argv) {
    int link[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return "no socket";
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    std::vector<std::string> args = {"kernel-host", "--fuse-program", std::to_string(id), image, folder};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    const pid_t runner = fork();
    if (runner == 0) {
        dup2(link[1], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(HV_BINARY_DIR "/bin/kernel-host", pointers.data());
        _exit(127);
    }
    close(link[1]);
    close(out[1]);
    const int listener = runner > 0 ? hv::kernel::ReceiveDescriptor(link[0]) : -1;
    close(link[0]);
    if (listener >= 0) {
        hv::kernel::FuseMountRules rules;
        rules.folder = folder;
        rules.id = id;
        // (The supervisor closes its copy of the image.)
        hv::kernel::SuperviseImageOpens(listener, image, open(image.c_str(), O_RDONLY | O_CLOEXEC), &rules);
        close(listener);
    }
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    if (runner > 0) waitpid(runner, nullptr, 0);
    return output;
}

} // namespace

// Finding: the FAT server gave up its capabilities, groups and root folder, but kept root's
// ids: a fault a hostile image reaches could still signal every root process; the repair
// tools parsed the user's image as root with every capability and root's tree. Each program
// that reads a user's image runs under its drive's own id (none of a user's, and another for
// each drive), with no group or capability and none of the host's tree, holding the image as
// a descriptor: two users' FAT servers while they serve, and fsck.fat held while it repairs.
// A signal to a root process is refused: from a repair tool's runner, confined as the host
// confines fsck.fat and ntfsfix, running kill(1); and from a process that makes the FAT
// server's calls, in its order.
TEST_F(HostileUsers, TheProgramsThatReadAnImageRunUnderADrivesOwnId) {
    const int X = free_[0], Y = free_[1], Z = free_[2];
    const std::string mine = NewVolume("served-a.hv", 2 << 20, "pw-a", kUserA, FILESYS_FAT);
    const std::string theirs = NewVolume("served-b.hv", 2 << 20, "pw-b", kUserB, FILESYS_FAT);
    InChild(kUserA, [&] {
        DWORD e = 0;
        return Mount(OpenControl(), X, mine, "pw-a", 0, &e);
    });
    InChild(kUserB, [&] {
        DWORD e = 0;
        return Mount(OpenControl(), Y, theirs, "pw-b", 0, &e);
    });
    const auto servers = hv::testing::FatServersOf(host_.pid());
    const auto idOf = [](int drive) { return hv::kernel::kDriveIdBase + static_cast<uint32_t>(drive); };
    if (servers.empty()) {
        InChild(kUserA, [&] { return Dismount(OpenControl(), X, 1); });
        InChild(kUserB, [&] { return Dismount(OpenControl(), Y, 1); });
        GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";
    }
    ASSERT_EQ(servers.size(), 2u) << host_.Log();
    std::set<uint32_t> ids;
    for (const auto& server : servers) {
        ids.insert(server.uid);
        const uint32_t expected = server.uid == idOf(X) ? idOf(X) : idOf(Y);
        ExpectConfined(server.pid, expected, "a FAT server");
        // It holds its drive's disk file.
        bool holds = false;
        std::error_code error;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid) + "/fd", error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            holds = holds || target == DeviceFile(X) || target == DeviceFile(Y);
        }
        EXPECT_TRUE(holds) << "the server " << server.pid << " holds no disk file";
    }
    EXPECT_EQ(ids, (std::set<uint32_t>{idOf(X), idOf(Y)})) << "each drive's server has its drive's own id";
    InChild(kUserA, [&] { return Dismount(OpenControl(), X, 0); });
    InChild(kUserB, [&] { return Dismount(OpenControl(), Y, 0); });

    // A root process that nobody should be able to signal but root.
    const pid_t victim = fork();
    if (victim == 0) {
        for (;;) pause();
    }
    ASSERT_GT(victim, 0);
    const auto alive = [&] {
        std::ifstream in("/proc/" + std::to_string(victim) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' && line[end + 2] != 'T';
    };

    // The repair tools' runner, as the host runs fsck.fat and ntfsfix: kill(1) in their place.
    {
        const std::string image = dir_ + "/probe.img";
        std::ofstream(image).put('x');
        std::string output;
        const int code = hv::testing::RunCommand({HV_BINARY_DIR "/bin/kernel-host", "--bounded", "268435456",
                                                  "--confined", std::to_string(idOf(Z)), image, "/bin/sh", "-c",
                                                  "kill -KILL " + std::to_string(victim) + " && echo KILLED; id -u; "
                                                  "test -e /etc/passwd && echo PASSWD; head -c1 " + image},
                                                 &output);
        EXPECT_NE(code, 128 + SIGKILL);
        EXPECT_TRUE(alive()) << "a confined repair tool killed a root process: " << output;
        EXPECT_EQ(output.find("KILLED"), std::string::npos) << output;
        EXPECT_NE(output.find("Operation not permitted"), std::string::npos) << output;
        EXPECT_NE(output.find(std::to_string(idOf(Z))), std::string::npos) << output;
        EXPECT_EQ(output.find("PASSWD"), std::string::npos) << output;
        // The image's name opens the image itself, of root's alone (0644 here, root's).
        EXPECT_NE(output.find("\nx"), std::string::npos) << output;
    }
    // A process that makes the FAT server's calls in its order: an empty root, then the
    // drive's id.
    {
        const pid_t prober = fork();
        if (prober == 0) {
            std::string why;
            if (!hv::kernel::EnterEmptyRoot(&why) || !hv::kernel::DropToId(idOf(Z), &why)) _exit(2);
            _exit(kill(victim, SIGKILL) == 0 ? 1 : errno == EPERM ? 0 : 3);
        }
        ASSERT_GT(prober, 0);
        int status = 0;
        ASSERT_EQ(waitpid(prober, &status, 0), prober);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe ended with " << status;
        EXPECT_TRUE(alive()) << "a process confined as the FAT server killed a root process";
    }
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);

    // fsck.fat, held while it repairs a damaged FAT volume of user A.
    HeldRepair held;
    HoldRepair(Z, "confined", &held);
    if (IsSkipped() || HasFailure()) return;
    ExpectConfined(held.tool, idOf(Z), "fsck.fat");
    // It was stopped as it started, perhaps before its open of the image: let go a moment at a
    // time until it holds the image (or has ended).
    const auto holdsImage = [&] {
        std::error_code error;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(held.tool) + "/fd", error))
            if (std::filesystem::read_symlink(fd.path(), error).string() == DeviceFile(Z)) return true;
        return false;
    };
    bool holds = holdsImage();
    for (int i = 0; i < 1000 && !holds && Stopped(held.tool); ++i) {
        kill(held.tool, SIGCONT);
        usleep(200);
        kill(held.tool, SIGSTOP);
        holds = holdsImage();
    }
    if (holds) {
        ExpectConfined(held.tool, idOf(Z), "fsck.fat, holding the image");
    } else {
        EXPECT_FALSE(Stopped(held.tool)) << "fsck.fat holds no descriptor of the volume's disk file";
    }
    InChild(kUserA, [&] { return Dismount(OpenControl(), Z, 0); });
    kill(held.tool, SIGKILL);
    hv::testing::ChildEnded(held.mounter, true);
}

// Finding: ntfs-3g parsed the user's NTFS image as root, with every capability and root's
// tree, while it served his drive. It runs under its drive's own id now, with no group or
// capability and none of the host's tree, holding its image as a descriptor that the host
// handed it, and the host makes its FUSE mount at the drive's folder for it: the drive
// serves its owner, a killed ntfs-3g leaves it answering ENOTCONN, and a signal to a root
// process from a program confined as the host confines ntfs-3g (the host's own runner, with
// kill(1) in ntfs-3g's place) is refused.
TEST_F(HostileUsers, AnNtfsDrivesProgramRunsUnderItsDrivesOwnId) {
    for (const char* tool : {"mkntfs", "ntfs-3g"})
        if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const int X = free_[0], Z = free_[2];
    const auto idOf = [](int drive) { return hv::kernel::kDriveIdBase + static_cast<uint32_t>(drive); };
    // Formatted NTFS by mkntfs through the host, as users make them.
    InitVolumeApplication(nullptr);
    ASSERT_EQ(ConnectDriver(), 0);
    const std::string container = NewVolume("ntfs-served.hv", 8 << 20, "pw-a", kUserA, FILESYS_NTFS);
    DisconnectDriver();
    if (HasFailure()) return;
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    InChild(kUserA, [&] {
        DWORD e = 0;
        CHECK_OR_EXIT(Mount(OpenControl(), X, container, "pw-a", 0, &e) == 0);
        // Its drive serves its owner as ever.
        const int fd = open((drive + "/mine.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        CHECK_OR_EXIT(fd >= 0 && write(fd, "mine", 4) == 4 && fsync(fd) == 0 && close(fd) == 0);
        struct stat st {};
        CHECK_OR_EXIT(stat((drive + "/mine.txt").c_str(), &st) == 0 && st.st_uid == kUserA);
        return 0;
    });
    // The host's ntfs-3g, serving the drive.
    pid_t served = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto status = ProcessStatus(std::stoi(name));
        if (status.count("Name") && status.at("Name") == "ntfs-3g" && status.count("PPid") &&
            status.at("PPid") == std::to_string(host_.pid()))
            served = std::stoi(name);
    }
    ASSERT_GT(served, 0) << "no ntfs-3g of the host: " << host_.Log();
    ExpectConfined(served, idOf(X), "ntfs-3g");
    // It holds the drive's disk file (or the loop device in front of it), and nothing of the
    // container's folder is in its root.
    bool holds = false;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(served) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        std::string backing = target;
        if (target.rfind("/dev/loop", 0) == 0) {
            std::ifstream in("/sys/block/" + target.substr(5) + "/loop/backing_file");
            std::getline(in, backing);
        }
        holds = holds || backing == DeviceFile(X);
    }
    EXPECT_TRUE(holds) << "ntfs-3g holds no descriptor of the volume's disk file";
    struct stat st {};
    const std::string root = "/proc/" + std::to_string(served) + "/root";
    EXPECT_NE(lstat((root + container).c_str(), &st), 0) << "the container is in its root";
    EXPECT_NE(lstat((root + dir_).c_str(), &st), 0) << "the container's folder is in its root";
    // The mount is the host's, at the drive's folder, inert, for the owner's files.
    std::string line;
    {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string l; std::getline(in, l);)
            if (l.find(" " + drive + " ") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find("nodev"), std::string::npos) << line;
    EXPECT_NE(line.find("nosuid"), std::string::npos) << line;
    EXPECT_NE(line.find("user_id=" + std::to_string(idOf(X))), std::string::npos) << line;
    // Killed, it leaves the drive answering ENOTCONN to everybody, root too (the host kept
    // no copy of its FUSE connection), and the owner's dismount takes the drive away.
    ASSERT_EQ(kill(served, SIGKILL), 0);
    int gone = 0;
    for (int i = 0; i < 30000 && gone != ENOTCONN; ++i) {
        gone = stat((drive + "/mine.txt").c_str(), &st) == 0 ? 0 : errno;
        if (gone != ENOTCONN) usleep(1000);
    }
    EXPECT_EQ(gone, ENOTCONN) << strerror(gone);
    InChild(kUserA, [&] { return Dismount(OpenControl(), X, 0); });
    EXPECT_NE(kill(served, 0), 0) << "ntfs-3g outlived its drive";

    // A root process that nobody should be able to signal but root.
    const pid_t victim = fork();
    if (victim == 0) {
        for (;;)
            pause();
    }
    ASSERT_GT(victim, 0);
    const auto alive = [&] {
        std::ifstream in("/proc/" + std::to_string(victim) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
               stat[end + 2] != 'T';
    };
    // The host's runner of ntfs-3g, with kill(1) in its place: its watch comes to this
    // process (as it comes to the host), which answers its opens as the host does.
    const std::string image = dir_ + "/probe-ntfs.img", folder = dir_ + "/probe-folder";
    std::ofstream(image).put('x');
    const std::string id = std::to_string(idOf(Z));
    const std::string output = RunAsFuseProgram(idOf(Z), image, folder,
                                                {"/bin/sh", "-c",
                                                 "kill -KILL " + std::to_string(victim) +
                                                     " && echo KILLED; id -u; test -e /etc/shadow && "
                                                     "echo SHADOW; test -e " +
                                                     container + " && echo TREE; head -c1 " + image});
    EXPECT_TRUE(alive()) << "a program confined as ntfs-3g killed a root process: " << output;
    EXPECT_EQ(output.find("KILLED"), std::string::npos) << output;
    EXPECT_NE(output.find("Operation not permitted"), std::string::npos) << output;
    EXPECT_NE(output.find(id), std::string::npos) << output;
    EXPECT_EQ(output.find("SHADOW"), std::string::npos) << output;
    EXPECT_EQ(output.find("TREE"), std::string::npos) << output;
    // The image's name opens the image itself.
    EXPECT_NE(output.find("\nx"), std::string::npos) << output;
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
}

// Finding: ntfs-3g made its own mount(2), as root. The host makes it now, for the confined
// program: only its drive's, at the drive's folder, a FUSE mount for its own connection under
// the drive's id, nodev and nosuid whatever it asks, once. A program in ntfs-3g's place asks
// for every other mount (another folder, another file system, a bind, another id, options
// that are not ours, fuseblk on a file), each refused, then its drive's, which stands at
// the folder for its connection.
TEST_F(HostileUsers, AConfinedFileSystemProgramHasOnlyItsDrivesMountMade) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const uint32_t id = hv::kernel::kDriveIdBase + static_cast<uint32_t>(free_[2]);
    const std::string image = dir_ + "/probe-fuse.img", folder = dir_ + "/probe-drive";
    std::ofstream(image).put('x');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string script = R"(
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
folder, image = sys.argv[1], sys.argv[2]
def mount(name, source, target, kind, flags, options):
    made = libc.mount(source.encode(), target.encode(), kind.encode(), ctypes.c_ulong(flags), options.encode())
    print(name, 0 if made == 0 else ctypes.get_errno(), flush=True)
fd = os.open("/dev/fuse", os.O_RDWR)
own = "fd=%d,rootmode=40000,user_id=%d,group_id=%d" % (fd, os.getuid(), os.getgid())
mount("other-folder", image, "/usr", "fuse", 6, own)
mount("other-kind", image, folder, "tmpfs", 6, own)
mount("bind", image, folder, "fuse", 6 | 4096, own)
mount("root-id", image, folder, "fuse", 6, "fd=%d,rootmode=40000,user_id=0,group_id=0" % fd)
mount("foreign-option", image, folder, "fuse", 6, own + ",context=system_u:object_r:tmp_t:s0")
mount("blksize-on-fuse", image, folder, "fuse", 6, own + ",blksize=512")
mount("fuseblk-on-file", image, folder, "fuseblk", 6, own)
mount("drive", image, folder, "fuse", 0, own + ",allow_other")
mount("again", image, folder, "fuse", 6, own)
)";
    const std::string output =
        RunAsFuseProgram(id, image, folder, {"/usr/bin/python3", "-c", script, folder, image});
    std::string line;
    {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string l; std::getline(in, l);)
            if (l.find(" " + folder + " ") != std::string::npos) line = l;
    }
    if (!line.empty()) umount2(folder.c_str(), MNT_DETACH);
    for (const char* refused : {"other-folder", "other-kind", "bind", "root-id", "foreign-option",
                                "blksize-on-fuse", "fuseblk-on-file", "again"})
        EXPECT_NE(output.find(std::string(refused) + " " + std::to_string(EPERM) + "\n"), std::string::npos)
            << refused << ": " << output;
    EXPECT_NE(output.find("drive 0\n"), std::string::npos) << output;
    // The drive's mount, in the host's tree, inert though the program asked for no flag.
    EXPECT_NE(line.find(" - fuse "), std::string::npos) << line;
    EXPECT_NE(line.find("nodev"), std::string::npos) << line;
    EXPECT_NE(line.find("nosuid"), std::string::npos) << line;
    EXPECT_NE(line.find("user_id=" + std::to_string(id) + ",group_id=" + std::to_string(id)),
              std::string::npos)
        << line;
    // Nothing else of the host's tree got a mount.
    std::ifstream in("/proc/self/mountinfo");
    for (std::string l; std::getline(in, l);)
        EXPECT_EQ(l.find(image), std::string::npos) << l;
}

// Finding: one user mounts volume after volume until every letter and much of the host's
// locked memory is his. His ninth mount is refused ("too many volumes mounted": not enough
// quota); another user still mounts.
// Finding: every user sees every process's arguments. The FAT drive's server named the
// drive's owner in its own, and then its drive (its folder and disk file); it takes them
// from its standard input now, the owner from the disk file, and its files are his.
TEST_F(HostileUsers, AFatDrivesServerNamesNoOwnerOrDriveInItsArguments) {
    const int X = free_[0];
    const std::string container = NewVolume("owned.hv", 2 << 20, "pw-a", kUserA, FILESYS_FAT);
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD err = 0;
        CHECK_OR_EXIT(Mount(c, X, container, "pw-a", 0, &err) == 0);
        return 0;
    });
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + X));
    std::vector<std::string> args;
    for (const auto& server : hv::testing::FatServersOf(host_.pid())) {
        std::ifstream in("/proc/" + std::to_string(server.pid) + "/cmdline", std::ios::binary);
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    }
    struct stat folder {};
    const bool mounted = IsMountPoint(drive) && stat(drive.c_str(), &folder) == 0;
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        CHECK_OR_EXIT(Dismount(c, X, 0) == 0);
        return 0;
    });
    ASSERT_TRUE(mounted) << host_.Log();
    if (args.empty()) GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";
    EXPECT_EQ(args.size(), 2u) << "kernel-host --fat-server";
    const std::string letter = std::string(1, static_cast<char>('A' + X));
    for (const std::string& arg : args) {
        EXPECT_EQ(arg.find(std::to_string(kUserA)), std::string::npos) << arg;
        EXPECT_EQ(arg.find("/drives/" + letter), std::string::npos) << arg;
        EXPECT_EQ(arg.find("Volume" + letter), std::string::npos) << arg;
    }
    EXPECT_EQ(folder.st_uid, kUserA);
    EXPECT_EQ(folder.st_gid, kUserA);
}

TEST_F(HostileUsers, AUserMountsAtMostEightVolumes) {
    const DWORD used = GetLogicalDrives();
    std::vector<int> letters;
    for (int d = 25; d >= 3; --d)
        if (!(used & (1u << d))) letters.push_back(d);
    if (letters.size() < 10) GTEST_SKIP() << "needs ten free drive letters, has " << letters.size();
    std::vector<std::string> volumes;
    for (int i = 0; i < 9; ++i)
        volumes.push_back(NewVolume("many" + std::to_string(i) + ".hv", 64 * KB, "pw-a", kUserA));
    const std::string victims = NewVolume("victim.hv", 64 * KB, "pw-b", kUserB);
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD err = 0;
        for (int i = 0; i < 8; ++i)
            CHECK_OR_EXIT(Mount(c, letters[i], volumes[i], "pw-a", 0, &err) == 0);
        CHECK_OR_EXIT(Mount(c, letters[8], volumes[8], "pw-a", 0, &err) == -1 && err == ERROR_NOT_ENOUGH_QUOTA);
        CHECK_OR_EXIT(MountedMask(c) != 0 && !(MountedMask(c) & (1u << letters[8])));
        return 0;
    });
    InChild(kUserB, [&] {
        HANDLE c = OpenControl();
        DWORD err = 0;
        CHECK_OR_EXIT(Mount(c, letters[9], victims, "pw-b", 0, &err) == 0);
        CHECK_OR_EXIT(Dismount(c, letters[9], 0) == 0);
        return 0;
    });
    // One dismounted, the ninth mounts.
    InChild(kUserA, [&] {
        HANDLE c = OpenControl();
        DWORD err = 0;
        CHECK_OR_EXIT(Dismount(c, letters[0], 0) == 0);
        CHECK_OR_EXIT(Mount(c, letters[8], volumes[8], "pw-a", 0, &err) == 0);
        CHECK_OR_EXIT(Dismount(c, 0, 0, IOCTL_DISMOUNT_ALL) == 0);
        return 0;
    });
    EXPECT_TRUE(ListAnswersAtOnce(kUserB));
}

// Finding: wrong-password mounts derive keys for every header they try. Four connections of
// them by one user hold no other user's request: his list answers with a median well under
// the time of one trial (the median is printed).
TEST_F(HostileUsers, KeyTrialsOfOneUserDoNotHoldAnothersRequests) {
    const std::string theirs = NewVolume("trials.hv", 64 * KB, "pw-a", kUserA);
    // The triers say when they begin, and try until told to stop (the pipe's end closed).
    int started[2], stop[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(stop), 0);
    const auto stopped = [&] {
        pollfd p{stop[0], POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    };
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<pid_t> triers;
    for (int i = 0; i < 4; ++i) {
        triers.push_back(hv::testing::StartAsUser(kUserA, kUserA, [&, i] {
            close(started[0]);
            close(stop[1]);
            HANDLE c = OpenControl();
            DWORD err = 0;
            int tries = 0;
            CHECK_OR_EXIT(write(started[1], "t", 1) == 1);
            while (!stopped() && std::chrono::steady_clock::now() < bound) {
                // Two of them share a letter: the one that finds it being mounted is told so.
                const int r = Mount(c, free_[i % 3], theirs, "wrong", 0, &err);
                if (r != MOUNT_RESULT_WRONG_PASSWORD && !(r == -1 && err == ERROR_ALREADY_EXISTS)) {
                    fprintf(stderr, "a wrong-password mount answered %d (error %u)\n", r, err);
                    return 2;
                }
                ++tries;
            }
            return tries > 0 ? 0 : 3;
        }));
    }
    close(started[1]);
    close(stop[0]);
    // The trials under way: every trier has begun, however busy the machine is.
    char begun[4];
    size_t seen = 0;
    while (seen < sizeof begun) {
        pollfd p{started[0], POLLIN, 0};
        if (poll(&p, 1, 120 * 1000) <= 0) break;
        const ssize_t n = read(started[0], begun + seen, sizeof begun - seen);
        if (n <= 0) break;
        seen += static_cast<size_t>(n);
    }
    close(started[0]);
    EXPECT_EQ(seen, sizeof begun) << "the triers did not begin";
    InChild(kUserB, [&] {
        HANDLE c = OpenControl();
        std::vector<long> micros;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3700);
        while (std::chrono::steady_clock::now() < until) {
            const auto start = std::chrono::steady_clock::now();
            CHECK_OR_EXIT(MountedMask(c) == 0);
            micros.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count()));
            usleep(10 * 1000);
        }
        CHECK_OR_EXIT(micros.size() >= 20);
        std::sort(micros.begin(), micros.end());
        const long median = micros[micros.size() / 2];
        fprintf(stderr, "another user's list during wrong-password mounts: median %ld us, max %ld us (%zu lists)\n",
                median, micros.back(), micros.size());
        CHECK_OR_EXIT(median < 40 * 1000);
        return 0;
    });
    close(stop[1]);
    for (pid_t pid : triers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a trier ended " << status;
    }
}

namespace {
// A field of /proc/<pid>/status in kB ("VmRSS", "VmLck"); -1 when it is not there.
long StatusKb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}
} // namespace

// Finding: opening one's own disk file again and again grew the host's locked memory
// without bound, and it was never given back. 20 processes of one user open his disk file
// 20,000 times each (each holding up to 100 at once, so the user's cap of 1024 refuses
// many), then everything is closed and the volume dismounted: the host's resident and
// locked memory come back to within 16 MiB of where they were. The figures are printed.
TEST_F(HostileUsers, OpensOfDiskFilesGiveTheirMemoryBack) {
    const int X = free_[0];
    const std::string theirs = NewVolume("opens20.hv", 128 * KB, "pw-a", kUserA);
    const int pid = host_.pid();
    auto mountDismount = [&](bool mount) {
        InChild(kUserA, [&] {
            DWORD err = 0;
            HANDLE c = OpenControl();
            return mount ? Mount(c, X, theirs, "pw-a", 0, &err) : Dismount(c, X, 0);
        });
    };
    long rssPeak = 0, lockedPeak = 0, threadsPeak = 0;
    // 20 processes of the user open his disk file `opens` times each; the peaks are sampled.
    auto attack = [&](int opens) {
        std::vector<pid_t> openers;
        for (int p = 0; p < 20; ++p) {
            openers.push_back(hv::testing::StartAsUser(kUserA, kUserA, [&] {
                std::vector<int> held;
                for (int i = 0; i < opens; ++i) {
                    const int fd = open(DeviceFile(X).c_str(), O_RDONLY);
                    if (fd < 0 && errno != EMFILE) return 2; // the cap: "too many open files"
                    if (fd >= 0) held.push_back(fd);
                    if (fd < 0 || held.size() >= 100) {
                        for (int h : held) close(h);
                        held.clear();
                    }
                }
                for (int h : held) close(h);
                return 0;
            }));
        }
        std::vector<int> ended(openers.size(), -1);
        for (bool running = true; running;) {
            rssPeak = std::max(rssPeak, StatusKb(pid, "VmRSS"));
            lockedPeak = std::max(lockedPeak, StatusKb(pid, "VmLck"));
            threadsPeak = std::max(threadsPeak, StatusKb(pid, "Threads"));
            running = false;
            for (size_t i = 0; i < openers.size(); ++i) {
                if (ended[i] < 0) ended[i] = hv::testing::ChildEnded(openers[i], false);
                running = running || ended[i] < 0;
            }
            if (running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int code : ended) EXPECT_EQ(code, 0);
    };
    const long rssCold = StatusKb(pid, "VmRSS"), lockedCold = StatusKb(pid, "VmLck");
    // The host settles first: a round like the measured one grows what a busy host keeps
    // when idle (the serving threads' request buffers, the C library's cache of ended
    // threads' stacks, up to 40 MiB, locked like all the host's memory), as any busy volume
    // does. A shorter round reached fewer threads at its peak on a loaded machine, and the
    // stacks the measured round's extra threads left in that cache read as a leak.
    mountDismount(true);
    attack(20000);
    mountDismount(false);
    const long rss0 = StatusKb(pid, "VmRSS"), locked0 = StatusKb(pid, "VmLck");
    const long threads0 = StatusKb(pid, "Threads");
    mountDismount(true);
    rssPeak = rss0;
    lockedPeak = locked0;
    const auto start = std::chrono::steady_clock::now();
    attack(20000);
    const auto took = std::chrono::steady_clock::now() - start;
    const long rssClosed = StatusKb(pid, "VmRSS"), lockedClosed = StatusKb(pid, "VmLck");
    mountDismount(false);
    // The releases reach the host after the closes: wait for the memory to come back, bounded.
    long rss = 0, locked = 0;
    for (int i = 0; i < 200; ++i) {
        rss = StatusKb(pid, "VmRSS");
        locked = StatusKb(pid, "VmLck");
        if (rss <= rss0 + 16 * 1024 && locked <= locked0 + 16 * 1024) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    printf("host before any open: resident %ld kB, locked %ld kB; settled: %ld threads, resident %ld kB, locked %ld "
           "kB\n",
           rssCold, lockedCold, threads0, rss0, locked0);
    printf("20 x 20,000 opens in %lld ms: resident peak %ld kB, %ld kB once closed, %ld kB dismounted; locked peak "
           "%ld kB, %ld kB once closed, %ld kB dismounted; %ld threads (%ld at the peak)\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), rssPeak,
           rssClosed, rss, lockedPeak, lockedClosed, locked, StatusKb(pid, "Threads"), threadsPeak);
    // A sanitizer build keeps freed memory in quarantine and locks nothing: no bound to see.
    // Extra serving threads started by the burst hold their receive buffers in mappings of
    // their own, given back when the threads end; the C library keeps the ended threads'
    // stacks for the next ones.
    if (StatusKb(pid, "VmSize") < (64L << 20)) {
        EXPECT_LE(rss, rss0 + 16 * 1024);
        EXPECT_LE(locked, locked0 + 16 * 1024);
    }
    ASSERT_TRUE(host_.pid() && kill(host_.pid(), 0) == 0) << "the host is gone: " << host_.Log();
}

namespace {

// Whether the process has not ended: alive, or its main thread ended (a zombie) while another
// of its threads has not (a thread that waits in the kernel keeps the process and what it
// holds).
bool ProcessOrThreadsLive(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto state = [](const std::string& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        const size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '\0';
    };
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
        const char s = state(task.path() / "stat");
        if (s && s != 'Z' && s != 'X') return true;
    }
    return false;
}

// The pid that the service's host answers on its service socket (0: none answers).
int ServiceHostPid(const std::string& name) {
    const std::string path = hv::locations::RunDir() + "/services/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pid = 0;
    char buf[64] = {};
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        recv(fd, buf, sizeof buf - 1, 0) > 0)
        sscanf(buf, "running %d", &pid);
    if (fd >= 0) close(fd);
    return pid;
}

// Root's stop, status and start of the driver's service while a mount request of a user waits
// on a lookup that a FUSE file system holds: the user's own (other users let in), which holds
// the lookups of names it does not have, or, with `hold_everything`, one that answers no
// request at all once the request is under way (not even of what the kernel knows already).
// `request_path` gives the request's path for the test's folder and the file system's. The
// stop ends the host or says truly that it did not, and two hosts never run at once; with
// `must_end` the stop ends the host.
void StopWhileALookupIsHeld(
    const std::function<std::string(const std::string& dir, const std::string& fs)>& request_path,
    bool must_end, bool hold_everything = false) {
    std::string error;
    ASSERT_TRUE(hv::testing::InstallKernelFiles("marrowin.sys", &error)) << error;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    const std::string module = hv::kernel::DriverInstallDir() + "/marrowin.sys";
    SC_HANDLE service = CreateService(manager, "marrowin", "marrowin", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, module.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartService(service, 0, nullptr)) << GetLastError();
    const int first = ServiceHostPid("marrowin");
    ASSERT_GT(first, 0);

    // The user's file system, its lookups held, and a mount request of his through it.
    const std::string dir = hv::testing::MakeTempDir("held");
    chmod(dir.c_str(), 0755);
    const std::string plain = dir + "/plain.bin";
    std::ofstream(plain) << "not a volume";
    StallingFileSystem fs;
    std::optional<hv::testing::StallingMount> all;
    std::string folder = dir + "/fs";
    if (hold_everything) {
        all.emplace();
        ASSERT_EQ(all->Unavailable(), "");
        folder = all->MountPoint();
    } else {
        ASSERT_TRUE(ServeOnStallingFileSystem(fs, plain, folder, kUserA))
            << "the user's file system did not mount";
        fs.HoldLookups();
    }
    int drive = 25;
    for (const DWORD used = GetLogicalDrives(); drive > 3 && (used & (1u << drive)); --drive) {
    }
    const std::string request = request_path(dir, folder);
    if (all) all->Stall();
    const pid_t mounter = hv::testing::StartAsUser(kUserA, kUserA, [&] {
        alarm(180);
        DWORD e = 0;
        Mount(OpenControl(), drive, request, "pw-a", 0, &e);
        return 0;
    });
    ASSERT_GT(mounter, 0);
    ASSERT_TRUE(all ? all->Held(60 * 1000) : fs.WaitForStalledReads(1))
        << "the mount did not look up the held path";

    SERVICE_STATUS st{};
    const auto stopStart = std::chrono::steady_clock::now();
    std::string others;
    const bool stopped = hv::services::StopWithVolumes(service, &st, &others);
    const DWORD stopError = stopped ? 0 : GetLastError();
    const long stopTook = MillisSince(stopStart);
    const bool firstLives = ProcessOrThreadsLive(first);
    printf("the stop answered %s after %ld ms; the first host %s\n", stopped ? "success" : "failure", stopTook,
           firstLives ? "lives" : "has ended");
    if (must_end) {
        EXPECT_TRUE(stopped) << "the stop failed: " << stopError;
        EXPECT_FALSE(firstLives) << "the stop did not end the host";
    }
    if (stopped) {
        EXPECT_FALSE(firstLives) << "the stop answered success while the host lives";
    } else {
        EXPECT_EQ(stopError, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    }
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState == SERVICE_STOPPED, !firstLives)
        << "the service's status (" << status.dwCurrentState << ") does not say whether the host lives";
    const bool started = StartService(service, 0, nullptr);
    const DWORD startError = started ? 0 : GetLastError();
    const bool stillLives = ProcessOrThreadsLive(first);
    EXPECT_FALSE(started && stillLives) << "a second host runs beside the first";
    if (!started) {
        EXPECT_EQ(startError, static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    } else {
        EXPECT_NE(ServiceHostPid("marrowin"), first);
    }

    // Let everything go.
    fs.Release();
    if (all) all->Answer();
    for (int i = 0; i < 3000 && ProcessOrThreadsLive(first); ++i) usleep(10 * 1000);
    EXPECT_FALSE(ProcessOrThreadsLive(first)) << "the first host did not end once the lookup was let go";
    hv::testing::ChildEnded(mounter, true);
    hv::services::StopWithVolumes(service, &st, &others);
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    hv::registry::CloseHives();
    fs.Stop();
}

} // namespace

// Finding: a user's FUSE file system (mounted for every user, as user_allow_other lets him)
// held the lookup of a path that a mount request of his ran through. The host's thread waited
// there before any file was open, where the stop's guard (which aborted only the connections
// under open files) did not reach it; the service's stop answered success while the old host
// stayed, a zombie with that thread waiting, and the service's start ran a second host beside
// it. Now the stop ends the host (the guard aborts the connections along the paths still
// being opened) or says truly that it did not, the service's status agrees, and no second
// host runs while the first lives. Through the services layer, as root's stop (of the driver
// with its volumes), status and start are.
TEST(HostStop, ALookupHeldByAUsersFileSystemLeavesNoSecondHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host runs as root and the test acts as another user";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse for the user's file system";
    StopWhileALookupIsHeld(
        [](const std::string&, const std::string& fs) { return fs + "/held/container.hv"; }, false);
}

// The same lookup held, reached through symbolic links: the stop ends the host however the
// path is spelled, through a link to the file system's folder or through a link whose target
// runs through another link (relative, in a folder of its own). And through a link to a file
// system that answers nothing at all: the host learns which file system each step of the
// path looks into without asking it anything.
TEST(HostStop, ALookupHeldThroughLinksStillEndsTheHost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host runs as root and the test acts as another user";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse for the user's file system";
    // A link of the user's at `at`, its folder made.
    const auto link = [](const std::string& target, const std::string& at) {
        mkdir(std::filesystem::path(at).parent_path().c_str(), 0755);
        EXPECT_EQ(symlink(target.c_str(), at.c_str()), 0) << at << ": " << strerror(errno);
        EXPECT_EQ(lchown(at.c_str(), kUserA, kUserA), 0) << at << ": " << strerror(errno);
    };
    const struct {
        const char* what;
        std::function<std::string(const std::string& dir, const std::string& fs)> request;
        bool hold_everything;
    } rows[] = {
        {"a link to the file system's folder",
         [&](const std::string& dir, const std::string& fs) {
             link(fs, dir + "/x/link");
             return dir + "/x/link/held/container.hv";
         },
         false},
        {"a link whose target runs through a link",
         [&](const std::string& dir, const std::string& fs) {
             link(fs, dir + "/x/inner");
             link("../x/inner/held", dir + "/y/outer");
             return dir + "/y/outer/container.hv";
         },
         false},
        {"a link to a file system that answers nothing",
         [&](const std::string& dir, const std::string& fs) {
             link(fs, dir + "/x/link");
             return dir + "/x/link/held/container.hv";
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StopWhileALookupIsHeld(row.request, true, row.hold_everything);
    }
}
