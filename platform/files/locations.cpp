#include "platform/files/locations.h"

#include "platform/files/changes.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace hv::locations {
namespace {
std::mutex g_lock;
std::vector<std::string> g_extra_roots;

std::string Canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return {};
    return p.lexically_normal().string();
}

bool Inside(const std::string& path, const std::string& root) {
    if (root.empty()) return false;
    if (path == root) return true;
    const std::string prefix = root.back() == '/' ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::string Under(const char* name) {
    const std::string root = SandboxRoot();
    return root.empty() ? std::string() : root + "/" + name;
}
} // namespace

std::string SandboxRoot() {
    const char* root = getenv("HV_ROOT");
    if (!root || !*root) return {};
    // Every destructive call checks its target against the root, so its resolution is kept:
    // it is reused only while the variable reads the same, and the folder it names and the
    // resolved path are still the one same folder (a link swapped in anywhere along either
    // shows as another identity); anything else resolves afresh.
    static std::mutex lock;
    static std::string text, resolved;
    static dev_t device = 0;
    static ino_t inode = 0;
    struct stat named {}, at {};
    const bool exists = stat(root, &named) == 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (exists && !resolved.empty() && text == root && named.st_dev == device && named.st_ino == inode &&
            lstat(resolved.c_str(), &at) == 0 && at.st_dev == device && at.st_ino == inode)
            return resolved;
    }
    const std::string fresh = Canonical(root);
    if (!exists || fresh.empty() || lstat(fresh.c_str(), &at) != 0 || at.st_dev != named.st_dev ||
        at.st_ino != named.st_ino)
        return fresh;
    std::lock_guard<std::mutex> guard(lock);
    text = root;
    resolved = fresh;
    device = named.st_dev;
    inode = named.st_ino;
    return fresh;
}

std::string UserConfigDir() {
    std::string sandbox = Under("config");
    if (!sandbox.empty()) return sandbox;
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::string(xdg) + "/halvorn";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/root") + "/.config/halvorn";
}

std::string MachineDir() {
    std::string sandbox = Under("machine");
    return sandbox.empty() ? "/var/lib/halvorn" : sandbox;
}

std::string MachineLibraryDir() { return MachineDir() + "/lib"; }

std::string RunDir() {
    std::string sandbox = Under("run");
    return sandbox.empty() ? "/run/halvorn" : sandbox;
}

std::string DrivesDir() {
    return RunDir() + "/drives";
}

std::string UserTempDir() {
    // An XDG base counts only when it is absolute, as the base-directory rules say.
    std::string base;
    if (const char* cache = getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = getenv("HOME");
        const passwd* pw = (!home || !*home) ? getpwuid(geteuid()) : nullptr;
        base = std::string(home && *home ? home : pw && pw->pw_dir ? pw->pw_dir : "/") + "/.cache";
    }
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string suite = (base == "/" ? "" : base) + "/halvorn";
    const std::string temp = suite + "/Temp";
    // Made through the fence, one missing folder at a time: in a sandbox nothing appears
    // outside it, wherever the variable points.
    for (size_t at = base.size(); at != std::string::npos; at = temp.find('/', at + 1)) {
        const std::string folder = temp.substr(0, at == 0 ? 1 : at);
        struct stat st {};
        if (folder == "/" || stat(folder.c_str(), &st) == 0) continue;
        const DWORD made = hv::files::CreateFolder(folder, 0700);
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return {};
    }
    const DWORD made = hv::files::CreateFolder(temp, 0700);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return {};
    hv::files::UniqueFd fd(open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    if ((st.st_mode & 07777) != 0700 && hv::files::SetFileMode(fd.get(), 0700) != ERROR_SUCCESS) return {};
    return temp;
}

bool EnsureDirectory(const std::string& path, unsigned mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    fs::create_directories(path, ec);
    if (!fs::is_directory(path, ec)) return false;
    chmod(path.c_str(), mode);
    return true;
}

DWORD CheckDestructiveTarget(const std::string& path) {
    const std::string root = SandboxRoot();
    if (root.empty()) return ERROR_SUCCESS;
    // ".." is never folded as text: after a link it leads elsewhere than the text reads.
    for (const auto& part : fs::path(path))
        if (part == "..") return ERROR_ACCESS_DENIED;
    // The folder is resolved; the last name is not, because destructive operations act on
    // the entry itself and never follow a final link.
    std::error_code ec;
    fs::path p = fs::absolute(path, ec).lexically_normal();
    if (ec) return ERROR_ACCESS_DENIED;
    if (!p.has_filename()) p = p.parent_path();
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return ERROR_ACCESS_DENIED;
    const std::string parent = Canonical(p.parent_path().string());
    if (parent.empty()) return ERROR_ACCESS_DENIED;
    const std::string target = (parent == "/" ? "" : parent) + "/" + name;
    if (Inside(target, root)) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_lock);
    for (const auto& extra : g_extra_roots)
        if (Inside(target, extra)) return ERROR_SUCCESS;
    return ERROR_ACCESS_DENIED;
}

void AllowDestructiveRoot(const std::string& path) {
    if (!Sandboxed()) return;
    const std::string c = Canonical(path);
    if (c.empty() || c == "/") return;
    std::lock_guard<std::mutex> lock(g_lock);
    g_extra_roots.push_back(c);
}

} // namespace hv::locations
