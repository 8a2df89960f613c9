/*
 * Gives each test a folder tree and environment of its own, and runs programs or functions in
 * child processes. Before a test the listener saves the variables and points them at a new root;
 * afterwards it ends leftover processes, lifts their covers and only then removes the tree, since
 * a mounted folder cannot be removed. HV_ROOT ties the parts together: SandboxDir reads it,
 * started programs inherit it, and the clean-up finds them by it. The helpers that wait for a
 * child report its exit status, or 128 plus the signal number.
 */
#include "platform/testing/sandbox.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/mounts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace hv::testing {
namespace {

// MakeSandboxRoot sets each of these. A variable added there belongs here too, or its sandbox
// value outlives the test.
const char* const kSandboxVars[] = {"HV_ROOT",        "HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                    "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};

// A process that is gone or a zombie (our own child is reaped here).
bool Ended(pid_t pid) {
    // For a process that is not our child this fails and changes nothing; signal 0 below then only
    // asks whether the pid can be signalled.
    waitpid(pid, nullptr, WNOHANG);
    if (kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one to count from: in "12 (a) b) Z 1" the state is two characters after it.
    const size_t close = line.rfind(')');
    return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// Ends what a test left running in its sandbox (a driver service its code started, a bus or
// display server of its own): every other process whose HV_ROOT is this sandbox gets
// SIGTERM, and SIGKILL if it has not ended within ten seconds. A kernel host ends its file
// systems on SIGTERM, so nothing stays mounted in the sandbox that is removed next.
void EndSandboxProcesses(const std::string& root) {
    // The whole variable is compared, so a path that merely begins with this root does not match.
    // The environ file shows the environment a program was started with, not what it set later.
    const std::string mark = "HV_ROOT=" + root;
    std::vector<pid_t> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid()) continue;
        // If the file cannot be read, the loop finds no variables and the process is left alone.
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string var;
        while (std::getline(in, var, '\0')) {
            if (var == mark) {
                left.push_back(pid);
                break;
            }
        }
    }
    for (pid_t pid : left)
        kill(pid, SIGTERM);
    // 1000 rounds of 10 ms make the ten seconds; the loop stops early once the list is empty.
    for (int waited = 0; waited < 1000 && !left.empty(); ++waited) {
        std::erase_if(left, Ended);
        if (!left.empty()) usleep(10 * 1000);
    }
    for (pid_t pid : left) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
    }
}

// The covers a stopped kernel host leaves on its drives' folders (empty read-only file
// systems) stay until a next host clears them: they go with the sandbox, the latest first.
void DetachSandboxCovers(const std::string& root) {
    // Walking the table backwards takes the top cover off before the one it hides. MNT_DETACH
    // removes a mount from the tree at once, even while something still uses it.
    const std::vector<hv::files::MountEntry> table = hv::files::MountTable();
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->source == "hv-drive-ended" && it->mount_point.rfind(root + "/", 0) == 0)
            umount2(it->mount_point.c_str(), MNT_DETACH);
}

// A fresh sandbox folder with HOME and the XDG folders in it, named by the environment.
std::string MakeSandboxRoot() {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in this string itself, so it
    // must be writable.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-test-XXXXXX";
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        std::abort();
    }
    // The mount table holds resolved paths, so the root must have no symbolic links in it for the
    // prefix comparisons to match.
    const std::string root = fs::canonical(templ).string();
    // mkdtemp makes the folder 0700; children that run as another user must be able to pass
    // through it.
    chmod(root.c_str(), 0755);
    const std::string home = root + "/home";
    fs::create_directories(home + "/.config");
    fs::create_directories(home + "/.local/share");
    fs::create_directories(home + "/.cache");
    fs::create_directories(home + "/.local/state");
    fs::create_directories(root + "/xdg-runtime");
    chmod((root + "/xdg-runtime").c_str(), 0700);
    setenv("HV_ROOT", root.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/xdg-runtime").c_str(), 1);
    return root;
}

std::string g_process_sandbox;
// Runs at exit, so errors go into ec rather than being thrown.
void RemoveProcessSandbox() {
    std::error_code ec;
    if (!g_process_sandbox.empty()) fs::remove_all(g_process_sandbox, ec);
}

