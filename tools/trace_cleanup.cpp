/*
 * Removes the traces of use that the bits of ClearSettings select: folder contents, registry keys
 * and values, URL cache entries and the list of recent files. CleanInternetTraces tests one bit
 * after another and ignores the helpers' results, so a step that fails does not hold up the later
 * ones. Folder work goes through DeleteFolderContents, which checks the folder's identity and then
 * works from its open descriptor. Form completions need a fixed order: save the key's security,
 * open it up, delete, put the security back. The version checks share one replaceable probe.
 */
#include "tools/trace_cleanup.h"

#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/mounts.h"
#include "platform/inet/inet.h"
#include "platform/shell/shell.h"
#include "shared/core/os_version.h"
#include "tools/velkrist_settings.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// Ends in a separator, and the data path below begins with one, so a user's SID or logon name fits
// between them.
constexpr const char* kProtectedStorage = "Software\\Microsoft\\Protected Storage System Provider\\";
constexpr const char* kAutoCompleteData = "\\Data\\e161255a-37c3-11d2-bcaa-00c04fd929db";
constexpr const char* kEmptyBookmarks =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<xbel version=\"1.0\"\n"
    "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
    "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n"
    ">\n"
    "</xbel>\n";
constexpr const char* kExplorerBars =
    "Software\\Microsoft\\Internet Explorer\\Explorer Bars\\{C4EE31F3-4768-11D2-BE5C-00A0C9A83DA1}\\";

BOOL PlatformVersion(DWORD* platformId, DWORD* major) {
    OsVersionInfo info{};
    if (!COsVersion().GetVersionInfo(info)) return FALSE;
    *platformId = info.dwUnderlyingPlatformId;
    *major = info.dwUnderlyingMajorVersion;
    return TRUE;
}

// Never null: SetTraceVersionProbe puts PlatformVersion back when given null, so the version
// checks call it without a test.
TraceVersionProbe g_versionProbe = PlatformVersion;

// Device and inode together identify a folder however its path is spelled, which comparing path
// strings could not do.
struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

bool IdentityOf(const std::string& path, Identity* id) {
    struct stat st {};
    // stat follows links, so a protected place that is itself a link is compared by the folder it
    // leads to. A place that is empty or missing yields no identity and matches nothing.
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

// Folders whose contents are never the suite's to remove, whatever names them: the root,
// the home folder, the XDG base folders themselves and every drive root.
bool IsProtectedFolder(const Identity& folder) {
    std::vector<std::string> places = {"/", hv::shell::XdgDataHome(), hv::shell::XdgCacheHome(),
                                       hv::shell::XdgConfigHome()};
    // HOME can be unset or point elsewhere, so the home folder from the password database is
    // protected as well.
    if (const char* home = getenv("HOME"); home && *home) places.push_back(home);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) places.push_back(pw->pw_dir);
    for (const std::string& place : places) {
        Identity id{};
        if (IdentityOf(place, &id) && id == folder) return true;
    }
    // Drive roots are asked with a bound: a drive that does not answer is not the folder,
    // which has just answered.
    for (const hv::files::DriveEntry& drive : hv::files::DriveTable()) {
        const std::string root = drive.directory;
        // The question holds its own copies of root and folder, so it does not depend on the
        // locals of this loop.
        const std::optional<bool> same = hv::files::AskWithin<bool>(hv::files::DriveKey(drive), [root, folder] {
            Identity id{};
            return IdentityOf(root, &id) && id == folder;
        });
        if (same.value_or(false)) return true;
    }
    return false;
}

