// The service command as root runs it, against the real kernel host and driver it installs
// from the build: started, stopped and asked for its status in each state.
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/testing/folder_writer.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/device_io.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>

namespace {

constexpr int kDrive = 'S' - 'A';
constexpr uint32_t kUser = 65534;

bool IsMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + path + " ") != std::string::npos &&
            line.find(" hv-drive-ended ") == std::string::npos)
            return true;
    return false;
}

class ServiceCommand : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: starting and stopping the service is root's";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        hv::files::SetDeviceOpener(win32::OpenDevice);
        ASSERT_EQ(StartRandomPool(), 0);
        dir_ = hv::testing::MakeTempDir("service");
        chmod(dir_.c_str(), 0777);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        Run("stop");
        StopRandomPool();
    }

    // The command's exit code; what it said in *said.
    int Run(const std::string& action, std::string* said = nullptr) {
        std::string output;
        const int code = hv::testing::RunCommand({tool_, action}, &output);
        if (said) *said = output;
        return code;
    }

    // A FAT volume of the user's, mounted by him on `drive`, with `text` in NOTE.TXT (fsynced).
    void MountUsersVolume(const std::string& container, const std::string& text, int drive = kDrive) {
        const int code = hv::testing::RunAsUser(kUser, kUser, [&] {
            const HANDLE control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (control == INVALID_HANDLE_VALUE) return 10;
            VolumeMountRequest r{};
            for (size_t i = 0; i < container.size(); ++i) r.wszVolume[i] = container[i];
            strcpy(r.szPassword, "users own");
            r.nPasswordLen = 9;
            r.nDosDriveNo = drive;
            DWORD bytes = 0;
            const bool sent = DeviceIoControl(control, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr);
            CloseHandle(control);
            if (!sent || r.nReturnCode != 0) return 11;
            if (text.empty()) return 0;
            const int fd = open((Drive(drive) + "/NOTE.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) return 12;
            const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                                 fsync(fd) == 0;
            close(fd);
            return written ? 0 : 13;
        });
        ASSERT_EQ(code, 0);
    }
    std::string NewUsersVolume(const std::string& name) {
        VolumeCreationParams p;
        p.containerPath = dir_ + "/" + name;
        p.size = 2 << 20;
        p.password = "users own";
        p.quickFormat = TRUE;
        p.fileSystem = FILESYS_FAT;
        EXPECT_EQ(CreateVolume(&p), 0);
        EXPECT_EQ(chown(p.containerPath.c_str(), kUser, kUser), 0);
        return p.containerPath;
    }
    static std::string Drive(int drive = kDrive) {
        return hv::files::DriveMountDirectory(static_cast<char>('A' + drive));
    }
    static bool ControlDeviceOpens() {
        const HANDLE h = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }

    // A process of the user's that writes NOTE.TXT on his drive in two parts, holding the file
    // open in between until told to go on.
    class Writer {
    public:
        static inline const std::string kFirst = "written before the stop\n";
        static inline const std::string kSecond = "written and closed during the stop\n";
        Writer() {
            if (pipe(ready_) != 0 || pipe(go_) != 0) return;
            pid_ = hv::testing::StartAsUser(kUser, kUser, [this] {
                close(ready_[0]);
                close(go_[1]);
                const int fd = open((Drive() + "/NOTE.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || write(fd, kFirst.data(), kFirst.size()) != static_cast<ssize_t>(kFirst.size()))
                    return 10;
                char c = 1;
                if (write(ready_[1], &c, 1) != 1 || read(go_[0], &c, 1) != 1) return 11;
                if (write(fd, kSecond.data(), kSecond.size()) != static_cast<ssize_t>(kSecond.size())) return 12;
                return close(fd) == 0 ? 0 : 13;
            });
            close(ready_[1]);
            close(go_[0]);
        }
        ~Writer() {
            close(ready_[0]);
            if (go_[1] >= 0) close(go_[1]);
            if (pid_ > 0) hv::testing::ChildEnded(pid_, true);
        }
        bool WroteFirstPart() {
            char c;
            return pid_ > 0 && read(ready_[0], &c, 1) == 1;
        }
        // The writer's exit code: 0 when the second part was written and the file closed.
        int WriteSecondPartAndClose() {
            const char c = 1;
            if (write(go_[1], &c, 1) != 1) return -1;
            close(go_[1]);
            go_[1] = -1;
            const int code = hv::testing::ChildEnded(pid_, true);
            pid_ = -1;
            return code;
        }

    private:
        int ready_[2] = {-1, -1};
        int go_[2] = {-1, -1};
        pid_t pid_ = -1;
    };

    static std::string Log() {
        std::ifstream in(hv::locations::RunDir() + "/services/marrowin.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until the host's log says `text`, or the stop has ended without it.
    static bool WaitForLog(std::future<int>& stop, const std::string& text) {
        for (;;) {
            if (Log().find(text) != std::string::npos) return true;
            if (stop.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
                return Log().find(text) != std::string::npos;
        }
    }
    // Root's programs at work in the drive folder of a user's drive (a backup job, a shell
    // creating, writing, fsyncing and closing a file again and again) while its owner holds a
    // file open on it, through root's stop of the service, which forces the drive.
    struct RootsWriterThroughAStop {
        std::string container;
        std::string drive;
        std::optional<Writer> holder;
        std::optional<hv::testing::FolderWriter> writer;
    };
    void StopWithRootsWriterAtWork(RootsWriterThroughAStop& at) {
        std::string said;
        ASSERT_EQ(Run("start", &said), 0) << said;
        at.container = NewUsersVolume("users.hv");
        ASSERT_NO_FATAL_FAILURE(MountUsersVolume(at.container, ""));
        at.holder.emplace();
        ASSERT_TRUE(at.holder->WroteFirstPart());
        at.drive = Drive();
        at.writer.emplace(at.drive, "ROOT", ".BIN", 4096);
        EXPECT_TRUE(at.writer->WaitForSynced(10));
        EXPECT_EQ(Run("stop", &said), 0) << said;
    }
    // NOTE.TXT of the user's volume, mounted again after a new start of the service.
    std::string ReadBackAfterAStart(const std::string& container) {
        std::string said;
        EXPECT_EQ(Run("start", &said), 0) << said;
        MountUsersVolume(container, "");
        std::ifstream in(Drive() + "/NOTE.TXT");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    const std::string tool_ = std::string(HV_BINARY_DIR) + "/bin/hv-driver-service";
    std::string dir_;
};

} // namespace

// A started service's record goes with its stop, its installed driver stays: the status says
// stopped, which the next start changes; "not installed" only before anything was installed.
TEST_F(ServiceCommand, StatusSaysStoppedAfterAStop) {
    std::string said;
    EXPECT_EQ(Run("status", &said), 3);
    EXPECT_NE(said.find("not installed"), std::string::npos) << said;
    ASSERT_EQ(Run("start", &said), 0) << said;
    EXPECT_EQ(Run("status", &said), 0);
    EXPECT_NE(said.find("running"), std::string::npos) << said;
    ASSERT_EQ(Run("stop", &said), 0) << said;
    EXPECT_EQ(Run("status", &said), 3);
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;
    EXPECT_EQ(said.find("not installed"), std::string::npos) << said;
    ASSERT_EQ(Run("start", &said), 0) << said;
    EXPECT_EQ(Run("status", &said), 0) << said;
}

// Root's stop while a user writes a file on his drive and has not closed it yet. The stop
// first gives him a grace: the host's log says it waits for the drive, and what he writes and
// closes meanwhile is in his volume at the next start, the drive dismounted in order.
TEST_F(ServiceCommand, AStopGivesTheOwnerOfABusyDriveTimeToCloseHisFiles) {
    std::string said;
    ASSERT_EQ(Run("start", &said), 0) << said;
    const std::string container = NewUsersVolume("users.hv");
    ASSERT_NO_FATAL_FAILURE(MountUsersVolume(container, ""));
    Writer writer;
    ASSERT_TRUE(writer.WroteFirstPart());

    std::future<int> stop = std::async(std::launch::async, [&] { return Run("stop", &said); });
    EXPECT_TRUE(WaitForLog(stop, "drive S: in use; waiting")) << Log();
    EXPECT_EQ(writer.WriteSecondPartAndClose(), 0) << "the writer's later write or close failed";
    EXPECT_EQ(stop.get(), 0) << said;
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;
    EXPECT_FALSE(IsMountPoint(Drive())) << "the drive still serves";
    const std::string log = Log();
    EXPECT_NE(log.find("drive S: let go"), std::string::npos) << log;
    EXPECT_EQ(log.find("drive S: still in use"), std::string::npos) << log;
    EXPECT_EQ(Run("status", &said), 3);
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;

    EXPECT_EQ(ReadBackAfterAStart(container), Writer::kFirst + Writer::kSecond);
}

// The same with the file left open for good: after its grace the drive is forced, the host
// still ends within the stop's 60 s (the command's own wait), nothing stays mounted and the status says
// stopped. What was written before the force is in the volume; the holder's later write fails. A second drive
// of his that nobody uses is dismounted without waiting.
TEST_F(ServiceCommand, AStopForcesADriveStillInUseAfterTheGraceAndEndsTheHost) {
    std::string said;
    ASSERT_EQ(Run("start", &said), 0) << said;
    const std::string container = NewUsersVolume("users.hv");
    ASSERT_NO_FATAL_FAILURE(MountUsersVolume(container, ""));
    constexpr int kIdle = 'T' - 'A';
    ASSERT_NO_FATAL_FAILURE(MountUsersVolume(NewUsersVolume("idle.hv"), "on a drive nobody uses\n", kIdle));
    Writer writer;
    ASSERT_TRUE(writer.WroteFirstPart());

    // The command waits at most the service's 60 s for the host to end, and says "stopped"
    // only when it has.
    EXPECT_EQ(Run("stop", &said), 0) << said;
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;
    EXPECT_FALSE(IsMountPoint(Drive())) << "the drive still serves";
    EXPECT_FALSE(IsMountPoint(Drive(kIdle))) << "the idle drive still serves";
    EXPECT_FALSE(ControlDeviceOpens()) << "the host still serves";
    const std::string log = Log();
    EXPECT_NE(log.find("drive S: still in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("drive T: in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("drive T: still in use"), std::string::npos) << log;
    EXPECT_NE(writer.WriteSecondPartAndClose(), 0) << "the file open on the forced drive is still served";
    EXPECT_EQ(Run("status", &said), 3);
    EXPECT_NE(said.find("stopped"), std::string::npos) << said;

    EXPECT_EQ(ReadBackAfterAStart(container), Writer::kFirst);
}

// Root's programs at work in a user's drive folder (a backup job, a shell creating, writing,
// fsyncing and closing a file again and again) through root's stop, which forces the drive
// its owner holds a file open on: none of their files lands in the bare drive folder on the
// host's own disk, where the letter's next mount would hide it. The folder refuses every new
// file from the drive's end on, root's too.
TEST_F(ServiceCommand, AStopLeavesNoBareDriveFolderForRootsWriters) {
    RootsWriterThroughAStop at;
    ASSERT_NO_FATAL_FAILURE(StopWithRootsWriterAtWork(at));
    at.writer->WaitForTries(300);
    const int elsewhere = at.writer->Stop();
    EXPECT_NE(at.holder->WriteSecondPartAndClose(), 0) << "the file open on the forced drive is still served";
    EXPECT_EQ(elsewhere, -1) << "root's writer created a file in the bare drive folder during the stop";
    {
        const int fd = open((at.drive + "/AFTER.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_LT(fd, 0) << "the drive folder took a new file after the stop";
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(at.drive), "")
        << "files of root's writer landed in the drive folder";
    EXPECT_NE(Log().find("drive S: still in use"), std::string::npos) << Log();
    EXPECT_EQ(ReadBackAfterAStart(at.container), Writer::kFirst);
}

// The same writer at work on through the host's next start: the new host finds the folder
// covered and keeps it so until the letter's next drive, which serves; none of the writer's
// files lies in the folder, under the cover or under the new drive.
TEST_F(ServiceCommand, ANewStartLeavesNoBareDriveFolderForRootsWriters) {
    std::string said;
    RootsWriterThroughAStop at;
    ASSERT_NO_FATAL_FAILURE(StopWithRootsWriterAtWork(at));
    EXPECT_NE(at.holder->WriteSecondPartAndClose(), 0) << "the file open on the forced drive is still served";
    at.writer->WaitForTries(100);
    EXPECT_TRUE(hv::testing::CoveredAsEnded(at.drive)) << Log();

    ASSERT_EQ(Run("start", &said), 0) << said;
    // A good many tries of the writer after the start.
    at.writer->WaitForTries(300);
    const int elsewhere = at.writer->Stop();
    EXPECT_EQ(elsewhere, -1) << "root's writer created a file in the bare drive folder after the start\n"
                             << Log();
    EXPECT_TRUE(hv::testing::CoveredAsEnded(at.drive)) << "the new host took the cover away\n" << Log();
    {
        const int fd = open((at.drive + "/AFTER.BIN").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_LT(fd, 0) << "the drive folder took a new file after the host's start";
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(at.drive), "")
        << "files of root's writer landed in the drive folder";

    // The letter's next drive comes in and serves; nothing of the writer's lies under it.
    ASSERT_NO_FATAL_FAILURE(MountUsersVolume(at.container, ""));
    EXPECT_FALSE(hv::testing::CoveredAsEnded(at.drive)) << "the cover stayed on the new drive";
    {
        std::ifstream in(at.drive + "/NOTE.TXT");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Writer::kFirst);
    }
    EXPECT_EQ(hv::testing::FilesUnderTheDriveFolder(at.drive), "")
        << "files of root's writer lie under the new drive";
}