// GoogleTest calls OnTestStart before it constructs the fixture and OnTestEnd after it has
// destroyed it, so fixture constructors and destructors see the sandbox as well.
class SandboxListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        saved_.clear();
        for (const char* v : kSandboxVars) {
            const char* old = getenv(v);
            // nullopt keeps "not set" apart from "set to nothing", so that OnTestEnd can unset the
            // variable again.
            saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        root_ = MakeSandboxRoot();
        // Tests run side by side, each with its own sandbox: what other tests and programs
        // mount beside it (in the temporary folder that holds it) is not this test's world
        // and takes no letters from it. The kernel host draws the same line.
        hv::files::DriveTableSources sources;
        // With the root /tmp/hv-test-Ab12Cd, a mount at /tmp/hv-test-Zz99Yy/m is hidden, while
        // /tmp/hv-test-Ab12Cd/m and /media/usb are not. The lambda holds copies because it is used
        // after this method returns.
        const std::string own = root_, beside = fs::path(root_).parent_path().string() + "/";
        sources.hidden = [own, beside](const std::string& mp) {
            const bool in_own = mp == own || mp.rfind(own + "/", 0) == 0;
            return !in_own && mp.rfind(beside, 0) == 0;
        };
        saved_sources_ = hv::files::SetDriveTableSources(sources);
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!root_.empty()) {
            // Processes go first: a kernel host that ends is what leaves the covers which the next
            // call detaches.
            EndSandboxProcesses(root_);
            DetachSandboxCovers(root_);
        }
        // Only a failed test's folder is kept, and by now its processes and covers are gone.
        const char* keep = getenv("HV_KEEP_SANDBOX");
        if (keep && *keep && info.result()->Failed()) {
            fprintf(stderr, "sandbox kept: %s\n", root_.c_str());
        } else if (!root_.empty()) {
            std::error_code ec;
            // Files a test made read-only or unreadable must still go.
            for (auto it = fs::recursive_directory_iterator(
                     root_, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                // Deleting an entry needs write and search rights on its folder, not on the entry,
                // so only folders are changed, each before the iterator descends into it. Links
                // are skipped because chmod would follow them and change a folder outside the
                // sandbox.
                if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
            }
            fs::remove_all(root_, ec);
        }
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        root_.clear();
        hv::files::SetDriveTableSources(saved_sources_);
    }

private:
    std::string root_;
    hv::files::DriveTableSources saved_sources_;
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace

// The first call makes the root and points the environment at it; later calls return the same
// path, even while a test has the variables set to its own sandbox.
std::string ProcessSandbox() {
    if (g_process_sandbox.empty()) {
        g_process_sandbox = MakeSandboxRoot();
        atexit(RemoveProcessSandbox);
    }
    return g_process_sandbox;
}

// Call this before RUN_ALL_TESTS. GoogleTest takes ownership of the listener and deletes it.
void InstallSandbox() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SandboxListener);
}

std::string SandboxDir() {
    const char* root = getenv("HV_ROOT");
    return root ? root : "";
}

// Repeated names get a number: "child", then "child-1", then "child-2". HV_ROOT must be set, or
// the folder would be placed directly under "/".
std::string MakeTempDir(const std::string& name) {
    std::string dir = SandboxDir() + "/" + name;
    for (int i = 1; fs::exists(dir); ++i)
        dir = SandboxDir() + "/" + name + "-" + std::to_string(i);
    fs::create_directories(dir);
    return dir;
}

// Lets a test work with a folder above the root it runs under. HOME and the XDG folders stay where
// they were. Programs started afterwards carry the inner path in HV_ROOT, which the search at the
// test's end does not match, so the test has to end them itself.
std::string MoveSandboxDown() {
    const std::string outer = fs::canonical(MakeTempDir("outer")).string();
    fs::create_directory(outer + "/inner");
    setenv("HV_ROOT", (outer + "/inner").c_str(), 1);
    return outer;
}

bool CanSwitchUser() {
    return geteuid() == 0;
}

// Changes the whole calling process for good, so call it in a forked child. An ordinary user needs
// a new user namespace as well, and the kernel grants that only to a single-threaded process.
bool EnterPrivateMountNamespace() {
    // Read before unshare: in a new user namespace without a map, both calls would return the
    // overflow id instead.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) return false;
    } else {
        auto put = [](const char* file, const std::string& text) {
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            if (fd < 0) return false;
            // The kernel takes an id map in a single write, so a short write counts as failure.
            const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            return ok;
        };
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied. A map such as "1000 1000 1" keeps the user's own id inside the namespace.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return false;
    }
    // Without this, mounts and unmounts made here could spread back to the namespace the process
    // came from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An empty result means loop devices can be used; otherwise the text is the reason to give for
// skipping.
std::string LoopDevicesUnavailable() {
    if (geteuid() != 0) return "needs root: attaching a loop device is root's";
    if (!HaveProgram("losetup")) return "losetup is not installed";
    return {};
}

