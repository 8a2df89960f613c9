/*
 * Turns a verb and a document text into one call of the document opener, and folds each refusal or
 * failure into a small handle value.
 */
#include "platform/shell/shell_execute.h"

#include "platform/files/drives.h"
#include "platform/shell/opener.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {
HINSTANCE Answer(intptr_t value) { return reinterpret_cast<HINSTANCE>(value); }
} // namespace

HINSTANCE ShellExecute(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR, INT) {
    if (verb && *verb && strcmp(verb, "open") != 0) return Answer(SE_ERR_NOASSOC);
    if (parameters && *parameters) return Answer(SE_ERR_ACCESSDENIED);
    std::string target = file ? file : "";
    if (target.compare(0, 7, "file://") == 0) target.erase(0, 7);
    if (hv::files::IsDriveText(target)) target = hv::files::ToNativePath(target);
    if (target.empty()) return Answer(SE_ERR_FNF);
    if (!hv::shell::OpenDocument(target))
        return Answer(GetLastError() == ERROR_FILE_NOT_FOUND ? SE_ERR_NOASSOC : SE_ERR_ACCESSDENIED);
    return Answer(42);
}
