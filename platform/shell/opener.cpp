#include "platform/shell/opener.h"

#include "platform/win32/win32.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

extern char** environ;

namespace hv::shell {
namespace {

// What `xdg-mime query default inode/directory` prints (the desktop entry of the folders'
// program, "" when the desktop names none); nullopt when it cannot be asked or gives no
// answer within 15 s (a script that reads a few files: a hang means something else is
// wrong, and the opener is then started as before).
std::optional<std::string> FolderProgram() {
    const std::string program = win32::FindProgram("xdg-mime");
    if (program.empty()) return std::nullopt;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = program, a1 = "query", a2 = "default", a3 = "inode/directory";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = 0;
    const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (started != 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string text;
    bool complete = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!complete) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool RealOpen(const std::string& path) {
    // The opener, given a folder on a desktop without a file manager, starts and fails
    // unseen: a folder is opened only where the desktop names its program, or the caller
    // hears that there is none.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::optional<std::string> folders = FolderProgram();
        if (folders && folders->empty()) {
            SetLastError(ERROR_NO_FOLDER_PROGRAM);
            return false;
        }
    }
    // A name that starts with '-' would read as an option to the opener.
    const std::string argument = !path.empty() && path[0] == '-' ? "./" + path : path;
    const win32::ProcessResult started = win32::StartProcess({"xdg-open", {argument}, "", false});
    if (started.error != ERROR_SUCCESS) {
        SetLastError(started.error);
        return false;
    }
    // Nobody waits for the opener; the launcher reaps it.
    return true;
}

std::mutex g_lock;
DocumentOpener g_opener;

} // namespace

bool OpenDocument(const std::string& path) {
    DocumentOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        opener = g_opener;
    }
    return opener ? opener(path) : RealOpen(path);
}

DocumentOpener SetDocumentOpener(DocumentOpener opener) {
    std::lock_guard<std::mutex> lock(g_lock);
    DocumentOpener previous = std::move(g_opener);
    g_opener = std::move(opener);
    return previous;
}

} // namespace hv::shell
