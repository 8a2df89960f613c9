// Shredder hot paths: bulk random output, pool mixing and the pass loops over a file; and
// shredding a 1 GiB file through the task interface beside GNU shred with the same number
// of passes on the same file system, and beside a plain sequential write of the same size,
// and the engine's pass loop alone, so the ratios come from one run, with the fixed costs
// (engine start, truncation, renames) apart. Every file lives in a fresh folder under
// $TMPDIR (or /tmp), which becomes the fence's sandbox for the run and goes at its end.
// HV_BENCH_MIB=<n> makes the big file n MiB, HV_BENCH_SMALL_FILES=<n> the folder n files. Small shreds (one 10 MiB file, a folder of 1,000
// files of 4 KiB) run our engine in a process of its own per run, as GNU shred runs, so the
// engine's start-up counts on both sides.
#include "shredder/api.h"
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/tiger.h"
#include "shredder/volume.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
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

// ---- the folder of the file runs ---------------------------------------------------------------

// A fresh folder under $TMPDIR (or /tmp), made before main so that it is the fence's sandbox
// (HV_ROOT) before anything asks for it; it goes, with all in it, when the run ends.
struct BenchFolder {
    std::string dir;
    BenchFolder() {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-shred-bench-XXXXXX";
        if (!mkdtemp(dir.data())) {
            dir.clear();
            return;
        }
        setenv("HV_ROOT", dir.c_str(), 1);
    }
    ~BenchFolder() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string Victim() const { return dir + "/victim.bin"; }
};
BenchFolder g_big;

// The size of the big-file runs: 1 GiB, or HV_BENCH_MIB MiB (CI runs a tiny one).
size_t BigFile() {
    static const size_t size = [] {
        const char* mib = getenv("HV_BENCH_MIB");
        const long n = mib && *mib ? strtol(mib, nullptr, 10) : 0;
        return n > 0 ? static_cast<size_t>(n) << 20 : size_t{1} << 30;
    }();
    return size;
}

// One run of a method over a file of range(1) bytes; range(0) is the method id. Every chunk
// is flushed to the medium, so this measures the disk as much as the loop.
void BM_PassLoop(benchmark::State& state) {
    PoolRunning pool;
    if (g_big.dir.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = g_big.dir + "/passloop.bin";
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
        if (task.m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task.m_hFile);
        std::filesystem::remove(path);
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
    std::filesystem::remove(path);
}
BENCHMARK(BM_PassLoop)
    ->Args({kShredMethodQuick, 8 << 20})
    ->Args({kShredMethodDodE, 8 << 20})
    ->Unit(benchmark::kMillisecond);

// ---- the big file: the engine, GNU shred and a plain write ------------------------------------

// Writes the victim afresh (not timed): the big file of a pattern, on the medium.
bool MakeVictim() {
    const int fd = open(g_big.Victim().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20, 0x5A);
    bool ok = true;
    for (size_t done = 0; ok && done < BigFile(); done += chunk.size())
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

// 64 MiB of bytes that never repeat within it (xorshift), made once, before any timing, and
// aligned for O_DIRECT.
const uint8_t* RandomBytes() {
    static uint8_t* data = [] {
        constexpr size_t size = 64 << 20;
        auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (size_t i = 0; i < size; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(p + i, &x, 8);
        }
        return p;
    }();
    return data;
}

// A plain sequential write of the same size over the existing file in 1 MiB pieces, synced at
// the end: range(0) 0 writes one repeated byte, 1 random bytes, 2 random bytes with O_DIRECT
// (as `dd if=<random file> oflag=direct`). The data is made before the timing.
void BM_Big_SequentialWrite(benchmark::State& state) {
    std::vector<uint8_t> pattern(1 << 20, 0x33);
    const int kind = static_cast<int>(state.range(0));
    const uint8_t* random = RandomBytes();
    for (auto _ : state) {
        state.PauseTiming();
        if (g_big.dir.empty() || !MakeVictim()) {
            state.SkipWithError("no victim file");
            return;
        }
        state.ResumeTiming();
        const int fd = open(g_big.Victim().c_str(), O_WRONLY | O_CLOEXEC | (kind == 2 ? O_DIRECT : 0));
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < BigFile(); done += pattern.size()) {
            const uint8_t* data = kind == 0 ? pattern.data() : random + done % (64 << 20);
            ok = write(fd, data, pattern.size()) == static_cast<ssize_t>(pattern.size());
        }
        ok = ok && fdatasync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!ok) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile()));
    state.SetLabel(kind == 0 ? "one byte" : kind == 1 ? "random" : "random, O_DIRECT");
}

// The engine started once, with drive B: the bench folder; the start's own time is a counter
// of the fixed-cost row.
double EngineStartSeconds() {
    static const double seconds = [] {
        const auto start = std::chrono::steady_clock::now();
        ShredEngineStart();
        ShredSetDriveResolver([](char letter) { return letter == 'B' ? g_big.dir : std::string(); });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }();
    return seconds;
}

