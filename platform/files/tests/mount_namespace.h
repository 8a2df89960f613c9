// Runs test code in a child process with a private mount namespace, where it may mount
// file systems inside the sandbox; every mount vanishes with the child.
#pragma once

#include "platform/testing/sandbox.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace hv::files::testing {

constexpr int kNoNamespace = -1;

// Mounts a small tmpfs at `where` (an existing folder) in a private namespace and runs
// `body` there. Returns the body's result, or kNoNamespace when the machine does not allow
// it (no mount namespaces, nor user namespaces for an ordinary user).
inline int WithTmpfsAt(const std::string& where, const std::function<int()>& body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return kNoNamespace;
    if (pid == 0) {
        if (!hv::testing::EnterPrivateMountNamespace()) _exit(200);
        if (mount("hvtest", where.c_str(), "tmpfs", 0, "size=16m") != 0) _exit(202);
        int rc = 127;
        try {
            rc = body();
        } catch (...) {
            rc = 125;
        }
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
    const int rc = WEXITSTATUS(status);
    return rc >= 200 && rc <= 202 ? kNoNamespace : rc;
}

} // namespace hv::files::testing
