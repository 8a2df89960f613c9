#include "platform/testing/library_load.h"

#include "platform/testing/sandbox.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace hv::testing {

std::string ChildLogFile() {
    const std::string dir = MakeTempDir("child");
    chmod(dir.c_str(), 0777);
    return dir + "/stderr";
}

int LoadLibraryInChild(const std::string& path, std::string* errors, std::string log) {
    if (log.empty()) log = ChildLogFile();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); // file-change: the child's own log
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace hv::testing
