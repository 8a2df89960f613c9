#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

namespace hv::testing {
void InstallSandbox();
}

int main(int argc, char** argv) {
    // Widgets need a platform; tests never open a real display.
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    hv::testing::InstallSandbox();
    return RUN_ALL_TESTS();
}
