// kernel-host: loads driver modules and serves their devices until SIGTERM, then sends
// the shutdown request, unloads the drivers and reports any pool memory they left behind.
// Several drivers share the one host: disk files, drive mounts, the raw-device allow-list
// and the DOS-device names exist once per machine.
//
//   kernel-host --driver <module> [--service <name>] [--driver <module> --service <name>]...
//   kernel-host --fat-server [<device> <folder> ro|rw]
//       (the host starts it from its own program's descriptor and passes the three on
//       standard input, so no other user's ps shows whose drive it serves)
//   kernel-host --bounded <bytes> [--confined <id> <image>] <program> [<argument>]...
//       (a drive's repair tool, which the host runs in at most <bytes> of address space; with
//       --confined under the drive's id <id> in a root of its own, holding <image> only as a
//       descriptor, see confine.h)
//   kernel-host --fuse-program <id> <image> <folder> <program> [<argument>]...
//       (a drive's FUSE file-system program, ntfs-3g: runs it confined under the drive's id
//       <id>, handing the host the watch on its opens and mount on standard input, see
//       confine.h)
//
// The module must lie in the driver install folder and the program in its own install
// folder, both root's alone (see install.h); the services layer starts it from there.
#include "platform/files/changes.h"
#include "platform/files/locations.h"
#include "platform/files/unique_fd.h"
#include "platform/kernel/confine.h"
#include "platform/kernel/fat_server.h"
#include "platform/kernel/host.h"
#include "platform/kernel/install.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/server.h"
#include "platform/win32/thread_safety.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void Usage() {
    fprintf(stderr, "usage: kernel-host --driver <module> [--service <name>] [--driver <module> --service <name>]...\n");
}

// How the host ends.
constexpr int kExitClean = 0;
constexpr int kExitFailed = 1;  // it could not start serving
constexpr int kExitUsage = 2;   // wrong arguments, or a driver module it does not trust
constexpr int kExitUnclean = 3; // a driver would not unload or left something behind

struct DriverToLoad {
    std::string module;
    std::string service;
};

bool ValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// The service socket: answers "running <pid>" to whoever connects, so the services layer
// knows the host is up and which process it is.
hv::files::UniqueFd ListenServiceSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return {};
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // A stale socket of an earlier host, where bind() makes this one.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) hv::files::RemoveFile(path);
    hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 8) != 0) return {};
    chmod(path.c_str(), 0666);
    return fd;
}

// True when `path` is a folder (not a link) of this user that nobody else may change, in a
// parent that nobody but root and this user may change (or only with the sticky bit).
bool OwnFolder(const std::string& path, std::string* why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        *why = "it is not a folder (a link?)";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "another user owns it";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "others may write in it";
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    struct stat up;
    if (stat(parent.c_str(), &up) != 0 || (up.st_uid != 0 && up.st_uid != geteuid()) ||
        ((up.st_mode & (S_IWGRP | S_IWOTH)) && !(up.st_mode & S_ISVTX))) {
        *why = "others may replace it (its parent folder is not root's or ours alone)";
        return false;
    }
    return true;
}

// A folder of the host in its own run folder, with exactly that mode.
bool PrivateFolder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    return (st.st_mode & 07777) == mode || chmod(path.c_str(), mode) == 0;
}

