/*
 * Serves the devices behind DOS links to other processes, with one Unix socket for each link. A
 * single thread polls all sockets, collects request frames and writes replies, while worker
 * threads carry opens, requests and closes into the driver through Host. Each connection has at
 * most one job at a time and moves between the two sides by its phase, under one shared lock.
 * Start comes first; shutdown goes through StopListening and then DisconnectClients, which waits
 * until every handle is closed.
 */
#include "platform/kernel/server.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"
#include "platform/files/unique_fd.h"
#include "platform/kernel/internal.h"
#include "platform/win32/thread_safety.h"
#include "platform/win32/transport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace hv::kernel {

using namespace transport;

namespace {
using Clock = std::chrono::steady_clock;

constexpr NTSTATUS kTooManyConnections = NTSTATUS_VALUE(0xC000011F); // STATUS_TOO_MANY_OPENED_FILES
// Bounds one round so that a crowded listener cannot hold up the other sockets. Connections left
// over stay in the backlog, and the next poll reports them again.
constexpr int kAcceptsPerRound = 64;

// Puts frame and output into one buffer, so that Write can resume from a single offset. The length
// in the frame tells the client how many bytes follow it.
Bytes ReplyBytes(NTSTATUS status, uint64_t information, const Bytes& output) {
    ReplyFrame frame{};
    frame.magic = kReplyMagic;
    frame.status = status;
    frame.information = information;
    frame.output_length = static_cast<uint32_t>(output.size());
    Bytes bytes(sizeof frame + output.size());
    memcpy(bytes.data(), &frame, sizeof frame);
    if (!output.empty()) memcpy(bytes.data() + sizeof frame, output.data(), output.size());
    return bytes;
}

// A socket file name for a link in "\DosDevices": a plain name, nothing that walks folders.
std::string SocketName(const std::string& link) {
    const std::string prefix = "\\DosDevices\\";
    if (link.size() <= prefix.size()) return {};
    std::string name = link.substr(prefix.size());
    if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return {};
    return name;
}

bool IsDriveLetter(const std::string& name) {
    // The cast matters because isalpha is undefined for negative values, which a plain char above
    // 127 can have.
    return name.size() == 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0]));
}

// Requests that only the kernel sends; a user-mode handle may not.
bool KernelOnly(UCHAR major) {
    return major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP || major == IRP_MJ_SHUTDOWN ||
           major == IRP_MJ_INTERNAL_DEVICE_CONTROL || major > IRP_MJ_MAXIMUM_FUNCTION;
}
// Nothing to read, or no room to write, for now. One number on Linux, so one comparison.
static_assert(EAGAIN == EWOULDBLOCK);
bool WouldBlock(int err) { return err == EAGAIN; }

} // namespace

// Asks the kernel who is at the other end, so nothing the client sends can change the answer. On
// failure the zeroed value is returned, whose Valid is unset, and Accept refuses it.
HV_REQUESTOR PeerRequestor(int fd) {
    HV_REQUESTOR who{};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return who;
    who = RequestorFor(cred.uid, cred.gid, static_cast<uint32_t>(cred.pid));
    // A peer with more than 32 groups makes the call fail, and it is then treated as having none.
    gid_t groups[32];
    socklen_t glen = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
        // The kernel reports the length in bytes: 12 bytes are 3 groups of 4.
        who.GroupCount = glen / sizeof(gid_t);
        for (ULONG i = 0; i < who.GroupCount; ++i) who.Groups[i] = groups[i];
    } else {
        who.GroupCount = 0; // unknown groups: none, never more than the peer has
    }
    return who;
}

// One thread (Loop) does all socket I/O, without blocking; workers take whole requests
// into the driver. Everything here is guarded by `lock`, and a connection's fields too, except
// what a job works on while it runs: the connection's handle, request and reply, which
// nothing else touches then.
struct SocketServer::State {
    Host& host;
    ServerLimits limits;
    mutable Mutex lock;

    bool listening GUARDED_BY(lock) = false;
    bool stopping GUARDED_BY(lock) = false; // no more connections or requests
    bool quit GUARDED_BY(lock) = false;     // the workers end
    struct Listener {
        int fd = -1;
        std::string path;
        std::string link;
    };
    std::map<std::string, Listener> listeners GUARDED_BY(lock); // socket name -> listener
    Clock::time_point accept_pause GUARDED_BY(lock){};          // out of descriptors: accept again later

