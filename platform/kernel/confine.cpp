// See confine.h. Everything here runs in a process of its own (the FAT server, or a repair
// tool's child before it runs the tool), single-threaded, before it reads a byte of the image.
#include "platform/kernel/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

namespace hv::kernel {
namespace {

bool Fail(std::string* why, const char* what) {
    *why = std::string(what) + ": " + strerror(errno);
    return false;
}

// Whether any account (user or group) has the id.
bool AccountHas(uint32_t id) {
    std::vector<char> buffer(16384);
    struct passwd pw, *user = nullptr;
    struct group gr, *group = nullptr;
    getpwuid_r(id, &pw, buffer.data(), buffer.size(), &user);
    if (user) return true;
    getgrgid_r(id, &gr, buffer.data(), buffer.size(), &group);
    return group != nullptr;
}

} // namespace

uint32_t DriveProgramId(char letter, std::string* why) {
    if (letter < 'A' || letter > 'Z') {
        *why = "no drive letter";
        return 0;
    }
    const uint32_t id = kDriveIdBase + static_cast<uint32_t>(letter - 'A');
    if (AccountHas(id)) {
        *why = "the id " + std::to_string(id) + " reserved for the programs of drive " + letter +
               ": is an account's";
        return 0;
    }
    return id;
}

bool IsDriveProgramId(uint32_t id) {
    return id >= kDriveIdBase && id < kDriveIdBase + kDriveIdCount;
}

bool EnterEmptyRoot(std::string* why) {
    char dir[] = "/tmp/hv-fat-root-XXXXXX";
    if (!mkdtemp(dir)) return Fail(why, "no empty folder");
    if (chdir(dir) != 0) return Fail(why, "cannot enter the empty folder");
    // The empty folder made above goes before it becomes the root.
    if (rmdir(dir) != 0) return Fail(why, "cannot remove the empty folder"); // file-change: made above
    if (chroot(".") != 0 || chdir("/") != 0) return Fail(why, "cannot take the empty folder as root");
    return true;
}

bool EnterToolRoot(const std::string& image, std::string* why) {
    if (image.empty() || image[0] != '/' || image.find("/..") != std::string::npos)
        return Fail(why, "the image's name is no absolute path");
    // Nothing mounted from here on reaches the host's namespace, and nothing of its mounts
    // changes under this one.
    if (unshare(CLONE_NEWNS) != 0) return Fail(why, "no mount namespace of its own");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(why, "cannot make its mounts private");
    // The new root: a small tmpfs on /tmp (in this namespace alone).
    const char* root = "/tmp";
    if (mount("hv-tool-root", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0)
        return Fail(why, "no folder for its root");
    const std::string top(root);
    // The programs and libraries: /usr read-only, and the top-level names that lead into it
    // (links on a merged /usr, folders of their own elsewhere).
    for (const char* name : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        const std::string host = std::string("/") + name, here = top + host;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            // file-change: a link in the tool's own tmpfs root, seen by nobody else
            if (symlink(target, here.c_str()) != 0) return Fail(why, "cannot link its programs");
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        if (mkdir(here.c_str(), 0755) != 0 ||
            mount(host.c_str(), here.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount(nullptr, here.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
                  nullptr) != 0)
            return Fail(why, "cannot show it the programs");
    }
    // An empty mount table (ntfsfix asks it whether the image is mounted) and a placeholder
    // for the image's name: the folders on the way to it, and an empty file.
    if (mkdir((top + "/etc").c_str(), 0755) != 0) return Fail(why, "no /etc");
    std::vector<std::string> names = {top + "/etc/mtab"};
    names.push_back(top + image);
    for (size_t slash = image.find('/', 1); slash != std::string::npos; slash = image.find('/', slash + 1))
        if (mkdir((top + image.substr(0, slash)).c_str(), 0755) != 0 && errno != EEXIST)
            return Fail(why, "no folder for the image's name");
    for (const std::string& name : names) {
        // file-change: empty files in the tool's own tmpfs root
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0) return Fail(why, "no placeholder");
        close(fd);
    }
    // The tmpfs becomes the root; the host's tree goes from this namespace altogether.
    if (chdir(root) != 0 || syscall(SYS_pivot_root, ".", ".") != 0) return Fail(why, "cannot take its root");
    if (umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) return Fail(why, "cannot leave the host's tree");
    if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        return Fail(why, "cannot make its root read-only");
    return true;
}

bool DropToId(uint32_t id, std::string* why) {
    if (geteuid() != 0) return true; // an ordinary user's own program has no more rights than he has
    const pid_t parent = getppid();
    if (setgroups(0, nullptr) != 0) return Fail(why, "cannot leave the groups");
    // Root's id gives nothing back (no root exception, no ambient set), and a change of id
    // clears every capability (no keeping them).
    if (prctl(PR_SET_SECUREBITS,
              SECBIT_KEEP_CAPS_LOCKED | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                  SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED |
                  (id == 0 ? SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED : 0)) != 0)
        return Fail(why, "cannot lock the capability rules");
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return Fail(why, "cannot drop a capability");
    if (id != 0 && (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0))
        return Fail(why, "cannot take the drive's own id");
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) return Fail(why, "cannot drop the capabilities");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(why, "cannot forbid new rights");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer build keeps its dumpable state: its checks at exit trace its threads.)
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(why, "cannot forbid dumps");
#endif
    // The change of id cleared it: the program still ends with its parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return Fail(why, "cannot end with its parent");
    if (getppid() != parent) {
        errno = ESRCH;
        return Fail(why, "its parent ended");
    }
    return true;
}