// Every connection holds a descriptor: allow as many as the system lets this process have.
void RaiseDescriptorLimit() {
    rlimit limit{};
    constexpr rlim_t kEnough = 65536; // the children inherit it, and some close every descriptor
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kEnough && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max < kEnough ? limit.rlim_max : kEnough;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The service sockets of the loaded drivers: each answers "running <pid>" while its driver
// is loaded, "stopping <pid>" while a stop waits for the driver's volumes to go.
class ServiceSockets {
public:
    explicit ServiceSockets(std::string folder) : folder_(std::move(folder)) {}
    ~ServiceSockets() { RemoveAll(); }

    bool Add(const std::string& service) {
        const std::string path = folder_ + "/" + service;
        hv::files::UniqueFd fd = ListenServiceSocket(path);
        if (!fd) return false;
        auto entry = std::make_unique<Entry>();
        entry->path = path;
        entry->fd = std::move(fd);
        Entry* e = entry.get();
        e->thread = std::thread([e] {
            for (;;) {
                const hv::files::UniqueFd c(accept4(e->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (e->stopping) return;
                if (!c) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                const std::string text =
                    std::string(e->pending ? "stopping " : "running ") + std::to_string(getpid()) + "\n";
                ssize_t w = send(c.get(), text.data(), text.size(), MSG_NOSIGNAL);
                (void)w;
            }
        });
        hv::MutexLock lock(lock_);
        entries_[service] = std::move(entry);
        return true;
    }
    void SetPending(const std::string& service) {
        hv::MutexLock lock(lock_);
        auto it = entries_.find(service);
        if (it != entries_.end()) it->second->pending = true;
    }
    std::vector<std::string> Pending() {
        std::vector<std::string> names;
        hv::MutexLock lock(lock_);
        for (auto& [name, e] : entries_)
            if (e->pending) names.push_back(name);
        return names;
    }
    void Remove(const std::string& service) {
        std::unique_ptr<Entry> e;
        {
            hv::MutexLock lock(lock_);
            auto it = entries_.find(service);
            if (it == entries_.end()) return;
            e = std::move(it->second);
            entries_.erase(it);
        }
        Stop(*e);
    }
    void RemoveAll() {
        std::map<std::string, std::unique_ptr<Entry>> all;
        {
            hv::MutexLock lock(lock_);
            all.swap(entries_);
        }
        for (auto& [name, e] : all) Stop(*e);
    }

private:
    struct Entry {
        std::string path;
        hv::files::UniqueFd fd;
        std::thread thread;
        std::atomic<bool> stopping{false};
        std::atomic<bool> pending{false};
    };
    static void Stop(Entry& e) {
        e.stopping = true;
        shutdown(e.fd.get(), SHUT_RDWR);
        if (e.thread.joinable()) e.thread.join();
        e.fd.reset();
        hv::files::RemoveFile(e.path); // the host's own socket, made by bind()
    }
    std::string folder_;
    hv::Mutex lock_;
    std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(lock_);
};

// True while a driver has disks (mounted volumes): it is not unloaded then.
bool HasDisks(PDRIVER_OBJECT driver) {
    return hv::kernel::detail::DriverHasDeviceOfType(driver, FILE_DEVICE_DISK);
}

// Root's requests to the running host, one line each on the socket
// "<run>/services/kernel-host.control" (root's alone, and only root's peers are heard):
//   "load <module> <service>"  -> "ok", or "error <why>"
//   "unload <service>"         -> "ok" (unloaded; "ok last" when the host ends now),
//                                 "pending" (its volumes are still mounted:
//                                 it unloads when the last one goes) or "error <why>"
//   "stop <service>"           -> as "unload", but a driver with volumes ends with the host
//                                 ("ok last"), whose stop dismounts the volumes of every
//                                 driver it serves
// The host ends with its last driver.
class HostControl {
public:
    HostControl(hv::kernel::Host& host, ServiceSockets& sockets, hv::Mutex& host_lock, const std::string& path)
        : host_(host), sockets_(sockets), host_lock_(host_lock), path_(path) {}
    ~HostControl() { Stop(); }

    bool Start() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) return false;
        memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        struct stat st;
        if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) hv::files::RemoveFile(path_);
        fd_ = hv::files::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_ || bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_.get(), 8) != 0)
            return false;
        chmod(path_.c_str(), 0600);
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
        fd_.reset();
        hv::files::RemoveFile(path_);
    }

