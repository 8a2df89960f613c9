// The socket server in-process, with the test driver, spoken to byte by byte: the caps on
// connections per user and in total, announcements beyond the largest record, stalled
// requests and replies nobody takes, garbage, one user's requests stuck in the driver while
// another's are served, idle connections that hold no thread, and a worker that cannot start.
#include "platform/files/locations.h"
#include "platform/kernel/host.h"
#include "platform/kernel/server.h"
#include "platform/kernel/tests/raw_client.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

using namespace hv::kernel;
using hv::testing::Frame;
using hv::testing::RawClient;
using hv::testing::ReplyFrame;

namespace {

constexpr ULONG Code(ULONG f) { return CTL_CODE(FILE_DEVICE_UNKNOWN, f, METHOD_BUFFERED, FILE_ANY_ACCESS); }
constexpr ULONG kEcho = Code(0x800), kHold = Code(0x80C), kRelease = Code(0x80D);
constexpr int32_t kTooMany = static_cast<int32_t>(0xC000011F), kInvalidParameter = static_cast<int32_t>(0xC000000D),
                  kInvalidRequest = static_cast<int32_t>(0xC0000010);

using Clock = std::chrono::steady_clock;

long Milliseconds(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int ThreadsOfThisProcess() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// An echo of `bytes` 0xA5 bytes; true when it came back whole within `ms`.
bool Echo(RawClient& c, uint32_t bytes = 16, int ms = 5000) {
    uint32_t in[2] = {0, bytes};
    ReplyFrame reply{};
    std::vector<uint8_t> out;
    return c.Call(Frame(kEcho, sizeof in, bytes), in, sizeof in, &reply, &out, ms) && reply.status == 0 &&
           out.size() == bytes && (bytes == 0 || out[bytes - 1] == 0xA5);
}

class ServedInProcess : public ::testing::Test {
protected:
    void Serve(const ServerLimits& limits) {
        server_ = std::make_unique<SocketServer>(host_, limits);
        server_->Start();
        ASSERT_EQ(host_.LoadDriver(std::string(HV_BINARY_DIR) + "/bin/hv_test_driver.sys", "hvtest"), STATUS_SUCCESS)
            << host_.error();
        socket_ = hv::locations::RunDir() + "/HvTest";
    }
    void TearDown() override {
        if (server_) server_->StopListening();
        ReleaseHeld();
        host_.Shutdown();
        if (server_) server_->DisconnectClients();
        EXPECT_TRUE(host_.Unload()) << host_.error();
        server_.reset();
    }
    // Completes the held requests from inside the process, past the server's queues.
    void ReleaseHeld() {
        if (!host_.loaded()) return;
        OpenDevice handle;
        ASSERT_EQ(host_.Open("\\\\.\\HvTest", CurrentProcessRequestor(), &handle), STATUS_SUCCESS);
        Request release;
        release.code = kRelease;
        EXPECT_EQ(host_.Send(handle, release).status, STATUS_SUCCESS);
        host_.Close(&handle);
    }
    bool WaitForConnections(int n) {
        for (int i = 0; i < 6000; ++i) {
            if (server_->counts().connections == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // How many requests the test driver has held so far (its log says so at each).
    static int HeldSoFar() {
        std::ifstream in(hv::locations::RunDir() + "/hv_test_driver.log");
        std::string line;
        int held = 0;
        while (std::getline(in, line)) held += line == "held";
        return held;
    }
    // Until the test driver has held `n` requests in all, at most two minutes.
    static bool WaitForHeld(int n) {
        for (int i = 0; i < 12000; ++i) {
            if (HeldSoFar() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Host host_;
    std::unique_ptr<SocketServer> server_;
    std::string socket_;
};

} // namespace

TEST_F(ServedInProcess, ConnectionsAreCappedPerUserAndInTotal) {
    ServerLimits limits;
    limits.connections_per_user = 3;
    limits.connections = 3;
    Serve(limits);
    std::vector<std::unique_ptr<RawClient>> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<RawClient>(socket_));
        ASSERT_TRUE(mine.back()->open()) << i;
    }
    RawClient over(socket_);
    EXPECT_TRUE(over.answered());
    EXPECT_EQ(over.created(), kTooMany);
    EXPECT_TRUE(over.ClosedWithin(60000));
    for (auto& c : mine) EXPECT_TRUE(Echo(*c));

    // A closed connection makes room.
    mine[0]->Close();
    ASSERT_TRUE(WaitForConnections(2));
    RawClient again(socket_);
    EXPECT_TRUE(again.open());
    EXPECT_TRUE(Echo(*mine[2]));

    if (!hv::testing::CanSwitchUser()) return;
    // Every connection is taken: another user's newcomer closes the one idle longest of the
    // user holding the most (mine[1]), while he holds more than one above the newcomer's
    // user; then the newcomer's next one is refused.
    const std::string socket = socket_;
    const int rc = hv::testing::RunAsUnprivileged([socket] {
        RawClient first(socket);
        if (!first.open() || !Echo(first)) return 10;
        RawClient second(socket);
        if (second.created() != kTooMany) return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(mine[1]->ClosedWithin(60000));
    EXPECT_TRUE(Echo(*mine[2]));
    EXPECT_TRUE(Echo(again));
}

TEST_F(ServedInProcess, AnnouncementsBeyondTheLargestRecordAreRefusedUnread) {
    Serve({});
    const uint32_t cap = transport::kMaxPayload;
    struct Case {
        uint32_t input, output;
    } cases[] = {{cap + 1, 16}, {16, cap + 1}, {64u << 20, 0}, {0, 64u << 20}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        RawClient client(socket_);
        ASSERT_TRUE(client.open());
        const auto frame = Frame(kEcho, c.input, c.output);
        ASSERT_TRUE(client.Send(&frame, sizeof frame)); // and nothing of what it announces
        ReplyFrame reply{};
        std::vector<uint8_t> out;
        ASSERT_TRUE(client.ReadReply(&reply, &out, 60000)) << c.input << " " << c.output;
        EXPECT_EQ(reply.status, kInvalidParameter);
        EXPECT_TRUE(client.ClosedWithin(1000));
    }
    // The largest that may be announced goes through both ways.
    RawClient client(socket_);
    std::vector<uint8_t> in(cap, 0);
    const uint32_t information = cap;
    memcpy(in.data() + 4, &information, 4);
    ReplyFrame reply{};
    std::vector<uint8_t> out;
    ASSERT_TRUE(client.Call(Frame(kEcho, cap, cap), in.data(), in.size(), &reply, &out));
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(cap, 0xA5));
}

TEST_F(ServedInProcess, StalledRequestsAndUnreadRepliesAreClosedIdleOnesAreNot) {
    ServerLimits limits;
    limits.stall = std::chrono::milliseconds(300);
    Serve(limits);
    const auto frame = Frame(kEcho, 100, 16);
    RawClient half_frame(socket_), half_input(socket_), idle(socket_), unread(socket_);
    ASSERT_TRUE(half_frame.open() && half_input.open() && idle.open() && unread.open());
    const auto start = Clock::now();
    ASSERT_TRUE(half_frame.Send(&frame, 10));
    ASSERT_TRUE(half_input.Send(&frame, sizeof frame));
    ASSERT_TRUE(half_input.Send(std::vector<uint8_t>(50).data(), 50));
    EXPECT_TRUE(half_frame.ClosedWithin(60000));
    EXPECT_TRUE(half_input.ClosedWithin(60000));
    EXPECT_GE(Milliseconds(start), 250) << "closed before its time";

    // Replies piling up unread: once the socket is full, the reply waits its time and the
    // connection goes.
    const auto echo = Frame(kEcho, 8, transport::kMaxPayload);
    const uint32_t in[2] = {0, transport::kMaxPayload};
    std::vector<uint8_t> many;
    for (int i = 0; i < 300; ++i) {
        many.insert(many.end(), reinterpret_cast<const uint8_t*>(&echo), reinterpret_cast<const uint8_t*>(&echo + 1));
        many.insert(many.end(), reinterpret_cast<const uint8_t*>(in), reinterpret_cast<const uint8_t*>(in + 2));
    }
    ASSERT_TRUE(unread.Send(many.data(), many.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(unread.ClosedWithin(60000));

    // Waiting between requests is no stall: programs keep the driver open while they run.
    EXPECT_TRUE(Echo(idle));
}

TEST_F(ServedInProcess, GarbageIsDroppedAndKernelRequestsRefused) {
    Serve({});
    RawClient garbage(socket_);
    ASSERT_TRUE(garbage.open());
    auto bad = Frame(kEcho, 8, 16);
    bad.magic ^= 1;
    ASSERT_TRUE(garbage.Send(&bad, sizeof bad));
    ReplyFrame reply{};
    std::vector<uint8_t> out;
    EXPECT_FALSE(garbage.ReadReply(&reply, &out, 2000));
    EXPECT_TRUE(garbage.ended());

    RawClient client(socket_);
    ASSERT_TRUE(client.open());
    uint32_t in[2] = {0, 16};
    for (uint8_t major : {0x00 /* create */, 0x02 /* close */, 0x0F /* internal control */, 0x10 /* shutdown */,
                          0x12 /* cleanup */, 0x1C, 0xFF}) {
        ASSERT_TRUE(client.Call(Frame(kEcho, 8, 16, major), in, 8, &reply, &out)) << int(major);
        EXPECT_EQ(reply.status, kInvalidRequest) << int(major);
    }
    EXPECT_TRUE(Echo(client));
}

TEST_F(ServedInProcess, OneUsersStuckRequestsWaitTheirTurnOthersAreServed) {
    ServerLimits limits;
    limits.requests_per_user = 2;
    limits.workers = 4;
    Serve(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(socket_));
        ASSERT_TRUE(held.back()->open());
    }
    RawClient waiting(socket_);
    ASSERT_TRUE(waiting.open());
    const int before = HeldSoFar();
    for (auto& h : held) ASSERT_TRUE(h->SendRequest(Frame(kHold, 0, 0), nullptr, 0));
    // The user's two turns are taken before the echo is sent (on a loaded machine the echo
    // could otherwise reach the driver first, and rightly be answered).
    ASSERT_TRUE(WaitForHeld(before + 2));
    uint32_t in[2] = {0, 16};
    ASSERT_TRUE(waiting.SendRequest(Frame(kEcho, 8, 16), in, 8));
    ReplyFrame reply{};
    std::vector<uint8_t> out;
    EXPECT_FALSE(waiting.ReadReply(&reply, &out, 500)) << "a user had more requests in the driver than allowed";

    if (hv::testing::CanSwitchUser()) {
        // Served while this user's requests are still held: the held ones end only below, so
        // an answer at all shows the other user waited on none of them.
        const std::string socket = socket_;
        EXPECT_EQ(hv::testing::RunAsUnprivileged([socket] {
                      RawClient other(socket);
                      if (!other.open()) return 10 + (other.connected() ? 1 : 0) + (other.answered() ? 2 : 0);
                      return Echo(other, 16, 60000) ? 0 : 1;
                  }),
                  0);
    }

    ReleaseHeld(); // the first two end; the third takes a turn and holds again; the echo follows
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(held[i]->ReadReply(&reply, &out, 60000)) << i;
        EXPECT_EQ(reply.status, 0);
    }
    ASSERT_TRUE(waiting.ReadReply(&reply, &out, 60000));
    EXPECT_EQ(reply.status, 0);
    ASSERT_TRUE(WaitForHeld(before + 3)) << "the third never took its turn";
    ReleaseHeld();
    const bool third = held[2]->ReadReply(&reply, &out, 60000);
    ASSERT_TRUE(third);
    EXPECT_EQ(reply.status, 0);
}

TEST_F(ServedInProcess, IdleConnectionsHoldNoThreadAndNoBuffer) {
    ServerLimits limits;
    limits.connections_per_user = 200;
    limits.workers = 4;
    Serve(limits);
    const int before = ThreadsOfThisProcess();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<RawClient>(socket_));
        ASSERT_TRUE(clients.back()->open()) << i;
    }
    EXPECT_LE(ThreadsOfThisProcess() - before, limits.workers);
    EXPECT_LE(server_->counts().workers, limits.workers);
    EXPECT_EQ(server_->counts().connections, 200);
    for (auto& c : clients) ASSERT_TRUE(Echo(*c));
}

TEST_F(ServedInProcess, AWorkerThatCannotStartClosesOnlyThatConnection) {
    ServerLimits limits;
    limits.worker_stack = SIZE_MAX / 2; // no system gives a thread that stack
    Serve(limits);
    for (int i = 0; i < 3; ++i) {
        RawClient client(socket_, 2000);
        EXPECT_TRUE(client.connected());
        EXPECT_FALSE(client.answered());
        EXPECT_TRUE(client.ended()) << "the connection was left hanging";
    }
    EXPECT_EQ(server_->counts().workers, 0);
    EXPECT_TRUE(WaitForConnections(0));
}
