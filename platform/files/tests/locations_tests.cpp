#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(Locations, EverythingLivesUnderTheSandbox) {
    const std::string root = hv::testing::SandboxDir();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(hv::locations::SandboxRoot(), fs::canonical(root).string());
    for (const std::string& dir : {hv::locations::UserConfigDir(), hv::locations::MachineDir(),
                                   hv::locations::RunDir(), hv::locations::DrivesDir()})
        EXPECT_EQ(dir.rfind(hv::locations::SandboxRoot() + "/", 0), 0u) << dir;
}

TEST(Locations, FenceRefusesTargetsOutsideTheSandbox) {
    const std::string root = hv::locations::SandboxRoot();
    const std::string inside = hv::testing::MakeTempDir();
    fs::create_symlink("/etc", inside + "/escape");
    fs::create_symlink("/etc/passwd", inside + "/link-to-passwd");
    struct Case {
        std::string path;
        DWORD want;
    } cases[] = {
        {inside + "/file", ERROR_SUCCESS},
        {inside + "/new/deeper/file", ERROR_SUCCESS},
        {inside + "/link-to-passwd", ERROR_SUCCESS}, // the link itself, not what it names
        {inside + "/escape/passwd", ERROR_ACCESS_DENIED},
        {inside + "/../../etc/passwd", ERROR_ACCESS_DENIED},
        {"/etc/passwd", ERROR_ACCESS_DENIED},
        {"/", ERROR_ACCESS_DENIED},
        {"/tmp", ERROR_ACCESS_DENIED},
        {root + "-other/file", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hv::locations::CheckDestructiveTarget(c.path), c.want) << c.path;
}
