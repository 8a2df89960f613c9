// The real kernel host (as root, with the Marrowin driver and its disk files) against
// ordinary users who speak its socket's framing directly, each from a process of its own:
// connections beyond the caps, announcements beyond the largest record, stalled requests,
// garbage, the mount password looked for in a core of the host, and the disk and drive
// folders seen by the volume's owner and by another user. After every row another user's
// list request must be answered within a second. Then a stress run, children of the host
// that end with it, and run folders the host must refuse.
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/kernel/tests/raw_client.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/device_io.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/format.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

using hv::testing::Frame;
using hv::testing::RawClient;
using hv::testing::ReplyFrame;
using Clock = std::chrono::steady_clock;

namespace {

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        hv::files::SetDeviceOpener(win32::OpenDevice);
        ASSERT_EQ(StartRandomPool(), 0);
    }
    void TearDown() override { StopRandomPool(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

struct User {
    uid_t uid;
    gid_t gid;
};
constexpr User kUserA{65534, 65534}; // nobody
constexpr User kUserB{4242, 4242};   // a user without a name
constexpr int kDrive = 'M' - 'A';
constexpr int32_t kTooMany = static_cast<int32_t>(0xC000011F), kInvalidParameter = static_cast<int32_t>(0xC000000D),
                  kInvalidRequest = static_cast<int32_t>(0xC0000010);

long Since(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string ControlSocket() { return hv::locations::RunDir() + "/Marrowin"; }
std::string DisksDir() { return hv::locations::RunDir() + "/disks"; }
std::string DiskFile() { return DisksDir() + "/MarrowinVolume" + static_cast<char>('A' + kDrive); }
std::string DriveRecord() { return hv::locations::DrivesDir() + "/" + static_cast<char>('A' + kDrive) + ".drive"; }

bool IsMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos) return true;
    return false;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmLck").
long StatusKb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

pid_t Start(User user, const std::function<int()>& body) {
    return hv::testing::StartAsUser(user.uid, user.gid, body);
}

// Runs `body` as `user` in a child process and answers its exit code. The body may call
// `hold()` once its attack is in place: `meanwhile` then runs here before the body goes on.
using Hold = std::function<void()>;
int RunAs(User user, const std::function<int(const Hold&)>& body, const std::function<void()>& meanwhile = {}) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return -1;
    const pid_t pid = Start(user, [&] {
        close(ready[0]);
        close(go[1]);
        return body([&] {
            char c = 1;
            if (write(ready[1], &c, 1) == 1) {
                ssize_t r = read(go[0], &c, 1);
                (void)r;
            }
        });
    });
    if (pid < 0) return -1;
    close(ready[1]);
    close(go[0]);
    char c;
    if (read(ready[0], &c, 1) == 1 && meanwhile) meanwhile();
    close(go[1]);
    close(ready[0]);
    return hv::testing::ChildEnded(pid, true);
}

// A list request on a fresh connection: true when answered within `ms`.
bool ListWithin(int ms) {
    const auto start = Clock::now();
    RawClient client(ControlSocket(), ms);
    if (!client.open()) return false;
    MountedVolumeList list{};
    ReplyFrame reply{};
    std::vector<uint8_t> out;
    const int left = ms - static_cast<int>(Since(start));
    return left > 0 &&
           client.Call(Frame(IOCTL_LIST_MOUNTED, sizeof list, sizeof list), &list, sizeof list, &reply, &out, left) &&
           reply.status == 0 && out.size() == sizeof list && Since(start) <= ms;
}

bool ServedWithinASecond(User user) {
    return RunAs(user, [](const Hold&) { return ListWithin(1000) ? 0 : 1; }) == 0;
}

VolumeMountRequest MountRecord(const std::string& path, const std::string& password, int drive) {
    VolumeMountRequest r{};
    for (size_t i = 0; i < path.size() && i + 1 < MARROWIN_MAX_PATH; ++i) r.wszVolume[i] = path[i];
    memcpy(r.szPassword, password.data(), std::min(password.size(), sizeof r.szPassword - 1));
    r.nPasswordLen = static_cast<int32_t>(password.size());
    r.nDosDriveNo = drive;
    return r;
}

// Mount and dismount through the client calls, as the calling process's user.
int Mount(const std::string& path, const std::string& password, int drive = kDrive) {
    HANDLE control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) return -1;
    VolumeMountRequest r = MountRecord(path, password, drive);
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(control, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr);
    explicit_bzero(r.szPassword, sizeof r.szPassword);
    CloseHandle(control);
    return ok ? r.nReturnCode : -1;
}

