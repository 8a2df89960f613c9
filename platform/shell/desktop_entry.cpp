/*
 * Builds the text of desktop entries, file-manager actions and MIME packages, writes it to disk,
 * and hands out the files the desktop passed to the process. Arguments go through two layers:
 * ExecValue quotes them for the command line, then EscapeValue escapes the result for the file.
 * ExpandExecValue undoes the first layer alone, so it takes a value whose file escapes are already
 * removed. The writers check the name, make the folder, then replace the file, and return the
 * first error; a MIME change ends by running a database tool. The state kept between calls is the
 * selection override, guarded by g_selectionLock.
 */
#include "platform/shell/desktop_entry.h"

#include "platform/files/changes.h"
#include "platform/files/files.h"
#include "platform/shell/shell.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace hv::shell {

namespace {

// Characters an Exec argument may hold only inside double quotes.
bool Reserved(char c) {
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr;
}

// The code has to be the whole argument: "%F" matches, while "--file=%f" does not, so ExecValue
// doubles the percent sign of the latter.
bool FieldCode(const std::string& argument) {
    return argument.size() == 2 && argument[0] == '%' && std::strchr("fFuUick", argument[1]) != nullptr;
}

// A string value as the file holds it: backslashes and control characters escaped.
std::string EscapeValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    // Readers skip spaces after the equals sign, so a leading one is written as "\s". The spaces
    // behind it are then no longer leading and can stay.
    if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
    return out;
}

std::string List(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        // A semicolon inside an item is "\;" in the file, after the string escapes.
        for (char c : EscapeValue(item)) {
            if (c == ';') out += '\\';
            out += c;
        }
        // The separator also ends the last item: {"a;b", "c"} gives "a\;b;c;", and no items give
        // an empty string.
        out += ';';
    }
    return out;
}

// Serves element text and attribute values alike. MimePackageText puts its attributes in double
// quotes, so a single quote needs no escape.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string FileUri(const std::string& path) {
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            uri += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri;
}

std::string EntryPath(const std::string& id, const std::string& folder) {
    return (folder.empty() ? UserApplicationsFolder() : folder) + "/" + id + ".desktop";
}

DWORD RunTool(const std::string& program, const std::vector<std::string>& args) {
    // Looked up first so that a missing tool has its own error, apart from one that ran and
    // returned a nonzero exit code (ERROR_GEN_FAILURE).
    if (win32::FindProgram(program).empty()) return ERROR_FILE_NOT_FOUND;
    win32::ProcessRequest request;
    request.program = program;
    request.args = args;
    request.wait = true;
    request.wait_ms = 60000;
    const win32::ProcessResult result = win32::StartProcess(request);
    if (result.error != ERROR_SUCCESS) return result.error;
    return result.exit_code == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be
    // examined does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex g_selectionLock;
// No value means that SetDesktopSelection has not been called; an empty list is a selection set to
// nothing.
std::optional<std::vector<std::string>> g_selection;

} // namespace

// Works argument by argument: {"/opt/a b", "50%", "%F"} gives "/opt/a b" in double quotes, then
// 50%% and %F. The result still needs EscapeValue before it goes into a file, which doubles its
// backslashes once more.
std::string ExecValue(const std::vector<std::string>& arguments) {
    std::string out;
    for (const std::string& argument : arguments) {
        if (!out.empty()) out += ' ';
        // Written bare and with its single percent sign; quoted or doubled it would reach the
        // program as plain text. A literal argument that happens to read "%F" therefore cannot be
        // expressed here.
        if (FieldCode(argument)) {
            out += argument;
            continue;
        }
        // An empty argument is written as a pair of quotes, or it would vanish between two spaces.
        // This also keeps out non-empty after the first argument, which the separator test above
        // relies on.
        bool quote = argument.empty();
        for (char c : argument)
            quote = quote || Reserved(c);
        std::string text;
        for (char c : argument) {
            if (c == '%') {
                text += "%%";
            } else if (quote && std::strchr("\"`$\\", c)) {
                // Inside quotes these four characters need a backslash. Each of them is also in
                // Reserved, so an argument that holds one is always quoted.
                text += '\\';
                text += c;
            } else {
                text += c;
            }
        }
        out += quote ? "\"" + text + "\"" : text;
    }
    return out;
}