// Runs one files-mode task with the quick method of `passes` random passes on the victim
// (made before, untimed): it overwrites, truncates, renames and deletes the file.
bool EngineShred(benchmark::State& state, WORD passes) {
    state.PauseTiming();
    HSHREDTASK h = kShredNoTask;
    if (g_big.dir.empty() || ShredCreatePresetTask(&h, 4, passes, 0) != 0 ||
        ShredAddPath(h, "B:\\victim.bin", 13) != 0) {
        state.SkipWithError("setup failed");
        return false;
    }
    state.ResumeTiming();
    const int r = ShredRunTask(h);
    state.PauseTiming();
    const bool ok = r == 0 && !std::filesystem::exists(g_big.Victim());
    if (!ok) state.SkipWithError("shredding failed");
    ShredDeleteTask(h);
    state.ResumeTiming();
    return ok;
}

// The engine on the big file, range(0) passes, deletion included.
void BM_Big_EngineShred(benchmark::State& state) {
    EngineStartSeconds();
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = !g_big.dir.empty() && MakeVictim();
        state.ResumeTiming();
        if (!made) {
            state.SkipWithError("no victim file");
            return;
        }
        if (!EngineShred(state, static_cast<WORD>(state.range(0)))) return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile() * state.range(0)));
}

// The engine's pass loop alone on the big file, range(0) random passes (the quick method, as
// the task rows use): no task, truncation, renames or deletion, so it compares with the plain
// writes as a pass. Opening and closing the file are not timed.
void BM_Big_EnginePass(benchmark::State& state) {
    PoolRunning pool;
    std::unique_ptr<BYTE, decltype(&std::free)> buffer(
        static_cast<BYTE*>(std::aligned_alloc(4096, (kShredChunkSize + 4095) / 4096 * 4096)), &std::free);
    CShredTask task;
    task.m_pBuffer = buffer.get();
    if (!buffer || !ShredCopyBuiltinMethod(kShredMethodQuick, &task.m_method)) {
        state.SkipWithError("setup failed");
        return;
    }
    task.m_method.passCount = static_cast<WORD>(state.range(0));
    task.m_pMethod = &task.m_method;
    for (auto _ : state) {
        state.PauseTiming();
        if (g_big.dir.empty() || !MakeVictim()) {
            state.SkipWithError("no victim file");
            return;
        }
        task.m_hFile = ShredOpenFile(g_big.Victim(), kShredOpenRead | kShredOpenWrite | kShredOpenRegularOnly);
        task.m_nOffset = 0;
        task.m_nLength = task.m_nRunTotal = BigFile();
        task.m_nRunDone = task.m_nWritten = 0;
        state.ResumeTiming();
        const bool ok = task.m_hFile != INVALID_HANDLE_VALUE && task.m_pMethod->run(&task) &&
                        task.m_nWritten == BigFile() * static_cast<ULONGLONG>(state.range(0));
        state.PauseTiming();
        if (task.m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task.m_hFile);
        task.m_hFile = INVALID_HANDLE_VALUE;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("pass failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile() * state.range(0)));
}

// GNU shred with the same number of passes on the same file system, deleting the file too.
void BM_Big_GnuShred(benchmark::State& state) {
    const std::string passes = std::to_string(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        if (g_big.dir.empty() || !MakeVictim()) {
            state.SkipWithError("no victim file");
            return;
        }
        state.ResumeTiming();
        if (RunProgram({"shred", "-n", passes, "-u", g_big.Victim()}) != 0) state.SkipWithError("shred failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BigFile() * state.range(0)));
}

// The fixed costs apart from the passes: the engine's start (counter, once per process), a
// task on a file of one 4 KiB cluster (task, open, one pass, truncation, seven renames and the
// deletion, all but nothing written), and the plain removal of the big file, which is what
// its truncation costs the file system whoever asks.
void BM_Fixed_EngineSmallFile(benchmark::State& state) {
    const double start = EngineStartSeconds();
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(g_big.Victim(), std::ios::binary) << std::string(4096, 'x');
        state.ResumeTiming();
        if (!EngineShred(state, 1)) return;
    }
    state.counters["engine_start_ms"] = start * 1e3;
}

void BM_Fixed_RemoveBigFile(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = !g_big.dir.empty() && MakeVictim();
        state.ResumeTiming();
        if (!made || !std::filesystem::remove(g_big.Victim())) {
            state.SkipWithError("no victim file");
            return;
        }
    }
}

// ---- small shreds: a process per run, start-up included -----------------------------------------

// range(1): 0 one file of 10 MiB, 1 a folder of 1,000 files of 4 KiB.
constexpr size_t kSmallFile = 10 << 20;
// The folder's file count: 1,000, or HV_BENCH_SMALL_FILES (CI runs a few).
int SmallFiles() {
    static const int count = [] {
        const char* n = getenv("HV_BENCH_SMALL_FILES");
        const long v = n && *n ? strtol(n, nullptr, 10) : 0;
        return v > 0 && v <= 100000 ? static_cast<int>(v) : 1000;
    }();
    return count;
}
constexpr size_t kTinyFile = 4096;

// Makes the victims afresh (not timed), on the medium; the paths to hand to the shredder.
std::vector<std::string> MakeSmallVictims(int kind, std::string* folder) {
    std::vector<std::string> paths;
    *folder = g_big.dir + "/small";
    std::filesystem::remove_all(*folder);
    std::filesystem::create_directories(*folder);
    const uint8_t* random = RandomBytes();
    const int count = kind == 0 ? 1 : SmallFiles();
    const size_t size = kind == 0 ? kSmallFile : kTinyFile;
    for (int i = 0; i < count; ++i) {
        const std::string path = *folder + "/file " + std::to_string(i) + ".bin";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && write(fd, random + size_t(i) * kTinyFile % (32 << 20), size) ==
                                       static_cast<ssize_t>(size);
        if (fd >= 0) close(fd);
        if (!ok) return {};
        paths.push_back(path);
    }
    sync();
    return paths;
}

// Our engine in a process of its own (shred_once: engine start, one task, engine stop) or GNU
// shred, range(0) passes over the victims, deleting them: the fixed start-up costs count, as
// they do for someone shredding one file. Ours is handed the folder (it shreds what is in it
// and removes it too); GNU shred takes the files, as it does not walk folders.
void SmallShred(benchmark::State& state, bool ours) {
    const std::string passes = std::to_string(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        std::string folder;
        std::vector<std::string> paths =
            g_big.dir.empty() ? std::vector<std::string>{} : MakeSmallVictims(kind, &folder);
        if (paths.empty()) {
            state.SkipWithError("no victim files");
            return;
        }
        std::vector<std::string> argv = ours ? std::vector<std::string>{HV_SHRED_ONCE, "-n", passes}
                                             : std::vector<std::string>{"shred", "-n", passes, "-u"};
        if (ours && kind == 1)
            argv.push_back(folder);
        else
            argv.insert(argv.end(), paths.begin(), paths.end());
        state.ResumeTiming();
        const int r = RunProgram(argv);
        state.PauseTiming();
        if (r != 0 || std::filesystem::exists(paths.front())) state.SkipWithError("shredding failed");
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    const size_t bytes = kind == 0 ? kSmallFile : SmallFiles() * kTinyFile;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * state.range(0)));
    state.SetLabel(kind == 0 ? "one 10 MiB file" : "1,000 files of 4 KiB");
}

void BM_Small_EngineProcess(benchmark::State& state) {
    SmallShred(state, true);
}
void BM_Small_GnuShred(benchmark::State& state) {
    SmallShred(state, false);
}

BENCHMARK(BM_Small_EngineProcess)
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Small_GnuShred)
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Big_SequentialWrite)->DenseRange(0, 2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_EngineShred)->Arg(1)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_EnginePass)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Big_GnuShred)->Arg(1)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed_EngineSmallFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed_RemoveBigFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// Each big case runs five times, interleaved with the others (the disk's speed drifts on a
// shared machine), and the ratios come from the medians, with the spread of paired runs.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bench::DefaultToInterleavedRepetitions(args, &argc, &argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (medians; runs: the lowest and highest of runs paired in turn):\n");
    // The pass alone against the plain O_DIRECT write (`dd oflag=direct`) is the fair one for
    // a pass; the task rows below add its fixed costs (the removal above all: freeing 1 GiB).
    reporter.PrintRatio("engine pass alone / plain write, random O_DIRECT", "BM_Big_EnginePass/1",
                        "BM_Big_SequentialWrite/2");
    reporter.PrintRatio("engine 1 pass / plain write, random O_DIRECT", "BM_Big_EngineShred/1",
                        "BM_Big_SequentialWrite/2");
    reporter.PrintRatio("engine 1 pass / plain write, random", "BM_Big_EngineShred/1", "BM_Big_SequentialWrite/1");
    reporter.PrintRatio("engine 1 pass / plain write, one byte", "BM_Big_EngineShred/1", "BM_Big_SequentialWrite/0");
    reporter.PrintRatio("engine 3 passes / plain write, random", "BM_Big_EngineShred/3", "BM_Big_SequentialWrite/1");
    reporter.PrintRatio("engine 1 pass / GNU shred -n 1 -u", "BM_Big_EngineShred/1", "BM_Big_GnuShred/1");
    reporter.PrintRatio("engine 3 passes / GNU shred -n 3 -u", "BM_Big_EngineShred/3", "BM_Big_GnuShred/3");
    // Small shreds, each run a process of its own on both sides.
    for (const auto& [label, suffix] : {std::pair{"one 10 MiB file, 1 pass / shred -n 1 -u", "/1/0"},
                                        {"one 10 MiB file, 3 passes / shred -n 3 -u", "/3/0"},
                                        {"1,000 files of 4 KiB, 1 pass / shred -n 1 -u", "/1/1"},
                                        {"1,000 files of 4 KiB, 3 passes / shred -n 3 -u", "/3/1"}})
        reporter.PrintGoal(label, std::string("BM_Small_EngineProcess") + suffix,
                           std::string("BM_Small_GnuShred") + suffix, 1.0);
    benchmark::Shutdown();
    return reporter.errors ? 1 : 0;
}
