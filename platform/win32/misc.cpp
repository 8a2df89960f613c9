/*
 * Carries a set of Win32 and C runtime calls on POSIX: scaled division, the random sequence,
 * handle closing, module paths and process start. Handles are HandleObject pointers, so
 * CloseHandle ends whatever kind it gets through the virtual destructor. StartProcess copies the
 * installed launcher under a lock and calls it, or RealLaunch when none is set. RealLaunch
 * resolves the name with FindProgram, spawns without a shell, and either waits for the child or
 * leaves it to a detached thread.
 */
#include "platform/win32/win32.h"

#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

// Multiplies in 64 bits and divides magnitudes, so halves round away from zero: -2*3/4 has
// magnitudes 6 and 4, (6+2)/4 is 2, and the answer is -2. The -1 for a zero divisor or an overflow
// is also a possible quotient.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const int64_t p = static_cast<int64_t>(a) * b;
    const bool negative = (p < 0) != (c < 0);
    const uint64_t up = p < 0 ? static_cast<uint64_t>(-p) : static_cast<uint64_t>(p);
    // Widened before the negation, because -INT_MIN does not fit an int.
    const uint64_t uc = c < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(c)) : static_cast<uint64_t>(c);
    const uint64_t q = (up + uc / 2) / uc;
    // INT_MIN as a result is refused as well: its magnitude is one above INT_MAX.
    if (q > static_cast<uint64_t>(INT_MAX)) return -1;
    return negative ? -static_cast<int>(q) : static_cast<int>(q);
}

namespace {
// Per thread, as in the multithreaded C runtime.
thread_local uint32_t t_crt_seed = 1;
} // namespace

int crt_rand() {
    // Unsigned, so the product wraps modulo 2^32 by definition. From seed 1 the state becomes
    // 2745024, and its bits 16 to 30 give 41.
    t_crt_seed = t_crt_seed * 214013u + 2531011u;
    return static_cast<int>((t_crt_seed >> 16) & 0x7FFF);
}

void crt_srand(unsigned int seed) { t_crt_seed = seed; }

namespace win32 {
HANDLE MakeHandle(HandleObject* object) { return static_cast<HANDLE>(object); }
} // namespace win32

// After success the object is gone, so the handle value must not be used again.
BOOL CloseHandle(HANDLE h) {
    auto* object = win32::HandleAs<win32::HandleObject>(h);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete object;
    return TRUE;
}

namespace win32 {

// Asks the loader which file holds the address and resolves links and relative parts. Where that
// gives no existing path, the answer is the running program's.
std::string ModulePath(const void* address_in_module) {
    Dl_info info{};
    if (dladdr(address_in_module, &info) && info.dli_fname && info.dli_fname[0]) {
        std::error_code ec;
        auto p = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) return p.string();
        // The main program reports its name as given on the command line.
    }
    char buf[PATH_MAX];
    // readlink writes no terminating zero; the byte held back here takes it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

std::string ModuleFolder(const void* address_in_module) {
    return std::filesystem::path(ModulePath(address_in_module)).parent_path().string();
}

std::string ProgramFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path().string();
}

namespace {
// Folders carry execute permission too, hence the test for a regular file.
bool IsExecutable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

ProcessResult RealLaunch(const ProcessRequest& request) {
    ProcessResult result;
    const std::string path = FindProgram(request.program);
    if (path.empty()) {
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
    }
    std::vector<std::string> argv_store;
    argv_store.push_back(request.program);
    argv_store.insert(argv_store.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    // The pointers are taken once argv_store is complete, since its growth could move the strings.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!request.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is mapped and not errno.
    if (rc != 0) {
        result.error = ErrorFromErrno(rc);
        return result;
    }
    result.pid = pid;
    if (!request.wait) {
        // Nobody waits for it: a thread of its own reaps it, so that no program started and
        // left to run stays a zombie until we exit.
        std::thread([pid] {
            int s = 0;
            while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    if (request.wait) {
        int status = 0;
        if (request.wait_ms == INFINITE) {
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            // A steady clock keeps the limit independent of changes to the system time.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.wait_ms);
            for (;;) {
                // Polled before the deadline is looked at, so even a limit of 0 checks the child
                // once.
                const pid_t done = waitpid(pid, &status, WNOHANG);
                if (done == pid || (done < 0 && errno != EINTR)) break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    // Still running: it counts as started; a thread of its own reaps it.
                    result.still_running = true;
                    std::thread([pid] {
                        int s = 0;
                        while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
                        }
                    }).detach();
                    return result;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // A child ended by a signal answers 128 plus its number, as shells do: signal 9 gives 137.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

std::mutex g_launcher_lock;
ProcessLauncher g_launcher;
} // namespace

// A name with a slash is checked as it stands and not searched for. An empty result means nothing
// executable was found.
std::string FindProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : std::string();
    // Our own programs ship side by side; look there before the search path.
    const std::string beside = ProgramFolder() + "/" + name;
    if (IsExecutable(beside)) return beside;
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    // Then the administrators' folders: the system programs (mkfs.fat, mkntfs, losetup,
    // mount) live there, and an ordinary user's PATH often lacks them.
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Empty entries, as between the colons of "/a::/b", are skipped and do not mean the
        // current folder.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (IsExecutable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

ProcessResult StartProcess(const ProcessRequest& request) {
    ProcessLauncher launcher;
    {
        // Held just for the copy: a launcher may itself call StartProcess or SetProcessLauncher,
        // which would deadlock on this mutex.
        std::lock_guard<std::mutex> lock(g_launcher_lock);
        launcher = g_launcher;
    }
    return launcher ? launcher(request) : RealLaunch(request);
}

// Returns the replaced launcher so that the caller can put it back; an empty one brings back
// RealLaunch.
ProcessLauncher SetProcessLauncher(ProcessLauncher launcher) {
    std::lock_guard<std::mutex> lock(g_launcher_lock);
    ProcessLauncher previous = std::move(g_launcher);
    g_launcher = std::move(launcher);
    return previous;
}

} // namespace win32