    // A connection goes from Opening to Writing for the answer to the open, then round through
    // Reading, Working and Writing for each request. Loop polls only in Reading and Writing; in
    // the other phases a job is queued or running.
    enum class Phase { Opening, Reading, Working, Writing, Closing };
    // Held by unique_ptr, so its address stays the same while the map changes and a worker can
    // keep the pointer with the lock free.
    struct Connection {
        uint64_t id = 0;
        int fd = -1; // -1 once closed; the object stays until its handle is closed
        std::string link;
        HV_REQUESTOR who{};
        uint32_t uid = 0;
        OpenDevice handle;
        Phase phase = Phase::Opening;
        // Set from Enqueue until Finished, or until CloseAll takes the job off the queue. While it
        // is set, Drop must not erase the connection.
        bool job_pending = false;
        NTSTATUS open_status = STATUS_SUCCESS;
        RequestFrame frame{};
        size_t frame_have = 0;
        Bytes input;
        size_t input_have = 0;
        Bytes out;
        size_t out_done = 0;
        bool close_after_write = false;
        Clock::time_point deadline = Clock::time_point::max(); // of a request or reply under way
        Clock::time_point last_active{};
    };
    std::map<uint64_t, std::unique_ptr<Connection>> connections GUARDED_BY(lock);
    // Ids are not reused, unlike descriptors, so an id kept across an unlocked stretch finds
    // either its own connection or nothing.
    uint64_t next_id GUARDED_BY(lock) = 1;
    // Counts open sockets, not map entries: a connection whose handle is still closing is in the
    // map but no longer counts here or for its user.
    int open_connections GUARDED_BY(lock) = 0;
    std::map<uint32_t, int> open_by_user GUARDED_BY(lock);

    enum class JobKind { Open, Request, Close };
    // Carries the user's id itself, so the queue can be weighed against the limits without looking
    // up connections.
    struct Job {
        uint64_t id;
        JobKind kind;
        uint32_t uid;
    };
    std::deque<Job> jobs GUARDED_BY(lock);
    // Opens and requests under way for each user. Close jobs are left out, since they give
    // resources back and must not wait for a turn.
    std::map<uint32_t, int> running_by_user GUARDED_BY(lock);
    int jobs_running GUARDED_BY(lock) = 0;
    int idle_workers GUARDED_BY(lock) = 0;
    std::vector<pthread_t> workers GUARDED_BY(lock);
    std::condition_variable work_cv; // a job to take, or the end
    std::condition_variable done_cv; // a job finished

    int wake[2] = {-1, -1};
    // Owners of the wake pipe's two ends.
    hv::files::UniqueFd wake_read, wake_write;
    std::thread loop;

    State(Host& h, const ServerLimits& l) : host(h), limits(l) {}

    // ---- listeners --------------------------------------------------------------------------
    void OnLink(const LinkEvent& event) EXCLUDES(lock) {
        const std::string name = SocketName(event.link);
        if (name.empty()) return;
        MutexLock guard(lock);
        if (!listening) return;
        if (event.created) {
            // Takes the namespace lock while this lock is held, so nothing may call here with the
            // namespace lock taken. A target that is itself a link gives null and gets no socket.
            PDEVICE_OBJECT device = detail::LookupDeviceName(event.target);
            // Disks are served as files (disk_files.cpp); a drive letter's socket is there for
            // the controls of its volume (lock, dismount), which no file carries.
            if (!device || (device->DeviceType == FILE_DEVICE_DISK && !IsDriveLetter(name))) return;
            AddListener(name, event.link);
        } else {
            RemoveListener(name);
        }
        Wake();
    }

