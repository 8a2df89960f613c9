// Pipe calls against a server socket of the test's own in the run folder.
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/testing/pipe_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using OneCallServer = hv::testing::OneCallPipeServer;

TEST(Pipes, OneRequestOneReply) {
    // The server must exist before the call, which is made with no one else to answer it.
    OneCallServer server("halvorn10", "unmounted 0 0");
    char out[80] = {};
    DWORD read = 0;
    char in[] = "unmount 4";
    // The size leaves out the terminating zero, so the server receives exactly the 9 bytes of
    // "unmount 4".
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
        // A 100-byte reply meets an 80-byte buffer: the call fails with ERROR_MORE_DATA, yet
        // reports the 80 bytes that fitted.
        EXPECT_FALSE(CallNamedPipe("\\\\.\\pipe\\long", nullptr, 0, out, sizeof out, &read, 1000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(read, 80u);
        server.Finish();
    }
    char out[8];
    DWORD read = 0;
    EXPECT_FALSE(CallNamedPipe("\\\\.\\pipe\\nobody-here", nullptr, 0, out, sizeof out, &read, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // These are malformed names: an empty one, one with a slash, a parent folder, and two without
    // the pipe prefix. They get a different error from a well-formed name nobody serves.
    for (const char* name : {"\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "pipe", "\\\\.\\HV10Root"}) {
        EXPECT_FALSE(CallNamedPipe(name, nullptr, 0, out, sizeof out, &read, 0)) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_PATHNAME)) << name;
    }
}

} // namespace
