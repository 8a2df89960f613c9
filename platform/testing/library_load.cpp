/*
 * Examines built libraries and what they leave behind through other processes, so that a library
 * that crashes or exits while it loads does not take the test with it. A forked child does the
 * dlopen and reports by its exit status and a log file. Exports and hive values come from nm and
 * sqlite3, run by RunCommand, and a failing tool yields an "error: " text in place of the result.
 */
#include "platform/testing/library_load.h"

#include "platform/testing/sandbox.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hv::testing {

std::string ChildLogFile() {
    const std::string dir = MakeTempDir("child");
    // Unlike the mode given at creation, chmod is not cut down by the umask, so a child under
    // another user can write here too.
    chmod(dir.c_str(), 0777);
    return dir + "/stderr";
}

int LoadLibraryInChild(const std::string& path, std::string* errors, std::string log) {
    if (log.empty()) log = ChildLogFile();
    // A library's start may call exit(), which would write the parent's buffered text a second
    // time from the child.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd =
            open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); // file-change: the child's own log
        if (fd >= 0) dup2(fd, 2);
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            _exit(3);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (errors) *errors = text.str();
    // A child ended by SIGSEGV (11) gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::set<std::string> ExportedNames(const std::string& library) {
    std::string out;
    if (RunCommand({"nm", "-D", "--defined-only", library}, &out) != 0) return {"error: " + out};
    std::set<std::string> names;
    std::istringstream lines(out);
    // In a line such as "0000000000001139 T Start" the name is the third field.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty()) names.insert(name);
    }
    for (const char* marker : {"_edata", "_end", "__bss_start", "_init", "_fini"})
        names.erase(marker);
    return names;
}

std::string UsePapersAsDocuments() {
    const std::string docs = std::string(getenv("HOME")) + "/Papers";
    std::filesystem::create_directories(docs);
    const std::string config = getenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    return docs;
}

std::string HiveFileValueText(const std::string& hive_file, const std::string& name) {
    std::string out;
    const std::string sql = "SELECT CAST(v.data AS TEXT) FROM vals v WHERE v.name = '" + name + "';";
    if (RunCommand({"sqlite3", hive_file, sql}, &out) != 0) return "error: " + out;
    // The stored text ends with its NUL.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\0'))
        out.pop_back();
    return out;
}

} // namespace hv::testing
