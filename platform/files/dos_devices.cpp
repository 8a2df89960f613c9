/*
 * Turns DOS device names into native paths, with one branch for letters and one for raw names. A
 * drive letter is never stored here: defining or removing it only tests whether its volume handle
 * opens, and querying it reads the drive table. A raw name is kept as a symbolic link, so a
 * definition outlives the process that made it. Queries and exact-match removal both read that
 * link through DosDeviceTarget, which applies the ownership rule.
 */
#include "platform/files/dos_devices.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool IsDriveName(const std::string& name) {
    return name.size() == 2 && name[1] == ':' && isalpha(static_cast<unsigned char>(name[0]));
}

// The name becomes the last component of a path under Folder(), so separators and a leading dot
// (hence "." and "..") are refused. "X:\" fails here too, because of its colon.
bool IsRawName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

std::string Folder() { return hv::locations::RunDir() + "/dosdevices"; }

// A drive's volume handle opens for the caller: its drive link is there for him.
BOOL DefineDrive(const std::string& name, bool remove) {
    // Access 0 asks for neither reading nor writing; the only question is whether the handle
    // opens.
    const HANDLE volume = CreateFile(("\\\\.\\" + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    if (volume != INVALID_HANDLE_VALUE) {
        CloseHandle(volume);
        if (remove) return Fail(ERROR_BUSY);
        return TRUE;
    }
    // Only "not found" proves the drive gone. After any other failure the last error from
    // CreateFile stays for the caller.
    if (remove && GetLastError() == ERROR_FILE_NOT_FOUND) return TRUE;
    return FALSE;
}

} // namespace

namespace hv::files {
std::string DosDeviceTarget(const std::string& name) {
    if (!IsRawName(name)) return {};
    // Only the caller's own definitions (or root's) are followed: a name another user put
    // there first never redirects the caller's writes.
    const std::string link = Folder() + "/" + name;
    struct stat st {};
    // lstat looks at the link itself, so the owner checked is whoever made the definition, not the
    // owner of its target.
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0))
        return {};
    char target[PATH_MAX];
    // readlink adds no NUL, so the string is built from the returned length.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}
} // namespace hv::files

BOOL DefineDosDevice(DWORD flags, LPCSTR name_text, LPCSTR target_text) {
    const std::string name = name_text ? name_text : "";
    const bool remove = flags & DDD_REMOVE_DEFINITION;
    if (IsDriveName(name)) return DefineDrive(name, remove);
    if (!IsRawName(name)) return Fail(ERROR_INVALID_NAME);
    if (!(flags & DDD_RAW_TARGET_PATH)) return Fail(ERROR_INVALID_PARAMETER);
    const std::string link = Folder() + "/" + name;
    std::string target = target_text ? target_text : "";
    if (!target.empty() && target[0] != '/') return Fail(ERROR_INVALID_PARAMETER);
    char resolved[PATH_MAX];
    // The link stores the resolved path, and removal resolves its argument the same way, so an
    // alias of the target still matches. If the target no longer exists, the text is compared as
    // given, and the stored path still matches.
    if (!target.empty() && realpath(target.c_str(), resolved)) target = resolved;
    if (remove) {
        struct stat st {};
        if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Fail(ERROR_FILE_NOT_FOUND);
        if (st.st_uid != geteuid() && geteuid() != 0) return Fail(ERROR_ACCESS_DENIED);
        if ((flags & DDD_EXACT_MATCH_ON_REMOVE) && hv::files::DosDeviceTarget(name) != target)
            return Fail(ERROR_FILE_NOT_FOUND);
        const DWORD rc = hv::files::RemoveFile(link);
        SetLastError(rc);
        return rc == ERROR_SUCCESS;
    }
    struct stat st {};
    if (target.empty() || stat(target.c_str(), &st) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    if (!hv::locations::EnsureDirectory(Folder(), 0700)) return Fail(win32::ErrorFromErrno(errno));
    struct stat old {};
    if (lstat(link.c_str(), &old) == 0) {
        // A name is redefined only by the user whose definition it is.
        if (old.st_uid != geteuid() && geteuid() != 0) return Fail(ERROR_ACCESS_DENIED);
        hv::files::RemoveFile(link);
    }
    const DWORD rc = hv::files::CreateSymbolicLink(target, link);
    SetLastError(rc);
    return rc == ERROR_SUCCESS;
}

DWORD QueryDosDevice(LPCSTR name_text, LPSTR buffer, DWORD size) {
    const std::string name = name_text ? name_text : "";
    std::string target;
    if (IsDriveName(name)) {
        hv::files::DriveEntry drive;
        if (hv::files::FindDrive(name[0], &drive)) target = drive.device.empty() ? drive.directory : drive.device;
    } else {
        // A null or malformed name gives "" here and so ends as ERROR_FILE_NOT_FOUND.
        target = hv::files::DosDeviceTarget(name);
    }
    if (target.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // "/dev/sdb1" has 9 characters and needs 11 bytes: the text, its NUL and the closing NUL. 11
    // is also the value returned.
    if (!buffer || size < target.size() + 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buffer, target.c_str(), target.size() + 1);
    buffer[target.size() + 1] = 0;
    return static_cast<DWORD>(target.size() + 2);
}
