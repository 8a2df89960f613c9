// The fuzz targets' own driver where libFuzzer is not built in: runs the target over the
// files and folders named (a committed corpus), each input under the limits libFuzzer would
// hold it to, so that a slow or greedy input fails the run like a crash. Takes libFuzzer's
// options for them: -timeout=<seconds per input> and -rss_limit_mb=<resident megabytes>.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {
std::atomic<const char*> g_current{nullptr};
std::atomic<int64_t> g_started_ms{0};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long ResidentMb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

void Collect(const std::string& path, std::vector<std::string>* files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
        exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) exit(2);
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) Collect(path + "/" + n, files);
}
} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    long timeout_s = 10, rss_limit_mb = 2048;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-timeout=", 9) == 0) timeout_s = atol(argv[i] + 9);
        else if (strncmp(argv[i], "-rss_limit_mb=", 14) == 0) rss_limit_mb = atol(argv[i] + 14);
        else if (argv[i][0] == '-') continue; // other libFuzzer options mean nothing here
        else Collect(argv[i], &files);
    }
    if (files.empty()) {
        fprintf(stderr, "fuzz replay: no inputs\n");
        return 2;
    }
    // The watchdog: an input past its time or the process past its memory ends the run.
    std::thread([=] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const char* current = g_current.load();
            if (!current) continue;
            if (NowMs() - g_started_ms.load() > timeout_s * 1000) {
                fprintf(stderr, "fuzz replay: %s took more than %ld s\n", current, timeout_s);
                _exit(70);
            }
            if (const long mb = ResidentMb(); mb > rss_limit_mb) {
                fprintf(stderr, "fuzz replay: %s grew the process to %ld MB (limit %ld)\n", current, mb, rss_limit_mb);
                _exit(71);
            }
        }
    }).detach();
    int64_t slowest = 0;
    std::string slowest_name;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        g_started_ms = NowMs();
        g_current = file.c_str();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        g_current = nullptr;
        if (const int64_t took = NowMs() - g_started_ms; took >= slowest) {
            slowest = took;
            slowest_name = file;
        }
    }
    printf("fuzz replay: %zu inputs; slowest %lld ms (%s); resident %ld MB\n", files.size(),
           static_cast<long long>(slowest), slowest_name.c_str(), ResidentMb());
    return 0;
}
