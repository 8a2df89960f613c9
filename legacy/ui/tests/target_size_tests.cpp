// Where the creation's size page looks for free space.
#include "legacy/client/legacy_driver_client.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

namespace {

TEST(LegacyTargetSize, TheRootOfAPathIsWhereItsFreeSpaceIsCounted) {
    const std::string dir = hv::testing::MakeTempDir("root-of-path");
    const struct {
        std::string path, root;
    } cases[] = {
        {"C:\\disks\\new.HVD", "C:\\"},
        {"c:", "c:\\"},
        {"\\\\server\\share\\disks\\new.HVD", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        {"\\\\server", "\\\\server\\"},
        // A container not made yet: its nearest existing folder.
        {dir + "/new.HVD", dir},
        {dir + "/not/made/yet.HVD", dir},
        {dir, dir},
        {"/", "/"},
        {"relative.HVD", "r"},
    };
    for (const auto& c : cases) EXPECT_EQ(CLegacyDriverClient::RootOfPath(c.path), c.root) << c.path;
}

} // namespace
