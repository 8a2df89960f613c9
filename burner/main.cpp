// QuovanBurn: the disc burner program.
#include "burner/burn_app.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    // QApplication comes first: it takes Qt's own options out of argc and argv, so ApplyArguments
    // sees only what remains.
    QApplication qt(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!hv::burner::ApplyArguments(args, &error)) {
        std::fprintf(
            stderr,
            "QuovanBurn: %s\nusage: QuovanBurn [--drive IMAGE]... [--cd-drive IMAGE]... [--no-scan]\n",
            error.c_str());
        // Bad arguments end here, before a CBurnApp exists.
        return 2;
    }
    CBurnApp app;
    app.InitInstance();
    return 0;
}
