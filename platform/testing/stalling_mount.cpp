/*
 * Runs hv_stall_fs as a child process that mounts a FUSE folder, and steers it with signals:
 * SIGUSR1 stalls it, SIGUSR2 lets it answer. The child replies in single characters on a pipe, 'S'
 * and 'A' for the two signals and 'H' for a held request. Signal and Held read that same pipe, so
 * whichever meets an 'H' records it in held_. The constructor leaves pid_ positive only when the
 * mount is up; otherwise Signal and Detach do nothing.
 */
#include "platform/testing/stalling_mount.h"
#include "platform/files/mounts.h"
#include "platform/testing/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace hv::testing {

std::string StallProgram() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<size_t>(n));
    // "/build/tests/some_test" becomes "/build/tests", so the program looked for is
    // "/build/tests/hv_stall_fs".
    dir = dir.substr(0, dir.rfind('/'));
    const std::string program = dir + "/hv_stall_fs";
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
}

namespace {

// The folder exists before the mount does, so its presence proves nothing; the mount table does.
// The type is compared by its beginning because a subtype is appended to it, as in "fuse.stall".
bool Mounted(const std::string& mount_point) {
    for (const auto& m : hv::files::MountTable())
        if (m.mount_point == mount_point && m.type.rfind("fuse", 0) == 0) return true;
    return false;
}

} // namespace

StallingMount::StallingMount(const std::string& data_name) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        unavailable_ = "needs FUSE: /dev/fuse cannot be opened here";
        return;
    }
    if (geteuid() != 0 && !HaveProgram("fusermount3")) {
        unavailable_ = "needs FUSE: an ordinary user mounts through fusermount3, which is not installed";
        return;
    }
    const std::string program = StallProgram();
    if (program.empty()) {
        unavailable_ = "hv_stall_fs is not built beside the tests";
        return;
    }
    mount_point_ = MakeTempDir("stalling-mount");
    int ack[2];
    if (pipe2(ack, O_CLOEXEC) != 0) {
        unavailable_ = "cannot make a pipe";
        return;
    }
    // Kept in the member at once, so the destructor closes it on the failure paths below too.
    ack_fd_ = ack[0];
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        close(ack[1]);
        unavailable_ = "cannot start hv_stall_fs";
        return;
    }
    if (pid_ == 0) {
        const int fd = dup(ack[1]); // without close-on-exec
        // The original write end closes at exec; the program finds the surviving copy by this
        // number.
        setenv("HV_STALL_ACK_FD", std::to_string(fd).c_str(), 1);
        if (!data_name.empty()) setenv("HV_STALL_DATA_NAME", data_name.c_str(), 1);
        execl(program.c_str(), program.c_str(), mount_point_.c_str(), "-o", "fsname=stallfs,subtype=stall",
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers inherited from the test,
        // and the waitpid below then reports the failed start.
        _exit(127);
    }
    // While the parent kept a write end open, read would never report end of file, which Signal
    // and Held take as the sign that the program has gone.
    close(ack[1]);
    // Waits for the mount itself (a generous bound: a busy machine starts programs slowly).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Mounted(mount_point_)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped already; clearing pid_ keeps Detach from signalling a process
            // that reuses the number.
            pid_ = -1;
            unavailable_ = "needs FUSE: hv_stall_fs could not mount (no FUSE for this user here)";
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Detach();
            unavailable_ = "hv_stall_fs did not mount within 30 seconds";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

StallingMount::~StallingMount() {
    // Detach must come before the close, since its Answer still reads the acknowledgement from
    // ack_fd_.
    Detach();
    if (ack_fd_ >= 0) close(ack_fd_);
}

void StallingMount::Signal(int sig, char ack) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    // The program tells when the signal has taken effect (a generous bound for a busy machine).
    pollfd p{ack_fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // One-second slices let the loop look at the deadline again while nothing arrives.
        if (poll(&p, 1, 1000) <= 0) continue;
        char got = 0;
        if (read(ack_fd_, &got, 1) != 1) return; // the program has gone
        // An 'H' may be queued ahead of the awaited character: with "HA" in the pipe, Answer
        // records the held request and then returns on 'A'.
        if (got == 'H') held_ = true;
        if (got == ack) return;
    }
}

void StallingMount::Stall() {
    // Cleared before the signal goes out, because Signal itself may read the 'H' of a request held
    // by this stall.
    held_ = false;
    Signal(SIGUSR1, 'S');
}

bool StallingMount::Held(int wait_ms) {
    if (held_ || ack_fd_ < 0) return held_;
    pollfd p{ack_fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The test comes last, so a wait of 0 still looks at the pipe once.
    do {
        if (poll(&p, 1, 0) > 0) {
            char got = 0;
            if (read(ack_fd_, &got, 1) != 1) return false;
            if (got == 'H') return held_ = true;
            continue;
        }
        if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void StallingMount::Answer() {
    Signal(SIGUSR2, 'A');
}

void StallingMount::Detach() {
    if (pid_ <= 0) return;
    // Answering first releases whoever waits on it; the lazy detach cannot itself wait on
    // the file system; killing the program ends the connection, so any request still open
    // fails instead of waiting.
    Answer();
    if (geteuid() == 0) {
        umount2(mount_point_.c_str(), MNT_DETACH);
    } else {
        RunCommand({"fusermount3", "-u", "-z", mount_point_});
    }
    kill(pid_, SIGKILL);
    int status = 0;
    // An interrupted wait is repeated, so that the killed child is reaped and leaves no zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace hv::testing