    void AddListener(const std::string& name, const std::string& link) REQUIRES(lock) {
        // Start can report the same link twice, through the observer and through its list; the
        // second report ends here.
        if (listeners.count(name)) return;
        const std::string dir = hv::locations::RunDir();
        hv::locations::EnsureDirectory(dir, 0755);
        const std::string path = dir + "/" + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The terminating zero has to fit too: on Linux, with 108 bytes in sun_path, a path of 107
        // is the longest accepted.
        if (path.size() >= sizeof addr.sun_path) {
            fprintf(stderr, "kernel-host: socket path too long: %s\n", path.c_str());
            return;
        }
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        struct stat st;
        // A stale socket of an earlier host, where bind() makes this one.
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) hv::files::RemoveFile(path);
        // Non-blocking, because a client may vanish between poll and accept4, and a blocking
        // accept would then stop the socket thread with the lock held.
        hv::files::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return;
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 64) != 0) {
            fprintf(stderr, "kernel-host: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
            return;
        }
        // Anyone may connect; what each peer may do is checked request by request.
        chmod(path.c_str(), 0666);
        // From here the map owns the descriptor, as a plain number, and RemoveListener has to
        // close it.
        listeners[name] = Listener{fd.release(), path, link};
    }

    // Loop may be in poll with a pointer to this listener, so it checks that the listener still
    // exists before using it.
    void RemoveListener(const std::string& name) REQUIRES(lock) {
        auto it = listeners.find(name);
        if (it == listeners.end()) return;
        close(it->second.fd);
        hv::files::RemoveFile(it->second.path); // the host's own socket, made by bind()
        listeners.erase(it);
    }

    // Gets Loop out of poll so that it builds its list again. The pipe does not block; if it is
    // full, a wake is already waiting, so a failed write loses nothing.
    void Wake() {
        char c = 1;
        ssize_t r = write(wake[1], &c, 1);
        (void)r;
    }

    // ---- connections --------------------------------------------------------------------------
    Connection* Find(uint64_t id) REQUIRES(lock) {
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second.get();
    }

    void Accept(const Listener& listener, Clock::time_point now) REQUIRES(lock) {
        for (int i = 0; i < kAcceptsPerRound; ++i) {
            const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors or memory, the waiting connection stays in the backlog and
                // poll would report it at once, over and over. The pause leaves the listeners out
                // of the poll for 100 ms.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_pause = now + std::chrono::milliseconds(100);
                return;
            }
            const HV_REQUESTOR who = PeerRequestor(fd);
            if (!who.Valid) {
                Refuse(hv::files::UniqueFd(fd), STATUS_ACCESS_DENIED);
                continue;
            }
            const uint32_t uid = who.UserId;
            // The user's own limit comes first, so a user at it cannot push anybody out. EvictFor
            // runs only when the total is reached as well.
            if (OpenOf(uid) >= limits.connections_per_user ||
                (open_connections >= limits.connections && !EvictFor(uid))) {
                Refuse(hv::files::UniqueFd(fd), kTooManyConnections);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->id = next_id++;
            c->fd = fd;
            c->link = listener.link;
            c->who = who;
            c->uid = uid;
            c->last_active = now;
            Connection* raw = c.get();
            connections[c->id] = std::move(c);
            open_connections++;
            open_by_user[uid]++;
            // The client hears the result of the open before any request is read. Enqueue may drop
            // the connection when no worker can be started, so it is not touched after this call.
            Enqueue(raw, JobKind::Open);
        }
    }

    static int CountOf(const std::map<uint32_t, int>& counts, uint32_t uid) {
        auto it = counts.find(uid);
        return it == counts.end() ? 0 : it->second;
    }
    int OpenOf(uint32_t uid) const REQUIRES(lock) { return CountOf(open_by_user, uid); }

    // Every connection is taken: the user who holds the most gives up the one idle longest,
    // if he holds more than one above the newcomer's user.
    bool EvictFor(uint32_t uid) REQUIRES(lock) {
        uint32_t top = 0;
        int most = 0;
        for (const auto& [u, n] : open_by_user)
            if (n > most) {
                most = n;
                top = u;
            }
        // If the top user holds 10 and the newcomer's user 8, then 10 > 9 and one is given up,
        // leaving 9 each. With 9 against 8 nothing happens, since the two would only trade places
        // and could evict each other in turn.
        if (most <= OpenOf(uid) + 1) return false;
        Connection* oldest = nullptr;
        for (auto& [id, c] : connections) {
            // Only a connection between requests qualifies: nothing of a frame has been read and
            // no job or reply is under way. If the top user has none, the newcomer is refused.
            if (c->uid != top || c->fd < 0 || c->phase != Phase::Reading || c->frame_have) continue;
            if (!oldest || c->last_active < oldest->last_active) oldest = c.get();
        }
        if (!oldest) return false;
        Drop(oldest);
        return true;
    }

    // The answer to a connection that is not taken; a fresh socket has room for it.
    static void Refuse(hv::files::UniqueFd fd, NTSTATUS status) {
        const Bytes reply = ReplyBytes(status, 0, {});
        ssize_t w = send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
    }

    // Closes the socket; the handle is closed by a worker, then the connection goes.
    void Drop(Connection* c) REQUIRES(lock) {
        if (c->fd >= 0) {
            close(c->fd);
            c->fd = -1;
            open_connections--;
            if (--open_by_user[c->uid] == 0) open_by_user.erase(c->uid);
        }
        // A worker may be using the handle now. Finished sees the closed socket and calls Drop
        // again, which then gets past this line.
        if (c->job_pending) return; // the job's end comes back here
        if (c->handle.file) {
            c->phase = Phase::Closing;
            Enqueue(c, JobKind::Close);
        } else {
            connections.erase(c->id);
        }
    }

    // Fills the frame first and then the input it announces, across as many calls as the bytes
    // need. It stops after one request; bytes that follow stay in the socket until the reply is
    // written. A request without input goes straight from frame to RequestArrived.
    void Read(Connection* c, Clock::time_point now) REQUIRES(lock) {
        for (;;) {
            uint8_t* into;
            size_t want;
            if (c->frame_have < sizeof c->frame) {
                into = reinterpret_cast<uint8_t*>(&c->frame) + c->frame_have;
                want = sizeof c->frame - c->frame_have;
            } else if (c->input_have < c->input.size()) {
                into = c->input.data() + c->input_have;
                want = c->input.size() - c->input_have;
            } else {
                return RequestArrived(c);
            }
            const ssize_t n = recv(c->fd, into, want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && WouldBlock(errno)) return;
            // The wanted size is above zero here, so a result of 0 means that the client closed
            // its end.
            if (n <= 0) return Drop(c); // gone, or broken
            // Set once, at the first byte, and not moved by later ones, so sending a byte now and
            // then does not extend the time for a request.
            if (c->frame_have == 0 && c->input_have == 0) c->deadline = now + limits.stall;
            c->last_active = now;
            if (c->frame_have < sizeof c->frame) {
                c->frame_have += static_cast<size_t>(n);
                if (c->frame_have < sizeof c->frame) continue;
                // With a wrong magic there is no telling where a frame begins, so the connection
                // ends without an answer.
                if (c->frame.magic != kRequestMagic) return Drop(c);
                // Nothing is read or kept for a request larger than any the drivers define.
                if (c->frame.input_length > kMaxPayload || c->frame.output_length > kMaxPayload) {
                    // The announced input is still unread and would be taken for the next frame,
                    // so the connection cannot go on after this answer.
                    c->close_after_write = true;
                    return Answer(c, ReplyBytes(STATUS_INVALID_PARAMETER, 0, {}), now);
                }
                c->input.assign(c->frame.input_length, 0);
                c->input_have = 0;
            } else {
                c->input_have += static_cast<size_t>(n);
            }
        }
    }

    void RequestArrived(Connection* c) REQUIRES(lock) {
        // The time a driver takes is not the client's doing, so no deadline runs until the reply
        // is ready.
        c->deadline = Clock::time_point::max();
        if (KernelOnly(c->frame.major)) {
            // Swapping with an empty buffer gives the memory back, which clear() would not. The
            // input was read in full, so the connection stays usable after this refusal.
            Bytes().swap(c->input);
            return Answer(c, ReplyBytes(STATUS_INVALID_DEVICE_REQUEST, 0, {}), Clock::now());
        }
        c->phase = Phase::Working;
        Enqueue(c, JobKind::Request);
    }

    // Called by the socket thread and, through Finished, by workers. It tries to send at once, and
    // Loop sends the rest when the socket has room. The connection may be gone on return.
    void Answer(Connection* c, Bytes reply, Clock::time_point now) REQUIRES(lock) {
        c->out = std::move(reply);
        c->out_done = 0;
        c->phase = Phase::Writing;
        c->deadline = now + limits.stall;
        Write(c);
    }

    void Write(Connection* c) REQUIRES(lock) {
        if (c->fd < 0) return Drop(c);
        while (c->out_done < c->out.size()) {
            const ssize_t n = send(c->fd, c->out.data() + c->out_done, c->out.size() - c->out_done,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            // The offset keeps the place, and Loop calls again when poll reports room.
            if (n < 0 && WouldBlock(errno)) return;
            if (n <= 0) return Drop(c);
            c->out_done += static_cast<size_t>(n);
        }
        Bytes().swap(c->out);
        Bytes().swap(c->input);
        if (c->close_after_write) return Drop(c);
        c->phase = Phase::Reading;
        // Zero here marks the connection as idle: Read starts a new deadline from it and EvictFor
        // may choose the connection.
        c->frame_have = 0;
        c->input_have = 0;
        c->deadline = Clock::time_point::max();
    }

    // ---- the socket thread --------------------------------------------------------------------
    void Loop() EXCLUDES(lock) {
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids; // connection of each entry after the listeners (0: a listener)
        std::vector<const Listener*> accepting;
        UniqueMutexLock guard(lock);
        for (;;) {
            if (stopping) return;
            Clock::time_point now = Clock::now();
            fds.assign(1, {wake[0], POLLIN, 0});
            ids.assign(1, 0);
            accepting.assign(1, nullptr);
            if (now >= accept_pause)
                for (auto& [name, l] : listeners) {
                    fds.push_back({l.fd, POLLIN, 0});
                    ids.push_back(0);
                    accepting.push_back(&l);
                }
            Clock::time_point next = Clock::time_point::max();
            // During the pause the listeners are not polled, so the timeout has to end the wait
            // when the pause does.
            if (now < accept_pause) next = accept_pause;
            for (auto& [id, c] : connections) {
                if (c->fd < 0 || (c->phase != Phase::Reading && c->phase != Phase::Writing)) continue;
                fds.push_back({c->fd, static_cast<short>(c->phase == Phase::Reading ? POLLIN : POLLOUT), 0});
                ids.push_back(id);
                accepting.push_back(nullptr);
                if (c->deadline < next) next = c->deadline;
            }
            int timeout = -1;
            if (next != Clock::time_point::max()) {
                // The cast cuts fractions off, so 2.7 ms left would become 2 and poll would return
                // too early and spin; adding 1 makes it 3. A deadline already past becomes 0.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
                timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, INT_MAX));
            }
            guard.unlock();
            const int ready = poll(fds.data(), fds.size(), timeout);
            guard.lock();
            if (stopping) return;
            if (ready < 0 && errno != EINTR) {
                fprintf(stderr, "kernel-host: poll failed: %s\n", strerror(errno));
                return;
            }
            now = Clock::now();
            if (fds[0].revents) {
                char buf[64];
                // Empties the pipe until the read would block, so many wakes cost one round.
                while (read(wake[0], buf, sizeof buf) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (accepting[i]) {
                    // The listener may have gone while the lock was free.
                    bool live = false;
                    for (auto& [name, l] : listeners) live = live || &l == accepting[i];
                    if (live) Accept(*accepting[i], now);
                    continue;
                }
                Connection* c = Find(ids[i]);
                // While the lock was free, the connection may have been dropped and its descriptor
                // number given to another. Looking up by id and comparing the descriptor rules out
                // both.
                if (!c || c->fd != fds[i].fd) continue;
                if (c->phase == Phase::Reading) Read(c, now);
                else if (c->phase == Phase::Writing) Write(c);
            }
            // A request begun and not finished, or a reply not taken, in time.
            std::vector<Connection*> late;
            for (auto& [id, c] : connections)
                if (c->fd >= 0 && (c->phase == Phase::Reading || c->phase == Phase::Writing) && now >= c->deadline)
                    late.push_back(c.get());
            // Gathered first and dropped here, because Drop erases from the map that the loop
            // above walks.
            for (Connection* c : late) Drop(c);
        }
    }

    // ---- workers ------------------------------------------------------------------------------
    void Enqueue(Connection* c, JobKind kind) REQUIRES(lock) {
        c->job_pending = true;
        jobs.push_back({c->id, kind, c->uid});
        AddWorkersForQueue();
        if (workers.empty()) {
            // No thread could be started at all: this connection is closed, nothing else.
            jobs.pop_back();
            c->job_pending = false;
            // A Close job is not dropped again: Drop would queue it anew and call back here
            // without end.
            if (c->fd >= 0 || kind == JobKind::Open) Drop(c);
            return;
        }
        work_cv.notify_all();
    }

    // Jobs that a worker could take now: each user's first ones up to his free turns.
    int RunnableJobs() const REQUIRES(lock) {
        std::map<uint32_t, int> turns;
        int n = 0;
        for (const Job& job : jobs) {
            if (job.kind == JobKind::Close) {
                n++;
                continue;
            }
            auto it = turns.find(job.uid);
            if (it == turns.end()) it = turns.emplace(job.uid, limits.requests_per_user - CountOf(running_by_user, job.uid)).first;
            if (it->second > 0) {
                it->second--;
                n++;
            }
        }
        return n;
    }

    // As many workers as there are jobs to take (within the limit). Waking workers count as
    // idle until they take a job, so this is checked again whenever one does.
    void AddWorkersForQueue() REQUIRES(lock) {
        // 3 runnable jobs and 1 idle worker ask for 2 more threads. A failed start ends the
        // attempt, and the workers already there take the jobs in turn.
        int missing = RunnableJobs() - idle_workers;
        while (missing-- > 0 && static_cast<int>(workers.size()) < limits.workers)
            if (!StartWorker()) break;
    }

    // Uses pthreads directly because std::thread cannot set a stack size. The caller holds the
    // lock, so the new thread waits in Work until it is entered in the list.
    bool StartWorker() REQUIRES(lock) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        size_t stack = limits.worker_stack;