int RunAsUnprivileged(const std::function<int()>& body) {
    const bool root = geteuid() == 0;
    return RunAsUser(root ? 65534 : geteuid(), root ? 65534 : getegid(), body);
}

// Returns only in the parent, with the child's pid or -1. The child ends with body's result, 126
// when it cannot take the ids, or 125 when body throws.
pid_t StartAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body) {
    // The child flushes its streams before it ends, so text still buffered here would come out
    // twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (geteuid() == 0) {
        // The user id goes last, because without root the process could no longer change its
        // groups. Setting the real, effective and saved ids together leaves body no way back to
        // root.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(126);
    } else if (uid != geteuid()) {
        _exit(126);
    }
    int rc = 127;
    // An exception that left this function would carry the child on into its copy of the test
    // program.
    try {
        rc = body();
    } catch (...) {
        rc = 125;
    }
    fflush(nullptr);
    // Skips the exit handlers inherited from the parent, among them RemoveProcessSandbox, which
    // would delete a folder the parent still uses.
    _exit(rc);
}

// Gives -1 while the child runs, and also for a pid from a failed fork. Once it has returned an
// exit code the child is reaped, and another call gives 127.
int ChildEnded(pid_t pid, bool wait) {
    if (pid < 0) return -1;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended == 0) return -1;
    if (ended < 0) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Times one probe per round with 200 ms between rounds, and adds each time to millis, which must
// not be null. The deadline is checked only between probes, so a slow probe can overrun it. A
// result of -1 means the child has not been reaped, and ending it is left to the caller.
int ProbeWhileChildRuns(pid_t pid, std::chrono::steady_clock::time_point deadline, const std::function<void()>& probe,
                        std::vector<long>* millis) {
    int code = -1;
    while ((code = ChildEnded(pid, false)) == -1 && std::chrono::steady_clock::now() < deadline) {
        const auto start = std::chrono::steady_clock::now();
        probe();
        millis->push_back(MillisSince(start));
        usleep(200 * 1000);
    }
    return code;
}

long MillisSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The early check gives the same 126 as the child would, without a fork; -1 means the fork itself
// failed.
int RunAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body) {
    if (geteuid() != 0 && uid != geteuid()) return 126;
    const pid_t pid = StartAsUser(uid, gid, body);
    return pid < 0 ? -1 : ChildEnded(pid, true);
}

