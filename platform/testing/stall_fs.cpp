// A file system that stops answering on request, for tests of what the suite does when a
// mount of another program hangs (a network share whose server went away, a stalled FUSE
// program). It holds a folder with one file, "hello". SIGUSR1 makes every request wait
// (the kernel's caller with it) until SIGUSR2; SIGTERM ends it as any FUSE program.
//
//   hv_stall_fs <mount point> [-o options]   (runs in the foreground)
// With HV_STALL_ACK_FD set, it writes 'S' or 'A' to that descriptor once a signal has taken
// effect, so a test knows the file system has stopped (or resumed) answering.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stalled{false};
int g_ack_fd = -1; // HV_STALL_ACK_FD: told 'S' or 'A' once a signal has taken effect
const char kText[] = "hello from a file system that may stop answering\n";

void OnSignal(int sig) {
    g_stalled = sig == SIGUSR1;
    if (g_ack_fd >= 0) {
        const char ack = sig == SIGUSR1 ? 'S' : 'A';
        (void)!write(g_ack_fd, &ack, 1);
    }
}

// Holds a request while stalled: its caller waits as on a server that went away.
void WaitWhileStalled() {
    while (g_stalled) {
        const timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    WaitWhileStalled();
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, "/hello") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = sizeof kText - 1;
    } else {
        return -ENOENT;
    }
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    WaitWhileStalled();
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "hello", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    WaitWhileStalled();
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    WaitWhileStalled();
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    const off_t length = sizeof kText - 1;
    if (offset >= length) return 0;
    const size_t n = std::min<size_t>(size, static_cast<size_t>(length - offset));
    memcpy(buf, kText + offset, n);
    return static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) {
    WaitWhileStalled();
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 2560; // 10 MB
    st->f_bfree = st->f_bavail = 1280;
    st->f_namemax = 255;
    return 0;
}

int Access(const char*, int) {
    WaitWhileStalled();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* fd = getenv("HV_STALL_ACK_FD")) g_ack_fd = atoi(fd);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.read = Read;
    ops.statfs = StatFs;
    ops.access = Access;
    // Foreground, so the test that started it holds its pid.
    std::string fs = "-f";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, fs.data());
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
