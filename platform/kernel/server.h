// Serves the host's control devices to other processes: one Unix socket in the run folder
// per link in "\DosDevices" to a device that is not a disk ("\\.\Marrowin" is the socket
// "Marrowin"). Each connection is one open handle; each frame one request, sent with the
// peer's credentials (SO_PEERCRED, SO_PEERGROUPS) and answered with the driver's status and
// output.
#pragma once

#include "platform/kernel/host.h"

#include <memory>
#include <string>

namespace hv::kernel {

class SocketServer {
public:
    explicit SocketServer(Host& host);
    ~SocketServer();
    // Watches the DOS-device folder from now on (call before loading the driver).
    void Start();
    // Closes the listening sockets (and removes their files): no new connections.
    void StopListening();
    // Ends every connection (the host closes their handles) and waits for their threads.
    void DisconnectClients();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The peer credentials of a connected Unix socket.
HV_REQUESTOR PeerRequestor(int fd);

} // namespace hv::kernel
