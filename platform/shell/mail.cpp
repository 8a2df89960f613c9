#include "platform/shell/mail.h"

#include <mutex>

namespace hv::shell {
namespace {
std::mutex g_composer_lock;
std::string g_composer; // the path found; empty: look again

std::string Composer() {
    std::lock_guard lock(g_composer_lock);
    if (g_composer.empty()) g_composer = win32::FindProgram("xdg-email");
    return g_composer;
}
} // namespace

std::vector<std::string> MailComposerArguments(const std::vector<std::string>& attachments) {
    std::vector<std::string> args;
    for (const std::string& path : attachments) {
        args.push_back("--attach");
        args.push_back(path);
    }
    return args;
}

BOOL ComposeMail(const std::vector<std::string>& attachments, DWORD wait_ms) {
    const std::string program = Composer();
    if (program.empty()) return FALSE;
    win32::ProcessRequest request;
    request.program = program;
    request.args = MailComposerArguments(attachments);
    request.wait = true;
    request.wait_ms = wait_ms;
    const win32::ProcessResult result = win32::StartProcess(request);
    if (result.error != ERROR_SUCCESS) return FALSE;
    return result.still_running || result.exit_code == 0;
}

void ForgetMailComposer() {
    std::lock_guard lock(g_composer_lock);
    g_composer.clear();
}

} // namespace hv::shell
