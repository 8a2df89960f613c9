// Shredder hot paths: bulk random output, pool mixing and the pass loops over a file.
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/tiger.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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
    if (task.m_hFile == INVALID_HANDLE_VALUE || !ShredCopyBuiltinMethod(static_cast<BYTE>(state.range(0)), &task.m_method)) {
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

} // namespace

BENCHMARK_MAIN();