int ListenToOpens(std::string* why) {
#if defined(__x86_64__)
#define HV_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define HV_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
    struct sock_filter program[] = {
#ifdef HV_AUDIT_ARCH
        // Calls of another architecture's table are refused: their numbers mean other calls.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HV_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 3, 0),
#ifdef __NR_open
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 2, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
#endif
        // openat2 names its path as openat does, in a record it would have to be read from:
        // refused (the C library falls back on openat).
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 2, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
#undef HV_AUDIT_ARCH
    struct sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    const int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    if (listener < 0) Fail(why, "no watch on its opens");
    return listener;
}

void SuperviseImageOpens(int listener, const std::string& image, int imageFd) {
    struct seccomp_notif_sizes sizes {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> requestBuffer(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
    std::vector<char> responseBuffer(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));
    for (;;) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (!(p.revents & POLLIN)) return; // the tool has ended
        std::fill(requestBuffer.begin(), requestBuffer.end(), 0);
        auto* request = reinterpret_cast<struct seccomp_notif*>(requestBuffer.data());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        // The name the tool opens, from its memory: openat's second argument, open's first.
        const bool at = request->data.nr == static_cast<int>(__NR_openat);
        const uint64_t address = at ? request->data.args[1] : request->data.args[0];
        std::string name;
        {
            char path[PATH_MAX] = {};
            // file-change: reads the tool's memory, no file
            const int memory =
                open(("/proc/" + std::to_string(request->pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
            if (memory >= 0) {
                const ssize_t n = pread(memory, path, sizeof path - 1, static_cast<off_t>(address));
                if (n > 0) name.assign(path, strnlen(path, static_cast<size_t>(n)));
                close(memory);
            }
        }
        // Read while the call still waits: the name is the tool's own, of this very call.
        const bool valid = ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) == 0;
        if (valid && name == image) { // an absolute name, whatever folder it is opened from
            struct seccomp_notif_addfd add {};
            add.id = request->id;
            add.flags = SECCOMP_ADDFD_FLAG_SEND;
            add.srcfd = static_cast<uint32_t>(imageFd);
            const uint64_t flags = at ? request->data.args[2] : request->data.args[1];
            add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) continue;
        }
        std::fill(responseBuffer.begin(), responseBuffer.end(), 0);
        auto* response = reinterpret_cast<struct seccomp_notif_resp*>(responseBuffer.data());
        response->id = request->id;
        // Any other name goes on as asked: the tool's own root holds nothing but its programs.
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response) != 0 && errno != ENOENT && errno != EINTR)
            return;
    }
}

bool SendByte(int link, char byte, int fd) {
    struct iovec part = {&byte, 1};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t n;
    do
        n = sendmsg(link, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

bool ReceiveByte(int link, char* byte, int* fd) {
    struct iovec part = {byte, 1};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(link, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (fd) *fd = -1;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); n == 1 && header;
         header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int received;
            memcpy(&received, CMSG_DATA(header), sizeof received);
            if (fd && *fd < 0)
                *fd = received;
            else
                close(received);
        }
    return n == 1;
}

bool SendDescriptor(int link, int fd) {
    return SendByte(link, 1, fd);
}

int ReceiveDescriptor(int link) {
    char byte = 0;
    int fd = -1;
    return ReceiveByte(link, &byte, &fd) ? fd : -1;
}

} // namespace hv::kernel