int Dismount(int drive = kDrive, int force = 1) {
    HANDLE control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) return -1;
    DriveDismountRequest r{drive, force, 0};
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(control, IOCTL_DISMOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr);
    CloseHandle(control);
    return ok ? r.nReturnCode : -1;
}

std::string RandomText(const char* prefix) {
    std::random_device device;
    std::ostringstream s;
    s << prefix << std::hex << device() << device();
    return s.str();
}

// How often `needle` occurs in the file.
int Occurrences(const std::string& file, const std::string& needle) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(needle.size() + (1 << 20));
    size_t kept = 0;
    int n = 0;
    while (in.read(buffer.data() + kept, static_cast<std::streamsize>(buffer.size() - kept)) || in.gcount() > 0) {
        const size_t have = kept + static_cast<size_t>(in.gcount());
        const std::string_view view(buffer.data(), have);
        for (size_t at = view.find(needle); at != std::string_view::npos; at = view.find(needle, at + 1)) ++n;
        kept = std::min(have, needle.size() - 1); // a match across the boundary
        memmove(buffer.data(), buffer.data() + have - kept, kept);
    }
    return n;
}

class HostileUsers : public ::testing::Test {
public:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the host runs as root and the test acts as two other users";
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        ASSERT_TRUE(hv::testing::WaitForSocket(ControlSocket(), 60000)) << host_.Log();
        disk_files_ = access("/dev/fuse", R_OK | W_OK) == 0 && IsMountPoint(DisksDir());
    }
    void TearDown() override {
        if (!host_.pid()) return;
        Dismount(kDrive, 1);
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    }

    // A container that `user` owns, in a folder of his.
    std::string NewVolume(User user, const std::string& name, const std::string& password, int64_t size = 256 << 10,
                          int fileSystem = FILESYS_NONE) {
        const std::string dir = hv::testing::MakeTempDir("user-" + std::to_string(user.uid));
        const std::string path = dir + "/" + name;
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = size;
        p.password = password.c_str();
        p.quickFormat = TRUE;
        p.fileSystem = fileSystem;
        EXPECT_EQ(CreateVolume(&p), 0) << name;
        EXPECT_EQ(chown(dir.c_str(), user.uid, user.gid), 0);
        EXPECT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
        chmod(dir.c_str(), 0700);
        chmod(path.c_str(), 0600);
        return path;
    }

    hv::testing::KernelHostProcess host_;
    bool disk_files_ = false;
};

struct Row {
    const char* name;
    void (*run)(HostileUsers& test, hv::testing::KernelHostProcess& host, bool disk_files);
};

class HostileRow : public HostileUsers, public ::testing::WithParamInterface<Row> {};

// ---- the rows --------------------------------------------------------------------------------

// 4: one user holds every connection he may; the rest are refused with their reason, and
// another user is served while he holds them.
void ConnectionsBeyondTheCaps(HostileUsers&, hv::testing::KernelHostProcess&, bool) {
    const std::string socket = ControlSocket();
    bool served_meanwhile = false;
    const int rc = RunAs(
        kUserA,
        [&](const Hold& hold) {
            std::vector<std::unique_ptr<RawClient>> clients;
            int open = 0, refused = 0;
            for (int i = 0; i < 40; ++i) {
                clients.push_back(std::make_unique<RawClient>(socket));
                if (clients.back()->open()) open++;
                else if (clients.back()->created() == kTooMany && clients.back()->ClosedWithin(1000)) refused++;
            }
            hold();
            return open == 32 && refused == 8 ? 0 : 1;
        },
        [&] { served_meanwhile = ServedWithinASecond(kUserB); });
    EXPECT_EQ(rc, 0) << "not 32 connections taken and 8 refused";
    EXPECT_TRUE(served_meanwhile);
}

