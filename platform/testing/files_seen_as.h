// Test support: files looked at as another user sees them, in this very process (where a
// test's windows are), for tests of what one user is shown of another's files.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

#include <cstdint>

namespace hv::testing {

// While it lives, the thread that made it, and the threads that thread starts meanwhile,
// open and look up files as the user `uid` with the group `gid` would (their file-system
// user and group; root's overriding rights go with them). Only root can do this (see
// CanSwitchUser); anybody else is left as he is, and Active() says so.
class FilesSeenAs {
public:
    FilesSeenAs(uint32_t uid, uint32_t gid) {
        if (geteuid() != 0) return;
        setfsgid(gid);
        setfsuid(uid);
        active_ = static_cast<uint32_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
    }
    ~FilesSeenAs() {
        if (geteuid() != 0) return;
        setfsuid(0);
        setfsgid(getegid());
    }
    FilesSeenAs(const FilesSeenAs&) = delete;
    FilesSeenAs& operator=(const FilesSeenAs&) = delete;
    bool Active() const { return active_; }

private:
    bool active_ = false;
};

} // namespace hv::testing
