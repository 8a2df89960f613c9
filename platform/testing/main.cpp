#include <gtest/gtest.h>

namespace hv::testing {
void InstallSandbox();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hv::testing::InstallSandbox();
    return RUN_ALL_TESTS();
}
