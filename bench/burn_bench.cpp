// Writing a disc image of a 1 GiB tree in a few hundred files: the toolkit's BuildISO, a
// Burn of the same project to an image-file writer, and xorriso's mkisofs emulation on the
// same tree, so the ratios come from one run. Both sides make the same kind of image: ISO 9660
// level 2 with Joliet and Rock Ridge (our CD project; -iso-level 2 -J -R). The tree and the images live
// in a fresh folder under $TMPDIR (or /tmp), which becomes the fence's sandbox for the run.
#include "platform/burn/burn_toolkit.h"
#include "platform/win32/win32.h"

#include "ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace hv::burn;

constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 32;                              // 256 files
constexpr size_t kFileSize = 4ULL << 20;                         // of 4 MiB
constexpr size_t kTree = kFolders * kFilesPerFolder * kFileSize; // 1 GiB

// The folder of the runs; made before main so the fence's sandbox is set before anything
// asks for it.
struct BenchFolder {
    std::string dir;
    BenchFolder() {
        const char* tmp = getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-burn-bench-XXXXXX";
        if (!mkdtemp(dir.data())) {
            dir.clear();
            return;
        }
        setenv("HV_ROOT", dir.c_str(), 1);
    }
    ~BenchFolder() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string Tree() const { return dir + "/tree"; }
    std::string Image(const char* name) const { return dir + "/" + name; }
};
BenchFolder g_folder;

// The tree, written once (not timed): files of a pattern that differs per file.
bool MakeTree() {
    static const bool made = [] {
        if (g_folder.dir.empty()) return false;
        std::vector<char> data(kFileSize);
        for (int f = 0; f < kFolders; ++f) {
            const std::string folder = g_folder.Tree() + "/folder " + std::to_string(f);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                for (size_t j = 0; j < data.size(); ++j)
                    data[j] = char((j * 31 + size_t(i) * 7 + size_t(f)) & 0xff);
                std::ofstream out(folder + "/file " + std::to_string(i) + ".bin", std::ios::binary);
                out.write(data.data(), std::streamsize(data.size()));
                if (!out) return false;
            }
        }
        return true;
    }();
    return made;
}

// The project of the whole tree, as the burner builds it from its tree.
bool FillProject() {
    if (CreateProject(kProjectIso9660) != BS_OK) return false;
    for (int f = 0; f < kFolders; ++f) {
        const std::string name = "folder " + std::to_string(f);
        DirInfo d{};
        std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
        std::snprintf(d.parent, sizeof d.parent, "\\");
        if (CreateDir(d) != BS_OK) return false;
        for (int i = 0; i < kFilesPerFolder; ++i) {
            FileInfo file{};
            std::snprintf(file.source, sizeof file.source, "%s/%s/file %d.bin", g_folder.Tree().c_str(),
                          name.c_str(), i);
            std::snprintf(file.target, sizeof file.target, "\\%s", name.c_str());
            if (AddFile(file) != BS_OK) return false;
        }
    }
    return true;
}

void RemoveImage(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

void BM_BuildISO(benchmark::State& state) {
    const std::string image = g_folder.Image("build.iso");
    for (auto _ : state) {
        state.PauseTiming();
        RemoveImage(image);
        if (!MakeTree() || !FillProject()) {
            state.SkipWithError("setup failed");
            return;
        }
        state.ResumeTiming();
        if (PrepareISO() != BS_OK || BuildISO(image.c_str()) != BS_OK) state.SkipWithError("BuildISO failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTree));
}

void BM_BurnToImageWriter(benchmark::State& state) {
    const std::string image = g_folder.Image("writer.iso");
    static const bool added = [&] {
        DeviceEntry entries[26];
        int32_t count = 0;
        return AddPseudoDrive(image) == BS_OK && GetDevices(entries, &count, 1) == BS_OK && count == 1 &&
               SetDevice(entries[0].text[0]) == BS_OK;
    }();
    for (auto _ : state) {
        state.PauseTiming();
        RemoveImage(image);
        if (!added || !MakeTree() || !FillProject()) {
            state.SkipWithError("setup failed");
            return;
        }
        state.ResumeTiming();
        if (Burn() != BS_OK) state.SkipWithError("Burn failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTree));
}

// xorriso's mkisofs emulation leaves the image in the page cache (it syncs nothing), while
// BuildISO syncs its image once at the end, so that a build reported done is on the medium.
// range(0) 1 syncs xorriso's image after it (the like-for-like row), 0 leaves it unsynced.
void BM_XorrisoMkisofs(benchmark::State& state) {
    const std::string image = g_folder.Image("xorriso.iso");
    for (auto _ : state) {
        state.PauseTiming();
        RemoveImage(image);
        if (!MakeTree()) {
            state.SkipWithError("setup failed");
            return;
        }
        state.ResumeTiming();
        win32::ProcessRequest request;
        request.program = "xorriso";
        request.args = {"-as", "mkisofs", "-quiet", "-iso-level", "2", "-J", "-R", "-o", image, g_folder.Tree()};
        request.wait = true;
        const win32::ProcessResult r = win32::StartProcess(request);
        if (r.error != ERROR_SUCCESS || r.exit_code != 0) state.SkipWithError("xorriso failed");
        if (state.range(0) == 1) {
            const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0) state.SkipWithError("sync failed");
            if (fd >= 0) close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTree));
    state.SetLabel(state.range(0) == 1 ? "image synced" : "image left in the cache");
}

BENCHMARK(BM_BuildISO)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurnToImageWriter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XorrisoMkisofs)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// Each case runs five times, interleaved with the others (the disk's speed drifts on a
// shared machine); the ratios come from the medians, with the spread of paired runs.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    bench::DefaultToInterleavedRepetitions(args, &argc, &argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios (medians; runs: the lowest and highest of runs paired in turn):\n");
    reporter.PrintGoal("BuildISO / xorriso -J -R, image synced", "BM_BuildISO", "BM_XorrisoMkisofs/1", 1.0);
    reporter.PrintRatio("BuildISO / xorriso -J -R, image in the cache", "BM_BuildISO", "BM_XorrisoMkisofs/0");
    reporter.PrintRatio("Burn to an image file / xorriso, synced", "BM_BurnToImageWriter", "BM_XorrisoMkisofs/1");
    benchmark::Shutdown();
    return reporter.errors ? 1 : 0;
}