#if defined(__SANITIZE_ADDRESS__)
        if (stack <= SIZE_MAX / 4) stack *= 4; // instrumented frames are larger
#endif
        // pthread_attr_setstacksize refuses anything below this minimum and would leave the
        // default size in force.
        if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, stack);
        pthread_t thread;
        const int err = pthread_create(
            &thread, &attr,
            [](void* self) -> void* {
                static_cast<State*>(self)->Work();
                return nullptr;
            },
            this);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            fprintf(stderr, "kernel-host: cannot start a worker thread: %s\n", strerror(err));
            return false;
        }
        workers.push_back(thread);
        return true;
    }

    // Takes the oldest job whose user has a free turn, so one user's long queue does not hold back
    // the others. Jobs that are passed over keep their order.
    void Work() EXCLUDES(lock) {
        UniqueMutexLock guard(lock);
        for (;;) {
            auto job = jobs.end();
            for (auto it = jobs.begin(); it != jobs.end(); ++it) {
                if (it->kind == JobKind::Close || CountOf(running_by_user, it->uid) < limits.requests_per_user) {
                    job = it;
                    break;
                }
            }
            if (job == jobs.end()) {
                // Looked at only when there is no job to take, so Close jobs still in the queue
                // run before the worker ends.
                if (quit) return;
                idle_workers++;
                work_cv.wait(guard.native());
                idle_workers--;
                continue;
            }
            const Job taken = *job;
            jobs.erase(job);
            // Looked up under the lock and used after it is released: the pending job keeps Drop
            // and CloseAll from erasing the connection until Finished.
            Connection* c = Find(taken.id);
            jobs_running++;
            // Counted before the lock is released, so another worker cannot exceed the user's
            // limit in between.
            if (taken.kind != JobKind::Close) running_by_user[taken.uid]++;
            AddWorkersForQueue();
            guard.unlock();
            Run(c, taken.kind);
            HvWipeThreadTraces(); // no copy of a password stays behind in its stack
            guard.lock();
            jobs_running--;
            if (taken.kind != JobKind::Close && --running_by_user[taken.uid] == 0) running_by_user.erase(taken.uid);
            Finished(c, taken.kind);
            // The finished job may have freed a turn, and a sleeping worker can now take a job it
            // had to pass over.
            work_cv.notify_all();
            done_cv.notify_all();
            // The connection usually waits for its socket again, but the list Loop is polling was
            // built while the job ran and lacks it.
            Wake();
        }
    }

    // Runs in a worker with the lock free.
    void Run(Connection* c, JobKind kind) EXCLUDES(lock) {
        switch (kind) {
        case JobKind::Open:
            c->open_status = c->who.Valid ? host.Open(c->link, c->who, &c->handle) : STATUS_ACCESS_DENIED;
            break;
        case JobKind::Request: {
            Request request;
            request.major = c->frame.major;
            request.minor = c->frame.minor;
            request.flags = c->frame.flags;
            request.code = c->frame.code;
            request.output_length = c->frame.output_length;
            request.offset = c->frame.offset;
            // Moved rather than copied, since the input can be as large as kMaxPayload; the
            // connection has no further use for it.
            request.input = std::move(c->input);
            const Reply reply = host.Send(c->handle, request);
            // Built here, with the lock free, so copying a large output does not hold up the other
            // connections.
            c->out = ReplyBytes(reply.status, reply.information, reply.output);
            break;
        }
        case JobKind::Close:
            host.Close(&c->handle);
            break;
        }
    }

    void Finished(Connection* c, JobKind kind) REQUIRES(lock) {
        c->job_pending = false;
        if (kind == JobKind::Close) {
            connections.erase(c->id);
            return;
        }
        // The client left while the job ran, or the server is stopping. Drop now queues the Close
        // job if the open gave a handle, and otherwise erases the connection.
        if (c->fd < 0 || stopping) return Drop(c);
        if (kind == JobKind::Open) {
            // After a failed open the client still gets the status, and then the connection ends,
            // as there is no handle to send requests to.
            c->close_after_write = !NT_SUCCESS(c->open_status);
            return Answer(c, ReplyBytes(c->open_status, 0, {}), Clock::now());
        }
        Bytes reply = std::move(c->out);
        Answer(c, std::move(reply), Clock::now());
    }

    // Closes every connection; requests not yet in the driver are not sent.
    void CloseAll() REQUIRES(lock) {
        for (auto it = jobs.begin(); it != jobs.end();) {
            // Close jobs stay queued, because DisconnectClients waits for the handles they
            // release.
            if (it->kind == JobKind::Close) {
                ++it;
                continue;
            }
            // The job will not run, so no Finished will come for it; clearing the mark lets Drop
            // below finish the work.
            if (Connection* c = Find(it->id)) c->job_pending = false;
            it = jobs.erase(it);
        }
        std::vector<Connection*> all;
        for (auto& [id, c] : connections) all.push_back(c.get());
        for (Connection* c : all)
            if (c->fd >= 0 || (!c->job_pending && c->phase != Phase::Closing)) Drop(c);
    }
};