int RunCommandApartFromOtherMounts(const std::vector<std::string>& argv, std::string* output, int seconds) {
    // RunCommand collects the text in the child's memory, so a file has to carry it back to this
    // process.
    const std::string out = SandboxDir() + "/.apart-output";
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Unmounting is tied to success here: without a namespace of its own, the child would
        // detach the mounts for everyone. The command runs in either case.
        if (EnterPrivateMountNamespace()) {
            // The prefix covers "fuseblk" and types such as "fuse.sshfs" as well as plain "fuse".
            for (const auto& mount : hv::files::MountTable())
                if (mount.type.rfind("fuse", 0) == 0 && mount.mount_point.rfind(SandboxDir(), 0) != 0)
                    umount2(mount.mount_point.c_str(), MNT_DETACH);
        }
        std::vector<std::string> limited = {"timeout", "-s", "KILL", std::to_string(seconds)};
        limited.insert(limited.end(), argv.begin(), argv.end());
        std::string text;
        const int rc = RunCommand(limited, &text);
        // The temporary stream is closed at the end of this statement, which matters because _exit
        // would not flush it.
        std::ofstream(out) << text;
        _exit(rc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) {
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        *output = text.str();
    }
    hv::files::RemoveFile(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunTrashList(std::string* output) {
    // trash-cli's own listing, told which mounts to look at instead of reading them all.
    static const char kList[] = "import os, sys\n"
                                "try:\n"
                                "    from trashcli.list import ListCmd\n"
                                "    cmd = ListCmd(out=sys.stdout, err=sys.stderr, environ=os.environ,\n"
                                "                  getuid=os.getuid, list_volumes=lambda: sys.argv[1:])\n"
                                "except Exception:\n"
                                "    sys.exit(3)\n"
                                "cmd.run('trash-list')\n";
    // The interpreter trash-list itself runs under, where trash-cli is installed.
    std::string python = "python3";
    {
        std::ifstream program(FindProgram("trash-list"));
        std::string first;
        std::getline(program, first);
        // "#!/usr/bin/python3" gives /usr/bin/python3. A line with a space, such as
        // "#!/usr/bin/env python3", keeps the default, since the rest would not be a plain path.
        if (first.rfind("#!/", 0) == 0 && first.find(' ') == std::string::npos) python = first.substr(2);
    }
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "60", python, "-c", kList};
    for (const hv::files::MountEntry& mount : hv::files::MountTable()) {
        const std::string mp = mount.mount_point;
        // The first seven entries are the command itself and the mount points follow, so a change
        // to the list above must change this 7 too.
        if (std::find(argv.begin() + 7, argv.end(), mp) != argv.end()) continue;
        // Another test's sandbox beside this one: its trashes are not this test's to see (they
        // held items of the same names as this test's while both ran).
        if (hv::files::MountBesideSandbox(mp)) continue;
        // statvfs can block on a mount whose server has stopped answering. Such a mount is left
        // out of the listing instead of holding it up.
        const bool answers = hv::files::RunWithin(
            "trash-list " + mp,
            [mp] {
                struct statvfs st;
                (void)statvfs(mp.c_str(), &st);
            },
            hv::files::DriveAnswerBound());
        if (answers) argv.push_back(mp);
    }
    const int rc = RunCommand(argv, output);
    // The script exits with 3 when trash-cli's module cannot be used this way; the installed
    // command then runs apart from foreign FUSE mounts.
    if (rc != 3) return rc;
    return RunCommandApartFromOtherMounts({"trash-list"}, output);
}

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    // Looked up before the fork: the child only executes.
    const std::string program = argv.empty() ? std::string() : FindProgram(argv[0]);
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(pipefd[0]);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[1]);
        int devnull = open("/dev/null", O_RDONLY);
        // A program that asks for input reads end of file instead of waiting on the terminal.
        if (devnull >= 0) dup2(devnull, 0);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (!program.empty()) execv(program.c_str(), args.data());
        // Reached when the program was not found or execv failed, with the status a shell uses for
        // an unknown command.
        _exit(127);
    }
    // While this process held the write end open, the read loop below would never see the end.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid, because a child with more output than the pipe holds
    // would block in write and never exit. A process left in the background with this output keeps
    // the loop waiting too.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string FindProgram(const std::string& name) {
    if (name.empty()) return {};
    // A name with a slash is taken as a path and not searched for.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
    // The system folders too: an ordinary user's PATH often lacks them, and the file-system
    // tools the tests run (mkfs.fat, fsck.fat, ...) live there.
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    // With "<=" an empty last entry is still looked at: for "a:" the second round starts at 2,
    // which equals the size.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        // An empty PATH entry stands for the working folder, as in a shell.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // A folder can pass the X_OK check as well, hence the test for a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

bool HaveProgram(const std::string& name) {
    return !FindProgram(name).empty();
}

bool HavePrograms(const std::vector<const char*>& names) {
    return std::all_of(names.begin(), names.end(), [](const char* name) { return HaveProgram(name); });
}

// Makes files that hang or flood a careless reader: a FIFO with no writer, a socket nobody accepts
// on, a 100 MiB file and links to these and to /dev/zero. The folder's path must be short enough
// for the socket address.
HostileFiles::HostileFiles(const std::string& dir) : dir_(dir) {
    const std::string fifo = dir + "/fifo", sock = dir + "/socket", huge = dir + "/huge";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(sock.size(), sizeof addr.sun_path) << "socket path too long: " << sock;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
    EXPECT_EQ(listen(socket_, 1), 0);
    {
        const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << huge;
        // Sets only the length, 104857600 bytes, without writing any data.
        EXPECT_EQ(hv::files::TruncateFile(fd, 100 * 1024 * 1024), 0u);
        close(fd);
    }
    const std::pair<const char*, std::string> links[] = {
        {"link-fifo", fifo}, {"link-socket", sock}, {"link-huge", huge}, {"link-zero", "/dev/zero"}};
    for (const auto& [name, target] : links) EXPECT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
    names = {"fifo", "socket", "huge", "link-fifo", "link-socket", "link-huge", "link-zero", "/dev/zero"};
}

// Closes the listening socket only; the files stay for whoever removes the folder.
HostileFiles::~HostileFiles() {
    if (socket_ >= 0) close(socket_);
}

std::vector<std::string> HostileFiles::Paths() const {
    std::vector<std::string> paths;
    // "fifo" becomes a path under dir_, while "/dev/zero" stays as it is.
    for (const std::string& n : names) paths.push_back(n[0] == '/' ? n : dir_ + "/" + n);
    return paths;
}

} // namespace hv::testing
