// A file system that stops answering on request, for tests of what the suite does when a
// mount of another program hangs (a network share whose server went away, a stalled FUSE
// program). It holds a folder with two files: "hello", which only reads, and "data", which
// also takes writes (kept in memory), so a job can be caught inside a write. SIGUSR1 makes every request wait
// (the kernel's caller with it) until SIGUSR2; SIGTERM ends it as any FUSE program.
//
//   hv_stall_fs <mount point> [-o options]   (runs in the foreground)
// With HV_STALL_ACK_FD set, it writes 'S' or 'A' to that descriptor once a signal has taken
// effect, so a test knows the file system has stopped (or resumed) answering, and 'H' when a
// request is first held after a stall, so a test knows its caller is waiting.
// With HV_STALL_DATA_NAME set, the writable file has that name (a container file, say
// "disk.hvd") and a stall holds only its reads, writes and syncs: lookups, listings and the
// file system's statistics go on answering, as a disk whose server hangs on data alone.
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
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stalled{false};
std::atomic<bool> g_held{false}; // a request waited since the last stall
int g_ack_fd = -1; // HV_STALL_ACK_FD: told 'S' or 'A' once a signal has taken effect, 'H' when held
bool g_data_only = false;            // HV_STALL_DATA_NAME given: only the data file stalls
std::string g_data_path = "/data";   // "/" and the data file's name
const char kText[] = "hello from a file system that may stop answering\n";
std::mutex g_dataLock;
std::vector<char> g_data(10000, 'd'); // "data"
constexpr size_t kDataMax = 16 << 20;

void OnSignal(int sig) {
    g_stalled = sig == SIGUSR1;
    if (sig == SIGUSR1) g_held = false;
    if (g_ack_fd >= 0) {
        const char ack = sig == SIGUSR1 ? 'S' : 'A';
        (void)!write(g_ack_fd, &ack, 1);
    }
}

// Holds a request while stalled: its caller waits as on a server that went away.
void WaitWhileStalled() {
    if (g_stalled && !g_held.exchange(true) && g_ack_fd >= 0) {
        const char ack = 'H';
        (void)!write(g_ack_fd, &ack, 1);
    }
    while (g_stalled) {
        const timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool IsData(const char* path) {
    return g_data_path == path;
}

// A request that does not touch the data file's contents: held only when everything stalls.
void WaitForLookup() {
    if (!g_data_only) WaitWhileStalled();
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
    WaitForLookup();
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (strcmp(path, "/hello") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = sizeof kText - 1;
    } else if (IsData(path)) {
        std::lock_guard<std::mutex> lock(g_dataLock);
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(g_data.size());
    } else {
        return -ENOENT;
    }
    st->st_uid = getuid();
    st->st_gid = getgid();
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    WaitForLookup();
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "hello", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, g_data_path.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    WaitForLookup();
    if (IsData(path)) return 0;
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    return 0;
}

int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    if (IsData(path) || !g_data_only) WaitWhileStalled();
    if (IsData(path)) {
        std::lock_guard<std::mutex> lock(g_dataLock);
        if (offset < 0 || static_cast<size_t>(offset) >= g_data.size()) return 0;
        const size_t n = std::min(size, g_data.size() - static_cast<size_t>(offset));
        memcpy(buf, g_data.data() + offset, n);
        return static_cast<int>(n);
    }
    if (strcmp(path, "/hello") != 0) return -ENOENT;
    const off_t length = sizeof kText - 1;
    if (offset >= length) return 0;
    const size_t n = std::min<size_t>(size, static_cast<size_t>(length - offset));
    memcpy(buf, kText + offset, n);
    return static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
    WaitWhileStalled();
    if (!IsData(path)) return -EACCES;
    if (offset < 0 || static_cast<size_t>(offset) + size > kDataMax) return -EFBIG;
    std::lock_guard<std::mutex> lock(g_dataLock);
    if (g_data.size() < static_cast<size_t>(offset) + size) g_data.resize(static_cast<size_t>(offset) + size);
    memcpy(g_data.data() + offset, buf, size);
    return static_cast<int>(size);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
    WaitWhileStalled();
    if (!IsData(path)) return -EACCES;
    if (size < 0 || static_cast<size_t>(size) > kDataMax) return -EFBIG;
    std::lock_guard<std::mutex> lock(g_dataLock);
    g_data.resize(static_cast<size_t>(size));
    return 0;
}

int Fsync(const char* path, int, fuse_file_info*) {
    if (IsData(path) || !g_data_only) WaitWhileStalled();
    return 0;
}

int StatFs(const char*, struct statvfs* st) {
    WaitForLookup();
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 2560; // 10 MB
    st->f_bfree = st->f_bavail = 1280;
    st->f_namemax = 255;
    return 0;
}

int Access(const char*, int) {
    WaitForLookup();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* fd = getenv("HV_STALL_ACK_FD")) g_ack_fd = atoi(fd);
    if (const char* name = getenv("HV_STALL_DATA_NAME"); name && *name && !strchr(name, '/') &&
                                                        strcmp(name, "hello") != 0) {
        g_data_path = std::string("/") + name;
        g_data_only = true;
    }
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
    ops.write = Write;
    ops.truncate = Truncate;
    ops.fsync = Fsync;
    ops.statfs = StatFs;
    ops.access = Access;
    // Foreground, so the test that started it holds its pid.
    std::string fs = "-f";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, fs.data());
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
