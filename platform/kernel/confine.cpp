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
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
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

bool EnterToolRoot(const std::string& image, std::string* why, const std::string& mountFolder, uint32_t id) {
    const auto absolute = [](const std::string& name) {
        return !name.empty() && name[0] == '/' && name.find("/..") == std::string::npos;
    };
    if (!absolute(image)) return Fail(why, "the image's name is no absolute path");
    if (!mountFolder.empty() && (!absolute(mountFolder) || mountFolder == "/"))
        return Fail(why, "the mount folder's name is no absolute path");
    // The image's kind, which the program may look at by its name (ntfs-3g mounts a block
    // device as such).
    struct stat imageStat {};
    if (stat(image.c_str(), &imageStat) != 0) return Fail(why, "no image");
    // The kernel's list of file systems, read before the host's tree goes.
    std::string fileSystems;
    if (!mountFolder.empty()) {
        // file-change: reads the kernel's list, no file
        const int list = open("/proc/filesystems", O_RDONLY | O_CLOEXEC);
        char chunk[1024];
        for (ssize_t n; list >= 0 && (n = read(list, chunk, sizeof chunk)) > 0;)
            fileSystems.append(chunk, n);
        if (list >= 0) close(list);
    }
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
    // for the image's name: the folders on the way to it, and an empty file or a device node
    // (the root is mounted nodev: only the supervisor's hand-over opens it).
    // The folders on the way to `name` (and `name` itself when `whole`).
    const auto folders = [&](const std::string& name, bool whole) {
        for (size_t slash = name.find('/', 1);; slash = name.find('/', slash + 1)) {
            if (slash == std::string::npos && !whole) return true;
            // file-change: folders in the tool's own tmpfs root
            if (mkdir((top + name.substr(0, slash)).c_str(), 0755) != 0 && errno != EEXIST) return false;
            if (slash == std::string::npos) return true;
        }
    };
    // An empty file, or a node, in the tool's own tmpfs root.
    const auto placeholder = [&](const std::string& name, mode_t kind, dev_t device,
                                 const std::string& text) {
        if (!folders(name, false)) return false;
        const std::string here = top + name;
        // file-change: a node in the tool's own tmpfs root
        if (S_ISBLK(kind) || S_ISCHR(kind)) return mknod(here.c_str(), kind | 0600, device) == 0;
        // file-change: a placeholder file in the tool's own tmpfs root
        const int fd = open(here.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0) return false;
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return written;
    };
    if (!placeholder("/etc/mtab", S_IFREG, 0, "")) return Fail(why, "no /etc/mtab");
    if (!placeholder(image, S_ISBLK(imageStat.st_mode) ? S_IFBLK : S_IFREG, imageStat.st_rdev, ""))
        return Fail(why, "no placeholder for the image");
    if (!mountFolder.empty()) {
        if (!folders(mountFolder, true)) return Fail(why, "no mount folder");
        // The program looks whether its id may write to the folder it mounts at (as a user's
        // mount would have to): a folder of its own, that holds not a single file.
        const std::string options =
            "mode=0700,size=4k,nr_inodes=1,uid=" + std::to_string(id) + ",gid=" + std::to_string(id);
        if (mount("hv-mount-folder", (top + mountFolder).c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  options.c_str()) != 0)
            return Fail(why, "no mount folder of its own");
        if (!placeholder("/dev/fuse", S_IFCHR, makedev(10, 229), "") ||
            !placeholder("/proc/filesystems", S_IFREG, 0, fileSystems))
            return Fail(why, "no placeholder for the FUSE device");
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

int ListenToOpens(std::string* why, bool mounts) {
#if defined(__x86_64__)
#define HV_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define HV_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif
    std::vector<struct sock_filter> program = {
#ifdef HV_AUDIT_ARCH
        // Calls of another architecture's table are refused: their numbers mean other calls.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HV_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
#undef HV_AUDIT_ARCH
    // Each rule: the call, and what becomes of it.
    const auto rule = [&](long call, uint32_t action) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    };
    rule(__NR_openat, SECCOMP_RET_USER_NOTIF);
#ifdef __NR_open
    rule(__NR_open, SECCOMP_RET_USER_NOTIF);
#endif
    // openat2 names its path as openat does, in a record it would have to be read from:
    // refused (the C library falls back on openat).
    rule(__NR_openat2, SECCOMP_RET_ERRNO | ENOSYS);
    if (mounts) {
        rule(__NR_mount, SECCOMP_RET_USER_NOTIF);
        // Its drive is the host's to unmount: the program's unmount on its way out (of
        // whatever lies at the folder by then) does nothing and succeeds.
        rule(__NR_umount2, SECCOMP_RET_ERRNO | 0);
#ifdef __NR_umount
        rule(__NR_umount, SECCOMP_RET_ERRNO | 0);
#endif
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    const int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    if (listener < 0) Fail(why, "no watch on its opens");
    return listener;
}

namespace {

// A string from the tool's memory (at most `limit` bytes); empty when it cannot be read.
std::string ToolString(pid_t tool, uint64_t address, size_t limit) {
    std::string text;
    if (!address) return text;
    std::vector<char> buffer(limit + 1, 0);
    // file-change: reads the tool's memory, no file
    const int memory = open(("/proc/" + std::to_string(tool) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return text;
    const ssize_t n = pread(memory, buffer.data(), limit, static_cast<off_t>(address));
    if (n > 0) text.assign(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(n)));
    close(memory);
    return text;
}

bool Digits(const std::string& text) {
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Mounts beneath the mount in sight (kernels 6.5 on; older C libraries lack the name).
constexpr unsigned kMoveMountBeneath = 0x00000200;

// The mount in sight at `folder` (its id), 0 when it cannot be told. Asks only the file
// system in sight there (the host's cover, when it is asked about one).
unsigned MountInSight(const std::string& folder) {
    struct statx st {};
    if (statx(AT_FDCWD, folder.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
        !(st.stx_mask & STATX_MNT_ID))
        return 0;
    return static_cast<unsigned>(st.stx_mnt_id);
}

// Takes the cover away, while it is still the mount in sight at the folder (never another).
void TakeCover(const std::string& folder, unsigned cover) {
    if (cover && MountInSight(folder) == cover) umount2(folder.c_str(), MNT_DETACH);
}

// The FUSE file system as a mount attached nowhere yet (its descriptor), or -1 with errno.
int DetachedFuseMount(const std::string& source, const std::string& type, const std::string& subtype,
                      unsigned long flags, const std::string& options) {
    const int fs = fsopen(type.c_str(), FSOPEN_CLOEXEC);
    if (fs < 0) return -1;
    bool set = fsconfig(fs, FSCONFIG_SET_STRING, "source", source.c_str(), 0) == 0 &&
               (subtype.empty() || fsconfig(fs, FSCONFIG_SET_STRING, "subtype", subtype.c_str(), 0) == 0);
    for (size_t at = 0; set && at <= options.size();) {
        size_t comma = options.find(',', at);
        if (comma == std::string::npos) comma = options.size();
        const std::string option = options.substr(at, comma - at);
        at = comma + 1;
        if (option.empty()) continue;
        const size_t equals = option.find('=');
        set = equals == std::string::npos
                  ? fsconfig(fs, FSCONFIG_SET_FLAG, option.c_str(), nullptr, 0) == 0
                  : fsconfig(fs, FSCONFIG_SET_STRING, option.substr(0, equals).c_str(),
                             option.substr(equals + 1).c_str(), 0) == 0;
    }
    for (const auto& [flag, name] : {std::pair<unsigned long, const char*>{MS_RDONLY, "ro"},
                                     {MS_SYNCHRONOUS, "sync"},
                                     {MS_DIRSYNC, "dirsync"},
                                     {MS_LAZYTIME, "lazytime"}})
        set = set && (!(flags & flag) || fsconfig(fs, FSCONFIG_SET_FLAG, name, nullptr, 0) == 0);
    set = set && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    if (!set) {
        const int error = errno;
        close(fs);
        errno = error;
        return -1;
    }
    unsigned attributes =
        (flags & MS_RDONLY ? MOUNT_ATTR_RDONLY : 0) | (flags & MS_NOSUID ? MOUNT_ATTR_NOSUID : 0) |
        (flags & MS_NODEV ? MOUNT_ATTR_NODEV : 0) | (flags & MS_NOEXEC ? MOUNT_ATTR_NOEXEC : 0) |
        (flags & MS_NODIRATIME ? MOUNT_ATTR_NODIRATIME : 0);
    attributes |= flags & MS_NOATIME       ? MOUNT_ATTR_NOATIME
                  : flags & MS_STRICTATIME ? MOUNT_ATTR_STRICTATIME
                                           : MOUNT_ATTR_RELATIME;
    const int mounted = fsmount(fs, FSMOUNT_CLOEXEC, attributes);
    const int error = errno;
    close(fs);
    errno = error;
    return mounted;
}

} // namespace

int MountFuseAt(const std::string& source, const std::string& folder, const std::string& type,
                const std::string& subtype, unsigned long flags, const std::string& options, unsigned cover) {
    if (cover && MountInSight(folder) == cover) {
        const int tree = DetachedFuseMount(source, type, subtype, flags, options);
        if (tree < 0 && errno != ENOSYS) return errno; // refused: the cover stays
        if (tree >= 0) {
            const bool beneath = move_mount(tree, "", AT_FDCWD, folder.c_str(),
                                            MOVE_MOUNT_F_EMPTY_PATH | kMoveMountBeneath) == 0;
            // No kernel mounts beneath before 6.5: there the cover goes first, and the file
            // system comes a moment later.
            TakeCover(folder, cover);
            const int placed =
                beneath || move_mount(tree, "", AT_FDCWD, folder.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0
                    ? 0
                    : errno;
            close(tree);
            return placed;
        }
        TakeCover(folder, cover); // no new mount interface at all
    }
    const std::string kind = subtype.empty() ? type : type + "." + subtype;
    return mount(source.c_str(), folder.c_str(), kind.c_str(), flags, options.c_str()) == 0 ? 0 : errno;
}

namespace {

// The FUSE mount a confined program asks for, checked against its rules: 0 with the
// options the host mounts with (the connection's number left out, its `fd` in *fd), else
// why it is refused (an errno).
int CheckFuseMount(pid_t tool, const FuseMountRules& rules, const std::string& image,
                   const std::string& source, const std::string& target, const std::string& type,
                   unsigned long flags, const std::string& data, int* fd, std::string* options) {
    // Its folder, by that name or (as a user's mount does, from inside it) by another that
    // leads there in its own tree. The mount is made at the folder of that name in the host's
    // tree, whatever the program names.
    struct stat st {
    }, folder{};
    const std::string own = "/proc/" + std::to_string(tool);
    const bool atFolder = target == rules.folder ||
                          (!target.empty() && stat((own + "/root" + rules.folder).c_str(), &folder) == 0 &&
                           stat((own + (target[0] == '/' ? "/root" : "/cwd/") + target).c_str(), &st) == 0 &&
                           st.st_dev == folder.st_dev && st.st_ino == folder.st_ino);
    if (!atFolder) return EPERM;
    if (type == "fuseblk") {
        // The kernel opens the block device by name: it must be the image itself.
        if (source != image || stat(image.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return EPERM;
    } else if (type != "fuse") {
        return EPERM;
    }
    if ((flags & 0xFFFF0000UL) == MS_MGC_VAL) flags &= 0xFFFF;
    const unsigned long allowed = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_SYNCHRONOUS | MS_DIRSYNC |
                                  MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME | MS_LAZYTIME |
                                  MS_SILENT;
    if (flags & ~allowed) return EPERM;
    *fd = -1;
    bool rootmode = false, user = false, group = false, allowOther = false, defaultPermissions = false;
    std::string blksize, maxRead;
    const std::string id = std::to_string(rules.id);
    for (size_t at = 0; at <= data.size();) {
        size_t comma = data.find(',', at);
        if (comma == std::string::npos) comma = data.size();
        const std::string option = data.substr(at, comma - at);
        at = comma + 1;
        const size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
        if (option.empty()) continue;
        if (key == "fd" && Digits(value) && *fd < 0) {
            *fd = std::stoi(value);
        } else if (option == "rootmode=40000") {
            rootmode = true;
        } else if (option == "user_id=" + id) {
            user = true;
        } else if (option == "group_id=" + id) {
            group = true;
        } else if (option == "allow_other") {
            allowOther = true;
        } else if (option == "default_permissions") {
            defaultPermissions = true;
        } else if (key == "blksize" && type == "fuseblk" && Digits(value) && std::stoul(value) >= 512 &&
                   std::stoul(value) <= 65536) {
            blksize = value;
        } else if (key == "max_read" && Digits(value)) {
            maxRead = value;
        } else {
            return EPERM; // anything else is no option of ours
        }
    }
    if (*fd < 0 || !rootmode || !user || !group) return EINVAL;
    *options = "rootmode=40000,user_id=" + id + ",group_id=" + id;
    if (allowOther) *options += ",allow_other";
    if (defaultPermissions) *options += ",default_permissions";
    if (!blksize.empty()) *options += ",blksize=" + blksize;
    if (!maxRead.empty()) *options += ",max_read=" + maxRead;
    return 0;
}

// Makes the mount the tool asked for (`request`, a mount(2) it waits in), in the host's own
// namespace, with a copy of the tool's FUSE connection that is closed again at once: 0, or why
// not (an errno).
int MakeFuseMount(int listener, const struct seccomp_notif& request, const FuseMountRules& rules,
                  const std::string& image) {
    const pid_t tool = static_cast<pid_t>(request.pid);
    const std::string source = ToolString(tool, request.data.args[0], PATH_MAX);
    const std::string target = ToolString(tool, request.data.args[1], PATH_MAX);
    const std::string type = ToolString(tool, request.data.args[2], 64);
    const std::string data = ToolString(tool, request.data.args[4], 4096);
    int toolFd = -1;
    std::string options;
    const int refused = CheckFuseMount(tool, rules, image, source, target, type, request.data.args[3], data,
                                       &toolFd, &options);
    if (refused) {
        fprintf(stderr,
                "kernel-host: %s: the mount its program asked for is refused (%s on %s, %s, %#lx, %s)\n",
                rules.folder.c_str(), source.c_str(), target.c_str(), type.c_str(),
                static_cast<unsigned long>(request.data.args[3]), data.c_str());
        return refused;
    }
    // The connection: the tool's own descriptor of /dev/fuse, taken while the call still waits.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, tool, 0));
    if (pidfd < 0) return EPERM;
    const int fuse = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, toolFd, 0));
    close(pidfd);
    if (fuse < 0) return EBADF;
    struct stat st {};
    const bool isFuse = fstat(fuse, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(10, 229);
    // Read while the call still waits: the names and the descriptor are this very call's.
    if (!isFuse || ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) != 0) {
        close(fuse);
        return isFuse ? ESRCH : EBADF;
    }
    const unsigned long flags =
        MS_NOSUID | MS_NODEV |
        (request.data.args[3] & (MS_RDONLY | MS_NOEXEC | MS_SYNCHRONOUS | MS_DIRSYNC | MS_NOATIME |
                                 MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME | MS_LAZYTIME)) |
        (rules.readOnly ? MS_RDONLY : 0);
    options = "fd=" + std::to_string(fuse) + "," + options;
    const int error = MountFuseAt(image, rules.folder, type, "", flags, options, rules.cover);
    close(fuse);
    return error;
}

// SuperviseImageOpens, until the tool ends. `imageFd` becomes -1 once a FUSE program's mount
// is made and the image is closed.
void Supervise(int listener, const std::string& image, int& imageFd, const FuseMountRules* fuse) {
    // A FUSE program opens its image before its mount, and holds it from then on: the
    // supervisor's copy goes with the mount (nothing of the host holds the image after the
    // program, not even for the moment until the program's end reaches this loop).
    const auto dropImage = [&] {
        if (fuse && imageFd >= 0) close(imageFd);
        imageFd = -1;
    };
    struct seccomp_notif_sizes sizes {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> requestBuffer(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
    std::vector<char> responseBuffer(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));
    bool mounted = false; // one mount, the drive's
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
        std::fill(responseBuffer.begin(), responseBuffer.end(), 0);
        auto* response = reinterpret_cast<struct seccomp_notif_resp*>(responseBuffer.data());
        response->id = request->id;
        if (request->data.nr == static_cast<int>(__NR_mount)) {
            // Only a FUSE program's listener hears its mounts.
            const int error = fuse && !mounted ? MakeFuseMount(listener, *request, *fuse, image) : EPERM;
            if (error == 0) {
                mounted = true;
                dropImage();
            }
            response->error = -error;
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response) != 0 && errno != ENOENT && errno != EINTR)
                return;
            continue;
        }
        // The name the tool opens, from its memory: openat's second argument, open's first.
        const bool at = request->data.nr == static_cast<int>(__NR_openat);
        const std::string name = ToolString(static_cast<pid_t>(request->pid),
                                            at ? request->data.args[1] : request->data.args[0], PATH_MAX - 1);
        // Read while the call still waits: the name is the tool's own, of this very call.
        const bool valid = ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) == 0;
        const uint64_t flags = at ? request->data.args[2] : request->data.args[1];
        int handed = -1;
        if (valid && name == image && imageFd >= 0) { // an absolute name, whatever folder it is opened from
            handed = imageFd;
        } else if (valid && fuse && name == "/dev/fuse") {
            // A FUSE program's connection: a new one of the host's, which the program holds alone.
            // file-change: a new FUSE connection, no file
            handed = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        } else if (valid && fuse && name == "/etc/passwd") {
            // The program asks its own account's name (a user's mount notes it): an account
            // table of that one account, in memory, which only this open sees.
            handed = memfd_create("passwd", MFD_CLOEXEC);
            const std::string id = std::to_string(fuse->id);
            const std::string account = "drive-" + id + ":x:" + id + ":" + id + "::/:/nonexistent\n";
            if (handed >= 0 &&
                (write(handed, account.data(), account.size()) != static_cast<ssize_t>(account.size()) ||
                 lseek(handed, 0, SEEK_SET) != 0)) {
                close(handed);
                handed = -1;
            }
        }
        if (handed >= 0) {
            struct seccomp_notif_addfd add {};
            add.id = request->id;
            add.flags = SECCOMP_ADDFD_FLAG_SEND;
            add.srcfd = static_cast<uint32_t>(handed);
            add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
            const bool sent = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0;
            if (handed != imageFd) close(handed);
            if (sent) continue;
        }
        // Any other name goes on as asked: the tool's own root holds nothing but its programs.
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response) != 0 && errno != ENOENT && errno != EINTR)
            return;
    }
}

} // namespace

void SuperviseImageOpens(int listener, const std::string& image, int imageFd, const FuseMountRules* fuse) {
    Supervise(listener, image, imageFd, fuse);
    if (fuse && imageFd >= 0) close(imageFd);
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
