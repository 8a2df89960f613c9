/*
 * Checks that an installed program or module can be changed by root alone, copies new ones into
 * place, and keeps the running program reachable after its file has been replaced. The check
 * resolves links first, then looks at the file and at the folders above it, and stops at the first
 * failure. The descriptor of the running program is shared by the whole process:
 * KeepHostExecutable fills it once, and HostExecutable builds a path from it, or reads the link
 * while it is unset.
 */
#include "platform/kernel/install.h"
#include "platform/files/changes.h"
#include "platform/files/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace hv::kernel {

std::string HostInstallDir() { return hv::locations::MachineDir() + "/bin"; }
std::string DriverInstallDir() { return hv::locations::MachineDir() + "/drivers"; }
std::string InstalledHostPath() { return HostInstallDir() + "/kernel-host"; }

namespace {
// 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and fails.
bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }
} // namespace

bool IsTrustedInstalledFile(const std::string& path, const std::string& folder, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return fail(path + " does not exist");
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return fail(folder + " does not exist");
    // Both sides are canonical, so a link that leads elsewhere fails here, and so does a file in a
    // subfolder: only a direct child passes.
    if (real.parent_path() != real_folder) return fail(path + " is not in " + folder);
    struct stat st;
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    if (!RootOnly(st)) return fail(path + " is not owned by root or may be written by others");
    // Every folder from the file up to the machine folder (or the root) must be root's alone.
    const fs::path top = fs::canonical(hv::locations::MachineDir(), ec);
    const fs::path stop = ec ? fs::path("/") : (hv::locations::Sandboxed() ? top : fs::path("/"));
    for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
        if (stat(dir.c_str(), &st) != 0 || !RootOnly(st)) return fail(dir.string() + " may be written by others");
        // The second test ends the climb at "/", whose parent is itself, whatever `stop` is.
        if (dir == stop || dir == dir.parent_path()) break;
    }
    return true;
}

int InstallFile(const std::string& source, const std::string& folder, const std::string& name, bool executable) {
    if (!hv::locations::EnsureDirectory(folder, 0755)) return errno ? errno : EACCES;
    chmod(folder.c_str(), 0755);
    const hv::files::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    // Written aside, synced and renamed into place: a host starting meanwhile finds the old
    // program or the new one, never half of it.
    int err = 0;
    const DWORD rc = hv::files::ReplaceFileAtomically(
        folder + "/" + name,
        [&](int out) {
            char buf[1 << 16];
            for (;;) {
                const ssize_t n = read(in.get(), buf, sizeof buf);
                if (n == 0) return true;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                ssize_t done = 0;
                while (done < n) {
                    const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) break;
                    done += w;
                }
                if (done < n) break;
            }
            // Saved at once, since later calls may change errno. Below it wins over the coarser
            // code in `rc`.
            err = errno;
            return false;
        },
        executable ? 0755 : 0644, hv::files::ReplaceMode::Exactly);
    if (rc == ERROR_SUCCESS) return 0;
    if (err) return err;
    return rc == ERROR_ACCESS_DENIED ? EACCES : rc == ERROR_DISK_FULL ? ENOSPC : EIO;
}

namespace {
std::atomic<int> g_host_executable{-1};
} // namespace

bool KeepHostExecutable() {
    if (g_host_executable.load() >= 0) return true;
    // The link opens the program this process runs, also once its file has been replaced.
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int none = -1;
    // Of two first calls one stores its descriptor; the other closes its own and still succeeds.
    if (!g_host_executable.compare_exchange_strong(none, fd)) close(fd);
    return true;
}

std::string HostExecutable() {
    const int fd = g_host_executable.load();
    if (fd >= 0) return "/proc/self/fd/" + std::to_string(fd);
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

} // namespace hv::kernel
