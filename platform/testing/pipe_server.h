// A scripted pipe server for tests: serves one call on "\\.\pipe\<name>" (a socket in the
// run folder's pipe folder), reading the request to its end and answering a fixed reply.
#pragma once

#include <string>
#include <thread>

namespace hv::testing {

class OneCallPipeServer {
public:
    OneCallPipeServer(const std::string& name, std::string reply);
    ~OneCallPipeServer() { Finish(); }
    OneCallPipeServer(const OneCallPipeServer&) = delete;
    OneCallPipeServer& operator=(const OneCallPipeServer&) = delete;
    // Waits for the call to end; the request as the server read it.
    std::string Finish();
    std::string request;

private:
    std::string reply_;
    int listener_ = -1;
    std::thread thread_;
};

} // namespace hv::testing
