// The host's FAT server (kernel-host --fat-server) serving an image at a folder, as it
// serves a drive, and the calls a program makes there. Needs root and /dev/fuse.
#pragma once

#include "platform/fat/tests/fat_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

namespace fat_testing {

// The calls a program makes on the mounted folder.
struct MountOps : Ops {
    std::string root;
    explicit MountOps(std::string r) : root(std::move(r)) {}
    std::string P(const std::string& p) const { return root + p; }
    static int Result(int r) { return r == 0 ? 0 : -errno; }
    int Stat(const std::string& p, Attributes* out) override {
        struct stat st;
        if (stat(P(p).c_str(), &st) != 0) return -errno;
        *out = Attributes{};
        out->directory = S_ISDIR(st.st_mode);
        out->size = out->directory ? 0 : uint64_t(st.st_size);
        return 0;
    }
    int List(const std::string& p, std::vector<DirectoryItem>* out) override {
        DIR* d = opendir(P(p).c_str());
        if (!d) return -errno;
        out->clear();
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            DirectoryItem item;
            item.name = name;
            out->push_back(item);
        }
        closedir(d);
        return 0;
    }
    int OpenFile(const std::string& p, unsigned how, uint64_t* handle) override {
        const int flags = O_RDWR | O_CLOEXEC | (how & kOpenCreate ? O_CREAT : 0) |
                          (how & kOpenExclusive ? O_EXCL : 0) | (how & kOpenTruncate ? O_TRUNC : 0);
        const int fd = open(P(p).c_str(), flags, 0600);
        if (fd < 0) return -errno;
        *handle = uint64_t(fd);
        return 0;
    }
    int Close(uint64_t h) override { return Result(close(int(h))); }
    int Read(uint64_t h, uint64_t offset, void* data, size_t size) override {
        const ssize_t n = pread(int(h), data, size, off_t(offset));
        return n < 0 ? -errno : int(n);
    }
    int Write(uint64_t h, uint64_t offset, const void* data, size_t size) override {
        const ssize_t n = pwrite(int(h), data, size, off_t(offset));
        return n < 0 ? -errno : int(n);
    }
    int Truncate(uint64_t h, uint64_t size) override { return Result(ftruncate(int(h), off_t(size))); }
    int TruncatePath(const std::string& p, uint64_t size) override {
        return Result(truncate(P(p).c_str(), off_t(size)));
    }
    int Unlink(const std::string& p) override { return Result(unlink(P(p).c_str())); }
    int MakeDirectory(const std::string& p) override { return Result(mkdir(P(p).c_str(), 0700)); }
    int RemoveDirectory(const std::string& p) override { return Result(rmdir(P(p).c_str())); }
    int Rename(const std::string& f, const std::string& t, bool noReplace) override {
        return Result(
            renameat2(AT_FDCWD, P(f).c_str(), AT_FDCWD, P(t).c_str(), noReplace ? RENAME_NOREPLACE : 0));
    }
};

inline bool IsMountPoint(const std::string& dir) {
    struct stat st, parent;
    return stat(dir.c_str(), &st) == 0 && stat((dir + "/..").c_str(), &parent) == 0 &&
           st.st_dev != parent.st_dev;
}

inline void UnmountFolder(const std::string& dir) {
    for (int i = 0; i < 500 && umount2(dir.c_str(), 0) != 0 && errno == EBUSY; ++i)
        usleep(10 * 1000);
}

// The host's FAT file system serving the image at a folder, as it serves a drive.
struct ServerSession : Session {
    std::string dir;
    pid_t pid = 0;
    std::unique_ptr<MountOps> mounted;
    Ops* ops() override { return mounted.get(); }
    ~ServerSession() override {
        // Also a mount whose server is gone (ENOTCONN) is taken down; one still busy (a
        // failed check left a file open) is detached and its server stopped.
        UnmountFolder(dir);
        if (umount2(dir.c_str(), MNT_DETACH) == 0 && pid > 0) kill(pid, SIGTERM);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0); // it syncs and ends once unmounted
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the FAT server ended with " << status;
    }
};

// `mode`: "rw" or "ro", as the host asks for it.
inline std::unique_ptr<ServerSession> Serve(const std::string& image, const char* mode) {
    auto s = std::make_unique<ServerSession>();
    s->dir = image + ".mnt";
    mkdir(s->dir.c_str(), 0700);
    s->pid = fork();
    if (s->pid == 0) {
        execl(HV_BINARY_DIR "/bin/kernel-host", "kernel-host", "--fat-server", image.c_str(), s->dir.c_str(),
              mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 3000 && !IsMountPoint(s->dir); ++i) {
        if (waitpid(s->pid, nullptr, WNOHANG) == s->pid) {
            s->pid = 0;
            break;
        }
        usleep(10 * 1000);
    }
    if (!IsMountPoint(s->dir)) {
        ADD_FAILURE() << "the host's FAT file system did not mount " << image;
        return nullptr;
    }
    s->mounted = std::make_unique<MountOps>(s->dir);
    return s;
}
inline std::unique_ptr<Session> MountServer(const std::string& image) {
    return Serve(image, "rw");
}

} // namespace fat_testing
