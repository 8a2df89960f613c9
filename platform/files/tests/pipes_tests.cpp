// Pipe calls against a server socket of the test's own in the run folder.
#include "platform/files/locations.h"
#include "platform/files/pipes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Serves one call: reads the request to its end, answers `reply`.
class OneCallServer {
public:
    OneCallServer(const std::string& name, std::string reply) : reply_(std::move(reply)) {
        const std::string path = hv::files::PipeSocketPath("\\\\.\\pipe\\" + name);
        EXPECT_TRUE(hv::locations::EnsureDirectory(hv::locations::RunDir() + "/pipe", 0755));
        unlink(path.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        thread_ = std::thread([this] {
            const int peer = accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            char buffer[256];
            ssize_t n;
            while ((n = read(peer, buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<size_t>(n));
            if (write(peer, reply_.data(), reply_.size()) < 0) request += "!";
            close(peer);
        });
    }
    ~OneCallServer() { Finish(); }
    // Waits for the call to end; the request as the server read it.
    std::string Finish() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return request;
    }
    std::string request;

private:
    std::string reply_;
    int listener_ = -1;
    std::thread thread_;
};

TEST(Pipes, OneRequestOneReply) {
    OneCallServer server("halvorn10", "unmounted 0 0");
    char out[80] = {};
    DWORD read = 0;
    char in[] = "unmount 4";
    ASSERT_TRUE(CallNamedPipe("\\\\.\\pipe\\halvorn10", in, sizeof in - 1, out, sizeof out, &read,
                              NMPWAIT_WAIT_FOREVER))
        << GetLastError();
    EXPECT_EQ(std::string(out, read), "unmounted 0 0");
    EXPECT_EQ(server.Finish(), "unmount 4");
}

TEST(Pipes, LongRepliesMissingServersAndOtherNames) {
    {
        OneCallServer server("long", std::string(100, 'r'));
        char out[80];
        DWORD read = 0;
        EXPECT_FALSE(CallNamedPipe("\\\\.\\pipe\\long", nullptr, 0, out, sizeof out, &read, 1000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(read, 80u);
        server.Finish();
    }
    char out[8];
    DWORD read = 0;
    EXPECT_FALSE(CallNamedPipe("\\\\.\\pipe\\nobody-here", nullptr, 0, out, sizeof out, &read, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    for (const char* name : {"\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "pipe", "\\\\.\\HV10Root"}) {
        EXPECT_FALSE(CallNamedPipe(name, nullptr, 0, out, sizeof out, &read, 0)) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << name;
    }
}

} // namespace
