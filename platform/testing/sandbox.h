// Test support: every test runs inside its own HV_ROOT sandbox (HOME and XDG_* under it),
// made before the test starts and removed after it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hv::testing {

// For programs that are not test suites (fuzz targets): one sandbox for the whole process,
// made on the first call and removed at its exit. Gives its root. A test program may keep
// there what is slow to make and the same for every test (a PKI), copied into each test's
// own sandbox before use.
std::string ProcessSandbox();
// Root of the current test's sandbox (the value of HV_ROOT).
std::string SandboxDir();
// A fresh folder inside the sandbox for a test's own files.
std::string MakeTempDir(const std::string& name = "work");
// Moves the sandbox root one level down, to <outer>/inner (HV_ROOT follows), and gives
// <outer>: a test of the fence then has an "outside" that is still its own folder, so a
// fence that failed would damage nothing but that.
std::string MoveSandboxDown();

// True when this process may switch to another user (it runs as root).
bool CanSwitchUser();
// For a child process: moves it into a mount namespace of its own, where it may mount file
// systems such as tmpfs that vanish with it. An ordinary user gets one inside a user
// namespace that maps only its own user and group. False when the machine allows neither.
bool EnterPrivateMountNamespace();
// Empty when loop devices can be attached here (root, losetup); otherwise why not, for
// GTEST_SKIP.
std::string LoopDevicesUnavailable();
// Runs `body` in a child process as the unprivileged user `nobody` (uid/gid 65534) when
// running as root, else as the current user, and returns the child's exit code (the
// body's return value; 128+signal when it dies). The sandbox is made readable to it.
int RunAsUnprivileged(const std::function<int()>& body);
// The same as the user `uid` with the group `gid` and no other groups (root only; anybody
// else runs `body` as himself only when `uid` is his own uid, and gets 126 otherwise).
// Users need no account: 65534 is nobody, 65533 a second unprivileged user for tests with
// two of them.
int RunAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body);
// The same without waiting: the child's pid (-1 when none could be made), for bodies that
// run beside each other; ChildEnded gives its exit code.
pid_t StartAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body);
// The exit code of a child started above (128+signal when it died), waiting for it, or
// -1 while it still runs when `wait` is false.
int ChildEnded(pid_t pid, bool wait);
// While the child `pid` runs, and at most until `deadline`: `probe`, a fifth of a second
// apart, each one's time added to *millis. The child's exit code, or -1 when it still runs
// at the deadline.
int ProbeWhileChildRuns(pid_t pid, std::chrono::steady_clock::time_point deadline, const std::function<void()>& probe,
                        std::vector<long>* millis);
// Milliseconds from `start` to now.
long MillisSince(std::chrono::steady_clock::time_point start);

// The full path of the program `name`: searched on PATH and then in /usr/sbin and /sbin;
// empty when there is none. A name with a slash is taken as it stands.
std::string FindProgram(const std::string& name);
// Runs a program (found as FindProgram finds it) with arguments, no shell, and gives its
// exit code (127 when there is no such program); standard output and error are captured
// into `output` when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
// RunCommand for programs that read every mounted file system (trash-list does): a FUSE
// mount of another test whose server is paused would hold them forever. The program runs
// in a mount namespace of its own with the FUSE mounts outside this sandbox detached where
// that can be done, and is killed after `seconds` (answer 137 then, as from `timeout`).
int RunCommandApartFromOtherMounts(const std::vector<std::string>& argv, std::string* output, int seconds = 20);
// trash-list's output (trash-cli, the outside reader of the trash) for the trash folders of
// the home and of every mount that answers (asked with a bound): trash-cli itself would look
// at every mount and wait forever on one whose program stopped answering. Where its listing
// cannot be given the mounts, trash-list runs apart from other mounts as above.
int RunTrashList(std::string* output);
// True when FindProgram finds a program of that name; HavePrograms, each of them.
bool HaveProgram(const std::string& name);
bool HavePrograms(const std::vector<const char*>& names);

// Files that must never be read as a document's contents, made in `dir`: a FIFO ("fifo"), a
// bound socket ("socket", kept listening while the object lives), a sparse 100 MB file
// ("huge"), and a link to each of them and to the device /dev/zero ("link-fifo",
// "link-socket", "link-huge", "link-zero"). `names` lists them all, with "/dev/zero" itself.
class HostileFiles {
public:
    explicit HostileFiles(const std::string& dir);
    ~HostileFiles();
    HostileFiles(const HostileFiles&) = delete;
    HostileFiles& operator=(const HostileFiles&) = delete;
    std::vector<std::string> names;
    // Full paths of `names` ("/dev/zero" as it stands).
    std::vector<std::string> Paths() const;

private:
    std::string dir_;
    int socket_ = -1;
};

} // namespace hv::testing
