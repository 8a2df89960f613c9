#include "siblings/launcher.h"

#include "siblings/components_loader.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

// Read by the libraries' shell layer (hv::shell::DesktopSelection): a null-terminated
// array of paths, or none. A program that runs the launcher exports it (its target links
// with --export-dynamic-symbol, which the launcher's library asks for).
extern "C" {
__attribute__((visibility("default"))) const char* const* hv_desktop_selection = nullptr;
}

namespace hv::siblings {
namespace {

enum class Shape { NoArgument, OutInt, SimpleMount };

struct Export {
    const char* name;
    const char* library; // file in the program folder
    const char* what;    // for the message when it cannot be loaded
    Shape shape;
    // Takes files only as a file manager's selection (after kSelection, which only the
    // file managers' action passes): files without it come from a file type's program
    // that a file manager set up (a double-click, "Open With"), and are refused.
    bool selection_only = false;
};

constexpr const char* kSelection = "--selection";

constexpr const char* kComponents = "libQPNComponents.so";
constexpr const char* kUiExt = "libHV_UIEXT.so";

// Only the exports a desktop entry names: a launcher is no way into anything else.
constexpr Export kExports[] = {
    {"ShowNewDiskCreationWizard", kComponents, "disk", Shape::OutInt},
    {"NewDiskMountWizard", kComponents, "disk", Shape::OutInt},
    {"SimpleMount", kComponents, "disk", Shape::SimpleMount},
    {"ShowConfiguration", kComponents, "disk", Shape::NoArgument},
    {"ShowShredderWizard", kUiExt, "shredder", Shape::OutInt, true},
    {"ShowFindFiles", kUiExt, "tools", Shape::OutInt},
    {"ShowFileCompare", kUiExt, "tools", Shape::OutInt},
    {"ShowCleanupWizard", kUiExt, "cleanup", Shape::OutInt},
    // The older driver generation's disk wizards.
    {"ShowDriverWizard", kUiExt, "disk", Shape::OutInt},
    {"ShowDiskCreationWizard", kUiExt, "disk", Shape::OutInt},
    {"DiskMountWizard", kUiExt, "disk", Shape::OutInt},
    {"ShowHalvornProfile", kUiExt, "disk", Shape::NoArgument},
};

constexpr const char* kNotAnOpener =
    "Shred opens no files, so a file is never shredded by opening it. To shred files, select them in "
    "the file manager and choose the action \"Shred\" on them. If a file manager made \"Shred\" the "
    "program of this type of file, choose another program for it under \"Open With\".";

int Usage() {
    std::fprintf(stderr, "usage: hv-launch [--selection] EXPORT [FILE...]\nexports:");
    for (const Export& e : kExports)
        std::fprintf(stderr, " %s", e.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int RunDesktopExport(const std::vector<std::string>& args) {
    const bool as_selection = !args.empty() && args[0] == kSelection;
    const size_t first = as_selection ? 1 : 0;
    if (args.size() <= first) return Usage();
    const Export* chosen = nullptr;
    for (const Export& e : kExports)
        if (args[first] == e.name) chosen = &e;
    if (!chosen) return Usage();
    if (chosen->selection_only && !as_selection && args.size() > first + 1) {
        // Nothing is shredded because a file was opened: the tool is not started at all.
        std::fprintf(stderr, "hv-launch: %s\n", kNotAnOpener);
        QMessageBox::warning(nullptr, QStringLiteral("Shred"), QString::fromUtf8(kNotAnOpener));
        return 1;
    }

    // The desktop hands absolute paths; anything else is taken from the working folder.
    std::vector<std::string> files;
    for (size_t i = first + 1; i < args.size(); ++i) {
        std::error_code error;
        const std::filesystem::path path = std::filesystem::absolute(args[i], error);
        files.push_back(error ? args[i] : path.lexically_normal().string());
    }
    std::vector<const char*> selection;
    for (const std::string& file : files)
        selection.push_back(file.c_str());
    selection.push_back(nullptr);
    hv_desktop_selection = selection.data();

    void* handle = LoadSuiteLibrary("hv-launch", chosen->library, chosen->what);
    if (!handle) {
        hv_desktop_selection = nullptr;
        return 1;
    }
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

} // namespace hv::siblings
