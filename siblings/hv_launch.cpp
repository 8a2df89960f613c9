// hv-launch, the program the suite's desktop entries start where no program of the suite
// opens a tool by itself: it loads the library that holds the tool from its own folder (as
// the sibling programs do), runs the one export named on its command line and ends when
// that returns. Files after the export name are what the desktop handed over (a file
// manager's selection); they are published to the library as the desktop's selection.
//   hv-launch EXPORT [FILE...]
#include "siblings/components_loader.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// Read by the libraries' shell layer (hv::shell::DesktopSelection): a null-terminated
// array of paths, or none.
extern "C" {
__attribute__((visibility("default"))) const char* const* hv_desktop_selection = nullptr;
}

namespace {

enum class Shape { NoArgument, OutInt, SimpleMount };

struct Export {
    const char* name;
    const char* library; // file in the program folder
    const char* what;    // for the message when it cannot be loaded
    Shape shape;
};

constexpr const char* kComponents = "libQPNComponents.so";
constexpr const char* kUiExt = "libHV_UIEXT.so";

// Only the exports a desktop entry names: a launcher is no way into anything else.
constexpr Export kExports[] = {
    {"ShowNewDiskCreationWizard", kComponents, "disk", Shape::OutInt},
    {"NewDiskMountWizard", kComponents, "disk", Shape::OutInt},
    {"SimpleMount", kComponents, "disk", Shape::SimpleMount},
    {"ShowConfiguration", kComponents, "disk", Shape::NoArgument},
    {"ShowShredderWizard", kUiExt, "shredder", Shape::OutInt},
    {"ShowFindFiles", kUiExt, "tools", Shape::OutInt},
    {"ShowFileCompare", kUiExt, "tools", Shape::OutInt},
    {"ShowCleanupWizard", kUiExt, "cleanup", Shape::OutInt},
};

int Usage() {
    std::fprintf(stderr, "usage: hv-launch EXPORT [FILE...]\nexports:");
    for (const Export& e : kExports)
        std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const Export* chosen = nullptr;
    for (const Export& e : kExports)
        if (std::strcmp(argv[1], e.name) == 0) chosen = &e;
    if (!chosen) return Usage();

    // The desktop hands absolute paths; anything else is taken from the working folder.
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(argv[i], error);
        files.push_back(error ? std::string(argv[i]) : path.lexically_normal().string());
    }
    std::vector<const char*> selection;
    for (const std::string& file : files)
        selection.push_back(file.c_str());
    selection.push_back(nullptr);
    hv_desktop_selection = selection.data();

    QApplication app(argc, argv);
    void* handle = hv::siblings::LoadSuiteLibrary("hv-launch", chosen->library, chosen->what);
    if (!handle) return 1;
    void* symbol = dlsym(handle, chosen->name);
    int result = 0;
    switch (chosen->shape) {
    case Shape::NoArgument:
        if (symbol) result = reinterpret_cast<int (*)()>(symbol)();
        break;
    case Shape::OutInt:
        if (symbol) {
            int out = 0;
            result = reinterpret_cast<int (*)(int*)>(symbol)(&out);
        }
        break;
    case Shape::SimpleMount:
        // The user picks the drive letter (255).
        if (symbol) result = reinterpret_cast<int (*)(int, int)>(symbol)(0, 255);
        break;
    }
    dlclose(handle);
    hv_desktop_selection = nullptr;
    return result == 1 ? 0 : 1;
}