// Empties `folder` (open, on device `dev`) by the folders' own descriptors: nothing below it
// is reached through a link, and an entry swapped after it was listed is left alone.
void DeleteContents(int folder, const std::string& path, dev_t dev, BOOL deleteDesktopIni, BOOL wipeIndexFiles) {
    hv::files::ContentsRemoval how;
    how.keep = [&](const std::string& entry, const struct stat& st) {
        // A folder is judged only by whether something is mounted on it; the desktop.ini rule
        // below is for entries that are not folders.
        if (S_ISDIR(st.st_mode)) return hv::files::IsMountPoint(entry);
        // Takes what follows the last slash. With no slash rfind gives npos, npos + 1 wraps to 0,
        // and the whole entry is the name.
        const std::string name = entry.substr(entry.rfind('/') + 1);
        return !deleteDesktopIni && !strcasecmp(name.c_str(), "desktop.ini");
    };
    how.before_removing = [&](int at, const std::string& name) {
        // strcasecmp gives 0 on a match, so every name other than index.dat, in any letter case,
        // leaves here.
        if (!wipeIndexFiles || strcasecmp(name.c_str(), "index.dat")) return;
        // A read-only one is made writable first, so that it can be zero-filled (only a regular
        // file is opened for that: a device or pipe of that name never is).
        struct stat st {};
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
            // Opened for reading because the owner's write bit is missing; changing the mode needs
            // no write access to the descriptor.
            const hv::files::UniqueFd fd(openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat opened {};
            // The mode is changed only if the opened file is the one just examined, not another
            // put under that name in between. The permission bits are kept and owner write is
            // added: 0444 becomes 0644.
            if (fd && fstat(fd.get(), &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev)
                hv::files::SetFileMode(fd.get(), (opened.st_mode & 07777) | S_IWUSR);
        }
        OverwriteFileAt(at, name);
    };
    hv::files::RemoveContentsAt(folder, path, dev, how);
}

// Removes the key with everything below it. The result is dropped, so a key that does not exist is
// no error.
void RemoveUserKey(const std::string& key) {
    RegDeleteTree(HKEY_CURRENT_USER, key.c_str());
}

void CleanSpecialFolder(int csidl, BOOL wipeIndexFiles) {
    char path[MAX_PATH];
    // A folder that cannot be found is skipped. The FALSE keeps any desktop.ini, which can hold
    // the folder's own display settings.
    if (GetSpecialFolderPath(nullptr, csidl, path)) DeleteFolderContents(path, FALSE, wipeIndexFiles);
}

// Gives an empty name when the user has no password entry; the caller must test for that before
// building a key path from it.
std::string LogonName() {
    const passwd* pw = getpwuid(geteuid());
    std::string name = pw && pw->pw_name ? pw->pw_name : "";
    return name.size() > MAX_PATH ? name.substr(0, MAX_PATH) : name;
}

void CleanFormCompletions() {
    // When the version probe fails both tests are false and the per-user part is skipped, but the
    // machine-wide deletion further down still runs.
    if (IsWindowsNT5OrLater() || IsWindowsNT4()) {
        PSID sid = nullptr;
        std::string text;
        if (GetCurrentUserSid(&sid) && SidToText(sid, text)) {
            const std::string key = kProtectedStorage + text;
            const std::string data = key + kAutoCompleteData;
            CSecurityDescriptor saved;
            // Must come before the first ApplyKeySecurity, which replaces the very access list
            // saved here.
            const BOOL kept = SaveKeySecurity(HKEY_CURRENT_USER, key.c_str(), saved);
            CSecurityDescriptor open;
            PACL acl = nullptr;
            if (BuildOpenKeySecurity(sid, open, &acl)) {
                // Goes from parent to child, so that each key is opened up before the one below it
                // is reached. Only the completion data is done recursively, since that is the tree
                // to be deleted.
                ApplyKeySecurity(HKEY_CURRENT_USER, key.c_str(), open, FALSE);
                ApplyKeySecurity(HKEY_CURRENT_USER, (key + "\\Data").c_str(), open, FALSE);
                ApplyKeySecurity(HKEY_CURRENT_USER, data.c_str(), open, TRUE);
                RegDeleteTree(HKEY_CURRENT_USER, data.c_str());
            }
            // BuildOpenKeySecurity sets acl to null before it can fail on its other checks, so
            // this free is valid on either path.
            std::free(acl);
            // Without a saved copy there is nothing to put back, and applying the empty descriptor
            // would not restore the old access.
            if (kept) ApplyKeySecurity(HKEY_CURRENT_USER, key.c_str(), saved, FALSE);
        }
        // GetCurrentUserSid hands over a malloc block, or null on failure; free accepts both.
        std::free(sid);
    }
    // A name that holds a key separator would name another key: it is left alone.
    const std::string name = LogonName();
    // An empty name would leave two separators in a row in the path instead of naming a user's
    // key.
    if (!name.empty() && name.find('\\') == std::string::npos)
        RegDeleteTree(HKEY_LOCAL_MACHINE, (kProtectedStorage + name + kAutoCompleteData).c_str());
}

void CleanTempFolder() {
    char temp[MAX_PATH];
    const DWORD n = GetTempPath(MAX_PATH, temp);
    // GetTempPath returns 0 on failure and the needed length when the buffer is too small; in both
    // cases temp holds no usable path. Here desktop.ini goes too.
    if (n > 0 && n < MAX_PATH) DeleteFolderContents(temp, TRUE, FALSE);
}

// The desktop's list of recently used files: rewritten as a bookmark file without
// bookmarks, in one step. Only a list of this user that is a bookmark file is touched.
void ClearRecentlyUsedList() {
    const std::string path = hv::shell::XdgDataHome() + "/recently-used.xbel";
    struct stat st {};
    // lstat does not follow links, so a link under this name is not a regular file and is left
    // alone.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
    std::string text;
    // The size is tested first, so a list above 64 MB (64 << 20 = 67,108,864 bytes) is never read
    // into memory.
    if (st.st_size > (64 << 20) || hv::files::ReadFileContents(path, &text) != ERROR_SUCCESS ||
        text.find("<xbel") == std::string::npos)
        return;
    // The replacement contains "<xbel" itself, so a later run accepts the file again. Mode 0600
    // keeps the list private to its owner.
    hv::files::ReplaceFileContents(path, std::string(kEmptyBookmarks), 0600);
}

// Deletes single values and leaves the key with its other values in place. The key is opened just
// with the right to set values; names that are not there are passed over.
void DeleteUserValues(const char* key, const std::vector<std::string>& names) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
    for (const std::string& name : names)
        RegDeleteValue(k, name.c_str());
    RegCloseKey(k);
}

} // namespace

