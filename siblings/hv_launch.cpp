// hv-launch, the program the suite's desktop entries start where no program of the suite
// opens a tool by itself: it loads the library that holds the tool from its own folder (as
// the sibling programs do), runs the one export named on its command line and ends when
// that returns. Files after the export name are what the desktop handed over (a disk file,
// or with --selection a file manager's selection); they are published to the library as
// the desktop's selection.
//   hv-launch [--selection] EXPORT [FILE...]
#include "siblings/launcher.h"

#include <QApplication>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    QApplication app(argc, argv);
    return hv::siblings::RunDesktopExport(args);
}