private:
    void Loop() {
        while (!stopping_) {
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = poll(&p, 1, 200);
            if (stopping_) return;
            FinishPendingUnloads();
            if (ready <= 0) continue;
            const hv::files::UniqueFd c(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0) continue;
            timeval tv{5, 0};
            setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[1024] = {};
            const ssize_t n = recv(c.get(), buf, sizeof buf - 1, 0);
            if (n <= 0) continue;
            const std::string reply = Handle(std::string(buf, static_cast<size_t>(n))) + "\n";
            ssize_t w = send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)w;
        }
    }

    std::string Handle(const std::string& request) {
        char verb[16] = {}, a[512] = {}, b[128] = {};
        const int fields = sscanf(request.c_str(), "%15s %511s %127s", verb, a, b);
        hv::MutexLock lock(host_lock_);
        if (fields == 3 && strcmp(verb, "load") == 0) {
            std::string why;
            if (!ValidServiceName(b)) return "error invalid service name";
            if (!hv::kernel::IsTrustedInstalledFile(a, hv::kernel::DriverInstallDir(), &why)) return "error " + why;
            if (host_.loaded(b)) return "error already loaded";
            const NTSTATUS status = host_.LoadDriver(a, b);
            if (!NT_SUCCESS(status)) return "error " + hv::kernel::StatusName(status) + " " + host_.error();
            if (!sockets_.Add(b)) {
                host_.Shutdown(b);
                host_.Unload(b);
                return "error no service socket";
            }
            fprintf(stderr, "kernel-host: %s loaded\n", b);
            return "ok";
        }
        if (fields == 2 && strcmp(verb, "unload") == 0) {
            if (!host_.loaded(a)) return "error not loaded";
            if (HasDisks(host_.driver(a))) {
                sockets_.SetPending(a);
                return "pending";
            }
            // The last driver ends with the host, by the host's own stop: the caller waits for
            // that as long as its stop wait allows, rather than for an unload that may not end.
            if (host_.services().size() == 1) {
                kill(getpid(), SIGTERM);
                return "ok last";
            }
            return UnloadLocked(a) ? "ok last" : "ok";
        }
        if (fields == 2 && strcmp(verb, "stop") == 0) {
            if (!host_.loaded(a)) return "error not loaded";
            // A driver with volumes ends with the host, also when it shares the host: the
            // host's own stop dismounts every volume of every driver (each drive given its
            // grace and its write-out), so no user's volume keeps root's stop refused.
            if (host_.services().size() == 1 || HasDisks(host_.driver(a))) {
                if (host_.services().size() > 1)
                    fprintf(stderr,
                            "kernel-host: %s stops with volumes mounted: the host ends with every driver\n",
                            a);
                kill(getpid(), SIGTERM);
                return "ok last";
            }
            return UnloadLocked(a) ? "ok last" : "ok";
        }
        return "error unknown request";
    }

    // True when it was the last driver: the host ends now.
    bool UnloadLocked(const std::string& service) REQUIRES(host_lock_) {
        host_.Shutdown(service);
        if (!host_.Unload(service)) fprintf(stderr, "kernel-host: %s\n", host_.error().c_str());
        sockets_.Remove(service); // the service runs until its driver is gone
        fprintf(stderr, "kernel-host: %s unloaded\n", service.c_str());
        if (host_.loaded()) return false;
        kill(getpid(), SIGTERM); // the host ends with its last driver
        return true;
    }

    // A driver whose stop waits is unloaded once it has had no volume for a second: the
    // dismount that removed its last volume is still answering its caller when the volume's
    // device goes, and an unload at that moment would cut the answer off.
    void FinishPendingUnloads() {
        const auto now = std::chrono::steady_clock::now();
        for (const std::string& service : sockets_.Pending()) {
            hv::MutexLock lock(host_lock_);
            if (!host_.loaded(service) || HasDisks(host_.driver(service))) {
                without_disks_.erase(service);
                continue;
            }
            const auto since = without_disks_.emplace(service, now).first->second;
            if (now - since < std::chrono::seconds(1)) continue;
            without_disks_.erase(service);
            UnloadLocked(service);
        }
    }

    hv::kernel::Host& host_;
    ServiceSockets& sockets_;
    hv::Mutex& host_lock_;
    // by service
    std::map<std::string, std::chrono::steady_clock::time_point> without_disks_ GUARDED_BY(host_lock_);
    std::string path_;
    hv::files::UniqueFd fd_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// The drivers named on the command line: a --service names the driver of the --driver before
// it; the first one is "marrowin" unless named. False on anything else, a missing module or
// service name, or a service named twice.
bool ParseDrivers(int argc, char** argv, std::vector<DriverToLoad>* drivers) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--driver" && i + 1 < argc)
            drivers->push_back({argv[++i], drivers->empty() ? "marrowin" : ""});
        else if (a == "--service" && i + 1 < argc && !drivers->empty())
            drivers->back().service = argv[++i];
        else
            return false;
    }
    if (drivers->empty()) return false;
    for (size_t i = 0; i < drivers->size(); ++i) {
        const DriverToLoad& d = (*drivers)[i];
        if (d.module.empty() || !ValidServiceName(d.service)) return false;
        for (size_t j = 0; j < i; ++j)
            if ((*drivers)[j].service == d.service) return false;
    }
    return true;
}

