// Vornash, the shredding program: shreds files, the user's trash or the unused space of
// drives, in a window where one can be shown and on the console otherwise.
#include "siblings/vornash.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    hv::vornash::Options options;
    std::string error;
    if (!hv::vornash::ParseArguments(args, &options, &error)) {
        std::fprintf(stderr,
                     "Vornash: %s\nusage: Vornash [-file PATH...] [-recycled] [-disk X:\\ | -disk \" :\\\"] "
                     "[-results]\n",
                     error.c_str());
        return hv::vornash::kExitUsage;
    }
    // The class library's windows need the application object in either mode; without a
    // place to show them it draws nowhere.
    bool window = hv::vornash::CanShowWindow();
    if (!window && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    if (!hv::vornash::SetUp() && window) {
        std::fprintf(stderr, "Vornash: the resource library beside the program is missing; "
                             "reporting on the console\n");
        window = false;
    }
    return hv::vornash::Run(options, window);
}
