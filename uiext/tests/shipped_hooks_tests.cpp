// What the shipped programs and libraries carry of the hooks their code reads: each module
// holds its own copy of the volume core, so each must bind the random pool's mouse and
// keyboard input itself. The function that installs the hooks is linked into a module only
// when the module's start calls it; the module's symbol table says whether it is.
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Symbols(const std::string& file) {
    std::string output;
    const int rc = hv::testing::RunCommand({"nm", "-C", "--defined-only", file}, &output);
    EXPECT_EQ(rc, 0) << file << ": " << output;
    return output;
}

TEST(ShippedHooks, EveryModuleThatMakesKeysFeedsItsPoolWithTheUsersInput) {
    if (!hv::testing::HaveProgram("nm")) GTEST_SKIP() << "nm (binutils) is not installed";
    const std::string bin = std::string(HV_BINARY_DIR) + "/bin/";
    for (const char* module : {"Plinthar", "libQPNComponents.so", "libHV_UIEXT.so"}) {
        SCOPED_TRACE(module);
        const std::string symbols = Symbols(bin + module);
        EXPECT_NE(symbols.find("RegisterQtPoolHooks()"), std::string::npos);
        EXPECT_NE(symbols.find("BindVolumeUserInterface()"), std::string::npos);
    }
}

} // namespace
