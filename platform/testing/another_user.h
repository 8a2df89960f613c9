// Test support for what one user is shown of another's: another user's volume registered at
// a letter, and files looked at as another user sees them, in this very process (where a
// test's windows are).
#pragma once

#include "platform/files/drives.h"
#include "platform/files/locations.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

// Registers the volume `device` of the user `owner` at `letter` as the kernel host does: its
// record his alone to read, the drives folder crossed by all. As root that is so for every
// other user; as anybody else the record is made one that this user cannot read, which is
// what another user's record is to him. False when it could not be made.
inline bool RegisterAnotherUsersDrive(char letter, uint32_t owner, const std::string& device) {
    hv::files::DriveRegistration registration{device, false};
    const bool root = geteuid() == 0;
    if (root) registration.owner_uid = registration.owner_gid = static_cast<int>(owner);
    if (hv::files::RegisterDrive(letter, registration) != ERROR_SUCCESS) return false;
    const std::string record = hv::locations::DrivesDir() + "/" + std::string(1, letter) + ".drive";
    return chmod(hv::locations::DrivesDir().c_str(), 0711) == 0 && (root || chmod(record.c_str(), 0) == 0);
}

} // namespace hv::testing
