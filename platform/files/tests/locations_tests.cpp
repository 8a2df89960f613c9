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

// The sandbox root is resolved once and reused: a folder moved away from under the same text
// and a link put in its place must not leave the fence guarding the old location.
TEST(Locations, FenceFollowsARootReplacedUnderTheSameName) {
    const std::string base = fs::canonical(hv::testing::MakeTempDir()).string();
    const std::string named = base + "/root";
    fs::create_directory(named);
    fs::create_directory(base + "/elsewhere");
    const std::string saved = getenv("HV_ROOT");
    setenv("HV_ROOT", named.c_str(), 1);
    const std::string first = hv::locations::SandboxRoot();
    const DWORD before = hv::locations::CheckDestructiveTarget(named + "/file");
    // The same text now names another folder, through a link.
    fs::rename(named, base + "/moved");
    fs::create_directory_symlink(base + "/elsewhere", named);
    const std::string second = hv::locations::SandboxRoot();
    const DWORD moved = hv::locations::CheckDestructiveTarget(base + "/moved/file");
    const DWORD elsewhere = hv::locations::CheckDestructiveTarget(base + "/elsewhere/file");
    // And back to a folder of its own under that name.
    fs::remove(named);
    fs::create_directory(named);
    const std::string third = hv::locations::SandboxRoot();
    const DWORD stale = hv::locations::CheckDestructiveTarget(base + "/elsewhere/file");
    // The same folder moved, and a link to it under the old name: the text reaches the very
    // folder that was resolved, but the resolved path no longer names it.
    fs::rename(named, base + "/again");
    fs::create_directory_symlink(base + "/again", named);
    const std::string fourth = hv::locations::SandboxRoot();
    setenv("HV_ROOT", saved.c_str(), 1);
    EXPECT_EQ(first, named);
    EXPECT_EQ(before, ERROR_SUCCESS);
    EXPECT_EQ(second, base + "/elsewhere");
    EXPECT_EQ(moved, ERROR_ACCESS_DENIED);
    EXPECT_EQ(elsewhere, ERROR_SUCCESS);
    EXPECT_EQ(third, named);
    EXPECT_EQ(stale, ERROR_ACCESS_DENIED);
    EXPECT_EQ(fourth, base + "/again");
    EXPECT_EQ(hv::locations::SandboxRoot(), fs::canonical(saved).string());
}
