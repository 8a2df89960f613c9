// The fuzz target's entry point without libFuzzer: every regular file of the folders (and
// every file) named on the command line is run through it once, so the ordinary and the
// sanitizer builds replay the corpus and the inputs that once failed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Run(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code error;
        if (fs::is_directory(arg, error)) {
            for (const auto& item : fs::directory_iterator(arg, error))
                if (item.is_regular_file(error) && Run(item.path())) ++count;
        } else if (!Run(arg)) {
            fprintf(stderr, "documents_fuzz: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    printf("documents_fuzz: %zu inputs replayed\n", count);
    return count ? 0 : 1;
}