BOOL DeleteFolderContents(const char* folder, BOOL deleteDesktopIni, BOOL wipeIndexFiles) {
    if (!folder || !*folder) return FALSE;
    std::string f = folder;
    // "/tmp/x//" becomes "/tmp/x", while "/" keeps its one character. The trimming matters for the
    // link test: with a trailing slash lstat would follow a link and report the folder behind it.
    while (f.size() > 1 && (f.back() == '/' || f.back() == '\\'))
        f.pop_back();
    // The folder named must itself be a folder, not a link to one, and never one of the
    // places the suite's folders live under.
    struct stat st {};
    if (lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FALSE;
    if (IsProtectedFolder({st.st_dev, st.st_ino})) return FALSE;
    const hv::files::UniqueFd fd(open(f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // The path could have been given to another folder between lstat and open, so the descriptor
    // must show the device and inode that passed the protection test.
    if (!fd || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return FALSE;
    DeleteContents(fd.get(), f, st.st_dev, deleteDesktopIni, wipeIndexFiles);
    // TRUE says that the folder was accepted and worked through, not that it is empty: entries may
    // have been kept, and DeleteContents reports nothing back.
    return TRUE;
}

// Splits the path into an open parent folder and a last name, then leaves the work to
// OverwriteFileAt. Neither argument may be null.
BOOL OverwriteFileContents(const char* folder, const char* name) {
    const std::string path = std::string(folder) + "/" + name;
    hv::files::UniqueFd at;
    std::string last;
    if (hv::files::OpenFolderForChange(path, &at, &last) != ERROR_SUCCESS) return FALSE;
    return OverwriteFileAt(at.get(), last);
}

// Zero-fills a file from byte 64 to its end and keeps its length. A file of 64 bytes or less is
// left as it is, and the result is still TRUE.
BOOL OverwriteFileAt(int folder, const std::string& name) {
    // Regular files only, never through a link, and without blocking on a pipe or device.
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return FALSE;
    hv::files::UniqueFd fd;
    // There is no O_TRUNC: truncating would release the old data blocks before the zeros could be
    // written over them.
    if (hv::files::OpenForWritingAt(folder, name, O_WRONLY | O_NONBLOCK, 0, &fd) != ERROR_SUCCESS) return FALSE;
    // Asked again on the descriptor, because the name may have changed hands since the first test;
    // this also gives the size of the file really opened.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
    if (st.st_size > 64) {
        static const std::vector<char> zeros(10000, 0);
        off_t at = 64;
        // A file of 25,064 bytes leaves 25,000 to fill, written as 10,000 at offset 64, 10,000 at
        // 10,064 and 5,000 at 20,064. A short write only advances by what was written, and the
        // rest follows in the next pass.
        for (off_t left = st.st_size - 64; left > 0;) {
            const size_t n = left > 10000 ? 10000 : static_cast<size_t>(left);
            const ssize_t written = pwrite(fd.get(), zeros.data(), n, at);
            if (written <= 0) break;
            left -= written;
            at += written;
        }
        // The zeros must reach the disk before the name goes, or the kernel may drop the
        // dirty pages together with the deleted file.
        fsync(fd.get());
    }
    return TRUE;
}

// Mode 1 deletes the cookie entries, any other mode deletes all the rest. FALSE means that no
// first entry could be had, which includes an empty cache.
BOOL ClearUrlCache(int mode) {
    DWORD size = 0;
    std::vector<char> buffer;
    // Works out the pointer at each use, since resizing the buffer can move its storage.
    auto entry = [&] { return reinterpret_cast<LPINTERNET_CACHE_ENTRY_INFOA>(buffer.data()); };
    // The first call passes no buffer and only learns the size needed; the second fetches the
    // entry.
    HANDLE find = FindFirstUrlCacheEntry(nullptr, nullptr, &size);
    if (!find && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        find = FindFirstUrlCacheEntry(nullptr, entry(), &size);
    }
    if (!find) return FALSE;
    for (;;) {
        const bool cookie = entry()->CacheEntryType & COOKIE_CACHE_ENTRY;
        // With mode 0 a cookie gives true == false and stays, while a page gives false == false
        // and is deleted. The entry's name lies in the buffer, so this must happen before the next
        // entry overwrites it.
        if (cookie == (mode == 1)) DeleteUrlCacheEntry(entry()->lpszSourceUrlName);
        size = 0;
        // Again a question for the size alone. Any answer but "buffer too small", such as no more
        // entries, ends the loop.
        if (FindNextUrlCacheEntry(find, nullptr, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        buffer.assign(size, 0);
        if (!FindNextUrlCacheEntry(find, entry(), &size)) break;
    }
    FindCloseUrlCache(find);
    return TRUE;
}

BOOL GetSpecialFolderPath(HWND owner, int csidl, char* path) {
    // The final FALSE asks that a missing folder not be created, as there would be nothing in it
    // to clean.
    return SHGetSpecialFolderPath(owner, path, csidl, FALSE);
}

// Returns the probe that was in force, so that a caller can put it back afterwards; null selects
// the built-in one.
TraceVersionProbe SetTraceVersionProbe(TraceVersionProbe probe) {
    TraceVersionProbe old = g_versionProbe;
    g_versionProbe = probe ? probe : PlatformVersion;
    return old;
}

// Together with IsWindowsNT5OrLater this splits the NT platform at major version 4: 4 is true
// here, 5 is true there. On another platform, or when the probe fails, both are false.
BOOL IsWindowsNT4() {
    DWORD platform = 0, major = 0;
    return g_versionProbe(&platform, &major) && platform == PLATFORM_NT && major <= 4;
}

BOOL IsWindowsNT5OrLater() {
    DWORD platform = 0, major = 0;
    return g_versionProbe(&platform, &major) && platform == PLATFORM_NT && major > 4;
}

BOOL GetCurrentUserSid(PSID* sid) {
    if (!sid) return FALSE;
    *sid = nullptr;
    CSid user;
    // Builds the SID S-1-22-1-uid from authority 22 and two sub-authorities, so user id 1000
    // becomes S-1-22-1-1000.
    if (!user.InitWellKnown(SID_IDENTIFIER_AUTHORITY{{0, 0, 0, 0, 0, 22}}, 2, 1,
                            static_cast<DWORD>(geteuid())))
        return FALSE;
    // The CSid object ends with this function, so the caller gets a copy of its bytes and must
    // release it with free.
    void* block = std::malloc(user.GetBufferSize());
    if (!block) return FALSE;
    std::memcpy(block, user.GetSid(), user.GetBufferSize());
    *sid = block;
    return TRUE;
}

BOOL SidToText(PSID sid, std::string& text) {
    text.clear();
    if (!sid || SidLength(sid) == 0) return FALSE;
    const BYTE* p = static_cast<const BYTE*>(sid);
    // Byte 1 holds the number of sub-authorities, byte 7 is the last byte of the authority, and
    // the sub-authorities follow from byte 8, four bytes each.
    text = "S-1-" + std::to_string(static_cast<unsigned long>(p[7]));
    for (BYTE i = 0; i < p[1]; ++i) {
        DWORD sub;
        // Copied out rather than read through a DWORD pointer, because the SID may not be aligned
        // for that.
        std::memcpy(&sub, p + 8 + 4 * i, 4);
        text += "-" + std::to_string(static_cast<unsigned long>(sub));
    }
    return TRUE;
}

BOOL SaveKeySecurity(HKEY root, const char* subKey, CSecurityDescriptor& descriptor) {
    // Reset first, so a failure leaves an empty descriptor and not one from an earlier key.
    descriptor = CSecurityDescriptor();
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, subKey, 0, READ_CONTROL, &key) != ERROR_SUCCESS) return FALSE;
    DWORD size = 0;
    std::vector<BYTE> bytes;
    LONG rc = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
        bytes.resize(size);
        rc = RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, bytes.data(), &size);
    }
    // Closed before the result is looked at, so the failure path does not leak the handle.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return FALSE;
    descriptor = CSecurityDescriptor(bytes.data());
    return TRUE;
}

// Builds an access list that gives full control to the user and to the local system account,
// S-1-5-18. On success *acl is a malloc block that the caller frees; on failure it is null.
BOOL BuildOpenKeySecurity(PSID user, CSecurityDescriptor& descriptor, PACL* acl) {
    if (!acl) return FALSE;
    *acl = nullptr;
    CSid system;
    if (!user || !system.InitWellKnown(SECURITY_NT_AUTHORITY, 1, 18)) return FALSE;
    EXPLICIT_ACCESS entries[2];
    TRUSTEE trustee;
    InitTrustee(trustee, TRUSTEE_IS_USER, user);
    // The two inherit flags let keys created below take over the same access.
    InitExplicitAccess(entries[0], KEY_ALL_ACCESS, SET_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                       trustee);
    InitTrustee(trustee, TRUSTEE_IS_USER, system.GetSid());
    InitExplicitAccess(entries[1], KEY_ALL_ACCESS, SET_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                       trustee);
    CAcl list;
    if (list.SetEntries(2, entries) != ERROR_SUCCESS || !descriptor.SetDacl(TRUE, list.GetAcl(), FALSE))
        return FALSE;
    void* block = std::malloc(list.GetLength());
    if (!block) return FALSE;
    std::memcpy(block, list.GetAcl(), list.GetLength());
    *acl = static_cast<PACL>(block);
    return TRUE;
}

BOOL ApplyKeySecurity(HKEY root, const char* subKey, const CSecurityDescriptor& descriptor, BOOL recursive) {
    HKEY key = nullptr;
    // The right to list subkeys is requested only for a recursive call, so a plain call also works
    // on a key that grants WRITE_DAC and nothing else.
    const REGSAM access = WRITE_DAC | (recursive ? KEY_ENUMERATE_SUB_KEYS : 0);
    if (RegOpenKeyEx(root, subKey, 0, access, &key) != ERROR_SUCCESS) return FALSE;
    BOOL ok = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.GetDescriptor()) == ERROR_SUCCESS;
    if (recursive) {
        std::vector<std::string> children;
        char name[256];
        for (DWORD i = 0;; ++i) {
            // RegEnumKeyEx replaces this with the length of the name found, so it has to be set to
            // the full buffer size in every pass.
            DWORD chars = sizeof(name);
            if (RegEnumKeyEx(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            children.emplace_back(name, chars);
        }
        // Works from the collected names after the listing has ended. The children are opened
        // relative to this key, which therefore stays open until the loop is done.
        for (const std::string& child : children)
            ok = ApplyKeySecurity(key, child.c_str(), descriptor, TRUE) && ok;
    }
    RegCloseKey(key);
    return ok;
}

void CVelkristSettings::CleanInternetTraces() {
    const DWORD mask = static_cast<DWORD>(ClearSettings);
    if (mask & kTraceTempInternetFiles) {
        // The cache's own entries go first, through its interface; the folder is then emptied of
        // whatever files remain.
        ClearUrlCache(0);
        CleanSpecialFolder(CSIDL_INTERNET_CACHE, FALSE);
    }
    if (mask & kTraceCookies) {
        ClearUrlCache(1);
        CleanSpecialFolder(CSIDL_COOKIES, FALSE);
    }
    if (mask & kTraceTypedUrls) RemoveUserKey("Software\\Microsoft\\Internet Explorer\\TypedURLs");
    if (mask & kTraceFormCompletions) CleanFormCompletions();
    if (mask & kTracePasswordCompletions)
        RemoveUserKey("Software\\Microsoft\\Internet Explorer\\IntelliForms");
    if (mask & kTraceFavorites) CleanSpecialFolder(CSIDL_FAVORITES, FALSE);
    if (mask & kTraceAutodialAddresses) RemoveUserKey("Software\\Microsoft\\RAS Autodial\\Addresses");
    if (mask & kTraceTempFiles) CleanTempFolder();
    if (mask & kTraceRecycleBin) {
        // The sibling program shreds the recycle bin; it is started without waiting, and a
        // failed start is not reported.
        win32::ProcessRequest request;
        request.program = "Vornash";
        request.args = {"-recycled", "-results"};
        win32::StartProcess(request);
    }
    if (mask & kTraceRunHistory)
        RemoveUserKey("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU");
    if (mask & kTraceDocumentHistory) {
        CleanSpecialFolder(CSIDL_RECENT, FALSE);
        ClearRecentlyUsedList();
        RemoveUserKey("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs");
    }
    if (mask & kTraceLastLogonUser) {
        DeleteUserValues("Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                         {"DefaultUserName", "AltDefaultUserName"});
        HKEY key = nullptr;
        // Without the right to change this machine-wide key the open fails, and the value stays
        // without any report.
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Winlogon", 0,
                         KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValue(key, "DefaultUserName");
            RegCloseKey(key);
        }
    }
    if (mask & kTraceFindFilesHistory) {
        RemoveUserKey("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Doc Find Spec MRU");
        RemoveUserKey(std::string(kExplorerBars) + "ContainingTextMRU");
        RemoveUserKey(std::string(kExplorerBars) + "FilesNamedMRU");
    }
    if (mask & kTraceFindComputerHistory) {
        RemoveUserKey("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FindComputerMRU");
        RemoveUserKey(std::string(kExplorerBars) + "ComputerNameMRU");
    }
    if (mask & kTraceNetworkShortcuts) CleanSpecialFolder(CSIDL_NETHOOD, FALSE);
    if (mask & kTraceTelnetHistory) {
        std::vector<std::string> names;
        // Gives Machine1, Service1, TermType1 and so on up to 8, which is 24 names; the three Last
        // names below make 27.
        for (int i = 1; i <= 8; ++i)
            for (const char* stem : {"Machine", "Service", "TermType"})
                names.push_back(stem + std::to_string(i));
        names.insert(names.end(), {"LastMachine", "LastService", "LastTermType"});
        DeleteUserValues("Software\\Microsoft\\Telnet", names);
    }
    if (mask & kTraceUrlHistory) {
        // Open may give no store, in which case there is no history to clear and only the folder
        // is emptied.
        if (auto store = hv::inet::UrlHistoryStore::Open(false)) store->ClearHistory();
        // There is no Windows folder with a History folder here; the history special
        // folder is the one the stand-in browser keeps.
        CleanSpecialFolder(CSIDL_HISTORY, TRUE);
    }
}
