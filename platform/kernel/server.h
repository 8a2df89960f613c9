// Serves the host's control devices to other processes: one Unix socket in the run folder
// per link in "\DosDevices" to a device that is not a disk ("\\.\Marrowin" is the socket
// "Marrowin"), and one per drive letter ("\\.\M:" is "M:"), whose handles lock and
// dismount the volume (its data is read and written through the disk files). Each
// connection is one open handle; each frame one request, sent with the peer's credentials
// (SO_PEERCRED, SO_PEERGROUPS) and answered with the driver's status and output.
//
// Every local user reaches these sockets, so what one user can make the host hold is
// bounded: one thread reads and writes every connection, and a request reaches a worker
// (and the driver) only once it has arrived whole; an idle connection holds no thread and
// no buffer.
#pragma once

#include "platform/kernel/host.h"

#include <chrono>
#include <memory>
#include <string>

namespace hv::kernel {

struct ServerLimits {
    // Open connections of one user; a new one beyond that is answered
    // STATUS_TOO_MANY_OPENED_FILES and closed.
    int connections_per_user = 32;
    // Open connections of everybody. When they are all taken, a newcomer closes the
    // connection idle longest of the user who holds the most, if that user holds more than
    // one above the newcomer's own user; otherwise it is refused as above.
    int connections = 512;
    // Requests of one user in the driver at once; more wait their turn.
    int requests_per_user = 4;
    // Threads that take requests into the driver (each with a stack of `worker_stack`
    // bytes, locked in memory with the rest of the host).
    int workers = 16;
    size_t worker_stack = 1u << 20;
    // A request that has begun must arrive whole, and a reply be taken, within this time;
    // else the connection is closed.
    std::chrono::milliseconds stall{10000};
};

class SocketServer {
public:
    explicit SocketServer(Host& host, const ServerLimits& limits = {});
    ~SocketServer();
    // Watches the DOS-device folder from now on (call before loading the driver).
    void Start();
    // Closes the listening sockets (and removes their files): no new connections.
    void StopListening();
    // Ends every connection (the host closes their handles) and waits for the requests
    // that are in the driver.
    void DisconnectClients();

    struct Counts {
        int connections = 0;
        int workers = 0;
    };
    Counts counts() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The peer credentials of a connected Unix socket.
HV_REQUESTOR PeerRequestor(int fd);

} // namespace hv::kernel