// Only modules in the driver install folder, root's alone, are loaded.
bool DriversTrusted(const std::vector<DriverToLoad>& drivers) {
    std::string why;
    for (const DriverToLoad& d : drivers) {
        if (!hv::kernel::IsTrustedInstalledFile(d.module, hv::kernel::DriverInstallDir(), &why)) {
            fprintf(stderr, "kernel-host: refusing the driver module: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

// Kernel memory does not page, and no secret of a driver may end up in a core dump. An
// address-sanitizer build keeps terabytes of shadow memory mapped, which locking would
// fault in: it pages like any program. The stop signals are blocked in every thread (they
// inherit the mask) and returned for the main thread to wait on.
sigset_t HardenProcess() {
#if !defined(__SANITIZE_ADDRESS__)
    hv::kernel::detail::LockAllMemory();
#endif
    prctl(PR_SET_DUMPABLE, 0);
    umask(022);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

// The run folder and the host's folders in it; false (and said why) when they cannot be
// made or are not safely this user's.
bool PrepareRunFolders(const std::string& run, const std::string& services) {
    if (!hv::locations::EnsureDirectory(run, 0755)) {
        fprintf(stderr, "kernel-host: cannot create %s\n", run.c_str());
        return false;
    }
    // Sockets, disk files and drive records are made in the run folder as this user: it
    // must be this user's own, reached through folders nobody else can change.
    std::string why;
    if (!OwnFolder(run, &why)) {
        fprintf(stderr, "kernel-host: refusing the run folder %s: %s\n", run.c_str(), why.c_str());
        return false;
    }
    // Which letters are taken is everybody's to see, what each holds only its owner's.
    if (!PrivateFolder(services, 0755) || !PrivateFolder(hv::locations::DrivesDir(), 0711)) {
        fprintf(stderr, "kernel-host: cannot create the folders in %s\n", run.c_str());
        return false;
    }
    return true;
}

// Loads each driver and opens its service socket; false (and said which) at the first that
// fails, leaving the ones before it loaded.
bool LoadDrivers(hv::kernel::Host& host, ServiceSockets& service_sockets,
                 const std::vector<DriverToLoad>& drivers, const std::string& services) {
    for (const DriverToLoad& d : drivers) {
        const NTSTATUS status = host.LoadDriver(d.module, d.service);
        if (!NT_SUCCESS(status)) {
            fprintf(stderr, "kernel-host: the driver %s did not load: %s %s\n", d.service.c_str(),
                    hv::kernel::StatusName(status).c_str(), host.error().c_str());
            return false;
        }
        if (!service_sockets.Add(d.service)) {
            fprintf(stderr, "kernel-host: cannot listen on %s/%s\n", services.c_str(), d.service.c_str());
            return false;
        }
    }
    return true;
}

// Serves the drivers until a stop signal, then takes everything down again: kExitClean,
// kExitFailed when a driver did not load, kExitUnclean when one would not unload.
int ServeDrivers(const std::vector<DriverToLoad>& drivers, const std::string& run,
                 const std::string& services, const sigset_t& stop_signals) {
    hv::kernel::Host host;
    hv::kernel::SocketServer server(host);
    server.Start();
    // Disk devices become files here; without FUSE, volumes still mount but have neither
    // a device file nor a file system on their drive letter.
    std::string fuse_error;
    if (hv::kernel::StartDiskFiles(run + "/disks", &fuse_error))
        hv::kernel::StartDriveMounts();
    else
        fprintf(stderr, "kernel-host: no disk files: %s\n", fuse_error.c_str());
    ServiceSockets service_sockets(services);
    hv::Mutex host_lock;
    if (!LoadDrivers(host, service_sockets, drivers, services)) {
        service_sockets.RemoveAll();
        server.StopListening();
        server.DisconnectClients();
        host.Shutdown();
        hv::kernel::StopDriveMounts();
        hv::kernel::StopDiskFiles();
        host.Unload();
        return kExitFailed;
    }
    HostControl control(host, service_sockets, host_lock, services + "/kernel-host.control");
    if (!control.Start()) fprintf(stderr, "kernel-host: no control socket: drivers load only at start\n");
    fprintf(stderr, "kernel-host: %s running (pid %d)\n", drivers.front().service.c_str(), getpid());

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    fprintf(stderr, "kernel-host: signal %d: shutting down\n", sig);
    // The service's stop waits 60 s for the host to end; the guard begins to abort what does
    // not answer at 20 s.
    hv::kernel::GuardStop(50);
    // A mount that repairs its file system would hold the stop for as long as its tool runs.
    // A busy drive's owner has 10 s (all drives together) to close his files before his drive
    // is forced, well before the guard's first step.
    hv::kernel::BeginDriveStop(10);
    control.Stop();
    service_sockets.RemoveAll();

    server.StopListening();
    host.Shutdown(); // the driver dismounts every volume: file systems flush through the disk files
    server.DisconnectClients();
    hv::kernel::StopDriveMounts();
    hv::kernel::StopDiskFiles();
    if (!host.Unload()) {
        fprintf(stderr, "kernel-host: %s\n", host.error().c_str());
        return kExitUnclean;
    }
    return kExitClean;
}

// Says what the unloaded drivers left behind: pool memory, threads, requests, handles or
// descriptors. True when there was any.
bool ReportLeftBehind() {
    bool left = false;
    for (const auto& u : hv::kernel::PoolUsage()) {
        if (u.outstanding_blocks != 0) {
            fprintf(stderr, "kernel-host: pool tag %s leaked %lld blocks (%lld bytes)\n", u.name.c_str(),
                    static_cast<long long>(u.outstanding_blocks), static_cast<long long>(u.outstanding_bytes));
            left = true;
        }
    }
    const auto objects = hv::kernel::LiveObjects();
    if (objects.threads || objects.requests || objects.handles || objects.mdls) {
        fprintf(stderr, "kernel-host: left behind %lld threads, %lld requests, %lld handles, %lld descriptors\n",
                static_cast<long long>(objects.threads), static_cast<long long>(objects.requests),
                static_cast<long long>(objects.handles), static_cast<long long>(objects.mdls));
        left = true;
    }
    return left;
}

// Runs `program` (a full path) with its arguments in an address space of at most `bytes`,
// waits for it and ends as it did (128 + signal when a signal ended it), after saying its
// peak memory on standard error (the host's log). The tool is a child of this small process
// and not of the host: a process forked from the host counts the host's memory as its own.
// It ends with this process.
//
// Confined (--confined <id> <image>), the tool reads a user's image: it runs under the
// drive's own id <id>, with no group and no capability, in a root of its own that holds only
// the system's programs (read-only) and a placeholder named <image>; this process opens
// <image> (as root) and hands it to the tool's open of that name (SuperviseImageOpens).
int RunBounded(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long long bytes = argc >= 2 ? strtoull(argv[0], &end, 10) : 0;
    uint32_t id = 0;
    std::string image;
    int first = 1; // the program's place among the arguments
    if (argc >= 5 && strcmp(argv[1], "--confined") == 0) {
        char* idEnd = nullptr;
        const unsigned long long value = strtoull(argv[2], &idEnd, 10);
        if (!idEnd || *idEnd || value > UINT32_MAX || !hv::kernel::IsDriveProgramId(static_cast<uint32_t>(value))) {
            fprintf(stderr, "kernel-host: --confined takes one of the drives' ids\n");
            return kExitUsage;
        }
        id = static_cast<uint32_t>(value);
        image = argv[3];
        first = 4;
    }
    if (bytes == 0 || !end || *end || first >= argc) {
        fprintf(stderr, "usage: kernel-host --bounded <bytes> [--confined <id> <image>] <program> [<argument>]...\n");
        return kExitUsage;
    }
    hv::files::UniqueFd imageFd;
    int link[2] = {-1, -1};
    if (id) {
        // file-change: the drive's own disk file, which its repair tool mends
        imageFd = hv::files::UniqueFd(open(image.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        if (!imageFd) {
            fprintf(stderr, "kernel-host: cannot open %s: %s\n", image.c_str(), strerror(errno));
            return 127;
        }
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) return 127;
    }
    const pid_t parent = getpid();
    const pid_t tool = fork();
    if (tool < 0) return 127;
    if (tool == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (id) {
            imageFd.reset(); // the tool holds it only from its open on
            close(link[0]);
            std::string why;
            const int listener =
                hv::kernel::EnterToolRoot(image, &why) && hv::kernel::DropToId(id, &why) ? hv::kernel::ListenToOpens(&why)
                                                                                          : -1;
            if (listener < 0 || !hv::kernel::SendDescriptor(link[1], listener)) {
                fprintf(stderr, "kernel-host: %s not run: %s\n", argv[first], why.c_str());
                _exit(127);
            }
            close(listener);
            close(link[1]);
        }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitizer build's own programs reserve more address space than any such bound.)
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
#endif
        execv(argv[first], argv + first);
        _exit(127);
    }
    if (id) {
        close(link[1]);
        const int listener = hv::kernel::ReceiveDescriptor(link[0]);
        close(link[0]);
        if (listener >= 0) {
            hv::kernel::SuperviseImageOpens(listener, image, imageFd.get());
            close(listener);
        }
        imageFd.reset();
    }
    int status = 0;
    rusage usage{};
    while (wait4(tool, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const char* name = strrchr(argv[first], '/');
    fprintf(stderr, "kernel-host: %s: peak %ld KiB of at most %llu KiB\n", name ? name + 1 : argv[first],
            usage.ru_maxrss, bytes / 1024);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A drive's FUSE file-system program (--fuse-program <id> <image> <folder> <program>...),
// which reads a user's image: this process, started by the host with a socket to it as its
// standard input, confines itself as a repair tool is confined (its root also holds the
// empty <folder>), hands the host its listener on the program's opens and mount, and
// becomes the program (same process: the host waits for, stops and kills it as its own
// child). The host hands it the image and a FUSE connection, and makes its mount at
// <folder> in the host's own tree (FuseMountRules).
int RunFuseProgram(int argc, char** argv) {
    char* idEnd = nullptr;
    const unsigned long long value = argc >= 4 ? strtoull(argv[0], &idEnd, 10) : 0;
    if (argc < 4 || !idEnd || *idEnd || value > UINT32_MAX ||
        !hv::kernel::IsDriveProgramId(static_cast<uint32_t>(value))) {
        fprintf(stderr,
                "usage: kernel-host --fuse-program <drive id> <image> <folder> <program> [<argument>]...\n");
        return kExitUsage;
    }
    const uint32_t id = static_cast<uint32_t>(value);
    // Its standard input from now on (the socket to the host goes once the listener is sent).
    // file-change: /dev/null, read by nobody; nothing changes
    const int none = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string why;
    const int listener =
        hv::kernel::EnterToolRoot(argv[1], &why, argv[2], id) && hv::kernel::DropToId(id, &why)
            ? hv::kernel::ListenToOpens(&why, true)
            : -1;
    if (none < 0 || listener < 0 || !hv::kernel::SendDescriptor(0, listener)) {
        fprintf(stderr, "kernel-host: %s not run: %s\n", argv[3], why.c_str());
        return 127;
    }
    close(listener);
    dup2(none, 0);
    close(none);
    execv(argv[3], argv + 3);
    return 127;
}

} // namespace

int main(int argc, char** argv) {
    // A drive's FAT file system, started by the host itself for each FAT drive.
    if (argc >= 2 && strcmp(argv[1], "--fat-server") == 0) return hv::kernel::RunFatServer(argc - 2, argv + 2);
    // A drive's repair tool, bounded.
    if (argc >= 2 && strcmp(argv[1], "--bounded") == 0) return RunBounded(argc - 2, argv + 2);
    // A drive's FUSE file-system program (ntfs-3g), confined.
    if (argc >= 2 && strcmp(argv[1], "--fuse-program") == 0) return RunFuseProgram(argc - 2, argv + 2);
    std::vector<DriverToLoad> drivers;
    if (!ParseDrivers(argc, argv, &drivers)) {
        Usage();
        return kExitUsage;
    }
    if (!DriversTrusted(drivers)) return kExitUsage;
    // Installing the services again while this host runs replaces the installed program:
    // the FAT drives' servers are started from the one this process runs.
    if (!hv::kernel::KeepHostExecutable()) {
        fprintf(stderr, "kernel-host: cannot open its own program: %s\n", strerror(errno));
        return kExitFailed;
    }
    const sigset_t stop_signals = HardenProcess();
    const std::string run = hv::locations::RunDir();
    const std::string services = run + "/services";
    if (!PrepareRunFolders(run, services)) return kExitFailed;
    RaiseDescriptorLimit();

    int exit_code = ServeDrivers(drivers, run, services, stop_signals);
    if (exit_code == kExitFailed) return exit_code;
    if (ReportLeftBehind()) exit_code = kExitUnclean;
    fprintf(stderr, "kernel-host: %s stopped\n", drivers.front().service.c_str());
    return exit_code;
}