// 4: announcements beyond the largest record are answered and closed before anything is
// read or allocated for them.
void AnnouncementsBeyondTheLargestRecord(HostileUsers&, hv::testing::KernelHostProcess& host, bool) {
    const std::string socket = ControlSocket();
    // One round of twenty connections; `announced` is what each frame claims to carry.
    const auto round = [&](uint32_t announced) {
        return RunAs(kUserA, [&](const Hold&) {
            int failures = 0;
            for (int i = 0; i < 20; ++i) {
                RawClient client(socket);
                const auto frame = i % 2 ? Frame(IOCTL_MOUNT_VOLUME, announced, sizeof(VolumeMountRequest))
                                         : Frame(IOCTL_LIST_MOUNTED, 0, announced);
                ReplyFrame reply{};
                std::vector<uint8_t> out;
                if (!client.open() || !client.Send(&frame, sizeof frame) || !client.ReadReply(&reply, &out, 30000) ||
                    reply.status != kInvalidParameter || !client.ClosedWithin(30000))
                    failures++;
            }
            return failures;
        });
    };
    // The same traffic announcing just beyond the largest record first, so that the
    // workers, their stacks and their allocator arenas exist before the peak is taken;
    // what is left to grow is what the large announcements would make the host hold.
    EXPECT_EQ(round(8u << 10), 0);
    const long peak_before = StatusKb(host.pid(), "VmHWM");
    EXPECT_EQ(round(64u << 20), 0);
    EXPECT_LT(StatusKb(host.pid(), "VmHWM") - peak_before, 32 * 1024)
        << "the host's peak grew by half of one announcement";
}

// 4: a request that begins and stalls is closed after its time (ten seconds); another user
// is served meanwhile.
void StalledRequests(HostileUsers&, hv::testing::KernelHostProcess&, bool) {
    const std::string socket = ControlSocket();
    bool served_meanwhile = false;
    long waited = 0;
    const int rc = RunAs(
        kUserA,
        [&](const Hold& hold) {
            RawClient half_frame(socket), half_input(socket);
            if (!half_frame.open() || !half_input.open()) return 10;
            const auto frame = Frame(IOCTL_MOUNT_VOLUME, sizeof(VolumeMountRequest), sizeof(VolumeMountRequest));
            const std::vector<uint8_t> some(100, 0x41);
            const auto start = Clock::now();
            if (!half_frame.Send(&frame, 10) || !half_input.Send(&frame, sizeof frame) ||
                !half_input.Send(some.data(), some.size()))
                return 11;
            hold();
            if (!half_frame.ClosedWithin(15000) || !half_input.ClosedWithin(5000)) return 12;
            const long ms = Since(start);
            return ms >= 9000 ? 0 : 13;
        },
        [&] {
            const auto start = Clock::now();
            served_meanwhile = ServedWithinASecond(kUserB);
            waited = Since(start);
        });
    EXPECT_EQ(rc, 0) << "the stalled requests were not closed after their time";
    EXPECT_TRUE(served_meanwhile) << waited << " ms";
}

