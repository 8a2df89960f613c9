// A FUSE file system of the test's own that stops answering on request (hv_stall_fs),
// mounted inside the test's sandbox. Whatever happens in the test, the destructor lets the
// file system answer again, detaches it lazily and kills its program, so no test leaves a
// mount behind that would hold the tests after it.
#pragma once

#include <sys/types.h>

#include <string>

namespace hv::testing {

// hv_stall_fs, built beside the test programs ("" when it is not there). Run with a folder,
// it serves its files there until it is ended (in the foreground; "-o" options as FUSE's).
std::string StallProgram();

class StallingMount {
public:
    // With `data_name`, the writable file has that name and a stall holds only its reads,
    // writes and syncs (a container whose disk hangs while its folder still answers).
    explicit StallingMount(const std::string& data_name = "");
    ~StallingMount();
    StallingMount(const StallingMount&) = delete;
    StallingMount& operator=(const StallingMount&) = delete;

    // Empty when the file system is mounted; otherwise why it could not be (no /dev/fuse, no
    // fusermount3 for an ordinary user, no hv_stall_fs), for GTEST_SKIP.
    const std::string& Unavailable() const { return unavailable_; }
    // Where it is mounted (a folder of the sandbox); holds the file "hello" (read only) and
    // "data", or the name given (10000 bytes that take writes, up to 16 MB, kept in the
    // program's memory).
    const std::string& MountPoint() const { return mount_point_; }
    // Every request from now on waits, until Answer(). Each returns once the file system has
    // taken the change.
    void Stall();
    void Answer();
    // Whether a request has been held since the last Stall(), waiting at most `wait_ms`.
    bool Held(int wait_ms);

private:
    void Detach();
    void Signal(int sig, char ack);

    std::string unavailable_;
    std::string mount_point_;
    pid_t pid_ = -1;
    int ack_fd_ = -1; // read end of the program's acknowledgements
    bool held_ = false;
};

} // namespace hv::testing