bool ExpandExecValue(const std::string& exec, const std::vector<std::string>& files,
                     std::vector<std::string>* arguments) {
    // The output is cleared first and filled along the way, so after a false return it may hold
    // the arguments read before the error.
    arguments->clear();
    std::string current;
    // Tells an empty word from no word: a pair of quotes with nothing between sets it while
    // current stays empty, and the empty argument is still pushed.
    bool in_word = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == ' ' || c == '\t') {
            if (in_word) arguments->push_back(current);
            current.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '"') {
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                // Steps over the backslash so that the escaped character is added below, even when
                // it is a quote that would otherwise end the loop. Before any other character the
                // backslash is kept.
                if (exec[i] == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) ++i;
                if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
                current += exec[i];
            }
            if (i >= exec.size()) return false; // an unclosed quote
            // The closing quote does not end the word: a"b c"d is the one argument "ab cd".
            continue;
        }
        if (c == '%' && i + 1 < exec.size()) {
            const char code = exec[++i];
            // Whether the code makes up the whole argument: nothing collected before it, and a
            // space or the end after it.
            const bool alone = current.empty() && (i + 1 == exec.size() || exec[i + 1] == ' ');
            switch (code) {
            case '%':
                current += '%';
                break;
            case 'F':
            case 'U':
                if (!alone) return false; // a list expands only as arguments of its own
                for (const std::string& file : files)
                    arguments->push_back(code == 'F' ? file : FileUri(file));
                // The files were pushed as finished arguments, so no word is left open. With no
                // files, the code leaves no argument at all.
                in_word = false;
                break;
            case 'f':
            case 'u':
                // With no files a code standing alone is dropped, whereas "--file=%f" keeps its
                // text and becomes "--file=".
                if (!files.empty()) current += code == 'f' ? files[0] : FileUri(files[0]);
                else if (alone) in_word = false;
                break;
            default:
                // %i, %c, %k and the deprecated codes: nothing of ours uses them.
                if (alone) in_word = false;
                break;
            }
            continue;
        }
        if (Reserved(c)) return false;
        current += c;
    }
    if (in_word) arguments->push_back(current);
    return true;
}

std::string DesktopEntryText(const DesktopEntry& entry) {
    std::string text = "[Desktop Entry]\n";
    // An entry without a program is a link: exec alone decides the type, and url is read just in
    // that case.
    const bool link = entry.exec.empty();
    text += link ? "Type=Link\n" : "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + EscapeValue(entry.name) + "\n";
    if (!entry.comment.empty()) text += "Comment=" + EscapeValue(entry.comment) + "\n";
    if (!entry.icon.empty()) text += "Icon=" + EscapeValue(entry.icon) + "\n";
    if (link) {
        text += "URL=" + EscapeValue(FileUri(entry.url)) + "\n";
    } else {
        text += "Exec=" + EscapeValue(ExecValue(entry.exec)) + "\n";
        text += "Terminal=false\n";
    }
    if (!entry.categories.empty()) text += "Categories=" + List(entry.categories) + "\n";
    if (!entry.mime_types.empty()) text += "MimeType=" + List(entry.mime_types) + "\n";
    if (entry.no_display) text += "NoDisplay=true\n";
    return text;
}

std::string UserApplicationsFolder() {
    return XdgDataHome() + "/applications";
}

std::string UserMimeFolder() {
    return XdgDataHome() + "/mime";
}

DWORD WriteDesktopEntry(const DesktopEntry& entry, const std::string& folder) {
    // A slash would lead out of the folder, and a leading dot would make a hidden file. The same
    // test guards RemoveDesktopEntry, so both accept the same ids.
    if (entry.id.empty() || entry.id.find('/') != std::string::npos || entry.id[0] == '.')
        return ERROR_INVALID_NAME;
    const std::string path = EntryPath(entry.id, folder);
    // The id holds no slash, so the last one in the path is the one EntryPath put between folder
    // and id, and the part before it is the folder.
    const DWORD made = files::CreateFolders(path.substr(0, path.rfind('/')), 0755);
    if (made != ERROR_SUCCESS) return made;
    return files::ReplaceFileContents(path, DesktopEntryText(entry), 0644);
}

DWORD RemoveDesktopEntry(const std::string& id, const std::string& folder) {
    if (id.empty() || id.find('/') != std::string::npos || id[0] == '.') return ERROR_INVALID_NAME;
    const DWORD removed = files::RemoveFile(EntryPath(id, folder));
    return removed == ERROR_FILE_NOT_FOUND || removed == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : removed;
}

std::string FileManagerActionText(const FileManagerAction& action) {
    // The profile's name is the file's own key; one profile serves every selection.
    std::string text = "[Desktop Entry]\n";
    text += "Type=Action\n";
    text += "Name=" + EscapeValue(action.name) + "\n";
    if (!action.tooltip.empty()) text += "Tooltip=" + EscapeValue(action.tooltip) + "\n";
    if (!action.icon.empty()) text += "Icon=" + EscapeValue(action.icon) + "\n";
    // Has to match the name in the [X-Action-Profile selection] group below, which is how the
    // action finds its profile.
    text += "Profiles=selection;\n";
    text += "\n[X-Action-Profile selection]\n";
    text += "Name=" + EscapeValue(action.name) + "\n";
    text += "Exec=" + EscapeValue(ExecValue(action.exec)) + "\n";
    text += "MimeTypes=" + List(action.mime_types) + "\n";
    text += "Schemes=file;\n";
    // The key is SelectionCount and its value is ">0": at least one selected item.
    text += "SelectionCount=>0\n";
    return text;
}

std::string UserFileManagerActionsFolder() {
    return XdgDataHome() + "/file-manager/actions";
}

