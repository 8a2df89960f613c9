// What a program that reads a user's image may keep: its image, and nothing of root's. The
// FAT server and the repair tools (fsck.fat, ntfsfix) parse images that a user wrote, so a
// fault reached by a hostile image must find no right to use: each runs under an id of its
// own drive's (in a reserved range that no account has, one per drive letter), with no
// group, no capability, no way to gain one, and none of the host's file tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace hv::kernel {

// The reserved ids: one user and group id per drive letter, from kDriveIdBase on. Nothing
// else on the machine may use them; a host that finds one of them in the accounts does not
// run the programs of that letter's drive.
constexpr uint32_t kDriveIdBase = 0x7A5E0000;
constexpr uint32_t kDriveIdCount = 26;

// The id of the programs that read the image of the drive at `letter`; 0 (and why) when the
// letter has none or an account has that id.
uint32_t DriveProgramId(char letter, std::string* why);

// Whether `id` is one of the reserved ids.
bool IsDriveProgramId(uint32_t id);

// The process's root becomes an empty folder that is deleted at once: nothing to read and
// nothing can be made in it (a program that needs no other file: the FAT server).
bool EnterEmptyRoot(std::string* why);

// The process enters a mount namespace of its own whose root holds only what a repair tool
// needs to run, read-only: the system's programs and libraries (/usr and its links), an
// empty /etc/mtab, and a placeholder at `image` of the image's kind (an empty file, or a
// device node that cannot be opened there: the tool opens that name and is handed the
// image's descriptor instead, see SuperviseImageOpens). With `mountFolder`, for a FUSE
// program, also that folder (where the host makes the mount the program asks for, see
// FuseMountRules; writable by the id `id` the program runs under, as a user's mount folder
// must be, though not a file fits in), a /dev/fuse that only the supervisor's hand-over
// opens, and the kernel's list of file systems (which the program reads to choose its kind
// of mount). Nothing else of the host's tree is there. Root's work: made before DropToId.
bool EnterToolRoot(const std::string& image, std::string* why, const std::string& mountFolder = "",
                   uint32_t id = 0);

// Gives up root for good: every group left, the user and group ids become `id`, no
// capability in any set nor in the bounding set, none regained by running a program (no new
// privileges) and no core or trace (not dumpable). The parent-death signal (which a change of
// id clears) is set again to SIGKILL; false when the parent is gone meanwhile. With `id` 0
// the ids stay root's (only the capabilities go). A process that is no root's keeps what it
// has.
bool DropToId(uint32_t id, std::string* why);

// A seccomp listener on the calling process's opens (open and openat): each waits until the
// supervisor answers. With `mounts` (a FUSE program), also on its mount(2); its unmounts
// succeed without doing anything (the host unmounts its drive). Needs no new privileges
// (DropToId). The listener's descriptor, -1 (and why) on failure.
int ListenToOpens(std::string* why, bool mounts = false);

// What a confined FUSE program may have mounted: one FUSE file system (fuse, or fuseblk on
// the image when that is a block device) at `folder`, the very name in the host's tree,
// for the program's own /dev/fuse connection, as its drive's id `id` (user_id, group_id),
// never with device nodes or set-uid bits acting, read-only when `readOnly`. The host (the
// supervisor, root) makes that mount itself in its own namespace with a copy of the
// program's connection, which it closes at once: the connection ends with the program.
struct FuseMountRules {
    std::string folder;
    uint32_t id = 0;
    bool readOnly = false;
    unsigned cover = 0; // the host's cover at the folder (its mount id), see MountFuseAt
};

// Mounts a FUSE file system (`type` "fuse" or "fuseblk", of `subtype` when not empty; its
// connection named in `options` as fd=) from `source` at `folder`, with the mount(2) `flags`
// it allows (read-only, nosuid, nodev, noexec, sync, dirsync, the atime ones, lazytime).
// Where the host's cover of an ended drive (the mount with id `cover`) is still in sight at
// the folder, the file system comes in beneath it (kernels 6.5 on) and the cover goes only
// then: the folder takes no file in between, whoever writes. Elsewhere the cover goes first.
// A mount that fails leaves the cover where it was. 0, or why not (an errno).
int MountFuseAt(const std::string& source, const std::string& folder, const std::string& type,
                const std::string& subtype, unsigned long flags, const std::string& options, unsigned cover);

// Answers the opens of the process `tool` (whose listener `listener` is) until it ends: an
// open of `image` is handed a copy of `imageFd` (the tool holds its image only as this
// descriptor, whatever the image's owner and mode), every other open goes on as the tool asked.
// With `fuse`, an open of /dev/fuse is handed a new FUSE connection and its mount(2) is
// made as the rules allow (once), else refused; `imageFd` is then the supervisor's to close,
// which it does once the mount is made (the program holds its own copy from its open on).
void SuperviseImageOpens(int listener, const std::string& image, int imageFd,
                         const FuseMountRules* fuse = nullptr);

// One byte to the other side of a Unix socket (with the descriptor `fd` when given); false
// once it is gone.
bool SendByte(int link, char byte, int fd = -1);
// One byte from the other side (and the descriptor sent with it, else -1, when `fd` is
// given); false once it is gone.
bool ReceiveByte(int link, char* byte, int* fd = nullptr);

// One descriptor over a Unix socket, with a byte; false when the other side is gone.
bool SendDescriptor(int link, int fd);
// The descriptor sent with SendDescriptor, or -1.
int ReceiveDescriptor(int link);

} // namespace hv::kernel
