// Copying a 1 GiB container with CShellFileOp (silent: no progress window) beside `cp`
// followed by `sync` of the target, on the same file system, so the ratio comes from one
// run. The files live in a fresh folder under $TMPDIR (or /tmp), the fence's sandbox for
// the run.
#include "components/shell/shell_file_op.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kContainer = 1ULL << 30;

struct BenchFolder {
    std::string dir;
    BenchFolder() {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-copy-bench-XXXXXX";
        // mkdtemp writes the name it picks over the X's in the string's own buffer. An empty dir
        // afterwards marks failure, and the destructor then deletes nothing.
        if (!mkdtemp(dir.data())) {
            dir.clear();
            return;
        }
        setenv("HV_ROOT", dir.c_str(), 1);
        // The container: 1 GiB of varying bytes, on the medium before any run.
        const int fd = open(Source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<unsigned char> chunk(1 << 20);
        for (size_t done = 0; done < kContainer; done += chunk.size()) {
            // Only one byte in 64 is set, to the chunk's number plus its offset, cut to 8 bits. In
            // chunk 3, bytes 0, 64, 128 and 192 get 3, 67, 131 and 195, and byte 256 gets 3 again.
            for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = static_cast<unsigned char>((done >> 20) + i);
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
        }
        fsync(fd);
        close(fd);
    }
    ~BenchFolder() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string Source() const { return dir + "/container.hvd"; }
    std::string Target() const { return dir + "/copy.hvd"; }
};
// Constructed before main, so filling the container falls outside every timed loop; the folder
// goes when the process exits normally.
BenchFolder g_folder;

// Returns the program's exit code, or -1 if the fork or wait fails or a signal ended the child.
int RunProgram(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips static destructors; a plain exit would run
        // g_folder's in the child and delete the folder the parent still uses.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing target is no error here, so the first pass needs no special case; other failures
// throw.
void RemoveTarget() { std::filesystem::remove(g_folder.Target()); }

void BM_Copy_ShellFileOp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
        CShellFileOp op;
        op.AddSource(g_folder.Source().c_str());
        op.AddDestination(g_folder.Target().c_str());
        op.SetOperation(FO_COPY, nullptr, TRUE, FALSE, FALSE, TRUE, TRUE, FALSE, TRUE);
        BOOL started = FALSE, aborted = FALSE;
        int result = -1;
        if (!op.Execute(&started, &result, &aborted)) state.SkipWithError("the copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContainer));
}

void BM_Copy_CpAndSync(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        RemoveTarget();
        state.ResumeTiming();
        // sync runs only after cp returns 0, and its time counts, as does starting both processes.
        if (RunProgram({"cp", g_folder.Source(), g_folder.Target()}) != 0 ||
            RunProgram({"sync", g_folder.Target()}) != 0)
            state.SkipWithError("cp or sync failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContainer));
}

// Wall time is what counts: CPU time of this process would miss the work of child processes and
// waits for the disk.
BENCHMARK(BM_Copy_ShellFileOp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_CpAndSync)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
