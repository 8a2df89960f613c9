// File search and compare hot paths beside the programs that do the same work, so the ratios
// come from one run with warm caches:
//   - CRC-32 of a 1 GiB file through CFileRecord::GetCrc32 beside zlib's crc32 over the same
//     bytes read the same way;
//   - two generated trees (20 000 files and 2 GiB each, half of the second tree duplicates of
//     the first) compared under rules 1, 2 and 3 beside `fdupes -r`;
//   - a contained-text search of one tree beside `grep -rliF`.
// The files live in a fresh folder under $TMPDIR (or /tmp), removed at the end. Smaller runs:
// HV_BENCH_FILES (files per tree) and HV_BENCH_TREE_MB (megabytes per tree).
#include "tools/file_search.h"

#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

void WriteRandom(const std::string& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block)
            w = gen();
        const uint64_t n = std::min<uint64_t>(size - done, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

struct Fixture {
    std::string root, bigFile, left, right;
    uint64_t files = 0;
    Fixture() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-search-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        root = pattern;
        bigFile = root + "/big";
        WriteRandom(bigFile, uint64_t{1} << 30, 1);
        files = EnvNumber("HV_BENCH_FILES", 20000);
        const uint64_t treeBytes = EnvNumber("HV_BENCH_TREE_MB", 2048) << 20;
        left = root + "/left";
        right = root + "/right";
        // Sizes spread around the mean; the second tree repeats every other file of the first
        // and holds new contents of the same size in between.
        std::mt19937_64 gen(7);
        const uint64_t mean = treeBytes / files;
        for (uint64_t i = 0; i < files; ++i) {
            const std::string sub = "/d" + std::to_string(i % 50);
            fs::create_directories(left + sub);
            fs::create_directories(right + sub);
            const uint64_t size = mean / 2 + gen() % mean;
            WriteRandom(left + sub + "/f" + std::to_string(i), size, 100 + i);
            WriteRandom(right + sub + "/g" + std::to_string(i), size, i % 2 ? 100 + i : 1000000 + i);
        }
    }
    ~Fixture() { fs::remove_all(root); }
};

Fixture& Files() {
    static Fixture f;
    return f;
}

// Runs a program and gives its wall time in seconds (-1 when it fails to run).
double TimeProgram(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Crc32_Engine(benchmark::State& state) {
    Fixture& f = Files();
    CFileRecord r;
    r.m_strPath = f.bigFile;
    r.m_nSize = fs::file_size(f.bigFile);
    r.GetCrc32(0, TRUE, nullptr, nullptr); // warm the cache
    for (auto _ : state)
        benchmark::DoNotOptimize(r.GetCrc32(0, TRUE, nullptr, nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.m_nSize));
}

void BM_Crc32_Zlib(benchmark::State& state) {
    Fixture& f = Files();
    std::vector<unsigned char> buffer(1 << 20);
    uint64_t size = 0;
    for (auto _ : state) {
        std::ifstream in(f.bigFile, std::ios::binary);
        uLong crc = crc32(0, nullptr, 0);
        size = 0;
        while (in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0) {
            crc = crc32(crc, buffer.data(), static_cast<uInt>(in.gcount()));
            size += static_cast<uint64_t>(in.gcount());
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Compare_Engine(benchmark::State& state) {
    Fixture& f = Files();
    const int rule = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CFileRecordList sources, targets;
        FolderScanRequest r;
        r.recurse = 1;
        r.folder = f.left + "/";
        sources.ScanFolder(r);
        r.folder = f.right + "/";
        targets.ScanFolder(r);
        CFileMatchArray matches;
        const FileMatchResult result = MatchFileLists(sources, targets, rule, 0, FALSE, nullptr, nullptr, matches);
        state.counters["pairs"] = result.pairs;
    }
}

void BM_Compare_Fdupes(benchmark::State& state) {
    Fixture& f = Files();
    for (auto _ : state) {
        const double seconds = TimeProgram({"fdupes", "-r", "-q", f.left, f.right});
        if (seconds < 0) {
            state.SkipWithError("fdupes is not installed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_TextSearch_Engine(benchmark::State& state) {
    Fixture& f = Files();
    for (auto _ : state) {
        CFileSearch search;
        CFileSearchCriteria c;
        c.folder = f.left;
        c.recurse = 1;
        c.filters = kSearchByText;
        c.text = "not-in-any-file";
        benchmark::DoNotOptimize(search.Run(c));
    }
}

void BM_TextSearch_Grep(benchmark::State& state) {
    Fixture& f = Files();
    for (auto _ : state) {
        const double seconds = TimeProgram({"grep", "-rliF", "not-in-any-file", f.left});
        if (seconds < 0) {
            state.SkipWithError("grep did not run");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

} // namespace

BENCHMARK(BM_Crc32_Engine)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Crc32_Zlib)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Compare_Engine)->Arg(kMatchChecksum)->Arg(kMatchCrc)->Arg(kMatchBytes)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Compare_Fdupes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TextSearch_Engine)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TextSearch_Grep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