DWORD WriteFileManagerAction(const FileManagerAction& action) {
    if (action.id.empty() || action.id.find('/') != std::string::npos || action.id[0] == '.')
        return ERROR_INVALID_NAME;
    // The id is checked before this point, so a refused name leaves no folder behind.
    const std::string folder = UserFileManagerActionsFolder();
    const DWORD made = files::CreateFolders(folder, 0755);
    if (made != ERROR_SUCCESS) return made;
    return files::ReplaceFileContents(folder + "/" + action.id + ".desktop", FileManagerActionText(action),
                                      0644);
}

DWORD RemoveFileManagerAction(const std::string& id) {
    return RemoveDesktopEntry(id, UserFileManagerActionsFolder());
}

DWORD CreateShellLink(const std::string& target, const std::vector<std::string>& arguments,
                      const std::string& link_path) {
    const auto slash = link_path.rfind('/');
    // A path without a slash names no folder, and one that ends in a slash names no link.
    if (slash == std::string::npos || slash + 1 == link_path.size()) return ERROR_INVALID_NAME;
    std::string name = link_path.substr(slash + 1);
    // "/home/u/Desktop/Tool.lnk" gives the name "Tool" and the file Tool.desktop in the same
    // folder. A bare ".lnk" is not shortened, and WriteDesktopEntry then refuses it for its
    // leading dot.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lnk") == 0) name.resize(name.size() - 4);
    DesktopEntry entry;
    entry.id = name;
    entry.name = name;
    // A program is started; a document (or folder) is opened as a double-click would.
    if (access(target.c_str(), X_OK) == 0 && !IsFolder(target)) {
        // Folders were ruled out above because they usually carry the execute bit too, where it
        // means that they may be searched. The target comes first, as the program, and the
        // arguments follow in order.
        entry.exec = {target};
        entry.exec.insert(entry.exec.end(), arguments.begin(), arguments.end());
    } else {
        entry.url = target;
    }
    return WriteDesktopEntry(entry, link_path.substr(0, slash));
}

std::string MimePackageText(const MimeTypeDefinition& definition) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    text += "  <mime-type type=\"" + XmlEscape(definition.type) + "\">\n";
    text += "    <comment>" + XmlEscape(definition.comment) + "</comment>\n";
    if (!definition.icon.empty()) text += "    <generic-icon name=\"" + XmlEscape(definition.icon) + "\"/>\n";
    for (const std::string& glob : definition.globs)
        text += "    <glob pattern=\"" + XmlEscape(glob) + "\"/>\n";
    text += "  </mime-type>\n</mime-info>\n";
    return text;
}

DWORD InstallMimeType(const MimeTypeDefinition& definition) {
    if (definition.package.empty() || definition.package.find('/') != std::string::npos) return ERROR_INVALID_NAME;
    const std::string packages = UserMimeFolder() + "/packages";
    DWORD result = files::CreateFolders(packages, 0755);
    if (result != ERROR_SUCCESS) return result;
    // The package has to be in place before the tool runs, since the database is built from the
    // packages folder. If the tool fails, the file stays and its error is returned.
    result = files::ReplaceFileContents(packages + "/" + definition.package + ".xml",
                                        MimePackageText(definition), 0644);
    if (result != ERROR_SUCCESS) return result;
    return RunTool("update-mime-database", {UserMimeFolder()});
}

DWORD UninstallMimeType(const std::string& package) {
    if (package.empty() || package.find('/') != std::string::npos) return ERROR_INVALID_NAME;
    const DWORD removed = files::RemoveFile(UserMimeFolder() + "/packages/" + package + ".xml");
    // Nothing was removed, so the database is left as it is and the tool is not needed for
    // success.
    if (removed == ERROR_FILE_NOT_FOUND || removed == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (removed != ERROR_SUCCESS) return removed;
    return RunTool("update-mime-database", {UserMimeFolder()});
}

DWORD UpdateApplicationsCache() {
    // Without the folder there are no entries to index, so this succeeds even where the tool is
    // not installed.
    if (!IsFolder(UserApplicationsFolder())) return ERROR_SUCCESS;
    return RunTool("update-desktop-database", {UserApplicationsFolder()});
}

std::vector<std::string> DesktopSelection() {
    {
        std::lock_guard<std::mutex> lock(g_selectionLock);
        // A set selection wins over the launcher's, even when it is empty. The caller gets a copy
        // made under the lock, so a later SetDesktopSelection does not touch it.
        if (g_selection) return *g_selection;
    }
    // Published by the launcher program; the libraries see it through the process.
    void* symbol = dlsym(RTLD_DEFAULT, "hv_desktop_selection");
    if (!symbol) return {};
    // dlsym gives the address of the variable, not its value, so one dereference yields the array.
    // That pointer may itself be null, which the loop below treats as no files.
    const char* const* array = *static_cast<const char* const* const*>(symbol);
    std::vector<std::string> files;
    for (size_t i = 0; array && array[i]; ++i)
        files.emplace_back(array[i]);
    return files;
}

void SetDesktopSelection(std::vector<std::string> files) {
    std::lock_guard<std::mutex> lock(g_selectionLock);
    g_selection = std::move(files);
}

} // namespace hv::shell