// 4: garbage closes the connection; requests only the kernel sends are refused and the
// connection goes on.
void GarbageAndKernelRequests(HostileUsers&, hv::testing::KernelHostProcess&, bool) {
    const std::string socket = ControlSocket();
    const int rc = RunAs(kUserA, [&](const Hold&) {
        RawClient garbage(socket);
        const std::string noise(200, '\x5A');
        if (!garbage.open() || !garbage.Send(noise.data(), noise.size()) || !garbage.ClosedWithin(2000)) return 10;
        RawClient client(socket);
        MountedVolumeList list{};
        ReplyFrame reply{};
        std::vector<uint8_t> out;
        for (uint8_t major : {0x00, 0x02, 0x10, 0x12, 0xFF})
            if (!client.Call(Frame(IOCTL_LIST_MOUNTED, sizeof list, sizeof list, major), &list, sizeof list, &reply,
                             &out) ||
                reply.status != kInvalidRequest)
                return 11;
        if (!client.Call(Frame(IOCTL_LIST_MOUNTED, sizeof list, sizeof list), &list, sizeof list, &reply, &out) ||
            reply.status != 0)
            return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// 8: after a refused, a wrong and a good mount, a core of the host holds none of the
// passwords.
void PasswordLeavesNoCopy(HostileUsers& test, hv::testing::KernelHostProcess& host, bool) {
    if (!hv::testing::HaveProgram("gcore")) GTEST_SKIP() << "gcore is not installed (package gdb)";
    const std::string right = RandomText("right-"), wrong = RandomText("wrong-"), refused = RandomText("refused-");
    const std::string container = test.NewVolume(kUserA, "secret.hv", right);
    const std::string socket = ControlSocket();
    const int rc = RunAs(kUserA, [&](const Hold&) {
        // A mount record with too short an output: refused before the driver reads it.
        RawClient client(socket);
        VolumeMountRequest r = MountRecord(container, refused, kDrive);
        ReplyFrame reply{};
        std::vector<uint8_t> out;
        if (!client.Call(Frame(IOCTL_MOUNT_VOLUME, sizeof r, 16), &r, sizeof r, &reply, &out) ||
            reply.status != kInvalidParameter)
            return 10;
        if (Mount(container, wrong) != MOUNT_RESULT_WRONG_PASSWORD) return 11;
        return Mount(container, right) == 0 ? 0 : 12;
    });
    ASSERT_EQ(rc, 0);
    // A sanitizer build of the host maps terabytes of shadow memory: no core of that here.
    if (StatusKb(host.pid(), "VmSize") > (64L << 20))
        GTEST_SKIP() << "the host maps " << StatusKb(host.pid(), "VmSize") / (1 << 20) << " GiB (a sanitizer build?)";
    const std::string core = hv::testing::MakeTempDir("core") + "/host";
    std::string output;
    if (hv::testing::RunCommand({"gcore", "-o", core, std::to_string(host.pid())}, &output) != 0)
        GTEST_SKIP() << "gcore could not dump the host (ptrace refused?): " << output;
    const std::string file = core + "." + std::to_string(host.pid());
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << output;
    EXPECT_GT(st.st_size, 1 << 20);
    EXPECT_EQ(Occurrences(file, right), 0) << "the mount password";
    EXPECT_EQ(Occurrences(file, wrong), 0) << "a wrong password";
    EXPECT_EQ(Occurrences(file, refused), 0) << "the password of a refused request";
    unlink(file.c_str());
    EXPECT_EQ(RunAs(kUserA, [](const Hold&) { return Dismount(); }), 0);
}

// 9: the owner reaches his disk file and drive record; another user lists neither folder,
// finds no disk file, cannot read the record, and sees only that the letter is taken: no
// mount wizard offers it as free, but it is no drive of his to list or act on.
void DiskAndDriveFolders(HostileUsers& test, hv::testing::KernelHostProcess&, bool disk_files) {
    if (!disk_files) GTEST_SKIP() << "needs /dev/fuse: the host serves no disk files without it";
    const std::string container = test.NewVolume(kUserA, "mine.hv", "owner's", 2 << 20, FILESYS_FAT);
    const std::string disk = DiskFile(), record = DriveRecord(), disks = DisksDir(),
                      drives = hv::locations::DrivesDir();
    const int owner = RunAs(kUserA, [&](const Hold&) {
        if (Mount(container, "owner's") != 0) return 10;
        const int fd = open(disk.c_str(), O_RDONLY);
        char sector[512];
        if (fd < 0 || pread(fd, sector, sizeof sector, 0) != 512) return 11;
        close(fd);
        std::ifstream in(record);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("device=" + disk) == std::string::npos) return 12;
        hv::files::DriveEntry entry;
        if (!hv::files::FindDrive('A' + kDrive, &entry) || entry.device != disk || entry.fs_type.empty()) return 13;
        const char root[] = {static_cast<char>('A' + kDrive), ':', '\\', 0};
        if (GetDriveType(root) != DRIVE_FIXED) return 14;
        return 0;
    });
    ASSERT_EQ(owner, 0);
    const int other = RunAs(kUserB, [&](const Hold&) {
        if (opendir(disks.c_str()) || errno != EACCES) return 10;
        if (opendir(drives.c_str()) || errno != EACCES) return 11;
        struct stat st;
        if (stat(disk.c_str(), &st) == 0 || errno != ENOENT) return 12;
        if (open(record.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 13;
        if (!(GetLogicalDrives() & (1u << kDrive))) return 14; // the letter is taken, for everyone
        if (IsDriveLetterFree(kDrive) || FirstFreeDriveLetter() == kDrive) return 15;
        if (hv::files::FindDrive('A' + kDrive, nullptr)) return 16;
        for (const hv::files::DriveEntry& drive : hv::files::DriveTable())
            if (drive.letter == 'A' + kDrive || drive.directory == hv::files::DriveMountDirectory('A' + kDrive))
                return 17;
        const char root[] = {static_cast<char>('A' + kDrive), ':', '\\', 0};
        if (GetDriveType(root) != DRIVE_UNKNOWN) return 18;
        if (GetVolumeInformation(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) ||
            GetLastError() != ERROR_ACCESS_DENIED)
            return 19;
        const std::string volume = std::string("\\\\.\\") + static_cast<char>('A' + kDrive) + ":";
        if (CreateFile(volume.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr) != INVALID_HANDLE_VALUE)
            return 20;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 30 + static_cast<int>(std::min<DWORD>(GetLastError(), 60));
        return 0;
    });
    EXPECT_EQ(other, 0);
    struct stat st {};
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(stat(disks.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(stat(drives.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    DIR* d = opendir(disks.c_str());
    ASSERT_NE(d, nullptr) << "root lists the disk files";
    bool listed = false;
    while (dirent* e = readdir(d)) listed = listed || disk.substr(disk.rfind('/') + 1) == e->d_name;
    closedir(d);
    EXPECT_TRUE(listed);
    EXPECT_EQ(RunAs(kUserA, [](const Hold&) { return Dismount(); }), 0);
}

const Row kRows[] = {
    {"Finding4_ConnectionsBeyondTheCaps", ConnectionsBeyondTheCaps},
    {"Finding4_AnnouncementsBeyondTheLargestRecord", AnnouncementsBeyondTheLargestRecord},
    {"Finding4_StalledRequests", StalledRequests},
    {"Finding4_GarbageAndKernelRequests", GarbageAndKernelRequests},
    {"Finding8_PasswordLeavesNoCopyInACore", PasswordLeavesNoCopy},
    {"Finding9_DiskAndDriveFolders", DiskAndDriveFolders},
};

} // namespace

TEST_P(HostileRow, CleanAnswerAndOthersStillServed) {
    GetParam().run(*this, host_, disk_files_);
    if (IsSkipped()) return;
    EXPECT_TRUE(ServedWithinASecond(kUserB)) << "another user's list request after the row";
    EXPECT_TRUE(ServedWithinASecond({0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// 1,000 connections of one user that announce 64 MiB and stall, and stall within the cap,
// while another user mounts and dismounts his volume and lists: every request of his is
// served, and the host's resident and locked memory stay within 64 MiB of where they began.
// Both users are forked before anything else runs here (a fork beside running threads can
// inherit a lock one of them held).
TEST_F(HostileUsers, StressConnectionsAgainstMountChurn) {
    const std::string container = NewVolume(kUserB, "churn.hv", "churn", 1 << 20);
    const std::string socket = ControlSocket();
    const int pid = host_.pid();
    // The host settles first: one mount and dismount, as the churn will do.
    ASSERT_EQ(RunAs(kUserB, [&](const Hold&) { return Mount(container, "churn") || Dismount(); }), 0);
    const long rss0 = StatusKb(pid, "VmRSS"), locked0 = StatusKb(pid, "VmLck");
    const auto until = Clock::now() + std::chrono::seconds(20);
    const pid_t attacker = Start(kUserA, [&] {
        // Rounds of 1,000 connections: each announces 64 MiB, or a record it never sends.
        std::vector<std::unique_ptr<RawClient>> held;
        int rounds = 0;
        while (Clock::now() < until) {
            held.clear();
            for (int i = 0; i < 1000 && Clock::now() < until; ++i) {
                auto c = std::make_unique<RawClient>(socket, 2000);
                if (!c->open()) continue;
                const auto frame = Frame(IOCTL_MOUNT_VOLUME, i % 2 ? 64u << 20 : 621u, 621);
                c->Send(&frame, sizeof frame);
                c->Send("stall", 5);
                held.push_back(std::move(c));
            }
            rounds++;
        }
        return rounds > 0 ? 0 : 1;
    });
    const pid_t churner = Start(kUserB, [&] {
        int cycles = 0, failures = 0;
        while (Clock::now() < until) {
            if (Mount(container, "churn") != 0) failures++;
            if (!ListWithin(5000)) failures++;
            if (Dismount() != 0) failures++;
            cycles++;
        }
        return failures ? 100 + std::min(failures, 99) : cycles > 0 ? 0 : 1;
    });
    long rss_peak = rss0, locked_peak = locked0;
    int attack = -1, churn = -1;
    while (attack < 0 || churn < 0) {
        rss_peak = std::max(rss_peak, StatusKb(pid, "VmRSS"));
        locked_peak = std::max(locked_peak, StatusKb(pid, "VmLck"));
        if (attack < 0) attack = hv::testing::ChildEnded(attacker, false);
        if (churn < 0) churn = hv::testing::ChildEnded(churner, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(attack, 0);
    EXPECT_EQ(churn, 0) << "the other user's requests were not all served";
    printf("resident %ld kB, peak %ld kB; locked %ld kB, peak %ld kB\n", rss0, rss_peak, locked0, locked_peak);
    // A sanitizer build keeps freed memory in quarantine and locks nothing: no bound to see.
    if (StatusKb(pid, "VmSize") < (64L << 20)) {
        EXPECT_LT(rss_peak - rss0, 64 * 1024) << "resident: " << rss0 << " kB, peak " << rss_peak << " kB";
        EXPECT_LT(locked_peak - locked0, 64 * 1024) << "locked: " << locked0 << " kB, peak " << locked_peak << " kB";
    }
    EXPECT_TRUE(ServedWithinASecond(kUserB));
}

// The host's file-system programs end with it, even when it is killed.
TEST_F(HostileUsers, ChildrenEndWithTheHost) {
    if (!disk_files_) GTEST_SKIP() << "needs /dev/fuse for the disk files";
    const std::string container = NewVolume(kUserA, "fat.hv", "fat", 2 << 20, FILESYS_FAT);
    ASSERT_EQ(RunAs(kUserA, [&](const Hold&) { return Mount(container, "fat"); }), 0);
    const int pid = host_.pid();
    std::vector<int> children;
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    ASSERT_NE(tasks, nullptr);
    while (dirent* t = readdir(tasks)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + t->d_name + "/children");
        int child;
        while (in >> child) children.push_back(child);
    }
    closedir(tasks);
    if (children.empty()) GTEST_SKIP() << "the drive was mounted by the kernel, no program of the host runs";
    kill(pid, SIGKILL);
    EXPECT_EQ(host_.Stop(), 128 + SIGKILL);
    for (int child : children) {
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = kill(child, 0) != 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "child " << child << " outlived the host";
        if (!gone) kill(child, SIGKILL);
    }
    // What the killed host left mounted goes, as its next start would do.
    umount2(hv::files::DriveMountDirectory('A' + kDrive).c_str(), MNT_DETACH);
    umount2(DisksDir().c_str(), MNT_DETACH);
}

// The host refuses a run folder it does not own alone.
TEST(HostRunFolder, ALinkOrAFolderOfOthersIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: kernel-host loads only driver modules that root owns";
    const std::string run = hv::locations::RunDir();
    const std::string elsewhere = hv::testing::MakeTempDir("elsewhere");
    struct Case {
        const char* what;
        std::function<bool()> make; // false: cannot be made here
    } cases[] = {
        {"a link", [&] { return symlink(elsewhere.c_str(), run.c_str()) == 0; }},
        {"writable by others", [&] { return mkdir(run.c_str(), 0777) == 0 && chmod(run.c_str(), 0777) == 0; }},
        {"another user's",
         [&] { return geteuid() == 0 && mkdir(run.c_str(), 0755) == 0 && chown(run.c_str(), 65534, 65534) == 0; }},
    };
    for (const Case& c : cases) {
        rmdir(run.c_str());
        unlink(run.c_str());
        if (!c.make()) continue;
        hv::testing::KernelHostProcess host;
        std::string error;
        EXPECT_FALSE(host.Start("hv_test_driver.sys", "hvtest", &error)) << c.what;
        EXPECT_NE(error.find("refusing the run folder"), std::string::npos) << c.what << ": " << error;
        struct stat st {};
        EXPECT_NE(lstat((elsewhere + "/HvTest").c_str(), &st), 0) << "a socket was made through " << c.what;
    }
    rmdir(run.c_str());
    unlink(run.c_str());
}
