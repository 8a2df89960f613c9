#include "platform/kernel/server.h"
#include "platform/files/locations.h"
#include "platform/kernel/internal.h"
#include "platform/kernel/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <map>
#include <thread>

namespace hv::kernel {

using namespace transport;

namespace {
bool SendReply(int fd, NTSTATUS status, uint64_t information, const std::vector<uint8_t>& output) {
    ReplyFrame frame{};
    frame.magic = kReplyMagic;
    frame.status = status;
    frame.information = information;
    frame.output_length = static_cast<uint32_t>(output.size());
    return WriteAll(fd, &frame, sizeof frame) && (output.empty() || WriteAll(fd, output.data(), output.size()));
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
} // namespace

HV_REQUESTOR PeerRequestor(int fd) {
    HV_REQUESTOR who{};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return who;
    who = RequestorFor(cred.uid, cred.gid, static_cast<uint32_t>(cred.pid));
    gid_t groups[32];
    socklen_t glen = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
        who.GroupCount = glen / sizeof(gid_t);
        for (ULONG i = 0; i < who.GroupCount; ++i) who.Groups[i] = groups[i];
    } else {
        who.GroupCount = 0; // unknown groups: none, never more than the peer has
    }
    return who;
}

struct SocketServer::State {
    Host& host;
    std::mutex lock;
    bool listening = false;
    struct Listener {
        int fd = -1;
        std::string path;
        std::string link;
    };
    std::map<std::string, Listener> listeners; // socket name -> listener
    struct Client {
        int fd = -1;
        std::thread thread;
        bool finished = false;
    };
    std::list<Client> clients;
    int wake[2] = {-1, -1};
    std::thread acceptor;
    bool stopping = false;

    explicit State(Host& h) : host(h) {}

    void OnLink(const LinkEvent& event) {
        const std::string name = SocketName(event.link);
        if (name.empty()) return;
        std::lock_guard<std::mutex> guard(lock);
        if (!listening) return;
        if (event.created) {
            PDEVICE_OBJECT device = detail::LookupDeviceName(event.target);
            if (!device || device->DeviceType == FILE_DEVICE_DISK) return; // disks are not served here
            AddListener(name, event.link);
        } else {
            RemoveListener(name);
        }
        Wake();
    }

    void AddListener(const std::string& name, const std::string& link) {
        if (listeners.count(name)) return;
        const std::string dir = hv::locations::RunDir();
        hv::locations::EnsureDirectory(dir, 0755);
        const std::string path = dir + "/" + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) {
            fprintf(stderr, "kernel-host: socket path too long: %s\n", path.c_str());
            return;
        }
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        struct stat st;
        // file-change: a stale socket of an earlier host, beside the one bind() makes here
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
            fprintf(stderr, "kernel-host: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
            close(fd);
            return;
        }
        // Anyone may connect; what each peer may do is checked request by request.
        chmod(path.c_str(), 0666);
        listeners[name] = Listener{fd, path, link};
    }

    void RemoveListener(const std::string& name) {
        auto it = listeners.find(name);
        if (it == listeners.end()) return;
        close(it->second.fd);
        unlink(it->second.path.c_str()); // file-change: the host's own socket, made by bind()
        listeners.erase(it);
    }

    void Wake() {
        char c = 1;
        ssize_t r = write(wake[1], &c, 1);
        (void)r;
    }

    void AcceptLoop() {
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<std::string> links;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
                fds.push_back({wake[0], POLLIN, 0});
                links.push_back({});
                for (auto& [name, l] : listeners) {
                    fds.push_back({l.fd, POLLIN, 0});
                    links.push_back(l.link);
                }
                ReapFinished();
            }
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                char buf[64];
                ssize_t r = read(wake[0], buf, sizeof buf);
                (void)r;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) {
                    close(client);
                    continue;
                }
                clients.emplace_back();
                Client& c = clients.back();
                c.fd = client;
                c.thread = std::thread([this, &c, link = links[i]] { Serve(c, link); });
            }
        }
    }

    void ReapFinished() {
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->finished) {
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Serve(Client& c, const std::string& link) {
        const int fd = c.fd;
        const HV_REQUESTOR who = PeerRequestor(fd);
        OpenDevice handle;
        NTSTATUS status = who.Valid ? host.Open(link, who, &handle) : STATUS_ACCESS_DENIED;
        if (SendReply(fd, status, 0, {}) && NT_SUCCESS(status)) {
            for (;;) {
                RequestFrame frame;
                if (!ReadAll(fd, &frame, sizeof frame) || frame.magic != kRequestMagic) break;
                if (frame.input_length > kMaxPayload || frame.output_length > kMaxPayload) break;
                Request request;
                request.major = frame.major;
                request.minor = frame.minor;
                request.flags = frame.flags;
                request.code = frame.code;
                request.output_length = frame.output_length;
                request.offset = frame.offset;
                request.input.resize(frame.input_length);
                if (frame.input_length && !ReadAll(fd, request.input.data(), frame.input_length)) break;
                // A user-mode handle may not send the requests that only the kernel sends.
                if (request.major == IRP_MJ_CREATE || request.major == IRP_MJ_CLOSE ||
                    request.major == IRP_MJ_CLEANUP || request.major == IRP_MJ_SHUTDOWN ||
                    request.major == IRP_MJ_INTERNAL_DEVICE_CONTROL ||
                    request.major > IRP_MJ_MAXIMUM_FUNCTION) {
                    if (!SendReply(fd, STATUS_INVALID_DEVICE_REQUEST, 0, {})) break;
                    continue;
                }
                Reply reply = host.Send(handle, request);
                // Secrets in the input (passwords in mount requests) leave no copy here.
                if (!request.input.empty()) explicit_bzero(request.input.data(), request.input.size());
                const bool sent = SendReply(fd, reply.status, reply.information, reply.output);
                if (!reply.output.empty()) explicit_bzero(reply.output.data(), reply.output.size());
                if (!sent) break;
            }
        }
        host.Close(&handle); // also when the peer left before the open was answered
        std::lock_guard<std::mutex> guard(lock);
        close(c.fd);
        c.fd = -1;
        c.finished = true;
        Wake();
    }
};

SocketServer::SocketServer(Host& host) : state_(std::make_unique<State>(host)) {
    if (pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) != 0) detail::BugCheck("no pipe for the socket server");
}

SocketServer::~SocketServer() {
    StopListening();
    DisconnectClients();
    close(state_->wake[0]);
    close(state_->wake[1]);
}

void SocketServer::Start() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->listening = true;
    }
    SetLinkObserver([s = state_.get()](const LinkEvent& e) { s->OnLink(e); });
    for (const LinkEvent& e : DosDeviceLinks()) state_->OnLink(e);
    state_->acceptor = std::thread([s = state_.get()] { s->AcceptLoop(); });
}

void SocketServer::StopListening() {
    SetLinkObserver(nullptr);
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->listening = false;
    while (!state_->listeners.empty()) state_->RemoveListener(state_->listeners.begin()->first);
    state_->Wake();
}

void SocketServer::DisconnectClients() {
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->stopping = true;
        for (auto& c : state_->clients)
            if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
        state_->Wake();
    }
    if (state_->acceptor.joinable()) state_->acceptor.join();
    std::list<State::Client> clients;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        clients.splice(clients.end(), state_->clients);
    }
    for (auto& c : clients)
        if (c.thread.joinable()) c.thread.join();
}

} // namespace hv::kernel
