#include <gtest/gtest.h>

#include <cstdlib>

namespace hv::testing {
void InstallSandbox();
}

int main(int argc, char** argv) {
    // A volume-core message that no window or console of its module shows ends the test
    // (and every program it starts) instead of vanishing.
    setenv("HV_UNROUTED_MESSAGES", "abort", 0);
    ::testing::InitGoogleTest(&argc, argv);
    hv::testing::InstallSandbox();
    return RUN_ALL_TESTS();
}