SocketServer::SocketServer(Host& host, const ServerLimits& limits) : state_(std::make_unique<State>(host, limits)) {
    // Both ends are non-blocking: Loop reads until the pipe is empty, and Wake is called with the
    // lock held and must not wait.
    if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) detail::BugCheck("no pipe for the socket server");
    state_->wake_read.reset(state_->wake[0]);
    state_->wake_write.reset(state_->wake[1]);
}

// Both calls can be repeated, so it does no harm if the owner has made them already.
SocketServer::~SocketServer() {
    StopListening();
    DisconnectClients();
    // The wake pipe closes with the state.
}

void SocketServer::Start() {
    {
        MutexLock guard(state_->lock);
        state_->listening = true;
        // One worker is started ahead of any client. If that fails, Enqueue tries again with the
        // first connection.
        state_->StartWorker();
    }
    // Set before the existing links are listed, so a link made in between is not missed. The
    // observer holds a bare pointer to the state, which is why StopListening clears it.
    SetLinkObserver([s = state_.get()](const LinkEvent& e) { s->OnLink(e); });
    for (const LinkEvent& e : DosDeviceLinks()) state_->OnLink(e);
    state_->loop = std::thread([s = state_.get()] { s->Loop(); });
}

// Closes the listeners and removes their socket files; connections already taken go on working
// until DisconnectClients.
void SocketServer::StopListening() {
    SetLinkObserver(nullptr);
    MutexLock guard(state_->lock);
    state_->listening = false;
    while (!state_->listeners.empty()) state_->RemoveListener(state_->listeners.begin()->first);
    state_->Wake();
}

void SocketServer::DisconnectClients() {
    State& s = *state_;
    {
        MutexLock guard(s.lock);
        s.stopping = true;
        s.Wake();
    }
    // Joined with the lock free, since Loop needs the lock to see the flag and return. From then
    // on no socket is accepted or read.
    if (s.loop.joinable()) s.loop.join();
    std::vector<pthread_t> workers;
    {
        UniqueMutexLock guard(s.lock);
        s.CloseAll();
        // Requests in the driver finish (the driver was shut down first), then the handles close.
        while (!s.connections.empty()) s.done_cv.wait(guard.native());
        // Set only when the last connection is gone, because until then workers are needed to
        // close handles.
        s.quit = true;
        s.work_cv.notify_all();
        // Moved out so that the joins below run without the lock, which each worker needs once
        // more before it can end.
        workers.swap(s.workers);
    }
    for (pthread_t t : workers) pthread_join(t, nullptr);
}

SocketServer::Counts SocketServer::counts() const {
    MutexLock guard(state_->lock);
    return {state_->open_connections, static_cast<int>(state_->workers.size())};
}

} // namespace hv::kernel
