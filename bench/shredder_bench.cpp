// Shredder hot paths: bulk random output, pool mixing and the pass loops over a file; and
// shredding a 1 GiB file through the task interface beside GNU shred with the same number
// of passes on the same file system, and beside a plain sequential write of the same size,
// so the ratios come from one run. The 1 GiB file lives in a fresh folder under $TMPDIR
// (or /tmp), which becomes the fence's sandbox for the run.
#include "shredder/api.h"
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/tiger.h"
#include "shredder/volume.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct PoolRunning {
    PoolRunning() { shred::RandomPoolStart(); }
    ~PoolRunning() { shred::RandomPoolStop(); }
};

void BM_RandomFill(benchmark::State& state) {
    PoolRunning pool;
    std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!shred::RandomFill(buf.data(), buf.size())) state.SkipWithError("RandomFill failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RandomFill)->Arg(4096)->Arg(kShredChunkSize);

void BM_RandomGetBytes(benchmark::State& state) {
    PoolRunning pool;
    uint8_t buf[240];
    for (auto _ : state) {
        if (!shred::RandomGetBytes(buf, sizeof buf)) state.SkipWithError("RandomGetBytes failed");
        benchmark::DoNotOptimize(buf);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 240);
}
BENCHMARK(BM_RandomGetBytes);

void BM_TigerHash(benchmark::State& state) {
    std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x61);
    uint8_t digest[24];
    for (auto _ : state) {
        shred::TigerHash(msg.data(), msg.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TigerHash)->Arg(64)->Arg(65536);

// One run of a method over a file of range(1) bytes; range(0) is the method id. Every chunk
// is flushed to the medium, so this measures the disk as much as the loop.
void BM_PassLoop(benchmark::State& state) {
    PoolRunning pool;
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-shred-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = dir + "/victim.bin";
    const auto size = static_cast<size_t>(state.range(1));
    {
        std::ofstream f(path, std::ios::binary);
        std::vector<char> zeros(size, 0);
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    std::unique_ptr<BYTE[]> buffer(new BYTE[kShredChunkSize]);
    CShredTask task;
    task.m_pBuffer = buffer.get();
    task.m_hFile = ShredOpenFile(path, kShredOpenRead | kShredOpenWrite);
    if (task.m_hFile == INVALID_HANDLE_VALUE ||
        !ShredCopyBuiltinMethod(static_cast<BYTE>(state.range(0)), &task.m_method)) {
        state.SkipWithError("setup failed");
        return;
    }
    task.m_pMethod = &task.m_method;
    task.m_nLength = task.m_nRunTotal = size;
    for (auto _ : state) {
        task.m_nRunDone = 0;
        if (!task.m_pMethod->run(&task)) state.SkipWithError("run failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(task.m_nWritten));
    CloseHandle(task.m_hFile);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PassLoop)
    ->Args({kShredMethodQuick, 8 << 20})
    ->Args({kShredMethodDodE, 8 << 20})
    ->Unit(benchmark::kMillisecond);

// ---- 1 GiB: the engine, GNU shred and a plain write -------------------------------------------

constexpr size_t kBigFile = 1ULL << 30;

// The folder of the big-file runs; made before main so the fence's sandbox is set before
// anything asks for it.
struct BigFolder {
    std::string dir;
    BigFolder() {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-shred-bench-XXXXXX";
        if (!mkdtemp(dir.data())) {
            dir.clear();
            return;
        }
        setenv("HV_ROOT", dir.c_str(), 1);
    }
    ~BigFolder() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string Victim() const { return dir + "/victim.bin"; }
};
BigFolder g_big;

// Writes the victim afresh (not timed): 1 GiB of a pattern, on the medium.
bool MakeVictim() {
    const int fd = open(g_big.Victim().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20, 0x5A);
    bool ok = true;
    for (size_t done = 0; ok && done < kBigFile; done += chunk.size())
        ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    ok = ok && fsync(fd) == 0;
    close(fd);
    return ok;
}

int RunProgram(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A plain sequential write of the same size over the existing file, synced at the end:
// range(0) 0 writes one repeated byte, 1 bytes that never repeat (a cheap xorshift), as
// storage that compresses or deduplicates takes the two at very different speeds.
void BM_Big_SequentialWrite(benchmark::State& state) {
    std::vector<char> chunk(1 << 20, 0x33);
    const bool varied = state.range(0) != 0;
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto _ : state) {
        state.PauseTiming();
        if (g_big.dir.empty() || !MakeVictim()) {
            state.SkipWithError("no victim file");
            return;
        }
        state.ResumeTiming();
        const int fd = open(g_big.Victim().c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < kBigFile; done += chunk.size()) {
            if (varied) {
                auto* words = reinterpret_cast<uint64_t*>(chunk.data());
                for (size_t i = 0; i < chunk.size() / 8; ++i) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    words[i] = x;
                }
            }
            ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
        }
        ok = ok && fdatasync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!ok) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

// The engine: a files-mode task with the quick method of range(0) random passes, run in
// this thread; it overwrites, truncates, renames and deletes the file.
void BM_Big_EngineShred(benchmark::State& state) {
    static const bool started = [] {
        ShredEngineStart();
        ShredSetDriveResolver([](char letter) { return letter == 'B' ? g_big.dir : std::string(); });
        return true;
    }();
    (void)started;
    const WORD passes = static_cast<WORD>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        HSHREDTASK h = kShredNoTask;
        if (g_big.dir.empty() || !MakeVictim() || ShredCreatePresetTask(&h, 4, passes, 0) != 0 ||
            ShredAddPath(h, "B:\\victim.bin", 13) != 0) {
            state.SkipWithError("setup failed");
            return;
        }
        state.ResumeTiming();
        const int r = ShredRunTask(h);
        state.PauseTiming();
        if (r != 0 || std::filesystem::exists(g_big.Victim())) state.SkipWithError("shredding failed");
        ShredDeleteTask(h);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile * passes));
}

// GNU shred with the same number of passes on the same file system.
void BM_Big_GnuShred(benchmark::State& state) {
    const std::string passes = std::to_string(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        if (g_big.dir.empty() || !MakeVictim()) {
            state.SkipWithError("no victim file");
            return;
        }
        state.ResumeTiming();
        if (RunProgram({"shred", "-n", passes, g_big.Victim()}) != 0) state.SkipWithError("shred failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile * state.range(0)));
}

BENCHMARK(BM_Big_SequentialWrite)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_EngineShred)->Arg(1)->Arg(3)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_GnuShred)->Arg(1)->Arg(3)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
