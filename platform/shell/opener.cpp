#include "platform/shell/opener.h"

#include "platform/win32/win32.h"

#include <mutex>

namespace hv::shell {
namespace {

bool RealOpen(const std::string& path) {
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
